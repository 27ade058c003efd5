#pragma once
// What the camera object keeps about its current or last recording: the
// counters, the writer they read the file's side from, the record frame
// listener, and the hand-over of the time origin to the audio encoder. One
// lock guards it all; no call leaves this class with it held. A second one,
// shared by deliveries, orders each post to the writer's source against the
// start of the writer's stop.
#include <VRCamera.h>

#include <media/stagefright/MPEG4Writer.h>
#include <media/stagefright/MediaCodecSource.h>
#include <utils/RefBase.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tovrel {
namespace camera {

class RecordingHealth {
public:
    using FrameListener = std::function<void(const RecordFrameTiming&)>;

    // A new recording: counters at zero; no writer, origin or encoder.
    void reset();

    // A record frame the service delivered, with its frame number; a jump
    // of the number counts the frames between as skipped.
    void noteFrameDelivered(uint32_t frameNumber);
    // `afterStop`: delivered once the writer's stop had begun.
    void noteBufferRefused(bool afterStop = false);
    void noteFailure();

    void setWriter(const android::sp<android::MPEG4Writer>& writer);
    android::sp<android::MPEG4Writer> writer() const;
    // The writer is being stopped: its video source takes no more buffers.
    // Waits for posts under way, so that afterwards each buffer was either
    // posted before the stop began or refused by postUnlessStopping().
    void noteWriterStopping();
    bool writerStopping() const;
    // Runs `post` (a post to the writer's source) unless the writer's stop
    // has begun; says whether it ran.
    template <typename Post>
    bool postUnlessStopping(Post&& post) {
        std::shared_lock<std::shared_mutex> gate(mPostGate);
        if (writerStopping()) return false;
        post();
        return true;
    }

    void setFrameListener(FrameListener listener);
    std::shared_ptr<const FrameListener> frameListener() const;

    // The encoder waiting for this recording's origin: handed the origin at
    // once when it is already known, else kept until it is.
    void setAudioEncoder(const android::sp<android::MediaCodecSource>& encoder);
    // The origin (the first one counts), to the encoder when there is one.
    void setOrigin(int64_t originUs);
    // Lets the encoder go, keeping its delay for audioDelayUs().
    void dropAudioEncoder();
    // The audio encoder's delay (priming and trim) in microseconds, 0 while
    // it is not known.
    int64_t audioDelayUs() const;

    // The library's own counters; the file's fields are left at zero.
    RecordingStats counters() const;

private:
    static int64_t encoderDelayUs(const android::sp<android::MediaCodecSource>& encoder);

    mutable std::mutex mLock;
    std::shared_mutex mPostGate;  // shared by posts, taken alone by the stop
    RecordingStats mCounters{};
    bool mHaveFrameNumber = false;
    uint32_t mLastFrameNumber = 0;
    android::sp<android::MPEG4Writer> mWriter;
    bool mWriterStopping = false;
    std::shared_ptr<const FrameListener> mFrameListener;
    android::sp<android::MediaCodecSource> mAudioEncoder;
    bool mHaveOrigin = false;
    int64_t mOriginUs = 0;
    int64_t mAudioDelayUs = 0;  // of the encoder let go
};

}  // namespace camera
}  // namespace tovrel
