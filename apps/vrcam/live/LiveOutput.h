#pragma once
// One place the live stream goes, fed by the camera's callbacks through
// offer() (which copies nothing and never waits) and sent on a thread of
// its own.
#include "LivePacket.h"

#include <string>

namespace vrcam {

class LiveOutput {
public:
    virtual ~LiveOutput() = default;
    // From the callbacks.
    virtual void offer(const LivePacketRef& p) = 0;
    // True (with the reason) once the output has ended for good; the run
    // then ends at once and fails.
    virtual bool failed(std::string* why) const = 0;
    // Sends what is queued (for a few seconds at most), closes and joins the
    // thread; false when the output failed.
    virtual bool finish() = 0;
    // The summary lines.
    virtual void summarize() const = 0;
};

}  // namespace vrcam
