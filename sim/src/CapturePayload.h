#pragma once
// The picture a still capture hands over: the test pattern at the requested
// size, in the raw layout the capture library post-processes.
#include <qmmf/RecorderTypes.h>
#include <utils/Errors.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestPattern.h"

namespace vrsim {

// OK when `param` names a picture this device can take; otherwise the
// reason in *why.
android::status_t checkCaptureParam(const qmmf::recorder::ImageParam& param, std::string* why);

// Renders the scene as `look` says as one captured picture.
std::vector<uint8_t> makeCapturePayload(const qmmf::recorder::ImageParam& param, const FrameLook& look);

}  // namespace vrsim
