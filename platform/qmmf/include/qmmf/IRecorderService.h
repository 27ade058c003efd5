/*
 * Declares the abstract binder interface through which cameras, recording sessions and their
 * tracks are controlled. Each call returns a status, while data comes back through output
 * arguments or the callbacks handed over. Multi-camera and session ids are returned by the calls
 * that create them, whereas the caller supplies the track ids. A track is addressed by its session
 * id and track id together.
 */
#pragma once
// The recorder service as its client reaches it. The host registers one
// implementation with the service manager under kRecorderServiceName; it
// calls the callbacks it is given on threads of its own.
#include <binder/IInterface.h>
#include <camera/CameraMetadata.h>
#include <qmmf/RecorderTypes.h>
#include <qmmf/VideoTrackExtraParam.h>
#include <utils/Errors.h>

#include <cstdint>
#include <vector>

namespace qmmf {
namespace recorder {

// Client and host should both use this constant, so that lookup and registration agree on the
// name.
extern const char* const kRecorderServiceName;

// The methods are pure virtual and their order shapes the vtable, so adding, removing or moving
// one means rebuilding implementations and callers together.
class IRecorderService : public android::IInterface {
public:
    VRCAMERA_DECLARE_META_INTERFACE(RecorderService)

    virtual android::status_t Connect(const RecorderCb& cb) = 0;
    virtual android::status_t Disconnect() = 0;

    virtual android::status_t CreateMultiCamera(std::vector<uint32_t> camera_ids, uint32_t* multi_camera_id) = 0;
    // `param` is untyped: `type` has to match the structure passed, and `param_size` gives its
    // length in bytes.
    virtual android::status_t ConfigureMultiCamera(uint32_t camera_id, MultiCameraConfigType type,
                                                   const void* param, uint32_t param_size) = 0;
    virtual android::status_t StartCamera(uint32_t camera_id, const CameraStartParam& param,
                                          const CameraResultCb& result_cb) = 0;
    virtual android::status_t StopCamera(uint32_t camera_id) = 0;

    virtual android::status_t GetCameraParam(uint32_t camera_id, android::CameraMetadata& meta) = 0;
    virtual android::status_t SetCameraParam(uint32_t camera_id, const android::CameraMetadata& meta) = 0;
    virtual android::status_t GetDefaultCaptureParam(uint32_t camera_id, android::CameraMetadata& meta) = 0;

    // `num_images` and the length of `meta` are separate arguments, and the signature does not tie
    // them together.
    virtual android::status_t CaptureImage(uint32_t camera_id, const ImageParam& param, uint32_t num_images,
                                           const std::vector<android::CameraMetadata>& meta,
                                           const ImageCaptureCb& cb) = 0;
    virtual android::status_t ReturnImageCaptureBuffer(uint32_t camera_id, const BufferDescriptor& buffer) = 0;

    virtual android::status_t CreateSession(const SessionCb& cb, uint32_t* session_id) = 0;
    virtual android::status_t DeleteSession(uint32_t session_id) = 0;
    virtual android::status_t StartSession(uint32_t session_id) = 0;
    virtual android::status_t StopSession(uint32_t session_id, bool do_flush) = 0;

    // `extra` is null for the variant without extra entries.
    virtual android::status_t CreateVideoTrack(uint32_t session_id, uint32_t track_id,
                                               const VideoTrackCreateParam& param,
                                               const VideoTrackExtraParam* extra, const TrackCb& cb) = 0;
    virtual android::status_t CreateAudioTrack(uint32_t session_id, uint32_t track_id,
                                               const AudioTrackCreateParam& param, const TrackCb& cb) = 0;
    virtual android::status_t DeleteVideoTrack(uint32_t session_id, uint32_t track_id) = 0;
    virtual android::status_t DeleteAudioTrack(uint32_t session_id, uint32_t track_id) = 0;
    // Untyped like ConfigureMultiCamera(), but with the size as size_t instead of uint32_t.
    virtual android::status_t SetVideoTrackParam(uint32_t session_id, uint32_t track_id, CodecParamType type,
                                                 const void* param, size_t param_size) = 0;
    // Takes a batch, unlike ReturnImageCaptureBuffer(). The vector is a non-const reference, so an
    // implementation may change it.
    virtual android::status_t ReturnTrackBuffer(uint32_t session_id, uint32_t track_id,
                                                std::vector<BufferDescriptor>& buffers) = 0;
};

}  // namespace recorder
}  // namespace qmmf
