#pragma once
// `vrcam live --rtsp [ADDR:]PORT[/PATH]`: the camera serves the live stream
// over RTSP itself (the encoded buffers payloaded as they are, no
// re-encoding); every viewer gets a stream of its own that starts at a key
// frame.
#include "LiveOutput.h"

#include <memory>
#include <string>

namespace vrcam {

struct RtspAddress {
    std::string address = "127.0.0.1";
    int port = 0;
    std::string path = "/live";
    // False with the reason when `text` is no [ADDR:]PORT[/PATH].
    static bool parse(const std::string& text, RtspAddress* out, std::string* why);
    std::string url() const;
};

// Whether this build of vrcam can serve RTSP.
bool rtspAvailable();
// Starts the server; null with the reason.
std::unique_ptr<LiveOutput> startRtspOutput(const RtspAddress& where, std::string* error);

}  // namespace vrcam
