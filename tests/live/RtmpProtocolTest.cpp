// The RTMP publisher's pieces on their own: AMF0 values and a server's
// replies read back, messages cut into chunks and read back whole at every
// chunk size and however the bytes arrive, and the chunks a reader refuses.
#include "Amf0.h"
#include "RtmpChunks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace vrcam;
using Type = amf0::Value::Type;

// Bytes built by hand, big-endian unless said.
struct Bytes {
    std::vector<uint8_t> v;
    Bytes& u8(uint32_t x) {
        v.push_back(static_cast<uint8_t>(x));
        return *this;
    }
    Bytes& u16(uint32_t x) { return u8(x >> 8).u8(x); }
    Bytes& u24(uint32_t x) { return u8(x >> 16).u16(x); }
    Bytes& u32(uint32_t x) { return u8(x >> 24).u24(x); }
    Bytes& le32(uint32_t x) { return u8(x).u8(x >> 8).u8(x >> 16).u8(x >> 24); }
    Bytes& fill(size_t n, uint8_t b) {
        v.insert(v.end(), n, b);
        return *this;
    }
    Bytes& add(const std::vector<uint8_t>& more) {
        v.insert(v.end(), more.begin(), more.end());
        return *this;
    }
    Bytes& text(const std::string& s) {
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    // A chunk's basic header: one, two or three bytes by the stream id.
    Bytes& basic(int fmt, uint32_t csid) {
        const uint32_t f = static_cast<uint32_t>(fmt) << 6;
        if (csid < 64) return u8(f | csid);
        if (csid < 320) return u8(f).u8(csid - 64);
        return u8(f | 1).u8((csid - 64) & 0xff).u8((csid - 64) >> 8);
    }
    Bytes& type0(uint32_t csid, uint32_t time, uint32_t length, uint8_t type, uint32_t streamId) {
        return basic(0, csid).u24(time).u24(length).u8(type).le32(streamId);
    }
};

std::vector<uint8_t> flatten(rtmp::ChunkBatch& batch) {
    std::vector<uint8_t> out;
    for (const iovec& v : batch.pieces()) {
        const auto* at = static_cast<const uint8_t*>(v.iov_base);
        out.insert(out.end(), at, at + v.iov_len);
    }
    return out;
}

// A Set Chunk Size message, as a peer sends it before using the size.
std::vector<uint8_t> setChunkSize(uint32_t size) {
    const auto body = Bytes().u32(size).v;
    rtmp::ChunkBatch batch(128);
    batch.add(2, rtmp::kSetChunkSize, 0, 0, {{body.data(), body.size()}});
    return flatten(batch);
}

enum class Feed { kWhole, kByteByByte, kOddPieces };

// What a fresh reader makes of `bytes` fed as `feed` says; false (with
// `why`) when it refused them.
bool readBack(const std::vector<uint8_t>& bytes, Feed feed, std::vector<rtmp::Message>* out, std::string* why) {
    rtmp::ChunkReader reader;
    static const size_t kOdd[] = {1, 7, 300, 4099, 13, 2, 65537, 11};
    size_t piece = 0;
    for (size_t at = 0; at < bytes.size();) {
        size_t n = bytes.size() - at;
        if (feed == Feed::kByteByByte) n = 1;
        if (feed == Feed::kOddPieces) n = std::min(n, kOdd[piece++ % (sizeof(kOdd) / sizeof(kOdd[0]))]);
        if (!reader.feed(bytes.data() + at, n, out, why)) return false;
        at += n;
    }
    return true;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 31 + seed);
    return p;
}

TEST(Amf0, ValuesAndAServersRepliesReadBack) {
    // The encoding itself: big-endian doubles, 16-bit string lengths, the
    // object end marker.
    std::vector<uint8_t> raw;
    amf0::writeNumber(raw, 1.0);
    amf0::writeBoolean(raw, true);
    amf0::writeString(raw, "ab");
    amf0::writeNull(raw);
    amf0::beginObject(raw);
    amf0::writeKey(raw, "k");
    amf0::writeNumber(raw, -2.5);
    amf0::endObject(raw);
    EXPECT_EQ(Bytes()
                  .u8(0).u32(0x3ff00000).u32(0)
                  .u8(1).u8(1)
                  .u8(2).u16(2).text("ab")
                  .u8(5)
                  .u8(3).u16(1).text("k").u8(0).u32(0xc0040000).u32(0).u16(0).u8(9)
                  .v,
              raw);

    // Written and read back, a long string cut at its length field's limit.
    std::vector<uint8_t> out;
    amf0::writeString(out, "");
    amf0::writeString(out, std::string(70000, 'x'));
    amf0::beginObject(out);
    amf0::writeKey(out, "nested");
    amf0::beginObject(out);
    amf0::writeKey(out, "s");
    amf0::writeString(out, "héllo");
    amf0::endObject(out);
    amf0::writeKey(out, "yes");
    amf0::writeBoolean(out, false);
    amf0::endObject(out);
    auto values = amf0::readAll(out.data(), out.size());
    ASSERT_EQ(3u, values.size());
    EXPECT_EQ(Type::kString, values[0].type);
    EXPECT_EQ("", values[0].string);
    EXPECT_EQ(std::string(65535, 'x'), values[1].string);
    ASSERT_EQ(Type::kObject, values[2].type);
    EXPECT_EQ("héllo", values[2].object.at("nested").text("s"));
    EXPECT_EQ(Type::kBoolean, values[2].object.at("yes").type);
    EXPECT_FALSE(values[2].object.at("yes").boolean);

    // A connect reply as servers write it: an ECMA array, undefined and a
    // long string among the properties.
    const std::vector<uint8_t> pieces[] = {
        Bytes().u8(2).u16(7).text("_result").v,
        Bytes().u8(0).u32(0x3ff00000).u32(0).v,
        Bytes()
            .u8(3).u16(6).text("fmsVer").u8(2).u16(4).text("FMS3")
            .u16(12).text("capabilities").u8(0).u32(0x403f0000).u32(0).u16(0).u8(9)
            .v,
        Bytes()
            .u8(3).u16(4).text("code").u8(2).u16(29).text("NetConnection.Connect.Success")
            .u16(4).text("data").u8(8).u32(1).u16(7).text("version").u8(0x0c).u32(3).text("3,5").u16(0).u8(9)
            .u16(5).text("extra").u8(6)
            .u16(0).u8(9)
            .v,
    };
    std::vector<uint8_t> reply;
    std::vector<size_t> ends;  // where each value ends
    for (const auto& piece : pieces) {
        reply.insert(reply.end(), piece.begin(), piece.end());
        ends.push_back(reply.size());
    }
    values = amf0::readAll(reply.data(), reply.size());
    ASSERT_EQ(4u, values.size());
    EXPECT_EQ("_result", values[0].string);
    EXPECT_EQ(1.0, values[1].number);
    EXPECT_EQ(31.0, values[2].object.at("capabilities").number);
    EXPECT_EQ("NetConnection.Connect.Success", values[3].text("code"));
    EXPECT_EQ("3,5", values[3].object.at("data").text("version"));
    EXPECT_EQ(Type::kUndefined, values[3].object.at("extra").type);
    EXPECT_EQ("", values[3].text("extra"));
    // Cut anywhere, the reading stops before the value that was cut.
    for (size_t cut = 0; cut < reply.size(); ++cut) {
        size_t whole = 0;
        while (whole < ends.size() && ends[whole] <= cut) ++whole;
        ASSERT_EQ(whole, amf0::readAll(reply.data(), cut).size()) << "cut at " << cut;
    }

    // An onStatus, then a value of a type the reader does not know (a date).
    std::vector<uint8_t> status;
    amf0::writeString(status, "onStatus");
    amf0::writeNumber(status, 0);
    amf0::writeNull(status);
    amf0::beginObject(status);
    amf0::writeKey(status, "level");
    amf0::writeString(status, "error");
    amf0::writeKey(status, "description");
    amf0::writeString(status, "gone");
    amf0::endObject(status);
    status.insert(status.end(), {0x0b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    amf0::writeString(status, "after");
    values = amf0::readAll(status.data(), status.size());
    ASSERT_EQ(4u, values.size());
    EXPECT_EQ(Type::kNull, values[2].type);
    EXPECT_EQ("error", values[3].text("level"));
    EXPECT_EQ("gone", values[3].text("description"));

    // Nesting: a few levels read, a deep one stops the reading.
    for (const int depth : {3, 100}) {
        std::vector<uint8_t> nested;
        for (int i = 0; i < depth; ++i) {
            amf0::beginObject(nested);
            amf0::writeKey(nested, "in");
        }
        amf0::writeNull(nested);
        for (int i = 0; i < depth; ++i) amf0::endObject(nested);
        EXPECT_EQ(depth == 3 ? 1u : 0u, amf0::readAll(nested.data(), nested.size()).size()) << depth;
    }
}

// Every chunk size, payload sizes around it and timestamps past 24 bits:
// the chunks have the layout of the protocol (a 12-byte header, 16 with an
// extended time, then a 1- or 5-byte header per further chunk) and read
// back into the same message, however the bytes are fed.
TEST(RtmpChunks, MessagesRoundTripAtEveryChunkSize) {
    for (const uint32_t chunk : {128u, 4096u, 65536u}) {
        for (const size_t size : {size_t{0}, size_t{1}, size_t{chunk - 1}, size_t{chunk}, size_t{chunk + 1},
                                  size_t{3 * chunk + 5}}) {
            for (const uint32_t time : {40u, 0xffffffu, 0x87654321u}) {
                SCOPED_TRACE("chunk " + std::to_string(chunk) + ", payload " + std::to_string(size) + ", time " +
                             std::to_string(time));
                const auto payload = pattern(size, 7);
                rtmp::ChunkBatch batch(chunk);
                const size_t cut = size / 3;  // two spans, joined across chunks
                batch.add(6, rtmp::kVideo, 1, time, {{payload.data(), cut}, {payload.data() + cut, size - cut}});
                const auto chunks = flatten(batch);
                const bool extended = time >= 0xffffff;
                const size_t more = size > chunk ? (size - 1) / chunk : 0;
                EXPECT_EQ((extended ? 16 : 12) + more * (extended ? 5 : 1) + size, chunks.size());
                EXPECT_EQ(chunks.size(), batch.bytes());
                auto bytes = setChunkSize(chunk);
                bytes.insert(bytes.end(), chunks.begin(), chunks.end());
                for (const Feed feed : {Feed::kWhole, Feed::kByteByByte, Feed::kOddPieces}) {
                    std::vector<rtmp::Message> got;
                    std::string why;
                    ASSERT_TRUE(readBack(bytes, feed, &got, &why)) << why;
                    ASSERT_EQ(2u, got.size());
                    EXPECT_EQ(rtmp::kSetChunkSize, got[0].type);
                    EXPECT_EQ(6u, got[1].csid);
                    EXPECT_EQ(rtmp::kVideo, got[1].type);
                    EXPECT_EQ(1u, got[1].streamId);
                    EXPECT_EQ(time, got[1].timestamp);
                    EXPECT_TRUE(got[1].payload == payload);
                }
            }
        }
    }

    // Several messages on several chunk streams in one batch, a stream used
    // twice.
    const auto command = pattern(100, 1), audio = pattern(5000, 2), video = pattern(9000, 3), prefix = pattern(16, 4);
    rtmp::ChunkBatch batch(4096);
    batch.add(3, rtmp::kCommandAmf0, 0, 0, {{command.data(), command.size()}});
    batch.add(4, rtmp::kAudio, 1, 20, {{audio.data(), audio.size()}});
    batch.add(6, rtmp::kVideo, 1, 0xffffff + 3, {{video.data(), video.size()}});
    batch.add(4, rtmp::kAudio, 1, 43, {{audio.data(), 10}});
    batch.add(5, rtmp::kDataAmf0, 1, 0, {{prefix.data(), prefix.size()}, {command.data(), command.size()}});
    auto bytes = setChunkSize(4096);
    const auto chunks = flatten(batch);
    bytes.insert(bytes.end(), chunks.begin(), chunks.end());
    std::vector<uint8_t> data = prefix;
    data.insert(data.end(), command.begin(), command.end());
    const struct {
        uint32_t csid;
        uint8_t type;
        uint32_t time;
        std::vector<uint8_t> payload;
    } expected[] = {
        {3, rtmp::kCommandAmf0, 0, command},
        {4, rtmp::kAudio, 20, audio},
        {6, rtmp::kVideo, 0xffffff + 3, video},
        {4, rtmp::kAudio, 43, {audio.begin(), audio.begin() + 10}},
        {5, rtmp::kDataAmf0, 0, data},
    };
    std::vector<rtmp::Message> got;
    std::string why;
    ASSERT_TRUE(readBack(bytes, Feed::kOddPieces, &got, &why)) << why;
    ASSERT_EQ(6u, got.size());
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].csid, got[i + 1].csid);
        EXPECT_EQ(expected[i].type, got[i + 1].type);
        EXPECT_EQ(expected[i].time, got[i + 1].timestamp);
        EXPECT_TRUE(expected[i].payload == got[i + 1].payload);
    }
}

// What a server may send beyond our own batches: chunks of several
// streams interleaved, two- and three-byte stream ids, a type-1 header's
// time delta, an Abort; and what a reader refuses.
TEST(RtmpChunks, ReaderFollowsPeersAndRefusesBrokenChunks) {
    const auto accepted = Bytes()
                              .type0(4, 100, 200, rtmp::kVideo, 1).fill(128, 0xa1)
                              .type0(100, 7, 10, rtmp::kAudio, 1).fill(10, 0xb1)
                              .type0(400, 9, 5, rtmp::kDataAmf0, 1).fill(5, 0xc1)
                              .basic(3, 4).fill(72, 0xa2)
                              .basic(1, 100).u24(5).u24(3).u8(rtmp::kAudio).fill(3, 0xb2)
                              .type0(4, 200, 200, rtmp::kVideo, 1).fill(128, 0xd1)
                              .type0(2, 0, 4, rtmp::kAbort, 0).u32(4)
                              .type0(4, 300, 3, rtmp::kVideo, 1).fill(3, 0xe1)
                              .v;
    const struct {
        uint32_t csid, time;
        size_t size;
        uint8_t first;
    } messages[] = {{100, 7, 10, 0xb1}, {400, 9, 5, 0xc1}, {4, 100, 200, 0xa1}, {100, 12, 3, 0xb2},
                    {2, 0, 4, 0},       {4, 300, 3, 0xe1}};
    for (const Feed feed : {Feed::kWhole, Feed::kByteByByte}) {
        std::vector<rtmp::Message> got;
        std::string why;
        ASSERT_TRUE(readBack(accepted, feed, &got, &why)) << why;
        ASSERT_EQ(6u, got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(messages[i].csid, got[i].csid);
            EXPECT_EQ(messages[i].time, got[i].timestamp);
            ASSERT_EQ(messages[i].size, got[i].payload.size());
            if (messages[i].first) {
                EXPECT_EQ(messages[i].first, got[i].payload.front());
            }
        }
        EXPECT_EQ(0xa2, got[2].payload.back());  // the continuation joined its own message
    }

    Bytes manyStreams;
    for (uint32_t csid = 3; csid <= 67; ++csid) manyStreams.type0(csid, 0, 0, rtmp::kAudio, 1);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t delivered;
        std::string why;
    } refused[] = {
        {"a type-3 chunk first", Bytes().basic(3, 5).fill(10, 0).v, 0, "a chunk continues a message that never began"},
        {"a type-1 chunk first", Bytes().basic(1, 5).u24(0).u24(2).u8(rtmp::kAudio).u16(0).v, 0,
         "a chunk continues a message that never began"},
        {"a message over 1 MiB", Bytes().type0(4, 0, (1u << 20) + 1, rtmp::kVideo, 1).v, 0,
         "a message of 1048577 bytes"},
        {"chunk size 0", Bytes().type0(2, 0, 4, rtmp::kSetChunkSize, 0).u32(0).v, 0, "a chunk size of 0"},
        {"chunk size of the top bit only", Bytes().type0(2, 0, 4, rtmp::kSetChunkSize, 0).u32(0x80000000).v, 0,
         "a chunk size of 0"},
        {"a message inside a message",
         Bytes().type0(4, 0, 200, rtmp::kVideo, 1).fill(128, 0).type0(4, 0, 10, rtmp::kVideo, 1).fill(10, 0).v, 0,
         "a message began before the last one on its chunk stream ended"},
        {"a shorter length inside a message",
         Bytes().type0(4, 0, 200, rtmp::kVideo, 1).fill(128, 0).basic(1, 4).u24(0).u24(50).u8(9).fill(300, 0).v, 0,
         "a message began before the last one on its chunk stream ended"},
        {"65 chunk streams", manyStreams.v, 64, "too many chunk streams"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        for (const Feed feed : {Feed::kWhole, Feed::kByteByByte}) {
            std::vector<rtmp::Message> got;
            std::string why;
            EXPECT_FALSE(readBack(r.bytes, feed, &got, &why));
            EXPECT_EQ(r.why, why);
            EXPECT_EQ(r.delivered, got.size());
        }
    }
}

}  // namespace
