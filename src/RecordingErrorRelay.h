#pragma once
// Hands a recording writer's first write failure to its owner, once. The
// owner is called without any lock held; close() waits for a report in
// flight on another thread and drops every later one, so that a writer that
// outlives its owner reaches nothing. Closed from within the report itself
// (an owner that goes away on hearing it), close() does not wait for itself.
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/AMessage.h>
#include <utils/Errors.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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
            mInFlight = true;
            mReporter = std::this_thread::get_id();
        }
        mOwner(err);
        {
            std::lock_guard<std::mutex> l(mLock);
            mInFlight = false;
        }
        mIdle.notify_all();
    }

    void close() {
        std::unique_lock<std::mutex> l(mLock);
        mClosed = true;
        const std::thread::id self = std::this_thread::get_id();
        mIdle.wait(l, [&] { return !mInFlight || mReporter == self; });
    }

private:
    const std::function<void(android::status_t)> mOwner;
    std::atomic<bool> mReported{false};
    std::mutex mLock;
    std::condition_variable mIdle;
    bool mClosed = false;
    // At most one report runs: the first.
    bool mInFlight = false;
    std::thread::id mReporter;
};

// Takes a writer's report off the writer's thread onto a looper: the writer
// reports while it holds locks of its own, and an application that stops
// the recording from its listener must not wait for them.
class RecordingErrorPoster : public android::AHandler {
public:
    explicit RecordingErrorPoster(std::shared_ptr<RecordingErrorRelay> relay) : mRelay(std::move(relay)) {}

    // From the writer's thread.
    void post(android::status_t err) {
        android::sp<android::AMessage> msg = new android::AMessage(kWhatError, android::sp<android::AHandler>(this));
        msg->setInt32("err", err);
        // Without a looper there is no other thread to tell it on.
        if (msg->post() != android::OK) mRelay->report(err);
    }

protected:
    void onMessageReceived(const android::sp<android::AMessage>& msg) override {
        int32_t err = android::ERROR_IO;
        msg->findInt32("err", &err);
        mRelay->report(err);
    }

private:
    static constexpr uint32_t kWhatError = 1;
    const std::shared_ptr<RecordingErrorRelay> mRelay;
};

}  // namespace camera
}  // namespace tovrel
