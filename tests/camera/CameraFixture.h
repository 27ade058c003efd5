#pragma once
// A camera object beside a freshly installed scripted recorder service.
#include <gtest/gtest.h>

#include <VRCamera.h>

#include <memory>

#include "CameraTestPeer.h"
#include "FakeRecorderService.h"

namespace vrtest {

// Builds a camera result with the given tags; negative values leave a tag out.
android::CameraMetadata makeResult(int64_t timestampNs, int64_t skewNs = -1, int64_t exposureNs = -1,
                                   int captureIntent = -1);

class CameraFixture : public ::testing::Test {
protected:
    void SetUp() override {
        service = FakeRecorderService::install();
        service->setMultiCameraId(7);
        camera = std::make_unique<tovrel::camera::VRCamera>();
        peer = std::make_unique<tovrel::camera::VRCameraTestPeer>(*camera);
    }
    void TearDown() override {
        peer.reset();
        camera.reset();
        service->uninstall();
    }
    void startCamera() {
        ASSERT_EQ(camera->startCamera(), android::OK);
        service->clearCalls();
    }

    android::sp<FakeRecorderService> service;
    std::unique_ptr<tovrel::camera::VRCamera> camera;
    std::unique_ptr<tovrel::camera::VRCameraTestPeer> peer;
};

}  // namespace vrtest
