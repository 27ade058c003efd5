#pragma once
// A scripted recorder service for tests. It records every call with its
// arguments in order, returns the status a test sets per operation (or for
// the Nth call of one), keeps every callback it was given, and delivers
// camera results, track buffers, capture images and its own death from
// threads of its own (one per kind, so a capture callback may wait for a
// result).
#include <qmmf/IRecorderService.h>
#include <qmmf/RecorderTypes.h>
#include <qmmf/VideoTrackExtraParam.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SerialExecutor.h"

namespace vrtest {

struct RecorderCall {
    std::string op;
    uint32_t camera_id = 0;
    uint32_t session_id = 0;
    uint32_t track_id = 0;
    std::vector<uint32_t> camera_ids;                       // CreateMultiCamera
    qmmf::recorder::MultiCameraConfigType config_type{};    // ConfigureMultiCamera
    const void* config_param = nullptr;
    uint32_t config_param_size = 0;
    qmmf::recorder::CameraStartParam start_param{};         // StartCamera
    android::CameraMetadata meta;                           // Set/GetCameraParam (as sent / as returned)
    bool do_flush = false;                                  // StopSession
    qmmf::recorder::VideoTrackCreateParam video_param{};    // CreateVideoTrack
    bool has_extra = false;
    qmmf::recorder::VideoTrackExtraParam extra;
    qmmf::recorder::AudioTrackCreateParam audio_param{};    // CreateAudioTrack
    qmmf::CodecParamType codec_type{};                      // SetVideoTrackParam
    std::vector<uint8_t> codec_value;
    std::vector<qmmf::BufferDescriptor> buffers;            // ReturnTrackBuffer / ReturnImageCaptureBuffer
    qmmf::recorder::ImageParam image_param{};               // CaptureImage
    uint32_t num_images = 0;
    std::vector<android::CameraMetadata> capture_meta;
};

class FakeRecorderService : public android::BnInterface<qmmf::recorder::IRecorderService> {
public:
    // Creates a service and registers it under the recorder service name.
    static android::sp<FakeRecorderService> install();
    // Removes the registration (when it is still this service's) and waits
    // for deliveries in flight.
    void uninstall();
    // The service's death as its client sees it: kServerDied reaches the
    // connected client on the event thread, then the registration goes with
    // every camera, session, track and callback. Later calls are logged and
    // answer DEAD_OBJECT. A new service may then be installed in its place.
    void die();
    bool dead() const;

    // --- scripting ---------------------------------------------------------
    // Every call of `op` returns `status` (until cleared with OK).
    void setStatus(const std::string& op, android::status_t status);
    // Only the nth call (1-based, counted since the last clearCalls) of
    // `op` returns `status`.
    void setStatusForCall(const std::string& op, int nth, android::status_t status);
    void setMultiCameraId(uint32_t id);
    void setNextSessionId(uint32_t id);
    // What GetCameraParam and GetDefaultCaptureParam fill in.
    void setCameraParams(const android::CameraMetadata& meta);
    void setDefaultCaptureParams(const android::CameraMetadata& meta);
    // From now on a successful SetCameraParam becomes what GetCameraParam
    // fills in, as a real camera keeps what it was last given.
    void keepCameraParamsSet();
    // From now on the service holds sessions as a real one does: Disconnect
    // drops the client's sessions and tracks, and a call naming a session
    // that does not exist (any more) answers BAD_VALUE.
    void holdSessionsPerClient();
    size_t sessionCount() const;
    // Runs `hook` after each successful StartSession, outside the service's
    // lock, before the call returns to the client (for deliveries that beat
    // the client's next step).
    void setAfterStartSession(std::function<void()> hook);

    // --- the call log --------------------------------------------------------
    std::vector<RecorderCall> calls() const;
    std::vector<std::string> ops() const;           // just the names, in order
    std::vector<RecorderCall> calls(const std::string& op) const;
    size_t count(const std::string& op) const;
    void clearCalls();

    // --- lent buffers --------------------------------------------------------
    // A buffer whose payload the service owns until it is returned (then it
    // is freed, so a late read of it is caught by AddressSanitizer).
    qmmf::BufferDescriptor lendBuffer(const std::vector<uint8_t>& payload, uint64_t timestamp,
                                      uint32_t flags = 0);
    // Lent buffers not yet returned.
    size_t outstandingBuffers() const;

    // --- deliveries ------------------------------------------------------------
    // Each runs on the service's thread for its kind; the *AndWait forms
    // return when the callback has returned.
    void deliverResultAndWait(const android::CameraMetadata& result);
    std::future<void> deliverResult(const android::CameraMetadata& result);
    void deliverTrackBuffersAndWait(uint32_t track_id, std::vector<qmmf::BufferDescriptor> buffers,
                                    std::vector<qmmf::recorder::MetaData> metas);
    std::future<void> deliverTrackBuffers(uint32_t track_id, std::vector<qmmf::BufferDescriptor> buffers,
                                          std::vector<qmmf::recorder::MetaData> metas);
    void deliverTrackEventAndWait(uint32_t track_id, qmmf::recorder::EventType type);
    // Delivers a picture through the callback of the `request`th CaptureImage (0-based).
    std::future<void> deliverCapture(size_t request, uint32_t camera_id, qmmf::BufferDescriptor buffer,
                                     qmmf::recorder::MetaData meta);
    void deliverServerDiedAndWait();
    void deliverEventAndWait(qmmf::recorder::EventType type);

    bool hasTrack(uint32_t track_id) const;
    std::thread::id trackThreadId() const { return mTrackThread.threadId(); }
    std::thread::id resultThreadId() const { return mResultThread.threadId(); }
    std::thread::id captureThreadId() const { return mCaptureThread.threadId(); }
    size_t captureRequests() const;

    // --- IRecorderService ------------------------------------------------------
    android::status_t Connect(const qmmf::recorder::RecorderCb& cb) override;
    android::status_t Disconnect() override;
    android::status_t CreateMultiCamera(std::vector<uint32_t> camera_ids, uint32_t* multi_camera_id) override;
    android::status_t ConfigureMultiCamera(uint32_t camera_id, qmmf::recorder::MultiCameraConfigType type,
                                           const void* param, uint32_t param_size) override;
    android::status_t StartCamera(uint32_t camera_id, const qmmf::recorder::CameraStartParam& param,
                                  const qmmf::recorder::CameraResultCb& result_cb) override;
    android::status_t StopCamera(uint32_t camera_id) override;
    android::status_t GetCameraParam(uint32_t camera_id, android::CameraMetadata& meta) override;
    android::status_t SetCameraParam(uint32_t camera_id, const android::CameraMetadata& meta) override;
    android::status_t GetDefaultCaptureParam(uint32_t camera_id, android::CameraMetadata& meta) override;
    android::status_t CaptureImage(uint32_t camera_id, const qmmf::recorder::ImageParam& param, uint32_t num_images,
                                   const std::vector<android::CameraMetadata>& meta,
                                   const qmmf::recorder::ImageCaptureCb& cb) override;
    android::status_t ReturnImageCaptureBuffer(uint32_t camera_id, const qmmf::BufferDescriptor& buffer) override;
    android::status_t CreateSession(const qmmf::recorder::SessionCb& cb, uint32_t* session_id) override;
    android::status_t DeleteSession(uint32_t session_id) override;
    android::status_t StartSession(uint32_t session_id) override;
    android::status_t StopSession(uint32_t session_id, bool do_flush) override;
    android::status_t CreateVideoTrack(uint32_t session_id, uint32_t track_id,
                                       const qmmf::recorder::VideoTrackCreateParam& param,
                                       const qmmf::recorder::VideoTrackExtraParam* extra,
                                       const qmmf::recorder::TrackCb& cb) override;
    android::status_t CreateAudioTrack(uint32_t session_id, uint32_t track_id,
                                       const qmmf::recorder::AudioTrackCreateParam& param,
                                       const qmmf::recorder::TrackCb& cb) override;
    android::status_t DeleteVideoTrack(uint32_t session_id, uint32_t track_id) override;
    android::status_t DeleteAudioTrack(uint32_t session_id, uint32_t track_id) override;
    android::status_t SetVideoTrackParam(uint32_t session_id, uint32_t track_id, qmmf::CodecParamType type,
                                         const void* param, size_t param_size) override;
    android::status_t ReturnTrackBuffer(uint32_t session_id, uint32_t track_id,
                                        std::vector<qmmf::BufferDescriptor>& buffers) override;

protected:
    FakeRecorderService() = default;
    ~FakeRecorderService() override;

private:
    // Logs the call and gives the status scripted for it.
    android::status_t record(RecorderCall call);
    // `status`, or BAD_VALUE for a session the service does not hold (when
    // it holds sessions per client).
    android::status_t inSession(uint32_t session_id, android::status_t status) const;

    mutable std::mutex mLock;
    bool mDead = false;
    std::vector<RecorderCall> mCalls;
    std::map<std::string, android::status_t> mStatus;
    std::map<std::pair<std::string, int>, android::status_t> mNthStatus;
    std::map<std::string, int> mCallCounts;
    uint32_t mMultiCameraId = 0;
    uint32_t mNextSessionId = 1;
    android::CameraMetadata mCameraParams;
    android::CameraMetadata mDefaultCaptureParams;
    bool mKeepCameraParamsSet = false;
    bool mHoldSessionsPerClient = false;
    std::set<uint32_t> mSessions;  // created and not yet deleted
    std::function<void()> mAfterStartSession;

    qmmf::recorder::RecorderCb mRecorderCb;
    qmmf::recorder::CameraResultCb mResultCb;
    std::map<uint32_t, qmmf::recorder::SessionCb> mSessionCbs;
    std::map<uint32_t, qmmf::recorder::TrackCb> mTrackCbs;  // by track id
    std::vector<qmmf::recorder::ImageCaptureCb> mCaptureCbs;

    uint32_t mNextBufferId = 1;
    std::map<uint32_t, std::unique_ptr<uint8_t[]>> mLent;  // by buffer id

    SerialExecutor mResultThread;
    SerialExecutor mTrackThread;
    SerialExecutor mCaptureThread;
    SerialExecutor mEventThread;
};

}  // namespace vrtest
