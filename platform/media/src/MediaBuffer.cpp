#include <media/stagefright/MediaBuffer.h>

#include <log/log.h>

#include <cstdlib>

namespace android {

MediaBuffer::MediaBuffer(size_t size)
    : mData(std::malloc(size ? size : 1)),
      mSize(size),
      mRangeOffset(0),
      mRangeLength(size),
      mOwnsData(true),
      mRefCount(0),
      mObserver(nullptr),
      mMetaData(new MetaData()) {
    if (mData == nullptr) {
        // No bytes: an empty buffer that its owner can test and drop.
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MediaBuffer: cannot allocate %zu bytes", size);
        mSize = 0;
        mRangeLength = 0;
    }
}

MediaBuffer::MediaBuffer(void* data, size_t size)
    : mData(data),
      mSize(size),
      mRangeOffset(0),
      mRangeLength(size),
      mOwnsData(false),
      mRefCount(0),
      mObserver(nullptr),
      mMetaData(new MetaData()) {}

MediaBuffer::~MediaBuffer() {
    if (mOwnsData) std::free(mData);
}

void MediaBuffer::set_range(size_t offset, size_t length) {
    if (offset > mSize) offset = mSize;
    if (length > mSize - offset) length = mSize - offset;
    mRangeOffset = offset;
    mRangeLength = length;
}

void MediaBuffer::add_ref() { mRefCount.fetch_add(1, std::memory_order_acq_rel); }

void MediaBuffer::release() {
    MediaBufferObserver* obs = mObserver.load(std::memory_order_acquire);
    if (obs == nullptr) {
        recycle();
        return;
    }
    if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        obs->signalBufferReturned(this);
    }
}

void MediaBuffer::recycle() { delete this; }

void MediaBuffer::rewrap(void* data, size_t size) {
    if (mOwnsData) std::free(mData);
    mOwnsData = false;
    mData = data;
    mSize = size;
    mRangeOffset = 0;
    mRangeLength = size;
    if (mMetaData->getStrongCount() > 1) {
        mMetaData = new MetaData();
    } else {
        mMetaData->clear();
    }
}

void MediaBuffer::setObserver(MediaBufferObserver* observer) {
    mObserver.store(observer, std::memory_order_release);
}

}  // namespace android
