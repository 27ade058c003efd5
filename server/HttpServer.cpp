/*
 * Runs the HTTP front on libmicrohttpd: checks each request, collects its body and routes it to
 * the model, the preview or the files. The library calls handle several times per request: the
 * first call makes the header checks and may refuse at once, later calls gather the body, and the
 * call with no more data goes to answer. onCompleted then frees the request's context and lowers
 * mInFlight, which stop waits on. Headers points at a Cors on the caller's stack, so it must be
 * applied before that function returns.
 */
#include "server/HttpServer.h"

#include "server/FileResponses.h"
#include "server/HttpResponses.h"
#include "server/PreviewStream.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vrserver {
namespace {

using nlohmann::json;

constexpr unsigned kNonceTimeoutSec = 300;
// How long a stop waits for the answers in flight.
constexpr auto kDrainTime = std::chrono::seconds(5);
const char* kGetBoundary = "vrcamera-preview-frame";
const char* kOscBoundary = "---osclivepreview---";

// One per request: made in the first handle call, kept by the library in *context between calls,
// and deleted in completed.
struct RequestContext {
    std::string body;
    bool tooLarge = false;
};

// Common headers of every answer: CORS for a configured origin, and how
// long a cache may keep it.
struct Cors {
    const std::vector<std::string>* origins;
    std::string origin;  // empty: not allowed or not asked
    bool preflight = false;
    const char* cacheControl = "no-store";  // null: no header
};

// The API and what the camera changes are never kept. The page's files are
// asked again each time (index.html names the current assets), except an
// asset asked for by its content's hash (?v=, as index.html names them),
// which never changes under that name.
bool hashedAsset(MHD_Connection* c, const std::string& url) {
    // Only the presence of v counts, not its value. "/?v=1" and any URL naming index.html are
    // excluded, since a page kept for long would go on naming old assets. The url must not be
    // empty, as back() reads its last character.
    return MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "v") != nullptr && url.back() != '/' &&
           url.find("index.html") == std::string::npos;
}

void decorate(MHD_Response* r, void* context) {
    const auto* cors = static_cast<const Cors*>(context);
    if (cors->cacheControl) MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, cors->cacheControl);
    // With no allowed origin the answer still goes out, but without CORS headers a browser keeps
    // it from a page of another origin.
    if (cors->origin.empty()) return;
    MHD_add_response_header(r, "Access-Control-Allow-Origin", cors->origin.c_str());
    MHD_add_response_header(r, "Vary", "Origin");
    if (cors->preflight) {
        MHD_add_response_header(r, "Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        // X-XSRF-Protected has to be listed, or a page of an allowed origin could not send the
        // header that handle demands of a POST.
        MHD_add_response_header(r, "Access-Control-Allow-Headers", "Content-Type, X-XSRF-Protected, Range");
        MHD_add_response_header(r, "Access-Control-Max-Age", "600");
    }
}

bool randomBytes(std::vector<uint8_t>* out, size_t n) {
    out->resize(n);
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    // A read may return fewer bytes than asked, so it repeats until n are in; an error or end of
    // file leaves done short and the result false.
    while (done < n) {
        const ssize_t r = ::read(fd, out->data() + done, n - done);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    ::close(fd);
    return done == n;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

void quietLog(void*, const char* fmt, va_list ap) {
    // libmicrohttpd's own complaints about clients (timeouts, resets) are
    // not the server's errors; they go to the debug log only when asked.
    if (std::getenv("VRCAM_HTTP_DEBUG") != nullptr) std::vfprintf(stderr, fmt, ap);
}

// %00 would end the decoded path early ("IMG_000001.jpg%00.txt" read as
// "IMG_000001.jpg"): such a URI stays undecoded and names nothing.
size_t unescape(void*, MHD_Connection*, char* uri) {
    // The scan runs before decoding, because MHD_http_unescape works in place and a decoded zero
    // would look like the end of the string. Returning the plain length leaves the text as it
    // came.
    for (const char* p = uri; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == '0' && p[2] == '0') return std::strlen(uri);
    }
    return MHD_http_unescape(uri);
}

// Bridges the C callback to the object: cls is the server pointer given to MHD_start_daemon.
// MHD_NO makes the library close the connection.
MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* uploadData, size_t* uploadSize, void** context) {
    return static_cast<HttpServer*>(cls)->handle(c, url, method, uploadData, uploadSize, context) == MHD_YES ? MHD_YES
                                                                                                            : MHD_NO;
}

void onCompleted(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    static_cast<HttpServer*>(cls)->completed(context);
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

OscError xsrfError() {
    return {OscErrorCode::kDisabledCommand, "POST requests need the header X-XSRF-Protected: 1"};
}

}  // namespace

HttpServer::HttpServer(HttpConfig config, CommandModel& model, MediaFolder& media, LivePreview& preview)
    : mConfig(std::move(config)), mModel(model), mMedia(media), mPreview(preview) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(std::string* error) {
    std::vector<uint8_t> opaque;
    // The seed stays in a member because the daemon is given a pointer to its bytes, which must
    // remain in place and unchanged while it runs.
    if (!randomBytes(&mNonceSeed, 32) || !randomBytes(&opaque, 16)) {
        *error = "no random bytes for the Digest nonces";
        return false;
    }
    mOpaque = hex(opaque);
    const HttpLimits& l = mConfig.limits;
    // With a thread per connection, a slow answer or a preview stream holds up only its own
    // client. MHD_USE_ITC gives the library a channel to wake its polling thread, which quiescing
    // in stop relies on.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO |
                     MHD_USE_ERROR_LOG | MHD_USE_ITC;
    if (mConfig.listen.ipv6) flags |= MHD_USE_IPv6;
    // The port argument is 0 because MHD_OPTION_SOCK_ADDR supplies both address and port.
    mDaemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &onRequest, this, MHD_OPTION_SOCK_ADDR, &mConfig.listen.addr,
        MHD_OPTION_CONNECTION_LIMIT, l.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, l.maxConnectionsPerIp,
        MHD_OPTION_CONNECTION_TIMEOUT, l.idleTimeoutSec, MHD_OPTION_CONNECTION_MEMORY_LIMIT, l.connectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this, MHD_OPTION_DIGEST_AUTH_RANDOM, mNonceSeed.size(),
        mNonceSeed.data(), MHD_OPTION_NONCE_NC_SIZE, 4096u, MHD_OPTION_EXTERNAL_LOGGER, &quietLog, nullptr,
        MHD_OPTION_UNESCAPE_CALLBACK, &unescape, nullptr,
        MHD_OPTION_END);
    if (mDaemon == nullptr) {
        *error = "cannot listen on " + mConfig.listen.host + ":" + std::to_string(mConfig.listen.port) +
                 " (in use, or not an address of this machine)";
        return false;
    }
    // When port 0 is configured the system picks a free one, so the bound port is asked for; the
    // configured value is the fallback.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(mDaemon, MHD_DAEMON_INFO_BIND_PORT);
    mPort = info ? info->port : mConfig.listen.port;
    return true;
}

void HttpServer::stop() {
    // The flag is set and the preview closed before the wait below, so that streams can end within
    // it. A second call, such as the destructor's after an explicit stop, finds mDaemon null and
    // returns.
    mStopping = true;
    mPreview.close();
    if (mDaemon == nullptr) return;
    // No new connections; what is in flight is answered (the streams end
    // with their last chunk) before the connections close.
    const int listener = MHD_quiesce_daemon(mDaemon);
    const auto until = std::chrono::steady_clock::now() + kDrainTime;
    // mInFlight counts requests, not connections, so an idle keep-alive connection does not delay
    // the stop. After five seconds the shutdown goes on even if requests are still counted.
    while (mInFlight > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MHD_stop_daemon(mDaemon);
    mDaemon = nullptr;
    // Quiescing handed the listening socket back to this code, so the library no longer closes it.
    // It is closed last, once no daemon thread can be using it.
    if (listener >= 0) ::close(listener);
}

bool HttpServer::authenticated(MHD_Connection* c, bool* stale) const {
    *stale = false;
    // Without configured credentials every client passes here, and hostAllowed does the narrowing
    // instead.
    if (!mConfig.credentials) return true;
    const Credentials& cred = *mConfig.credentials;
    char* user = MHD_digest_auth_get_username(c);
    if (user == nullptr) return false;
    // The name belongs to the library's allocator, so the comparison is kept in a bool and the
    // string freed before either return.
    const bool sameUser = cred.user == user;
    MHD_free(user);
    if (!sameUser) return false;
    // A stored HA1 is the MD5 of user, realm and password, so it fits only the realm it was made
    // with: changing kRealm makes existing digests useless, while a plain password keeps working.
    const int r = cred.ha1.empty()
                      ? MHD_digest_auth_check2(c, kRealm, cred.user.c_str(), cred.password.c_str(), kNonceTimeoutSec,
                                               MHD_DIGEST_ALG_MD5)
                      : MHD_digest_auth_check_digest2(c, kRealm, cred.user.c_str(), cred.ha1.data(), cred.ha1.size(),
                                                      kNonceTimeoutSec, MHD_DIGEST_ALG_MD5);
    // A nonce that is no longer valid is reported apart from a wrong password, so the client can
    // repeat the request with a new nonce without asking its user again.
    if (r == MHD_INVALID_NONCE) *stale = true;
    return r == MHD_YES;
}

bool HttpServer::hostAllowed(MHD_Connection* c) const {
    // Without a login, the Host header decides. A web page whose own domain name resolves to this
    // machine sends that name in Host, and so is refused.
    if (mConfig.credentials) return true;
    const char* header = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (header == nullptr) return false;
    std::string host = header;
    // Without its port: "name:port", "[v6]:port".
    const size_t close = host.rfind(']');
    const size_t colon = host.rfind(':');
    // The last colon starts a port only when it comes after any bracket: "[::1]:8080" is cut to
    // "[::1]", while "[::1]" stays whole, its last colon being inside. The brackets go next,
    // leaving "::1".
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) host = host.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == mConfig.listen.host;
}

std::string HttpServer::baseUrl(MHD_Connection* c) const {
    const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    // An empty result leaves the URLs in the answers without a host, as paths only.
    if (host == nullptr || *host == '\0') return std::string();
    const std::string h = host;
    // A host name or address with a port, nothing that could change the URL.
    const bool plain = h.size() <= 255 && std::all_of(h.begin(), h.end(), [](char ch) {
                           return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == ':' ||
                                  ch == '[' || ch == ']';
                       });
    return plain ? "http://" + h : std::string();
}

int HttpServer::handle(MHD_Connection* c, const char* url, const char* method, const char* uploadData,
                       size_t* uploadSize, void** context) {
    auto* request = static_cast<RequestContext*>(*context);
    // A null context marks the first call for a request. Setting it and raising mInFlight belong
    // together, because completed lowers the count only when it finds a context.
    if (request == nullptr) {
        // The headers are in: refuse what needs no body to be read first.
        request = new RequestContext();
        *context = request;
        ++mInFlight;
        const std::string m = method;
        Cors cors{&mConfig.corsOrigins, std::string(), m == MHD_HTTP_METHOD_OPTIONS};
        if (const char* origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin")) {
            if (std::find(mConfig.corsOrigins.begin(), mConfig.corsOrigins.end(), origin) != mConfig.corsOrigins.end())
                cors.origin = origin;
        }
        const Headers headers{&decorate, &cors};
        // Preflights are answered ahead of the Host and login checks, since browsers send them
        // without credentials; behind the login each would end in a 401 and the real request would
        // never follow.
        if (m == MHD_HTTP_METHOD_OPTIONS) {
            return queueBuffer(c, cors.origin.empty() ? MHD_HTTP_FORBIDDEN : MHD_HTTP_NO_CONTENT, std::string(),
                               "text/plain", headers);
        }
        if (!hostAllowed(c)) {
            return queueText(c, MHD_HTTP_FORBIDDEN, "this server answers to its own names only (Host)", headers);
        }
        bool stale = false;
        if (!authenticated(c, &stale)) {
            const std::string text = "authentication required\n";
            MHD_Response* r = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()),
                                                              MHD_RESPMEM_MUST_COPY);
            if (r == nullptr) return MHD_NO;
            headers.apply(r);
            // The library adds the 401 status and the Digest challenge to this response; the
            // common headers are already on it, so an allowed page can read the refusal.
            const MHD_Result ret =
                MHD_queue_auth_fail_response2(c, kRealm, mOpaque.c_str(), r, stale ? MHD_YES : MHD_NO, MHD_DIGEST_ALG_MD5);
            MHD_destroy_response(r);
            return ret;
        }
        if (m == MHD_HTTP_METHOD_POST) {
            const char* xsrf = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-XSRF-Protected");
            // A plain HTML form cannot set this header, and a script of another origin needs a
            // successful preflight first, so only pages of configured origins get a POST through.
            if (xsrf == nullptr || std::string(xsrf) != "1") {
                return queueJson(c, MHD_HTTP_FORBIDDEN, {{"state", "error"}, {"error", errorJson(xsrfError())}}, headers);
            }
            const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            // A declared length is refused before the body is sent. A body without one passes here
            // and is counted as it arrives.
            if (length != nullptr && std::strtoull(length, nullptr, 10) > mConfig.limits.maxBodyBytes) {
                return queueJson(c, MHD_HTTP_CONTENT_TOO_LARGE,
                                 {{"state", "error"},
                                  {"error", errorJson({OscErrorCode::kInvalidParameterValue,
                                                       "the request body is larger than " +
                                                           std::to_string(mConfig.limits.maxBodyBytes) + " bytes"})}},
                                 headers);
            }
        }
        // Returning MHD_YES with nothing queued asks the library to go on and deliver the body.
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        // The sum is tested before appending, so the stored body never exceeds the limit; one of
        // exactly maxBodyBytes is accepted.
        if (request->body.size() + *uploadSize > mConfig.limits.maxBodyBytes) {
            // A body without a length that grows too large: the connection
            // is closed.
            return MHD_NO;
        }
        // Setting *uploadSize to 0 reports the chunk as consumed; a rest left there would be
        // offered again.
        request->body.append(uploadData, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    // An upload size of 0 after the first call means the body is complete. A GET gets here too,
    // with an empty body.
    return answer(c, url, method, request->body);
}

void HttpServer::completed(void** context) {
    // Refused and broken-off requests end here as well, which keeps mInFlight balanced; with no
    // context nothing was counted.
    if (*context == nullptr) return;
    delete static_cast<RequestContext*>(*context);
    *context = nullptr;
    --mInFlight;
}

int HttpServer::answer(MHD_Connection* c, const std::string& url, const std::string& method, const std::string& body) {
    // Worked out anew, because the Cors of the first call went away with that call's stack frame.
    Cors cors{&mConfig.corsOrigins, std::string(), false};
    if (const char* origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin")) {
        if (std::find(mConfig.corsOrigins.begin(), mConfig.corsOrigins.end(), origin) != mConfig.corsOrigins.end())
            cors.origin = origin;
    }
    // This holds the address of cors, so later changes to cors.cacheControl reach the lambdas and
    // every call below.
    const Headers headers{&decorate, &cors};
    // HEAD takes the same path as GET; the library sends the headers and leaves out the body.
    const bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
    const bool post = method == MHD_HTTP_METHOD_POST;
    auto wrongMethod = [&](const char* allowed) {
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (r == nullptr) return MHD_NO;
        MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allowed);
        headers.apply(r);
        const MHD_Result ret = MHD_queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
        MHD_destroy_response(r);
        return ret;
    };
    auto preview = [&](const char* boundary) -> int {
        if (mPreview.viewers() >= mConfig.limits.maxPreviewViewers) {
            const OscError e{OscErrorCode::kServiceUnavailable,
                             "the live preview has " + std::to_string(mConfig.limits.maxPreviewViewers) +
                                 " viewers already"};
            return queueJson(c, httpStatusOf(e.code), {{"name", "camera.getLivePreview"}, {"state", "error"}, {"error", errorJson(e)}},
                             headers);
        }
        return queuePreviewStream(c, mPreview, boundary, mStopping, headers);
    };

    // Must come before the "/osc/" prefix test, which would otherwise demand POST for this one GET
    // endpoint.
    if (url == "/osc/info") {
        if (!get) return wrongMethod("GET");
        const OscAnswer a = mModel.info(baseUrl(c));
        return queueJson(c, a.status, a.body, headers);
    }
    if (startsWith(url, "/osc/")) {
        if (!post) return wrongMethod("POST");
        const OscAnswer a = mModel.handle(url, body, baseUrl(c));
        // The model only accepts the command; the bytes come from the preview, so the body and
        // status of its answer are not used.
        if (a.livePreview) {
            cors.cacheControl = nullptr;  // the stream sets its own
            return preview(kOscBoundary);
        }
        return queueJson(c, a.status, a.body, headers);
    }
    if (!get) return wrongMethod("GET, HEAD");
    if (url == "/preview.mjpeg") {
        cors.cacheControl = nullptr;  // the stream sets its own
        return preview(kGetBoundary);
    }
    if (startsWith(url, "/files/") || startsWith(url, "/thumbs/")) {
        cors.cacheControl = nullptr;  // the camera's files: Last-Modified
        // The offsets are the prefix lengths, 7 and 8, so "/files/IMG_000001.jpg" asks the media
        // folder for "IMG_000001.jpg".
        if (startsWith(url, "/files/")) return queueMediaFile(c, mMedia, url.substr(7), headers);
        return queueThumbnail(c, mMedia, url.substr(8), headers);
    }
    // A cache may store these but must check with the server before each reuse.
    cors.cacheControl = "no-cache";
    if (!hashedAsset(c, url)) return queueStaticFile(c, mConfig.webDir, url, headers);
    // A copy, so that the one-year lifetime applies only to a file that was found. A missing asset
    // goes out with the original headers, and its 404 is not kept for a year.
    Cors kept = cors;
    kept.cacheControl = "public, max-age=31536000, immutable";
    const Headers found{&decorate, &kept};
    return queueStaticFile(c, mConfig.webDir, url, headers, &found);
}

}  // namespace vrserver
