#pragma once
// The recorder client. Every operation is forwarded unchanged to the
// recorder service registered with the service manager. Callbacks given to
// the service pass through a gate: StopCallbacks (and the destructor) close
// it and wait for deliveries in flight, so that no callback reaches an owner
// that is being destroyed.
#include <qmmf/IRecorderService.h>
#include <qmmf/RecorderTypes.h>
#include <qmmf/VideoTrackExtraParam.h>
#include <utils/Errors.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qmmf {
namespace recorder {

class CallbackGate;

class Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Finds the service and connects; NAME_NOT_FOUND (with a log line) when
    // no recorder service is registered.
    android::status_t Connect(const RecorderCb& cb);
    android::status_t Disconnect();

    android::status_t CreateMultiCamera(std::vector<uint32_t> camera_ids, uint32_t* multi_camera_id);
    android::status_t ConfigureMultiCamera(uint32_t camera_id, MultiCameraConfigType type, const void* param,
                                           uint32_t param_size);
    android::status_t StartCamera(uint32_t camera_id, const CameraStartParam& param, const CameraResultCb& cb);
    android::status_t StopCamera(uint32_t camera_id);

    android::status_t GetCameraParam(uint32_t camera_id, android::CameraMetadata& meta);
    android::status_t SetCameraParam(uint32_t camera_id, const android::CameraMetadata& meta);
    android::status_t GetDefaultCaptureParam(uint32_t camera_id, android::CameraMetadata& meta);
    android::status_t CaptureImage(uint32_t camera_id, const ImageParam& param, uint32_t num_images,
                                   const std::vector<android::CameraMetadata>& meta, const ImageCaptureCb& cb);
    android::status_t ReturnImageCaptureBuffer(uint32_t camera_id, const BufferDescriptor& buffer);

    android::status_t CreateSession(const SessionCb& cb, uint32_t* session_id);
    android::status_t DeleteSession(uint32_t session_id);
    android::status_t StartSession(uint32_t session_id);
    android::status_t StopSession(uint32_t session_id, bool do_flush);

    android::status_t CreateVideoTrack(uint32_t session_id, uint32_t track_id, const VideoTrackCreateParam& param,
                                       const VideoTrackExtraParam& extra, const TrackCb& cb);
    android::status_t CreateVideoTrack(uint32_t session_id, uint32_t track_id, const VideoTrackCreateParam& param,
                                       const TrackCb& cb);
    android::status_t CreateAudioTrack(uint32_t session_id, uint32_t track_id, const AudioTrackCreateParam& param,
                                       const TrackCb& cb);
    android::status_t DeleteVideoTrack(uint32_t session_id, uint32_t track_id);
    android::status_t DeleteAudioTrack(uint32_t session_id, uint32_t track_id);
    android::status_t SetVideoTrackParam(uint32_t session_id, uint32_t track_id, CodecParamType type,
                                         const void* param, size_t param_size);
    android::status_t ReturnTrackBuffer(uint32_t session_id, uint32_t track_id,
                                        std::vector<BufferDescriptor>& buffers);

    // Closes the callback gate and waits until no callback of this client
    // runs (a callback of this client calling it does not wait for itself).
    // Later deliveries are dropped. Idempotent.
    void StopCallbacks();

private:
    // The connected service, or the registered one before Connect.
    android::sp<IRecorderService> service();
    android::sp<IRecorderService> requireService(const char* op);

    std::shared_ptr<CallbackGate> mGate;
    std::mutex mLock;
    android::sp<IRecorderService> mService;
};

}  // namespace recorder
}  // namespace qmmf
