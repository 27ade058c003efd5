#include <media/QmmfMediaSource.h>

#include <log/log.h>
#include <media/stagefright/MediaErrors.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "TrackBuffers.h"

namespace qmmf {
namespace recorder {

namespace {
constexpr const char* kMediaLabel = "QmmfMediaSource";
constexpr const char* kVideoLabel = "QmmfVideoSource";
// Set to 1 on every buffer made from a track buffer.
constexpr uint32_t kKeyDrel = android::FOURCC('d', 'r', 'e', 'l');
// Bits of the frame-type byte that mark a sync frame (IDR or I frame).
constexpr uint8_t kSyncFrameMask = kFrameIDR | kFrameIFrame;
}  // namespace

class MediaBufferRecycler;

// A media buffer over a pooled payload block, which it gives back to its
// pool when it goes; the buffer object itself goes back to its recycler.
class PooledMediaBuffer : public android::MediaBuffer {
public:
    PooledMediaBuffer(void* block, size_t size, const std::shared_ptr<PayloadPool>& pool,
                      std::shared_ptr<MediaBufferRecycler> recycler)
        : android::MediaBuffer(block, size), mPool(pool), mRecycler(std::move(recycler)), mHoldsBlock(true) {}
    ~PooledMediaBuffer() override { giveBackBlock(); }

    // Takes the buffer into use again over another block. The pool is kept
    // from one use to the next (no reference counting per buffer, whose
    // count the reader's thread would have to pull back every time).
    void reuse(void* block, size_t size, const std::shared_ptr<PayloadPool>& pool) {
        rewrap(block, size);
        if (mPool != pool) mPool = pool;
        mHoldsBlock = true;
    }

protected:
    void recycle() override;

private:
    void giveBackBlock() {
        if (mHoldsBlock && mPool) mPool->giveBack(data());
        mHoldsBlock = false;
    }

    std::shared_ptr<PayloadPool> mPool;
    std::shared_ptr<MediaBufferRecycler> mRecycler;
    bool mHoldsBlock;
};

// The idle media buffers of one source, so that posting a buffer allocates
// nothing once the first few have come back. Shared by the source and the
// buffers it handed out; the source closes it when it goes, and buffers that
// come back after that are deleted.
class MediaBufferRecycler {
public:
    static constexpr size_t kMaxIdle = 16;

    // An idle buffer over `block`, or a new one.
    PooledMediaBuffer* take(void* block, size_t size, const std::shared_ptr<PayloadPool>& pool,
                            const std::shared_ptr<MediaBufferRecycler>& self) {
        PooledMediaBuffer* buffer = nullptr;
        {
            std::lock_guard<std::mutex> l(mLock);
            if (!mIdle.empty()) {
                buffer = mIdle.back();
                mIdle.pop_back();
            }
        }
        if (buffer == nullptr) return new PooledMediaBuffer(block, size, pool, self);
        buffer->reuse(block, size, pool);
        return buffer;
    }
    // Keeps a returned buffer for reuse; false when it is to be deleted.
    bool keep(PooledMediaBuffer* buffer) {
        std::lock_guard<std::mutex> l(mLock);
        if (mClosed || mIdle.size() >= kMaxIdle) return false;
        mIdle.push_back(buffer);
        return true;
    }
    // Deletes the idle buffers; later returns are not kept.
    void close() {
        std::vector<PooledMediaBuffer*> idle;
        {
            std::lock_guard<std::mutex> l(mLock);
            mClosed = true;
            idle.swap(mIdle);
        }
        for (PooledMediaBuffer* buffer : idle) delete buffer;
    }

private:
    std::mutex mLock;
    std::vector<PooledMediaBuffer*> mIdle;
    bool mClosed = false;
};

void PooledMediaBuffer::recycle() {
    giveBackBlock();
    // The recycler is held in a local: deleting this buffer may drop the
    // last reference to it.
    const std::shared_ptr<MediaBufferRecycler> recycler = mRecycler;
    if (!recycler || !recycler->keep(this)) delete this;
}

QmmfMediaSource::QmmfMediaSource(android::MetaData* format)
    : mStartTimeUs(0),
      mFirstFrameTimeUs(0),
      mNumFramesReceived(0),
      mStarted(false),
      mStopped(false),
      mRefusedAfterStop(0),
      mFormat(format),
      mCopyPool(std::make_shared<PayloadPool>()),
      mRecycler(std::make_shared<MediaBufferRecycler>()) {}

QmmfMediaSource::~QmmfMediaSource() { mRecycler->close(); }

android::status_t QmmfMediaSource::start(android::MetaData* params) {
    mBufferQueue.open();
    mStopped.store(false);
    mStarted.store(true);
    int64_t startTimeUs = 0;
    if (params != nullptr && params->findInt64(android::kKeyTime, &startTimeUs)) mStartTimeUs = startTimeUs;
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s: mStartTimeUs:%lld", kMediaLabel, __PRETTY_FUNCTION__,
                        static_cast<long long>(mStartTimeUs));
    return android::OK;
}

android::status_t QmmfMediaSource::stop() {
    // Stopped before the end mark: a reader that sees the mark also sees
    // that it may still drain the queue.
    mRefusedAfterStop.store(0);
    mStopped.store(true);
    mStarted.store(false);
    mBufferQueue.close();
    return android::OK;
}

android::sp<android::MetaData> QmmfMediaSource::getFormat() { return mFormat; }

android::status_t QmmfMediaSource::read(android::MediaBuffer** buffer, const ReadOptions* options) {
    // A stopped source hands out what was posted before the stop, then ends
    // its stream (the queue's end mark is up).
    if (!mStarted.load() && !mStopped.load()) return android::ERROR_END_OF_STREAM;
    return mBufferQueue.read(buffer, options);
}

void QmmfMediaSource::postEvent(qmmf::recorder::EventType /*type*/, void* /*data*/, uint32_t /*size*/) {}

bool QmmfMediaSource::acceptable(const qmmf::BufferDescriptor* buffer, const char* function) {
    if (buffer == nullptr || (buffer->data == nullptr && buffer->size != 0)) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s:%s: no track buffer data, nothing queued", kMediaLabel,
                            function);
        return false;
    }
    if (!tovrel::camera::fitsItsCapacity(*buffer)) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr,
                            "%s:%s: size %u at offset %u exceeds the capacity %u, buffer dropped", kMediaLabel,
                            function, buffer->size, buffer->offset, buffer->capacity);
        return false;
    }
    if (mStopped.load()) {
        if (mRefusedAfterStop.fetch_add(1) == 0) {
            __android_log_print(ANDROID_LOG_WARN, nullptr, "%s:%s: stopped, buffers posted from now on are dropped",
                                kMediaLabel, function);
        }
        return false;
    }
    return true;
}

void QmmfMediaSource::postData(qmmf::BufferDescriptor* buffer, qmmf::recorder::MetaData* meta,
                               const FillMetaDataCb& fill) {
    if (!acceptable(buffer, __PRETTY_FUNCTION__)) return;
    // The copy goes into a recycled block of this source's own pool.
    void* block = mCopyPool->take(buffer->size);
    if (block == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s:%s: no memory for %u bytes, buffer dropped", kMediaLabel,
                            __PRETTY_FUNCTION__, buffer->size);
        return;
    }
    if (buffer->size != 0) std::memcpy(block, buffer->data, buffer->size);
    queueBuffer(mRecycler->take(block, buffer->size, mCopyPool, mRecycler), buffer, meta, fill, __PRETTY_FUNCTION__);
}

void QmmfMediaSource::postPooledData(qmmf::BufferDescriptor* buffer, qmmf::recorder::MetaData* meta,
                                     const FillMetaDataCb& fill, const std::shared_ptr<PayloadPool>& pool) {
    if (buffer == nullptr) {
        acceptable(buffer, __PRETTY_FUNCTION__);
        return;
    }
    void* block = buffer->data;
    if (!pool || !acceptable(buffer, __PRETTY_FUNCTION__)) {
        if (pool) pool->giveBack(block);
        buffer->data = nullptr;
        return;
    }
    android::MediaBuffer* mediaBuffer = mRecycler->take(block, buffer->size, pool, mRecycler);
    queueBuffer(mediaBuffer, buffer, meta, fill, __PRETTY_FUNCTION__);
    buffer->data = nullptr;
}

void QmmfMediaSource::queueBuffer(android::MediaBuffer* mediaBuffer, qmmf::BufferDescriptor* buffer,
                                  qmmf::recorder::MetaData* meta, const FillMetaDataCb& fill, const char* function) {
    android::sp<android::MetaData> metaData = mediaBuffer->meta_data();
    metaData->setInt32(kKeyDrel, 1);

    // The end mark goes up together with this buffer (below), so that the
    // reader cannot see the end of stream before the last buffer.
    const bool last = (buffer->flag & kFlagEOS) != 0;
    if (last) __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s EOS Last buffer!", kMediaLabel, function);

    const bool codecConfig = (buffer->flag & kFlagCodecConfig) != 0;
    if (codecConfig) {
        __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s kFlagCodecConfig!", kMediaLabel, function);
    }
    metaData->setInt32(android::kKeyIsCodecConfig, codecConfig ? 1 : 0);

    if (!codecConfig && mFirstFrameTimeUs <= 0) {
        mFirstFrameTimeUs = static_cast<int64_t>(buffer->timestamp);
        __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s: mNumFramesReceived(%lld) mFirstFrameTimeUs:%lld",
                            kMediaLabel, function, static_cast<long long>(mNumFramesReceived),
                            static_cast<long long>(mFirstFrameTimeUs));
    }

    if (fill) fill(metaData, buffer, meta);

    ++mNumFramesReceived;
    const android::status_t queued = last ? mBufferQueue.writeLast(mediaBuffer) : mBufferQueue.write(mediaBuffer);
    // Refused only when a stop came in meanwhile.
    if (queued != android::OK) mediaBuffer->release();
}

QmmfVideoSource::QmmfVideoSource(android::MetaData* format) : QmmfMediaSource(format) {}

QmmfVideoSource::~QmmfVideoSource() = default;

FillMetaDataCb QmmfVideoSource::videoHook(const HookContext& context) {
    // One pointer: small enough for the function object to hold in place.
    return [&context](android::sp<android::MetaData> metaData, const qmmf::BufferDescriptor* desc,
                      const qmmf::recorder::MetaData* recMeta) {
        const int64_t timeUs = static_cast<int64_t>(desc->timestamp) - context.self->mFirstFrameTimeUs;
        metaData->setInt64(android::kKeyTime, timeUs);
        metaData->setInt64(android::kKeyDecodingTime, timeUs);
        const bool sync = recMeta != nullptr && (recMeta->frame_type & kSyncFrameMask) != 0;
        if (sync) {
            __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s find sync frame!", kVideoLabel, context.function);
        }
        metaData->setInt32(android::kKeyIsSyncFrame, sync ? 1 : 0);
        if (*context.fill) (*context.fill)(metaData, desc, recMeta);
    };
}

void QmmfVideoSource::postData(qmmf::BufferDescriptor* buffer, qmmf::recorder::MetaData* meta,
                               const FillMetaDataCb& fill) {
    const HookContext context{this, &fill, __PRETTY_FUNCTION__};
    QmmfMediaSource::postData(buffer, meta, videoHook(context));
}

void QmmfVideoSource::postPooledData(qmmf::BufferDescriptor* buffer, qmmf::recorder::MetaData* meta,
                                     const FillMetaDataCb& fill, const std::shared_ptr<PayloadPool>& pool) {
    const HookContext context{this, &fill, __PRETTY_FUNCTION__};
    QmmfMediaSource::postPooledData(buffer, meta, videoHook(context), pool);
}

}  // namespace recorder
}  // namespace qmmf
