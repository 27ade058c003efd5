// One FOV recording from end to end: the scripted recorder service delivers a
// real H.264 stream with camera results carrying exposure data, a test IMU
// service delivers orientation samples and a synthetic microphone gives the
// audio; the file is then read with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BoundedWait.h"
#include "FakeImuService.h"
#include "FileSizeLimit.h"
#include "Mp4TestSupport.h"
#include "RecordingFixture.h"
#include "RecordingModes.h"
#include "SyntheticMicrophone.h"
#include "TempDir.h"

namespace vrtest {
namespace {

using android::String8;
using mp4test::Bytes;

constexpr int kWidth = 320;
constexpr int kHeight = 160;
constexpr int64_t kFrameUs = 33333;
constexpr int64_t kSkewUs = 10000;
constexpr int64_t kBaseUs = 7000000;  // the first frame's sensor time

int64_t exposureUs(int i) { return 1000 + 20 * i; }
int64_t sensorUs(int i) { return kBaseUs + i * kFrameUs; }
int64_t adjustedUs(int i) { return sensorUs(i) + (kSkewUs + exposureUs(i)) / 2; }

struct ImuFed {
    int64_t timeUs;
    float x, y, z;
};

class RecordingEndToEndTest : public RecordingFixture {
protected:
    void SetUp() override {
        RecordingFixture::SetUp();
        imu = FakeImuService::install();
        microphone = SyntheticMicrophone::install();
        mp4test::VideoSettings settings{"libx264"};
        settings.width = kWidth;
        settings.height = kHeight;
        settings.frames = 60;
        settings.gop = 15;
        stream = mp4test::encodeVideo(settings);
        ASSERT_FALSE(stream.config.empty());
        ASSERT_EQ(stream.frames.size(), 60u);
        camera->setPreviewCallback([this](qmmf::BufferDescriptor&, qmmf::recorder::MetaData&) { ++previewFrames; });
    }
    void TearDown() override {
        camera.reset();  // the camera goes before the services it talks to
        microphone->uninstall();
        imu->uninstall();
        RecordingFixture::TearDown();
    }

    // Delivers frames [from, to) paced at the frame rate: each frame's result
    // first, then IMU samples around it, then the encoded frame on track 1
    // and a preview buffer on track 2.
    void feed(int from, int to) {
        if (from == 0) {
            service->deliverTrackBuffersAndWait(
                1, {service->lendBuffer(stream.config, 0, qmmf::kFlagCodecConfig)}, {qmmf::recorder::MetaData{}});
        }
        auto next = std::chrono::steady_clock::now();
        for (int i = from; i < to; ++i) {
            const int64_t t = sensorUs(i);
            service->deliverResultAndWait(
                makeResult(t * 1000, kSkewUs * 1000, exposureUs(i) * 1000, ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_RECORD));
            for (int64_t offsetUs : {int64_t{-5000}, int64_t{10000}}) {
                const ImuFed s{t + offsetUs, 0.001f * static_cast<float>(i), -0.5f + 0.002f * static_cast<float>(i),
                               0.25f};
                imu->deliverAndWait(imuSample(s.x, s.y, s.z, static_cast<double>(s.timeUs) * 1000.0));
                imuFed.push_back(s);
            }
            qmmf::recorder::MetaData meta{};
            meta.frame_type = stream.frames[i].key ? qmmf::recorder::kFrameIDR : qmmf::recorder::kFramePFrame;
            service->deliverTrackBuffersAndWait(1, {service->lendBuffer(stream.frames[i].data, t)}, {meta});
            service->deliverTrackBuffersAndWait(2, {service->lendBuffer({0, 0, 0, 1, 0x65}, t)}, {meta});
            next += std::chrono::microseconds(kFrameUs);
            std::this_thread::sleep_until(next);
        }
    }

    static double timeBase(const mp4test::Fields& stream) {
        const std::string tb = stream.at("time_base");
        const size_t slash = tb.find('/');
        return std::stod(tb.substr(0, slash)) / std::stod(tb.substr(slash + 1));
    }

    android::sp<FakeImuService> imu;
    android::sp<SyntheticMicrophone> microphone;
    mp4test::Stream stream;
    std::vector<ImuFed> imuFed;
    std::atomic<int> previewFrames{0};
};

TEST_F(RecordingEndToEndTest, AFovRecordingWithPreviewGivesVideoAudioAndMotionTracks) {
    const std::string path = mp4("fov.mp4");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(camera->startFovRecording(String8(path.c_str()), kWidth, kHeight, 160, 80, true), android::OK);
    EXPECT_EQ(imu->count("enableImu"), 1u);
    feed(0, 60);
    ASSERT_EQ(camera->stopRecording(), android::OK);
    const double recordedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(imu->count("disableImu"), 1u);
    EXPECT_EQ(previewFrames, 60);
    EXPECT_EQ(service->outstandingBuffers(), 0u);

    EXPECT_EQ(mp4test::decodeErrors(path), "");
    const auto streams = mp4test::probeStreams(path);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("width"), std::to_string(kWidth));
    EXPECT_EQ(streams[0].at("height"), std::to_string(kHeight));
    EXPECT_EQ(streams[0].at("nb_read_frames"), "60");
    EXPECT_EQ(streams[1].at("codec_name"), "aac");
    EXPECT_EQ(streams[1].at("sample_rate"), "48000");
    EXPECT_EQ(streams[1].at("channels"), "2");
    EXPECT_EQ(streams[2].at("codec_type"), "data");

    // Video times: mid-exposure, counted from the first frame; key frames as fed.
    const double videoBase = timeBase(streams[0]);
    const auto video = mp4test::probePackets(path, 0, false);
    ASSERT_EQ(video.size(), 60u);
    for (int i = 0; i < 60; ++i) {
        const double expected = static_cast<double>(adjustedUs(i) - adjustedUs(0)) / 1e6;
        EXPECT_NEAR(static_cast<double>(video[i].pts) * videoBase, expected, 1e-6) << "frame " << i;
        EXPECT_EQ(video[i].key, stream.frames[i].key) << "frame " << i;
    }

    // Audio: as long as the recording, within a few frames' worth.
    EXPECT_NEAR(std::stod(streams[1].at("duration")), recordedSeconds, 0.35);

    // Motion: every sample from the first video frame on, with its bytes and
    // its time counted from that frame; the one sample before it is dropped.
    const double cammBase = timeBase(streams[2]);
    const auto camm = mp4test::probePackets(path, 2, true);
    std::vector<ImuFed> expected;
    for (const ImuFed& s : imuFed) {
        if (s.timeUs >= adjustedUs(0)) expected.push_back(s);
    }
    ASSERT_EQ(expected.size(), imuFed.size() - 1);
    ASSERT_EQ(camm.size(), expected.size());
    for (size_t k = 0; k < camm.size(); ++k) {
        const Bytes bytes = mp4test::cammSample(expected[k].x, expected[k].y, expected[k].z);
        EXPECT_EQ(camm[k].data, bytes) << "sample " << k;
        EXPECT_NEAR(static_cast<double>(camm[k].pts) * cammBase,
                    static_cast<double>(expected[k].timeUs - adjustedUs(0)) / 1e6, 1e-6)
            << "sample " << k;
    }
}

TEST_F(RecordingEndToEndTest, FramesBeforeTheWriterStartsStillGiveTheMotionTrackItsOrigin) {
    // The first frame arrives while the session starts, before the writer
    // (and so the motion source) runs; no exposure record exists for it yet.
    service->setAfterStartSession([this] {
        service->deliverTrackBuffersAndWait(
            1, {service->lendBuffer(stream.config, 0, qmmf::kFlagCodecConfig)}, {qmmf::recorder::MetaData{}});
        qmmf::recorder::MetaData meta{};
        meta.frame_type = qmmf::recorder::kFrameIDR;
        service->deliverTrackBuffersAndWait(1, {service->lendBuffer(stream.frames[0].data, sensorUs(0))}, {meta});
    });
    const std::string path = mp4("early.mp4");
    ASSERT_EQ(camera->startFovRecording(String8(path.c_str()), kWidth, kHeight, 160, 80, false), android::OK);
    feed(1, 30);
    ASSERT_EQ(camera->stopRecording(), android::OK);

    const auto streams = mp4test::probeStreams(path);
    ASSERT_EQ(streams.size(), 3u);
    const auto video = mp4test::probePackets(path, 0, false);
    ASSERT_EQ(video.size(), 30u);
    const double videoBase = timeBase(streams[0]);
    EXPECT_NEAR(static_cast<double>(video[1].pts) * videoBase, static_cast<double>(adjustedUs(1) - sensorUs(0)) / 1e6,
                1e-6);
    const auto camm = mp4test::probePackets(path, 2, true);
    ASSERT_EQ(camm.size(), imuFed.size());
    const double cammBase = timeBase(streams[2]);
    for (size_t k = 0; k < camm.size(); ++k) {
        EXPECT_NEAR(static_cast<double>(camm[k].pts) * cammBase,
                    static_cast<double>(imuFed[k].timeUs - sensorUs(0)) / 1e6, 1e-6)
            << "sample " << k;
    }
}

TEST_F(RecordingEndToEndTest, ACodecConfigurationWithTheFirstFramesTimeTakesNoExposureRecord) {
    // Exposures of 20 and 2 ms in turn; the configuration buffer carries
    // the first frame's time.
    auto exposure = [](int i) -> int64_t { return i % 2 == 0 ? 20000 : 2000; };
    auto centredUs = [&](int i) { return sensorUs(i) + (kSkewUs + exposure(i)) / 2; };
    constexpr int kFrames = 10;
    const std::string path = mp4("config-time.mp4");
    ASSERT_EQ(camera->startRecording(String8(path.c_str()), kWidth, kHeight, 160, 80, false), android::OK);
    for (int i = 0; i < kFrames; ++i) {
        service->deliverResultAndWait(makeResult(sensorUs(i) * 1000, kSkewUs * 1000, exposure(i) * 1000,
                                                 ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_RECORD));
    }
    service->deliverTrackBuffersAndWait(
        1, {service->lendBuffer(stream.config, static_cast<uint64_t>(sensorUs(0)), qmmf::kFlagCodecConfig)},
        {qmmf::recorder::MetaData{}});
    for (int i = 0; i < kFrames; ++i) {
        qmmf::recorder::MetaData meta{};
        meta.frame_type = stream.frames[i].key ? qmmf::recorder::kFrameIDR : qmmf::recorder::kFramePFrame;
        service->deliverTrackBuffersAndWait(1, {service->lendBuffer(stream.frames[i].data, sensorUs(i))}, {meta});
    }
    ASSERT_EQ(camera->stopRecording(), android::OK);

    EXPECT_EQ(mp4test::decodeErrors(path), "");
    const auto streams = mp4test::probeStreams(path);
    ASSERT_GE(streams.size(), 1u);
    const double videoBase = timeBase(streams[0]);
    const auto video = mp4test::probePackets(path, 0, false);
    ASSERT_EQ(video.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_NEAR(static_cast<double>(video[i].pts) * videoBase,
                    static_cast<double>(centredUs(i) - centredUs(0)) / 1e6, 1e-6)
            << "frame " << i;
    }
}

TEST_F(RecordingEndToEndTest, AServiceDeathMidRecordingLeavesACompletePlayableFile) {
    const std::string path = mp4("died.mp4");
    ASSERT_EQ(camera->startFovRecording(String8(path.c_str()), kWidth, kHeight, 160, 80, false), android::OK);
    feed(0, 30);
    std::atomic<int> deaths{0};
    camera->setCameraEventListener([&](tovrel::camera::EventType) { ++deaths; });
    service->deliverServerDiedAndWait();
    EXPECT_EQ(deaths, 1);

    EXPECT_EQ(mp4test::decodeErrors(path), "");
    const auto streams = mp4test::probeStreams(path);
    ASSERT_GE(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("nb_read_frames"), "30");

    // The application stops what it started; the second stop of the writer is harmless.
    EXPECT_EQ(camera->stopRecording(), android::OK);
    EXPECT_EQ(mp4test::probePackets(path, 0, false).size(), 30u);
}


TEST_F(RecordingEndToEndTest, AFileThatCannotBeWrittenTellsTheListenerOnceAndTheStopReturnsIt) {
    std::atomic<int> errors{0}, others{0};
    camera->setCameraEventListener([&](tovrel::camera::EventType e) {
        if (e == tovrel::camera::kRecordingError) {
            ++errors;
        } else {
            ++others;
        }
    });
    // The file may not grow past 32 KiB: a full disk as the writer sees it.
    vrtest::FileSizeLimit limit(32 * 1024);
    ASSERT_TRUE(limit.set());
    const std::string path = mp4("full.mp4");
    ASSERT_EQ(camera->startRecording(String8(path.c_str()), kWidth, kHeight, 160, 80, true), android::OK);
    feed(0, 60);
    // Told on the event thread, soon after the failed write.
    for (int i = 0; i < 200 && errors == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int errorsBeforeStop = errors;
    const android::status_t stopped = camera->stopRecording();
    limit.lift();

    EXPECT_EQ(errorsBeforeStop, 1);  // at once, not only at the stop
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(others, 0);
    EXPECT_EQ(stopped, android::ERROR_IO);
    // The teardown ran all the same.
    EXPECT_FALSE(peer->recording());
    EXPECT_TRUE(camera->isCameraIdle());
    EXPECT_EQ(service->outstandingBuffers(), 0u);
    // The next recording has a file that can be written, and no error.
    ASSERT_EQ(camera->startRecording(String8(mp4("next.mp4").c_str()), kWidth, kHeight, 160, 80, false),
              android::OK);
    EXPECT_EQ(camera->stopRecording(), android::OK);
    EXPECT_EQ(errors, 1);
}

TEST_F(RecordingEndToEndTest, AListenerThatStopsTheRecordingOnItsErrorDoesNotHang) {
    // The writer reports with its own locks held and on its own threads; a
    // listener that stops the recording there must not wait for them.
    std::atomic<bool> stoppedFromListener{false};
    std::atomic<android::status_t> stopStatus{android::OK};
    camera->setCameraEventListener([&](tovrel::camera::EventType e) {
        if (e != tovrel::camera::kRecordingError) return;
        stopStatus = camera->stopRecording();
        stoppedFromListener = true;
    });
    vrtest::FileSizeLimit limit(32 * 1024);
    ASSERT_TRUE(limit.set());
    ASSERT_EQ(camera->startRecording(String8(mp4("full.mp4").c_str()), kWidth, kHeight, 160, 80, false),
              android::OK);
    feed(0, 60);
    for (int i = 0; i < 500 && !stoppedFromListener; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    limit.lift();
    ASSERT_TRUE(stoppedFromListener);
    EXPECT_EQ(stopStatus, android::ERROR_IO);
    EXPECT_TRUE(camera->isCameraIdle());
    camera->setCameraEventListener(nullptr);
}

TEST_F(RecordingEndToEndTest, AListenerThatStopsAndDestroysTheCameraOnItsErrorReturns) {
    // A natural reaction to a fatal error: stop, then let the camera go,
    // all on the thread that tells of it.
    std::atomic<bool> destroyed{false};
    std::atomic<android::status_t> stopStatus{android::OK};
    camera->setCameraEventListener([&](tovrel::camera::EventType e) {
        if (e != tovrel::camera::kRecordingError) return;
        stopStatus = camera->stopRecording();
        peer.reset();
        camera.reset();
        destroyed = true;
    });
    vrtest::FileSizeLimit limit(32 * 1024);
    ASSERT_TRUE(limit.set());
    ASSERT_EQ(camera->startRecording(String8(mp4("full.mp4").c_str()), kWidth, kHeight, 160, 80, false),
              android::OK);
    feed(0, 60);  // the service alone: the camera may be gone before the end
    mustHappenWithin(std::chrono::seconds(10), "destroying the camera from its error listener",
                     [&] { return destroyed.load(); });
    limit.lift();
    EXPECT_EQ(stopStatus, android::ERROR_IO);
}

TEST_F(RecordingEndToEndTest, EveryModeWritesTheChosenProjection) {
    for (bool flat : {false, true}) {
        if (flat) camera->setRecordingProjection(tovrel::camera::kProjectionNone);
        for (const RecordingMode& m : kRecordingModes) {
            SCOPED_TRACE(std::string(m.name) + (flat ? " none" : " default"));
            const std::string path = mp4(std::string(m.name) + (flat ? "-flat.mp4" : "-360.mp4"));
            ASSERT_EQ(((*camera).*(m.start))(String8(path.c_str()), kWidth, kHeight, 160, 80, true), android::OK);
            feed(0, 10);
            ASSERT_EQ(camera->stopRecording(), android::OK);
            EXPECT_EQ(mp4test::decodeErrors(path), "");
            const std::string probe =
                runCommand("ffprobe -v error -select_streams v:0 -show_entries stream_side_data '" + path + "'").output;
            const std::string tags = runCommand("exiftool -a -s '" + path + "'").output;
            if (flat) {
                EXPECT_EQ(probe.find("Spherical"), std::string::npos) << probe;
                EXPECT_EQ(tags.find("Spherical"), std::string::npos) << tags;
                EXPECT_EQ(tags.find("ProjectionType"), std::string::npos) << tags;
            } else {
                EXPECT_NE(probe.find("side_data_type=Spherical Mapping"), std::string::npos) << probe;
                EXPECT_NE(probe.find("projection=equirectangular"), std::string::npos) << probe;
                EXPECT_NE(tags.find("ProjectionType                  : equirectangular"), std::string::npos) << tags;
            }
        }
    }
}

}  // namespace
}  // namespace vrtest
