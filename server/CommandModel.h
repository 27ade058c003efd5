#pragma once
// The OSC API without HTTP: an endpoint and a JSON request in, an HTTP status
// and a JSON answer out. The HTTP front and the fuzz target drive it.
#include "server/CameraStateMachine.h"
#include "server/CommandRecords.h"
#include "server/JsonBody.h"
#include "server/OscError.h"
#include "server/media/MediaFolder.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>

namespace vrserver {

struct OscAnswer {
    int status = 200;
    nlohmann::json body;
    // camera.getLivePreview accepted: the front streams the preview instead.
    bool livePreview = false;
};

struct ModelConfig {
    std::string serialNumber = "00000001";
    int httpPort = 80;
    // Long polls hold at most this long.
    std::chrono::milliseconds maxWait{60000};
};

class CommandModel {
public:
    // listFiles returns at most this many entries (fewer with thumbnails).
    static constexpr int kMaxEntries = 100;
    static constexpr int kMaxEntriesWithThumbnails = 20;
    static constexpr int kMaxThumbSize = 1024;
    static constexpr int kPreviewThumbSize = 256;
    // checkForUpdates' throttleTimeout: clients wait this long between polls.
    // Short enough that a second change soon after a first reaches other pages
    // well within a second; not 0, so that a client polling without a
    // waitTimeout (answered at once) asks at most twice a second.
    static constexpr double kThrottleSeconds = 0.5;

    CommandModel(CameraStateMachine& camera, MediaFolder& media, ModelConfig info);

    // `endpoint` is the path ("/osc/info", "/osc/state", ...); `baseUrl`
    // ("http://host:port", or empty) prefixes the URLs of files.
    OscAnswer handle(const std::string& endpoint, const std::string& body, const std::string& baseUrl);

    OscAnswer info(const std::string& baseUrl) const;
    // The port the front listens on, once it is known.
    void setHttpPort(int port) { mHttpPort = port; }
    OscAnswer state(const std::string& baseUrl);
    OscAnswer checkForUpdates(const nlohmann::json& request);
    OscAnswer execute(const nlohmann::json& request, const std::string& baseUrl);
    OscAnswer status(const nlohmann::json& request);

    // The name of a file from a fileUrl ("http://host/files/NAME" or
    // "/files/NAME"); empty when it does not point at a file of ours.
    static std::string nameOfFileUrl(const std::string& url);

private:
    OscAnswer takePicture(const nlohmann::json& params, const std::string& baseUrl);
    OscAnswer startCapture(const nlohmann::json& params);
    OscAnswer stopCapture(const nlohmann::json& params, const std::string& baseUrl);
    OscAnswer listFiles(const nlohmann::json& params, const std::string& baseUrl);
    OscAnswer deleteFiles(const nlohmann::json& params);
    OscAnswer setOptions(const nlohmann::json& params);
    OscAnswer getOptions(const nlohmann::json& params);
    OscAnswer reset(const nlohmann::json& params);

    CameraStateMachine& mCamera;
    MediaFolder& mMedia;
    const ModelConfig mInfo;
    std::atomic<int> mHttpPort;
    const std::chrono::steady_clock::time_point mStarted;
    CommandRecords mRecords;
    JsonLimits mLimits;
};

}  // namespace vrserver
