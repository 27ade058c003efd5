// Still capture: the picture size and quality, the dewarp library, and
// pictures post-processed into JPEG files with the EXIF data of their frame.
#include <VRCamera.h>

#include <capture/CaptureImage.h>
#include <dewarp/Dewarp.h>
#include <log/log.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "DevicePaths.h"

namespace tovrel {
namespace camera {

using android::status_t;

namespace {

// The still-picture format of the image request.
constexpr uint32_t kImageFormat = 1;

std::string calibrationFile() { return paths::resolve(paths::kCalibrationFile); }

}  // namespace

void VRCamera::setCaptureParams(int width, int height) {
    if (width == mCaptureParams.width && height == mCaptureParams.height) return;
    if (width <= 0 || height <= 0) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: bad picture size %dx%d, keeping %dx%d",
                            __PRETTY_FUNCTION__, width, height, mCaptureParams.width, mCaptureParams.height);
        return;
    }
    mCaptureParams.width = width;
    mCaptureParams.height = height;
    DewrapDeinit();
    DewrapInit(calibrationFile().c_str(), width, height);
}

CaptureParams VRCamera::getCaptureParams() { return mCaptureParams; }

int VRCamera::dewrapinit(int width, int height) {
    if (width <= 0 || height <= 0) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: bad picture size %dx%d, keeping %dx%d",
                            __PRETTY_FUNCTION__, width, height, mCaptureParams.width, mCaptureParams.height);
        return android::BAD_VALUE;
    }
    mCaptureParams.width = width;
    mCaptureParams.height = height;
    return DewrapInit(calibrationFile().c_str(), width, height);
}

int VRCamera::dewrapdeinit() { return DewrapDeinit(); }

status_t VRCamera::takeCapture(android::String8 path, const std::function<void(android::String8, bool)>& done,
                               int count) {
    if (!mCameraStarted) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: the camera is not started", __PRETTY_FUNCTION__);
        return android::NO_INIT;
    }
    if (count <= 0) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: bad picture count %d", __PRETTY_FUNCTION__, count);
        return android::BAD_VALUE;
    }
    const qmmf::recorder::ImageParam image = {static_cast<uint32_t>(mCaptureParams.width),
                                              static_cast<uint32_t>(mCaptureParams.height),
                                              static_cast<uint32_t>(mCaptureParams.quality), kImageFormat};
    android::CameraMetadata settings;
    status_t ret = mRecorder.GetDefaultCaptureParam(m_current_mutilcam_id, settings);
    if (ret != android::OK) return ret;
    std::vector<android::CameraMetadata> metas;
    metas.push_back(settings);

    // Lives as long as the request: the path and the completion callback are
    // copies of their own.
    const android::String8 pathCopy(path);
    const std::function<void(android::String8, bool)> doneCopy(done);
    auto onPicture = [this, pathCopy, doneCopy](uint32_t cameraId, uint32_t imageCount, qmmf::BufferDescriptor buffer,
                                                qmmf::recorder::MetaData meta) {
        const status_t status = CaptureCallback(pathCopy, cameraId, imageCount, buffer, meta);
        if (doneCopy) doneCopy(android::String8(pathCopy), status == android::OK);
    };
    return mRecorder.CaptureImage(m_current_mutilcam_id, image, static_cast<uint32_t>(count), metas, onPicture);
}

status_t VRCamera::CaptureCallback(android::String8 path, uint32_t cameraId, uint32_t, qmmf::BufferDescriptor buffer,
                                   qmmf::recorder::MetaData meta) {
    if (cameraId != m_current_mutilcam_id) {
        // Not a picture of ours: give it back untouched and write nothing.
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: picture of camera %u, expected camera %u; dropped",
                            __PRETTY_FUNCTION__, cameraId, m_current_mutilcam_id);
        mRecorder.ReturnImageCaptureBuffer(cameraId, buffer);
        return android::BAD_VALUE;
    }

    std::stringstream jpeg(std::ios::in | std::ios::out | std::ios::binary);
    auto returnBuffer = [this](uint32_t id, qmmf::BufferDescriptor b) { mRecorder.ReturnImageCaptureBuffer(id, b); };
    status_t status = PostProcessImages(cameraId, buffer, meta, returnBuffer, &jpeg);
    if (status != android::OK) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: post-processing failed (%d), %s not written",
                            __PRETTY_FUNCTION__, status, path.c_str());
        return status;
    }

    android::CameraMetadata exif;
    TovrelGetExifInfo(cameraId, buffer, meta, exif);

    std::ofstream file(path.c_str(), std::ios::out | std::ios::trunc | std::ios::binary);
    status = AddExifInfoToJpegStream(&jpeg, exif, mCaptureParams.width, mCaptureParams.height, &file);
    if (status == android::OK) {
        file.flush();
        file.close();
        if (file.fail()) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: could not finish %s", __PRETTY_FUNCTION__,
                                path.c_str());
            status = android::BAD_VALUE;
            std::remove(path.c_str());
        }
        return status;
    }
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: could not write %s (%d)", __PRETTY_FUNCTION__, path.c_str(),
                        status);
    // Only a file this call opened is removed; a path that never opened
    // (a directory, a missing folder) is left alone.
    if (file.is_open()) {
        file.close();
        std::remove(path.c_str());
    }
    return status;
}

}  // namespace camera
}  // namespace tovrel
