/*
 * Stretches three limited-range 4:2:0 planes to full range, row by row, in integer arithmetic.
 * expand picks each plane's size and constants; stretchRow converts sixteen samples at a time
 * under SSE2 and the rest singly, with the same results either way. The output stays valid until
 * the next expand.
 */
#include "FullRange.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vrserver {

namespace {

// out = min(255, max(0, in * mul - sub) >> 7), in 16-bit lanes (in * mul
// stays below 65536). Luma: 149/128 ~ 255/219 from 16; chroma: 146/128 ~
// 255/224 about 128. Within one step of the exact stretch.
constexpr uint16_t kLumaMul = 149, kLumaSub = 16 * 149 - 64;
// Taking 64 off the offset rounds to nearest: 128 gives 18688 - 2240 = 16448, which shifts to 128,
// while 240 gives 256 and is capped to 255.
constexpr uint16_t kChromaMul = 146, kChromaSub = 128 * 146 - 128 * 128 - 64;

void stretchRow(const uint8_t* in, uint8_t* out, int n, uint16_t mul, uint16_t sub) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i m = _mm_set1_epi16(static_cast<short>(mul));
    const __m128i s = _mm_set1_epi16(static_cast<short>(sub));
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= n; x += 16) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
        // The saturating subtraction stops at 0 like the scalar clamp below. After the shift a
        // lane is at most 511, so the signed pack reads it as positive and caps it at 255.
        __m128i lo = _mm_srli_epi16(_mm_subs_epu16(_mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), m), s), 7);
        __m128i hi = _mm_srli_epi16(_mm_subs_epu16(_mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), m), s), 7);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; x < n; ++x) {
        int t = in[x] * mul - sub;
        t = t < 0 ? 0 : t >> 7;
        out[x] = static_cast<uint8_t>(t > 255 ? 255 : t);
    }
}

}  // namespace

void FullRangePlanes::expand(const uint8_t* const src[3], const int srcStride[3], int width, int height) {
    for (int p = 0; p < 3; ++p) {
        // Chroma rounds up: a picture 5 wide has 3 chroma samples a row.
        int w = p == 0 ? width : (width + 1) / 2;
        int h = p == 0 ? height : (height + 1) / 2;
        uint16_t mul = p == 0 ? kLumaMul : kChromaMul;
        uint16_t sub = p == 0 ? kLumaSub : kChromaSub;
        mPlane[p].resize(static_cast<size_t>(w) * h);
        uint8_t* out = mPlane[p].data();
        for (int y = 0; y < h; ++y) {
            stretchRow(src[p] + static_cast<std::ptrdiff_t>(y) * srcStride[p], out + static_cast<size_t>(y) * w, w,
                       mul, sub);
        }
        mPtr[p] = out;
        mStride[p] = w;
    }
}

}  // namespace vrserver
