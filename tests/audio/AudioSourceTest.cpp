// The media factory with and without a capture backend, and the PCM capture
// source it makes.
#include <gtest/gtest.h>

#include <log/log.h>
#include <log/log_capture.h>
#include <media/stagefright/AudioSource.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "SyntheticMicrophone.h"

namespace {

using android::AudioSource;
using android::AVFactory;
using android::MediaBuffer;
using android::MetaData;
using android::sp;
using android::status_t;
using vrtest::MicrophoneInstall;
using vrtest::SyntheticMicrophone;

// The defaults are a request that a working backend accepts, so each test names only the values it
// is about.
sp<AudioSource> makeSource(uint32_t rate = 48000, uint32_t channels = 2, uint32_t outRate = 48000,
                           const android::String16& package = android::String16()) {
    return AVFactory::get()->createAudioSource(android::AUDIO_SOURCE_CAMCORDER, package, rate, channels, outRate,
                                               getuid(), getpid());
}

// Without real-time pacing a test can read as quickly as it likes. A count such as 2500 makes the
// stream end after that many frames.
SyntheticMicrophone::Options fastMic(int64_t totalFrames = -1) {
    SyntheticMicrophone::Options o;
    o.pacing = SyntheticMicrophone::Pacing::kAsFastAsAsked;
    o.totalFrames = totalFrames;
    return o;
}

TEST(AVFactoryTest, AccessorGivesTheSingleton) {
    ASSERT_NE(AVFactory::sInst, nullptr);
    EXPECT_EQ(AVFactory::get(), AVFactory::sInst);
}

TEST(AVFactoryTest, WithoutBackendTheSourceIsUnusable) {
    // The factory is one object shared by the whole process, so a backend set elsewhere would
    // still be there; clearing it makes the test independent of the order of runs.
    AVFactory::get()->setAudioCaptureBackend(nullptr);
    android::log::LogCapture log;
    sp<AudioSource> source = makeSource();
    // The factory still returns an object when there is no backend. Callers learn of the failure
    // from initCheck(), not from an empty reference.
    ASSERT_TRUE(source);
    EXPECT_EQ(source->initCheck(), android::NO_INIT);
    EXPECT_EQ(source->getFormat(), nullptr);
    EXPECT_EQ(source->start(nullptr), android::NO_INIT);
    // A non-null start value shows that a failing read() itself sets the pointer to null. The
    // value is only compared, never dereferenced.
    MediaBuffer* buffer = reinterpret_cast<MediaBuffer*>(1);
    EXPECT_EQ(source->read(&buffer), android::NO_INIT);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(source->stop(), android::OK);
    // Exactly one such line for the whole sequence: start(), read() and stop() on the unusable
    // source must not repeat it.
    EXPECT_EQ(log.count(ANDROID_LOG_ERROR, "AudioSource: no audio capture backend registered"), 1u);
}

TEST(AVFactoryTest, BackendReceivesTheRequestAndTheFormatDescribesTheStream) {
    // Declared before the source, so the source is destroyed first and the microphone outlives it.
    MicrophoneInstall install;
    sp<AudioSource> source = makeSource(48000, 2, 48000, android::String16("com.example.cam"));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->initCheck(), android::OK);
    EXPECT_EQ(install.mic->opens(), 1);
    EXPECT_EQ(install.mic->starts(), 0);  // opening captures nothing yet

    const android::AudioCaptureRequest req = install.mic->lastRequest();
    EXPECT_EQ(req.inputSource, android::AUDIO_SOURCE_CAMCORDER);
    EXPECT_EQ(req.opPackageName, android::String16("com.example.cam"));
    EXPECT_EQ(req.sampleRate, 48000u);
    EXPECT_EQ(req.channelCount, 2u);
    EXPECT_EQ(req.outSampleRate, 48000u);
    EXPECT_EQ(req.uid, getuid());
    EXPECT_EQ(req.pid, getpid());

    sp<MetaData> format = source->getFormat();
    ASSERT_TRUE(format);
    const char* mime = nullptr;
    ASSERT_TRUE(format->findCString(android::kKeyMIMEType, &mime));
    EXPECT_STREQ(mime, android::MEDIA_MIMETYPE_AUDIO_RAW);
    int32_t v = 0;
    EXPECT_TRUE(format->findInt32(android::kKeySampleRate, &v));
    EXPECT_EQ(v, 48000);
    EXPECT_TRUE(format->findInt32(android::kKeyChannelCount, &v));
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(format->findInt32(android::kKeyMaxInputSize, &v));
    // 1024 frames of 2 channels with 2 bytes per sample, 4096 bytes in all.
    EXPECT_EQ(v, 1024 * 2 * 2);
    // The format is a copy: changing it changes nothing of the source's.
    format->setInt32(android::kKeyMaxInputSize, 1);
    source->getFormat()->findInt32(android::kKeyMaxInputSize, &v);
    EXPECT_EQ(v, 4096);
}

// A stream that states no bound must leave the key out instead of reporting a made-up size. The
// camera's createAudioSource() relies on this: it gives up on a source without the key.
TEST(AVFactoryTest, StreamWithoutReadBoundGivesNoMaxInputSize) {
    SyntheticMicrophone::Options o;
    o.statesBound = false;
    MicrophoneInstall install(o);
    sp<AudioSource> source = makeSource();
    ASSERT_EQ(source->initCheck(), android::OK);
    int32_t v = 0;
    EXPECT_FALSE(source->getFormat()->findInt32(android::kKeyMaxInputSize, &v));
}

TEST(AVFactoryTest, RefusedRequestsFailInitCheck) {
    struct Case {
        const char* name;
        status_t openStatus;  // what the backend answers
        uint32_t rate, channels, outRate;
        status_t expected;
        int opens;  // whether the backend was asked at all
    };
    // Only the first row gets as far as the backend, and its status must come back unchanged. The
    // others have a backend that would say OK, so their BAD_VALUE can only come from checking the
    // arguments beforehand. The row without a rate sets both rates to 0, so that it does not fail
    // merely because they differ.
    const Case cases[] = {
        {"backend refuses", android::PERMISSION_DENIED, 48000, 2, 48000, android::PERMISSION_DENIED, 1},
        {"no channels", android::OK, 48000, 0, 48000, android::BAD_VALUE, 0},
        {"too many channels", android::OK, 48000, 9, 48000, android::BAD_VALUE, 0},
        {"no rate", android::OK, 0, 2, 0, android::BAD_VALUE, 0},
        {"output rate differs", android::OK, 48000, 2, 44100, android::BAD_VALUE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticMicrophone::Options o;
        o.openStatus = c.openStatus;
        MicrophoneInstall install(o);
        android::log::LogCapture log;
        sp<AudioSource> source = makeSource(c.rate, c.channels, c.outRate);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->initCheck(), c.expected);
        EXPECT_EQ(source->getFormat(), nullptr);
        EXPECT_EQ(install.mic->opens(), c.opens);
        // A refused request must not leave a stream open behind it.
        EXPECT_EQ(install.mic->liveStreams(), 0);
        // Asserted, not just expected, because the next line indexes the first entry. One failure
        // gives one log line, whichever check refused it.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].prio, ANDROID_LOG_ERROR);
    }
}

TEST(AVFactoryTest, OutputRateZeroMeansTheCaptureRate) {
    MicrophoneInstall install;
    // The temporary reference keeps the source alive until the end of the full expression, long
    // enough for initCheck().
    EXPECT_EQ(makeSource(48000, 2, 0)->initCheck(), android::OK);
}

TEST(AudioSourceTest, BuffersCarryTheToneWithContinuousTimes) {
    MicrophoneInstall install(fastMic(2500));
    sp<AudioSource> source = makeSource();
    ASSERT_EQ(source->start(nullptr), android::OK);
    EXPECT_EQ(install.mic->starts(), 1);
    const int64_t t0 = install.mic->lastStartTimeUs();

    // 2500 frames split into reads of at most 1024 leave 452 for the last, so a short final buffer
    // is covered as well.
    const size_t expectedFrames[] = {1024, 1024, 452};
    int64_t frame = 0;
    for (size_t n : expectedFrames) {
        MediaBuffer* buffer = nullptr;
        ASSERT_EQ(source->read(&buffer), android::OK);
        // One frame is 4 bytes: two channels of 16-bit samples, interleaved left then right as the
        // index 2 * i below shows.
        ASSERT_EQ(buffer->range_length(), n * 4);
        int64_t timeUs = -1;
        ASSERT_TRUE(buffer->meta_data()->findInt64(android::kKeyTime, &timeUs));
        // Each time follows from the number of frames before the buffer: 0, 21333 and 42666 us
        // after the start. Multiplying before dividing matters, as 1024 / 48000 would be 0 in
        // integers.
        EXPECT_EQ(timeUs, t0 + frame * 1000000 / 48000);
        const int16_t* pcm = static_cast<const int16_t*>(buffer->data());
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(pcm[2 * i], install.mic->sampleAt(frame + i, 0, 48000)) << "frame " << frame + i;
            ASSERT_EQ(pcm[2 * i + 1], install.mic->sampleAt(frame + i, 1, 48000)) << "frame " << frame + i;
        }
        frame += n;
        buffer->release();
    }
    MediaBuffer* buffer = nullptr;
    EXPECT_EQ(source->read(&buffer), android::ERROR_END_OF_STREAM);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(install.mic->framesDelivered(), 2500);
}

TEST(AudioSourceTest, StateErrors) {
    MicrophoneInstall install(fastMic());
    sp<AudioSource> source = makeSource();
    MediaBuffer* buffer = nullptr;
    EXPECT_EQ(source->read(&buffer), android::INVALID_OPERATION);  // before start
    // The source has not been started here either, so BAD_VALUE shows that the null pointer is
    // reported ahead of the wrong state.
    EXPECT_EQ(source->read(nullptr), android::BAD_VALUE);
    EXPECT_EQ(source->stop(), android::OK);                         // before start: harmless
    EXPECT_EQ(install.mic->stops(), 0);

    sp<AudioSource> second = makeSource();
    ASSERT_EQ(second->start(nullptr), android::OK);
    EXPECT_EQ(second->start(nullptr), android::INVALID_OPERATION);
    EXPECT_EQ(second->stop(), android::OK);
    EXPECT_EQ(second->stop(), android::OK);
    // Two stop() calls reach the stream once. The count also covers the first source, whose stop()
    // before start() added nothing.
    EXPECT_EQ(install.mic->stops(), 1);
    // After stop() a read reports the end of the stream, unlike the INVALID_OPERATION given before
    // start(), so a reader loop can finish normally.
    EXPECT_EQ(second->read(&buffer), android::ERROR_END_OF_STREAM);
    EXPECT_EQ(second->start(nullptr), android::INVALID_OPERATION);  // no restart after stop
}

TEST(AudioSourceTest, SilentDeviceReportsNoDataAndStopFromAnotherThreadEndsTheWait) {
    SyntheticMicrophone::Options o;
    o.pacing = SyntheticMicrophone::Pacing::kNeverDelivers;
    MicrophoneInstall install(o);
    sp<AudioSource> source = makeSource();
    ASSERT_EQ(source->start(nullptr), android::OK);

    using Clock = std::chrono::steady_clock;
    MediaBuffer* buffer = nullptr;
    auto before = Clock::now();
    EXPECT_EQ(source->read(&buffer), android::NOT_ENOUGH_DATA);
    // The read has to block for its full wait before giving up; a tenth is allowed for timer
    // inaccuracy.
    EXPECT_GE(Clock::now() - before, std::chrono::microseconds(AudioSource::kReadWaitUs) * 9 / 10);

    // A reader waiting on the silent device; stop() on this thread ends the
    // read in progress at once (without it, that read would time out first).
    std::promise<void> waiting;
    // The future from std::async joins its thread when destroyed, so even if an assertion below
    // returns early, the locals captured by reference outlive the reader.
    auto reader = std::async(std::launch::async, [&] {
        std::vector<status_t> results;
        waiting.set_value();
        do {
            MediaBuffer* b = nullptr;
            results.push_back(source->read(&b));
            if (b) b->release();
        } while (results.back() == android::NOT_ENOUGH_DATA);
        return results;
    });
    waiting.get_future().wait();
    // The promise is set just before the first read(), so this pause gives the reader time to get
    // inside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    before = Clock::now();
    EXPECT_EQ(source->stop(), android::OK);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // A single entry proves that the first read was interrupted. Had it timed out, NOT_ENOUGH_DATA
    // would come before the end of the stream.
    EXPECT_EQ(reader.get(), std::vector<status_t>{android::ERROR_END_OF_STREAM});
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
}

TEST(AudioSourceTest, ReleasingAStartedSourceStopsTheStream) {
    MicrophoneInstall install;
    {
        sp<AudioSource> source = makeSource();
        ASSERT_EQ(source->start(nullptr), android::OK);
        EXPECT_EQ(install.mic->liveStreams(), 1);
    }
    // No stop() was called: dropping the last reference at the end of the block has to stop the
    // stream and close it.
    EXPECT_EQ(install.mic->stops(), 1);
    EXPECT_EQ(install.mic->liveStreams(), 0);
}

TEST(AudioSourceTest, RealTimeMicrophoneIsPaced) {
    MicrophoneInstall install;
    sp<AudioSource> source = makeSource();
    ASSERT_EQ(source->start(nullptr), android::OK);
    const auto before = std::chrono::steady_clock::now();
    int64_t frames = 0;
    // 9600 / 48000 is 0.2 s. Whole buffers are read, so the total may run past 9600, which only
    // makes the loop take longer.
    while (frames < 9600) {  // 200 ms of audio
        MediaBuffer* buffer = nullptr;
        const status_t err = source->read(&buffer);
        ASSERT_EQ(err, android::OK);
        frames += buffer->range_length() / 4;
        buffer->release();
    }
    // 10 ms below the nominal time, to allow for the clock being read only after start().
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(190));
}

}  // namespace
