// The camera object on the simulated device when the recorder service dies
// in the middle of a recording and is registered again later: the file
// written so far plays, the stop cleans up, and the camera records again
// once the service is back.
#include <gtest/gtest.h>

#include <VRCamera.h>
#include <sim/SimDevice.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Mp4TestSupport.h"
#include "TempDir.h"

namespace vrtest {
namespace {

using android::String8;
using tovrel::camera::VRCamera;

// The file's video stream: decodes without an error and holds frames.
void expectPlayableVideo(const std::string& path) {
    EXPECT_EQ(mp4test::decodeErrors(path), "") << path;
    const auto streams = mp4test::probeStreams(path);
    ASSERT_FALSE(streams.empty()) << path;
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_GT(std::stoi(streams[0].at("nb_read_frames")), 5) << path;
}

TEST(SimServiceDeathTest, ARecordingOutlivesItsServiceAndTheCameraRecordsAgainOnceTheServiceIsBack) {
    vrsim::SimDevice device;
    ASSERT_EQ(device.install(), android::OK);
    TempDir dir;
    auto camera = std::make_unique<VRCamera>();
    std::atomic<int> deaths{0};
    camera->setCameraEventListener([&](tovrel::camera::EventType e) {
        if (e == tovrel::camera::kServerDied) ++deaths;
    });
    ASSERT_EQ(camera->startCamera(), android::OK);
    const std::string first = dir.file("first.mp4");
    ASSERT_EQ(camera->startFovRecording(String8(first.c_str()), 640, 320, 320, 160, true), android::OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    device.recorder()->simulateDeath();
    device.recorder()->uninstall();  // and the service is gone
    EXPECT_EQ(deaths.load(), 1);
    EXPECT_EQ(camera->stopRecording(), android::OK);
    EXPECT_TRUE(camera->isCameraIdle());
    expectPlayableVideo(first);
    EXPECT_EQ(camera->startCamera(), android::NAME_NOT_FOUND);

    ASSERT_EQ(device.recorder()->install(), android::OK);
    ASSERT_EQ(camera->startCamera(), android::OK);
    const std::string second = dir.file("second.mp4");
    ASSERT_EQ(camera->startFovRecording(String8(second.c_str()), 640, 320, 320, 160, true), android::OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(camera->stopRecording(), android::OK);
    expectPlayableVideo(second);
    EXPECT_EQ(camera->stopCamera(), android::OK);
    camera.reset();
    device.uninstall();
}

}  // namespace
}  // namespace vrtest
