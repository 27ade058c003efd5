// vrcam serve: the camera as an Open Spherical Camera over HTTP, with its
// live preview, its files and the camera's page.
#include "Commands.h"
#include "Console.h"
#include "ExitCode.h"
#include "Session.h"

#include <server/AuthFile.h>
#include <server/CameraStateMachine.h>
#include <server/CommandModel.h>
#include <server/HttpServer.h>
#include <server/ListenAddress.h>
#include <server/VRCameraDevice.h>
#include <server/media/MediaFolder.h>
#include <server/preview/LivePreview.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vrcam {
namespace {

// What a bare `vrcam serve` uses. An empty authFile or web means the option was not given.
struct ServeOptions {
    std::string listen = "127.0.0.1:8080";
    std::string media = "media";
    std::string authFile;
    std::vector<std::string> cors;
    std::string web;
    unsigned idleTimeout = 15;
    unsigned maxConnections = 64;
};

// The page: beside an installed vrcam, else the build tree's.
std::string defaultWebDir() {
    char self[PATH_MAX];
    // readlink writes no terminator, so one byte is kept back for it. On failure n is -1 and the
    // build tree's page is used.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string bin = self;
        bin = bin.substr(0, bin.rfind('/'));
        // For /opt/bin/vrcam this is /opt/bin/../share/vrcamera/web; it counts only if its
        // index.html can be read.
        const std::string installed = bin + "/../share/vrcamera/web";
        if (::access((installed + "/index.html").c_str(), R_OK) == 0) return installed;
    }
    return VRCAMERA_BUILD_WEB_DIR;
}

// Options and the media folder are checked before the session opens, so a mistake there returns
// with no device installed. A run that ends normally returns kExitInterrupted, since only the
// interruption flag ends the wait.
int serve(const ServeOptions& o) {
    vrserver::HttpConfig config;
    std::string error;
    if (!vrserver::parseListenAddress(o.listen, &config.listen, &error)) {
        fail("--listen %s: %s", o.listen.c_str(), error.c_str());
        return kExitUsage;
    }
    // Credentials are optional only for an address that servesWithoutAuth accepts; otherwise the
    // command stops here.
    if (!o.authFile.empty()) {
        vrserver::Credentials credentials;
        if (!vrserver::readAuthFile(o.authFile, &credentials, &error)) {
            fail("%s", error.c_str());
            return kExitUsage;
        }
        config.credentials = credentials;
    } else if (!vrserver::servesWithoutAuth(config.listen)) {
        fail("listening on %s needs --auth-file (only 127.0.0.1 and ::1 are served without authentication)",
             o.listen.c_str());
        return kExitUsage;
    }
    config.corsOrigins = o.cors;
    config.webDir = o.web.empty() ? defaultWebDir() : o.web;
    config.limits.idleTimeoutSec = o.idleTimeout;
    config.limits.maxConnections = o.maxConnections;
    // Equal to the total, so the limit per address adds no tighter bound of its own.
    config.limits.maxConnectionsPerIp = o.maxConnections;

    auto media = vrserver::MediaFolder::open(o.media, &error);
    if (!media) {
        fail("--media %s: %s", o.media.c_str(), error.c_str());
        return kExitFailed;
    }
    Session s;
    if (!s.open()) return kExitFailed;
    bool failed = false;
    {
        // The objects in this block are destroyed in reverse order, the server first and the
        // device last, and all of them before s.close() deletes the camera that the device was
        // made from.
        vrserver::VRCameraDevice device(s.camera());
        device.setEventListener([](tovrel::camera::EventType type) {
            if (type == tovrel::camera::kServerDied) std::fprintf(stderr, "vrcam: the recorder service died\n");
            if (type == tovrel::camera::kRecordingError)
                std::fprintf(stderr, "vrcam: recording error: the file could not be written; the recording stops\n");
        });
        vrserver::LivePreview preview;
        vrserver::CameraStateMachine camera(device, *media, preview);
        // The listener refers to `camera`, which is declared after `preview` and so is destroyed
        // before it. It has to be cleared before the block ends.
        preview.setViewerListener([&camera](int) { camera.onViewersChanged(); });
        camera.start();
        vrserver::ModelConfig info;
        info.httpPort = config.listen.port;
        vrserver::CommandModel model(camera, *media, info);
        vrserver::HttpServer http(config, model, camera, *media, preview);
        if (!http.start(&error)) {
            fail("%s", error.c_str());
            failed = true;
        } else {
            // The model was built with the requested port; from here it has the one the running
            // server reports.
            model.setHttpPort(http.port());
            const bool v6 = config.listen.ipv6;
            say("listening on http://%s%s%s:%d/ (media in %s%s)", v6 ? "[" : "", config.listen.host.c_str(),
                v6 ? "]" : "", http.port(), media->dir().c_str(),
                config.credentials ? ", Digest authentication" : "");
            while (!interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            say("stopping: finishing what runs");
            // Shut down while the server is still up; only then is the server stopped.
            camera.shutdown();
            http.stop();
        }
        // Detached before `camera` goes, or a viewer change could call into a destroyed object.
        preview.setViewerListener({});
        // Needed when the server could not start, as the camera was already running; after a
        // normal stop it is a second call.
        camera.shutdown();
    }
    // Closed here and not left to the destructor, because the result decides the exit code.
    const bool closed = s.close();
    if (failed) return kExitFailed;
    return closed ? kExitInterrupted : kExitFailed;
}

}  // namespace

void addServeCommand(CLI::App& app, CommandRun* run) {
    // Shared because the options write into it during parsing, after this function has returned,
    // and the stored command reads it later still.
    auto o = std::make_shared<ServeOptions>();
    CLI::App* cmd = app.add_subcommand("serve", "serve the camera over HTTP (Open Spherical Camera API, live preview, files)");
    cmd->add_option("--listen", o->listen, "ADDR:PORT to listen on (default 127.0.0.1:8080; other addresses need --auth-file)");
    cmd->add_option("--media", o->media, "folder of the pictures and videos (default ./media; created if missing)");
    cmd->add_option("--auth-file", o->authFile,
                    "file with \"user:password\" or \"user:vrcamera:HA1\" for HTTP Digest authentication (mode 600)");
    cmd->add_option("--cors", o->cors, "an origin allowed to read the answers from a page of its own (repeatable)");
    cmd->add_option("--web", o->web, "folder of the camera's page served at / (default: the installed one)");
    cmd->add_option("--idle-timeout", o->idleTimeout, "seconds after which an idle or slow client is dropped (default 15)")
        ->check(CLI::Range(1u, 3600u));
    cmd->add_option("--max-connections", o->maxConnections, "connections served at once (default 64)")
        ->check(CLI::Range(4u, 1024u));
    // Parsing only fills in *run; nothing is served until that function is called.
    cmd->callback([o, run] { *run = [o]() -> int { return serve(*o); }; });
}

}  // namespace vrcam
