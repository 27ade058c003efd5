#pragma once
// System clocks in nanoseconds.
#include <cstdint>
#include <functional>

typedef int64_t nsecs_t;

enum {
    SYSTEM_TIME_REALTIME = 0,
    SYSTEM_TIME_MONOTONIC = 1,
    SYSTEM_TIME_PROCESS = 2,
    SYSTEM_TIME_THREAD = 3,
    SYSTEM_TIME_BOOTTIME = 4,
};

nsecs_t systemTime(int clock = SYSTEM_TIME_MONOTONIC);

static inline nsecs_t seconds_to_nanoseconds(nsecs_t secs) { return secs * 1000000000; }
static inline nsecs_t milliseconds_to_nanoseconds(nsecs_t ms) { return ms * 1000000; }
static inline nsecs_t nanoseconds_to_microseconds(nsecs_t ns) { return ns / 1000; }

namespace android {
namespace testing {
// Test seam: replaces the clock that systemTime reads (an empty function
// restores the system clocks).
void setSystemTimeSource(std::function<nsecs_t(int clock)> source);
}  // namespace testing
}  // namespace android
