#include "CammTestSupport.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vrtest {

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

namespace {

// Reads "/proc/self/task/<tid>/syscall": 1 with the number of the system
// call the thread sleeps in and its first argument, 0 while it runs, -1
// when the kernel does not show it.
int sleepingSyscall(pid_t tid, long* number, uintptr_t* arg0) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string line;
    if (!std::getline(in, line)) return -1;
    std::istringstream fields(line);
    std::string nr, a0;
    if (!(fields >> nr >> a0) || nr == "running") return 0;
    try {
        *number = std::stol(nr);
        *arg0 = static_cast<uintptr_t>(std::stoull(a0, nullptr, 16));
    } catch (...) {
        return 0;
    }
    return 1;
}

// Scheduler state letter of the thread ('S' sleeping), or 0.
char threadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

}  // namespace

bool waitUntilSleepingOn(pid_t tid, const void* addr, size_t size, std::chrono::milliseconds timeout) {
    const auto lo = reinterpret_cast<uintptr_t>(addr);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        long nr = -1;
        uintptr_t a0 = 0;
        const int shown = sleepingSyscall(tid, &nr, &a0);
        if (shown == 1 && nr == SYS_futex && a0 >= lo && a0 < lo + size) return true;
        if (shown < 0 && threadState(tid) == 'S') {
            // Without the system call view, a thread that stays asleep for a
            // while is taken as waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (threadState(tid) == 'S') return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace vrtest
