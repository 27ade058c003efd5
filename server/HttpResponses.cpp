/*
 * Builds complete answers in memory and formats dates and clock values as text. queueJson and
 * queueText only shape the body and its type, then go through queueBuffer, which applies the
 * caller's headers.
 */
#include "server/HttpResponses.h"

#include <cstdio>
#include <ctime>

namespace vrserver {

MHD_Result queueBuffer(MHD_Connection* c, unsigned status, const std::string& body, const char* contentType,
                       const Headers& headers) {
    // The bytes are copied because callers pass temporaries, which are gone before the connection
    // has sent them.
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    headers.apply(r);
    const MHD_Result ret = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ret;
}

MHD_Result queueJson(MHD_Connection* c, unsigned status, const nlohmann::json& body, const Headers& headers) {
    // Invalid UTF-8 from a request is replaced, never a reason to fail.
    return queueBuffer(c, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json;charset=utf-8", headers);
}

MHD_Result queueText(MHD_Connection* c, unsigned status, const std::string& text, const Headers& headers) {
    return queueBuffer(c, status, text + "\n", "text/plain;charset=utf-8", headers);
}

std::string httpDate(int64_t unixSec) {
    const time_t t = static_cast<time_t>(unixSec);
    struct tm g {};
    // The reentrant form is needed: several connection threads may format dates at once.
    gmtime_r(&t, &g);
    char out[64];
    std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &g);
    return out;
}

namespace {

int64_t clockUs(clockid_t clock) {
    struct timespec ts {};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string millisText(int64_t us) {
    char out[40];
    // The remainder is padded to three digits: 5007 microseconds become "5.007", not "5.7".
    std::snprintf(out, sizeof out, "%lld.%03lld", static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
    return out;
}

}  // namespace

std::string realtimeMillis() { return millisText(clockUs(CLOCK_REALTIME)); }

std::string realtimeMillisOf(int64_t monotonicUs) {
    // The instant's age on the monotonic clock is taken off the wall clock, so one 2000000
    // microseconds ago comes out 2000 ms before now.
    return millisText(clockUs(CLOCK_REALTIME) - (clockUs(CLOCK_MONOTONIC) - monotonicUs));
}

}  // namespace vrserver
