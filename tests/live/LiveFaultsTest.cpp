// vrcam live when things go wrong: bad targets, servers that are not there
// or go away, a viewer or a pipe reader that leaves. Each with its exit code
// and what vrcam says.
#include "LiveTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace livetest;
using Clock = std::chrono::steady_clock;

const std::string kLive = "'" + kVrcam + "' live --size 640x320 --preview 320x160 ";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A TCP port held by the test, so that vrcam cannot listen there.
class BusyPort {
public:
    BusyPort() {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(mFd, 1) == 0 &&
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            mPort = ntohs(a.sin_port);
        }
    }
    ~BusyPort() { ::close(mFd); }
    int port() const { return mPort; }

private:
    int mFd = -1;
    int mPort = 0;
};

// Invocations that end by themselves: the exit code, a text that must be in
// the output, one that must not, and a bound on how long the run took.
TEST(LiveOutputs, TargetsAndFaultsGetTheirExitCodeAndMessage) {
    vrtest::TempDir dir;
    BusyPort busy;
    ASSERT_NE(0, busy.port());
    const std::string busyPort = std::to_string(busy.port());
    const std::string noServer = std::to_string(freePort());
    const struct {
        std::string args;
        int exitCode;
        std::string said;
        std::string notSaid;
        double maxSeconds;
    } cases[] = {
        {"-o rtmp://127.0.0.1/live", 2, "an RTMP target is rtmp://HOST[:PORT]/APP/KEY", "", 10},
        {"-o rtmp://127.0.0.1:0/live/key", 2, "the port must be a number from 1 to 65535", "", 10},
        {"-o srt://127.0.0.1:70000", 2, "an SRT target is srt://HOST:PORT", "", 10},
        {"-o 'srt://127.0.0.1:9000?mode=rendezvous'", 2, "mode must be caller or listener", "", 10},
        {"-o 'srt://127.0.0.1:9000?latency=fast'", 2, "latency must be a whole number of microseconds", "", 10},
        {"-o http://127.0.0.1:8000/live", 2, "must be udp://HOST:PORT, tcp://HOST:PORT", "", 10},
        {"--rtsp 0", 2, "--rtsp: must be [ADDR:]PORT[/PATH]", "", 10},
        {"--rtsp 8554/", 2, "the path must be /NAME", "", 10},
        {"--reconnect -1", 2, "--reconnect: must be a whole number from 0 to 1000", "", 10},
        // Nothing listens: the first connection fails at once, the key unshown.
        {"-o rtmp://127.0.0.1:" + noServer + "/live/s3cret", 1,
         "cannot open rtmp://127.0.0.1:" + noServer + "/live/***: Connection refused", "s3cret", 15},
        {"-o 'srt://127.0.0.1:" + noServer + "?passphrase=verysecret1'", 1, "cannot open srt://127.0.0.1:" + noServer,
         "verysecret1", 15},
        {"-o tcp://127.0.0.1:" + busyPort, 1, "cannot listen on 127.0.0.1:" + busyPort + ": Address already in use", "",
         15},
        {"--rtsp " + busyPort, 1, "cannot serve RTSP at rtsp://127.0.0.1:" + busyPort + "/live", "", 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto start = Clock::now();
        const auto run = vrtest::runCommand("cd '" + dir.path() + "' && " + kLive + "-t 3s " + c.args);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.output;
        EXPECT_NE(std::string::npos, run.output.find(c.said)) << run.output;
        if (!c.notSaid.empty()) {
            EXPECT_EQ(std::string::npos, run.output.find(c.notSaid)) << run.output;
        }
        EXPECT_LT(secondsSince(start), c.maxSeconds);
    }
}

// nginx keeps a key for the publisher that has it: a second one is refused
// (NetStream.Publish.BadName) and vrcam ends with exit 1 and a message that
// does not show the key; the first publisher streams on.
TEST(LiveOutputs, ASecondPublisherOfTheSameKeyIsRefused) {
    vrtest::TempDir dir;
    RtmpServer nginx(dir, freePort());
    ASSERT_TRUE(nginx.start());
    const std::string url = nginx.url("sh4red-k3y");
    Process first(kLive + "-t 6s -o " + url, dir.file("first.log"));
    // A player's probe returns once the stream is published.
    const auto probe = vrtest::runCommand("timeout 10 ffprobe -v error -show_entries stream=codec_type '" + url + "'");
    ASSERT_EQ(0, probe.exitCode) << probe.output << first.output();
    const auto start = Clock::now();
    const auto second = vrtest::runCommand(kLive + "-t 3s -o " + url + " 2>&1");
    EXPECT_EQ(1, second.exitCode) << second.output;
    EXPECT_NE(std::string::npos,
              second.output.find("cannot open " + url.substr(0, url.rfind('/') + 1) +
                                 "***: the server refused the stream (NetStream.Publish.BadName"))
        << second.output;
    EXPECT_EQ(std::string::npos, second.output.find("sh4red-k3y")) << second.output;
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(0, first.wait(15)) << first.output();
    EXPECT_EQ(std::string::npos, first.output().find("the connection was lost")) << first.output();
}

// A pipe whose reader closes ends the run at once, with exit 1.
TEST(LiveOutputs, AClosedPipeEndsTheRunAtOnce) {
    const auto start = Clock::now();
    const auto run =
        vrtest::runCommand("((" + kLive + "-t 30s -o -; echo \"vrcam=$?\" >&2) | head -c 200000 >/dev/null) 2>&1");
    EXPECT_NE(std::string::npos, run.output.find("vrcam=1")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("error: standard output was closed by its reader (Broken pipe)"))
        << run.output;
    EXPECT_LT(secondsSince(start), 15.0) << "the run went on after its reader left";
}

// Until interrupted (-t 0) there is no bit-rate change: the summary gives one
// rate, not one "after the change".
TEST(LiveOutputs, WithoutAChangeTheSummaryGivesOneRate) {
    vrtest::TempDir dir;
    Process cam(kLive + "-t 0 -o '" + dir.file("until.ts") + "'", dir.file("cam.log"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cam.kill(SIGINT);
    EXPECT_EQ(130, cam.wait(15)) << cam.output();
    const std::string said = cam.output();
    EXPECT_NE(std::string::npos, said.find("kbit/s (no bit-rate change)")) << said;
    EXPECT_EQ(std::string::npos, said.find("after the change")) << said;
    EXPECT_EQ(std::string::npos, said.find("kbit/s after")) << said;
    EXPECT_EQ("", decodeErrors(dir.file("until.ts")));
}

// A TCP viewer that leaves frees the listener: the next one gets a stream
// that starts at a key frame, and the run succeeds.
TEST(LiveOutputs, TheNextTcpViewerGetsTheStream) {
    vrtest::TempDir dir;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(freePort());
    Process cam(kLive + "-t 6s -o " + url, dir.file("cam.log"));
    const std::string first = dir.file("first.ts"), second = dir.file("second.ts");
    auto viewer = [&](const std::string& file, double seconds) {
        // vrcam may not listen yet: a few tries.
        return vrtest::runCommand("for i in $(seq 50); do timeout 10 ffmpeg -nostdin -v error -i " + url + " -t " +
                                  std::to_string(seconds) + " -c copy -y '" + file + "' && break; sleep 0.1; done");
    };
    viewer(first, 1.0);
    const auto second_ = viewer(second, 2.0);
    EXPECT_EQ(0, second_.exitCode) << second_.output;
    ASSERT_EQ(0, cam.wait(20)) << cam.output();
    const std::string said = cam.output();
    EXPECT_NE(std::string::npos, said.find(": the viewer left (")) << said;
    EXPECT_NE(std::string::npos, said.find(": a viewer connected after ")) << said;
    EXPECT_NE(std::string::npos, said.find(": 2 viewers in turn")) << said;
    EXPECT_EQ("", decodeErrors(second));
    const auto packets = videoPackets(second);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key);
    EXPECT_GT(packets.back().time - packets.front().time, 1.5);
}

// A viewer that connects and then reads nothing: the camera's callbacks go
// on (every buffer is delivered and counted), the full queue drops and
// counts, and the viewer is let go once it has taken nothing for 5 s.
TEST(LiveOutputs, AViewerThatStopsReadingNeitherBlocksTheCameraNorTheRun) {
    vrtest::TempDir dir;
    const int port = freePort();
    Process cam(kLive + "-t 10s -o tcp://127.0.0.1:" + std::to_string(port), dir.file("cam.log"));
    ASSERT_TRUE(waitForListener(port, 10));  // that connection was the first viewer, gone at once
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The listener may still be busy with the first viewer: a few tries.
    bool connected = false;
    for (int i = 0; i < 50 && !connected; ++i) {
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(connected);
    const int code = cam.wait(30);
    ::close(fd);
    ASSERT_EQ(0, code) << cam.output();
    const std::string said = cam.output();
    EXPECT_NE(std::string::npos, said.find(": the viewer left (it took no data for 5 s)")) << said;
    EXPECT_GT(numberAfter(said, "first key frame), "), 0) << "dropped by a full send queue: " << said;
    // 10 s at 30 fps reached the callbacks, however the network fared.
    EXPECT_GT(numberAfter(said, "live video: "), 270) << said;
}

// The server goes away for good: with --reconnect 0 the run ends at once,
// with --reconnect 2 after two attempts (0.5 s and 1 s apart); exit 1 both.
TEST(LiveOutputs, AServerThatStaysAwayEndsTheRun) {
    const struct {
        const char* reconnect;
        const char* said;
        double maxSecondsAfterLoss;
    } cases[] = {
        {"0", "the connection was lost (", 2.0},
        {"2", "gave up after 2 reconnect attempts (Connection refused)", 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reconnect);
        vrtest::TempDir dir;
        RtmpServer nginx(dir, freePort());
        ASSERT_TRUE(nginx.start());
        Process cam(kLive + "-t 20s --reconnect " + c.reconnect + " -o " + nginx.url("key"), dir.file("cam.log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        nginx.killHard();
        const auto lost = Clock::now();
        EXPECT_EQ(1, cam.wait(20)) << cam.output();
        EXPECT_LT(secondsSince(lost), c.maxSecondsAfterLoss + 2.0) << cam.output();
        EXPECT_NE(std::string::npos, cam.output().find(c.said)) << cam.output();
        if (std::string(c.reconnect) == "0") {
            EXPECT_NE(std::string::npos, cam.output().find("not reconnecting (--reconnect 0)")) << cam.output();
        }
    }
}

}  // namespace
