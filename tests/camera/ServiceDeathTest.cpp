// A camera object that outlives its recorder service's sessions: after the
// service's death the stops clean up the object's own state without asking
// the dead service, and the camera starts again once a new service is
// registered. The same holds for a session the service dropped when the
// camera stopped and disconnected, whatever state its stop was left in.
#include <gtest/gtest.h>

#include <log/log_capture.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "BoundedWait.h"
#include "CameraFixture.h"
#include "FakeImuService.h"
#include "TempDir.h"
#include "WriterProbe.h"

namespace vrtest {
namespace {

using android::String8;
using android::status_t;
using tovrel::camera::VRCamera;
using Ops = std::vector<std::string>;

struct SessionKind {
    const char* name;
    std::function<status_t(VRCamera&, const std::string& file)> start;
    std::function<status_t(VRCamera&)> stop;
    bool recording;
    Ops stopCalls;  // the service's calls of the stop, in order
};

const SessionKind kKinds[] = {
    {"preview", [](VRCamera& c, const std::string&) { return c.startPreview(1280, 640); },
     [](VRCamera& c) { return c.stopPreview(); }, false, {"StopSession", "DeleteVideoTrack", "DeleteSession"}},
    {"live", [](VRCamera& c, const std::string&) { return c.startLiveStream(1920, 960, 640, 320); },
     [](VRCamera& c) { return c.stopLiveStream(); }, false,
     {"StopSession", "DeleteAudioTrack", "DeleteVideoTrack", "DeleteVideoTrack", "DeleteSession"}},
    {"plain", [](VRCamera& c, const std::string& f) { return c.startRecording(String8(f.c_str()), 640, 320, 320, 160, true); },
     [](VRCamera& c) { return c.stopRecording(); }, true,
     {"StopSession", "DeleteVideoTrack", "DeleteVideoTrack", "DeleteSession"}},
    {"fov", [](VRCamera& c, const std::string& f) { return c.startFovRecording(String8(f.c_str()), 640, 320, 0, 0, false); },
     [](VRCamera& c) { return c.stopRecording(); }, true, {"StopSession", "DeleteVideoTrack", "DeleteSession"}},
    {"ppd", [](VRCamera& c, const std::string& f) { return c.startPPDRecording(String8(f.c_str()), 640, 320, 320, 160, true); },
     [](VRCamera& c) { return c.stopRecording(); }, true,
     {"StopSession", "DeleteVideoTrack", "DeleteVideoTrack", "DeleteSession"}},
};

void PrintTo(const SessionKind& k, std::ostream* os) { *os << k.name; }

// A started camera whose writers are probed, with a listener counting the
// service's deaths.
class ServiceLossFixture : public CameraFixture {
protected:
    void SetUp() override {
        CameraFixture::SetUp();
        imu = FakeImuService::install();
        writers = probeWriters(*peer);
        configure(*service);
        camera->setCameraEventListener([this](tovrel::camera::EventType e) {
            if (e == tovrel::camera::kServerDied) ++deaths;
        });
        startCamera();
    }
    void TearDown() override {
        camera.reset();
        imu->uninstall();
        CameraFixture::TearDown();
    }
    static void configure(FakeRecorderService& s) {
        s.setMultiCameraId(7);
        android::CameraMetadata params;
        const int32_t active[4] = {0, 0, 4000, 3000};
        params.update(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, active, 4);
        s.setCameraParams(params);
    }
    // The service dies (the listener hears it once); returns it with an
    // empty call log.
    android::sp<FakeRecorderService> kill() {
        android::sp<FakeRecorderService> dead = service;
        dead->die();
        EXPECT_EQ(deaths.load(), 1);
        dead->clearCalls();
        return dead;
    }
    void replaceService() {
        service = FakeRecorderService::install();
        configure(*service);
    }
    std::string file(const char* name) { return dir.file(name); }

    TempDir dir;
    android::sp<FakeImuService> imu;
    std::shared_ptr<WriterLog> writers;
    std::atomic<int> deaths{0};
};

class ServiceDeathTest : public ServiceLossFixture, public ::testing::WithParamInterface<SessionKind> {};

TEST_P(ServiceDeathTest, TheStopCleansUpWithoutTheDeadServiceAndTheCameraStartsAgain) {
    const SessionKind& k = GetParam();
    ASSERT_EQ(k.start(*camera, file("first.mp4")), android::OK);
    const android::sp<FakeRecorderService> dead = kill();
    EXPECT_FALSE(camera->isCameraIdle());  // the event alone changes nothing the application sees
    EXPECT_EQ(writers->stops.load() > 0, k.recording);  // the file was completed at once

    // No new session on a camera that went with its service.
    EXPECT_EQ(k.stop(*camera), android::OK);
    EXPECT_TRUE(camera->isCameraIdle());
    EXPECT_FALSE(peer->hasAudioSource());
    EXPECT_FALSE(peer->hasImuManager());
    EXPECT_EQ(k.start(*camera, file("refused.mp4")), android::NO_INIT);
    EXPECT_EQ(k.stop(*camera), android::INVALID_OPERATION);
    EXPECT_TRUE(dead->ops().empty());

    // Without a service the camera cannot start; once one is there it does.
    EXPECT_EQ(camera->startCamera(), android::NAME_NOT_FOUND);
    replaceService();
    ASSERT_EQ(camera->startCamera(), android::OK);
    EXPECT_EQ(service->ops(), (Ops{"Connect", "CreateMultiCamera", "ConfigureMultiCamera", "StartCamera"}));
    EXPECT_TRUE(peer->cameraStarted());
    EXPECT_FALSE(peer->serviceDied());
    ASSERT_EQ(k.start(*camera, file("second.mp4")), android::OK);
    EXPECT_EQ(k.stop(*camera), android::OK);
    EXPECT_EQ(camera->stopCamera(), android::OK);
    EXPECT_TRUE(dead->ops().empty());
}

TEST_P(ServiceDeathTest, StartCameraAfterTheDeathForgetsTheSessionThatRan) {
    const SessionKind& k = GetParam();
    ASSERT_EQ(k.start(*camera, file("first.mp4")), android::OK);
    const android::sp<FakeRecorderService> dead = kill();
    replaceService();
    // Neither stopped nor the camera stopped: startCamera still connects.
    ASSERT_EQ(camera->startCamera(), android::OK);
    EXPECT_TRUE(camera->isCameraIdle());
    EXPECT_FALSE(peer->hasImuManager());
    EXPECT_FALSE(peer->hasAudioSource());
    ASSERT_EQ(k.start(*camera, file("second.mp4")), android::OK);
    EXPECT_EQ(k.stop(*camera), android::OK);
    EXPECT_TRUE(dead->ops().empty());
}

INSTANTIATE_TEST_SUITE_P(EachSession, ServiceDeathTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<SessionKind>& info) { return std::string(info.param.name); });

using ServiceDeathCameraTest = ServiceLossFixture;

TEST_F(ServiceDeathCameraTest, StopCameraAfterTheDeathAsksNothingAndTheCameraStartsAgain) {
    const android::sp<FakeRecorderService> dead = kill();
    EXPECT_EQ(camera->stopCamera(), android::OK);
    EXPECT_FALSE(peer->cameraStarted());
    EXPECT_TRUE(peer->cameraIds().empty());
    EXPECT_EQ(camera->stopCamera(), android::INVALID_OPERATION);
    EXPECT_TRUE(dead->ops().empty());
    replaceService();
    EXPECT_EQ(camera->startCamera(), android::OK);
}

TEST_F(ServiceDeathCameraTest, AStopThatFailedBeforeTheDeathFinishesAfterIt) {
    ASSERT_EQ(camera->startRecording(String8(file("a.mp4").c_str()), 640, 320, 320, 160, true), android::OK);
    service->clearCalls();
    service->setStatusForCall("DeleteVideoTrack", 1, -33);
    EXPECT_EQ(camera->stopRecording(), -33);
    const android::sp<FakeRecorderService> dead = kill();
    android::log::LogCapture log;
    EXPECT_EQ(camera->stopRecording(), android::OK);
    // The first attempt's stop and the event's; the retry does not repeat it.
    EXPECT_EQ(writers->stops.load(), 2);
    EXPECT_TRUE(dead->ops().empty());
    EXPECT_FALSE(peer->recording());
    EXPECT_EQ(log.countContaining("the recorder service died with the session"), 1u);
}

// A stop of `kind` that fails at its `step`th service call.
struct FailedStop {
    const SessionKind* kind;
    size_t step;
};

std::vector<FailedStop> everyFailedStop() {
    std::vector<FailedStop> out;
    for (const SessionKind& k : kKinds) {
        for (size_t step = 0; step < k.stopCalls.size(); ++step) out.push_back({&k, step});
    }
    return out;
}

std::string failedStopName(const FailedStop& f) {
    return std::string(f.kind->name) + "_" + std::to_string(f.step + 1) + "_" + f.kind->stopCalls[f.step];
}

void PrintTo(const FailedStop& f, std::ostream* os) { *os << failedStopName(f); }

class FailedStopRestartTest : public ServiceLossFixture, public ::testing::WithParamInterface<FailedStop> {};

TEST_P(FailedStopRestartTest, AStopAndRestartOfTheCameraLeavesNoSessionHalfStopped) {
    const SessionKind& k = *GetParam().kind;
    const size_t step = GetParam().step;
    service->holdSessionsPerClient();  // as a real service: a disconnect drops the client's sessions
    ASSERT_EQ(k.start(*camera, file("first.mp4")), android::OK);
    const std::string& op = k.stopCalls[step];
    const int nth = static_cast<int>(std::count(k.stopCalls.begin(), k.stopCalls.begin() + static_cast<long>(step) + 1, op));
    service->clearCalls();
    service->setStatusForCall(op, nth, -33);
    EXPECT_EQ(k.stop(*camera), -33);
    EXPECT_EQ(service->ops(), Ops(k.stopCalls.begin(), k.stopCalls.begin() + static_cast<long>(step) + 1));
    EXPECT_FALSE(camera->isCameraIdle());
    service->setStatusForCall(op, nth, android::OK);

    EXPECT_EQ(camera->stopCamera(), android::OK);
    EXPECT_EQ(service->sessionCount(), 0u);
    EXPECT_TRUE(camera->isCameraIdle());
    EXPECT_FALSE(peer->hasAudioSource());
    EXPECT_FALSE(peer->hasImuManager());
    EXPECT_EQ(writers->stops.load(), k.recording ? 1 : 0);  // by the failed stop, not again

    ASSERT_EQ(camera->startCamera(), android::OK);
    service->clearCalls();
    ASSERT_EQ(k.start(*camera, file("second.mp4")), android::OK);
    EXPECT_EQ(service->ops().front(), "CreateSession");
    service->clearCalls();
    EXPECT_EQ(k.stop(*camera), android::OK);
    EXPECT_EQ(service->ops(), k.stopCalls);
    EXPECT_TRUE(camera->isCameraIdle());
    EXPECT_EQ(service->sessionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EachStopStepOfEachSession, FailedStopRestartTest, ::testing::ValuesIn(everyFailedStop()),
                         [](const ::testing::TestParamInfo<FailedStop>& info) { return failedStopName(info.param); });

TEST_F(ServiceDeathCameraTest, StopCameraDuringASessionEndsItOnTheCameraSideToo) {
    service->holdSessionsPerClient();
    ASSERT_EQ(camera->startRecording(String8(file("a.mp4").c_str()), 640, 320, 320, 160, true), android::OK);
    ASSERT_EQ(camera->stopCamera(), android::OK);
    // The file is finished and nothing of the session is asked of the
    // service after the disconnect.
    EXPECT_EQ(writers->stops.load(), 1);
    EXPECT_TRUE(camera->isCameraIdle());
    EXPECT_EQ(service->ops().back(), "Disconnect");
    ASSERT_EQ(camera->startCamera(), android::OK);
    ASSERT_EQ(camera->startPreview(1280, 640), android::OK);
    EXPECT_EQ(camera->stopPreview(), android::OK);
}

TEST_F(ServiceDeathCameraTest, AListenerThatStopsAndDestroysTheCameraOnTheDeathReturns) {
    ASSERT_EQ(camera->startRecording(String8(file("a.mp4").c_str()), 640, 320, 320, 160, true), android::OK);
    std::atomic<bool> destroyed{false};
    std::atomic<status_t> stopStatus{android::UNKNOWN_ERROR};
    camera->setCameraEventListener([&](tovrel::camera::EventType e) {
        if (e != tovrel::camera::kServerDied) return;
        stopStatus = camera->stopRecording();
        peer.reset();
        camera.reset();
        destroyed = true;
    });
    // The death is told on the service's event thread; die() waits for it.
    mustReturnWithin(std::chrono::seconds(10), "destroying the camera from its death listener",
                     [&] { service->die(); });
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(stopStatus, android::OK);
    EXPECT_EQ(writers->stops.load(), 2);  // the event's, then the listener's
}

}  // namespace
}  // namespace vrtest
