// The AAC encoder source: creation, real AAC that decodes back to the tone,
// times, and its life with the writer's threads and the looper.
#include <gtest/gtest.h>

#include <log/log.h>
#include <log/log_capture.h>
#include <media/stagefright/AudioSource.h>
#include <media/stagefright/MediaCodecSource.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "AacCheck.h"
#include "SyntheticMicrophone.h"
#include "TempDir.h"

namespace {

using android::ALooper;
using android::AMessage;
using android::AudioSource;
using android::AVFactory;
using android::MediaBuffer;
using android::MediaCodecSource;
using android::MediaSource;
using android::MetaData;
using android::sp;
using android::status_t;
using vrtest::MicrophoneInstall;
using vrtest::SyntheticMicrophone;
using Clock = std::chrono::steady_clock;

constexpr int kFrame = 1024;

sp<AMessage> aacFormat(int32_t rate = 48000, int32_t channels = 2, int32_t bitRate = 156000) {
    sp<AMessage> f = new AMessage();
    f->setString("mime", android::MEDIA_MIMETYPE_AUDIO_AAC, -1);
    f->setInt32("aac-profile", 2);
    f->setInt32("max-input-size", 4096);
    f->setInt32("channel-count", channels);
    f->setInt32("sample-rate", rate);
    f->setInt32("bitrate", bitRate);
    f->setInt32("priority", 0);
    return f;
}

sp<AudioSource> capture(uint32_t rate = 48000, uint32_t channels = 2) {
    return AVFactory::get()->createAudioSource(android::AUDIO_SOURCE_CAMCORDER, android::String16(), rate, channels,
                                               rate, getuid(), getpid());
}

SyntheticMicrophone::Options micOptions(SyntheticMicrophone::Pacing pacing, int64_t totalFrames = -1) {
    SyntheticMicrophone::Options o;
    o.pacing = pacing;
    o.totalFrames = totalFrames;
    return o;
}

sp<MetaData> startParams(int64_t startTimeUs) {
    sp<MetaData> p = new MetaData();
    p->setInt64(android::kKeyTime, startTimeUs);
    p->setInt32(android::kKey64BitFileOffset, 1);
    return p;
}

// Waits until `done` holds, at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        looper = new ALooper();
        looper->setName("aac_test_looper");
        ASSERT_EQ(looper->start(false, false, 0), android::OK);
    }
    void TearDown() override {
        looper->stop();
        AVFactory::get()->setAudioCaptureBackend(nullptr);
    }

    // The time of input sample `sample` when the first one is at t0.
    static int64_t sampleTime(int64_t t0, int64_t sample) { return t0 + sample * 1000000 / 48000; }

    // Frame i decodes to the input from sample (i - 1) x 1024 on: the first
    // frame is the encoder's priming, before the first PCM sample at t0.
    static void expectContinuousTimes(const vrtest::EncodedAudio& e, int64_t t0) {
        for (size_t i = 0; i < e.timesUs.size(); ++i) {
            ASSERT_EQ(e.timesUs[i], sampleTime(t0, (static_cast<int64_t>(i) - 1) * kFrame)) << "frame " << i;
        }
    }

    sp<ALooper> looper;
};

TEST_F(EncoderTest, CreateRefusesWhatItCannotEncode) {
    struct Case {
        const char* name;
        std::function<void(sp<ALooper>&, sp<AMessage>&, sp<MediaSource>&, sp<android::IGraphicBufferConsumer>&,
                           uint32_t&)>
            change;
    };
    struct Consumer : public android::IGraphicBufferConsumer {};
    const Case cases[] = {
        {"no looper", [](auto& l, auto&, auto&, auto&, auto&) { l.clear(); }},
        {"looper not started", [](auto& l, auto&, auto&, auto&, auto&) { l = new ALooper(); }},
        {"no format", [](auto&, auto& f, auto&, auto&, auto&) { f.clear(); }},
        {"no source", [](auto&, auto&, auto& s, auto&, auto&) { s.clear(); }},
        {"surface consumer", [](auto&, auto&, auto&, auto& c, auto&) { c = new Consumer(); }},
        {"surface input flag",
         [](auto&, auto&, auto&, auto&, auto& flags) { flags = MediaCodecSource::FLAG_USE_SURFACE_INPUT; }},
        {"other mime", [](auto&, auto& f, auto&, auto&, auto&) { f->setString("mime", "audio/mpeg"); }},
        {"no mime", [](auto&, auto& f, auto&, auto&, auto&) { f = new AMessage(); }},
        {"no sample rate",
         [](auto&, auto& f, auto&, auto&, auto&) {
             f = new AMessage();
             f->setString("mime", android::MEDIA_MIMETYPE_AUDIO_AAC);
             f->setInt32("channel-count", 2);
         }},
        {"no channel count",
         [](auto&, auto& f, auto&, auto&, auto&) {
             f = new AMessage();
             f->setString("mime", android::MEDIA_MIMETYPE_AUDIO_AAC);
             f->setInt32("sample-rate", 48000);
         }},
        {"profile other than LC", [](auto&, auto& f, auto&, auto&, auto&) { f->setInt32("aac-profile", 5); }},
        {"bit rate zero", [](auto&, auto& f, auto&, auto&, auto&) { f->setInt32("bitrate", 0); }},
        {"rate differs from the source",
         [](auto&, auto& f, auto&, auto&, auto&) { f->setInt32("sample-rate", 44100); }},
        {"channels differ from the source",
         [](auto&, auto& f, auto&, auto&, auto&) { f->setInt32("channel-count", 1); }},
        {"source without a format (failed initCheck)",
         [](auto&, auto&, auto& s, auto&, auto&) {
             AVFactory::get()->setAudioCaptureBackend(nullptr);
             s = capture();
         }},
        {"rate the encoder has not",
         [](auto&, auto& f, auto& s, auto&, auto&) {
             f->setInt32("sample-rate", 12345);
             s = capture(12345, 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicrophoneInstall install(micOptions(SyntheticMicrophone::Pacing::kAsFastAsAsked));
        sp<ALooper> l = looper;
        sp<AMessage> f = aacFormat();
        sp<MediaSource> s = capture();
        sp<android::IGraphicBufferConsumer> consumer;
        uint32_t flags = 0;
        c.change(l, f, s, consumer, flags);
        android::log::LogCapture log;
        EXPECT_FALSE(MediaCodecSource::Create(l, f, s, consumer, flags));
        EXPECT_GE(log.countContaining("MediaCodecSource: cannot create the encoder"), 1u);
        EXPECT_EQ(install.mic->starts(), 0);
    }
}

TEST_F(EncoderTest, ProducesRealAacThatDecodesBackToTheTone) {
    constexpr int64_t kCaptured = 2 * 48000 + 500;  // not a whole number of frames
    MicrophoneInstall install(micOptions(SyntheticMicrophone::Pacing::kAsFastAsAsked, kCaptured));
    sp<MediaCodecSource> encoder = MediaCodecSource::Create(looper, aacFormat(), capture(), nullptr, 0);
    ASSERT_TRUE(encoder);

    sp<MetaData> format = encoder->getFormat();
    const char* mime = nullptr;
    int32_t v = 0;
    ASSERT_TRUE(format->findCString(android::kKeyMIMEType, &mime));
    EXPECT_STREQ(mime, android::MEDIA_MIMETYPE_AUDIO_AAC);
    EXPECT_TRUE(format->findInt32(android::kKeySampleRate, &v) && v == 48000);
    EXPECT_TRUE(format->findInt32(android::kKeyChannelCount, &v) && v == 2);
    EXPECT_TRUE(format->findInt32(android::kKeyBitRate, &v) && v == 156000);

    const int64_t startUs = 777;
    ASSERT_EQ(encoder->start(startParams(startUs).get()), android::OK);
    const vrtest::EncodedAudio e = vrtest::readEncoded(encoder);
    EXPECT_EQ(e.endStatus, android::ERROR_END_OF_STREAM);  // the microphone ended
    EXPECT_EQ(install.mic->framesDelivered(), kCaptured);
    EXPECT_EQ(install.mic->lastReaderThread(), "aac_test_looper");

    // The AudioSpecificConfig first: AAC-LC, 48 kHz, stereo.
    ASSERT_EQ(e.configBuffers, 1);
    EXPECT_TRUE(e.configFirst);
    EXPECT_EQ(e.configTimeUs, 0);  // output times count from the start time
    vrtest::AscFields asc{};
    ASSERT_TRUE(vrtest::parseAsc(e.config, &asc));
    EXPECT_EQ(asc.objectType, 2);
    EXPECT_EQ(asc.sampleRate, 48000);
    EXPECT_EQ(asc.channels, 2);

    // One frame per 1024 samples, the encoder's priming frame included.
    const int64_t minFrames = (kCaptured + kFrame - 1) / kFrame;
    EXPECT_GE(static_cast<int64_t>(e.frames.size()), minFrames);
    EXPECT_LE(static_cast<int64_t>(e.frames.size()), minFrames + 2);
    expectContinuousTimes(e, install.mic->lastStartTimeUs() - startUs);

    const vrtest::DecodedAudio d = vrtest::decodeAac(e);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.sampleRate, 48000);
    ASSERT_EQ(d.channels, 2);
    ASSERT_EQ(d.frameSamples.size(), e.frames.size());
    for (int n : d.frameSamples) ASSERT_EQ(n, kFrame);
    const int64_t decoded = static_cast<int64_t>(d.pcm[0].size());
    EXPECT_GE(decoded, kCaptured);
    EXPECT_LE(decoded, kCaptured + 2 * kFrame);
    EXPECT_NEAR(vrtest::toneFrequency(d.pcm[0], 48000, 2 * kFrame), 1000.0, 20.0);
    EXPECT_NEAR(vrtest::toneFrequency(d.pcm[1], 48000, 2 * kFrame), 2000.0, 40.0);

    // The ffmpeg tools read the same frames without complaint.
    vrtest::TempDir dir;
    const std::string path = dir.file("tone.aac");
    ASSERT_TRUE(vrtest::writeAdts(path, e));
    const vrtest::CommandResult decode = vrtest::runCommand("ffmpeg -nostdin -v error -i " + path + " -f null -");
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.output, "");
    const vrtest::CommandResult probe = vrtest::runCommand(
        "ffprobe -v error -count_packets -select_streams a:0 -show_entries "
        "stream=codec_name,profile,sample_rate,channels,nb_read_packets -of default=noprint_wrappers=1 " +
        path);
    EXPECT_EQ(probe.exitCode, 0);
    EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("profile=LC"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("sample_rate=48000"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("channels=2"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("nb_read_packets=" + std::to_string(e.frames.size())), std::string::npos)
        << probe.output;

    EXPECT_EQ(encoder->stop(), android::OK);
    EXPECT_EQ(encoder->stop(), android::OK);
    MediaBuffer* buffer = nullptr;
    EXPECT_EQ(encoder->read(&buffer), android::ERROR_END_OF_STREAM);
}

TEST_F(EncoderTest, EncodesAtTheFormatsBitRate) {
    for (int32_t rate : {64000, 156000, 192000}) {
        SCOPED_TRACE(rate);
        MicrophoneInstall install(micOptions(SyntheticMicrophone::Pacing::kAsFastAsAsked, 2 * 48000));
        sp<MediaCodecSource> encoder =
            MediaCodecSource::Create(looper, aacFormat(48000, 2, rate), capture(), nullptr, 0);
        ASSERT_TRUE(encoder);
        ASSERT_EQ(encoder->start(startParams(0).get()), android::OK);
        const vrtest::EncodedAudio e = vrtest::readEncoded(encoder);
        size_t bytes = 0;
        for (const auto& f : e.frames) bytes += f.size();
        // Two seconds of audio: rate / 4 bytes, give or take a fifth.
        EXPECT_NEAR(static_cast<double>(bytes), rate / 4.0, rate / 20.0);
        encoder->stop();
    }
}

TEST_F(EncoderTest, StopFromAnotherThreadEndsAWaitingReaderWithNothingLost) {
    MicrophoneInstall install;  // real time
    sp<MediaCodecSource> encoder = MediaCodecSource::Create(looper, aacFormat(), capture(), nullptr, 0);
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->start(startParams(1).get()), android::OK);
    auto reader = std::async(std::launch::async, [encoder] { return vrtest::readEncoded(encoder); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto before = Clock::now();
    EXPECT_EQ(encoder->stop(), android::OK);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    const vrtest::EncodedAudio e = reader.get();
    EXPECT_EQ(e.endStatus, android::ERROR_END_OF_STREAM);
    EXPECT_EQ(install.mic->stops(), 1);

    // No origin was given: times count from the start time (1 us).
    // Every captured sample is in the frames (plus the priming frame and
    // the padding of the last).
    const int64_t captured = install.mic->framesDelivered();
    EXPECT_GT(captured, 48000 / 5);
    const int64_t encodedSamples = static_cast<int64_t>(e.frames.size()) * kFrame;
    EXPECT_GE(encodedSamples, captured + kFrame);
    EXPECT_LE(encodedSamples, captured + 3 * kFrame);
    expectContinuousTimes(e, install.mic->lastStartTimeUs() - 1);
    EXPECT_EQ(vrtest::decodeAac(e).errors, 0);

    EXPECT_EQ(encoder->stop(), android::OK);
    MediaBuffer* buffer = nullptr;
    EXPECT_EQ(encoder->read(&buffer), android::ERROR_END_OF_STREAM);
}

// A reader that keeps up is woken once per batch of frames, not once per
// frame, and still gets every frame in order; the end of the stream wakes
// it at once.
TEST_F(EncoderTest, AReaderThatKeepsUpIsWokenOncePerBatchOfFrames) {
    MicrophoneInstall install;  // real time: a frame every 21.3 ms
    sp<MediaCodecSource> encoder = MediaCodecSource::Create(looper, aacFormat(), capture(), nullptr, 0);
    ASSERT_TRUE(encoder);
    // Capture times are on the monotonic clock: the origin is now.
    encoder->setTimeOrigin(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
    ASSERT_EQ(encoder->start(startParams(1).get()), android::OK);
    constexpr int kFrames = 48;  // about a second
    auto reader = std::async(std::launch::async, [encoder] {
        vrtest::EncodedAudio first = vrtest::readEncoded(encoder, 2);  // the config and the priming frame
        rusage before{};
        getrusage(RUSAGE_THREAD, &before);
        vrtest::EncodedAudio rest = vrtest::readEncoded(encoder, kFrames);
        rusage after{};
        getrusage(RUSAGE_THREAD, &after);
        return std::make_pair(rest, after.ru_nvcsw - before.ru_nvcsw);
    });
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [frames, switches] = reader.get();
    ASSERT_EQ(frames.frames.size(), static_cast<size_t>(kFrames));
    for (size_t i = 1; i < frames.timesUs.size(); ++i) {
        ASSERT_NEAR(frames.timesUs[i] - frames.timesUs[i - 1], sampleTime(0, kFrame), 1) << "frame " << i;
    }
    EXPECT_LT(switches, kFrames / 3) << "woken once per frame";

    auto end = std::async(std::launch::async, [encoder] { return vrtest::readEncoded(encoder); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // gathering a batch
    const auto before = Clock::now();
    EXPECT_EQ(encoder->stop(), android::OK);
    ASSERT_EQ(end.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(end.get().endStatus, android::ERROR_END_OF_STREAM);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
}

TEST_F(EncoderTest, ReleasingTheLastReferenceEndsItCleanly) {
    // Once while the looper waits on a silent device, once while capturing.
    for (auto pacing : {SyntheticMicrophone::Pacing::kNeverDelivers, SyntheticMicrophone::Pacing::kRealTime}) {
        MicrophoneInstall install(micOptions(pacing));
        sp<MediaCodecSource> encoder = MediaCodecSource::Create(looper, aacFormat(), capture(), nullptr, 0);
        ASSERT_TRUE(encoder);
        ASSERT_EQ(encoder->start(startParams(0).get()), android::OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(install.mic->liveStreams(), 1);
        const auto before = Clock::now();
        encoder.clear();
        EXPECT_EQ(install.mic->stops(), 1);
        EXPECT_TRUE(eventually([&] { return install.mic->liveStreams() == 0; }));
        EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
    }
    // The looper is still free for others.
    MicrophoneInstall install(micOptions(SyntheticMicrophone::Pacing::kAsFastAsAsked, 4096));
    sp<MediaCodecSource> encoder = MediaCodecSource::Create(looper, aacFormat(), capture(), nullptr, 0);
    ASSERT_EQ(encoder->start(startParams(0).get()), android::OK);
    EXPECT_EQ(vrtest::readEncoded(encoder).endStatus, android::ERROR_END_OF_STREAM);
}

TEST_F(EncoderTest, UnstartedSourceIsReleasedWithoutCapturing) {
    MicrophoneInstall install;
    sp<MediaCodecSource> encoder = MediaCodecSource::Create(looper, aacFormat(), capture(), nullptr, 0);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(install.mic->liveStreams(), 1);
    EXPECT_EQ(encoder->stop(), android::OK);  // before start: nothing happens
    encoder.clear();
    EXPECT_EQ(install.mic->starts(), 0);
    EXPECT_EQ(install.mic->liveStreams(), 0);
}

TEST_F(EncoderTest, StateErrors) {
    MicrophoneInstall install(micOptions(SyntheticMicrophone::Pacing::kAsFastAsAsked, 8192));
    sp<MediaCodecSource> encoder = MediaCodecSource::Create(looper, aacFormat(), capture(), nullptr, 0);
    ASSERT_TRUE(encoder);
    MediaBuffer* buffer = nullptr;
    EXPECT_EQ(encoder->read(&buffer), android::INVALID_OPERATION);  // before start, instead of hanging
    EXPECT_EQ(encoder->read(nullptr), android::BAD_VALUE);
    ASSERT_EQ(encoder->start(nullptr), android::OK);  // no params: the config's time is 0
    EXPECT_EQ(encoder->start(nullptr), android::INVALID_OPERATION);
    const vrtest::EncodedAudio e = vrtest::readEncoded(encoder);
    EXPECT_EQ(e.configTimeUs, 0);
    EXPECT_EQ(e.endStatus, android::ERROR_END_OF_STREAM);
    EXPECT_EQ(encoder->stop(), android::OK);
    EXPECT_EQ(encoder->start(nullptr), android::INVALID_OPERATION);  // no restart
}

TEST_F(EncoderTest, WaitingForTheOriginOrALaggingReaderPausesCaptureWithoutLosingFrames) {
    MicrophoneInstall install(micOptions(SyntheticMicrophone::Pacing::kAsFastAsAsked));
    sp<MediaCodecSource> encoder = MediaCodecSource::Create(looper, aacFormat(), capture(), nullptr, 0);
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->start(startParams(0).get()), android::OK);
    // Without an origin nothing is read, and capture stops near the queue's
    // bound instead of running on.
    auto firstRead = std::async(std::launch::async, [encoder] {
        MediaBuffer* buffer = nullptr;
        int32_t config = 0;
        if (encoder->read(&buffer) != android::OK) return -1;
        buffer->meta_data()->findInt32(android::kKeyIsCodecConfig, &config);
        buffer->release();
        return static_cast<int>(config);
    });
    const int64_t queued = static_cast<int64_t>(MediaCodecSource::kMaxQueuedFrames) * kFrame;
    ASSERT_TRUE(eventually([&] { return install.mic->framesDelivered() >= queued - 2 * kFrame; },
                           std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(install.mic->framesDelivered(), queued + 4 * kFrame);
    EXPECT_EQ(firstRead.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // The origin (before all of the capture) lets the reader go: the config
    // first; reading on resumes capture, with times still continuous.
    encoder->setTimeOrigin(0);
    ASSERT_EQ(firstRead.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(firstRead.get(), 1);
    const vrtest::EncodedAudio e = vrtest::readEncoded(encoder, 3 * MediaCodecSource::kMaxQueuedFrames);
    EXPECT_EQ(e.frames.size(), 3 * MediaCodecSource::kMaxQueuedFrames);
    expectContinuousTimes(e, install.mic->lastStartTimeUs());
    EXPECT_EQ(encoder->stop(), android::OK);
}

TEST_F(EncoderTest, ALooperThatStopsEndsTheStreamInsteadOfHanging) {
    MicrophoneInstall install;  // real time
    sp<MediaCodecSource> encoder = MediaCodecSource::Create(looper, aacFormat(), capture(), nullptr, 0);
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->start(startParams(0).get()), android::OK);
    auto reader = std::async(std::launch::async, [encoder] { return vrtest::readEncoded(encoder); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    looper->stop();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    const vrtest::EncodedAudio e = reader.get();
    EXPECT_EQ(e.endStatus, android::ERROR_END_OF_STREAM);
    EXPECT_FALSE(e.frames.empty());
    expectContinuousTimes(e, install.mic->lastStartTimeUs());
    EXPECT_EQ(install.mic->stops(), 1);
    const auto before = Clock::now();
    EXPECT_EQ(encoder->stop(), android::OK);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(200));

    // A source made on the looper before it stopped cannot start on it.
    sp<ALooper> other = new ALooper();
    ASSERT_EQ(other->start(false, false, 0), android::OK);
    sp<MediaCodecSource> late = MediaCodecSource::Create(other, aacFormat(), capture(), nullptr, 0);
    ASSERT_TRUE(late);
    other->stop();
    android::log::LogCapture log;
    EXPECT_EQ(late->start(startParams(0).get()), android::NO_INIT);
    EXPECT_EQ(log.countContaining("the looper is not running"), 1u);
}

// The lag (in samples, within +-`range`) at which `decoded` from `from` on
// best matches the microphone's channel 0 from input sample `inputFrom` on.
int bestLag(const std::vector<float>& decoded, size_t from, const SyntheticMicrophone& mic, int64_t inputFrom,
            int range) {
    int best = 0;
    double bestScore = -1e300;
    for (int lag = -range; lag <= range; ++lag) {
        double score = 0;
        for (int64_t j = 0; j < 4096; ++j) {
            score += decoded[from + static_cast<size_t>(j)] * (mic.sampleAt(inputFrom + j + lag, 0, 48000) / 32768.0);
        }
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

TEST_F(EncoderTest, FramesCountFromTheOriginAndTheDelaySkipsThePrimingAndWhatCameBefore) {
    // The origin, given in input samples from the first captured one (t0).
    // Frames ending before it go, but for the one just before the first
    // frame it falls in (the decoder's lead-in); the delay covers the
    // priming and the audio before the origin. A capture that began after
    // the origin gets silence before it (up to two seconds). An origin far
    // off the capture clock gives way to the start time (0 here).
    struct Case {
        const char* name;
        int64_t originSample;
        int64_t firstSample;  // input sample the first frame handed out starts with
        int32_t delay;
        int64_t silence;      // samples of silence before the capture
        bool otherClock;
    };
    const Case cases[] = {
        {"origin a second before the capture", -48000, -49024, 1024, 48000, false},
        {"origin three seconds before the capture", -144000, -1024, 1024, 0, false},
        {"origin at the first sample", 0, -1024, 1024, 0, false},
        {"origin inside the first frame", 500, -1024, 1524, 0, false},
        {"origin three frames in", 3000, 1024, 1976, 0, false},
        {"origin on another clock", -48000 * 60, -1024, 1024, 0, true},
    };
    // More than the encoder keeps while it waits for the origin, so that the
    // capture cannot end (and the start time become the origin) before the
    // test gives it.
    constexpr int64_t kCaptured = static_cast<int64_t>(MediaCodecSource::kMaxQueuedFrames) * kFrame + 48000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicrophoneInstall install(micOptions(SyntheticMicrophone::Pacing::kAsFastAsAsked, kCaptured));
        sp<MediaCodecSource> encoder = MediaCodecSource::Create(looper, aacFormat(), capture(), nullptr, 0);
        ASSERT_TRUE(encoder);
        ASSERT_EQ(encoder->start(startParams(0).get()), android::OK);
        const int64_t t0 = install.mic->lastStartTimeUs();
        const int64_t givenUs = sampleTime(t0, c.originSample);
        encoder->setTimeOrigin(givenUs);
        encoder->setTimeOrigin(givenUs + 1000000);  // the first origin counts
        const int64_t originUs = c.otherClock ? 0 : givenUs;
        const vrtest::EncodedAudio e = vrtest::readEncoded(encoder);
        ASSERT_EQ(e.endStatus, android::ERROR_END_OF_STREAM);
        ASSERT_FALSE(e.frames.empty());
        int32_t delay = -1;
        EXPECT_TRUE(encoder->getFormat()->findInt32(android::kKeyEncoderDelay, &delay));
        EXPECT_EQ(delay, c.delay);
        for (size_t i = 0; i < e.timesUs.size(); ++i) {
            // Within the microsecond that the capture times round off.
            ASSERT_NEAR(static_cast<double>(e.timesUs[i]),
                        static_cast<double>(sampleTime(t0, c.firstSample + static_cast<int64_t>(i) * kFrame) - originUs),
                        1.0)
                << "frame " << i;
        }
        // The first presented sample is at the origin, or at t0 when the
        // capture began too long after it.
        const int64_t presentedUs = e.timesUs[0] + delay * 1000000LL / 48000;
        const int64_t startUs = c.silence > 0 ? 0 : std::max<int64_t>(0, t0 - originUs);
        EXPECT_NEAR(static_cast<double>(presentedUs), static_cast<double>(startUs), 21.0);

        // In the decoded audio, the sample after the delay (and the silence)
        // is the input sample at the origin (or the first one).
        const vrtest::DecodedAudio d = vrtest::decodeAac(e);
        EXPECT_EQ(d.errors, 0);
        const size_t tone = static_cast<size_t>(delay + c.silence);
        ASSERT_GT(d.pcm[0].size(), tone + 8192);
        const int64_t originSample = c.otherClock ? 0 : std::max<int64_t>(0, c.originSample);
        EXPECT_EQ(bestLag(d.pcm[0], tone, *install.mic, originSample, 20), 0);
        float loudest = 0;
        for (size_t i = static_cast<size_t>(delay); i + 2048 < tone; ++i) loudest = std::max(loudest, std::abs(d.pcm[0][i]));
        EXPECT_LT(loudest, 0.01f);
        // Nothing presented is lost: the captured audio from the origin on.
        const int64_t presented = static_cast<int64_t>(d.pcm[0].size()) - delay;
        const int64_t expected = kCaptured - originSample + c.silence;
        EXPECT_GE(presented, expected);
        EXPECT_LT(presented, expected + kFrame);
        encoder->stop();
    }
}

TEST_F(EncoderTest, FramesFollowTheCaptureClockOfAMicrophoneThatRunsFast) {
    // Ten simulated minutes from a microphone whose sample clock is 0.1%
    // fast: a sample count would put the last frame 600 ms late; the
    // capture times keep every frame on the monotonic clock.
    SyntheticMicrophone::Options o = micOptions(SyntheticMicrophone::Pacing::kAsFastAsAsked, 600LL * 48048);
    o.clockRatio = 1.001;
    MicrophoneInstall install(o);
    // Mono, to keep ten minutes of encoding short.
    sp<MediaCodecSource> encoder =
        MediaCodecSource::Create(looper, aacFormat(48000, 1, 64000), capture(48000, 1), nullptr, 0);
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->start(startParams(0).get()), android::OK);
    const int64_t t0 = install.mic->lastStartTimeUs();
    encoder->setTimeOrigin(t0);
    const vrtest::EncodedAudio e = vrtest::readEncoded(encoder);
    ASSERT_EQ(e.endStatus, android::ERROR_END_OF_STREAM);
    ASSERT_GT(e.timesUs.size(), 28000u);
    double worstUs = 0;
    for (size_t i = 0; i < e.timesUs.size(); ++i) {
        const double sample = (static_cast<double>(i) - 1) * kFrame;
        const double captureUs = sample * 1e6 / (48000 * 1.001);
        worstUs = std::max(worstUs, std::abs(static_cast<double>(e.timesUs[i]) - captureUs));
    }
    EXPECT_LT(worstUs, 1000.0);
    const double lastUs = static_cast<double>(e.timesUs.back());
    const double byCountUs = (static_cast<double>(e.timesUs.size()) - 2) * kFrame * 1e6 / 48000;
    EXPECT_NEAR(byCountUs - lastUs, 600000.0, 1000.0);  // what counting samples would have done
    encoder->stop();
}

}  // namespace
