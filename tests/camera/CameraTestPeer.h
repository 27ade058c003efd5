/*
 * Lets a test look into and steer one camera object through a reference to it, so what a getter
 * returns is the camera's state at that moment. Plain fields are read and written without a lock,
 * while the exposure queue and the stored capture results are reached under the camera's own
 * mutexes, because results can arrive on another thread meanwhile. The writer factory and the
 * result callback can be replaced as well, which puts a test's own code into the camera's path.
 */
#pragma once
// Reads and sets the camera object's private members for the camera tests.
#include <VRCamera.h>

#include <camm/CammIMUSource.h>
#include <media/QmmfMediaSource.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MPEG4Writer.h>
#include <media/stagefright/MediaWriter.h>
#include <media/stagefright/foundation/ALooper.h>

#include <atomic>
#include <functional>
#include <memory>

namespace tovrel {
namespace camera {

class VRCameraTestPeer {
public:
    explicit VRCameraTestPeer(VRCamera& c) : cam(c) {}

    const CaptureParams& captureParams() const { return cam.mCaptureParams; }
    // Hands out the camera's own set by reference, so a test sees later changes and could also
    // make some.
    android::CameraMetadata& cameraParams() { return cam.mCameraParams; }
    bool cameraStarted() const { return cam.mCameraStarted; }
    int32_t previewFps() const { return cam.mPreviewFps; }
    void setPreviewFps(int32_t fps) { cam.mPreviewFps = fps; }
    void setMultiCamId(uint32_t id) { cam.m_current_mutilcam_id = id; }
    void setCameraIds(std::vector<uint32_t> ids) { cam.mCameraIds = std::move(ids); }
    bool previewCallbackSet() const { return static_cast<bool>(cam.mPreviewCallback); }
    bool liveVideoCallbackSet() const { return static_cast<bool>(cam.mLiveVideoCallback); }
    bool liveAudioCallbackSet() const { return static_cast<bool>(cam.mLiveAudioCallback); }
    bool recording() const { return cam.mRecording; }
    void setRecording(bool v) { cam.mRecording = v; }
    bool previewing() const { return cam.mPreviewing; }
    void setPreviewing(bool v) { cam.mPreviewing = v; }
    bool liveStreaming() const { return cam.mLiveStreaming; }
    void setLiveStreaming(bool v) { cam.mLiveStreaming = v; }
    uint32_t multiCamId() const { return cam.m_current_mutilcam_id; }
    uint32_t sessionId() const { return cam.mSessionId; }
    uint32_t mp4Bitrate() const { return cam.mMp4Bitrate; }
    uint32_t liveBitrate() const { return cam.mLiveBitrate; }
    uint32_t previewBitrate() const { return cam.mPreviewBitrate; }
    // A reference to the strong pointer itself, so a test can put in or drop the writer, not just
    // use it.
    android::sp<android::MediaWriter>& mp4Writer() { return cam.mMp4Writer; }
    bool hasImuManager() const { return cam.mImuManager != nullptr; }
    android::sp<qmmf::recorder::QmmfVideoSource> recordVideoSource() const { return cam.mRecordVideoSource; }
    android::sp<tovrel::camm::CammIMUSource> cammSource() const { return cam.mCammSource; }
    void setCammSource(const android::sp<tovrel::camm::CammIMUSource>& s) { cam.mCammSource = s; }
    android::sp<android::MediaSource> audioSource() const { return cam.mAudioSource; }
    void setAudioSource(const android::sp<android::MediaSource>& s) { cam.mAudioSource = s; }
    int64_t recordBaseTimeUs() const { return cam.mRecordBaseTimeUs; }
    // The pool is dereferenced unchecked, so `t` must be a value for which payloadPoolOf gives
    // one.
    qmmf::recorder::PayloadPool::Stats payloadPoolStats(uint32_t t) const { return cam.payloadPoolOf(t)->stats(); }
    void setSessionId(uint32_t id) { cam.mSessionId = id; }
    bool hasRecordVideoSource() const { return cam.mRecordVideoSource != nullptr; }
    bool hasCammSource() const { return cam.mCammSource != nullptr; }
    bool hasAudioSource() const { return cam.mAudioSource != nullptr; }
    qmmf::VideoFormat previewVideoFormat() const { return cam.mPreviewVideoFormat; }
    const std::vector<uint32_t>& cameraIds() const { return cam.mCameraIds; }
    bool recordWithPreview() const { return cam.mRecordWithPreview; }
    android::sp<android::ALooper> looper() const { return cam.mLooper; }
    size_t exposureQueueSize() {
        android::Mutex::Autolock l(cam.mExposureLock);
        return cam.mExposureQueue->size();
    }
    // Copies the queue while the lock is held, so the caller can walk the copy while further
    // results are being queued.
    std::vector<VRCamera::TimestampExposureData> exposureQueue() {
        android::Mutex::Autolock l(cam.mExposureLock);
        return {cam.mExposureQueue->begin(), cam.mExposureQueue->end()};
    }
    void pushExposure(const VRCamera::TimestampExposureData& d) {
        android::Mutex::Autolock l(cam.mExposureLock);
        cam.mExposureQueue->push_back(d);
    }
    size_t captureResultCount() {
        std::lock_guard<std::mutex> l(cam.mResultMutex);
        return cam.mCaptureResults.size();
    }
    // Uses at(), so a timestamp that is not stored throws std::out_of_range instead of adding an
    // empty entry; the test of dropped results relies on that.
    android::CameraMetadata captureResult(int64_t ts) {
        std::lock_guard<std::mutex> l(cam.mResultMutex);
        return cam.mCaptureResults.at(ts);
    }
    bool multiCamConfigured() const { return cam.mMultiCamConfigured; }
    void setMultiCamConfigured(bool v) { cam.mMultiCamConfigured = v; }
    bool serviceDied() const { return cam.mServiceDied; }
    // Each recording's writer is made by `factory` on the file's descriptor.
    void setWriterFactory(std::function<android::sp<android::MPEG4Writer>(int)> factory) {
        cam.mWriterFactory = std::move(factory);
    }
    // Counts, in `reached`, every result delivery that reaches the camera
    // object (set before startCamera).
    void countResultDeliveries(std::shared_ptr<std::atomic<int>> reached) {
        // The callback captures the camera pointer and not the peer, so it keeps working after the
        // peer is reset. The counter is shared, so it can be read once the camera is gone. It is
        // raised before the result is passed on and therefore also counts results the camera then
        // ignores.
        VRCamera* c = &cam;
        cam.mCameraResultCb = [c, reached](uint32_t id, const android::CameraMetadata& result) {
            ++*reached;
            c->CameraResultCallback(id, result);
        };
    }

private:
    // Not owned: the camera has to outlive the peer, which is why the fixture resets the peer
    // first.
    VRCamera& cam;
};

}  // namespace camera
}  // namespace tovrel
