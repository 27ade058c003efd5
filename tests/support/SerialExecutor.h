/*
 * Callers append packaged tasks to a locked queue, and one worker thread takes them from the
 * front, so work runs in the order it was queued. Exceptions thrown by a task travel to its future
 * and leave the worker running. Destruction sets a flag, wakes the worker and joins it after the
 * queue has drained.
 */
#pragma once
// Runs posted work one item at a time on a thread of its own.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace vrtest {

class SerialExecutor {
public:
    SerialExecutor() : mThread([this] { loop(); }) {}
    ~SerialExecutor() {
        {
            std::lock_guard<std::mutex> l(mLock);
            mStopping = true;
        }
        mCond.notify_all();
        mThread.join();
    }
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Queues `work`; the future is ready when it has run.
    std::future<void> post(std::function<void()> work) {
        // Shared because std::function needs a copyable callable and a packaged_task can only be
        // moved.
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
        std::future<void> done = task->get_future();
        {
            std::lock_guard<std::mutex> l(mLock);
            mQueue.push_back([task] { (*task)(); });
        }
        mCond.notify_all();
        return done;
    }

    // Must not be called from work on this executor, which would wait for itself.
    void run(std::function<void()> work) { post(std::move(work)).get(); }

    std::thread::id threadId() const { return mThread.get_id(); }

private:
    void loop() {
        std::unique_lock<std::mutex> l(mLock);
        for (;;) {
            mCond.wait(l, [this] { return mStopping || !mQueue.empty(); });
            if (mQueue.empty()) return;  // stopping with nothing left
            auto work = std::move(mQueue.front());
            mQueue.pop_front();
            l.unlock();
            work();
            l.lock();
        }
    }

    std::mutex mLock;
    std::condition_variable mCond;
    std::deque<std::function<void()>> mQueue;
    bool mStopping = false;
    // Declared last so the lock, condition and queue exist before loop() starts.
    std::thread mThread;
};

}  // namespace vrtest
