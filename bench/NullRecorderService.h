/*
 * Implements the recorder's binder interface with methods that return OK at once and keep no
 * state. Callbacks handed in are dropped, so no event, image or track buffer comes back from this
 * class. CreateMultiCamera() and CreateSession() fill in a fixed id and accept a null pointer for
 * it. A derived class that delivers has to keep the callback itself.
 */
#pragma once
// A recorder service for the benchmarks: accepts every call and delivers
// nothing. Benchmarks that deliver override what they need.
#include <qmmf/IRecorderService.h>

#include <cstdint>
#include <vector>

namespace benchsupport {

using android::OK;
using android::status_t;
using namespace qmmf::recorder;

class NullRecorderService : public android::BnInterface<IRecorderService> {
public:
    status_t Connect(const RecorderCb&) override { return OK; }
    status_t Disconnect() override { return OK; }
    status_t CreateMultiCamera(std::vector<uint32_t>, uint32_t* id) override {
        // The id is 0 whatever cameras are asked for, and the same on each call.
        if (id) *id = 0;
        return OK;
    }
    status_t ConfigureMultiCamera(uint32_t, MultiCameraConfigType, const void*, uint32_t) override { return OK; }
    status_t StartCamera(uint32_t, const CameraStartParam&, const CameraResultCb&) override { return OK; }
    status_t StopCamera(uint32_t) override { return OK; }
    // The metadata stays as the caller passed it; OK does not mean that it was filled in.
    status_t GetCameraParam(uint32_t, android::CameraMetadata&) override { return OK; }
    status_t SetCameraParam(uint32_t, const android::CameraMetadata&) override { return OK; }
    status_t GetDefaultCaptureParam(uint32_t, android::CameraMetadata&) override { return OK; }
    status_t CaptureImage(uint32_t, const ImageParam&, uint32_t, const std::vector<android::CameraMetadata>&,
                          const ImageCaptureCb&) override {
        // Success without an image: a benchmark that waits for the result callback needs an
        // override.
        return OK;
    }
    status_t ReturnImageCaptureBuffer(uint32_t, const qmmf::BufferDescriptor&) override { return OK; }
    status_t CreateSession(const SessionCb&, uint32_t* id) override {
        // Each session gets id 1, so an override that tells several sessions apart has to hand out
        // its own ids.
        if (id) *id = 1;
        return OK;
    }
    status_t DeleteSession(uint32_t) override { return OK; }
    status_t StartSession(uint32_t) override { return OK; }
    status_t StopSession(uint32_t, bool) override { return OK; }
    status_t CreateVideoTrack(uint32_t, uint32_t, const VideoTrackCreateParam&, const VideoTrackExtraParam*,
                              const TrackCb&) override {
        return OK;
    }
    status_t CreateAudioTrack(uint32_t, uint32_t, const AudioTrackCreateParam&, const TrackCb&) override {
        return OK;
    }
    status_t DeleteVideoTrack(uint32_t, uint32_t) override { return OK; }
    status_t DeleteAudioTrack(uint32_t, uint32_t) override { return OK; }
    status_t SetVideoTrackParam(uint32_t, uint32_t, qmmf::CodecParamType, const void*, size_t) override {
        return OK;
    }
    // The list is left as it came, and returned buffers are not counted.
    status_t ReturnTrackBuffer(uint32_t, uint32_t, std::vector<qmmf::BufferDescriptor>&) override { return OK; }
};

}  // namespace benchsupport
