// The OSC command model on a stand-in camera: the first byte picks the
// endpoint, the rest is the request body. Every answer must be a JSON object
// with an HTTP status of the API, and the state must stay readable.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../server/FakeCameraDevice.h"
#include "server/CameraStateMachine.h"
#include "server/CommandModel.h"

namespace {

struct Camera {
    std::string dir;
    std::unique_ptr<vrserver::MediaFolder> media;
    vrserver::LivePreview preview;
    vrtest::FakeCameraDevice device;
    std::unique_ptr<vrserver::CameraStateMachine> camera;
    std::unique_ptr<vrserver::CommandModel> model;

    Camera() {
        char tmpl[] = "/tmp/osc_fuzz_XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::string error;
        media = vrserver::MediaFolder::open(dir + "/media", &error);
        if (!media) std::abort();
        camera = std::make_unique<vrserver::CameraStateMachine>(device, *media, preview);
        vrserver::ModelConfig config;
        config.maxWait = std::chrono::milliseconds(0);
        model = std::make_unique<vrserver::CommandModel>(*camera, *media, config);
    }
    ~Camera() {
        camera->shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Camera& camera() {
    static Camera c;
    return c;
}

const char* kEndpoints[] = {"/osc/info", "/osc/state", "/osc/checkForUpdates", "/osc/commands/execute",
                            "/osc/commands/status", "/osc/nothing"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Camera& c = camera();
    const std::string endpoint = kEndpoints[data[0] % (sizeof kEndpoints / sizeof kEndpoints[0])];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const vrserver::OscAnswer a = c.model->handle(endpoint, body, "http://127.0.0.1:8080");
    if (!a.livePreview) {
        if (!a.body.is_object()) std::abort();
        if (a.status != 200 && a.status != 400 && a.status != 403 && a.status != 503) std::abort();
        if (a.status != 200 && !a.body.contains("error")) std::abort();
        // Answers go out as JSON text whatever the request held.
        (void)a.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (!c.model->handle("/osc/state", "", "").body.contains("fingerprint")) std::abort();
    return 0;
}
