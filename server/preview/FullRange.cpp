#include "FullRange.h"

#include <algorithm>
#include <cstddef>

namespace vrserver {

FullRangePlanes::FullRangePlanes() {
    for (int v = 0; v < 256; ++v) {
        mLuma[v] = static_cast<uint8_t>(std::clamp(((v - 16) * 255 + 219 / 2) / 219, 0, 255));
        int c = 128 + ((v - 128) * 255 + (v >= 128 ? 112 : -112)) / 224;
        mChroma[v] = static_cast<uint8_t>(std::clamp(c, 0, 255));
    }
}

void FullRangePlanes::expand(const uint8_t* const src[3], const int srcStride[3], int width, int height) {
    for (int p = 0; p < 3; ++p) {
        int w = p == 0 ? width : (width + 1) / 2;
        int h = p == 0 ? height : (height + 1) / 2;
        const uint8_t* lut = p == 0 ? mLuma : mChroma;
        mPlane[p].resize(static_cast<size_t>(w) * h);
        uint8_t* out = mPlane[p].data();
        for (int y = 0; y < h; ++y) {
            const uint8_t* in = src[p] + static_cast<std::ptrdiff_t>(y) * srcStride[p];
            uint8_t* row = out + static_cast<size_t>(y) * w;
            for (int x = 0; x < w; ++x) row[x] = lut[in[x]];
        }
        mPtr[p] = out;
        mStride[p] = w;
    }
}

}  // namespace vrserver
