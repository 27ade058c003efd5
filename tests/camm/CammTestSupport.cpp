#include "CammTestSupport.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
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

// The system call number the kernel shows for a futex wait. Under a
// user-mode emulator (qemu running an arm64 build) it is the host's number,
// not this program's SYS_futex, so it is learnt once from a thread that
// sleeps on a condition variable of known address.
long shownFutexNumber() {
    static const long number = [] {
        std::mutex m;
        std::condition_variable cv;
        bool go = false;
        std::atomic<pid_t> tid{0};
        std::thread sleeper([&] {
            tid = currentTid();
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return go; });
        });
        const auto lo = reinterpret_cast<uintptr_t>(&cv);
        long found = SYS_futex;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            long nr = -1;
            uintptr_t a0 = 0;
            if (tid != 0 && sleepingSyscall(tid, &nr, &a0) == 1 && a0 >= lo && a0 < lo + sizeof(cv)) {
                found = nr;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
            std::lock_guard<std::mutex> l(m);
            go = true;
        }
        cv.notify_all();
        sleeper.join();
        return found;
    }();
    return number;
}

}  // namespace

bool waitUntilSleepingOn(pid_t tid, const void* addr, size_t size, std::chrono::milliseconds timeout) {
    const long futex = shownFutexNumber();
    const auto lo = reinterpret_cast<uintptr_t>(addr);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        long nr = -1;
        uintptr_t a0 = 0;
        const int shown = sleepingSyscall(tid, &nr, &a0);
        if (shown == 1 && nr == futex && a0 >= lo && a0 < lo + size) return true;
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
