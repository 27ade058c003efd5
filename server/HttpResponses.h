#pragma once
// Small answers of the HTTP front: JSON, short texts, HTTP dates.
#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vrserver {

// Queues `body` with `status` and the given content type; the response is
// handed to `decorate` first (common headers) when it is set.
using Decorate = void (*)(struct MHD_Response*, void* context);
struct Headers {
    Decorate decorate = nullptr;
    void* context = nullptr;
    void apply(struct MHD_Response* r) const {
        if (decorate) decorate(r, context);
    }
};

MHD_Result queueBuffer(MHD_Connection* c, unsigned status, const std::string& body, const char* contentType,
                       const Headers& headers);
MHD_Result queueJson(MHD_Connection* c, unsigned status, const nlohmann::json& body, const Headers& headers);
MHD_Result queueText(MHD_Connection* c, unsigned status, const std::string& text, const Headers& headers);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string httpDate(int64_t unixSec);
// CLOCK_REALTIME now, in milliseconds with microsecond decimals.
std::string realtimeMillis();
// The same for a past CLOCK_MONOTONIC instant (microseconds), e.g. when a
// preview buffer arrived.
std::string realtimeMillisOf(int64_t monotonicUs);

}  // namespace vrserver
