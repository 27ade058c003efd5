#pragma once
// Helpers of the media suites: a buffer that counts its destructions, a way
// to see that a reader thread is blocked, and matching of log lines.
#include <log/log_capture.h>
#include <media/stagefright/MediaBuffer.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace mediatest {

class CountedBuffer : public android::MediaBuffer {
public:
    CountedBuffer(size_t size, std::atomic<int>* deaths) : android::MediaBuffer(size), mDeaths(deaths) {}
    ~CountedBuffer() override { mDeaths->fetch_add(1); }

private:
    std::atomic<int>* mDeaths;
};

inline pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The scheduler state of thread `tid` of this process ('R', 'S', ...), or
// '?' when it cannot be read.
inline char threadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the parenthesised command name.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// True once thread `tid` sleeps in a wait and still does a moment later;
// false when it did not within `timeout`.
inline bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (threadState(tid) == 'S') {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (threadState(tid) == 'S') return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Whether `text` matches `pattern` as a whole, where '*' stands for any run
// of characters and every other character for itself.
inline bool globMatch(const std::string& pattern, const std::string& text) {
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Lines logged at `prio` whose whole text matches the '*' pattern.
inline size_t countMatching(const android::log::LogCapture& log, int prio, const std::string& pattern) {
    size_t n = 0;
    for (const auto& line : log.lines()) n += line.prio == prio && globMatch(pattern, line.text);
    return n;
}

}  // namespace mediatest
