#pragma once
// Media sources fed from recorder track buffers: each posted buffer is copied
// into a new media buffer, tagged and queued for the writer's reader thread.
#include <media/MediaBufferQueue.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>
#include <qmmf/RecorderTypes.h>
#include <utils/RefBase.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace qmmf {
namespace recorder {

// Fills the metadata of the media buffer made from a track buffer.
using FillMetaDataCb = std::function<void(android::sp<android::MetaData>, const qmmf::BufferDescriptor*,
                                          const qmmf::recorder::MetaData*)>;

class QmmfMediaSource : public android::MediaSource {
public:
    explicit QmmfMediaSource(android::MetaData* format);
    ~QmmfMediaSource() override;

    // Started; kKeyTime of `params`, when present, becomes the start time.
    android::status_t start(android::MetaData* params = nullptr) override;
    // No longer started; marks the queue's end of stream.
    android::status_t stop() override;
    // The format given at construction (the same object every time).
    android::sp<android::MetaData> getFormat() override;
    // -1011 when not started, otherwise the queue's result.
    android::status_t read(android::MediaBuffer** buffer, const ReadOptions* options = nullptr) override;

    // Track events are not used.
    virtual void postEvent(qmmf::recorder::EventType type, void* data, uint32_t size);
    // Copies the payload into a new media buffer ('drel' 1, kKeyIsCodecConfig
    // from the flag word), calls `fill` on its metadata and queues it. The
    // first non-configuration buffer's timestamp becomes the time origin. The
    // caller may return the track buffer at once. A null descriptor, or one
    // with a size but no data, is logged and dropped.
    virtual void postData(qmmf::BufferDescriptor* buffer, qmmf::recorder::MetaData* meta,
                          const FillMetaDataCb& fill);

protected:
    int64_t mStartTimeUs;
    int64_t mFirstFrameTimeUs;
    int64_t mNumFramesReceived;
    std::atomic<bool> mStarted;
    MediaBufferQueue mBufferQueue;
    android::sp<android::MetaData> mFormat;
};

// The record video track's source: also stamps each buffer with times
// counted from the first frame and marks sync frames.
class QmmfVideoSource : public QmmfMediaSource {
public:
    explicit QmmfVideoSource(android::MetaData* format);
    ~QmmfVideoSource() override;

    void postData(qmmf::BufferDescriptor* buffer, qmmf::recorder::MetaData* meta,
                  const FillMetaDataCb& fill) override;
};

}  // namespace recorder
}  // namespace qmmf
