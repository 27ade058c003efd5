#pragma once
// The camera object an application drives: the combined camera of the two
// physical cameras, its controls, preview, live stream, MP4 recording and
// still capture.
#include <camera/CameraMetadata.h>
#include <media/PayloadPool.h>
#include <qmmf/Recorder.h>
#include <qmmf/RecorderTypes.h>
#include <qmmf/VideoTrackExtraParam.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/String8.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace android {
class AHandler;
class ALooper;
class IIMUManager;
class MediaSource;
class MediaWriter;
class MPEG4Writer;
}  // namespace android

namespace qmmf {
namespace recorder {
class QmmfVideoSource;
}  // namespace recorder
}  // namespace qmmf

namespace tovrel {
namespace camm {
class CammIMUSource;
}  // namespace camm

namespace camera {

// Events for the application's listener.
enum EventType {
    kUnknownEvent = 0,
    kServerDied = 1,      // the recorder service died
    kRecordingError = 2,  // the running recording's file could not be written;
                          // sent once per recording, stopRecording returns the failure
};

// The 360 projection written into recordings.
enum Projection {
    kProjectionNone = 0,             // a flat video, no 360 metadata
    kProjectionEquirectangular = 1,  // the default
};

// Still-picture size and quality.
struct CaptureParams {
    int32_t width;
    int32_t height;
    int32_t quality;
};

// Receives one copied track buffer; both references are valid only during
// the call.
using BufferCallback = std::function<void(qmmf::BufferDescriptor&, qmmf::recorder::MetaData&)>;

// What happened to the current or last recording, counted from the creation
// of its record track. Durations and times in microseconds.
struct RecordingStats {
    uint64_t framesDelivered;  // record frames the service delivered (codec configuration not counted)
    uint64_t framesWritten;    // video samples in the file
    uint64_t framesSkipped;    // frames the service skipped: gaps in the frame numbers it delivered
    uint64_t buffersRefused;   // record buffers that could not go into the file: unusable, or after the writer stopped
    uint64_t framesAfterStop;  // of those, frames delivered once the writer's stop had begun (not a loss)
    uint64_t bytesWritten;     // bytes in the file
    uint64_t writerErrors;     // 1 once writing the file has failed
    uint64_t failures;         // failed recorder calls that were logged and let pass (buffer returns, crop, bit rate)
    int64_t videoDurationUs;   // as written
    int64_t audioDurationUs;   // as written; 0 without an audio track
    // First sample of the audio (motion) track minus the first video frame,
    // in the file's times; 0 when either track has no sample.
    int64_t audioOffsetUs;
    int64_t motionOffsetUs;
};

// One record frame as the recorder thread posts it to the file.
struct RecordFrameTiming {
    uint32_t frameNumber;       // the service's frame number
    int64_t sensorTimestampUs;  // the service's timestamp
    int64_t exposureCentredUs;  // moved to the middle of the frame's exposure
    int64_t fileTimeUs;         // presentation time in the file
    uint32_t size;              // bytes
    bool keyFrame;
};

class VRCameraTestPeer;
class RecordingErrorRelay;
class RecordingHealth;

class VRCamera {
public:
    // Per-frame exposure record, microseconds.
    struct TimestampExposureData {
        int64_t timestampUs;
        int64_t rollingShutterSkewUs;
        int64_t exposureTimeUs;
    };

    // How long a still capture waits for the result of its frame.
    static constexpr int kCaptureResultTimeoutMs = 3000;

    VRCamera();
    ~VRCamera();
    VRCamera(const VRCamera&) = delete;
    VRCamera& operator=(const VRCamera&) = delete;

    // Lifecycle and events.
    android::status_t startCamera();
    // Stops the combined camera and disconnects. The service drops this
    // client's sessions as it disconnects, and so does the object: a session
    // still running, or left half-stopped by a failed stop, ends on this side
    // too (a recording's file is finished), and the camera starts again with
    // no session.
    android::status_t stopCamera();
    bool isCameraIdle();
    qmmf::recorder::CameraStartParam createMutilCamStartParam();
    void setCameraEventListener(std::function<void(EventType)> listener);
    void RecorderCallbackHandler(qmmf::recorder::EventType type, void* data, size_t size);
    void SessionCallbackHandler(qmmf::recorder::EventType type, void* data, size_t size);
    void onServerDied();

    // Frame results.
    void CameraResultCallback(uint32_t cameraId, const android::CameraMetadata& result);
    bool pickTimestampExposureData(int64_t timestamp, TimestampExposureData& exposureData);
    uint64_t adjustVideoTimeStamp(uint64_t timestamp);
    // Buffer timestamps are microseconds (as for every recorder buffer);
    // a picture whose buffer carries the sensor's nanoseconds instead is
    // matched too: an exact nanosecond match first, then the result whose
    // nanoseconds truncate to the buffer's microseconds.
    void TovrelGetExifInfo(uint32_t cameraId, qmmf::BufferDescriptor buffer, qmmf::recorder::MetaData meta,
                           android::CameraMetadata& exif);
    // Still-capture results older than the newest by more than this are
    // dropped: nobody waits for them any more.
    static constexpr int64_t kCaptureResultMaxAgeNs = 5000000000LL;

    // Camera controls.
    void setCapablities();
    void setAWBCapablities(uint8_t mode);
    void setISOCapablities(uint8_t iso);
    // A manual exposure time in nanoseconds, with auto exposure off; 0 turns
    // auto exposure back on. The other controls keep the last choice.
    void setExposureTimeCapalities(int64_t exposureTime);
    void setExposureValue(int64_t value);
    void setAEAntiBandingCapablities(uint8_t mode);
    void setFDCapablities();
    void setVSTABCapablities();
    void setTNRCapablities();
    void getCapablities();

    // Track buffer copies.
    std::vector<qmmf::BufferDescriptor>* copyBufferDescriptor(std::vector<qmmf::BufferDescriptor>& buffers);
    void releaseBufferDescriptor(std::vector<qmmf::BufferDescriptor>* copy_buffers);

    // Track records.
    qmmf::recorder::VideoTrackCreateParam getVideoTrackCreateParam(qmmf::VideoFormat format, int width, int height,
                                                                   int bitrate, bool flag);
    qmmf::recorder::VideoTrackCreateParam getPreviewTrackCreateParam(qmmf::VideoFormat format, int width,
                                                                     int height, int bitrate, bool flag);
    qmmf::recorder::VideoTrackCreateParam getLiveStreamVideoTrackCreateParam(qmmf::VideoFormat format, int width,
                                                                             int height, int bitrate, bool flag);
    qmmf::recorder::AudioTrackCreateParam getLiveStreamAudioTrackCreateParam(qmmf::AudioFormat format);
    // The fixed extra-entry sets: one source surface of 2160x2160 per camera
    // id and the wait-for-AEC entry; and the preview crop.
    void addSourceSurfaceEntries(qmmf::recorder::VideoTrackExtraParam& extra);
    void addPreviewCropEntry(qmmf::recorder::VideoTrackExtraParam& extra);

    // Preview.
    android::status_t startPreview(int width, int height);
    android::status_t stopPreview();
    android::status_t addPreviewTrack(unsigned int session_id, int width, int height, bool flag);
    android::status_t deletePreviewTrack(unsigned int session_id);
    void updatePreviewFps();
    void setPreviewCallback(const BufferCallback& callback);
    void setPreviewVideoFormat(qmmf::VideoFormat format);
    void setPreviewBitrate(unsigned int bitrate);
    void PreviewBufferCallbackHandler(uint32_t track_id, std::vector<qmmf::BufferDescriptor>& buffers,
                                      std::vector<qmmf::recorder::MetaData>& meta_buffers);
    void PreviewEventCallbackHandler(uint32_t track_id, qmmf::recorder::EventType type, void* data, size_t size);

    // Live stream.
    android::status_t startLiveStream(int width, int height, int preview_width, int preview_height);
    android::status_t startLiveStreamInternal(int width, int height, int preview_width, int preview_height,
                                              qmmf::recorder::VideoTrackExtraParam* extra);
    android::status_t stopLiveStream();
    void setLiveStreamCallback(const BufferCallback& video_callback, const BufferCallback& audio_callback);
    void setLiveBitrate(unsigned int bitrate);
    void setDynamicLiveBitrate(unsigned int bitrate);
    void LiveStreamVideoBufferCallbackHandler(uint32_t track_id, std::vector<qmmf::BufferDescriptor>& buffers,
                                              std::vector<qmmf::recorder::MetaData>& meta_buffers);
    void LiveStreamAudioBufferCallbackHandler(uint32_t track_id, std::vector<qmmf::BufferDescriptor>& buffers,
                                              std::vector<qmmf::recorder::MetaData>& meta_buffers);
    void LiveStreamEventCallbackHandler(uint32_t track_id, qmmf::recorder::EventType type, void* data,
                                        size_t size);

    // Audio encoder source.
    android::sp<android::MediaSource> createAudioSource();
    void destoryAudioSource();
    qmmf::recorder::AudioTrackCreateParam getAudioTrackCreateParam(qmmf::AudioFormat format);

    // Record video track.
    android::status_t CreateRecordVideoTrack(const qmmf::recorder::VideoTrackCreateParam& params,
                                             const qmmf::recorder::VideoTrackExtraParam* extra,
                                             android::sp<qmmf::recorder::QmmfVideoSource>* source);
    void FillCropMetadata(android::CameraMetadata& params, int refWidth, int refHeight, int cropLeft, int cropTop,
                          int cropWidth, int cropHeight);

    // MP4 writer.
    android::status_t startRecordMP4(android::String8 path, int64_t startTimeUs,
                                     android::sp<qmmf::recorder::QmmfVideoSource> video,
                                     android::sp<android::MediaSource> audio, android::sp<android::MediaSource> camm);
    void stopRecordMP4();
    void setMp4Bitrate(unsigned int bitrate);

    // Recording modes.
    android::status_t startRecording(android::String8 path, int width, int height, int previewWidth,
                                     int previewHeight, bool withPreview);
    android::status_t startFovRecording(android::String8 path, int width, int height, int previewWidth,
                                        int previewHeight, bool withPreview);
    android::status_t startPPDRecording(android::String8 path, int width, int height, int previewWidth,
                                        int previewHeight, bool withPreview);
    android::status_t startRecordingInternal(android::String8 path, int width, int height, int previewWidth,
                                             int previewHeight, qmmf::recorder::VideoTrackExtraParam* extra,
                                             bool withPreview);
    android::status_t startRecordingInternal_ppd(android::String8 path, int width, int height, int previewWidth,
                                                 int previewHeight, qmmf::recorder::VideoTrackExtraParam* extra,
                                                 bool withPreview);
    // After its own teardown, returns the writer's failure when the file
    // could not be completed.
    android::status_t stopRecording();
    // The projection written into the following recordings of every mode.
    void setRecordingProjection(Projection projection);

    // Recording health. The counters of the current or last recording;
    // cheap, from any thread, also after the stop.
    RecordingStats getRecordingStats() const;
    // Called on the recorder's thread for every record frame posted to the
    // file, with no lock of the camera object held; an empty one removes it.
    void setRecordFrameListener(std::function<void(const RecordFrameTiming&)> listener);

    // IMU service switch.
    void enableImuServer();
    void disableImuServer();

    // Capture parameters and dewarp.
    void setCaptureParams(int width, int height);
    CaptureParams getCaptureParams();
    int dewrapinit(int width, int height);
    int dewrapdeinit();

    // Still capture.
    android::status_t takeCapture(android::String8 path, const std::function<void(android::String8, bool)>& done,
                                  int count);
    android::status_t CaptureCallback(android::String8 path, uint32_t cameraId, uint32_t, qmmf::BufferDescriptor buffer,
                                      qmmf::recorder::MetaData meta);

private:
    friend class VRCameraTestPeer;

    // Shared by the three track-buffer handlers: copy, give back, hand on, free.
    void deliverTrackBuffers(uint32_t ownTrackId, uint32_t track_id, const BufferCallback& callback,
                             std::vector<qmmf::BufferDescriptor>& buffers,
                             std::vector<qmmf::recorder::MetaData>& meta_buffers);
    // Receives one copy, the metadata record delivered beside its source and
    // the pool its payload block came from (null: the general allocator).
    using CopyConsumer = std::function<void(qmmf::BufferDescriptor&, qmmf::recorder::MetaData&,
                                            const std::shared_ptr<qmmf::recorder::PayloadPool>&)>;
    // Copy (only when `copy`), give back, hand each copy to `consumer`, free.
    void handOutCopies(uint32_t track_id, bool copy, const CopyConsumer& consumer,
                       std::vector<qmmf::BufferDescriptor>& buffers, std::vector<qmmf::recorder::MetaData>& meta_buffers);
    // The track callbacks of a video track whose deliveries go to `handler`.
    qmmf::recorder::TrackCb makeTrackCb(void (VRCamera::*handler)(uint32_t, std::vector<qmmf::BufferDescriptor>&,
                                                                 std::vector<qmmf::recorder::MetaData>&),
                                        bool withEventCallback);

    // The pool of the copies of a track's buffers (null for no such track).
    const std::shared_ptr<qmmf::recorder::PayloadPool>& payloadPoolOf(uint32_t track_id) const;
    // The copy and its release with payload blocks from `pool`.
    std::vector<qmmf::BufferDescriptor>* copyBufferDescriptor(std::vector<qmmf::BufferDescriptor>& buffers,
                                                              qmmf::recorder::PayloadPool& pool);
    void releaseBufferDescriptor(std::vector<qmmf::BufferDescriptor>* copy_buffers, qmmf::recorder::PayloadPool& pool);
    // Hands a record copy on to the video source: a block of `pool` moves
    // into the queued media buffer (no second copy), and `copy` no longer
    // owns it; without a pool the source copies the payload.
    void postRecordCopy(qmmf::recorder::QmmfVideoSource& source, qmmf::BufferDescriptor& copy,
                        qmmf::recorder::MetaData& meta, const std::shared_ptr<qmmf::recorder::PayloadPool>& pool);

    // The record track's data callback: copy, give back, move each time to
    // the middle of its exposure, post into the video source, free.
    void RecordDataCallback(const android::sp<qmmf::recorder::QmmfVideoSource>& source, uint32_t track_id,
                            std::vector<qmmf::BufferDescriptor>& buffers,
                            std::vector<qmmf::recorder::MetaData>& meta_buffers);
    // The guards of every session start and stop, with a warning line:
    // -19 when the camera is not started; -38 when another session runs
    // (start) or the session `what` does not run (stop).
    android::status_t checkSessionStart(const char* op);
    android::status_t checkSessionStop(bool running, const char* what, const char* op);
    // One step of a session stop: a call of the recorder service, or
    // (onService false) the object's own work.
    struct StopStep {
        bool onService;
        std::function<android::status_t()> run;
    };
    // Runs a stop's steps from the first one not yet done, so that a stop
    // retried after a failure continues where it failed. Once the service
    // died, or dropped the session, its steps are skipped: its sessions and
    // tracks are gone.
    android::status_t runStopSteps(const std::vector<StopStep>& steps, const char* op);
    // The service no longer holds this client's sessions (it died, or the
    // camera disconnected): the object's own teardown of whatever ran or was
    // left half-stopped, on a started camera.
    void forgetSessions();
    // After the service died: forgetSessions and the object's own teardown
    // of the camera, so that startCamera connects afresh.
    void forgetDeadService();
    // A write failure of the running recording's writer (a writer thread).
    void onRecordingError(android::status_t err);
    // Both recording workers; `ppd` adds the crop-region steps.
    android::status_t runRecordingWorker(const android::String8& path, int width, int height, int previewWidth,
                                         int previewHeight, qmmf::recorder::VideoTrackExtraParam* extra,
                                         bool withPreview, bool ppd);

    // Recording health: logs a recorder call `what` of `function` that failed
    // with `status` and was let pass, and counts it.
    void countFailure(const char* function, const char* what, android::status_t status);
    // The writer whose statistics the counters report, and its stop: record
    // buffers after it count as refused.
    void watchRecordingWriter(const android::sp<android::MediaWriter>& writer);
    void noteRecordingWriterStopping();
    // Hands the recording's time origin (the first frame's exposure-centred
    // time) to its audio encoder, now or once the encoder is made.
    void handAudioTimeOrigin(int64_t originUs);
    // Lets the recording's audio encoder go (it waits for no origin any
    // more); its delay stays known for the recording's counters.
    void dropAudioEncoderKeepingItsDelay();
    static std::shared_ptr<RecordingHealth> makeRecordingHealth();

    CaptureParams mCaptureParams;
    android::CameraMetadata mCameraParams;
    std::atomic<bool> mCameraStarted;
    int32_t mPreviewFps;
    std::atomic<bool> mRecording;
    std::atomic<bool> mPreviewing;
    std::atomic<bool> mLiveStreaming;
    qmmf::recorder::Recorder mRecorder;
    qmmf::recorder::RecorderCb mRecorderCb;
    qmmf::recorder::SessionCb mSessionCb;
    BufferCallback mPreviewCallback;
    BufferCallback mLiveVideoCallback;
    BufferCallback mLiveAudioCallback;
    std::function<void(EventType)> mEventListener;
    uint32_t m_current_mutilcam_id;
    uint32_t mSessionId;
    uint32_t mMp4Bitrate;
    uint32_t mLiveBitrate;
    uint32_t mPreviewBitrate;
    android::sp<android::MediaWriter> mMp4Writer;
    android::sp<android::IIMUManager> mImuManager;
    android::sp<qmmf::recorder::QmmfVideoSource> mRecordVideoSource;
    android::sp<tovrel::camm::CammIMUSource> mCammSource;
    qmmf::VideoFormat mPreviewVideoFormat;
    std::vector<uint32_t> mCameraIds;
    bool mRecordWithPreview;
    android::sp<android::ALooper> mLooper;
    android::sp<android::MediaSource> mAudioSource;
    std::atomic<int64_t> mRecordBaseTimeUs;
    std::function<void(uint32_t, const android::CameraMetadata&)> mCameraResultCb;
    android::Mutex mExposureLock;
    std::deque<TimestampExposureData>* mExposureQueue;
    std::map<int64_t, android::CameraMetadata> mCaptureResults;
    std::atomic<bool> mMultiCamConfigured;
    std::mutex mResultMutex;
    std::condition_variable mResultCond;
    // Set by the destructor so that a still capture waiting for its result
    // gives up at once.
    bool mResultWaitCancelled;
    // Recycled payload blocks of the track-buffer copies, one pool per track
    // (record 1, preview 2, live video 5, live audio 6).
    std::shared_ptr<qmmf::recorder::PayloadPool> mRecordPayloadPool{std::make_shared<qmmf::recorder::PayloadPool>()};
    std::shared_ptr<qmmf::recorder::PayloadPool> mPreviewPayloadPool{std::make_shared<qmmf::recorder::PayloadPool>()};
    std::shared_ptr<qmmf::recorder::PayloadPool> mLiveVideoPayloadPool{std::make_shared<qmmf::recorder::PayloadPool>()};
    std::shared_ptr<qmmf::recorder::PayloadPool> mLiveAudioPayloadPool{std::make_shared<qmmf::recorder::PayloadPool>()};
    // The recorder service died; cleared when the object has forgotten it.
    std::atomic<bool> mServiceDied;
    // Set while forgetSessions runs the stops: they skip the service's calls.
    bool mSessionsGone;
    // Steps of the running session's stop that are done.
    size_t mStopStepsDone;
    // The running recording's writer stop status.
    android::status_t mWriterStopStatus;
    Projection mRecordingProjection;
    // Makes each recording's writer on its file descriptor (tests put
    // their own writer in).
    std::function<android::sp<android::MPEG4Writer>(int fd)> mWriterFactory;
    // The error listener of the running recording's writer: lets one failure
    // per recording through to the application, and none once the camera
    // object is being destroyed.
    std::shared_ptr<RecordingErrorRelay> mErrorRelay;
    // Delivers that failure on a looper of its own, off the writer's
    // threads (made with the first recording).
    android::sp<android::ALooper> mEventLooper;
    android::sp<android::AHandler> mErrorPoster;
    // Exposure records are kept for the recording being set up or running:
    // set as its record track is made, cleared when its start fails or it
    // stops (the result callback keeps records while this or mRecording is
    // true).
    std::atomic<bool> mKeepExposureRecords{false};
    const std::shared_ptr<RecordingHealth> mRecordingHealth = makeRecordingHealth();
};

}  // namespace camera
}  // namespace tovrel
