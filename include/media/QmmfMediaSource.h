#pragma once
// Media sources fed from recorder track buffers: each posted buffer is copied
// into a media buffer (recycled once the reader has released it), tagged and
// queued for the writer's reader thread.
#include <media/MediaBufferQueue.h>
#include <media/PayloadPool.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>
#include <qmmf/RecorderTypes.h>
#include <utils/RefBase.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace qmmf {
namespace recorder {

class MediaBufferRecycler;

// Fills the metadata of the media buffer made from a track buffer.
using FillMetaDataCb = std::function<void(android::sp<android::MetaData>, const qmmf::BufferDescriptor*,
                                          const qmmf::recorder::MetaData*)>;

class QmmfMediaSource : public android::MediaSource {
public:
    explicit QmmfMediaSource(android::MetaData* format);
    ~QmmfMediaSource() override;

    // Started; kKeyTime of `params`, when present, becomes the start time.
    // Buffers are taken again after an earlier stop.
    android::status_t start(android::MetaData* params = nullptr) override;
    // No longer started; marks the queue's end of stream. Buffers queued
    // before still reach the reader; buffers posted afterwards are refused.
    android::status_t stop() override;
    // The format given at construction (the same object every time).
    android::sp<android::MetaData> getFormat() override;
    // -1011 when never started; after stop, the buffers still queued and
    // then -1011; otherwise the queue's result.
    android::status_t read(android::MediaBuffer** buffer, const ReadOptions* options = nullptr) override;

    // Track events are not used.
    virtual void postEvent(qmmf::recorder::EventType type, void* data, uint32_t size);
    // Copies the payload into a media buffer over a recycled block of the
    // source's own pool ('drel' 1, kKeyIsCodecConfig
    // from the flag word), calls `fill` on its metadata and queues it. The
    // first non-configuration buffer's timestamp becomes the time origin. The
    // caller may return the track buffer at once. A null descriptor, one
    // with a size but no data, one whose size (or offset + size) exceeds its
    // capacity, and every buffer posted after stop are logged and dropped;
    // so is a buffer whose bytes cannot be allocated.
    virtual void postData(qmmf::BufferDescriptor* buffer, qmmf::recorder::MetaData* meta,
                          const FillMetaDataCb& fill);
    // The same without a copy: `buffer->data` is a block taken from `pool`,
    // which the queued media buffer now owns and gives back to the pool when
    // the reader releases it (or at once when the buffer is dropped).
    // `buffer->data` is cleared: the caller no longer owns the block.
    virtual void postPooledData(qmmf::BufferDescriptor* buffer, qmmf::recorder::MetaData* meta,
                                const FillMetaDataCb& fill, const std::shared_ptr<PayloadPool>& pool);

protected:
    // Whether a posted descriptor may be queued; logs why not.
    bool acceptable(const qmmf::BufferDescriptor* buffer, const char* function);
    // Tags `mediaBuffer` (made from `buffer`), calls `fill` and queues it;
    // takes ownership of `mediaBuffer`. Log lines name `function`.
    void queueBuffer(android::MediaBuffer* mediaBuffer, qmmf::BufferDescriptor* buffer,
                     qmmf::recorder::MetaData* meta, const FillMetaDataCb& fill, const char* function);

    int64_t mStartTimeUs;
    int64_t mFirstFrameTimeUs;
    int64_t mNumFramesReceived;
    std::atomic<bool> mStarted;
    // Set by stop, cleared by start: posting is refused, reading drains.
    std::atomic<bool> mStopped;
    // Buffers refused since the last stop (the first one is logged).
    std::atomic<uint64_t> mRefusedAfterStop;
    MediaBufferQueue mBufferQueue;
    android::sp<android::MetaData> mFormat;
    // Blocks of the copies that postData makes; a queued buffer keeps it.
    std::shared_ptr<PayloadPool> mCopyPool;
    // The media buffers that came back from the reader, reused by later posts.
    std::shared_ptr<MediaBufferRecycler> mRecycler;
};

// The record video track's source: also stamps each buffer with times
// counted from the first frame and marks sync frames.
class QmmfVideoSource : public QmmfMediaSource {
public:
    explicit QmmfVideoSource(android::MetaData* format);
    ~QmmfVideoSource() override;

    void postData(qmmf::BufferDescriptor* buffer, qmmf::recorder::MetaData* meta,
                  const FillMetaDataCb& fill) override;
    void postPooledData(qmmf::BufferDescriptor* buffer, qmmf::recorder::MetaData* meta,
                        const FillMetaDataCb& fill, const std::shared_ptr<PayloadPool>& pool) override;

private:
    struct HookContext {
        QmmfVideoSource* self;
        const FillMetaDataCb* fill;
        const char* function;  // named in the sync-frame log line
    };
    // The times from the first frame and the sync mark, then the caller's
    // fill; `context` outlives the hook.
    static FillMetaDataCb videoHook(const HookContext& context);
};

}  // namespace recorder
}  // namespace qmmf
