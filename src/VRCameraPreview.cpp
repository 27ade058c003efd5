// Preview: the preview track, the frame-rate settings of every session
// start, and the preview-only session.
#include <VRCamera.h>

#include <log/log.h>

#include "TrackIds.h"
#include "VRCameraAssert.h"

namespace tovrel {
namespace camera {

using android::NO_ERROR;
using android::status_t;

// Creates the preview track, either inside a session that another mode has opened or in a
// preview-only session of its own. The preview-only start creates the session, adds the track,
// applies the frame-rate settings and then starts it; the stop takes these apart in reverse.
// Format and bitrate come from members read when the track is created, so later changes to them
// wait for the next track.
status_t VRCamera::addPreviewTrack(unsigned int session_id, int width, int height, bool flag) {
    const qmmf::recorder::VideoTrackCreateParam params = getPreviewTrackCreateParam(
        mPreviewVideoFormat, width, height, static_cast<int>(mPreviewBitrate), flag);
    const qmmf::recorder::TrackCb callbacks = makeTrackCb(&VRCamera::PreviewBufferCallbackHandler, true);
    qmmf::recorder::VideoTrackExtraParam extra;
    addPreviewCropEntry(extra);
    return mRecorder.CreateVideoTrack(session_id, kPreviewTrackId, params, extra, callbacks);
}

status_t VRCamera::deletePreviewTrack(unsigned int session_id) {
    return mRecorder.DeleteVideoTrack(session_id, kPreviewTrackId);
}

// Rewrites capture intent and target frame-rate range on top of the camera's current parameters.
// If those cannot be read, nothing is sent. With an mPreviewFps other than 30 or 15 the set goes
// back with both tags as read.
void VRCamera::updatePreviewFps() {
    android::CameraMetadata parameters;
    if (mRecorder.GetCameraParam(m_current_mutilcam_id, parameters) != android::OK) return;

    status_t ret = android::NO_ERROR;
    if (mPreviewFps == 30) {
        const uint8_t intent = ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_RECORD;
        ret = parameters.update(ANDROID_CONTROL_CAPTURE_INTENT, &intent, 1);
        VRCAMERA_ASSERT(ret == NO_ERROR);
        // Equal ends pin auto exposure to 30 fps, so an exposure cannot outlast a frame of about
        // 33 ms.
        const int32_t range[2] = {30, 30};
        ret = parameters.update(ANDROID_CONTROL_AE_TARGET_FPS_RANGE, range, 2);
        VRCAMERA_ASSERT(ret == NO_ERROR);
    } else if (mPreviewFps == 15) {
        const uint8_t intent = ANDROID_CONTROL_CAPTURE_INTENT_PREVIEW;
        ret = parameters.update(ANDROID_CONTROL_CAPTURE_INTENT, &intent, 1);
        VRCAMERA_ASSERT(ret == NO_ERROR);
        // A range rather than a fixed 15: auto exposure may slow down to 7 fps in dim light,
        // allowing exposures of up to about 143 ms, and may run at up to 30 in bright light.
        const int32_t range[2] = {7, 30};
        ret = parameters.update(ANDROID_CONTROL_AE_TARGET_FPS_RANGE, range, 2);
        VRCAMERA_ASSERT(ret == NO_ERROR);
    }
    mRecorder.SetCameraParam(m_current_mutilcam_id, parameters);
}

status_t VRCamera::startPreview(int width, int height) {
    status_t ret = checkSessionStart(__PRETTY_FUNCTION__);
    if (ret != android::OK) return ret;
    ret = mRecorder.CreateSession(mSessionCb, &mSessionId);
    if (ret != android::OK) return ret;
    ret = addPreviewTrack(mSessionId, width, height, false);
    if (ret != android::OK) return ret;
    updatePreviewFps();
    ret = mRecorder.StartSession(mSessionId);
    if (ret != android::OK) return ret;
    // Set only after StartSession has succeeded; stopPreview hands this flag to checkSessionStop
    // before it touches the session.
    mPreviewing = true;
    return android::OK;
}

status_t VRCamera::stopPreview() {
    status_t ret = checkSessionStop(mPreviewing, "preview session", __PRETTY_FUNCTION__);
    if (ret != android::OK) return ret;
    ret = runStopSteps({{true, [this] { return mRecorder.StopSession(mSessionId, false); }},
                        {true, [this] { return mRecorder.DeleteVideoTrack(mSessionId, kPreviewTrackId); }},
                        {true, [this] { return mRecorder.DeleteSession(mSessionId); }}},
                       __PRETTY_FUNCTION__);
    // A failed stop leaves mPreviewing true, so the session is not taken for closed.
    if (ret != android::OK) return ret;
    mPreviewing = false;
    return android::OK;
}

void VRCamera::setPreviewCallback(const BufferCallback& callback) { mPreviewCallback = callback; }

void VRCamera::setPreviewVideoFormat(qmmf::VideoFormat format) { mPreviewVideoFormat = format; }

void VRCamera::setPreviewBitrate(unsigned int bitrate) { mPreviewBitrate = bitrate; }

void VRCamera::PreviewEventCallbackHandler(uint32_t, qmmf::recorder::EventType, void*, size_t) {}

}  // namespace camera
}  // namespace tovrel
