#pragma once
// RTMP's chunk stream: messages cut into chunks for sending (gathered for
// one sendmsg(), nothing copied but the chunk headers), and chunks read
// back into whole messages.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vrcam {
namespace rtmp {

// Message types.
enum : uint8_t {
    kSetChunkSize = 1,
    kAbort = 2,
    kAcknowledgement = 3,
    kUserControl = 4,
    kWindowAckSize = 5,
    kSetPeerBandwidth = 6,
    kAudio = 8,
    kVideo = 9,
    kDataAmf0 = 18,
    kCommandAmf0 = 20,
};

// Big-endian fields, as RTMP's headers and control messages and FLV's tags
// carry them.
inline void put24(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 16);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24);
    put24(at + 1, v);
}
inline uint32_t get24(const uint8_t* at) { return (uint32_t{at[0]} << 16) | (uint32_t{at[1]} << 8) | at[2]; }
inline uint32_t get32(const uint8_t* at) { return (uint32_t{at[0]} << 24) | get24(at + 1); }

// Messages longer than this cannot be sent (their length field's limit).
constexpr size_t kMaxMessage = 0xffffff;

struct Span {
    const uint8_t* data;
    size_t size;
};

// Chunk headers and the payloads' bytes, in sending order. The payloads
// stay where they are; they must outlive the sending.
class ChunkBatch {
public:
    explicit ChunkBatch(uint32_t chunkSize) : mChunkSize(chunkSize) {}
    // One message on chunk stream `csid` (2 to 63), its payload the spans
    // one after another (kMaxMessage bytes at most).
    void add(uint8_t csid, uint8_t type, uint32_t streamId, uint32_t timestamp, std::initializer_list<Span> payload);
    bool empty() const { return mPieces.empty(); }
    size_t bytes() const { return mBytes; }
    // The pieces to send; valid until the next add() or clear().
    std::vector<iovec>& pieces();
    void clear();

private:
    struct Piece {
        const uint8_t* data;  // null: mHeaders at `offset`
        size_t offset;
        size_t size;
    };
    void header(const uint8_t* bytes, size_t size);

    const uint32_t mChunkSize;
    std::vector<uint8_t> mHeaders;
    std::vector<Piece> mPieces;
    std::vector<iovec> mIovecs;
    size_t mBytes = 0;
};

struct Message {
    uint32_t csid = 0;  // the chunk stream it came on
    uint8_t type = 0;
    uint32_t streamId = 0;
    uint32_t timestamp = 0;
    std::vector<uint8_t> payload;
};

// Reads a peer's chunks into messages, following its Set Chunk Size.
class ChunkReader {
public:
    // Takes more bytes; complete messages go to `out`. False with the
    // reason when the bytes break the protocol or a message is larger than
    // a peer of a publisher has reason to send.
    bool feed(const uint8_t* data, size_t size, std::vector<Message>* out, std::string* why);

private:
    struct Stream {
        uint32_t timestamp = 0, delta = 0, length = 0, streamId = 0;
        uint8_t type = 0;
        bool extended = false;
        bool started = false;
        std::vector<uint8_t> payload;
    };
    // One chunk from the front of mBuffer: its size, 0 when incomplete, or
    // -1 on an error.
    long chunk(std::vector<Message>* out, std::string* why);

    std::vector<uint8_t> mBuffer;
    std::map<uint32_t, Stream> mStreams;
    uint32_t mChunkSize = 128;
};

}  // namespace rtmp
}  // namespace vrcam
