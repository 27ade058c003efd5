/*
 * Implements a capture backend whose streams compute their samples instead of recording them.
 * Opening a stream stores the request and creates a stream that holds a strong reference to the
 * microphone, so options and counters outlive it. A stream must be started before it is read, and
 * its count of delivered frames determines the waveform position, the capture time and the end of
 * the data. Streams report starts, stops, reads and destruction back to the microphone, which
 * keeps totals across them.
 */
#include "SyntheticMicrophone.h"

#include <media/stagefright/MediaErrors.h>
#include <utils/Timers.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>

namespace vrtest {

namespace {

using Clock = std::chrono::steady_clock;

class SyntheticStream : public android::AudioCaptureStream {
public:
    SyntheticStream(const android::sp<SyntheticMicrophone>& mic, const android::AudioCaptureRequest& request)
        : mMic(mic), mRate(request.sampleRate), mChannels(request.channelCount) {}
    // Balances the increment in openStream().
    ~SyntheticStream() override { mMic->noteStreamGone(); }

    size_t maxFramesPerRead() const override {
        return mMic->options().statesBound ? mMic->options().framesPerRead : 0;
    }

    // Works once per stream: a second start, or one after stop(), is refused. The steady clock
    // paces the reads, while the monotonic system time becomes the base of the reported capture
    // times.
    android::status_t start() override {
        std::lock_guard<std::mutex> l(mLock);
        if (mStarted || mStopped) return android::INVALID_OPERATION;
        mStarted = true;
        mStartSteady = Clock::now();
        mStartTimeUs = nanoseconds_to_microseconds(systemTime(SYSTEM_TIME_MONOTONIC));
        mMic->noteStart(mStartTimeUs);
        return android::OK;
    }

    void stop() override {
        {
            std::lock_guard<std::mutex> l(mLock);
            if (mStopped) return;
            mStopped = true;
        }
        // Wakes a read() waiting for its due time or deadline, which then returns end of stream.
        // Repeated stops return earlier, so each stream counts one stop.
        mCond.notify_all();
        mMic->noteStop();
    }

    android::status_t read(std::vector<int16_t>* pcm, int64_t* timeUs, int64_t timeoutUs) override {
        std::unique_lock<std::mutex> l(mLock);
        if (mStopped) return android::ERROR_END_OF_STREAM;
        if (!mStarted) return android::INVALID_OPERATION;
        const SyntheticMicrophone::Options& opt = mMic->options();
        int64_t frames = static_cast<int64_t>(opt.framesPerRead);
        if (opt.totalFrames >= 0) {
            if (mDelivered >= opt.totalFrames) return android::ERROR_END_OF_STREAM;
            // The last buffer may be short: with totalFrames 2500 and framesPerRead 1024, reads
            // give 1024, 1024 and 452 frames, then end of stream.
            frames = std::min(frames, opt.totalFrames - mDelivered);
        }
        const auto deadline = Clock::now() + std::chrono::microseconds(timeoutUs);
        if (opt.pacing == SyntheticMicrophone::Pacing::kNeverDelivers) {
            mCond.wait_until(l, deadline, [this] { return mStopped; });
            return stoppedOrNoData();
        }
        if (opt.pacing == SyntheticMicrophone::Pacing::kRealTime) {
            // Due when the buffer's last frame would have been captured. At 48000 Hz with
            // clockRatio 1, the first 1024 frames are due 21333 us after the start.
            const auto due = mStartSteady + std::chrono::microseconds(monotonicUs(mDelivered + frames));
            // The buffer can't be ready in time, so wait out the timeout only. mDelivered stays as
            // it was, and the next read tries for the same frames.
            if (due > deadline) {
                mCond.wait_until(l, deadline, [this] { return mStopped; });
                return stoppedOrNoData();
            }
            mCond.wait_until(l, due, [this] { return mStopped; });
            if (mStopped) return android::ERROR_END_OF_STREAM;
        }
        pcm->resize(static_cast<size_t>(frames) * mChannels);
        for (int64_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < mChannels; ++c) {
                (*pcm)[static_cast<size_t>(i) * mChannels + c] = mMic->sampleAt(mDelivered + i, c, mRate);
            }
        }
        *timeUs = mStartTimeUs + monotonicUs(mDelivered);
        mDelivered += frames;
        // Released first so the microphone's own lock is not taken while this one is held.
        l.unlock();
        mMic->noteRead(frames);
        return android::OK;
    }

private:
    // Monotonic microseconds from the start to frame `frames`.
    int64_t monotonicUs(int64_t frames) const {
        // Converts the running total, not each buffer, so truncation doesn't add up. For example,
        // 48000 frames at 48000 Hz with clockRatio 1.001 give 999000 us, not 1000000.
        return static_cast<int64_t>(static_cast<double>(frames) * 1e6 / (mRate * mMic->options().clockRatio));
    }
    // Under mLock, after a wait that ended without a buffer.
    android::status_t stoppedOrNoData() const {
        return mStopped ? android::status_t(android::ERROR_END_OF_STREAM) : android::status_t(android::NOT_ENOUGH_DATA);
    }

    const android::sp<SyntheticMicrophone> mMic;
    const uint32_t mRate;
    const uint32_t mChannels;
    std::mutex mLock;
    std::condition_variable mCond;
    bool mStarted = false;
    bool mStopped = false;
    Clock::time_point mStartSteady;
    int64_t mStartTimeUs = 0;
    int64_t mDelivered = 0;
};

}  // namespace

android::sp<SyntheticMicrophone> SyntheticMicrophone::install(const Options& options) {
    android::sp<SyntheticMicrophone> mic = new SyntheticMicrophone(options);
    android::AVFactory::get()->setAudioCaptureBackend(mic);
    return mic;
}

void SyntheticMicrophone::uninstall() {
    android::AVFactory* factory = android::AVFactory::get();
    // Leaves a microphone installed later in place.
    if (factory->getAudioCaptureBackend().get() == this) factory->setAudioCaptureBackend(nullptr);
}

android::status_t SyntheticMicrophone::openStream(const android::AudioCaptureRequest& request,
                                                  android::sp<android::AudioCaptureStream>* stream) {
    ++mOpens;
    {
        std::lock_guard<std::mutex> l(mLock);
        mLastRequest = request;
    }
    if (mOptions.openStatus != android::OK) return mOptions.openStatus;
    // Counted before the stream exists; a refused open above changes only the open count and the
    // last request.
    ++mLiveStreams;
    *stream = new SyntheticStream(android::sp<SyntheticMicrophone>(this), request);
    return android::OK;
}

android::AudioCaptureRequest SyntheticMicrophone::lastRequest() const {
    std::lock_guard<std::mutex> l(mLock);
    return mLastRequest;
}

std::string SyntheticMicrophone::lastReaderThread() const {
    std::lock_guard<std::mutex> l(mLock);
    return mLastReaderThread;
}

int16_t SyntheticMicrophone::sampleAt(int64_t frame, uint32_t channel, uint32_t rate) const {
    const double hz = mOptions.toneHz * (channel + 1);
    const double phase = 2.0 * M_PI * hz * static_cast<double>(frame) / rate;
    // The frame index is absolute within the stream, so the tone continues across buffers.
    // Amplitude 0.5 peaks at 16383.5, which rounds to 16384.
    return static_cast<int16_t>(std::lround(mOptions.amplitude * 32767.0 * std::sin(phase)));
}

void SyntheticMicrophone::noteStart(int64_t startTimeUs) {
    ++mStarts;
    mLastStartTimeUs = startTimeUs;
}

void SyntheticMicrophone::noteRead(int64_t frames) {
    char name[32] = {0};
    // Runs on the thread that called read(), so this is the reader's name.
    pthread_getname_np(pthread_self(), name, sizeof(name));
    {
        std::lock_guard<std::mutex> l(mLock);
        mLastReaderThread = name;
    }
    mFramesDelivered += frames;
}

}  // namespace vrtest
