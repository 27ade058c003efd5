/*
 * Runs real programs for the live tests and reads back what they received. Ports come from the
 * kernel, and two polling waits tell when a server listens on one. Process starts a shell command
 * in a process group of its own and later reaps or kills it; RtmpServer builds on it to start,
 * kill and restart nginx on one fixed port. The remaining functions run ffprobe or ffmpeg on a
 * recorded file and turn the output into values that tests compare.
 */
#include "LiveTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

namespace livetest {


// Port 0 in the bind lets the kernel choose, and getsockname reads its choice back. The socket is
// closed before returning, so nothing reserves the port and the caller should use it soon. A
// failure returns 0.
int freePort(bool udp) {
    const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

bool waitForListener(int port, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(fd);
        // Each try is a real connection, closed at once, so the server briefly sees a client.
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool waitForListeningSocket(int port, double seconds) {
    // /proc/net/tcp: "sl local_address rem_address st ...", addresses in
    // hex, state 0A for a listening socket.
    char local[32];
    std::snprintf(local, sizeof(local), "0100007F:%04X", port);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::istringstream table(vrtest::readFile("/proc/net/tcp"));
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, address, remote, state;
            fields >> slot >> address >> remote >> state;
            if (address == local && state == "0A") return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The appended redirection covers only the last command of a list, and the log path must not hold
// a single quote.
Process::Process(const std::string& command, const std::string& log) : mLog(log) {
    mPid = ::fork();
    if (mPid == 0) {
        ::setpgid(0, 0);
        const std::string line = command + " > '" + log + "' 2>&1";
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

Process::~Process() {
    // Reaps a program that has ended and kills one still running, so neither outlives its test.
    if (mPid > 0 && mStatus == -1) wait(0);
}

int Process::wait(double seconds) {
    if (mPid <= 0) return -1;
    // Already reaped: answers from the stored status. After a timeout returned -1, a second call
    // gives 137 (128 + SIGKILL's 9).
    if (mStatus != -1) return WIFEXITED(mStatus) ? WEXITSTATUS(mStatus) : 128 + WTERMSIG(mStatus);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        // Polled before the deadline is checked, so wait(0) still collects a program that has
        // already ended.
        if (::waitpid(mPid, &status, WNOHANG) == mPid) {
            mStatus = status;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-mPid, SIGKILL);  // its own process group: the shell and what it started
    ::waitpid(mPid, &mStatus, 0);
    return -1;
}

void Process::kill(int signal) {
    // Once reaped, the pid may belong to another process, so no signal goes out then.
    if (mPid > 0 && mStatus == -1) ::kill(-mPid, signal);
}

RtmpServer::RtmpServer(const vrtest::TempDir& dir, int port) : mDir(dir.makeDir("nginx")), mPort(port) {
    // Written once, so every restart keeps the same port and error log, which tests search for the
    // stream key.
    vrtest::writeFile(mDir + "/nginx.conf",
                      "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                      "master_process off;\n"
                      "error_log " + mDir + "/error.log info;\n"
                      "events { worker_connections 64; }\n"
                      "rtmp { server { listen 127.0.0.1:" + std::to_string(port) +
                      "; application live { live on; wait_key on; wait_video on; } } }\n");
}

RtmpServer::~RtmpServer() { killHard(); }

bool RtmpServer::start() {
    // The new process starts before the assignment destroys the old one, so call killHard() before
    // starting again, or the old nginx still holds the port. The counter gives each run its own
    // log.
    mProcess = std::make_unique<Process>("exec /usr/sbin/nginx -p '" + mDir + "' -c '" + mDir +
                                             "/nginx.conf' -g 'daemon off; pid " + mDir + "/nginx.pid;'",
                                         mDir + "/run" + std::to_string(++mStarts) + ".log");
    return waitForListener(mPort, 5);
}

void RtmpServer::killHard() {
    if (!mProcess) return;
    mProcess->kill(SIGKILL);
    // Reaping before the return means nginx is gone when start() follows.
    mProcess->wait(5);
    mProcess.reset();
}

std::string RtmpServer::url(const std::string& key) const {
    return "rtmp://127.0.0.1:" + std::to_string(mPort) + "/live/" + key;
}

std::vector<VideoPacket> videoPackets(const std::string& file) {
    const auto r = vrtest::runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size,flags "
                                      "-of csv=p=0 '" + file + "'");
    std::vector<VideoPacket> packets;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        double t = 0, size = 0;
        char flags[8] = {};
        // A line such as 0.033,5120,K__ becomes {0.033, 5120, true}. Lines lacking a numeric time
        // or size are dropped.
        if (std::sscanf(line.c_str(), "%lf,%lf,%7s", &t, &size, flags) == 3) packets.push_back({t, size, flags[0] == 'K'});
    }
    return packets;
}

std::string streamsOf(const std::string& file) {
    return vrtest::runCommand("ffprobe -v error -show_entries stream=codec_name,codec_type,sample_rate,channels "
                              "-of compact=p=0:nk=0 '" + file + "'")
        .output;
}

std::string decodeErrors(const std::string& file) {
    // The frames keep their own times (-enc_time_base -1): a frame rate that
    // ffmpeg guessed from a few jittery times at the start would otherwise
    // round two frames onto one tick and call it an error.
    const auto r = vrtest::runCommand("ffmpeg -nostdin -v error -i '" + file + "' -enc_time_base -1 -f null - 2>&1");
    // The exit code is put in front so that a failure without any message still differs from the
    // empty string.
    return r.exitCode == 0 ? r.output : "exit " + std::to_string(r.exitCode) + ": " + r.output;
}

double numberAfter(const std::string& text, const std::string& prefix) {
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return std::nan("");
    // Reads from the first match and stops at the first character that is no number; text without
    // a number there gives 0.
    return std::atof(text.c_str() + at + prefix.size());
}

}  // namespace livetest
