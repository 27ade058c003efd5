#pragma once
// A real `vrcam serve` on a free loopback port for one test, and a libcurl
// client for it.
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "DecodedVideo.h"
#include "TempDir.h"

namespace vrtest {

class ServeProcess {
public:
    struct Options {
        std::string listen = "127.0.0.1:0";
        std::vector<std::string> args;  // more options of vrcam serve
        rlim_t fileSizeLimit = 0;       // RLIM_INFINITY when 0
        bool expectStart = true;
    };
    explicit ServeProcess(Options options);
    ServeProcess() : ServeProcess(Options()) {}
    ~ServeProcess();  // SIGKILL if still running

    // Starts and waits for the "listening on" line (false: it ended or said
    // nothing within 20 s; exitCode() then tells).
    bool start();
    // SIGINT (or `sig`) and the exit status (128 + signal when killed), at
    // most 30 s later.
    int stop(int sig = 2);
    int waitExit(int timeoutMs);
    pid_t pid() const { return mPid; }

    std::string base() const { return "http://" + mHost + ":" + std::to_string(mPort); }
    std::string url(const std::string& path) const { return base() + path; }
    const std::string& host() const { return mHost; }
    int port() const { return mPort; }
    std::string mediaDir() const { return mDir.file("media"); }
    const TempDir& dir() const { return mDir; }
    std::string log() const;

private:
    Options mOptions;
    TempDir mDir;
    pid_t mPid = -1;
    std::string mHost;
    int mPort = 0;
};

struct HttpResult {
    long status = 0;  // 0: no answer (connection failed or closed)
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    int curlCode = 0;
    nlohmann::json json() const;
    // The header's value; empty when absent.
    std::string header(const std::string& lowerCaseName) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::string> headers;
    std::string userPassword;  // Digest authentication when set
    long timeoutMs = 15000;
};

HttpResult http(const HttpRequest& request);
HttpResult get(const std::string& url, std::vector<std::string> headers = {});
// A POST with X-XSRF-Protected: 1 and a JSON body.
HttpResult postJson(const std::string& url, const nlohmann::json& body);
// POST /osc/commands/execute {"name": name, "parameters": params}.
HttpResult execute(const ServeProcess& s, const std::string& name, const nlohmann::json& params = nullptr);
// Polls /osc/commands/status until the command is no longer inProgress
// (at most `timeoutMs`); the last answer.
HttpResult waitDone(const ServeProcess& s, const std::string& id, int timeoutMs = 20000);

// What is wrong with a finished recording, from camera.stopCapture's results
// and its file as decoded (empty: nothing): every frame the camera delivered
// before the stop began is in the file, none refused, and the decoded frames'
// times step by the camera's 30 fps, with no gap the camera did not count as
// skipped.
std::string recordingProblems(const nlohmann::json& stopResults, const std::string& mp4);

}  // namespace vrtest
