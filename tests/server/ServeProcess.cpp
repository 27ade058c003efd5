/*
 * Starts `vrcam serve` as a child process, learns its address from its log, ends it and talks to
 * it over HTTP. start() forks and polls the log until the listening line appears; only then are
 * the host and port behind url() set, so requests have to come after it. mPid carries the life of
 * the child: positive while it has not been reaped, negative afterwards, with an early exit status
 * packed into it for waitExit(). The request helpers all end in http(), which makes one new
 * libcurl handle per call, so several threads can use them at once.
 */
#include "ServeProcess.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>

namespace vrtest {
namespace {

const std::string kVrcam = VRCAM_EXE;

// Built before main() and so before a test thread can call http(): curl_global_init is not
// thread-safe in every build of libcurl.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
};
CurlGlobal gCurl;

// libcurl delivers a body in pieces without a terminating zero, hence the append with a length.
// Returning anything but the full size would abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    static_cast<HttpResult*>(user)->body.append(data, size * n);
    return size * n;
}

// Called once per header line. The status line and the blank last line have no colon and are
// skipped. A repeated name keeps its last value, also across the two answers of a Digest exchange.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    std::string line(data, size * n);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<HttpResult*>(user)->headers[name] = value;
    }
    return size * n;
}

}  // namespace

ServeProcess::ServeProcess(Options options) : mOptions(std::move(options)) {}

ServeProcess::~ServeProcess() {
    // mPid is positive only until the child is reaped, so the signal cannot hit a foreign process
    // that got the same number. waitpid then leaves no zombie behind.
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        int status = 0;
        ::waitpid(mPid, &status, 0);
    }
}

std::string ServeProcess::log() const { return readFile(mDir.file("serve.log")); }

bool ServeProcess::start() {
    std::vector<std::string> args = {kVrcam,  "serve", "--listen", mOptions.listen, "--media", mediaDir(),
                                     "--web", mDir.makeDir("web")};
    args.insert(args.end(), mOptions.args.begin(), mOptions.args.end());
    mPid = ::fork();
    if (mPid < 0) return false;
    if (mPid == 0) {
        // From here to execv this is the child. Its stdout goes to the log and stderr is made a
        // copy of it, so error messages can be found there too.
        FILE* out = std::freopen(mDir.file("serve.log").c_str(), "w", stdout);
        (void)out;
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        if (mOptions.fileSizeLimit > 0) {
            // With the signal ignored, which lasts across execv, a write past the limit fails with
            // EFBIG; by default SIGXFSZ would kill the server.
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit r {};
            getrlimit(RLIMIT_FSIZE, &r);
            r.rlim_cur = mOptions.fileSizeLimit;
            setrlimit(RLIMIT_FSIZE, &r);
        }
        std::vector<char*> argv;
        // These pointers lead into the strings of `args`, which must stay unchanged until execv.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(kVrcam.c_str(), argv.data());
        ::_exit(127);
    }
    const std::string listening = "listening on http://";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = log();
        const size_t at = text.find(listening);
        const size_t end = at == std::string::npos ? at : text.find('/', at + listening.size());
        if (end != std::string::npos) {
            const std::string hostPort = text.substr(at + listening.size(), end - at - listening.size());
            const size_t colon = hostPort.rfind(':');
            mHost = hostPort.substr(0, colon);
            if (mHost == "0.0.0.0") mHost = "127.0.0.1";
            mPort = std::atoi(hostPort.c_str() + colon + 1);
            return true;
        }
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) == mPid) {
            // The child is reaped here, so its status has to be kept: exit status 2 is stored as
            // -3, from which waitExit() gets 3 - 1 = 2 again.
            mPid = -(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) - 1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Silent but still running: mPid stays positive, so waitExit() can go on waiting and the
    // destructor will kill it.
    return false;
}

int ServeProcess::waitExit(int timeoutMs) {
    if (mPid < -1) return -mPid - 1;  // ended during start()
    if (mPid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

int ServeProcess::stop(int sig) {
    // A child already reaped gets no signal.
    if (mPid > 0) ::kill(mPid, sig);
    return waitExit(30000);
}

std::string HttpResult::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// A body that is not JSON gives a discarded value, not an exception from the parser.
nlohmann::json HttpResult::json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpResult http(const HttpRequest& request) {
    HttpResult result;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Without NOBODY, libcurl would wait for the body that an answer to HEAD announces but does
    // not carry.
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (request.method == "POST" || !request.body.empty()) {
        // libcurl does not copy these bytes; `request` has to live until the transfer is done,
        // which it does here. The explicit size also allows zero bytes and an empty POST.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    struct curl_slist* headers = nullptr;
    for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    // An empty Expect removes the header, so libcurl sends a large body without first waiting for
    // a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!request.userPassword.empty()) {
        // With Digest alone allowed, libcurl first asks without the password, then answers the
        // server's challenge; the status kept is that of the last answer.
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
        curl_easy_setopt(curl, CURLOPT_USERPWD, request.userPassword.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
    result.curlCode = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

HttpResult get(const std::string& url, std::vector<std::string> headers) {
    HttpRequest r;
    r.url = url;
    r.headers = std::move(headers);
    return http(r);
}

HttpResult postJson(const std::string& url, const nlohmann::json& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    // null means no body at all, not the JSON text "null".
    r.body = body.is_null() ? std::string() : body.dump();
    r.headers = {"X-XSRF-Protected: 1", "Content-Type: application/json;charset=utf-8"};
    return http(r);
}

HttpResult execute(const ServeProcess& s, const std::string& name, const nlohmann::json& params) {
    nlohmann::json body = {{"name", name}};
    if (!params.is_null()) body["parameters"] = params;
    return postJson(s.url("/osc/commands/execute"), body);
}

HttpResult waitDone(const ServeProcess& s, const std::string& id, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    HttpResult r;
    // On a timeout the last answer is returned, still inProgress, so the caller has to look at the
    // state.
    while (std::chrono::steady_clock::now() < deadline) {
        r = postJson(s.url("/osc/commands/status"), {{"id", id}});
        if (r.json().value("state", "") != "inProgress") return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
}

std::string recordingProblems(const nlohmann::json& results, const std::string& mp4) {
    const nlohmann::json& f = results["_frames"];
    const DecodedVideo v = decodedVideo(mp4);
    std::ostringstream out;
    // The defaults here and in the next check are chosen to fail: a missing count reads as one
    // frame refused, or as one delivered and none written.
    if (f.value("refused", 1) != 0) out << "frames refused: " << f << "; ";
    if (f.value("written", 0) + f.value("afterStop", 0) != f.value("delivered", 1))
        out << "frames delivered but not written: " << f << "; ";
    if (v.frames != f.value("written", 0.0)) out << v.frames << " frames decoded of " << f << "; ";
    if (v.timesSec.size() < 15) out << "only " << v.timesSec.size() << " decoded frames with a time; ";
    // The decoded times step by whole frames of the camera's 30 fps (give or
    // take the exposure's change, as times are mid-exposure); a step of
    // several is frames the camera skipped, which it must have counted.
    const double frame = 1.0 / 30;
    uint64_t missing = 0;
    for (size_t i = 1; i < v.timesSec.size(); ++i) {
        const double step = v.timesSec[i] - v.timesSec[i - 1];
        // A step of 0.100 s rounds to 3 frames, of which 2 are missing. One of 0.040 s rounds to 1
        // but is 6.7 ms off, more than the 5 ms allowed, and is reported without being counted as
        // a gap.
        const long long frames = std::llround(step / frame);
        if (frames < 1 || std::fabs(step - static_cast<double>(frames) * frame) > 0.005) {
            out << "frame " << i << " comes " << step << " s after the one before; ";
            continue;
        }
        missing += static_cast<uint64_t>(frames - 1);
    }
    // Fewer gaps than skipped frames are fine: one skipped before the first or after the last
    // decoded frame leaves no gap to see.
    if (missing > f.value("skippedByCamera", 0u))
        out << missing << " frame times missing between " << v.frames << " decoded frames, "
            << f.value("skippedByCamera", 0) << " skipped by the camera; ";
    return out.str();
}

}  // namespace vrtest
