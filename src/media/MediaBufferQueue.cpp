#include <media/MediaBufferQueue.h>

#include <log/log.h>
#include <media/stagefright/MediaErrors.h>

#include <algorithm>
#include <chrono>

namespace qmmf {
namespace recorder {

namespace {
constexpr const char* kLabel = "MediaBufferQueue";
// The longest a reader spins before it sleeps: a few times what a wake-up
// costs, far below a frame period.
constexpr int64_t kMaxSpinNs = 20000;

// The steady clock itself, not systemTime(): that one takes a lock, and its
// test seam may hold the clock still, which would keep a spinning reader
// spinning.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}
}  // namespace

MediaBufferQueue::MediaBufferQueue() : mEOS(false), mClosed(false), mLastSleepNs(INT64_MAX), mSignals(0) {}

MediaBufferQueue::~MediaBufferQueue() {
    std::lock_guard<std::mutex> l(mLock);
    while (!mList.empty()) {
        android::MediaBuffer* buffer = mList.front();
        mList.pop_front();
        // A queued buffer has no observer, so release() deletes it. A null
        // entry has nothing to free.
        if (buffer != nullptr) buffer->release();
    }
}

void MediaBufferQueue::signalBufferReturned(android::MediaBuffer* buffer) {
    if (buffer == nullptr) return;
    buffer->setObserver(nullptr);
    buffer->release();
}

android::status_t MediaBufferQueue::write(android::MediaBuffer* buffer) {
    if (buffer == nullptr) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "%s:%s: null buffer queued", kLabel, __PRETTY_FUNCTION__);
    }
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mClosed) return android::INVALID_OPERATION;
        mList.push_back(buffer);
    }
    // Signalled after the lock is let go, so that the reader does not wake
    // (or stop spinning) only to wait for it.
    signal();
    mCond.notify_one();
    return android::OK;
}

android::status_t MediaBufferQueue::writeLast(android::MediaBuffer* buffer) {
    if (buffer == nullptr) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "%s:%s: null buffer queued", kLabel, __PRETTY_FUNCTION__);
    }
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mClosed) return android::INVALID_OPERATION;
        mList.push_back(buffer);
        mEOS = true;
    }
    signal();
    mCond.notify_one();
    return android::OK;
}

void MediaBufferQueue::writeEOS() {
    std::lock_guard<std::mutex> l(mLock);
    mEOS = true;
    signal();
    mCond.notify_one();
}

void MediaBufferQueue::close() {
    std::lock_guard<std::mutex> l(mLock);
    mClosed = true;
    mEOS = true;
    signal();
    mCond.notify_one();
}

void MediaBufferQueue::open() {
    std::lock_guard<std::mutex> l(mLock);
    mClosed = false;
}

void MediaBufferQueue::setReachedEOS(bool eos) {
    std::lock_guard<std::mutex> l(mLock);
    mEOS = eos;
}

bool MediaBufferQueue::reachedEOS() {
    std::lock_guard<std::mutex> l(mLock);
    return mEOS;
}

void MediaBufferQueue::signal() { mSignals.fetch_add(1, std::memory_order_release); }

bool MediaBufferQueue::spinForSignal(int64_t budgetNs) {
    const uint64_t seen = mSignals.load(std::memory_order_acquire);
    const int64_t until = nowNs() + budgetNs;
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (mSignals.load(std::memory_order_acquire) != seen) return true;
            // A few pauses between looks, so that the writer's line is not
            // pulled away at every one.
            for (int k = 0; k < 4; ++k) cpuRelax();
        }
        if (nowNs() >= until) return false;
    }
}

android::status_t MediaBufferQueue::read(android::MediaBuffer** buffer,
                                         const android::MediaSource::ReadOptions* /*options*/) {
    if (buffer == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s:%s: no place for the buffer", kLabel,
                            __PRETTY_FUNCTION__);
        return android::BAD_VALUE;
    }
    std::unique_lock<std::mutex> l(mLock);
    if (mList.empty() && !mEOS && mLastSleepNs <= kMaxSpinNs) {
        const int64_t budgetNs = std::min(2 * mLastSleepNs, kMaxSpinNs);
        l.unlock();
        const bool signalled = spinForSignal(budgetNs);
        l.lock();
        // Whatever came (a buffer or the end mark), the same answer as a
        // reader woken from its sleep gets.
        if (mList.empty() && signalled) return android::NOT_ENOUGH_DATA;
    }
    if (mList.empty()) {
        if (mEOS) {
            __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s reached EOS!", kLabel, __PRETTY_FUNCTION__);
            return android::ERROR_END_OF_STREAM;
        }
        // One wait only: whoever woke us (a buffer, the end mark or nothing)
        // the caller is told and may read again.
        const int64_t sleptFrom = nowNs();
        mCond.wait(l);
        mLastSleepNs = nowNs() - sleptFrom;
        if (mList.empty()) return android::NOT_ENOUGH_DATA;
    }
    android::MediaBuffer* head = mList.front();
    if (head == nullptr) return android::UNKNOWN_ERROR;
    mList.pop_front();
    head->setObserver(this);
    head->add_ref();
    *buffer = head;
    return android::OK;
}

}  // namespace recorder
}  // namespace qmmf
