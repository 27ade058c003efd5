#pragma once
// The HTTP front: libmicrohttpd with a thread per connection (capped), Digest
// authentication when configured, X-XSRF-Protected on POSTs, CORS for the
// configured origins, limits on bodies, headers, connections and idle time;
// the OSC endpoints through the command model, files, thumbnails, the live
// preview and the page's static files.
#include "server/AuthFile.h"
#include "server/CameraStateMachine.h"
#include "server/CommandModel.h"
#include "server/ListenAddress.h"
#include "server/media/MediaFolder.h"
#include "server/preview/LivePreview.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace vrserver {

struct HttpLimits {
    unsigned maxConnections = 64;
    unsigned maxConnectionsPerIp = 48;
    unsigned idleTimeoutSec = 15;        // idle and slow clients are dropped after this
    size_t maxBodyBytes = 64 * 1024;     // 413 beyond
    size_t connectionMemory = 64 * 1024; // request line and headers must fit (431 beyond)
    int maxPreviewViewers = 4;           // 503 beyond
};

struct HttpConfig {
    ListenAddress listen;
    std::optional<Credentials> credentials;  // every request must authenticate when set
    std::vector<std::string> corsOrigins;
    std::string webDir;
    HttpLimits limits;
};

class HttpServer {
public:
    HttpServer(HttpConfig config, CommandModel& model, CameraStateMachine& camera, MediaFolder& media,
               LivePreview& preview);
    ~HttpServer();  // stop()

    bool start(std::string* error);
    int port() const { return mPort; }
    // Ends the preview streams, answers what is in flight, closes.
    void stop();

    // For libmicrohttpd's callbacks.
    int handle(MHD_Connection* c, const char* url, const char* method, const char* uploadData, size_t* uploadSize,
               void** context);
    void completed(void** context);

private:
    bool authenticated(MHD_Connection* c, bool* stale) const;
    // Without authentication only this machine's names of the server are
    // answered, so that a page whose name was made to point here (DNS
    // rebinding) cannot drive the camera.
    bool hostAllowed(MHD_Connection* c) const;
    int answer(MHD_Connection* c, const std::string& url, const std::string& method, const std::string& body);
    std::string baseUrl(MHD_Connection* c) const;

    const HttpConfig mConfig;
    CommandModel& mModel;
    CameraStateMachine& mCamera;
    MediaFolder& mMedia;
    LivePreview& mPreview;
    MHD_Daemon* mDaemon = nullptr;
    int mPort = 0;
    std::string mOpaque;
    std::vector<uint8_t> mNonceSeed;
    std::atomic<bool> mStopping{false};
    std::atomic<int> mInFlight{0};  // requests begun and not completed
};

}  // namespace vrserver
