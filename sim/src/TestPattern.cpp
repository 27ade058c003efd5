#include "TestPattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vrsim {
namespace {

constexpr int kSectors = 12;  // 30 degrees each

// Saturated hues for the sectors, as (Y, U, V).
void sectorColour(int sector, uint8_t& y, uint8_t& u, uint8_t& v) {
    const double hue = sector * (360.0 / kSectors);
    const double h = hue / 60.0;
    const double c = 0.75;
    const double x = c * (1.0 - std::fabs(std::fmod(h, 2.0) - 1.0));
    double r = 0, g = 0, b = 0;
    if (h < 1) { r = c; g = x; }
    else if (h < 2) { r = x; g = c; }
    else if (h < 3) { g = c; b = x; }
    else if (h < 4) { g = x; b = c; }
    else if (h < 5) { r = x; b = c; }
    else { r = c; b = x; }
    r += 0.15; g += 0.15; b += 0.15;
    const double yy = 16 + 219 * (0.299 * r + 0.587 * g + 0.114 * b);
    const double uu = 128 + 224 * (-0.168736 * r - 0.331264 * g + 0.5 * b);
    const double vv = 128 + 224 * (0.5 * r - 0.418688 * g - 0.081312 * b);
    y = static_cast<uint8_t>(std::clamp(yy, 16.0, 235.0));
    u = static_cast<uint8_t>(std::clamp(uu, 16.0, 240.0));
    v = static_cast<uint8_t>(std::clamp(vv, 16.0, 240.0));
}

inline uint8_t clampLuma(int value) { return static_cast<uint8_t>(std::clamp(value, 16, 235)); }

}  // namespace

TestPattern::TestPattern(int width, int height)
    : mWidth(width), mHeight(height), mColumnY(width), mColumnU(width / 2), mColumnV(width / 2),
      mRowOffset(height), mRowIsGrid(height) {
    const int gridStep = std::max(1, width / kSectors);
    const int lineWidth = std::max(1, width / 480);
    for (int x = 0; x < width; ++x) {
        const int sector = std::min(kSectors - 1, x * kSectors / width);
        uint8_t y, u, v;
        sectorColour(sector, y, u, v);
        const bool meridian = (x % gridStep) < lineWidth;
        // A finer tick every 10 degrees.
        const bool tick = (x % std::max(1, gridStep / 3)) < lineWidth;
        mColumnY[x] = meridian ? 235 : (tick ? static_cast<uint8_t>(std::min(235, y + 40)) : y);
        if ((x & 1) == 0) {
            mColumnU[x / 2] = meridian ? 128 : u;
            mColumnV[x / 2] = meridian ? 128 : v;
        }
    }
    const int latStep = std::max(1, height / 6);  // 30 degrees of latitude
    for (int y = 0; y < height; ++y) {
        // Brighter towards the horizon, darker towards the poles.
        const double lat = (y + 0.5) / height - 0.5;  // -0.5 .. 0.5
        mRowOffset[y] = static_cast<int16_t>(std::lround(-90.0 * std::fabs(lat) * 2.0 * std::fabs(lat) * 2.0));
        mRowIsGrid[y] = (y % latStep) < lineWidth || y == height / 2;
    }
}

int TestPattern::shiftAt(int64_t timeNs) const {
    const double turns = static_cast<double>(timeNs) / 1e9 / kTurnSeconds;
    const double frac = turns - std::floor(turns);
    return static_cast<int>(frac * mWidth) % mWidth;
}

void TestPattern::render(int64_t timeNs, YuvImage& out) const {
    out.width = mWidth;
    out.height = mHeight;
    out.y.resize(static_cast<size_t>(mWidth) * mHeight);
    out.u.resize(static_cast<size_t>(mWidth / 2) * (mHeight / 2));
    out.v.resize(out.u.size());
    render(timeNs, out.y.data(), mWidth, out.u.data(), mWidth / 2, out.v.data(), mWidth / 2);
}

void TestPattern::render(int64_t timeNs, uint8_t* yPlane, int yStride, uint8_t* uPlane, int uStride,
                         uint8_t* vPlane, int vStride) const {
    const int shift = shiftAt(timeNs);
    const int w = mWidth;
    const int h = mHeight;
    // The two lens centres (a ring at longitude 90 and 270 degrees) stay
    // fixed in the picture, so that the turning scene moves past them.
    const int ringRadius = std::max(2, h / 10);
    const int ringWidth = std::max(1, h / 120);
    const int cx0 = w / 4, cx1 = 3 * w / 4, cy = h / 2;
    const int inner2 = (ringRadius - ringWidth) * (ringRadius - ringWidth);
    const int outer2 = ringRadius * ringRadius;

    uint64_t noise = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(timeNs);
    if (noise == 0) noise = 1;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = yPlane + static_cast<size_t>(y) * yStride;
        if (mRowIsGrid[y]) {
            std::memset(row, 235, static_cast<size_t>(w));
        } else {
            const int off = mRowOffset[y];
            const int first = w - shift;  // columns taken from the start of the table
            for (int x = 0; x < first; ++x) row[x] = clampLuma(mColumnY[x + shift] + off);
            for (int x = first; x < w; ++x) row[x] = clampLuma(mColumnY[x - first] + off);
        }
        // A little sensor noise, different in every frame, so that the
        // picture costs what a real one costs to encode.
        for (int x = 0; x < w; x += 4) {
            noise ^= noise << 13;
            noise ^= noise >> 7;
            noise ^= noise << 17;
            for (int k = 0; k < 4 && x + k < w; ++k) {
                const int n = static_cast<int>((noise >> (8 * k)) & 7u) - 3;
                row[x + k] = clampLuma(row[x + k] + n);
            }
        }
        const int dy = y - cy;
        if (dy * dy <= outer2) {
            for (int cx : {cx0, cx1}) {
                for (int x = std::max(0, cx - ringRadius); x <= std::min(w - 1, cx + ringRadius); ++x) {
                    const int dx = x - cx;
                    const int d2 = dx * dx + dy * dy;
                    if (d2 <= outer2 && d2 >= inner2) row[x] = 16;
                }
            }
        }
    }
    const int cw = w / 2;
    const int cshift = shift / 2;
    for (int y = 0; y < h / 2; ++y) {
        uint8_t* urow = uPlane + static_cast<size_t>(y) * uStride;
        uint8_t* vrow = vPlane + static_cast<size_t>(y) * vStride;
        const bool grid = mRowIsGrid[2 * y] || mRowIsGrid[2 * y + 1];
        if (grid) {
            std::memset(urow, 128, static_cast<size_t>(cw));
            std::memset(vrow, 128, static_cast<size_t>(cw));
            continue;
        }
        const int first = cw - cshift;
        std::memcpy(urow, mColumnU.data() + cshift, static_cast<size_t>(first));
        std::memcpy(urow + first, mColumnU.data(), static_cast<size_t>(cshift));
        std::memcpy(vrow, mColumnV.data() + cshift, static_cast<size_t>(first));
        std::memcpy(vrow + first, mColumnV.data(), static_cast<size_t>(cshift));
    }
}

}  // namespace vrsim
