/*
 * Prints the program's messages, the refreshed progress line and the platform log without letting
 * them run into each other. One flag picks the stream for messages and progress, and a second
 * remembers that a progress line stands on the terminal, so each printer erases it before writing
 * its own line. Errors and log lines go to standard error whatever the first flag says.
 */
#include "Console.h"

#include <log/log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace vrcam {
namespace {
std::atomic<bool> gStderr{false};
std::atomic<bool> gProgressShown{false};

FILE* progressStream() { return gStderr ? stderr : stdout; }

// Erases a progress line left on the terminal.
void clearProgress() {
    // The exchange lets one caller alone erase the line when several threads print at once.
    if (!gProgressShown.exchange(false)) return;
    std::fputs("\r\033[K", progressStream());
    std::fflush(progressStream());
}
}  // namespace

void say(const char* fmt, ...) {
    clearProgress();
    FILE* out = progressStream();
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(out, "vrcam: ");
    std::vfprintf(out, fmt, ap);
    std::fprintf(out, "\n");
    std::fflush(out);
    va_end(ap);
}

void fail(const char* fmt, ...) {
    clearProgress();
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "vrcam: error: ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
}

void sayOnStderr() { gStderr = true; }

bool progressOnTerminal() { return ::isatty(::fileno(progressStream())) == 1; }

void showProgress(const std::string& line) {
    if (!progressOnTerminal()) return;
    // The line is redrawn from column 0 without a newline; the escape code wipes the tail of a
    // longer previous line.
    std::fprintf(progressStream(), "\r%s\033[K", line.c_str());
    std::fflush(progressStream());
    gProgressShown = true;
}

void installLogSink(bool verbose) {
    android::log::setSink([verbose](int prio, const std::string& text) {
        if (!verbose && prio < ANDROID_LOG_ERROR) return;
        clearProgress();
        std::fprintf(stderr, "log: %s\n", text.c_str());
    });
}

std::string megabytes(uintmax_t bytes) {
    // Decimal megabytes: 1500000 bytes read "1.50 MB".
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.2f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

}  // namespace vrcam
