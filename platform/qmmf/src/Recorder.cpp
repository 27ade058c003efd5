/*
 * Forwards client calls to the recorder service and hands back the service's status. A call uses
 * the service stored by a successful Connect, or looks up the registered one when none is stored;
 * if that fails too, the result is NO_INIT, while Connect itself reports NAME_NOT_FOUND. Callbacks
 * are wrapped with the gate made in the constructor before the service receives them, so a single
 * close stops them all. The lock guards mService and is not held while the service runs a call.
 */
#include <qmmf/Recorder.h>

#include <binder/IServiceManager.h>
#include <log/log.h>

#include "CallbackGate.h"

namespace qmmf {
namespace recorder {

using android::sp;
using android::status_t;

const char* const kRecorderServiceName = "qmmf.recorder.service";

VRCAMERA_IMPLEMENT_META_INTERFACE(RecorderService, "qmmf.recorder.IRecorderService")

namespace {

sp<IRecorderService> lookUpService() {
    sp<android::IBinder> binder =
        android::defaultServiceManager()->getService(android::String16(kRecorderServiceName));
    return IRecorderService::asInterface(binder);
}

}  // namespace

Recorder::Recorder() : mGate(std::make_shared<CallbackGate>()) {}

// Wrapped callbacks share ownership of the gate, so a delivery that arrives after destruction
// still finds a valid, closed gate and is dropped.
Recorder::~Recorder() { StopCallbacks(); }

// The gate subtracts the calling thread's own depth: with two callbacks in flight, one of them
// making this call, it waits until the count falls to 1.
void Recorder::StopCallbacks() { mGate->close(); }

// Returns a strong reference of its own, so the service object stays alive for the caller even if
// another thread clears mService meanwhile.
sp<IRecorderService> Recorder::service() {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mService) return mService;
    }
    // Runs after the inner block has released the lock, so a slow lookup does not hold up other
    // threads. The result is not stored; that is left to Connect.
    return lookUpService();
}

sp<IRecorderService> Recorder::requireService(const char* op) {
    sp<IRecorderService> s = service();
    if (!s) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "Recorder:%s: no recorder service \"%s\" is registered",
                            op, kRecorderServiceName);
    }
    return s;
}

status_t Recorder::Connect(const RecorderCb& cb) {
    // Looks the service up afresh instead of reusing mService, so a repeated Connect can move to a
    // newly registered service.
    sp<IRecorderService> s = lookUpService();
    if (!s) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "Recorder:%s: no recorder service \"%s\" is registered",
                            __func__, kRecorderServiceName);
        return android::NAME_NOT_FOUND;
    }
    RecorderCb gated;
    gated.event_cb = CallbackGate::wrap(mGate, cb.event_cb);
    const status_t ret = s->Connect(gated);
    // The reference is stored only on success; a failed Connect leaves an earlier one in place.
    if (ret == android::OK) {
        std::lock_guard<std::mutex> l(mLock);
        mService = s;
    }
    return ret;
}

status_t Recorder::Disconnect() {
    sp<IRecorderService> s = requireService(__func__);
    if (!s) return android::NO_INIT;
    const status_t ret = s->Disconnect();
    // After a failure the stored reference stays and later calls go to the same service. After
    // success they fall back to the lookup in service().
    if (ret == android::OK) {
        std::lock_guard<std::mutex> l(mLock);
        mService.clear();
    }
    return ret;
}

// Expands to a declaration and a return, so it must be the last statement of a method. Because it
// expands in the method's body, __func__ puts that method's name in the log. The arguments inside
// CALL are evaluated only once a service has been found.
#define VR_FORWARD(CALL)                                  \
    sp<IRecorderService> s = requireService(__func__);    \
    if (!s) return android::NO_INIT;                      \
    return s->CALL;

status_t Recorder::CreateMultiCamera(std::vector<uint32_t> ids, uint32_t* id) {
    VR_FORWARD(CreateMultiCamera(std::move(ids), id))
}
status_t Recorder::ConfigureMultiCamera(uint32_t id, MultiCameraConfigType type, const void* param,
                                        uint32_t size) {
    VR_FORWARD(ConfigureMultiCamera(id, type, param, size))
}
status_t Recorder::StartCamera(uint32_t id, const CameraStartParam& param, const CameraResultCb& cb) {
    // An empty callback is passed on empty rather than wrapped, so the service can still see that
    // none was given.
    VR_FORWARD(StartCamera(id, param, CallbackGate::wrap(mGate, cb)))
}
status_t Recorder::StopCamera(uint32_t id) { VR_FORWARD(StopCamera(id)) }
status_t Recorder::GetCameraParam(uint32_t id, android::CameraMetadata& meta) { VR_FORWARD(GetCameraParam(id, meta)) }
status_t Recorder::SetCameraParam(uint32_t id, const android::CameraMetadata& meta) {
    VR_FORWARD(SetCameraParam(id, meta))
}
status_t Recorder::GetDefaultCaptureParam(uint32_t id, android::CameraMetadata& meta) {
    VR_FORWARD(GetDefaultCaptureParam(id, meta))
}
status_t Recorder::CaptureImage(uint32_t id, const ImageParam& param, uint32_t num,
                                const std::vector<android::CameraMetadata>& meta, const ImageCaptureCb& cb) {
    VR_FORWARD(CaptureImage(id, param, num, meta, CallbackGate::wrap(mGate, cb)))
}
status_t Recorder::ReturnImageCaptureBuffer(uint32_t id, const BufferDescriptor& buffer) {
    VR_FORWARD(ReturnImageCaptureBuffer(id, buffer))
}
status_t Recorder::CreateSession(const SessionCb& cb, uint32_t* session_id) {
    SessionCb gated;
    gated.event_cb = CallbackGate::wrap(mGate, cb.event_cb);
    VR_FORWARD(CreateSession(gated, session_id))
}
status_t Recorder::DeleteSession(uint32_t session_id) { VR_FORWARD(DeleteSession(session_id)) }
status_t Recorder::StartSession(uint32_t session_id) { VR_FORWARD(StartSession(session_id)) }
status_t Recorder::StopSession(uint32_t session_id, bool do_flush) { VR_FORWARD(StopSession(session_id, do_flush)) }

namespace {
// Gates both track callbacks separately; setting just one of them is fine, since the other stays
// empty.
TrackCb gateTrack(const std::shared_ptr<CallbackGate>& gate, const TrackCb& cb) {
    TrackCb gated;
    gated.data_cb = CallbackGate::wrap(gate, cb.data_cb);
    gated.event_cb = CallbackGate::wrap(gate, cb.event_cb);
    return gated;
}
}  // namespace

status_t Recorder::CreateVideoTrack(uint32_t session_id, uint32_t track_id, const VideoTrackCreateParam& param,
                                    const VideoTrackExtraParam& extra, const TrackCb& cb) {
    // The extra entries are lent by address, without a copy being made here.
    VR_FORWARD(CreateVideoTrack(session_id, track_id, param, &extra, gateTrack(mGate, cb)))
}
status_t Recorder::CreateVideoTrack(uint32_t session_id, uint32_t track_id, const VideoTrackCreateParam& param,
                                    const TrackCb& cb) {
    // Passes a null pointer rather than an empty container, which lets the service tell this
    // overload from the one with extra entries.
    VR_FORWARD(CreateVideoTrack(session_id, track_id, param, nullptr, gateTrack(mGate, cb)))
}
status_t Recorder::CreateAudioTrack(uint32_t session_id, uint32_t track_id, const AudioTrackCreateParam& param,
                                    const TrackCb& cb) {
    VR_FORWARD(CreateAudioTrack(session_id, track_id, param, gateTrack(mGate, cb)))
}
status_t Recorder::DeleteVideoTrack(uint32_t session_id, uint32_t track_id) {
    VR_FORWARD(DeleteVideoTrack(session_id, track_id))
}
status_t Recorder::DeleteAudioTrack(uint32_t session_id, uint32_t track_id) {
    VR_FORWARD(DeleteAudioTrack(session_id, track_id))
}
status_t Recorder::SetVideoTrackParam(uint32_t session_id, uint32_t track_id, CodecParamType type,
                                      const void* param, size_t size) {
    VR_FORWARD(SetVideoTrackParam(session_id, track_id, type, param, size))
}
status_t Recorder::ReturnTrackBuffer(uint32_t session_id, uint32_t track_id, std::vector<BufferDescriptor>& buffers) {
    VR_FORWARD(ReturnTrackBuffer(session_id, track_id, buffers))
}

#undef VR_FORWARD

}  // namespace recorder
}  // namespace qmmf
