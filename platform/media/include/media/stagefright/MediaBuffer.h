#pragma once
// A media buffer: payload bytes, a valid range and its own metadata. The
// reference count follows the framework's rule: release() of a buffer with
// no observer deletes it; with an observer, the release() that drops the
// count to zero hands the buffer to the observer instead.
#include <media/stagefright/MetaData.h>
#include <utils/RefBase.h>

#include <atomic>
#include <cstddef>

namespace android {

class MediaBuffer;

class MediaBufferObserver {
public:
    MediaBufferObserver() = default;
    virtual ~MediaBufferObserver() = default;
    virtual void signalBufferReturned(MediaBuffer* buffer) = 0;

private:
    MediaBufferObserver(const MediaBufferObserver&) = delete;
    MediaBufferObserver& operator=(const MediaBufferObserver&) = delete;
};

class MediaBuffer {
public:
    // Owns `size` new bytes. When they cannot be allocated the buffer is
    // empty: data() is null and size() 0 (logged at error priority).
    explicit MediaBuffer(size_t size);
    // Wraps caller memory without owning it.
    MediaBuffer(void* data, size_t size);

    void* data() const { return mData; }
    size_t size() const { return mSize; }
    size_t range_offset() const { return mRangeOffset; }
    size_t range_length() const { return mRangeLength; }
    void set_range(size_t offset, size_t length);

    sp<MetaData> meta_data() const { return mMetaData; }

    void add_ref();
    void release();
    int refcount() const { return mRefCount.load(std::memory_order_acquire); }

    void setObserver(MediaBufferObserver* observer);
    MediaBufferObserver* observer() const { return mObserver.load(std::memory_order_acquire); }

    virtual ~MediaBuffer();

protected:
    // What the release() of a buffer without an observer does; deletes it
    // unless a subclass keeps it for reuse.
    virtual void recycle();
    // For a buffer over caller memory that is being reused: its new bytes and
    // range, and metadata with no keys (a fresh object when somebody still
    // holds the old one).
    void rewrap(void* data, size_t size);

private:
    MediaBuffer(const MediaBuffer&) = delete;
    MediaBuffer& operator=(const MediaBuffer&) = delete;

    void* mData;
    size_t mSize;
    size_t mRangeOffset;
    size_t mRangeLength;
    bool mOwnsData;
    std::atomic<int> mRefCount;
    std::atomic<MediaBufferObserver*> mObserver;
    sp<MetaData> mMetaData;
};

}  // namespace android
