#pragma once
// Builds ISO base media boxes in memory: big-endian fields and nested boxes
// whose 32-bit sizes are filled in when they are closed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace android {
namespace mp4 {

class BoxWriter {
public:
    void u8(uint32_t v) { mBuf.push_back(uint8_t(v)); }
    void u16(uint32_t v) { u8(v >> 8); u8(v); }
    void u24(uint32_t v) { u8(v >> 16); u16(v); }
    void u32(uint32_t v) { u16(v >> 16); u16(v); }
    void u64(uint64_t v) { u32(uint32_t(v >> 32)); u32(uint32_t(v)); }
    void fourcc(const char* t) { bytes(t, 4); }
    void bytes(const void* d, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(d);
        mBuf.insert(mBuf.end(), p, p + n);
    }
    void zeros(size_t n) { mBuf.insert(mBuf.end(), n, 0); }

    void begin(const char* type) {
        mOpen.push_back(mBuf.size());
        u32(0);
        fourcc(type);
    }
    void beginFull(const char* type, uint32_t version, uint32_t flags) {
        begin(type);
        u8(version);
        u24(flags);
    }
    void end() {
        const size_t start = mOpen.back();
        mOpen.pop_back();
        const uint32_t size = uint32_t(mBuf.size() - start);
        mBuf[start] = uint8_t(size >> 24);
        mBuf[start + 1] = uint8_t(size >> 16);
        mBuf[start + 2] = uint8_t(size >> 8);
        mBuf[start + 3] = uint8_t(size);
    }

    // The unity transformation of movie and track headers.
    void matrix() {
        const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (uint32_t v : m) u32(v);
    }

    const std::vector<uint8_t>& data() const { return mBuf; }
    size_t size() const { return mBuf.size(); }

private:
    std::vector<uint8_t> mBuf;
    std::vector<size_t> mOpen;
};

}  // namespace mp4
}  // namespace android
