#pragma once
// A camera object beside a freshly installed scripted recorder service, a
// peer onto the members the stream suites look at, and helpers for lent
// buffers and extra entries.
#include <gtest/gtest.h>

#include <VRCamera.h>
#include <qmmf/VideoTrackExtraParam.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakeRecorderService.h"

namespace tovrel {
namespace camera {

class VRCameraTestPeer {
public:
    explicit VRCameraTestPeer(VRCamera& c) : cam(c) {}

    bool previewing() const { return cam.mPreviewing; }
    void setPreviewing(bool v) { cam.mPreviewing = v; }
    bool recording() const { return cam.mRecording; }
    void setRecording(bool v) { cam.mRecording = v; }
    bool liveStreaming() const { return cam.mLiveStreaming; }
    void setLiveStreaming(bool v) { cam.mLiveStreaming = v; }
    uint32_t sessionId() const { return cam.mSessionId; }
    void setSessionId(uint32_t id) { cam.mSessionId = id; }
    int32_t previewFps() const { return cam.mPreviewFps; }
    void setPreviewFps(int32_t fps) { cam.mPreviewFps = fps; }
    uint32_t liveBitrate() const { return cam.mLiveBitrate; }
    uint32_t previewBitrate() const { return cam.mPreviewBitrate; }
    qmmf::VideoFormat previewVideoFormat() const { return cam.mPreviewVideoFormat; }
    void setMultiCamId(uint32_t id) { cam.m_current_mutilcam_id = id; }
    void setCameraIds(std::vector<uint32_t> ids) { cam.mCameraIds = std::move(ids); }
    bool previewCallbackSet() const { return static_cast<bool>(cam.mPreviewCallback); }
    bool liveVideoCallbackSet() const { return static_cast<bool>(cam.mLiveVideoCallback); }
    bool liveAudioCallbackSet() const { return static_cast<bool>(cam.mLiveAudioCallback); }

private:
    VRCamera& cam;
};

}  // namespace camera
}  // namespace tovrel

namespace vrtest {

constexpr uint32_t kMultiCamId = 7;
constexpr uint32_t kSessionId = 42;
constexpr android::status_t kRecorderFailure = -1234;  // a status no step makes up itself

class StreamsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        service = FakeRecorderService::install();
        service->setMultiCameraId(kMultiCamId);
        service->setNextSessionId(kSessionId);
        camera = std::make_unique<tovrel::camera::VRCamera>();
        peer = std::make_unique<tovrel::camera::VRCameraTestPeer>(*camera);
    }
    void TearDown() override {
        peer.reset();
        camera.reset();
        service->uninstall();
    }
    // Starts the combined camera and forgets the calls it made.
    void startCamera() {
        ASSERT_EQ(camera->startCamera(), android::OK);
        service->clearCalls();
    }

    android::sp<FakeRecorderService> service;
    std::unique_ptr<tovrel::camera::VRCamera> camera;
    std::unique_ptr<tovrel::camera::VRCameraTestPeer> peer;
};

// A metadata record told apart by its frame number.
inline qmmf::recorder::MetaData metaNumbered(uint32_t frame) {
    qmmf::recorder::MetaData m{};
    m.frame_number = frame;
    m.camera_id = 100 + frame;
    return m;
}

// `n` bytes counting up from `seed`.
inline std::vector<uint8_t> payloadBytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// Entry `index` of `tag`; fails the test when it is absent.
template <typename T>
T entryOf(const qmmf::recorder::VideoTrackExtraParam& extra, uint32_t tag, uint32_t index) {
    T entry{};
    EXPECT_EQ(extra.Fetch(tag, entry, index), android::OK) << "no entry " << index << " of tag " << tag;
    return entry;
}

}  // namespace vrtest
