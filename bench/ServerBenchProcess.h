/*
 * Forks and execs the server, then learns its port by polling the log that the child's stdout and
 * stderr go to. start() must return true before url() gives a usable address, since the port is 0
 * until then. The curl callbacks either count or gather a response body, and post() uses the
 * gathering one.
 */
#pragma once
// The server benchmarks' `vrcam serve`: started on a free loopback port with
// a media folder, stopped with SIGINT; and a few libcurl helpers.
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace serverbench {

class ServeProcess {
public:
    explicit ServeProcess(const std::string& dir) : mDir(dir) {}
    ~ServeProcess() { stop(); }

    bool start() {
        const std::string log = mDir + "/serve.log";
        mPid = ::fork();
        if (mPid == 0) {
            FILE* out = std::freopen(log.c_str(), "w", stdout);
            (void)out;
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            const std::string media = mDir + "/media";
            ::execl(VRCAM_EXE, VRCAM_EXE, "serve", "--listen", "127.0.0.1:0", "--media", media.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string listening = "listening on http://127.0.0.1:";
        // Up to 1000 tries 20 ms apart, so about 20 seconds. A child whose exec failed is not
        // noticed early; the loop runs out.
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            const std::string s = text.str();
            const size_t at = s.find(listening);
            if (at != std::string::npos && s.find('/', at + listening.size()) != std::string::npos) {
                mPort = std::atoi(s.c_str() + at + listening.size());
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // mPid stays set, so stop() still ends and reaps the child.
        return false;
    }
    void stop() {
        // Makes a second stop() harmless, and keeps kill() from getting 0 or -1, which address
        // whole groups of processes.
        if (mPid <= 0) return;
        ::kill(mPid, SIGINT);
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mPid = -1;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }

private:
    std::string mDir;
    pid_t mPid = -1;
    int mPort = 0;
};

inline size_t discard(char*, size_t size, size_t n, void* counter) {
    *static_cast<uint64_t*>(counter) += size * n;
    // libcurl aborts the transfer if the callback returns any other count.
    return size * n;
}

inline size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A POST with X-XSRF-Protected: 1 on a reused handle; the answer's body.
inline std::string post(CURL* curl, const std::string& url, const std::string& body) {
    std::string answer;
    struct curl_slist* headers = curl_slist_append(nullptr, "X-XSRF-Protected: 1");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl does not copy the body, so it must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The result is not checked: after a failed transfer the answer is empty or partial.
    curl_easy_perform(curl);
    // Only after the transfer, which reads the list. The handle keeps the old pointers, so its
    // next user must set its own headers and write target, as post() does.
    curl_slist_free_all(headers);
    return answer;
}

}  // namespace serverbench
