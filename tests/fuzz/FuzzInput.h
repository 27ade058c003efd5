#pragma once
// Reads typed values off the front of a fuzz input; once it is used up
// every read gives zeros, so a target never reads past its input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    bool empty() const { return mPos >= mSize; }
    size_t remaining() const { return mSize - mPos; }

    template <typename T>
    T take() {
        T v{};
        const size_t n = std::min(sizeof(T), remaining());
        if (n) std::memcpy(&v, mData + mPos, n);
        mPos += n;
        return v;
    }
    uint8_t byte() { return take<uint8_t>(); }
    bool flag() { return (byte() & 1) != 0; }
    // A value in [0, n), n > 0.
    uint32_t below(uint32_t n) { return take<uint32_t>() % n; }

    // Up to `max` bytes, the count read first (one byte for max <= 255).
    std::vector<uint8_t> bytes(size_t max) {
        const size_t want = max <= 255 ? byte() : take<uint16_t>();
        return rest(std::min(want, max));
    }
    // The next `n` bytes, or all that is left.
    std::vector<uint8_t> rest(size_t n = SIZE_MAX) {
        n = std::min(n, remaining());
        std::vector<uint8_t> out(mData + mPos, mData + mPos + n);
        mPos += n;
        return out;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// A wrong result ends the run like a sanitizer finding does.
#define FUZZ_CHECK(cond)                                                                              \
    do {                                                                                              \
        if (!(cond)) {                                                                                \
            std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #cond, __FILE__, __LINE__);      \
            std::abort();                                                                             \
        }                                                                                             \
    } while (0)

}  // namespace fuzz
