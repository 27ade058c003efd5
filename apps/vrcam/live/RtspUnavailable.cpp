// Built when gstreamer-rtsp-server-1.0 was not found at configure time.
#include "RtspOutput.h"

namespace vrcam {

bool rtspAvailable() { return false; }

std::unique_ptr<LiveOutput> startRtspOutput(const RtspAddress&, std::string* error) {
    *error = "this vrcam was built without RTSP (gstreamer-rtsp-server-1.0 was not found)";
    return nullptr;
}

}  // namespace vrcam
