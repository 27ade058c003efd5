// Still capture: the picture size and quality, the dewarp library, and
// pictures post-processed into JPEG files with the EXIF data of their frame.
#include <VRCamera.h>

#include <capture/CaptureImage.h>
#include <dewarp/Dewarp.h>
#include <log/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Where the picture for `path` goes: the path itself, or the file a
// symbolic link there names. False when something other than a regular
// file stands there (a folder, a device), which is never replaced.
bool pictureTarget(const std::string& path, std::string* target) {
    *target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;  // nothing there yet
    if (S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return true;  // a dangling link is replaced
        *target = resolved;
        std::free(resolved);
        if (::stat(target->c_str(), &st) != 0) return false;
    }
    return S_ISREG(st.st_mode);
}

// A name of its own for each picture in progress, in the folder of `path`.
std::string partialPicturePath(const std::string& path) {
    static std::atomic<unsigned> sequence{0};
    return path + ".part-" + std::to_string(getpid()) + "-" + std::to_string(sequence++);
}

// Makes the written file durable before it replaces the picture at its path.
bool syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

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

    // The picture is written beside its path and renamed over it only once
    // complete: a failure (or a crash) never leaves half a JPEG there, and
    // whatever stood at the path before stays until then.
    std::string target;
    if (!pictureTarget(path.c_str(), &target)) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: %s is not a regular file, not replaced",
                            __PRETTY_FUNCTION__, path.c_str());
        return android::BAD_VALUE;
    }
    const std::string partial = partialPicturePath(target);
    std::ofstream file(partial, std::ios::out | std::ios::trunc | std::ios::binary);
    status = AddExifInfoToJpegStream(&jpeg, exif, mCaptureParams.width, mCaptureParams.height, &file);
    const bool opened = file.is_open();
    if (status == android::OK) {
        file.flush();
        file.close();
        if (file.fail() || !syncFile(partial) || std::rename(partial.c_str(), target.c_str()) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: could not finish %s (%s)", __PRETTY_FUNCTION__,
                                path.c_str(), std::strerror(errno));
            std::remove(partial.c_str());
            return android::BAD_VALUE;
        }
        return android::OK;
    }
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: could not write %s (%d)", __PRETTY_FUNCTION__, path.c_str(),
                        status);
    if (opened) {
        file.close();
        std::remove(partial.c_str());
    }
    return status;
}

}  // namespace camera
}  // namespace tovrel
