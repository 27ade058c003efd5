#pragma once
// Hands a recording writer's first write failure to its owner, once. The
// owner is called without any lock held; close() waits for a report in
// flight and drops every later one, so that a writer that outlives its
// owner reaches nothing.
#include <utils/Errors.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tovrel {
namespace camera {

class RecordingErrorRelay {
public:
    explicit RecordingErrorRelay(std::function<void(android::status_t)> owner) : mOwner(std::move(owner)) {}

    void report(android::status_t err) {
        if (mReported.exchange(true)) return;
        {
            std::lock_guard<std::mutex> l(mLock);
            if (mClosed) return;
            ++mInFlight;
        }
        mOwner(err);
        {
            std::lock_guard<std::mutex> l(mLock);
            --mInFlight;
        }
        mIdle.notify_all();
    }

    void close() {
        std::unique_lock<std::mutex> l(mLock);
        mClosed = true;
        mIdle.wait(l, [this] { return mInFlight == 0; });
    }

private:
    const std::function<void(android::status_t)> mOwner;
    std::atomic<bool> mReported{false};
    std::mutex mLock;
    std::condition_variable mIdle;
    bool mClosed = false;
    int mInFlight = 0;
};

}  // namespace camera
}  // namespace tovrel
