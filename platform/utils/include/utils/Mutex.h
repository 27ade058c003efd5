/*
 * Wraps std::mutex and adds a scoped holder that locks on construction and unlocks on destruction,
 * so early returns release the lock too.
 */
#pragma once
// A plain mutex with a scoped lock, over std::mutex.
#include <mutex>

#include <utils/Errors.h>

namespace android {


class Mutex {
public:
    Mutex() = default;
    explicit Mutex(const char*) {}
    // Not recursive: a thread must not lock it again while holding it.
    status_t lock() { mMutex.lock(); return OK; }
    void unlock() { mMutex.unlock(); }
    status_t tryLock() { return mMutex.try_lock() ? OK : WOULD_BLOCK; }

    class Autolock {
    public:
        explicit Autolock(Mutex& m) : mLock(m) { mLock.lock(); }
        explicit Autolock(Mutex* m) : mLock(*m) { mLock.lock(); }
        ~Autolock() { mLock.unlock(); }
        Autolock(const Autolock&) = delete;
        Autolock& operator=(const Autolock&) = delete;
    private:
        // Held by reference, so the mutex must outlive the Autolock.
        Mutex& mLock;
    };

    std::mutex& native() { return mMutex; }

private:
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    std::mutex mMutex;
};

typedef Mutex::Autolock AutoMutex;

}  // namespace android
