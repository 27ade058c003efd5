// Live stream: H.264 video track 5 and AAC audio track 6 handed to the
// application, beside preview track 2, in one session.
#include <VRCamera.h>

#include <log/log.h>

#include "TrackIds.h"

namespace tovrel {
namespace camera {

using android::status_t;

// Runs one recorder session that carries live video, live audio and a preview track. Starting
// creates the session first, since its id is needed for each track, then adds the tracks, applies
// the frame-rate settings and starts the session last. mLiveStreaming is set only at the end of a
// complete start and cleared only after a complete stop. Bitrate and callbacks are kept in
// members; the stored bitrate is read when the video track is created.
status_t VRCamera::startLiveStream(int width, int height, int preview_width, int preview_height) {
    qmmf::recorder::VideoTrackExtraParam extra;
    addSourceSurfaceEntries(extra);
    // Passing the address of a local is enough here, because the pointer is used only during this
    // call and no callback keeps it.
    return startLiveStreamInternal(width, height, preview_width, preview_height, &extra);
}

status_t VRCamera::startLiveStreamInternal(int width, int height, int preview_width, int preview_height,
                                           qmmf::recorder::VideoTrackExtraParam* extra) {
    status_t ret = checkSessionStart(__PRETTY_FUNCTION__);
    if (ret != android::OK) return ret;
    // Fills mSessionId, which the track calls below, the stop steps and setDynamicLiveBitrate all
    // use.
    ret = mRecorder.CreateSession(mSessionCb, &mSessionId);
    if (ret != android::OK) return ret;

    const qmmf::recorder::VideoTrackCreateParam videoParams = getLiveStreamVideoTrackCreateParam(
        qmmf::VideoFormat::kAVC, width, height, static_cast<int>(mLiveBitrate), false);
    const qmmf::recorder::TrackCb videoCallbacks = makeTrackCb(&VRCamera::LiveStreamVideoBufferCallbackHandler, true);
    // A null extra selects the overload without extra parameters, so the pointer is dereferenced
    // only when set.
    ret = extra ? mRecorder.CreateVideoTrack(mSessionId, kLiveVideoTrackId, videoParams, *extra, videoCallbacks)
                : mRecorder.CreateVideoTrack(mSessionId, kLiveVideoTrackId, videoParams, videoCallbacks);
    if (ret != android::OK) return ret;

    const qmmf::recorder::AudioTrackCreateParam audioParams =
        getLiveStreamAudioTrackCreateParam(qmmf::AudioFormat::kAAC);
    const qmmf::recorder::TrackCb audioCallbacks = makeTrackCb(&VRCamera::LiveStreamAudioBufferCallbackHandler, false);
    ret = mRecorder.CreateAudioTrack(mSessionId, kLiveAudioTrackId, audioParams, audioCallbacks);
    if (ret != android::OK) return ret;

    ret = addPreviewTrack(mSessionId, preview_width, preview_height, true);
    if (ret != android::OK) return ret;
    // Placed before StartSession, so the frame-rate range has been sent by the time the session
    // starts.
    updatePreviewFps();
    ret = mRecorder.StartSession(mSessionId);
    if (ret != android::OK) return ret;
    mLiveStreaming = true;
    return android::OK;
}

status_t VRCamera::stopLiveStream() {
    status_t ret = checkSessionStop(mLiveStreaming, "live stream", __PRETTY_FUNCTION__);
    if (ret != android::OK) return ret;
    // The steps undo the start in reverse: the session is stopped, its tracks are deleted, and the
    // session itself goes last because the track deletions still need its id.
    ret = runStopSteps({{true, [this] { return mRecorder.StopSession(mSessionId, false); }},
                        {true, [this] { return mRecorder.DeleteAudioTrack(mSessionId, kLiveAudioTrackId); }},
                        {true, [this] { return mRecorder.DeleteVideoTrack(mSessionId, kLiveVideoTrackId); }},
                        {true, [this] { return mRecorder.DeleteVideoTrack(mSessionId, kPreviewTrackId); }},
                        {true, [this] { return mRecorder.DeleteSession(mSessionId); }}},
                       __PRETTY_FUNCTION__);
    // On failure mLiveStreaming stays true, so the stream still counts as running.
    if (ret != android::OK) return ret;
    mLiveStreaming = false;
    return android::OK;
}

void VRCamera::setLiveStreamCallback(const BufferCallback& video_callback, const BufferCallback& audio_callback) {
    mLiveVideoCallback = video_callback;
    mLiveAudioCallback = audio_callback;
}

void VRCamera::setLiveBitrate(unsigned int bitrate) { mLiveBitrate = bitrate; }

// Changes the bitrate of the existing live track only. mLiveBitrate is left alone, so after
// setLiveBitrate(4000000) and a call here with 2000000, the next start uses 4000000 again.
void VRCamera::setDynamicLiveBitrate(unsigned int bitrate) {
    const uint32_t value = bitrate;
    const status_t ret = mRecorder.SetVideoTrackParam(mSessionId, kLiveVideoTrackId,
                                                      qmmf::CodecParamType::kBitRateType, &value, sizeof(value));
    if (ret != android::OK) countFailure(__PRETTY_FUNCTION__, "SetVideoTrackParam", ret);
}

void VRCamera::LiveStreamEventCallbackHandler(uint32_t, qmmf::recorder::EventType, void*, size_t) {}

}  // namespace camera
}  // namespace tovrel
