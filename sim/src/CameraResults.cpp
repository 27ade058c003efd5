/*
 * Derives what a simulated frame looks like and reports from a set of camera parameters.
 * defaultCameraParams() supplies a starting set, frameExposure() works out exposure, sensitivity,
 * brightness and tint for one instant, and buildResult() writes those values together with the
 * parameters in force into the frame's result metadata. The functions keep no state between calls:
 * the same parameters and time give the same answer. Parameters are read through findFirst(),
 * which leaves its output alone when an entry is missing, so callers set the fallback value first.
 */
#include "CameraResults.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <sim/SimRecorderService.h>

namespace vrsim {

using android::CameraMetadata;

// Reads the first value of an entry. A missing entry, or one of another type, returns false and
// leaves `out` untouched; the type check keeps the data union from being read through the wrong
// member. The header only declares the template, so another value type needs a specialization here
// to link.
template <>
bool findFirst<uint8_t>(const CameraMetadata& meta, uint32_t tag, uint8_t* out) {
    camera_metadata_ro_entry_t e = meta.find(tag);
    if (e.count == 0 || e.type != TYPE_BYTE) return false;
    *out = e.data.u8[0];
    return true;
}
// An entry with several values, such as an fps range, yields only its first one.
template <>
bool findFirst<int32_t>(const CameraMetadata& meta, uint32_t tag, int32_t* out) {
    camera_metadata_ro_entry_t e = meta.find(tag);
    if (e.count == 0 || e.type != TYPE_INT32) return false;
    *out = e.data.i32[0];
    return true;
}
// Serves the exposure time and the vendor ISO mode, which must therefore be stored as 64-bit
// values; an int32 entry under the same tag counts as missing.
template <>
bool findFirst<int64_t>(const CameraMetadata& meta, uint32_t tag, int64_t* out) {
    camera_metadata_ro_entry_t e = meta.find(tag);
    if (e.count == 0 || e.type != TYPE_INT64) return false;
    *out = e.data.i64[0];
    return true;
}

// Replaces the entry in `to` with the whole one from `from`, all values and type included. When
// `from` lacks the tag, `to` keeps what it had.
void copyEntry(const CameraMetadata& from, uint32_t tag, CameraMetadata& to) {
    camera_metadata_ro_entry_t e = from.find(tag);
    if (e.count > 0) to.update(e);
}

namespace {

// Bounds for exposure and manual sensitivity. The upper bound of the exposure is the frame
// duration, since a frame cannot be exposed longer than it lasts.
constexpr int64_t kMinExposureNs = 100000;
constexpr int32_t kMinSensitivity = 50;
constexpr int32_t kMaxSensitivity = 6400;

// The exposure the automatic exposure picks at the automatic sensitivity
// for the light at `timeNs`: the light breathes slowly.
double meteredExposureNs(int64_t timeNs) {
    // Swings between 6 and 10 ms with a period of 7 s: 8 ms at t = 0, 10 ms at t = 1.75 s. It
    // never gets near zero, so frameExposure() can divide by it.
    const double t = static_cast<double>(timeNs) / 1e9;
    return 8e6 + 2e6 * std::sin(6.283185307179586 * t / 7.0);
}

// Chroma offsets of a white-balance mode under the scene's daylight: a mode
// for warmer light than the scene's turns the picture blue, one for cooler
// light turns it warm.
void whiteBalanceTint(uint8_t awb, int* u, int* v) {
    switch (awb) {
        case ANDROID_CONTROL_AWB_MODE_INCANDESCENT: *u = 14; *v = -14; break;
        case ANDROID_CONTROL_AWB_MODE_FLUORESCENT: *u = 6; *v = -4; break;
        case ANDROID_CONTROL_AWB_MODE_WARM_FLUORESCENT: *u = 10; *v = -8; break;
        case ANDROID_CONTROL_AWB_MODE_CLOUDY_DAYLIGHT: *u = -5; *v = 5; break;
        case ANDROID_CONTROL_AWB_MODE_TWILIGHT: *u = 8; *v = -6; break;
        case ANDROID_CONTROL_AWB_MODE_SHADE: *u = -8; *v = 8; break;
        default: *u = 0; *v = 0; break;  // auto, daylight, off
    }
}

}  // namespace

CameraMetadata defaultCameraParams() {
    CameraMetadata m;
    const uint8_t awb = ANDROID_CONTROL_AWB_MODE_AUTO;
    const uint8_t aeMode = ANDROID_CONTROL_AE_MODE_ON;
    const uint8_t antibanding = ANDROID_CONTROL_AE_ANTIBANDING_MODE_AUTO;
    const uint8_t intent = ANDROID_CONTROL_CAPTURE_INTENT_PREVIEW;
    const uint8_t vstab = ANDROID_CONTROL_VIDEO_STABILIZATION_MODE_OFF;
    const uint8_t nr = ANDROID_NOISE_REDUCTION_MODE_FAST;
    const uint8_t fd = ANDROID_STATISTICS_FACE_DETECT_MODE_OFF;
    const uint8_t jpegQuality = 95;
    const int32_t comp = 0;
    const int32_t fps[2] = {30, 30};
    // Serves as both the active array and the crop region, so the default crop is the full sensor.
    const int32_t array[4] = {0, 0, SimRecorderService::kActiveArrayWidth, SimRecorderService::kActiveArrayHeight};
    const int32_t orientation = 0;
    // With auto exposure on, as set here, this sensitivity and the exposure time below have no
    // effect on the picture; frameExposure() turns to them once the mode is switched off.
    const int32_t sensitivity = 100;
    const int64_t exposure = 10000000;
    const int64_t frameDuration = SimRecorderService::kFrameDurationNs;
    const float aperture = 2.0f;
    const float focal = 1.88f;
    // 0 lies outside the 2..6 that choose an ISO, so the automatic sensitivity of 200 applies.
    const int64_t isoMode = 0;
    const int32_t isoPriority = 0;
    m.update(ANDROID_CONTROL_AWB_MODE, &awb, 1);
    m.update(ANDROID_CONTROL_AE_MODE, &aeMode, 1);
    m.update(ANDROID_CONTROL_AE_ANTIBANDING_MODE, &antibanding, 1);
    m.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &comp, 1);
    m.update(ANDROID_CONTROL_AE_TARGET_FPS_RANGE, fps, 2);
    m.update(ANDROID_CONTROL_CAPTURE_INTENT, &intent, 1);
    m.update(ANDROID_CONTROL_VIDEO_STABILIZATION_MODE, &vstab, 1);
    m.update(ANDROID_NOISE_REDUCTION_MODE, &nr, 1);
    m.update(ANDROID_STATISTICS_FACE_DETECT_MODE, &fd, 1);
    m.update(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, array, 4);
    m.update(ANDROID_SCALER_CROP_REGION, array, 4);
    m.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposure, 1);
    m.update(ANDROID_SENSOR_FRAME_DURATION, &frameDuration, 1);
    m.update(ANDROID_SENSOR_SENSITIVITY, &sensitivity, 1);
    m.update(ANDROID_JPEG_QUALITY, &jpegQuality, 1);
    m.update(ANDROID_JPEG_ORIENTATION, &orientation, 1);
    m.update(ANDROID_LENS_APERTURE, &aperture, 1);
    m.update(ANDROID_LENS_FOCAL_LENGTH, &focal, 1);
    m.update(kVendorIsoMode, &isoMode, 1);
    m.update(kVendorIsoPriority, &isoPriority, 1);
    return m;
}

// With auto exposure off the manual time and sensitivity hold; otherwise
// the exposure follows the light, the chosen ISO (the vendor mode) and the
// compensation. The picture's brightness is what sensitivity x exposure
// give against what the light needs.
FrameExposure frameExposure(const CameraMetadata& params, int64_t timeNs) {
    // Starts at the automatic sensitivity, which stays when neither branch below sets another.
    FrameExposure f;
    uint8_t aeMode = ANDROID_CONTROL_AE_MODE_ON;
    findFirst(params, ANDROID_CONTROL_AE_MODE, &aeMode);
    const bool manual = aeMode == ANDROID_CONTROL_AE_MODE_OFF;
    int64_t isoMode = 0;
    int32_t manualSensitivity = 0;
    // A chosen ISO mode wins over the manual sensitivity even with auto exposure off. Mode 4 gives
    // 100 << 2 = ISO 400; the range check also bounds the shift.
    if (findFirst(params, kVendorIsoMode, &isoMode) && isoMode >= 2 && isoMode <= 6) {
        f.sensitivity = 100 << (isoMode - 2);
    } else if (manual && findFirst(params, ANDROID_SENSOR_SENSITIVITY, &manualSensitivity) && manualSensitivity > 0) {
        f.sensitivity = std::clamp(manualSensitivity, kMinSensitivity, kMaxSensitivity);
    }
    const double metered = meteredExposureNs(timeNs);
    int64_t manualNs = 0;
    // Manual mode without a positive exposure time falls through to the metered exposure.
    if (manual && findFirst(params, ANDROID_SENSOR_EXPOSURE_TIME, &manualNs) && manualNs > 0) {
        f.exposureNs = std::clamp<int64_t>(manualNs, kMinExposureNs, SimRecorderService::kFrameDurationNs);
    } else {
        int32_t comp = 0;
        findFirst(params, ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &comp);
        // Limits the compensation to four stops either way: +6 steps is one stop and doubles the
        // exposure, +24 multiplies it by 16.
        const double stops = std::clamp(comp, -24, 24) / static_cast<double>(kCompensationStepsPerStop);
        // A higher ISO shortens the exposure in proportion. At 8 ms metered, +6 steps and ISO 400
        // this is 8 * 2 * 200 / 400 = 8 ms, and the gain below becomes 2.
        const double wanted = metered * std::pow(2.0, stops) * kAutoSensitivity / f.sensitivity;
        f.exposureNs = std::clamp<int64_t>(std::llround(wanted), kMinExposureNs, SimRecorderService::kFrameDurationNs);
    }
    // Uses the exposure after clamping, so a limit shows in the brightness. At 8 ms metered, ISO
    // 100 and +12 steps, 64 ms is wanted but 33.3 ms is the most a frame allows, giving a gain of
    // about 2.08 instead of 4.
    f.gain = static_cast<double>(f.exposureNs) * f.sensitivity / (metered * kAutoSensitivity);
    uint8_t awb = ANDROID_CONTROL_AWB_MODE_AUTO;
    findFirst(params, ANDROID_CONTROL_AWB_MODE, &awb);
    whiteBalanceTint(awb, &f.uTint, &f.vTint);
    return f;
}

// `exposure` should come from frameExposure() with the same parameters and time, because the
// result reports the exposure and sensitivity really used, not the ones asked for.
CameraMetadata buildResult(const CameraMetadata& params, int64_t timeNs, const FrameExposure& exposure, bool still,
                           uint8_t jpegQuality) {
    CameraMetadata r;
    const int64_t skew = SimRecorderService::kRollingShutterSkewNs;
    const int64_t duration = SimRecorderService::kFrameDurationNs;
    int32_t comp = 0;
    findFirst(params, ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &comp);
    // One step is 1/6 stop, the same unit frameExposure() counts in.
    const camera_metadata_rational_t step{1, kCompensationStepsPerStop};
    uint8_t awb = ANDROID_CONTROL_AWB_MODE_AUTO;
    findFirst(params, ANDROID_CONTROL_AWB_MODE, &awb);
    // Depends on the kind of frame alone; an intent in `params` is not carried over.
    const uint8_t intent =
        still ? ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE : ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_RECORD;
    r.update(ANDROID_SENSOR_TIMESTAMP, &timeNs, 1);
    r.update(ANDROID_SENSOR_ROLLING_SHUTTER_SKEW, &skew, 1);
    r.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposure.exposureNs, 1);
    r.update(ANDROID_SENSOR_FRAME_DURATION, &duration, 1);
    r.update(ANDROID_SENSOR_SENSITIVITY, &exposure.sensitivity, 1);
    r.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &comp, 1);
    r.update(ANDROID_CONTROL_AE_COMPENSATION_STEP, &step, 1);
    r.update(ANDROID_CONTROL_AWB_MODE, &awb, 1);
    r.update(ANDROID_CONTROL_CAPTURE_INTENT, &intent, 1);
    // These pass through unchanged, and one that is absent from `params` stays absent from the
    // result, unlike compensation and white balance, which fall back to defaults above.
    for (uint32_t tag : {static_cast<uint32_t>(ANDROID_CONTROL_AE_MODE),
                         static_cast<uint32_t>(ANDROID_CONTROL_AE_ANTIBANDING_MODE),
                         static_cast<uint32_t>(ANDROID_CONTROL_VIDEO_STABILIZATION_MODE),
                         static_cast<uint32_t>(ANDROID_NOISE_REDUCTION_MODE),
                         static_cast<uint32_t>(ANDROID_STATISTICS_FACE_DETECT_MODE),
                         static_cast<uint32_t>(ANDROID_SCALER_CROP_REGION),
                         static_cast<uint32_t>(ANDROID_LENS_APERTURE),
                         static_cast<uint32_t>(ANDROID_LENS_FOCAL_LENGTH)}) {
        copyEntry(params, tag, r);
    }
    // JPEG entries belong to stills only. The quality comes from the argument, not from `params`,
    // and is ignored for video frames.
    if (still) {
        copyEntry(params, ANDROID_JPEG_ORIENTATION, r);
        r.update(ANDROID_JPEG_QUALITY, &jpegQuality, 1);
    }
    return r;
}

}  // namespace vrsim
