/*
 * Stands in for the audio input: registered as the capture backend, it opens streams that produce
 * a tone in real time, with clicks at the sensor's flashes. A read waits until the clock has
 * passed the end of its block, then until the flash schedule is final for that span, and only then
 * fills the samples. Each stream keeps its own clock and position; the schedule is shared with the
 * sensor.
 */
#include <sim/SimMicrophone.h>

#include <media/stagefright/MediaErrors.h>
#include <utils/Timers.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "SimLog.h"
#include "Tone.h"

namespace vrsim {

using android::sp;
using android::status_t;

namespace {

constexpr const char* kLabel = "SimMicrophone";

// A stream goes from idle to started to stopped and never back. mLock guards the state and
// position, while the click buffer is used outside it and relies on a single reading thread.
class ToneStream : public android::AudioCaptureStream {
public:
    ToneStream(uint32_t rate, uint32_t channels, std::shared_ptr<const vrsim::FlashSchedule> flashes)
        : mRate(rate), mChannels(channels), mTone(rate, channels), mFlashes(std::move(flashes)) {}

    size_t maxFramesPerRead() const override { return SimMicrophone::kFramesPerRead; }

    status_t start() override {
        std::lock_guard<std::mutex> l(mLock);
        // Stopping is final, even before the first start; a second start of a running stream
        // leaves its clock alone.
        if (mState == kStopped) return android::INVALID_OPERATION;
        if (mState == kStarted) return android::OK;
        mState = kStarted;
        mStart = std::chrono::steady_clock::now();
        mStartNs = systemTime(SYSTEM_TIME_MONOTONIC);
        mNext = 0;
        return android::OK;
    }

    void stop() override {
        {
            std::lock_guard<std::mutex> l(mLock);
            mState = kStopped;
        }
        mWake.notify_all();
    }

    // Hands out the next block, or NOT_ENOUGH_DATA when the timeout ends first. The position moves
    // only on success, so the next call asks for the same block again and no samples are lost.
    status_t read(std::vector<int16_t>* pcm, int64_t* timeUs, int64_t timeoutUs) override {
        if (!pcm || !timeUs) return android::BAD_VALUE;
        std::unique_lock<std::mutex> l(mLock);
        if (mState == kIdle) {
            simLog(ANDROID_LOG_ERROR, kLabel, "read", "stream read before start");
            return android::INVALID_OPERATION;
        }
        if (mState == kStopped) return android::ERROR_END_OF_STREAM;
        // The ready time comes from the total frame count, not from adding up block lengths, so
        // rounding does not build up. If a block had 480 frames at 48000 Hz, the first would be
        // ready 10 ms after the start and the second after 20 ms.
        const int64_t frames = static_cast<int64_t>(SimMicrophone::kFramesPerRead);
        // The block is there once its last frame has been heard.
        const auto ready = mStart + std::chrono::nanoseconds((mNext + frames) * 1000000000LL / mRate);
        // A negative timeout counts as zero: the call then only checks whether the block is ready.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::microseconds(std::max<int64_t>(0, timeoutUs));
        if (mWake.wait_until(l, std::min(ready, limit), [this] { return mState == kStopped; })) {
            return android::ERROR_END_OF_STREAM;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < ready) return android::NOT_ENOUGH_DATA;
        const int64_t first = mNext;
        // Waiting for the flash schedule can take the rest of the timeout, and stop() must be able
        // to take the lock meanwhile.
        l.unlock();
        // The block's clicks, once the sensor has gone far enough that no
        // flash can still fall into it.
        if (mFlashes && !mTone.clicksFor(*mFlashes, mStartNs, first, static_cast<int>(frames),
                                         std::max(std::chrono::nanoseconds(0), limit - now), &mClicks)) {
            return android::NOT_ENOUGH_DATA;
        }
        mTone.fill(first, static_cast<int>(frames), *pcm);
        if (mFlashes) mTone.addClicks(mClicks, mStartNs, first, static_cast<int>(frames), pcm->data());
        l.lock();
        // The stream may have been stopped while the lock was free; the filled block is then not
        // handed out.
        if (mState == kStopped) return android::ERROR_END_OF_STREAM;
        mNext = first + frames;
        *timeUs = (mStartNs + first * 1000000000LL / mRate) / 1000;
        return android::OK;
    }

private:
    enum State { kIdle, kStarted, kStopped };
    const int64_t mRate;
    const uint32_t mChannels;
    const Tone mTone;
    std::mutex mLock;
    std::condition_variable mWake;
    State mState = kIdle;
    const std::shared_ptr<const vrsim::FlashSchedule> mFlashes;
    std::vector<int64_t> mClicks;  // read() runs on one thread at a time
    std::chrono::steady_clock::time_point mStart;
    int64_t mStartNs = 0;  // when the first frame was heard
    int64_t mNext = 0;  // frames handed out so far
};

}  // namespace

sp<SimMicrophone> SimMicrophone::create(std::shared_ptr<const FlashSchedule> flashes) {
    return sp<SimMicrophone>(new SimMicrophone(std::move(flashes)));
}

status_t SimMicrophone::install() {
    android::AVFactory::get()->setAudioCaptureBackend(sp<android::AudioCaptureBackend>(this));
    return android::OK;
}

void SimMicrophone::uninstall() {
    android::AVFactory* factory = android::AVFactory::get();
    // Another backend may have been set since; it is left in place.
    if (factory->getAudioCaptureBackend().get() == static_cast<android::AudioCaptureBackend*>(this)) {
        factory->setAudioCaptureBackend(nullptr);
    }
}

status_t SimMicrophone::openStream(const android::AudioCaptureRequest& request,
                                   sp<android::AudioCaptureStream>* stream) {
    if (!stream) return android::BAD_VALUE;
    if (request.inputSource != android::AUDIO_SOURCE_DEFAULT && request.inputSource != android::AUDIO_SOURCE_MIC &&
        request.inputSource != android::AUDIO_SOURCE_CAMCORDER) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "no audio input %d on this device", request.inputSource);
        return android::BAD_VALUE;
    }
    // The output rate wins when it is set: 48000 with an output rate of 16000 opens a 16000 Hz
    // stream. The limits below apply to the rate chosen here.
    const uint32_t rate = request.outSampleRate ? request.outSampleRate : request.sampleRate;
    if (rate < 8000 || rate > 96000 || request.channelCount < 1 || request.channelCount > 2) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__,
               "cannot capture %u Hz with %u channels (8000..96000 Hz, 1 or 2 channels)", rate,
               request.channelCount);
        return android::BAD_VALUE;
    }
    *stream = sp<android::AudioCaptureStream>(new ToneStream(rate, request.channelCount, mFlashes));
    mOpened.fetch_add(1);
    return android::OK;
}

}  // namespace vrsim
