#pragma once
// A microphone for tests: an audio capture backend registered with the media
// factory whose streams deliver a sine tone (channel c carries toneHz x
// (c + 1)), either paced in real time or as fast as they are read. It counts
// what it is asked and what it delivers.
#include <media/stagefright/AudioSource.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vrtest {

class SyntheticMicrophone : public android::AudioCaptureBackend {
public:
    enum class Pacing {
        kRealTime,       // a buffer once its last frame has been "captured"
        kAsFastAsAsked,  // every read at once
        kNeverDelivers,  // a device that stays silent: reads only time out
    };
    struct Options {
        Pacing pacing = Pacing::kRealTime;
        double toneHz = 1000.0;
        double amplitude = 0.5;  // of full scale
        size_t framesPerRead = 1024;
        bool statesBound = true;   // streams report framesPerRead as their bound
        int64_t totalFrames = -1;  // frames a stream delivers before its end; -1: no end
        android::status_t openStatus = android::OK;  // what openStream answers
        // The sample clock against the monotonic clock (1.001: 0.1% fast).
        // Capture times follow the monotonic clock, so they advance by
        // frames / (rate x clockRatio).
        double clockRatio = 1.0;
    };

    // A microphone registered with the factory in place of any other.
    static android::sp<SyntheticMicrophone> install(const Options& options);
    static android::sp<SyntheticMicrophone> install() { return install(Options()); }
    // Removes the registration (when it is still this microphone's).
    void uninstall();

    android::status_t openStream(const android::AudioCaptureRequest& request,
                                 android::sp<android::AudioCaptureStream>* stream) override;

    // --- what happened ------------------------------------------------------
    int opens() const { return mOpens.load(); }            // openStream calls
    int starts() const { return mStarts.load(); }
    int stops() const { return mStops.load(); }
    int liveStreams() const { return mLiveStreams.load(); }  // streams not yet destroyed
    int64_t framesDelivered() const { return mFramesDelivered.load(); }  // over all streams
    android::AudioCaptureRequest lastRequest() const;
    // Name of the thread of the last read.
    std::string lastReaderThread() const;
    // Capture time (microseconds) of the first frame of the last stream started.
    int64_t lastStartTimeUs() const { return mLastStartTimeUs.load(); }
    const Options& options() const { return mOptions; }

    // The sample the streams give for `frame` of `channel` at `rate`.
    int16_t sampleAt(int64_t frame, uint32_t channel, uint32_t rate) const;

    // For the streams.
    void noteStart(int64_t startTimeUs);
    void noteStop() { ++mStops; }
    void noteRead(int64_t frames);
    void noteStreamGone() { --mLiveStreams; }

protected:
    ~SyntheticMicrophone() override = default;

private:
    explicit SyntheticMicrophone(const Options& options) : mOptions(options) {}

    const Options mOptions;
    std::atomic<int> mOpens{0};
    std::atomic<int> mStarts{0};
    std::atomic<int> mStops{0};
    std::atomic<int> mLiveStreams{0};
    std::atomic<int64_t> mFramesDelivered{0};
    std::atomic<int64_t> mLastStartTimeUs{-1};
    mutable std::mutex mLock;
    android::AudioCaptureRequest mLastRequest;
    std::string mLastReaderThread;
};

// Installs a microphone for the life of the object.
class MicrophoneInstall {
public:
    explicit MicrophoneInstall(const SyntheticMicrophone::Options& options = SyntheticMicrophone::Options())
        : mic(SyntheticMicrophone::install(options)) {}
    ~MicrophoneInstall() { mic->uninstall(); }
    MicrophoneInstall(const MicrophoneInstall&) = delete;
    MicrophoneInstall& operator=(const MicrophoneInstall&) = delete;

    const android::sp<SyntheticMicrophone> mic;
};

}  // namespace vrtest
