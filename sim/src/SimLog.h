/*
 * Formats a message into a 512-byte buffer, cutting longer text, and logs it as a string argument
 * so that percent signs in it are not interpreted again.
 */
#pragma once
// Log lines of the simulated device: "<component>:<operation>: <text>".
#include <log/log.h>

#include <cstdarg>
#include <cstdio>

namespace vrsim {

__attribute__((format(printf, 4, 5))) inline void simLog(int prio, const char* component, const char* op,
                                                         const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    __android_log_print(prio, nullptr, "%s:%s: %s", component, op, text);
}

}  // namespace vrsim
