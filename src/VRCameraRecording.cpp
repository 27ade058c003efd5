// MP4 recording: the writer and the three recording modes.
#include <VRCamera.h>

#include <fcntl.h>
#include <unistd.h>

#include <camm/CammIMUSource.h>
#include <log/log.h>
#include <media/QmmfMediaSource.h>
#include <media/stagefright/MPEG4Writer.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MediaWriter.h>
#include <media/stagefright/MetaData.h>
#include <utils/Timers.h>

#include "RecordingErrorRelay.h"
#include "TrackIds.h"

namespace tovrel {
namespace camera {

using android::sp;
using android::status_t;

namespace {

// Owner read and write; group and others read and execute.
constexpr mode_t kRecordingFileMode = 0655;

// The PPD mode keeps the centre of a 3016x3016 reference frame.
constexpr int kPpdReferenceSize = 3016;
constexpr int kPpdCropOrigin = 231;
constexpr int kPpdCropSize = 2554;

}  // namespace

status_t VRCamera::startRecordMP4(android::String8 path, int64_t startTimeUs, sp<qmmf::recorder::QmmfVideoSource> video,
                                  sp<android::MediaSource> audio, sp<android::MediaSource> camm) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kRecordingFileMode);
    if (fd < 0) return android::BAD_VALUE;
    sp<android::MPEG4Writer> writer = mWriterFactory(fd);
    ::close(fd);
    mMp4Writer = writer;
    watchRecordingWriter(mMp4Writer);

    // Each recording reports its first write failure once.
    mErrorRelay = std::make_shared<RecordingErrorRelay>([this](status_t err) { onRecordingError(err); });
    // Told on a looper of its own: the camera's looper runs the audio
    // encoder, which a listener that stops the recording waits for.
    if (mEventLooper == nullptr) {
        mEventLooper = new android::ALooper();
        mEventLooper->setName("vrcamera_event_thread");
        mEventLooper->start(false, false, 0);
    }
    if (mErrorPoster != nullptr) mEventLooper->unregisterHandler(mErrorPoster->id());
    sp<RecordingErrorPoster> poster = new RecordingErrorPoster(mErrorRelay);
    mErrorPoster = poster;
    mEventLooper->registerHandler(poster);
    writer->setErrorListener([poster](status_t err) { poster->post(err); });

    if (video) mMp4Writer->addSource(video);
    if (audio) mMp4Writer->addSource(audio);
    if (camm) mMp4Writer->addSource(camm);

    sp<android::MetaData> params = new android::MetaData();
    params->setInt64(android::kKeyTime, startTimeUs);
    params->setInt32(android::kKey64BitFileOffset, 1);
    params->setInt32(android::kKeyVrProjection, mRecordingProjection == kProjectionNone
                                                    ? android::kVrProjectionNone
                                                    : android::kVrProjectionEquirectangular);
    const status_t ret = mMp4Writer->start(params.get());
    if (ret != android::OK) {
        // Reported, so that the recording is not counted as running with
        // nothing written.
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: the MP4 writer did not start (%d) for %s",
                            __PRETTY_FUNCTION__, ret, path.c_str());
        mMp4Writer->stop();
        return ret;
    }
    return android::OK;
}

void VRCamera::stopRecordMP4() {
    if (mMp4Writer) mMp4Writer->stop();
}

void VRCamera::setMp4Bitrate(unsigned int bitrate) { mMp4Bitrate = bitrate; }

void VRCamera::setRecordingProjection(Projection projection) {
    if (projection != kProjectionNone && projection != kProjectionEquirectangular) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: unknown projection %d, keeping %d", __PRETTY_FUNCTION__,
                            static_cast<int>(projection), static_cast<int>(mRecordingProjection));
        return;
    }
    mRecordingProjection = projection;
}

void VRCamera::onRecordingError(status_t err) {
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: the recording's file could not be written (%d)",
                        __PRETTY_FUNCTION__, err);
    // A copy: the listener may destroy the camera object, and with it the
    // member.
    const std::function<void(EventType)> listener = mEventListener;
    if (listener) listener(kRecordingError);
}

status_t VRCamera::startRecording(android::String8 path, int width, int height, int previewWidth, int previewHeight,
                                  bool withPreview) {
    return startRecordingInternal(path, width, height, previewWidth, previewHeight, nullptr, withPreview);
}

status_t VRCamera::startFovRecording(android::String8 path, int width, int height, int previewWidth,
                                     int previewHeight, bool withPreview) {
    qmmf::recorder::VideoTrackExtraParam extra;
    addSourceSurfaceEntries(extra);
    // A start refused because another session runs leaves the IMU as it
    // is (a running recording may need it); any later failure switches it
    // off again.
    const bool mayStart = mCameraStarted && isCameraIdle() && !mServiceDied;
    enableImuServer();
    const status_t ret = startRecordingInternal(path, width, height, previewWidth, previewHeight, &extra, withPreview);
    if (ret != android::OK && mayStart) disableImuServer();
    return ret;
}

status_t VRCamera::startPPDRecording(android::String8 path, int width, int height, int previewWidth,
                                     int previewHeight, bool withPreview) {
    qmmf::recorder::VideoTrackExtraParam extra;
    addSourceSurfaceEntries(extra);
    return startRecordingInternal_ppd(path, width, height, previewWidth, previewHeight, &extra, withPreview);
}

status_t VRCamera::startRecordingInternal(android::String8 path, int width, int height, int previewWidth,
                                          int previewHeight, qmmf::recorder::VideoTrackExtraParam* extra,
                                          bool withPreview) {
    return runRecordingWorker(path, width, height, previewWidth, previewHeight, extra, withPreview, false);
}

status_t VRCamera::startRecordingInternal_ppd(android::String8 path, int width, int height, int previewWidth,
                                              int previewHeight, qmmf::recorder::VideoTrackExtraParam* extra,
                                              bool withPreview) {
    return runRecordingWorker(path, width, height, previewWidth, previewHeight, extra, withPreview, true);
}

status_t VRCamera::runRecordingWorker(const android::String8& path, int width, int height, int previewWidth,
                                      int previewHeight, qmmf::recorder::VideoTrackExtraParam* extra,
                                      bool withPreview, bool ppd) {
    status_t ret = checkSessionStart(__PRETTY_FUNCTION__);
    if (ret != android::OK) return ret;

    // Exposure records are kept for a recording only: a start that fails
    // at any step after this keeps none.
    struct KeepRecordsOnlyIfStarted {
        std::atomic<bool>& keep;
        bool started;
        ~KeepRecordsOnlyIfStarted() {
            if (!started) keep = false;
        }
    } exposureRecords{mKeepExposureRecords, false};

    ret = mRecorder.CreateSession(mSessionCb, &mSessionId);
    if (ret != android::OK) return ret;

    mCammSource = new tovrel::camm::CammIMUSource();

    const qmmf::recorder::VideoTrackCreateParam params =
        getVideoTrackCreateParam(qmmf::VideoFormat::kAVC, width, height, static_cast<int>(mMp4Bitrate), false);
    sp<qmmf::recorder::QmmfVideoSource> videoSource;
    ret = CreateRecordVideoTrack(params, extra, &videoSource);
    if (ret != android::OK) return ret;

    android::CameraMetadata cameraParams;
    if (ppd) {
        const status_t got = mRecorder.GetCameraParam(m_current_mutilcam_id, cameraParams);
        if (got != android::OK) countFailure(__PRETTY_FUNCTION__, "GetCameraParam", got);
        FillCropMetadata(cameraParams, kPpdReferenceSize, kPpdReferenceSize, kPpdCropOrigin, kPpdCropOrigin,
                         kPpdCropSize, kPpdCropSize);
    }

    mRecordVideoSource = videoSource;
    mRecordWithPreview = withPreview;

    if (withPreview) {
        ret = addPreviewTrack(mSessionId, previewWidth, previewHeight, true);
        if (ret != android::OK) return ret;
    }

    mAudioSource = createAudioSource();

    if (ppd) {
        const status_t set = mRecorder.SetCameraParam(m_current_mutilcam_id, cameraParams);
        if (set != android::OK) countFailure(__PRETTY_FUNCTION__, "SetCameraParam", set);
    }

    updatePreviewFps();

    ret = mRecorder.StartSession(mSessionId);
    if (ret != android::OK) return ret;

    const int64_t startTimeUs = systemTime(SYSTEM_TIME_MONOTONIC) / 1000;

    ret = startRecordMP4(path, startTimeUs, videoSource, mAudioSource, mCammSource);
    if (ret != android::OK) {
        // Nothing would be written: take the session down again instead of
        // reporting a recording that does not run.
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: cannot record to %s (%d), recording not started",
                            __PRETTY_FUNCTION__, path.c_str(), ret);
        mRecorder.StopSession(mSessionId, false);
        mRecorder.DeleteVideoTrack(mSessionId, kRecordTrackId);
        if (withPreview) mRecorder.DeleteVideoTrack(mSessionId, kPreviewTrackId);
        mRecorder.DeleteSession(mSessionId);
        mAudioSource.clear();
        dropAudioEncoderKeepingItsDelay();
        mRecording = false;
        return ret;
    }

    // Frames may arrive between the session start and the writer's start;
    // the motion source ignored the origin they gave while it was stopped.
    // Hand it over now, or the whole motion track would be lost.
    const int64_t originUs = mRecordBaseTimeUs;
    if (originUs > 0 && mCammSource) mCammSource->setStartBaseTime(originUs);

    exposureRecords.started = true;
    mRecording = true;
    return android::OK;
}

status_t VRCamera::stopRecording() {
    status_t ret = checkSessionStop(mRecording, "recording", __PRETTY_FUNCTION__);
    if (ret != android::OK) return ret;

    std::vector<StopStep> steps = {
        {false,
         [this] {
             noteRecordingWriterStopping();
             mWriterStopStatus = mMp4Writer ? mMp4Writer->stop() : android::OK;
             return android::OK;
         }},
        {true, [this] { return mRecorder.StopSession(mSessionId, false); }},
        {true, [this] { return mRecorder.DeleteVideoTrack(mSessionId, kRecordTrackId); }},
    };
    if (mRecordWithPreview) {
        steps.push_back({true, [this] { return mRecorder.DeleteVideoTrack(mSessionId, kPreviewTrackId); }});
    }
    steps.push_back({true, [this] { return mRecorder.DeleteSession(mSessionId); }});
    ret = runStopSteps(steps, __PRETTY_FUNCTION__);
    if (ret != android::OK) return ret;

    mAudioSource.clear();
    dropAudioEncoderKeepingItsDelay();
    mRecording = false;
    mKeepExposureRecords = false;
    disableImuServer();
    // The record track is gone: its idle payload blocks go back too.
    mRecordPayloadPool->trim();
    if (mWriterStopStatus != android::OK) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: the recording's file is incomplete (%d)",
                            __PRETTY_FUNCTION__, mWriterStopStatus);
    }
    return mWriterStopStatus;
}

}  // namespace camera
}  // namespace tovrel
