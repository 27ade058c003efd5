#pragma once
// Builds ISO base media boxes: big-endian fields and nested boxes whose
// 32-bit sizes are filled in when they are closed. The bytes stay in memory,
// or, for a writer made on a file, are written out as they grow (sizes of
// boxes already written are patched in the file), so that a large box costs
// no more memory than its buffer. A measuring writer keeps nothing and only
// counts the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace android {
namespace mp4 {

class FileSink;

class BoxWriter {
public:
    BoxWriter() = default;
    // Streams to `sink` from file offset `at` on. With `holdHeader`, the first
    // box header (8 bytes) is kept back: header() gives it once the box is
    // closed, for the caller to write when the rest is durable.
    BoxWriter(FileSink* sink, uint64_t at, bool holdHeader = false)
        : mSink(sink), mBase(at), mHold(holdHeader ? kHeaderBytes : 0) {}
    // Counts the bytes of what is written, keeping none of them.
    static BoxWriter measuring() {
        BoxWriter b;
        b.mMeasuring = true;
        return b;
    }
    static constexpr size_t kHeaderBytes = 8;

    void u8(uint32_t v) { mBuf.push_back(uint8_t(v)); maybeFlush(); }
    void u16(uint32_t v) { put(v, 2); }
    void u24(uint32_t v) { put(v, 3); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void fourcc(const char* t) { bytes(t, 4); }
    void bytes(const void* d, size_t n) {
        if (n == 0) return;
        // Grown, then copied into: GCC 12 at -O3 takes an insert of a few
        // bytes into an empty vector for an overflow.
        const size_t at = mBuf.size();
        mBuf.resize(at + n);
        std::memcpy(mBuf.data() + at, d, n);
        maybeFlush();
    }
    void zeros(size_t n) { mBuf.insert(mBuf.end(), n, 0); maybeFlush(); }

    void begin(const char* type) {
        mOpen.push_back(size());
        u32(0);
        fourcc(type);
    }
    void beginFull(const char* type, uint32_t version, uint32_t flags) {
        begin(type);
        u8(version);
        u24(flags);
    }
    void end() {
        const uint64_t start = mOpen.back();
        mOpen.pop_back();
        patch32(start, uint32_t(size() - start));
    }
    // A 32-bit field written earlier (an entry count known only at the end).
    uint64_t mark() const { return size(); }
    void patch32(uint64_t at, uint32_t v);

    // The unity transformation of movie and track headers.
    void matrix() {
        const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (uint32_t v : m) u32(v);
    }

    // In memory: everything; streamed: what is not written out yet.
    const std::vector<uint8_t>& data() const { return mBuf; }
    uint64_t size() const { return mFlushed + mBuf.size(); }
    // Streamed: writes out the rest. False when a write failed.
    bool flush();
    // The header kept back by a writer made with `holdHeader`, after flush().
    const uint8_t* header() const { return mHead; }

private:
    static constexpr size_t kFlushBytes = 256 * 1024;
    // The low `n` bytes of `v`, most significant first.
    void put(uint64_t v, int n) {
        uint8_t b[8];
        for (int i = 0; i < n; ++i) b[i] = uint8_t(v >> (8 * (n - 1 - i)));
        bytes(b, size_t(n));
    }
    void maybeFlush() {
        if ((mSink != nullptr || mMeasuring) && mBuf.size() >= kFlushBytes) flush();
    }

    std::vector<uint8_t> mBuf;
    std::vector<uint64_t> mOpen;
    FileSink* mSink = nullptr;
    uint64_t mBase = 0;     // file offset of byte 0
    uint64_t mFlushed = 0;  // bytes already written out
    bool mFailed = false;
    bool mMeasuring = false;
    size_t mHold = 0;                 // leading bytes not written to the file
    uint8_t mHead[kHeaderBytes] = {};  // those bytes, once flushed
};

}  // namespace mp4
}  // namespace android
