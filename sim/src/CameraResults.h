#pragma once
// What the simulated sensor makes of the camera parameters: the default
// parameter set, each frame's exposure, sensitivity and look, and the frame
// result the service reports.
#include <camera/CameraMetadata.h>

#include <cstdint>

#include "TestPattern.h"

namespace vrsim {

// Vendor ISO entries of the camera parameters (mode value 2..6 is ISO 100..1600).
constexpr uint32_t kVendorIsoMode = 0x80060000u;
constexpr uint32_t kVendorIsoPriority = 0x80060001u;

// Sensitivity of the automatic exposure when no ISO is chosen.
constexpr int32_t kAutoSensitivity = 200;
// Exposure compensation counts sixths of a stop.
constexpr int32_t kCompensationStepsPerStop = 6;

template <typename T>
bool findFirst(const android::CameraMetadata& meta, uint32_t tag, T* out);
void copyEntry(const android::CameraMetadata& from, uint32_t tag, android::CameraMetadata& to);

android::CameraMetadata defaultCameraParams();

// Exposure and sensitivity of one frame at `timeNs`, and how bright and
// tinted the picture comes out.
struct FrameExposure {
    int64_t exposureNs = 0;
    int32_t sensitivity = kAutoSensitivity;
    double gain = 1.0;
    int uTint = 0;
    int vTint = 0;
};
FrameExposure frameExposure(const android::CameraMetadata& params, int64_t timeNs);

android::CameraMetadata buildResult(const android::CameraMetadata& params, int64_t timeNs,
                                    const FrameExposure& exposure, bool still, uint8_t jpegQuality);

}  // namespace vrsim
