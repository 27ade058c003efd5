#pragma once
// The stamp in every picture of the simulated camera: the frame's
// exposure-centred time in microseconds (modulo 2^40) as a row of black and
// white cells across the bottom of the picture, then the same bits inverted
// below it, so that a decoded picture tells which instant it shows.
#include <cstdint>

namespace vrsim {

struct FrameStamp {
    static constexpr int kBits = 40;
    static constexpr uint64_t kModulo = 1ull << kBits;

    // The two bands: rows [top(h), top(h) + band(h)) hold the bits, the next
    // band(h) rows their inverse.
    static int band(int height) { return height / 16 > 0 ? height / 16 : 1; }
    static int top(int height) { return height - 2 * band(height); }

    // Draws `valueUs` into a luma plane.
    static void draw(uint64_t valueUs, uint8_t* luma, int stride, int width, int height);
    // Reads it back from a (decoded) luma plane; false when the bands do not
    // hold a stamp (a cell of one band not the inverse of the other's).
    static bool read(const uint8_t* luma, int stride, int width, int height, uint64_t* valueUs);
};

}  // namespace vrsim
