// Camera object: members, lifecycle and recorder-service events.
#include <VRCamera.h>

#include <camm/CammIMUSource.h>
#include <log/log.h>
#include <imu/IIMUManager.h>
#include <media/QmmfMediaSource.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MPEG4Writer.h>
#include <media/stagefright/MediaWriter.h>
#include <media/stagefright/foundation/ALooper.h>

#include "RecordingErrorRelay.h"

namespace tovrel {
namespace camera {

using android::status_t;
using qmmf::recorder::CameraStartParam;

namespace {
// Parameters of the combined camera's start: ZSL off with a queue of 10 at
// 1920x1080, 10 frames per second, no flags.
constexpr CameraStartParam kMultiCamStartParam = {0, 10, 1920, 1080, 10, 0};
}  // namespace

VRCamera::VRCamera()
    : mCaptureParams{6032, 3016, 95},
      mCameraStarted(false),
      mPreviewFps(30),
      mRecording(false),
      mPreviewing(false),
      mLiveStreaming(false),
      m_current_mutilcam_id(0),
      mSessionId(0),
      mMp4Bitrate(45000000),
      mLiveBitrate(45000000),
      mPreviewBitrate(45000000),
      mPreviewVideoFormat(qmmf::VideoFormat::kAVC),
      mRecordWithPreview(true),
      mRecordBaseTimeUs(-1),
      mExposureQueue(new std::deque<TimestampExposureData>()),
      mMultiCamConfigured(false),
      mResultWaitCancelled(false),
      mServiceDied(false),
      mSessionsGone(false),
      mStopStepsDone(0),
      mWriterStopStatus(android::OK),
      mRecordingProjection(kProjectionEquirectangular),
      mWriterFactory([](int fd) { return android::sp<android::MPEG4Writer>(new android::MPEG4Writer(fd)); }) {
    mRecorderCb.event_cb = [this](qmmf::recorder::EventType type, void* data, size_t size) {
        RecorderCallbackHandler(type, data, size);
    };
    mSessionCb.event_cb = [this](qmmf::recorder::EventType type, void* data, size_t size) {
        SessionCallbackHandler(type, data, size);
    };
    mCameraResultCb = [this](uint32_t cameraId, const android::CameraMetadata& result) {
        CameraResultCallback(cameraId, result);
    };
    mLooper = new android::ALooper();
    mLooper->setName("vrcamera_looper_thread");
    mLooper->start(false, false, 0);
}

VRCamera::~VRCamera() {
    // A still capture waiting for its frame result stops waiting, then no
    // recorder callback may run past this point: the members they touch are
    // about to go.
    {
        std::lock_guard<std::mutex> l(mResultMutex);
        mResultWaitCancelled = true;
    }
    mResultCond.notify_all();
    mRecorder.StopCallbacks();
    // A writer that outlives the object reports its failures to nobody.
    if (mErrorRelay) mErrorRelay->close();
    {
        android::Mutex::Autolock l(mExposureLock);
        delete mExposureQueue;
        mExposureQueue = nullptr;
    }
}

status_t VRCamera::startCamera() {
    // A dead service took the camera with it: connect afresh.
    if (mServiceDied) forgetDeadService();
    if (mCameraStarted) return android::INVALID_OPERATION;
    status_t ret = mRecorder.Connect(mRecorderCb);
    if (ret != android::OK) return ret;
    mCameraIds.clear();
    mCameraIds.push_back(0);
    mCameraIds.push_back(1);
    ret = mRecorder.CreateMultiCamera(mCameraIds, &m_current_mutilcam_id);
    if (ret != android::OK) return ret;
    ret = mRecorder.ConfigureMultiCamera(m_current_mutilcam_id, qmmf::recorder::MultiCameraConfigType::kPanoramaStitch,
                                         nullptr, 0);
    if (ret != android::OK) return ret;
    mMultiCamConfigured = true;
    ret = mRecorder.StartCamera(m_current_mutilcam_id, kMultiCamStartParam, mCameraResultCb);
    if (ret != android::OK) return ret;
    mCameraStarted = true;
    return android::OK;
}

status_t VRCamera::stopCamera() {
    if (!mCameraStarted) return android::INVALID_OPERATION;
    if (mServiceDied) {
        forgetDeadService();
        return android::OK;
    }
    status_t ret = mRecorder.StopCamera(m_current_mutilcam_id);
    if (ret != android::OK) return ret;
    m_current_mutilcam_id = 0;
    ret = mRecorder.Disconnect();
    if (ret != android::OK) return ret;
    // The service drops a client's sessions as it disconnects: what ran, or
    // what a failed stop left half-stopped, ends here on this side too, so
    // that the next start begins with no session.
    forgetSessions();
    mCameraIds.clear();
    mCameraStarted = false;
    return android::OK;
}

bool VRCamera::isCameraIdle() { return !mRecording && !mPreviewing && !mLiveStreaming; }

status_t VRCamera::checkSessionStart(const char* op) {
    if (!mCameraStarted) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "%s: the camera is not started", op);
        return android::NO_INIT;
    }
    if (!isCameraIdle()) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "%s: another session is running", op);
        return android::INVALID_OPERATION;
    }
    if (mServiceDied) {
        __android_log_print(ANDROID_LOG_WARN, nullptr,
                            "%s: the recorder service died, the camera must be started again", op);
        return android::NO_INIT;
    }
    // Idle: no stop of an earlier session is pending.
    mStopStepsDone = 0;
    return android::OK;
}

status_t VRCamera::runStopSteps(const std::vector<StopStep>& steps, const char* op) {
    if (mStopStepsDone > 0 && mStopStepsDone < steps.size()) {
        __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s: continuing with step %zu of %zu", op,
                            mStopStepsDone + 1, steps.size());
    }
    bool skipped = false;
    while (mStopStepsDone < steps.size()) {
        const StopStep& step = steps[mStopStepsDone];
        if (step.onService && (mServiceDied || mSessionsGone)) {
            skipped = true;
        } else {
            const status_t ret = step.run();
            if (ret != android::OK) return ret;
        }
        ++mStopStepsDone;
    }
    if (skipped) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "%s: %s, only the camera's own state is cleaned up", op,
                            mServiceDied ? "the recorder service died with the session"
                                         : "the recorder service dropped the session as the camera disconnected");
    }
    mStopStepsDone = 0;
    return android::OK;
}

void VRCamera::forgetSessions() {
    // Each stop skips the service's calls and does its own part.
    mSessionsGone = true;
    if (mRecording) stopRecording();
    if (mPreviewing) stopPreview();
    if (mLiveStreaming) stopLiveStream();
    mSessionsGone = false;
    mStopStepsDone = 0;
}

void VRCamera::forgetDeadService() {
    if (mCameraStarted) forgetSessions();
    mStopStepsDone = 0;
    m_current_mutilcam_id = 0;
    mCameraIds.clear();
    mCameraStarted = false;
    mServiceDied = false;
}

status_t VRCamera::checkSessionStop(bool running, const char* what, const char* op) {
    if (!mCameraStarted) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "%s: the camera is not started", op);
        return android::NO_INIT;
    }
    if (!running) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "%s: no %s is running", op, what);
        return android::INVALID_OPERATION;
    }
    return android::OK;
}

CameraStartParam VRCamera::createMutilCamStartParam() { return kMultiCamStartParam; }

void VRCamera::setCameraEventListener(std::function<void(EventType)> listener) {
    mEventListener = std::move(listener);
}

void VRCamera::RecorderCallbackHandler(qmmf::recorder::EventType type, void*, size_t) {
    if (type == qmmf::recorder::EventType::kServerDied) onServerDied();
}

void VRCamera::SessionCallbackHandler(qmmf::recorder::EventType, void*, size_t) {}

void VRCamera::onServerDied() {
    // Its sessions, tracks and camera went with it.
    mServiceDied = true;
    if (mRecording && mMp4Writer) mMp4Writer->stop();
    // A copy: the listener may destroy the camera object, and with it the
    // member.
    const std::function<void(EventType)> listener = mEventListener;
    if (listener) listener(kServerDied);
}

}  // namespace camera
}  // namespace tovrel
