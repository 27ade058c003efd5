/*
 * Formats each log line and passes it to the installed sink, or to standard error when there is
 * none. One mutex covers both output and the sink swap, so lines are handed on one at a time.
 */
#include <log/log.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex& sinkLock() {
    static std::mutex m;
    return m;
}

android::log::Sink& sink() {
    static android::log::Sink s;
    return s;
}

char priorityLetter(int prio) {
    switch (prio) {
        case ANDROID_LOG_VERBOSE: return 'V';
        case ANDROID_LOG_DEBUG: return 'D';
        case ANDROID_LOG_INFO: return 'I';
        case ANDROID_LOG_WARN: return 'W';
        case ANDROID_LOG_ERROR: return 'E';
        case ANDROID_LOG_FATAL: return 'F';
        default: return '?';
    }
}

}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    char stackBuf[512];
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(copy, args);
    const int n = std::vsnprintf(stackBuf, sizeof(stackBuf), fmt, args);
    va_end(args);
    std::string text;
    if (n < 0) {
        va_end(copy);
        return n;
    }
    // n excludes the terminator: 511 characters fit the stack buffer, 512 take the second pass.
    if (static_cast<size_t>(n) < sizeof(stackBuf)) {
        text.assign(stackBuf, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n));
        std::vsnprintf(&text[0], text.size() + 1, fmt, copy);
    }
    va_end(copy);

    // The sink runs under this lock, so it must not log or call setSink itself.
    std::lock_guard<std::mutex> l(sinkLock());
    if (sink()) {
        sink()(prio, text);
    } else if (tag && *tag) {
        std::fprintf(stderr, "%c/%s: %s\n", priorityLetter(prio), tag, text.c_str());
    } else {
        std::fprintf(stderr, "%c: %s\n", priorityLetter(prio), text.c_str());
    }
    return n;
}

namespace android {
namespace log {

// Once this returns, no call into the previous sink is still running, so what that sink refers to
// may be destroyed.
Sink setSink(Sink s) {
    std::lock_guard<std::mutex> l(sinkLock());
    Sink previous = std::move(sink());
    sink() = std::move(s);
    return previous;
}

}  // namespace log
}  // namespace android
