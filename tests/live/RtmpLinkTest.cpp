// The RTMP publisher against a scripted server on loopback: the handshake
// and the publish sequence as they go on the wire, FLV tags in (split over
// writes, times past 24 bits) and RTMP messages out, the server's control
// messages answered while streaming, its refusals and endings with their
// own reasons (the key never shown), and a server that never answers.
#include "Link.h"
#include "RtmpTestPeer.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
}

#include <chrono>
#include <thread>

namespace {

using namespace vrcam;
using rtmptest::Received;
using rtmptest::RtmpTestPeer;
using Clock = std::chrono::steady_clock;
using Messages = std::vector<Received>;

const std::string kKey = "s3cr3t-key";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 13 + seed);
    return p;
}

const std::vector<uint8_t> kFlvHeader{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};

// One FLV tag: its header (the time's top byte last), the payload and the
// previous-tag size.
std::vector<uint8_t> flvTag(uint8_t type, uint32_t time, const std::vector<uint8_t>& payload) {
    const auto size = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> t{type,
                           static_cast<uint8_t>(size >> 16),
                           static_cast<uint8_t>(size >> 8),
                           static_cast<uint8_t>(size),
                           static_cast<uint8_t>(time >> 16),
                           static_cast<uint8_t>(time >> 8),
                           static_cast<uint8_t>(time),
                           static_cast<uint8_t>(time >> 24),
                           0,
                           0,
                           0};
    t.insert(t.end(), payload.begin(), payload.end());
    const uint32_t previous = size + 11;
    t.insert(t.end(), {static_cast<uint8_t>(previous >> 24), static_cast<uint8_t>(previous >> 16),
                       static_cast<uint8_t>(previous >> 8), static_cast<uint8_t>(previous)});
    return t;
}

// Into the link's byte context and flushed, as the muxer does; true while
// the link takes them.
bool write(Link& link, const uint8_t* data, size_t size) {
    avio_write(link.io(), data, static_cast<int>(size));
    avio_flush(link.io());
    return link.io()->error >= 0;
}

bool write(Link& link, const std::vector<uint8_t>& bytes) { return write(link, bytes.data(), bytes.size()); }

std::unique_ptr<Link> open(const RtmpTestPeer& peer, std::string* error, double cancelAfter = 5) {
    const auto until = Clock::now() + std::chrono::duration<double>(cancelAfter);
    return rtmpLink(peer.url(kKey), [until] { return Clock::now() > until; }, error);
}

// A small video tag every 20 ms (the link reads the server between them)
// until `done` holds for what the peer got or a write fails; 3 s at most.
bool streamUntil(Link& link, RtmpTestPeer& peer, const std::function<bool(const Messages&)>& done) {
    static uint32_t time = 1000;
    const auto start = Clock::now();
    while (secondsSince(start) < 3) {
        if (!write(link, flvTag(9, time += 33, pattern(200, 5)))) return false;
        if (peer.waitFor(done, 0.02)) return true;
    }
    return false;
}

const Received* find(const Messages& got, uint8_t type, const std::string& name = "") {
    for (const auto& m : got) {
        if (m.type == type && m.name() == name) return &m;
    }
    return nullptr;
}

std::function<bool(const Messages&)> has(uint8_t type, const std::string& name = "") {
    return [type, name](const Messages& got) { return find(got, type, name) != nullptr; };
}

uint32_t be32(const std::vector<uint8_t>& p) {
    return p.size() < 4 ? 0 : (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST(RtmpLink, PublishesTagsAsMessagesAndEndsTheStream) {
    RtmpTestPeer peer({RtmpTestPeer::Refuse::kNothing, true, kKey});
    std::string error;
    auto link = open(peer, &error);
    ASSERT_TRUE(link) << error;

    // The plain handshake: version 3, C1's second four bytes zero, C2 the
    // echo of S1; then Set Chunk Size 4096 on chunk stream 2, whole.
    const auto c0c1 = peer.c0c1();
    ASSERT_EQ(1537u, c0c1.size());
    EXPECT_EQ(3, c0c1[0]);
    EXPECT_EQ(std::vector<uint8_t>(4, 0), std::vector<uint8_t>(c0c1.begin() + 5, c0c1.begin() + 9));
    EXPECT_EQ(peer.s1(), peer.c2());
    const auto first = peer.firstBytes();
    ASSERT_GE(first.size(), 16u);
    EXPECT_EQ((std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0x10, 0}),
              std::vector<uint8_t>(first.begin(), first.begin() + 16));

    // The publish sequence.
    Messages got = peer.received();
    std::vector<std::string> names;
    for (const auto& m : got) {
        if (m.type == 20) names.push_back(m.name());
    }
    EXPECT_EQ((std::vector<std::string>{"connect", "releaseStream", "FCPublish", "createStream", "publish"}), names);
    const Received* connect = find(got, 20, "connect");
    ASSERT_TRUE(connect);
    ASSERT_GE(connect->values.size(), 3u);
    EXPECT_EQ(3u, connect->csid);
    EXPECT_EQ(1.0, connect->values[1].number);
    EXPECT_EQ("live", connect->values[2].text("app"));
    EXPECT_EQ("rtmp://127.0.0.1:" + std::to_string(peer.port()) + "/live", connect->values[2].text("tcUrl"));
    for (const char* name : {"releaseStream", "FCPublish"}) {
        const Received* m = find(got, 20, name);
        ASSERT_TRUE(m && m->values.size() >= 4) << name;
        EXPECT_EQ(kKey, m->values[3].string) << name;
    }
    const Received* publish = find(got, 20, "publish");
    ASSERT_TRUE(publish && publish->values.size() >= 5);
    EXPECT_EQ(8u, publish->csid);
    EXPECT_EQ(1u, publish->streamId);
    EXPECT_EQ(kKey, publish->values[3].string);
    EXPECT_EQ("live", publish->values[4].string);

    // Tags, their bytes cut at odd places over many writes.
    std::vector<uint8_t> meta;
    amf0::writeString(meta, "onMetaData");
    amf0::beginObject(meta);
    amf0::writeKey(meta, "width");
    amf0::writeNumber(meta, 640);
    amf0::endObject(meta);
    const struct {
        uint8_t type;
        uint32_t time;
        std::vector<uint8_t> payload;
        uint32_t csid;
    } tags[] = {
        {18, 0, meta, 5},
        {9, 0, pattern(10000, 1), 6},
        {8, 21, pattern(300, 2), 4},
        {9, 0xffffff, pattern(5000, 3), 6},
        {8, 0x1000005, pattern(9, 4), 4},
    };
    std::vector<uint8_t> flv = kFlvHeader;
    for (const auto& t : tags) {
        const auto tag = flvTag(t.type, t.time, t.payload);
        flv.insert(flv.end(), tag.begin(), tag.end());
    }
    static const size_t kPieces[] = {1, 12, 5, 4096, 7, 10011, 3, 2};
    for (size_t at = 0, i = 0; at < flv.size(); ++i) {
        const size_t n = std::min(flv.size() - at, kPieces[i % (sizeof(kPieces) / sizeof(kPieces[0]))]);
        ASSERT_TRUE(write(*link, flv.data() + at, n));
        at += n;
    }
    auto media = [](const Messages& all) {
        Messages m;
        for (const auto& r : all) {
            if (r.type == 8 || r.type == 9 || r.type == 18) m.push_back(r);
        }
        return m;
    };
    ASSERT_TRUE(peer.waitFor([&](const Messages& all) { return media(all).size() >= 5; }, 3));
    got = media(peer.received());
    ASSERT_EQ(5u, got.size());
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tags[i].type, got[i].type);
        EXPECT_EQ(tags[i].time, got[i].timestamp);
        EXPECT_EQ(tags[i].csid, got[i].csid);
        EXPECT_EQ(1u, got[i].streamId);
        if (tags[i].type != 18) {
            EXPECT_TRUE(tags[i].payload == got[i].payload);
        }
    }
    // Script data goes as @setDataFrame(onMetaData, ...).
    const auto data = amf0::readAll(got[0].payload.data(), got[0].payload.size());
    ASSERT_EQ(3u, data.size());
    EXPECT_EQ("@setDataFrame", data[0].string);
    EXPECT_EQ("onMetaData", data[1].string);
    EXPECT_EQ(640.0, data[2].object.at("width").number);
    EXPECT_TRUE(std::equal(meta.begin(), meta.end(), got[0].payload.end() - static_cast<long>(meta.size())));

    // The end: FCUnpublish(key), then deleteStream(stream id).
    EXPECT_EQ("", link->close());
    ASSERT_TRUE(peer.waitFor(has(20, "deleteStream"), 3));
    got = peer.received();
    const Received* unpublish = find(got, 20, "FCUnpublish");
    ASSERT_TRUE(unpublish && unpublish->values.size() >= 4);
    EXPECT_EQ(kKey, unpublish->values[3].string);
    EXPECT_LT(unpublish, find(got, 20, "deleteStream"));
    const auto& deleted = find(got, 20, "deleteStream")->values;
    ASSERT_GE(deleted.size(), 4u);
    EXPECT_EQ(amf0::Value::Type::kNull, deleted[2].type);
    EXPECT_EQ(1.0, deleted[3].number);
    EXPECT_EQ("", peer.problem());
}

// Pings answered, the server's chunk size followed, Acknowledgements once
// its window is full, and its peer bandwidth answered with a window.
TEST(RtmpLink, AnswersTheServerWhileStreaming) {
    RtmpTestPeer peer({RtmpTestPeer::Refuse::kNothing, true, kKey});
    std::string error;
    auto link = open(peer, &error);
    ASSERT_TRUE(link) << error;
    ASSERT_TRUE(write(*link, kFlvHeader));

    // A message of 3000 bytes in one chunk: read at 128 it would break the
    // ping after it.
    peer.setChunkSize(5000);
    peer.sendFiller(3000);
    peer.sendPing(0x01020304);
    ASSERT_TRUE(streamUntil(*link, peer, has(4))) << link->describe(link->io()->error);
    Messages got = peer.received();
    const Received* pong = find(got, 4);
    EXPECT_EQ(2u, pong->csid);
    EXPECT_EQ(0u, pong->streamId);
    EXPECT_EQ((std::vector<uint8_t>{0, 7, 1, 2, 3, 4}), pong->payload);
    EXPECT_FALSE(find(got, 3)) << "an acknowledgement before any window";

    peer.setWindowAckSize(2500);
    peer.sendFiller(3000);
    ASSERT_TRUE(streamUntil(*link, peer, has(3))) << link->describe(link->io()->error);
    got = peer.received();
    const Received* ack = find(got, 3);
    EXPECT_EQ(2u, ack->csid);
    EXPECT_GE(be32(ack->payload), 2500u);
    EXPECT_LE(be32(ack->payload), peer.sentAfterHandshake());

    // The window is told for each new bandwidth, not again for the same one.
    const auto windowsTold = [&peer] {
        std::vector<uint32_t> told;
        for (const Received& m : peer.received())
            if (m.type == 5) told.push_back(be32(m.payload));
        return told;
    };
    peer.setPeerBandwidth(1234567);
    ASSERT_TRUE(streamUntil(*link, peer, has(5))) << link->describe(link->io()->error);
    peer.setPeerBandwidth(1234567);
    peer.sendPing(0x0a0b0c0d);
    // A ping after a message is answered after it: its pong marks it handled.
    const auto pongs = [](size_t n) {
        return [n](const Messages& m) {
            size_t seen = 0;
            for (const Received& r : m) seen += r.type == 4;
            return seen >= n;
        };
    };
    ASSERT_TRUE(streamUntil(*link, peer, pongs(2))) << link->describe(link->io()->error);
    EXPECT_EQ(std::vector<uint32_t>{1234567u}, windowsTold());
    peer.setPeerBandwidth(2500000);
    peer.sendPing(0x01010101);
    ASSERT_TRUE(streamUntil(*link, peer, pongs(3))) << link->describe(link->io()->error);
    EXPECT_EQ((std::vector<uint32_t>{1234567u, 2500000u}), windowsTold());

    EXPECT_EQ("", link->close());
    EXPECT_EQ("", peer.problem());
}

// An _error for another call (FCPublish, which a server may not know) that
// comes while the publish waits for its start refuses nothing.
TEST(RtmpLink, AnErrorForAnotherCallDoesNotRefuseThePublish) {
    RtmpTestPeer::Script script{RtmpTestPeer::Refuse::kNothing, true, kKey};
    script.lateFCPublishError = true;
    RtmpTestPeer peer(script);
    std::string error;
    auto link = open(peer, &error);
    ASSERT_TRUE(link) << error;
    ASSERT_TRUE(write(*link, kFlvHeader));
    EXPECT_EQ("", link->close());
    EXPECT_EQ("", peer.problem());
}

// Refusals while opening, and endings while streaming: each with its own
// reason, the server's words with the key masked.
TEST(RtmpLink, RefusalsAndEndingsGiveTheirReasons) {
    using Refuse = RtmpTestPeer::Refuse;
    const auto status = [](RtmpTestPeer& p) {
        p.sendStatus("error", "NetStream.Publish.Rejected", kKey + " was taken over");
    };
    const std::string ended = "the server ended the stream (NetStream.Publish.Rejected: *** was taken over)";
    const std::string closed = "the server closed the connection";
    const struct {
        const char* name;
        Refuse refuse;
        std::function<void(RtmpTestPeer&)> midStream;
        std::string why;
    } cases[] = {
        {"connect refused", Refuse::kConnect, nullptr,
         "the server refused connect (NetConnection.Connect.Rejected: publishing *** is not allowed)"},
        {"createStream refused", Refuse::kCreateStream, nullptr,
         "the server refused createStream (NetConnection.Call.Failed: no stream for ***)"},
        {"publish refused", Refuse::kPublish, nullptr,
         "the server refused the stream (NetStream.Publish.BadName: *** is already publishing)"},
        {"hang-up at connect", Refuse::kHangUpAtConnect, nullptr, closed},
        {"an error status with the start", Refuse::kEndRightAfterStart, nullptr, ended},
        {"error status", Refuse::kNothing, status, ended},
        {"hang-up", Refuse::kNothing, [](RtmpTestPeer& p) { p.hangUp(); }, closed},
        // A one-byte header on a chunk stream that has had no message.
        {"broken chunks", Refuse::kNothing, [](RtmpTestPeer& p) { p.sendRaw({0xc9, 1, 2, 3}); },
         "the server broke the protocol (a chunk continues a message that never began)"},
        {"error status, then hang-up", Refuse::kNothing,
         [&](RtmpTestPeer& p) {
             status(p);
             p.hangUp();
         },
         ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtmpTestPeer peer({c.refuse, true, kKey});
        std::string error;
        auto link = open(peer, &error);
        if (!c.midStream) {
            EXPECT_FALSE(link);
            EXPECT_EQ(c.why, error);
            continue;
        }
        ASSERT_TRUE(link) << error;
        ASSERT_TRUE(write(*link, kFlvHeader));
        ASSERT_TRUE(write(*link, flvTag(9, 0, pattern(100, 1))));
        c.midStream(peer);
        EXPECT_FALSE(streamUntil(*link, peer, [](const Messages&) { return false; }));
        ASSERT_LT(link->io()->error, 0);
        EXPECT_EQ(c.why, link->describe(link->io()->error));
        EXPECT_EQ(c.why, link->close());
        EXPECT_FALSE(peer.waitFor(has(20, "FCUnpublish"), 0.3)) << "a failed link unpublishes nothing";
    }
    // A key of stars is masked too (the mask itself holds the key).
    RtmpTestPeer stars({Refuse::kPublish, true, "**"});
    std::string error;
    EXPECT_FALSE(rtmpLink(stars.url("**"), [] { return false; }, &error));
    EXPECT_EQ("the server refused the stream (NetStream.Publish.BadName: *** is already publishing)", error);
}

// A server that takes the connection and never answers the handshake: the
// opening ends soon after its cancel check says so.
TEST(RtmpLink, OpeningEndsWhenCancelledDuringASilentHandshake) {
    RtmpTestPeer peer({RtmpTestPeer::Refuse::kNothing, false, kKey});
    std::string error;
    const auto start = Clock::now();
    auto link = open(peer, &error, 0.5);
    const double took = secondsSince(start);
    EXPECT_FALSE(link);
    EXPECT_EQ("timed out", error);
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 1.5);
    EXPECT_EQ(1537u, peer.c0c1().size()) << "the server got C0 and C1";
}

}  // namespace
