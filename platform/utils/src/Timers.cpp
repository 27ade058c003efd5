/*
 * Reads a clock in nanoseconds, from an installed source if there is one and otherwise from
 * clock_gettime.
 */
#include <utils/Timers.h>

#include <ctime>
#include <mutex>

namespace {
std::mutex gSourceLock;
std::function<nsecs_t(int)> gSource;
}  // namespace

nsecs_t systemTime(int clock) {
    {
        std::lock_guard<std::mutex> l(gSourceLock);
        // The source runs with gSourceLock held, so it must not call systemTime or
        // setSystemTimeSource itself.
        if (gSource) return gSource(clock);
    }
    clockid_t id = CLOCK_MONOTONIC;
    switch (clock) {
        case SYSTEM_TIME_REALTIME: id = CLOCK_REALTIME; break;
        case SYSTEM_TIME_PROCESS: id = CLOCK_PROCESS_CPUTIME_ID; break;
        case SYSTEM_TIME_THREAD: id = CLOCK_THREAD_CPUTIME_ID; break;
        case SYSTEM_TIME_BOOTTIME: id = CLOCK_BOOTTIME; break;
        default: id = CLOCK_MONOTONIC; break;
    }
    struct timespec t {};
    clock_gettime(id, &t);
    return static_cast<nsecs_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

namespace android {
namespace testing {
void setSystemTimeSource(std::function<nsecs_t(int)> source) {
    std::lock_guard<std::mutex> l(gSourceLock);
    // An empty function brings the system clocks back.
    gSource = std::move(source);
}
}  // namespace testing
}  // namespace android
