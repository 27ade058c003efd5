#pragma once
// The platform log. Lines go to standard error unless a sink is installed.
#include <functional>
#include <string>

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,   // 3
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,    // 5
    ANDROID_LOG_ERROR,   // 6
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
} android_LogPriority;

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

namespace android {
namespace log {

// Receives every line (priority, formatted text without a trailing newline).
using Sink = std::function<void(int prio, const std::string& text)>;

// Installs a sink in place of standard error and returns the previous one
// (empty when standard error was in use).
Sink setSink(Sink sink);

}  // namespace log
}  // namespace android
