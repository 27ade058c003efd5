#include <media/MediaBufferQueue.h>

#include <log/log.h>
#include <media/stagefright/MediaErrors.h>

namespace qmmf {
namespace recorder {

namespace {
constexpr const char* kLabel = "MediaBufferQueue";
}  // namespace

MediaBufferQueue::MediaBufferQueue() : mEOS(false), mClosed(false) {}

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
    // Woken after the lock is let go, so that the reader does not wake only
    // to wait for it.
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
    mCond.notify_one();
    return android::OK;
}

void MediaBufferQueue::writeEOS() {
    std::lock_guard<std::mutex> l(mLock);
    mEOS = true;
    mCond.notify_one();
}

void MediaBufferQueue::close() {
    std::lock_guard<std::mutex> l(mLock);
    mClosed = true;
    mEOS = true;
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

android::status_t MediaBufferQueue::read(android::MediaBuffer** buffer,
                                         const android::MediaSource::ReadOptions* /*options*/) {
    if (buffer == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s:%s: no place for the buffer", kLabel,
                            __PRETTY_FUNCTION__);
        return android::BAD_VALUE;
    }
    std::unique_lock<std::mutex> l(mLock);
    if (mList.empty()) {
        if (mEOS) {
            __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s reached EOS!", kLabel, __PRETTY_FUNCTION__);
            return android::ERROR_END_OF_STREAM;
        }
        // One wait only: whoever woke us (a buffer, the end mark or nothing)
        // the caller is told and may read again.
        mCond.wait(l);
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
