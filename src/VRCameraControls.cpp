// Camera controls and the parameter dump.
#include <VRCamera.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <log/log.h>

#include "DevicePaths.h"

namespace tovrel {
namespace camera {

namespace {

// Vendor tags of the ISO setting.
constexpr uint32_t kVendorIsoExpPriority = 0x80060001;
// The two ISO tags differ in width: setISOCapablities writes the priority as one int32 and this
// mode as one int64.
constexpr uint32_t kVendorIsoMode = 0x80060000;

// The by-value parameter gives update an address to read from, which an enum constant passed
// directly would not have. Its uint8_t type also picks the byte overload of update, which
// byte-typed tags need.
void writeByte(android::CameraMetadata& meta, uint32_t tag, uint8_t value) { meta.update(tag, &value, 1); }

// Writes the message to standard error as it stands, without its terminator.
void printIsoMessage(const char* text, size_t length) {
    // write may take fewer bytes than asked, so each round resumes where the last one stopped: if
    // 20 of 43 bytes go out, the next call starts at text + 20 and asks for 23.
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(STDERR_FILENO, text + done, length - done);
        // Zero or an error ends the output with the rest unwritten; the caller is not told and
        // goes on to send its parameters.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

struct IsoSetting {
    int64_t value;
    const char* message;
};

// ISO modes by argument; arguments 1 and 7 and above write nothing.
const IsoSetting* isoSetting(uint8_t iso) {
    // Static storage keeps the returned pointer valid after the function has ended.
    static const IsoSetting kAuto = {0, "ISO mode switched to QCAMERA3_ISO_MODE_AUTO\n"};
    static const IsoSetting kModes[] = {
        {2, "ISO mode switched to QCAMERA3_ISO_MODE_100\n"},
        {3, "ISO mode switched to QCAMERA3_ISO_MODE_200\n"},
        {4, "ISO mode switched to QCAMERA3_ISO_MODE_400\n"},
        {5, "ISO mode switched to QCAMERA3_ISO_MODE_800\n"},
        {6, "ISO mode switched to QCAMERA3_ISO_MODE_1600\n"},
    };
    if (iso == 0) return &kAuto;
    // The table starts at argument 2, hence the shift: iso 4 gives kModes[2], whose value is 4.
    // The bounds have to follow the table's length, or the index runs past its end.
    if (iso >= 2 && iso <= 6) return &kModes[iso - 2];
    return nullptr;
}

}  // namespace

void VRCamera::setCapablities() {
    writeByte(mCameraParams, ANDROID_CONTROL_AWB_MODE, ANDROID_CONTROL_AWB_MODE_INCANDESCENT);
    mRecorder.SetCameraParam(m_current_mutilcam_id, mCameraParams);
}

// Reads the camera's current parameters into mCameraParams, changes one tag and sends the whole
// set back, so the other controls keep their present values. The ISO, antibanding, face detection
// and stabilization setters follow the same pattern.
void VRCamera::setAWBCapablities(uint8_t mode) {
    mRecorder.GetCameraParam(m_current_mutilcam_id, mCameraParams);
    switch (mode) {
        case ANDROID_CONTROL_AWB_MODE_AUTO:
        case ANDROID_CONTROL_AWB_MODE_INCANDESCENT:
        case ANDROID_CONTROL_AWB_MODE_FLUORESCENT:
        case ANDROID_CONTROL_AWB_MODE_DAYLIGHT:
        case ANDROID_CONTROL_AWB_MODE_CLOUDY_DAYLIGHT:
            writeByte(mCameraParams, ANDROID_CONTROL_AWB_MODE, mode);
            break;
        // A mode not listed above leaves the tag as it was just read, and the set still goes back
        // to the camera.
        default:
            break;
    }
    mRecorder.SetCameraParam(m_current_mutilcam_id, mCameraParams);
}

void VRCamera::setISOCapablities(uint8_t iso) {
    mRecorder.GetCameraParam(m_current_mutilcam_id, mCameraParams);
    const int32_t priority = 0;
    mCameraParams.update(kVendorIsoExpPriority, &priority, 1);
    // An argument without a setting skips only the mode and its message; the priority of 0 is
    // still written and sent.
    if (const IsoSetting* setting = isoSetting(iso)) {
        mCameraParams.update(kVendorIsoMode, &setting->value, 1);
        printIsoMessage(setting->message, std::char_traits<char>::length(setting->message));
    }
    mRecorder.SetCameraParam(m_current_mutilcam_id, mCameraParams);
}

void VRCamera::setExposureTimeCapalities(int64_t exposureTime) {
    // Manual exposure: the exposure time (ns) with auto exposure off; 0 turns
    // auto exposure back on and drops the manual time. Applied on top of the
    // camera's current parameters like the compensation, so the other
    // controls keep whichever mode was chosen last.
    android::CameraMetadata params;
    // Read into a local set, so mCameraParams does not take on the manual exposure.
    mRecorder.GetCameraParam(m_current_mutilcam_id, params);
    if (exposureTime == 0) {
        params.erase(ANDROID_SENSOR_EXPOSURE_TIME);
        writeByte(params, ANDROID_CONTROL_AE_MODE, ANDROID_CONTROL_AE_MODE_ON);
    } else {
        params.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposureTime, 1);
        writeByte(params, ANDROID_CONTROL_AE_MODE, ANDROID_CONTROL_AE_MODE_OFF);
    }
    mRecorder.SetCameraParam(m_current_mutilcam_id, params);
}

void VRCamera::setExposureValue(int64_t value) {
    android::CameraMetadata params;
    mRecorder.GetCameraParam(m_current_mutilcam_id, params);
    // Keeps the low 32 bits and reads them as signed: -2 becomes 0xFFFFFFFE and then -2 again,
    // while 4294967298 (2^32 + 2) becomes 2.
    const int32_t compensation = static_cast<int32_t>(static_cast<uint32_t>(value & 0xFFFFFFFF));
    params.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &compensation, 1);
    mRecorder.SetCameraParam(m_current_mutilcam_id, params);
}

void VRCamera::setAEAntiBandingCapablities(uint8_t mode) {
    mRecorder.GetCameraParam(m_current_mutilcam_id, mCameraParams);
    // Relies on AUTO being the highest antibanding value (3): 0 to 3 are written, and 4 and above
    // leave the tag as read.
    if (mode <= ANDROID_CONTROL_AE_ANTIBANDING_MODE_AUTO) {
        writeByte(mCameraParams, ANDROID_CONTROL_AE_ANTIBANDING_MODE, mode);
    }
    mRecorder.SetCameraParam(m_current_mutilcam_id, mCameraParams);
}

void VRCamera::setFDCapablities() {
    mRecorder.GetCameraParam(m_current_mutilcam_id, mCameraParams);
    writeByte(mCameraParams, ANDROID_STATISTICS_FACE_DETECT_MODE, ANDROID_STATISTICS_FACE_DETECT_MODE_SIMPLE);
    mRecorder.SetCameraParam(m_current_mutilcam_id, mCameraParams);
}

void VRCamera::setVSTABCapablities() {
    mRecorder.GetCameraParam(m_current_mutilcam_id, mCameraParams);
    writeByte(mCameraParams, ANDROID_CONTROL_VIDEO_STABILIZATION_MODE, ANDROID_CONTROL_VIDEO_STABILIZATION_MODE_ON);
    mRecorder.SetCameraParam(m_current_mutilcam_id, mCameraParams);
}

void VRCamera::setTNRCapablities() {
    if (mRecorder.GetCameraParam(m_current_mutilcam_id, mCameraParams) != android::OK) return;
    // The mode is changed only where the camera already reports this tag; otherwise nothing is
    // sent.
    if (!mCameraParams.exists(ANDROID_NOISE_REDUCTION_MODE)) return;
    writeByte(mCameraParams, ANDROID_NOISE_REDUCTION_MODE, ANDROID_NOISE_REDUCTION_MODE_FAST);
    mRecorder.SetCameraParam(m_current_mutilcam_id, mCameraParams);
}

void VRCamera::getCapablities() {
    const std::string path = paths::resolve(paths::kParamDumpFile);
    // Truncated, so that a shorter dump leaves no tail of an earlier one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: cannot open %s: %s", __PRETTY_FUNCTION__,
                            path.c_str(), strerror(errno));
        return;
    }
    // Refreshed only once the file is open, so a failed open leaves mCameraParams as it was.
    mRecorder.GetCameraParam(m_current_mutilcam_id, mCameraParams);
    // Verbosity 2 prints every value of an entry instead of cutting long arrays short; 0 is the
    // indentation.
    mCameraParams.dump(fd, 2, 0);
    ::close(fd);
}

}  // namespace camera
}  // namespace tovrel
