#include "Console.h"

#include <log/log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace vrcam {
namespace {
std::atomic<bool> gStderr{false};
}  // namespace

void say(const char* fmt, ...) {
    FILE* out = gStderr ? stderr : stdout;
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(out, "vrcam: ");
    std::vfprintf(out, fmt, ap);
    std::fprintf(out, "\n");
    std::fflush(out);
    va_end(ap);
}

void fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "vrcam: error: ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
}

void sayOnStderr() { gStderr = true; }

void installLogSink(bool verbose) {
    android::log::setSink([verbose](int prio, const std::string& text) {
        if (verbose || prio >= ANDROID_LOG_WARN) std::fprintf(stderr, "log: %s\n", text.c_str());
    });
}

std::string megabytes(uintmax_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.2f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

}  // namespace vrcam
