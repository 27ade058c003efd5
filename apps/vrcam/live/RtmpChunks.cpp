/*
 * Cuts outgoing messages into chunks and puts incoming chunks together again. On the sending side
 * add() records pieces that point either into the batch's own header bytes or into the caller's
 * payload, and pieces() turns them into iovecs for a gathered send. On the receiving side feed()
 * buffers whatever arrived and calls chunk() until no whole chunk is left. State per chunk stream
 * carries header fields and a partial payload from one chunk to the next, and a changed chunk size
 * applies from the following chunk on.
 */
#include "RtmpChunks.h"

#include <algorithm>

namespace vrcam {
namespace rtmp {
namespace {

// The largest value of the 24-bit time field. It marks that the real time follows in four more
// bytes, so a time equal to it has to go there too.
constexpr uint32_t kExtendedTimestamp = 0xffffff;
// What a server answers a publisher with stays far below these.
constexpr uint32_t kMaxIncoming = 1u << 20;
constexpr size_t kMaxChunkStreams = 64;

}  // namespace

void ChunkBatch::header(const uint8_t* bytes, size_t size) {
    // Keeps an offset and no pointer, since mHeaders may move as it grows; pieces() works out the
    // address once all headers are in.
    mPieces.push_back({nullptr, mHeaders.size(), size});
    mHeaders.insert(mHeaders.end(), bytes, bytes + size);
    mBytes += size;
}

// With a chunk size of 4096, a payload of 5000 bytes in one span becomes a 12-byte header, 4096
// bytes, a 1-byte header and 904 bytes: four pieces, 5013 bytes.
void ChunkBatch::add(uint8_t csid, uint8_t type, uint32_t streamId, uint32_t timestamp,
                     std::initializer_list<Span> payload) {
    size_t length = 0;
    for (const Span& s : payload) length += s.size;
    const bool extended = timestamp >= kExtendedTimestamp;
    // The first chunk carries the whole message header (type 0).
    uint8_t first[16];
    first[0] = csid & 0x3f;
    put24(first + 1, extended ? kExtendedTimestamp : timestamp);
    put24(first + 4, static_cast<uint32_t>(length));
    first[7] = type;
    for (int i = 0; i < 4; ++i) first[8 + i] = static_cast<uint8_t>(streamId >> (8 * i));  // little-endian
    if (extended) put32(first + 12, timestamp);
    header(first, extended ? 16 : 12);
    // Later chunks: a one-byte header (type 3), and the extended time again.
    uint8_t next[5];
    next[0] = static_cast<uint8_t>(0xc0 | (csid & 0x3f));
    put32(next + 1, timestamp);
    size_t inChunk = 0;
    for (const Span& s : payload) {
        for (size_t at = 0; at < s.size;) {
            // Tested only when more bytes are waiting, so a payload that ends exactly on a chunk's
            // edge gets no empty chunk after it. inChunk runs on across spans, as chunks take no
            // notice of where one span ends.
            if (inChunk == mChunkSize) {
                header(next, extended ? 5 : 1);
                inChunk = 0;
            }
            const size_t n = std::min(s.size - at, static_cast<size_t>(mChunkSize) - inChunk);
            mPieces.push_back({s.data + at, 0, n});
            mBytes += n;
            inChunk += n;
            at += n;
        }
    }
}

// Built anew on each call, so a sender may advance the iovecs after a partial send without
// changing the batch.
std::vector<iovec>& ChunkBatch::pieces() {
    mIovecs.clear();
    mIovecs.reserve(mPieces.size());
    for (const Piece& p : mPieces) {
        const uint8_t* at = p.data ? p.data : mHeaders.data() + p.offset;
        mIovecs.push_back({const_cast<uint8_t*>(at), p.size});
    }
    return mIovecs;
}

void ChunkBatch::clear() {
    mHeaders.clear();
    mPieces.clear();
    mIovecs.clear();
    mBytes = 0;
}

// An incomplete chunk stays in mBuffer for the next call. Messages completed before an error are
// already in `out`.
bool ChunkReader::feed(const uint8_t* data, size_t size, std::vector<Message>* out, std::string* why) {
    mBuffer.insert(mBuffer.end(), data, data + size);
    size_t used = 0;
    for (;;) {
        // chunk() reads from the front: drop what was taken first.
        if (used > 0) {
            mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(used));
            used = 0;
        }
        const long n = chunk(out, why);
        if (n < 0) return false;
        if (n == 0) return true;
        used = static_cast<size_t>(n);
    }
}

long ChunkReader::chunk(std::vector<Message>* out, std::string* why) {
    const uint8_t* b = mBuffer.data();
    const size_t have = mBuffer.size();
    if (have < 1) return 0;
    const int fmt = b[0] >> 6;
    uint32_t csid = b[0] & 0x3f;
    size_t at = 1;
    // The values 0 and 1 mean that the id follows in one or two bytes, counted from 64: a second
    // byte of 10 gives chunk stream 74.
    if (csid == 0) {
        if (have < 2) return 0;
        csid = 64 + b[1];
        at = 2;
    } else if (csid == 1) {
        if (have < 3) return 0;
        csid = 64 + b[1] + 256u * b[2];
        at = 3;
    }
    static constexpr size_t kHeaderSize[] = {11, 7, 3, 0};
    if (have < at + kHeaderSize[fmt]) return 0;
    // Tested before the lookup below, which would add an entry for a new id.
    if (mStreams.size() >= kMaxChunkStreams && !mStreams.count(csid)) {
        *why = "too many chunk streams";
        return -1;
    }
    Stream& s = mStreams[csid];
    if (fmt != 0 && !s.started) {
        *why = "a chunk continues a message that never began";
        return -1;
    }
    const bool newMessage = s.payload.empty();
    // A full header starts a message: one that is half read would take the
    // next one's bytes (or grow without end when the new length is shorter).
    if (fmt <= 2 && !newMessage) {
        *why = "a message began before the last one on its chunk stream ended";
        return -1;
    }
    uint32_t stamp = 0;
    if (fmt <= 2) stamp = get24(b + at);
    // Stored before the chunk is known to be whole: if bytes are missing, the next call reads the
    // same header and stores the same values.
    if (fmt <= 1) {
        s.length = get24(b + at + 3);
        s.type = b[at + 6];
    }
    if (fmt == 0) s.streamId = b[at + 7] | (b[at + 8] << 8) | (b[at + 9] << 16) | (uint32_t{b[at + 10]} << 24);
    at += kHeaderSize[fmt];
    // A type 3 header has no time field to tell, so the stream's last header decides whether four
    // more bytes follow.
    const bool extended = fmt <= 2 ? stamp == kExtendedTimestamp : s.extended;
    if (extended) {
        if (have < at + 4) return 0;
        stamp = get32(b + at);
        at += 4;
    }
    if (s.length > kMaxIncoming) {
        *why = "a message of " + std::to_string(s.length) + " bytes";
        return -1;
    }
    // A message of 300 bytes at chunk size 128 comes as 128, 128 and 44. The subtraction cannot
    // wrap, as the length does not change while a payload is partly read.
    const size_t take = std::min<size_t>(mChunkSize, s.length - s.payload.size());
    if (have < at + take) return 0;
    // The header is only taken with the whole chunk.
    if (fmt == 0) {
        s.timestamp = stamp;
        s.delta = 0;
    } else if (fmt <= 2) {
        s.delta = stamp;
        // Adding has to wait until here: done for an incomplete chunk, it would count the delta
        // again on the next try.
        s.timestamp += stamp;
    } else if (newMessage) {
        // Only for the first chunk of a message; chunks that continue one leave its time alone.
        s.timestamp += s.delta;
    }
    s.extended = extended;
    s.started = true;
    s.payload.insert(s.payload.end(), b + at, b + at + take);
    at += take;
    if (s.payload.size() == s.length) {
        Message m;
        m.csid = csid;
        m.type = s.type;
        m.streamId = s.streamId;
        m.timestamp = s.timestamp;
        // The swap leaves the stream's payload empty, which is how the next chunk is known to
        // start a message.
        m.payload.swap(s.payload);
        if (m.type == kSetChunkSize) {
            if (m.payload.size() < 4 || (get32(m.payload.data()) & 0x7fffffff) == 0) {
                *why = "a chunk size of 0";
                return -1;
            }
            // The cap costs nothing, since no longer message is accepted anyway.
            mChunkSize = std::min<uint32_t>(get32(m.payload.data()) & 0x7fffffff, kMaxIncoming);
        }
        // Abort: the named chunk stream's partial message is dropped.
        if (m.type == kAbort && m.payload.size() >= 4) {
            // find() adds no entry when the abort names an unknown chunk stream.
            const auto aborted = mStreams.find(get32(m.payload.data()));
            if (aborted != mStreams.end()) aborted->second.payload.clear();
        }
        out->push_back(std::move(m));
    }
    return static_cast<long>(at);
}

}  // namespace rtmp
}  // namespace vrcam
