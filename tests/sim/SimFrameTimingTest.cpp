// What the simulated camera's frames tell in time: frames a slow encoder
// loses, the flash frames, the frame stamps and the scene turning with the
// IMU, checked in the decoded pictures.
#include <gtest/gtest.h>

#include <log/log_capture.h>
#include <sim/FlashSchedule.h>
#include <sim/FrameStamp.h>
#include <sim/SimImuService.h>

#include <chrono>
#include <thread>
#include <algorithm>
#include <cmath>

#include "SimTestSupport.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using android::CameraMetadata;
using qmmf::BufferDescriptor;
using namespace qmmf::recorder;
using simtest::SimCamera;
using simtest::TrackLog;

// Stops the session and counts the frames missing between the frame numbers
// of track 1's buffers (after the configuration buffer); the track's statistics.
vrsim::TrackStats stopAndCountGaps(SimCamera& cam, uint32_t session, const TrackLog& video, uint64_t* gaps) {
    EXPECT_EQ(android::OK, cam.recorder().StopSession(session, false));
    vrsim::TrackStats stats;
    EXPECT_TRUE(cam.service().trackStats(session, 1, &stats));
    const auto v = video.snapshot();
    *gaps = 0;
    for (size_t i = 2; i < v.size(); ++i) *gaps += v[i].meta.frame_number - v[i - 1].meta.frame_number - 1;
    return stats;
}

TEST(SimSessions, FramesASlowEncoderLosesAreCountedAndShowAsGapsInTheFrameNumbers) {
    TrackLog video;
    SimCamera cam;
    const uint32_t session = cam.startVideoSession(video, 1, 320, 160);
    ASSERT_TRUE(video.waitForCount(5, 5s));
    size_t lines = 0;
    {
        android::log::LogCapture logs;
        // Ten frames a second get through: the queue fills and frames go.
        cam.service().setEncodeDelayForTest(100ms);
        std::this_thread::sleep_for(1500ms);
        cam.service().setEncodeDelayForTest(0ms);
        lines = logs.countContaining("encoder behind");
    }
    // Caught up again: frames taken after the last drop come out.
    const size_t caughtUp = video.size() + vrsim::SimRecorderService::kMaxQueuedFrames + 10;
    ASSERT_TRUE(video.waitForCount(caughtUp, 5s));
    uint64_t gaps = 0;
    const vrsim::TrackStats stats = stopAndCountGaps(cam, session, video, &gaps);
    EXPECT_GE(stats.framesDropped, 15u);
    EXPECT_EQ(stats.framesDropped, gaps);
    EXPECT_EQ(stats.buffersDelivered, video.size());
    EXPECT_GE(lines, 1u);
}

// The flash frames of a track are the frames of the schedule's instants,
// every picture carries its exposure-centred time, and the scene turns by
// what the IMU turns between two pictures.
TEST(SimVideoTiming, FlashesStampsAndTheTurnShowInTheDecodedPictures) {
    constexpr int kW = 640, kH = 320;
    TrackLog video;
    vrtest::TempDir dir;
    SimCamera cam;
    Recorder& rec = cam.recorder();
    const uint32_t session = cam.startVideoSession(video, 1, kW, kH, 4000000);
    ASSERT_TRUE(video.waitForCount(61, 10s));
    ASSERT_EQ(android::OK, rec.StopSession(session, false));

    const std::string path = dir.file("track.h264");
    vrtest::writeFile(path, video.concatenated());
    const auto pictures = simtest::decodeLuma(path, kW, kH);
    const auto v = video.snapshot();
    ASSERT_EQ(v.size() - 1, pictures.size());
    const auto instants = cam.service().flashSchedule()->instants();
    const int64_t skewUs = vrsim::SimRecorderService::kRollingShutterSkewNs / 1000;
    size_t bright = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const auto& meta = v[i + 1].meta;
        uint64_t stamp = 0;
        ASSERT_TRUE(vrsim::FrameStamp::read(pictures[i].data(), kW, kW, kH, &stamp)) << "picture " << i;
        const int64_t midUs = meta.sensor_timestamp / 1000 + (skewUs + meta.exposure_time / 1000) / 2;
        EXPECT_EQ(static_cast<uint64_t>(midUs) % vrsim::FrameStamp::kModulo, stamp) << "picture " << i;
        double sum = 0;
        for (uint8_t p : pictures[i]) sum += p;
        const bool isBright = sum / pictures[i].size() > 200;
        const int64_t flashNs = meta.sensor_timestamp + (vrsim::SimRecorderService::kRollingShutterSkewNs +
                                                         static_cast<int64_t>(meta.exposure_time)) / 2;
        const bool scheduled = std::find(instants.begin(), instants.end(), flashNs) != instants.end();
        EXPECT_EQ(scheduled, isBright) << "picture " << i;
        EXPECT_EQ(vrsim::FlashSchedule::isFlashFrame(meta.frame_number), isBright) << "picture " << i;
        bright += isBright;
    }
    EXPECT_GE(bright, 5u);

    // Two plain pictures a second apart: one row of the later one is the
    // earlier one's moved by the IMU's turn between their instants.
    auto plain = [&](size_t from) {
        while (from < pictures.size() && vrsim::FlashSchedule::isFlashFrame(v[from + 1].meta.frame_number)) ++from;
        return from;
    };
    const size_t a = plain(2), b = plain(a + 30);
    ASSERT_LT(b, pictures.size());
    auto yawAt = [&](size_t i) {
        uint64_t us = 0;
        vrsim::FrameStamp::read(pictures[i].data(), kW, kW, kH, &us);
        const auto s = vrsim::SimImuService::sampleAt(static_cast<int64_t>(us) * 1000);
        return simtest::yawOf(s(0), s(1), s(2));
    };
    double turn = yawAt(b) - yawAt(a);
    if (turn < 0) turn += 2 * M_PI;
    const int expected = static_cast<int>(std::lround(turn / (2 * M_PI) * kW)) % kW;
    const int row = kH / 4 + 3;
    const uint8_t* ra = pictures[a].data() + row * kW;
    const uint8_t* rb = pictures[b].data() + row * kW;
    int best = -1;
    long bestSad = 0;
    for (int d = 0; d < kW; ++d) {
        long sad = 0;
        for (int x = 0; x < kW; ++x) sad += std::abs(rb[x] - ra[(x + d) % kW]);
        if (best < 0 || sad < bestSad) {
            best = d;
            bestSad = sad;
        }
    }
    EXPECT_GT(expected, 10);
    EXPECT_LE(std::abs(best - expected), 1) << "moved " << best << " px, the IMU turned " << expected << " px";
}

// The seams a library test uses to see its counters move: frames the sensor
// misses, and returned buffers the service refuses.
TEST(SimSessions, ATestCanMakeTheSensorMissFramesAndRefuseReturns) {
    TrackLog video;
    SimCamera cam;
    const uint32_t session = cam.startVideoSession(video, 1, 160, 80);
    ASSERT_TRUE(video.waitForCount(5, 5s));
    cam.service().skipSensorFramesForTest(4);
    const size_t mark = video.size();
    ASSERT_TRUE(video.waitForCount(mark + 10, 5s));
    {
        android::log::LogCapture logs;
        cam.service().refuseTrackBufferReturnsForTest(2);
        const size_t refusedFrom = video.size();
        ASSERT_TRUE(video.waitForCount(refusedFrom + 4, 5s));
        EXPECT_EQ(2u, logs.countContaining("return refused"));
    }
    uint64_t gaps = 0;
    const vrsim::TrackStats stats = stopAndCountGaps(cam, session, video, &gaps);
    EXPECT_EQ(stats.framesDropped, gaps);
    EXPECT_GE(gaps, 4u);
    EXPECT_EQ(2u, cam.service().outstandingTrackBuffers());  // the refused ones stay lent
    // The results show the same gap: four sensor periods without a frame.
    const auto results = cam.results().snapshot();
    const int64_t period = vrsim::SimRecorderService::kFrameDurationNs;
    int64_t longest = 0;
    for (size_t i = 1; i < results.size(); ++i) longest = std::max(longest, results[i].timeNs - results[i - 1].timeNs);
    EXPECT_GE(longest, 5 * period);
}

}  // namespace
