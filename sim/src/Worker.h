#pragma once
// A thread that runs posted jobs one at a time, in order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vrsim {

class Worker {
public:
    explicit Worker(std::string name) : mName(std::move(name)), mThread([this] { loop(); }) {}
    ~Worker() {
        {
            std::lock_guard<std::mutex> l(mLock);
            mStopping = true;
        }
        mCond.notify_all();
        if (mThread.get_id() == std::this_thread::get_id()) {
            mThread.detach();
        } else {
            mThread.join();
        }
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> l(mLock);
            mQueue.push_back(std::move(job));
        }
        mCond.notify_all();
    }

    // Waits until every job posted before this call has run. From the
    // worker's own thread it returns at once (it cannot wait for itself).
    void drain() {
        if (onWorkerThread()) return;
        std::unique_lock<std::mutex> l(mLock);
        const unsigned long long target = postedLocked();
        mCond.wait(l, [&] { return mDone >= target; });
    }

    // Jobs waiting (not counting one that runs).
    size_t pending() const {
        std::lock_guard<std::mutex> l(mLock);
        return mQueue.size();
    }

    bool onWorkerThread() const { return std::this_thread::get_id() == mThread.get_id(); }
    const std::string& name() const { return mName; }

private:
    unsigned long long postedLocked() const { return mDone + mQueue.size() + (mRunning ? 1 : 0); }

    void loop() {
        std::unique_lock<std::mutex> l(mLock);
        for (;;) {
            mCond.wait(l, [this] { return mStopping || !mQueue.empty(); });
            if (mQueue.empty()) return;
            std::function<void()> job = std::move(mQueue.front());
            mQueue.pop_front();
            mRunning = true;
            l.unlock();
            job();
            job = nullptr;  // whatever the job held goes before it counts as done
            l.lock();
            mRunning = false;
            ++mDone;
            mCond.notify_all();
        }
    }

    const std::string mName;
    mutable std::mutex mLock;
    std::condition_variable mCond;
    std::deque<std::function<void()>> mQueue;
    unsigned long long mDone = 0;
    bool mRunning = false;
    bool mStopping = false;
    std::thread mThread;
};

}  // namespace vrsim
