#pragma once
// What the live tests share: free loopback ports, programs run in the
// background (vrcam, nginx, ffmpeg) with their output in a file, an nginx
// RTMP server of the test's own, and what ffprobe and ffmpeg read back.
#include "TempDir.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace livetest {

inline const std::string kVrcam = VRCAM_EXE;

// A loopback port that was free a moment ago.
int freePort(bool udp = false);
// Waits (up to `seconds`) until something accepts TCP connections on the port.
bool waitForListener(int port, double seconds);
// The same without connecting (for a listener that takes one connection
// only): until the kernel lists a loopback TCP socket listening there.
bool waitForListeningSocket(int port, double seconds);

// A shell command in the background, its output in `log`.
class Process {
public:
    Process(const std::string& command, const std::string& log);
    ~Process();
    // The exit code, or -1 when it did not end within `seconds` (it is
    // killed then).
    int wait(double seconds);
    void kill(int signal);
    std::string output() const { return vrtest::readFile(mLog); }

private:
    pid_t mPid = -1;
    int mStatus = -1;
    std::string mLog;
};

// nginx with the RTMP module, as a single process of the test's own.
class RtmpServer {
public:
    RtmpServer(const vrtest::TempDir& dir, int port);
    ~RtmpServer();
    bool start();
    void killHard();  // SIGKILL, as a crash would end it
    std::string url(const std::string& key) const;

private:
    std::string mDir;
    int mPort;
    int mStarts = 0;
    std::unique_ptr<Process> mProcess;
};

// One video packet as ffprobe reads it.
struct VideoPacket {
    double time;
    double size;
    bool key;
};
std::vector<VideoPacket> videoPackets(const std::string& file);
// codec_name=...|codec_type=... of each stream.
std::string streamsOf(const std::string& file);
// What ffmpeg says while decoding the whole file (empty: decoded cleanly).
std::string decodeErrors(const std::string& file);
// The number after `prefix` in `text` (NaN when absent).
double numberAfter(const std::string& text, const std::string& prefix);

}  // namespace livetest
