#pragma once
// The three recording modes' start operations, for tests that run each.
#include <VRCamera.h>

namespace vrtest {

struct RecordingMode {
    const char* name;
    android::status_t (tovrel::camera::VRCamera::*start)(android::String8, int, int, int, int, bool);
};

inline constexpr RecordingMode kRecordingModes[] = {{"plain", &tovrel::camera::VRCamera::startRecording},
                                                    {"fov", &tovrel::camera::VRCamera::startFovRecording},
                                                    {"ppd", &tovrel::camera::VRCamera::startPPDRecording}};

}  // namespace vrtest
