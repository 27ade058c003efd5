#pragma once
// An encoder in front of a raw media source: reads PCM from the source and
// hands out AAC-LC frames. Its work runs on the looper it is created with.
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstddef>
#include <cstdint>

namespace android {

// A consumer of graphic buffers, for encoders fed from a surface. Surface
// input is not supported here; the type exists for Create's signature.
class IGraphicBufferConsumer : public virtual RefBase {
protected:
    ~IGraphicBufferConsumer() override = default;
};

class MediaCodecSource : public MediaSource {
public:
    enum FlagBits : uint32_t {
        FLAG_USE_SURFACE_INPUT = 1,
        FLAG_PREFER_SOFTWARE_CODEC = 4,
    };

    // Most encoded frames kept for the reader before reading from the
    // source pauses.
    static constexpr size_t kMaxQueuedFrames = 256;
    // A reader that has just read lets frames gather, up to this many or for
    // this long, before it is woken again: a writer wakes a few times a
    // second instead of once per frame. The first frame after a quiet spell,
    // and the end of the stream, wake it at once.
    static constexpr size_t kReadBatchFrames = 8;
    static constexpr int kReadBatchWaitMs = 100;

    // `format` holds "mime" (only MEDIA_MIMETYPE_AUDIO_AAC), "sample-rate" and
    // "channel-count" of the source's PCM, and optionally "bitrate" (bits per
    // second), "aac-profile" (2, AAC-LC, the only one) and "max-input-size".
    // Null (with a log line) for a looper that is not running, a missing or
    // mismatched source, a format it cannot encode, a consumer or surface
    // input, or an encoder that does not open.
    static sp<MediaCodecSource> Create(const sp<ALooper>& looper, const sp<AMessage>& format,
                                       const sp<MediaSource>& source,
                                       const sp<IGraphicBufferConsumer>& consumer = nullptr, uint32_t flags = 0);

    // Starts the source (with `params`) and the encoder. The first buffer
    // read is the codec configuration (the AudioSpecificConfig, with
    // kKeyIsCodecConfig 1 and kKeyTime 0); each later one is one AAC frame
    // of 1024 samples per channel. A frame's kKeyTime is the capture time of
    // its first decoded sample, as the capture source stamped the PCM it came
    // from, minus the time origin (see setTimeOrigin); so the frames follow
    // the capture clock even when the microphone's sample clock drifts. The
    // encoder's priming makes the first frame start before the first
    // captured sample.
    status_t start(MetaData* params = nullptr) override;
    // The time origin of the output, in microseconds on the capture clock
    // (for a recording: the first video frame's exposure-centred time). Until
    // it is known nothing is handed out: read() waits and the encoded frames
    // are kept (capture pauses at kMaxQueuedFrames). Frames that end before
    // the origin are dropped, except the one just before the first frame the
    // origin falls in or precedes (the decoder needs it to rebuild that
    // frame). When the capture began after the origin, up to 2 s of silence
    // go first, so that the audio starts at the origin. An origin more than
    // 30 s off the first capture time is on another clock: the start time is
    // used instead (with a warning). The first value counts; later calls are
    // ignored. A stop(), or the end of the capture, without an origin takes
    // the start time (params' kKeyTime, else 0). May be called before start
    // and from any thread.
    void setTimeOrigin(int64_t originUs);
    // Stops the source and drains the encoder: frames encoded so far can
    // still be read, then read() reports the end. Harmless when not started,
    // twice and from any thread.
    status_t stop() override;
    // MIME type AAC, kKeySampleRate, kKeyChannelCount, kKeyBitRate; and,
    // from before the first frame is handed out, kKeyEncoderDelay: the
    // samples at the start of the first frame that are not to be presented
    // (the encoder's priming, plus the audio captured before the origin).
    sp<MetaData> getFormat() override;
    // Blocks until a buffer is ready (the reader releases it) or the stream
    // has ended: ERROR_END_OF_STREAM, or the source's failure.
    status_t read(MediaBuffer** buffer, const ReadOptions* options = nullptr) override;

    // A copy of the format message the source was created with.
    sp<AMessage> getEncoderFormat() const;

    struct Puller;

protected:
    ~MediaCodecSource() override;

private:
    MediaCodecSource(const sp<ALooper>& looper, const sp<AMessage>& format, const sp<Puller>& puller);

    const sp<ALooper> mLooper;
    const sp<AMessage> mFormatMessage;
    // The state shared with the looper thread; it outlives this object until
    // the last message that reaches it is done.
    const sp<Puller> mPuller;
};

}  // namespace android
