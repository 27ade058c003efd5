// The recorder client: finding the service, forwarding, and the callback gate.
#include <gtest/gtest.h>

#include <binder/IServiceManager.h>
#include <log/log_capture.h>
#include <qmmf/Recorder.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "FakeRecorderService.h"

namespace {

using android::sp;
using qmmf::recorder::Recorder;
using vrtest::FakeRecorderService;

TEST(ServiceManagerTest, RegistersLooksUpAndRemoves) {
    auto sm = android::defaultServiceManager();
    const android::String16 name("test.service.a");
    EXPECT_EQ(sm->getService(name), nullptr);
    sp<FakeRecorderService> service = FakeRecorderService::install();
    EXPECT_NE(sm->getService(android::String16(qmmf::recorder::kRecorderServiceName)), nullptr);
    // A null service is refused without reserving the name, which is why the removal that follows
    // finds nothing to remove.
    EXPECT_EQ(sm->addService(name, nullptr), android::BAD_VALUE);
    EXPECT_EQ(sm->removeService(name), android::NAME_NOT_FOUND);
    // The service manager is shared by the whole process, so a test that installs the fake must
    // uninstall it, or the test below that expects no service would find one.
    service->uninstall();
    EXPECT_EQ(sm->getService(android::String16(qmmf::recorder::kRecorderServiceName)), nullptr);
}

// The two calls fail differently: Connect looks the service up and reports NAME_NOT_FOUND, while
// CreateSession on an unconnected client reports NO_INIT. Each writes its own log line, hence the
// count of 2.
TEST(RecorderClientTest, WithoutAServiceEveryCallFailsWithALogLine) {
    android::log::LogCapture log;
    Recorder recorder;
    EXPECT_EQ(recorder.Connect({}), android::NAME_NOT_FOUND);
    uint32_t session = 0;
    EXPECT_EQ(recorder.CreateSession({}, &session), android::NO_INIT);
    EXPECT_EQ(log.countContaining("no recorder service"), 2u);
}

TEST(RecorderClientTest, ForwardsArgumentsAndStatusesUnchanged) {
    sp<FakeRecorderService> service = FakeRecorderService::install();
    Recorder recorder;
    ASSERT_EQ(recorder.Connect({}), android::OK);
    // The status is planted before the call, and the same number must come back, so the client may
    // not translate service errors into its own.
    service->setStatus("SetVideoTrackParam", -99);
    const uint32_t bitrate = 8000000;
    EXPECT_EQ(recorder.SetVideoTrackParam(3, 5, qmmf::CodecParamType::kBitRateType, &bitrate, sizeof(bitrate)), -99);
    const auto call = service->calls("SetVideoTrackParam").at(0);
    EXPECT_EQ(call.session_id, 3u);
    EXPECT_EQ(call.track_id, 5u);
    EXPECT_EQ(call.codec_type, qmmf::CodecParamType::kBitRateType);
    // The parameter travels as raw bytes, 4 for a uint32_t. Its length is asserted before the
    // memcpy, which also avoids reading a byte buffer through a uint32_t pointer.
    ASSERT_EQ(call.codec_value.size(), 4u);
    uint32_t sent;
    memcpy(&sent, call.codec_value.data(), 4);
    EXPECT_EQ(sent, 8000000u);

    qmmf::recorder::VideoTrackExtraParam extra;
    qmmf::recorder::SurfaceCrop crop;
    crop.camera_id = 1;
    extra.Update(qmmf::recorder::kSurfaceCrop, crop, 0);
    EXPECT_EQ(recorder.CreateVideoTrack(1, 2, {}, extra, {}), android::OK);
    // This overload takes no extra parameters, and the service must be able to tell that from an
    // extra that was passed, hence the two has_extra checks.
    EXPECT_EQ(recorder.CreateVideoTrack(1, 1, {}, {}), android::OK);
    const auto tracks = service->calls("CreateVideoTrack");
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_TRUE(tracks[0].has_extra);
    EXPECT_EQ(tracks[0].extra, extra);
    EXPECT_FALSE(tracks[1].has_extra);
    service->uninstall();
}

TEST(RecorderClientConcurrencyTest, StopCallbacksWaitsForDeliveriesInFlightAndDropsLaterOnes) {
    sp<FakeRecorderService> service = FakeRecorderService::install();
    auto recorder = std::make_unique<Recorder>();
    std::atomic<int> delivered{0};
    std::promise<void> entered;
    std::atomic<bool> release{false};
    qmmf::recorder::RecorderCb cb;
    cb.event_cb = [&](qmmf::recorder::EventType, void*, size_t) {
        // Only the first delivery signals and blocks. A promise can be set just once, so a second
        // set_value would throw.
        if (delivered++ == 0) {
            entered.set_value();
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    ASSERT_EQ(recorder->Connect(cb), android::OK);
    // Delivery needs its own thread because it does not return until the callback does, and the
    // callback waits for release.
    std::thread event([&] { service->deliverServerDiedAndWait(); });
    // StopCallbacks must not start before the callback is running; otherwise there would be no
    // delivery in flight to wait for.
    entered.get_future().wait();

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        recorder->StopCallbacks();
        stopped = true;
    });
    // The pause gives a StopCallbacks that fails to wait time to return and set stopped. If the
    // stopper thread is merely slow to start, stopped is still false, so load cannot cause a false
    // failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped);  // still waiting for the delivery in flight
    release = true;
    stopper.join();
    event.join();
    EXPECT_TRUE(stopped);

    // The client still exists and the service still delivers, but the gate is closed: delivered
    // stays at 1.
    service->deliverServerDiedAndWait();
    EXPECT_EQ(delivered, 1);
    recorder.reset();
    service->uninstall();
}

TEST(RecorderClientConcurrencyTest, ACallbackThatStopsItsOwnClientDoesNotWaitForItself) {
    sp<FakeRecorderService> service = FakeRecorderService::install();
    Recorder recorder;
    qmmf::recorder::RecorderCb cb;
    // StopCallbacks runs here inside the delivery it would normally wait for, so it has to leave
    // its own thread's delivery out of the wait.
    cb.event_cb = [&](qmmf::recorder::EventType, void*, size_t) { recorder.StopCallbacks(); };
    ASSERT_EQ(recorder.Connect(cb), android::OK);
    service->deliverServerDiedAndWait();  // would hang if it waited for itself
    service->uninstall();
}

}  // namespace
