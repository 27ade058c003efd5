// The camera object's IMU switch: enableImuServer and disableImuServer
// against the test IMU service, or none.
#include <gtest/gtest.h>

#include <VRCamera.h>
#include <binder/IServiceManager.h>
#include <imu/IIMUManager.h>
#include <log/log_capture.h>
#include <utils/String16.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeImuService.h"

namespace tovrel {
namespace camera {

// This suite's look at the camera object.
class VRCameraTestPeer {
public:
    // The peer keeps a reference, not a copy, so the camera must outlive it. Its accessor hands
    // out a strong pointer, which raises the manager's count while that pointer lives.
    explicit VRCameraTestPeer(VRCamera& c) : cam(c) {}
    android::sp<android::IIMUManager> imuManager() const { return cam.mImuManager; }

private:
    VRCamera& cam;
};

}  // namespace camera
}  // namespace tovrel

namespace vrtest {
namespace {

using android::sp;
using android::log::LogCapture;
using tovrel::camera::VRCamera;
using tovrel::camera::VRCameraTestPeer;

using Ops = std::vector<std::string>;

class ImuServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The camera comes first because the peer binds to the object behind this pointer.
        camera = std::make_unique<VRCamera>();
        peer = std::make_unique<VRCameraTestPeer>(*camera);
    }
    void TearDown() override {
        // The peer refers to the camera, so it goes first. Uninstalling the whole list also covers
        // services that a test has already replaced or uninstalled.
        peer.reset();
        camera.reset();
        for (auto& s : services) s->uninstall();
    }
    // The list keeps its own strong reference next to the one returned, so a service outlives its
    // registration and can still be asked for its calls.
    sp<FakeImuService> install() {
        services.push_back(FakeImuService::install());
        return services.back();
    }
    // Gives both sides of the comparison the same pointer type, the interface the camera holds.
    sp<android::IIMUManager> asManager(const sp<FakeImuService>& s) { return sp<android::IIMUManager>(s); }

    std::unique_ptr<VRCamera> camera;
    std::unique_ptr<VRCameraTestPeer> peer;
    std::vector<sp<FakeImuService>> services;
};

TEST_F(ImuServerTest, NewCameraHoldsNoImuManager) { EXPECT_EQ(peer->imuManager(), nullptr); }

TEST_F(ImuServerTest, EnableKeepsTheManagerAndSwitchesTheImuOn) {
    sp<FakeImuService> imu = install();
    camera->enableImuServer();
    EXPECT_EQ(imu->ops(), Ops{"enableImu"});
    EXPECT_EQ(peer->imuManager(), asManager(imu));
}

TEST_F(ImuServerTest, DisableSwitchesTheImuOffAndForgetsTheManager) {
    sp<FakeImuService> imu = install();
    camera->enableImuServer();
    camera->disableImuServer();
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // A one-entry list needs none.
    EXPECT_EQ(imu->ops(), (Ops{"enableImu", "disableImu"}));
    EXPECT_EQ(peer->imuManager(), nullptr);
    camera->disableImuServer();  // nothing left to switch off
    // The list has not grown, so the second disable reached no service.
    EXPECT_EQ(imu->ops(), (Ops{"enableImu", "disableImu"}));
}

TEST_F(ImuServerTest, DisableWithoutEnableDoesNothing) {
    sp<FakeImuService> imu = install();
    camera->disableImuServer();
    EXPECT_TRUE(imu->calls().empty());
    EXPECT_EQ(peer->imuManager(), nullptr);
}

TEST_F(ImuServerTest, EnableTwiceKeepsOnlyTheLatestManager) {
    sp<FakeImuService> first = install();
    camera->enableImuServer();
    sp<FakeImuService> second = install();  // replaces the registration
    camera->enableImuServer();
    // The first service gets no disableImu when the second takes its place.
    EXPECT_EQ(first->ops(), Ops{"enableImu"});
    EXPECT_EQ(second->ops(), Ops{"enableImu"});
    EXPECT_EQ(peer->imuManager(), asManager(second));
    EXPECT_EQ(first->getStrongCount(), 2);  // ours and the list's; the camera let it go

    // Same service twice: enabled twice, still one reference.
    camera->enableImuServer();
    EXPECT_EQ(second->ops(), (Ops{"enableImu", "enableImu"}));
    camera->disableImuServer();
    EXPECT_EQ(second->ops(), (Ops{"enableImu", "enableImu", "disableImu"}));
    EXPECT_EQ(first->ops(), Ops{"enableImu"});
}

TEST_F(ImuServerTest, WithoutServiceEnableIsSilentAndDisableDoesNothing) {
    LogCapture log;
    camera->enableImuServer();
    // A lookup that finds nothing stores nothing, so the disable below has no manager to call.
    EXPECT_EQ(peer->imuManager(), nullptr);
    camera->disableImuServer();
    EXPECT_TRUE(log.lines().empty());

    // A service that went away leaves the kept manager as it was.
    sp<FakeImuService> imu = install();
    camera->enableImuServer();
    imu->uninstall();
    camera->enableImuServer();
    EXPECT_EQ(peer->imuManager(), asManager(imu));
    EXPECT_EQ(imu->ops(), Ops{"enableImu"});
}

TEST_F(ImuServerTest, ServiceOfAnotherInterfaceIsLeftAloneWithWarning) {
    // A real binder object of a different interface: the lookup by name succeeds, but the result
    // cannot serve as an IIMUManager.
    class NotImu : public android::BnInterface<android::Icallback> {
    public:
        int32_t notifyCallback(android::ImuSample) override { return 0; }
    };
    sp<FakeImuService> imu = install();
    camera->enableImuServer();

    // This strong reference keeps the service alive for the test. It goes under the same name as
    // the IMU service.
    sp<NotImu> other = new NotImu();
    android::defaultServiceManager()->addService(android::String16("imuservice"), sp<android::IBinder>(other.get()));
    LogCapture log;
    camera->enableImuServer();
    // The refused service does not displace the manager kept from the first enable.
    EXPECT_EQ(peer->imuManager(), asManager(imu));
    const auto lines = log.lines();
    // Must stop the test on failure, since the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, ANDROID_LOG_WARN);
    EXPECT_NE(lines[0].text.find("enableImuServer"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("\"imuservice\" is not an IMU manager"), std::string::npos) << lines[0].text;
    // The fixture's list does not hold this service, so the test takes the name out itself.
    android::defaultServiceManager()->removeService(android::String16("imuservice"));
}

}  // namespace
}  // namespace vrtest
