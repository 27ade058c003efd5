// Construction, start and stop of the combined camera, and service events.
#include <gtest/gtest.h>

#include <log/log_capture.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>

#include <pthread.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CameraFixture.h"

namespace vrtest {
namespace {

using android::sp;
using tovrel::camera::EventType;
using tovrel::camera::VRCamera;

using LifecycleTest = CameraFixture;

// Pins the state before any start. The stop tests below rely on part of it: a completed
// stopCamera() brings multiCamId back to 0 and empties cameraIds, while multiCamConfigured does
// not return to false.
TEST_F(LifecycleTest, NewObjectHoldsItsInitialValues) {
    EXPECT_TRUE(camera->isCameraIdle());
    EXPECT_EQ(peer->captureParams().width, 6032);
    EXPECT_EQ(peer->captureParams().height, 3016);
    EXPECT_EQ(peer->captureParams().quality, 95);
    EXPECT_TRUE(peer->cameraParams().isEmpty());
    EXPECT_FALSE(peer->cameraStarted());
    EXPECT_EQ(peer->previewFps(), 30);
    EXPECT_FALSE(peer->recording());
    EXPECT_FALSE(peer->previewing());
    EXPECT_FALSE(peer->liveStreaming());
    EXPECT_EQ(peer->multiCamId(), 0u);
    EXPECT_EQ(peer->sessionId(), 0u);
    EXPECT_EQ(peer->mp4Bitrate(), 45000000u);
    EXPECT_EQ(peer->liveBitrate(), 45000000u);
    EXPECT_EQ(peer->previewBitrate(), 45000000u);
    EXPECT_EQ(peer->mp4Writer(), nullptr);
    EXPECT_FALSE(peer->hasImuManager());
    EXPECT_FALSE(peer->hasRecordVideoSource());
    EXPECT_FALSE(peer->hasCammSource());
    EXPECT_FALSE(peer->hasAudioSource());
    EXPECT_EQ(peer->previewVideoFormat(), qmmf::VideoFormat::kAVC);
    EXPECT_TRUE(peer->cameraIds().empty());
    EXPECT_TRUE(peer->recordWithPreview());
    EXPECT_EQ(peer->exposureQueueSize(), 0u);
    EXPECT_EQ(peer->captureResultCount(), 0u);
    EXPECT_FALSE(peer->multiCamConfigured());
    // Construction asks nothing of the recorder.
    EXPECT_TRUE(service->ops().empty());

    // The parameters can be built before the camera is started. The same six values are expected
    // again in the recorder's StartCamera call further down, so a changed default has to be
    // changed in both tests.
    const auto p = camera->createMutilCamStartParam();
    EXPECT_EQ(p.zsl_mode, 0u);
    EXPECT_EQ(p.zsl_queue_depth, 10u);
    EXPECT_EQ(p.zsl_width, 1920u);
    EXPECT_EQ(p.zsl_height, 1080u);
    EXPECT_EQ(p.frame_rate, 10u);
    EXPECT_EQ(p.flags, 0u);
}

// Records the thread that ran a message.
class ThreadProbe : public android::AHandler {
public:
    // A promise takes one value only, so each probe can serve a single message; a second one would
    // make set_value() throw on the looper thread.
    std::promise<std::pair<std::thread::id, std::string>> ran;

protected:
    void onMessageReceived(const sp<android::AMessage>&) override {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        ran.set_value({std::this_thread::get_id(), name});
    }
};

TEST_F(LifecycleTest, LooperRunsOnItsOwnNamedThread) {
    sp<android::ALooper> looper = peer->looper();
    ASSERT_NE(looper, nullptr);
    EXPECT_EQ(looper->getName(), "vrcamera_looper_thread");
    EXPECT_TRUE(looper->isRunning());
    sp<ThreadProbe> probe = new ThreadProbe();
    // Registration comes before the message is built, because AMessage picks up the handler's
    // looper when it is constructed; without one, post() would not return OK. The local strong
    // pointer keeps the probe alive, since the message refers to it weakly.
    looper->registerHandler(probe);
    auto ran = probe->ran.get_future();
    sp<android::AMessage> msg = new android::AMessage(1, probe);
    ASSERT_EQ(msg->post(), android::OK);
    // The wait is bounded so that a looper which never runs the message fails the test instead of
    // hanging it.
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto where = ran.get();
    EXPECT_NE(where.first, std::this_thread::get_id());
    // The kernel keeps the first 15 characters of a thread name.
    EXPECT_EQ(where.second, "vrcamera_looper");
}

TEST_F(LifecycleTest, StartCameraMakesTheRecorderCallsInOrder) {
    ASSERT_EQ(camera->startCamera(), android::OK);
    const auto calls = service->calls();
    // This has to be an ASSERT: the checks below index calls[1] to calls[3], which would run past
    // the end if a step were missing.
    ASSERT_EQ(service->ops(),
              (std::vector<std::string>{"Connect", "CreateMultiCamera", "ConfigureMultiCamera", "StartCamera"}));
    EXPECT_EQ(calls[1].camera_ids, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(calls[2].camera_id, 7u);
    EXPECT_EQ(calls[2].config_type, qmmf::recorder::MultiCameraConfigType::kPanoramaStitch);
    // Checks the number as well as the name, so renumbering the enumerators fails here even though
    // the line above would still pass.
    EXPECT_EQ(static_cast<uint32_t>(calls[2].config_type), 1u);
    EXPECT_EQ(calls[2].config_param, nullptr);
    EXPECT_EQ(calls[2].config_param_size, 0u);
    EXPECT_EQ(calls[3].camera_id, 7u);
    const auto& p = calls[3].start_param;
    EXPECT_EQ(std::vector<uint32_t>({p.zsl_mode, p.zsl_queue_depth, p.zsl_width, p.zsl_height, p.frame_rate, p.flags}),
              (std::vector<uint32_t>{0, 10, 1920, 1080, 10, 0}));
    EXPECT_TRUE(peer->cameraStarted());
    EXPECT_TRUE(peer->multiCamConfigured());
    EXPECT_EQ(peer->cameraIds(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(peer->multiCamId(), 7u);
}

TEST_F(LifecycleTest, RefusalsMakeNoRecorderCall) {
    EXPECT_EQ(camera->stopCamera(), android::INVALID_OPERATION);
    EXPECT_TRUE(service->ops().empty());
    // The fixture's helper leaves the call log empty, which the check after the refused second
    // start depends on. Calling camera->startCamera() here would leave its own four calls in the
    // log.
    startCamera();
    EXPECT_EQ(camera->startCamera(), android::INVALID_OPERATION);
    EXPECT_TRUE(service->ops().empty());
    EXPECT_TRUE(peer->cameraStarted());
}

TEST_F(LifecycleTest, StopCameraStopsDisconnectsAndClearsIds) {
    startCamera();
    ASSERT_EQ(camera->stopCamera(), android::OK);
    const auto calls = service->calls();
    ASSERT_EQ(service->ops(), (std::vector<std::string>{"StopCamera", "Disconnect"}));
    EXPECT_EQ(calls[0].camera_id, 7u);
    EXPECT_FALSE(peer->cameraStarted());
    EXPECT_TRUE(peer->cameraIds().empty());
    EXPECT_EQ(peer->multiCamId(), 0u);
    // The configured flag survives the stop; only the started flag and the ids are reset.
    EXPECT_TRUE(peer->multiCamConfigured());
    // The camera can be started again.
    EXPECT_EQ(camera->startCamera(), android::OK);
}

// One row per recorder call that can fail during startCamera(), with the state expected
// afterwards.
struct StartFailure {
    const char* op;
    // Counts the failing call itself, so a failure in ConfigureMultiCamera, the third call, gives
    // 3.
    size_t callsMade;
    // True from CreateMultiCamera on, even when that very call fails: the camera ids stay set
    // although the start did not succeed.
    bool idsSet;
    bool configured;
};

class StartCameraFailureTest : public CameraFixture, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartCameraFailureTest, ReturnsTheRecorderStatusAndKeepsThePartialState) {
    const StartFailure& f = GetParam();
    // The same unusual value is expected back from startCamera(), which shows that the recorder's
    // status is passed on unchanged.
    service->setStatus(f.op, -77);
    EXPECT_EQ(camera->startCamera(), -77);
    EXPECT_EQ(service->ops().size(), f.callsMade);
    EXPECT_EQ(service->ops().back(), f.op);
    EXPECT_FALSE(peer->cameraStarted());
    EXPECT_EQ(peer->cameraIds(), f.idsSet ? std::vector<uint32_t>({0, 1}) : std::vector<uint32_t>());
    EXPECT_EQ(peer->multiCamConfigured(), f.configured);
}

// The operation names double as test name suffixes, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(EachStep, StartCameraFailureTest,
                         ::testing::Values(StartFailure{"Connect", 1, false, false},
                                           StartFailure{"CreateMultiCamera", 2, true, false},
                                           StartFailure{"ConfigureMultiCamera", 3, true, false},
                                           StartFailure{"StartCamera", 4, true, true}),
                         [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.op); });

TEST_F(LifecycleTest, StopCameraFailuresKeepThePartialState) {
    startCamera();
    // Only the first StopCamera call fails, so the second stopCamera() below gets past it and
    // reaches Disconnect.
    service->setStatusForCall("StopCamera", 1, -5);
    EXPECT_EQ(camera->stopCamera(), -5);
    EXPECT_TRUE(peer->cameraStarted());
    EXPECT_EQ(peer->multiCamId(), 7u);
    // A failed StopCamera ends the attempt: Disconnect is not called, and the started flag and id
    // 7 stay for a retry.
    EXPECT_EQ(service->ops(), (std::vector<std::string>{"StopCamera"}));

    service->setStatus("Disconnect", -6);
    EXPECT_EQ(camera->stopCamera(), -6);
    EXPECT_TRUE(peer->cameraStarted());
    // The multi-camera id is already cleared once StopCamera succeeds, but the started flag and
    // the camera ids are kept when Disconnect fails.
    EXPECT_EQ(peer->multiCamId(), 0u);
    EXPECT_EQ(peer->cameraIds(), (std::vector<uint32_t>{0, 1}));
}

// Uses plain TEST rather than the fixture, so no recorder service is installed for the camera to
// find.
TEST(LifecycleWithoutService, ConnectFailsWithAStatusAndALogLine) {
    android::log::LogCapture log;
    VRCamera camera;
    EXPECT_EQ(camera.startCamera(), android::NAME_NOT_FOUND);
    EXPECT_EQ(log.countContaining("no recorder service"), 1u);
    EXPECT_EQ(camera.stopCamera(), android::INVALID_OPERATION);
}

// A writer double that notes when it is stopped.
class RecordingWriter : public android::MediaWriter {
public:
    // The writer borrows both pointers. Sharing one list and one mutex with the listener is what
    // makes the order of the entries meaningful.
    explicit RecordingWriter(std::vector<std::string>* events, std::mutex* lock) : mEvents(events), mLock(lock) {}
    android::status_t addSource(const sp<android::MediaSource>&) override { return android::OK; }
    bool reachedEOS() override { return false; }
    android::status_t start(android::MetaData*) override { return android::OK; }
    android::status_t stop() override {
        std::lock_guard<std::mutex> l(*mLock);
        mEvents->push_back("writer stop");
        return android::OK;
    }
    android::status_t pause() override { return android::OK; }

private:
    std::vector<std::string>* mEvents;
    std::mutex* mLock;
};

class ServiceEventTest : public CameraFixture {
protected:
    void SetUp() override {
        CameraFixture::SetUp();
        startCamera();
        // Plants the writer directly in the camera without starting a recording, so each test
        // decides through setRecording() whether the camera counts as recording.
        peer->mp4Writer() = new RecordingWriter(&events, &lock);
    }
    void listen() {
        camera->setCameraEventListener([this](EventType e) {
            std::lock_guard<std::mutex> l(lock);
            events.push_back(e == tovrel::camera::kServerDied ? "listener kServerDied" : "listener other");
        });
    }
    // Returns a copy made under the lock, so the checks never read the vector while a callback
    // appends to it.
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> l(lock);
        return events;
    }
    std::mutex lock;
    std::vector<std::string> events;
};

TEST_F(ServiceEventTest, DeathDuringARecordingStopsTheWriterBeforeTellingTheListener) {
    listen();
    peer->setRecording(true);
    service->deliverServerDiedAndWait();
    EXPECT_EQ(seen(), (std::vector<std::string>{"writer stop", "listener kServerDied"}));
    // No flag changes.
    EXPECT_TRUE(peer->recording());
    EXPECT_TRUE(peer->cameraStarted());
}

// The writer is present here too, but the recording flag is false, so no "writer stop" may appear.
TEST_F(ServiceEventTest, DeathWithoutARecordingOnlyTellsTheListener) {
    listen();
    service->deliverServerDiedAndWait();
    EXPECT_EQ(seen(), (std::vector<std::string>{"listener kServerDied"}));
}

TEST_F(ServiceEventTest, OtherEventsReachNobody) {
    listen();
    // With a listener, a writer and the recording flag all in place, either reaction to these
    // events would leave an entry.
    peer->setRecording(true);
    for (auto type : {qmmf::recorder::EventType::kUnknown, qmmf::recorder::EventType::kCameraError,
                      qmmf::recorder::EventType::kSessionError}) {
        service->deliverEventAndWait(type);
    }
    EXPECT_TRUE(seen().empty());
}

TEST_F(ServiceEventTest, DeathWithoutListenerOrRecordingDoesNothing) {
    service->deliverServerDiedAndWait();
    EXPECT_TRUE(seen().empty());
    camera->setCameraEventListener(nullptr);
    peer->setRecording(true);
    // Now the flag says recording but there is no writer, so handling the death must cope with a
    // null writer as well as a null listener.
    peer->mp4Writer().clear();
    service->deliverServerDiedAndWait();
    EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace vrtest
