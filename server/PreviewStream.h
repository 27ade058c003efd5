#pragma once
// The live preview as multipart/x-mixed-replace: one JPEG part after another,
// always the newest frame, so that a slow viewer gets fewer frames and holds
// back nobody. Each part carries Content-Type, Content-Length, X-Frame-Seq
// and X-Frame-Sent-Ms.
#include "server/HttpResponses.h"
#include "server/preview/LivePreview.h"

#include <microhttpd.h>

#include <atomic>
#include <string>

namespace vrserver {

// Queues the stream with `boundary`; the viewer is counted from now until
// the connection ends. `stopping` ends every stream.
MHD_Result queuePreviewStream(MHD_Connection* c, LivePreview& preview, const std::string& boundary,
                              const std::atomic<bool>& stopping, const Headers& headers);

}  // namespace vrserver
