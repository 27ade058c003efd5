// vrcam live against real servers and players on loopback: nginx's RTMP
// module, ffmpeg as an SRT listener and caller, ffmpeg viewers of vrcam's
// own RTSP server. What they received is read back with ffprobe and ffmpeg.
#include "LiveTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

using namespace livetest;
using std::chrono::milliseconds;

const std::string kLive = "'" + kVrcam + "' live --size 640x320 --preview 320x160 ";

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// H.264 and AAC (48 kHz stereo) both there, and the whole file decodes.
void expectDecodableStream(const std::string& file) {
    const std::string streams = streamsOf(file);
    EXPECT_NE(std::string::npos, streams.find("codec_name=h264|codec_type=video")) << streams;
    EXPECT_NE(std::string::npos, streams.find("codec_name=aac|codec_type=audio|sample_rate=48000|channels=2"))
        << streams;
    EXPECT_EQ("", decodeErrors(file));
}

// A reader that joined a running stream starts at a key frame.
void expectStartsAtAKeyFrame(const std::string& file, double atLeastSeconds) {
    const auto packets = videoPackets(file);
    ASSERT_FALSE(packets.empty()) << file;
    EXPECT_TRUE(packets.front().key) << file;
    EXPECT_GT(packets.back().time - packets.front().time, atLeastSeconds) << file;
}

// Video bit rate over the first and the last `span` seconds of a file.
std::pair<double, double> earlyAndLateBitRate(const std::string& file, double span) {
    const auto packets = videoPackets(file);
    if (packets.size() < 10) return {0, 0};
    const double first = packets.front().time, last = packets.back().time;
    double early = 0, late = 0;
    for (const auto& p : packets) {
        if (p.time < first + span) early += p.size;
        if (p.time > last - span) late += p.size;
    }
    return {early * 8 / span, late * 8 / span};
}

// nginx relays the FLV stream: both tracks decode, and the bit-rate change
// halfway shows in the received video.
TEST(LiveRtmp, NginxRelaysH264AndAacWithTheBitRateChange) {
    vrtest::TempDir dir;
    RtmpServer nginx(dir, freePort());
    ASSERT_TRUE(nginx.start());
    const std::string got = dir.file("got.flv");
    // The player waits at nginx for the stream to be published.
    Process player("timeout 20 ffmpeg -nostdin -v error -i '" + nginx.url("k3y") + "' -t 5 -c copy -y '" + got + "'",
                   dir.file("player.log"));
    sleepFor(1.5);
    Process cam(kLive + "-t 6s --bitrate 2000000 --new-bitrate 200000 -o " + nginx.url("k3y"), dir.file("cam.log"));
    ASSERT_EQ(0, cam.wait(20)) << cam.output();
    EXPECT_EQ(std::string::npos, cam.output().find("k3y")) << "the stream key is a secret: " << cam.output();
    EXPECT_NE(std::string::npos, cam.output().find("FLV: ")) << cam.output();
    EXPECT_EQ(0, player.wait(10)) << player.output();
    expectDecodableStream(got);
    const auto packets = videoPackets(got);
    ASSERT_GT(packets.size(), 100u);
    EXPECT_GT(packets.back().time - packets.front().time, 4.5);
    EXPECT_TRUE(packets.front().key);
    const auto rates = earlyAndLateBitRate(got, 1.5);
    EXPECT_GT(rates.first, 1000000.0);
    EXPECT_LT(rates.second, 400000.0);
}

// nginx killed mid-stream and started again: vrcam says so, reconnects at
// its next attempt, and a player then gets a stream that starts at a key
// frame and decodes; the run still succeeds and its summary counts the
// outage.
TEST(LiveRtmp, RidesOutTheServerGoingAway) {
    vrtest::TempDir dir;
    RtmpServer nginx(dir, freePort());
    ASSERT_TRUE(nginx.start());
    Process cam(kLive + "-t 8s --reconnect 5 -o " + nginx.url("key"), dir.file("cam.log"));
    sleepFor(2.5);
    nginx.killHard();
    const auto killed = std::chrono::steady_clock::now();
    sleepFor(1.0);
    ASSERT_TRUE(nginx.start());
    const double down = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    sleepFor(1.5);  // the attempts come 0.5 s and 1.5 s after the loss
    const std::string got = dir.file("after.flv");
    Process player("timeout 10 ffmpeg -nostdin -v error -i '" + nginx.url("key") + "' -t 2 -c copy -y '" + got + "'",
                   dir.file("player.log"));
    EXPECT_EQ(0, player.wait(12)) << player.output();
    ASSERT_EQ(0, cam.wait(20)) << cam.output();
    const std::string said = cam.output();
    EXPECT_NE(std::string::npos, said.find("rtmp://127.0.0.1")) << said;
    EXPECT_NE(std::string::npos, said.find(": the connection was lost (")) << said;
    const double after = numberAfter(said, ": reconnected after ");
    ASSERT_FALSE(std::isnan(after)) << said;
    // The attempt after the restart is at most the delay before it (1 s) late.
    EXPECT_GE(after, down - 0.2) << said;
    EXPECT_LE(after, down + 1.2) << said;
    EXPECT_NE(std::string::npos, said.find(": 1 outage, ")) << said;
    EXPECT_NE(std::string::npos, said.find("1 reconnect in ")) << said;
    // What was not sent fell in the outage, not to a full queue.
    EXPECT_EQ(0, numberAfter(said, "first key frame), ")) << said;
    expectDecodableStream(got);
    expectStartsAtAKeyFrame(got, 1.5);
}

// ffmpeg's own RTMP listener as the server: what vrcam publishes there
// reads as H.264 and AAC (48 kHz stereo) and decodes from a key frame on.
TEST(LiveRtmp, FfmpegsListenerReceivesADecodableStream) {
    vrtest::TempDir dir;
    const int port = freePort();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/key";
    const std::string got = dir.file("listener.flv");
    Process listener("timeout 20 ffmpeg -nostdin -v error -listen 1 -i " + url + " -c copy -y '" + got + "'",
                     dir.file("listener.log"));
    ASSERT_TRUE(waitForListeningSocket(port, 10)) << listener.output();
    Process cam(kLive + "-t 4s -o " + url, dir.file("cam.log"));
    ASSERT_EQ(0, cam.wait(20)) << cam.output();
    EXPECT_EQ(0, listener.wait(10)) << listener.output();
    // The listener reports the publisher's leaving as an I/O error (as it
    // does for its own publisher); nothing else.
    std::string said = listener.output();
    const std::string leaving = url + ": Input/output error\n";
    if (said.size() >= leaving.size() && said.compare(said.size() - leaving.size(), leaving.size(), leaving) == 0) {
        said.resize(said.size() - leaving.size());
    }
    EXPECT_EQ("", said);
    expectDecodableStream(got);
    expectStartsAtAKeyFrame(got, 3.0);
}

// MPEG-TS over SRT: ffmpeg listens and vrcam calls (with a latency passed
// through), then vrcam listens and ffmpeg calls.
TEST(LiveSrt, FfmpegAsListenerAndAsCaller) {
    vrtest::TempDir dir;
    {
        const int port = freePort(true);
        const std::string got = dir.file("listener.ts");
        Process receiver("timeout 15 ffmpeg -nostdin -v error -i 'srt://127.0.0.1:" + std::to_string(port) +
                             "?mode=listener' -t 2.5 -c copy -y '" + got + "'",
                         dir.file("receiver.log"));
        sleepFor(0.5);
        Process cam(kLive + "-t 4s -o 'srt://127.0.0.1:" + std::to_string(port) + "?latency=200000'",
                    dir.file("caller.log"));
        EXPECT_EQ(0, cam.wait(20)) << cam.output();
        EXPECT_EQ(0, receiver.wait(10)) << receiver.output();
        expectDecodableStream(got);
        expectStartsAtAKeyFrame(got, 2.0);
    }
    {
        const int port = freePort(true);
        const std::string got = dir.file("caller.ts");
        Process cam(kLive + "-t 4s -o 'srt://127.0.0.1:" + std::to_string(port) + "?mode=listener'",
                    dir.file("listener.log"));
        sleepFor(1.0);  // the camera waits for its receiver
        Process receiver("timeout 15 ffmpeg -nostdin -v error -i 'srt://127.0.0.1:" + std::to_string(port) +
                             "' -t 2.5 -c copy -y '" + got + "'",
                         dir.file("caller-receiver.log"));
        EXPECT_EQ(0, receiver.wait(15)) << receiver.output();
        EXPECT_EQ(0, cam.wait(20)) << cam.output();
        EXPECT_NE(std::string::npos, cam.output().find("waiting for a receiver at srt://")) << cam.output();
        expectDecodableStream(got);
        expectStartsAtAKeyFrame(got, 2.0);
    }
}

// MPEG-TS over UDP to ffmpeg listening on loopback: both tracks decode from
// a key frame on.
TEST(LiveUdp, FfmpegReceivesADecodableStream) {
    vrtest::TempDir dir;
    const int port = freePort(true);
    const std::string got = dir.file("udp.ts");
    Process receiver("timeout 15 ffmpeg -nostdin -v error -i 'udp://127.0.0.1:" + std::to_string(port) +
                         "?fifo_size=0&buffer_size=8000000' -t 2.5 -c copy -y '" + got + "'",
                     dir.file("receiver.log"));
    sleepFor(0.5);
    Process cam(kLive + "-t 4s -o udp://127.0.0.1:" + std::to_string(port), dir.file("cam.log"));
    EXPECT_EQ(0, cam.wait(20)) << cam.output();
    EXPECT_EQ(0, receiver.wait(10)) << receiver.output();
    expectDecodableStream(got);
    expectStartsAtAKeyFrame(got, 2.0);
}

// Two viewers at once (TCP interleaved and UDP), the UDP one leaving early
// while the other keeps decoding, and a third joining late: each stream
// starts at a key frame and decodes without an error. A file written beside
// the server gets the whole stream.
TEST(LiveRtsp, ViewersComeAndGoEachFromAKeyFrame) {
#ifndef VRCAM_HAS_RTSP
    GTEST_SKIP() << "vrcam was built without its RTSP server";
#endif
    vrtest::TempDir dir;
    const int port = freePort();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";
    const std::string beside = dir.file("beside.ts");
    Process cam(kLive + "-t 8s --bitrate 2000000 --rtsp " + std::to_string(port) + "/cam -o '" + beside + "'",
                dir.file("cam.log"));
    ASSERT_TRUE(waitForListener(port, 10)) << cam.output();
    auto viewer = [&](const char* transport, double seconds, const std::string& file) {
        return std::make_unique<Process>("timeout 15 ffmpeg -nostdin -v error -buffer_size 8000000 -rtsp_transport " +
                                             std::string(transport) + " -i '" + url + "' -t " +
                                             std::to_string(seconds) + " -c copy -y '" + file + "'",
                                         file + ".log");
    };
    const std::string overTcp = dir.file("tcp.ts"), overUdp = dir.file("udp.ts"), late = dir.file("late.ts");
    auto a = viewer("tcp", 4.5, overTcp);
    auto b = viewer("udp", 1.5, overUdp);
    EXPECT_EQ(0, b->wait(10)) << b->output();
    sleepFor(1.0);
    auto c = viewer("tcp", 2.0, late);
    EXPECT_EQ(0, a->wait(15)) << a->output();
    EXPECT_EQ(0, c->wait(15)) << c->output();
    ASSERT_EQ(0, cam.wait(20)) << cam.output();
    EXPECT_NE(std::string::npos, cam.output().find(": 3 viewers")) << cam.output();
    for (const auto& f : {overTcp, overUdp, late}) {
        SCOPED_TRACE(f);
        expectDecodableStream(f);
        EXPECT_EQ("", vrtest::readFile(f + ".log"));
    }
    expectStartsAtAKeyFrame(overTcp, 4.0);  // went on after the UDP viewer left
    expectStartsAtAKeyFrame(overUdp, 1.0);
    expectStartsAtAKeyFrame(late, 1.5);
    expectDecodableStream(beside);
    expectStartsAtAKeyFrame(beside, 7.0);
}

}  // namespace
