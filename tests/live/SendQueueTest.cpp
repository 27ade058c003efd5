// The hand-over between the camera's callbacks and a sending thread, the
// reconnect delays and the names vrcam prints for its targets.
#include "LiveSender.h"
#include "LiveTarget.h"
#include "SendQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace vrcam;
using namespace std::chrono_literals;

LivePacketRef packet(LivePacket::Kind kind, bool key, size_t size, bool config = false) {
    auto p = std::make_shared<LivePacket>();
    p->kind = kind;
    p->key = key;
    p->config = config;
    p->data.assign(size, 0);
    return p;
}
const auto kVideo = LivePacket::Kind::kVideo;
const auto kAudio = LivePacket::Kind::kAudio;

// A full queue drops what comes and counts it; after a dropped video frame
// the video resumes only at a key frame, while audio and configuration go
// on; discarding keeps the configuration and leaves the next frame to the
// reader.
TEST(SendQueue, DropsWhatDoesNotFitAndResumesVideoAtAKeyFrame) {
    SendQueue q(1000, 3);
    q.push(packet(kVideo, true, 400));
    q.push(packet(kVideo, false, 400));
    q.push(packet(kVideo, false, 400));  // over the bytes: dropped
    EXPECT_EQ(1u, q.dropped());
    ASSERT_NE(nullptr, q.pop(0ms));  // room again
    q.push(packet(kVideo, false, 10));  // refers to the dropped frame: dropped
    q.push(packet(kAudio, false, 10));
    q.push(packet(kVideo, false, 0, true));  // configuration: always kept
    EXPECT_EQ(2u, q.dropped());
    q.push(packet(kVideo, true, 10));  // over the count, dropped
    EXPECT_EQ(3u, q.dropped());
    ASSERT_NE(nullptr, q.pop(0ms));
    ASSERT_NE(nullptr, q.pop(0ms));
    q.push(packet(kVideo, true, 10));  // a key frame: video again
    q.push(packet(kVideo, false, 10));
    EXPECT_EQ(3u, q.dropped());
    q.discardQueued();
    EXPECT_EQ(5u, q.dropped());  // the two frames; the configuration stays
    const LivePacketRef left = q.pop(0ms);
    ASSERT_NE(nullptr, left);
    EXPECT_TRUE(left->config);
    EXPECT_EQ(nullptr, q.pop(0ms));
    q.push(packet(kVideo, false, 10));
    EXPECT_NE(nullptr, q.pop(0ms));
    EXPECT_EQ(5u, q.dropped());
    EXPECT_EQ(10u, q.pushed());
}

// Callbacks on two threads never wait for the reader; every buffer is
// either read or counted as dropped, and close() ends the reader once the
// queue is empty.
TEST(SendQueue, EveryBufferIsReadOrCountedAcrossThreads) {
    SendQueue q(64 * 1024, 16);
    constexpr int kEach = 2000;
    std::atomic<uint64_t> read{0};
    std::thread reader([&] {
        for (;;) {
            if (q.pop(10ms)) {
                ++read;
            } else if (q.closed()) {
                return;
            }
        }
    });
    auto producer = [&](LivePacket::Kind kind) {
        for (int i = 0; i < kEach; ++i) q.push(packet(kind, kind == kVideo && i % 30 == 0, 1024));
    };
    std::thread video(producer, kVideo), audio(producer, kAudio);
    video.join();
    audio.join();
    q.close();
    reader.join();
    EXPECT_EQ(2u * kEach, read.load() + q.dropped());
    q.push(packet(kAudio, false, 1));  // after the close: neither queued nor counted
    EXPECT_EQ(2u * kEach, q.pushed());
}

TEST(ReconnectPolicy, DelaysDoubleUpToTheBound) {
    const ReconnectPolicy p;
    const int expectedMs[] = {500, 1000, 2000, 4000, 8000, 8000};
    for (int n = 1; n <= 6; ++n) EXPECT_EQ(expectedMs[n - 1], p.delayBefore(n).count()) << n;
}

// What vrcam prints of a target hides its secrets, and the kind decides how
// an outage is handled.
TEST(LiveTarget, KindsAndPrintedNames) {
    const struct {
        const char* text;
        LiveTarget::Kind kind;
        const char* shown;
        bool listens, reconnects;
    } cases[] = {
        {"rtmp://ingest.example:1935/app/abcd-efgh", LiveTarget::Kind::kRtmp, "rtmp://ingest.example:1935/app/***", false,
         true},
        {"rtmps://ingest.example/app/sub/key", LiveTarget::Kind::kRtmp, "rtmps://ingest.example/app/sub/***", false,
         true},
        {"rtmp://[::1]/live/key", LiveTarget::Kind::kRtmp, "rtmp://[::1]/live/***", false, true},
        {"srt://10.0.0.2:9000?latency=120000&passphrase=abcdefghij", LiveTarget::Kind::kSrtCaller,
         "srt://10.0.0.2:9000?latency=120000&passphrase=***", false, true},
        {"srt://:9000?mode=listener", LiveTarget::Kind::kSrtListener, "srt://:9000?mode=listener", true, false},
        {"tcp://127.0.0.1:5000", LiveTarget::Kind::kTcp, "tcp://127.0.0.1:5000", true, false},
        {"udp://127.0.0.1:5000", LiveTarget::Kind::kUdp, "udp://127.0.0.1:5000", false, true},
        {"-", LiveTarget::Kind::kPipe, "standard output", false, false},
        {"clip.TS", LiveTarget::Kind::kFile, "clip.TS", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LiveTarget t;
        std::string why;
        ASSERT_TRUE(LiveTarget::parse(c.text, &t, &why)) << why;
        EXPECT_EQ(c.kind, t.kind);
        EXPECT_EQ(c.shown, t.shown);
        EXPECT_EQ(c.listens, t.listens());
        EXPECT_EQ(c.reconnects, t.reconnects());
    }
    for (const char* bad : {"rtmp://host/app", "rtmp:///app/key", "rtmp://host:/app/key", "rtmp://:1935/app/key", "srt://host", "srt://:9000", "udp://:5000",
                            "tcp://host:0", "clip.mp4", "ftp://host/x.ts"}) {
        LiveTarget t;
        std::string why;
        EXPECT_FALSE(LiveTarget::parse(bad, &t, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

// What the RTMP publisher connects to and says in its connect command.
TEST(LiveTarget, RtmpUrlParts) {
    const struct {
        const char* url;
        const char *scheme, *host, *port, *app, *key, *tcUrl;
        bool portGiven;
    } cases[] = {
        {"rtmp://ingest.example:1936/app/abcd", "rtmp", "ingest.example", "1936", "app", "abcd",
         "rtmp://ingest.example:1936/app", true},
        {"rtmps://ingest.example/app/sub/key", "rtmps", "ingest.example", "", "app/sub", "key",
         "rtmps://ingest.example/app/sub", false},
        {"rtmp://[::1]:1935/live/k", "rtmp", "::1", "1935", "live", "k", "rtmp://[::1]:1935/live", true},
        {"rtmp://[::1]/live/k", "rtmp", "::1", "", "live", "k", "rtmp://[::1]/live", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        RtmpUrl u;
        ASSERT_TRUE(splitRtmpUrl(c.url, &u));
        EXPECT_EQ(c.scheme, u.scheme);
        EXPECT_EQ(c.host, u.host);
        EXPECT_EQ(c.port, u.port);
        EXPECT_EQ(c.portGiven, u.portGiven);
        EXPECT_EQ(c.app, u.app);
        EXPECT_EQ(c.key, u.key);
        EXPECT_EQ(c.tcUrl, u.tcUrl);
    }
    RtmpUrl u;
    for (const char* bad : {"rtmp://host/app", "rtmp:///app/key", "rtmp://host/app/", "srt://host:1/a/b"}) {
        EXPECT_FALSE(splitRtmpUrl(bad, &u)) << bad;
    }
}

}  // namespace
