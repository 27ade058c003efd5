#pragma once
// The device's fixed paths, in one place. Tests point them into a directory
// of their own through the seam below; nothing else changes them.
#include <string>

namespace tovrel {
namespace camera {
namespace paths {

constexpr const char* kCalibrationFile = "/persist/parallax/calibration.txt";
constexpr const char* kParamDumpFile = "/sdcard/qmmf/param.dump";
constexpr const char* kBitstreamDumpPattern = "/sdcard/dump/vr_360_track_%d_%dx%d.%s";

// The fixed path as the library opens it: under the test root when one is
// set, otherwise unchanged.
std::string resolve(const std::string& fixedPath);

}  // namespace paths

namespace testing {
// Test-only seam: every fixed path is taken below `root` (empty restores
// the device paths).
void setDeviceRootForTesting(const std::string& root);
}  // namespace testing

}  // namespace camera
}  // namespace tovrel
