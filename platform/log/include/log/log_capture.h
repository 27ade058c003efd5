#pragma once
// Collects log lines while it lives; for tests that check what was logged.
#include <log/log.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace android {
namespace log {

class LogCapture {
public:
    struct Line {
        int prio;
        std::string text;
    };

    LogCapture() {
        mPrevious = setSink([this](int prio, const std::string& text) {
            std::lock_guard<std::mutex> l(mLock);
            mLines.push_back({prio, text});
        });
    }
    ~LogCapture() { setSink(std::move(mPrevious)); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> l(mLock);
        return mLines;
    }
    // Number of lines at `prio` whose text equals `text`.
    size_t count(int prio, const std::string& text) const {
        std::lock_guard<std::mutex> l(mLock);
        size_t n = 0;
        for (const auto& line : mLines) n += (line.prio == prio && line.text == text);
        return n;
    }
    // Number of lines whose text contains `part`, at any priority.
    size_t countContaining(const std::string& part) const {
        std::lock_guard<std::mutex> l(mLock);
        size_t n = 0;
        for (const auto& line : mLines) n += line.text.find(part) != std::string::npos;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mLock);
        mLines.clear();
    }

private:
    mutable std::mutex mLock;
    std::vector<Line> mLines;
    Sink mPrevious;
};

}  // namespace log
}  // namespace android
