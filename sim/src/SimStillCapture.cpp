// The simulated recorder service's still capture: requests wait for the
// next frames of their camera and are delivered on the capture thread.
#include <sim/SimRecorderService.h>

#include <camera/CameraMetadata.h>
#include <log/log.h>

#include <algorithm>

#include "CameraResults.h"
#include "CapturePayload.h"
#include "SimLog.h"
#include "SimRecorderInternal.h"

namespace vrsim {

status_t SimRecorderService::GetDefaultCaptureParam(uint32_t camera_id, CameraMetadata& meta) {
    std::lock_guard<std::mutex> l(mLock);
    std::shared_ptr<Camera> cam;
    if (const status_t err = cameraLocked(camera_id, __func__, &cam); err != android::OK) return err;
    // The tag is changed in the caller's copy only; the camera's own parameters keep their capture
    // intent.
    meta = cam->params;
    const uint8_t intent = ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE;
    meta.update(ANDROID_CONTROL_CAPTURE_INTENT, &intent, 1);
    return android::OK;
}

// --- still capture -------------------------------------------------------------------

status_t SimRecorderService::CaptureImage(uint32_t camera_id, const qmmf::recorder::ImageParam& param,
                                          uint32_t num_images, const std::vector<CameraMetadata>& meta,
                                          const qmmf::recorder::ImageCaptureCb& cb) {
    std::string why;
    // The arguments are checked before mLock is taken, so a malformed request is refused without
    // touching the camera.
    if (checkCaptureParam(param, &why) != android::OK) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "%s", why.c_str());
        return android::BAD_VALUE;
    }
    if (num_images == 0 || num_images > 100) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "cannot take %u pictures in one request", num_images);
        return android::BAD_VALUE;
    }
    if (!cb) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "no capture callback");
        return android::BAD_VALUE;
    }
    // Held to the end, so the camera cannot be marked as stopped between the check and the
    // queueing.
    std::lock_guard<std::mutex> l(mLock);
    std::shared_ptr<Camera> cam;
    if (const status_t err = cameraLocked(camera_id, __func__, &cam); err != android::OK) return err;
    if (!cam->started) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "camera %u is not started", camera_id);
        return android::INVALID_OPERATION;
    }
    auto request = std::make_shared<CaptureRequest>();
    request->cameraId = camera_id;
    request->param = param;
    request->count = num_images;
    request->cb = cb;
    // One entry is queued per picture and all of them share the request. Asking for 3 pictures
    // adds the indices 0, 1 and 2, and the index comes back in the callback. The call returns
    // before any picture is delivered.
    for (uint32_t i = 0; i < num_images; ++i) cam->pendingCaptures.emplace_back(request, i);
    return android::OK;
}

// Builds one picture, records it as lent and hands it to the client. The payload and the
// descriptor are made without mLock, which is taken only for the insertion.
void SimRecorderService::deliverPicture(std::shared_ptr<CaptureRequest> request, uint32_t index, uint32_t camera_id,
                                        const FrameInfo& frame) {
    const int64_t timestampNs = frame.timeNs;
    auto block = std::make_unique<LentBlock>();
    block->bytes = makeCapturePayload(request->param, frame.look);
    BufferDescriptor d{};
    // The pointer refers to the bytes inside the block, which stay where they are when the
    // unique_ptr moves into the map. They must not be resized while the picture is lent.
    d.data = block->bytes.data();
    d.fd = mCaptureFd;
    d.buf_id = mNextBufferId.fetch_add(1);
    d.size = static_cast<uint32_t>(block->bytes.size());
    d.capacity = static_cast<uint32_t>(block->bytes.capacity());
    d.offset = 0;
    d.timestamp = static_cast<uint64_t>(timestampNs);
    d.flag = 0;
    MetaData m{};
    m.meta_flag = kMetaCameraId | kMetaSensorTimestamp | kMetaExposure | kMetaFrameNumber;
    m.camera_id = camera_id;
    m.sensor_timestamp = timestampNs;
    m.exposure_time = frame.exposureNs;
    m.frame_number = frame.frameNumber;
    {
        std::lock_guard<std::mutex> l(mLock);
        // Recorded before the callback, because the client may return the buffer from within it
        // and the id has to be found by then. The lock is released first for the same reason:
        // ReturnImageCaptureBuffer takes it.
        mLentPictures[d.buf_id] = std::move(block);
    }
    // Counted before the callback, so a test woken by it already sees this picture in the count.
    mPicturesDelivered.fetch_add(1);
    request->cb(camera_id, index, d, m);
}

status_t SimRecorderService::ReturnImageCaptureBuffer(uint32_t camera_id, const BufferDescriptor& buffer) {
    // Declared before the lock guard and so destroyed after it: the picture's memory is freed once
    // mLock is released.
    std::unique_ptr<LentBlock> freed;
    std::lock_guard<std::mutex> l(mLock);
    auto it = mLentPictures.find(buffer.buf_id);
    // Covers an id that was never lent as well as a second return of the same picture. Only buf_id
    // decides; the camera id serves the log message.
    if (it == mLentPictures.end()) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "picture buffer %u of camera %u was not lent", buffer.buf_id,
               camera_id);
        return android::BAD_VALUE;
    }
    freed = std::move(it->second);
    mLentPictures.erase(it);
    return android::OK;
}

}  // namespace vrsim
