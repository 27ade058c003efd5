#pragma once
// Audio capture: the capture backend a host registers (its microphone), the
// factory that makes capture sources from it, and the capture source itself,
// a MediaSource of interleaved 16-bit PCM buffers.
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace android {

// Audio inputs in the platform's numbering.
typedef int32_t audio_source_t;
enum : audio_source_t {
    AUDIO_SOURCE_DEFAULT = 0,
    AUDIO_SOURCE_MIC = 1,
    AUDIO_SOURCE_CAMCORDER = 5,
};

// What a capture source asks of the backend.
struct AudioCaptureRequest {
    audio_source_t inputSource = AUDIO_SOURCE_DEFAULT;
    String16 opPackageName;
    uint32_t sampleRate = 0;     // Hz
    uint32_t channelCount = 0;
    uint32_t outSampleRate = 0;  // Hz of the buffers handed on; 0 or sampleRate
    uid_t uid = 0;
    pid_t pid = 0;
};

// One open capture stream. read() and stop() may be called from different
// threads; stop() makes a waiting read() return at once.
class AudioCaptureStream : public virtual RefBase {
public:
    AudioCaptureStream() = default;

    // Largest number of frames one read() hands back; 0 when the stream
    // states no such bound.
    virtual size_t maxFramesPerRead() const = 0;
    virtual status_t start() = 0;
    virtual void stop() = 0;
    // Waits at most `timeoutUs` for captured audio and replaces *pcm with
    // whole frames of interleaved samples at the requested rate and channel
    // count; *timeUs is the capture time of the first frame (microseconds,
    // monotonic clock). OK with at least one frame, NOT_ENOUGH_DATA when the
    // wait ended with none, ERROR_END_OF_STREAM once stopped or at the end,
    // or another status for a device failure.
    virtual status_t read(std::vector<int16_t>* pcm, int64_t* timeUs, int64_t timeoutUs) = 0;

protected:
    ~AudioCaptureStream() override = default;
};

// The device behind every capture source; registered by the host.
class AudioCaptureBackend : public virtual RefBase {
public:
    AudioCaptureBackend() = default;

    // OK with *stream set, or the reason the request cannot be captured.
    virtual status_t openStream(const AudioCaptureRequest& request, sp<AudioCaptureStream>* stream) = 0;

protected:
    ~AudioCaptureBackend() override = default;
};

// PCM capture as a media source. Usable only when initCheck() is OK. Its
// format holds the raw-audio MIME type, kKeySampleRate, kKeyChannelCount and,
// when the stream bounds its reads, kKeyMaxInputSize in bytes. Every buffer
// carries kKeyTime (microseconds) of its first frame.
class AudioSource : public MediaSource {
public:
    // How long one read() waits before it reports NOT_ENOUGH_DATA.
    static constexpr int64_t kReadWaitUs = 200000;

    AudioSource(const AudioCaptureRequest& request, const sp<AudioCaptureBackend>& backend);

    status_t initCheck() const { return mInitCheck; }
    const AudioCaptureRequest& request() const { return mRequest; }

    status_t start(MetaData* params = nullptr) override;
    // Harmless when not started or already stopped, and from any thread.
    status_t stop() override;
    // Null when initCheck() is not OK.
    sp<MetaData> getFormat() override;
    // After stop() or at the end of the stream: ERROR_END_OF_STREAM.
    status_t read(MediaBuffer** buffer, const ReadOptions* options = nullptr) override;

protected:
    ~AudioSource() override;

private:
    enum State { kIdle, kStarted, kStopped };

    const AudioCaptureRequest mRequest;
    status_t mInitCheck;
    sp<AudioCaptureStream> mStream;
    sp<MetaData> mFormat;
    std::mutex mLock;  // guards the state changes of start and stop
    std::atomic<int> mState;
    // What the last stream read handed beyond one buffer (reader side only).
    std::vector<int16_t> mPending;
    size_t mPendingOffset = 0;
    int64_t mPendingTimeUs = 0;
};

// The media factory: makes capture sources from the registered backend.
class AVFactory {
public:
    // The one factory of the process.
    static AVFactory* const sInst;
    static AVFactory* get() { return sInst; }

    // Registers the capture backend in place of any earlier one; null removes
    // it. Sources made earlier keep the backend they were made with.
    void setAudioCaptureBackend(const sp<AudioCaptureBackend>& backend);
    sp<AudioCaptureBackend> getAudioCaptureBackend() const;

    // Never null; without a backend, or for a request the backend refuses,
    // the source's initCheck() fails.
    sp<AudioSource> createAudioSource(audio_source_t inputSource, const String16& opPackageName,
                                      uint32_t sampleRate, uint32_t channels, uint32_t outSampleRate, uid_t uid,
                                      pid_t pid);

    AVFactory(const AVFactory&) = delete;
    AVFactory& operator=(const AVFactory&) = delete;

private:
    AVFactory() = default;
    static AVFactory sInstance;
};

}  // namespace android
