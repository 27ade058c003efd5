/*
 * Writes a number into a picture's luma as a row of dark and light cells and reads it back. Each
 * bit, highest first, fills a cell of the upper band and its opposite in the band below; a cell
 * whose two halves look alike makes the read fail. Drawing and reading share the same cell
 * geometry and must change together.
 */
#include <sim/FrameStamp.h>

#include <cstring>

namespace vrsim {

namespace {

constexpr uint8_t kDark = 16;
constexpr uint8_t kLight = 235;

// Neighbouring cells share this edge, so the rounding of the division leaves no gap between them.
int cellLeft(int bit, int width) { return bit * width / FrameStamp::kBits; }

// Mean luma of the middle half of one cell.
int cellMean(const uint8_t* luma, int stride, int x0, int x1, int y0, int y1) {
    const int w = x1 - x0, h = y1 - y0;
    // Leaving out a quarter on each side keeps blurred edges out of the mean: a cell from 0 to 20
    // is averaged over 5 to 14.
    const int ax = x0 + w / 4, bx = x1 - w / 4, ay = y0 + h / 4, by = y1 - h / 4;
    long sum = 0, n = 0;
    for (int y = ay; y < (by > ay ? by : ay + 1); ++y) {
        for (int x = ax; x < (bx > ax ? bx : ax + 1); ++x) {
            sum += luma[static_cast<long>(y) * stride + x];
            ++n;
        }
    }
    return n ? static_cast<int>(sum / n) : 0;
}

}  // namespace

void FrameStamp::draw(uint64_t valueUs, uint8_t* luma, int stride, int width, int height) {
    const int b = band(height), y0 = top(height);
    for (int bit = 0; bit < kBits; ++bit) {
        const bool one = (valueUs >> (kBits - 1 - bit)) & 1u;
        const int x0 = cellLeft(bit, width), x1 = cellLeft(bit + 1, width);
        for (int y = y0; y < y0 + 2 * b && y < height; ++y) {
            const bool inverse = y >= y0 + b;
            std::memset(luma + static_cast<long>(y) * stride + x0, (one != inverse) ? kLight : kDark,
                        static_cast<size_t>(x1 - x0));
        }
    }
}

bool FrameStamp::read(const uint8_t* luma, int stride, int width, int height, uint64_t* valueUs) {
    const int b = band(height), y0 = top(height);
    const int threshold = (kDark + kLight) / 2;
    uint64_t v = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const int x0 = cellLeft(bit, width), x1 = cellLeft(bit + 1, width);
        const bool one = cellMean(luma, stride, x0, x1, y0, y0 + b) > threshold;
        const bool inverse = cellMean(luma, stride, x0, x1, y0 + b, y0 + 2 * b) > threshold;
        if (one == inverse) return false;
        // The bits gather in a local value, so `*valueUs` is untouched when a later cell fails.
        v = (v << 1) | (one ? 1u : 0u);
    }
    *valueUs = v;
    return true;
}

}  // namespace vrsim
