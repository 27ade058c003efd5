/*
 * Draws the moving test scene: a coloured panorama with grid lines and noise that turns with time,
 * as planar YUV with half-size chroma. The constructor does the costly work once, preparing noisy
 * luma planes, one row of chroma and the spans of two fixed rings. Each render then copies rows
 * shifted by the scene time, applies gain and tint through tables and draws the stamp last.
 * Rendering changes no member, and the same look gives the same picture.
 */
#include "TestPattern.h"

#include <sim/FrameStamp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vrsim {
namespace {

constexpr int kSectors = 12;  // 30 degrees each
constexpr uint8_t kFlashLuma = 235;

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

// Copies `w` bytes of `src` into `dst` turned left by `shift`.
void copyTurned(uint8_t* dst, const uint8_t* src, int w, int shift) {
    std::memcpy(dst, src + shift, static_cast<size_t>(w - shift));
    std::memcpy(dst + (w - shift), src, static_cast<size_t>(shift));
}

void applyTable(uint8_t* row, int n, const uint8_t* table) {
    for (int x = 0; x < n; ++x) row[x] = table[row[x]];
}

// An xorshift generator: quick and repeatable, but a state of 0 would stay 0 for ever, so callers
// must start with another value.
uint64_t nextRandom(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

}  // namespace

// Width has to be even and positive: mColumnU and mColumnV hold width / 2 entries, and the last
// even x must fall inside them. At least one luma plane is made even if noiseCopies is 0.
TestPattern::TestPattern(int width, int height, int noiseCopies)
    : mWidth(width), mHeight(height), mLuma(static_cast<size_t>(std::max(1, noiseCopies))), mColumnU(width / 2),
      mColumnV(width / 2), mRowIsGrid(height), mRings(height) {
    // A width of 1920 gives a line every 160 pixels, each 4 pixels wide.
    const int gridStep = std::max(1, width / kSectors);
    const int lineWidth = std::max(1, width / 480);
    std::vector<uint8_t> columnY(width);
    for (int x = 0; x < width; ++x) {
        const int sector = std::min(kSectors - 1, x * kSectors / width);
        uint8_t y, u, v;
        sectorColour(sector, y, u, v);
        const bool meridian = (x % gridStep) < lineWidth;
        // A finer tick every 10 degrees.
        const bool tick = (x % std::max(1, gridStep / 3)) < lineWidth;
        columnY[x] = meridian ? 235 : (tick ? static_cast<uint8_t>(std::min(235, y + 40)) : y);
        if ((x & 1) == 0) {
            // 128 is neutral chroma, so the meridians come out white and not tinted by their
            // sector.
            mColumnU[x / 2] = meridian ? 128 : u;
            mColumnV[x / 2] = meridian ? 128 : v;
        }
    }
    const int latStep = std::max(1, height / 6);  // 30 degrees of latitude
    // The fixed seed makes every run draw the same noise. The state runs on across the planes, so
    // the copies differ from each other.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& plane : mLuma) plane.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        // Brighter towards the horizon, darker towards the poles.
        const double lat = (y + 0.5) / height - 0.5;  // -0.5 .. 0.5
        // The fall is quadratic: 0 at the horizon, about -22 halfway to a pole and close to -90 at
        // the top and bottom rows.
        const int offset = static_cast<int>(std::lround(-90.0 * std::fabs(lat) * 2.0 * std::fabs(lat) * 2.0));
        // The middle row is marked separately because latStep is rounded down: a height of 1000
        // gives 166, which puts the third line at row 498 and not at 500.
        mRowIsGrid[y] = (y % latStep) < lineWidth || y == height / 2;
        for (auto& plane : mLuma) {
            uint8_t* row = plane.data() + static_cast<size_t>(y) * width;
            for (int x = 0; x < width; x += 4) {
                // A little sensor noise, -3..+3.
                const uint64_t bits = nextRandom(state);
                // One draw serves four pixels, each using the low three bits of its own byte. The
                // second condition stops at the row's end when width is not a multiple of 4.
                for (int k = 0; k < 4 && x + k < width; ++k) {
                    const int n = static_cast<int>((bits >> (8 * k)) & 7u) - 3;
                    row[x + k] = mRowIsGrid[y] ? 235 : clampLuma(columnY[x + k] + offset + n);
                }
            }
        }
    }
    // The two lens centres (a ring at longitude 90 and 270 degrees) stay
    // fixed in the picture, so that the turning scene moves past them.
    const int ringRadius = std::max(2, height / 10);
    const int ringWidth = std::max(1, height / 120);
    const int inner2 = (ringRadius - ringWidth) * (ringRadius - ringWidth);
    const int outer2 = ringRadius * ringRadius;
    for (int y = 0; y < height; ++y) {
        const int dy = y - height / 2;
        if (dy * dy > outer2) continue;
        // For each row the ring is stored as half-open spans [first, x). At a height of 960 the
        // radius is 96 and the thickness 8, so the row through the centre has two spans of 9
        // pixels, while a row near the top of the ring has one.
        for (int cx : {width / 4, 3 * width / 4}) {
            int first = -1;
            // Runs one pixel past the ring or the picture edge, where dark is false, so that an
            // open span is always closed.
            for (int x = std::max(0, cx - ringRadius); x <= std::min(width - 1, cx + ringRadius) + 1; ++x) {
                const int dx = x - cx;
                const int d2 = dx * dx + dy * dy;
                const bool dark = x < width && d2 <= outer2 && d2 >= inner2;
                if (dark && first < 0) first = x;
                if (!dark && first >= 0) {
                    mRings[y].emplace_back(first, x);
                    first = -1;
                }
            }
        }
    }
}

// Turns a time into a shift in pixels within 0..mWidth - 1; a quarter turn at width 1920 is 480.
// Using floor keeps the fraction positive for negative times too.
int TestPattern::shiftAt(int64_t timeNs) const {
    const double turns = static_cast<double>(timeNs) / 1e9 / kTurnSeconds;
    const double frac = turns - std::floor(turns);
    return static_cast<int>(frac * mWidth) % mWidth;
}

void TestPattern::render(const FrameLook& look, YuvImage& out) const {
    out.width = mWidth;
    out.height = mHeight;
    out.y.resize(static_cast<size_t>(mWidth) * mHeight);
    out.u.resize(static_cast<size_t>(mWidth / 2) * (mHeight / 2));
    out.v.resize(out.u.size());
    render(look, out.y.data(), mWidth, out.u.data(), mWidth / 2, out.v.data(), mWidth / 2);
}

void TestPattern::renderLuma(const FrameLook& look, uint8_t* yPlane, int yStride) const {
    const int w = mWidth;
    const int shift = shiftAt(look.sceneTimeNs);
    uint8_t table[256];
    const bool scaled = std::fabs(look.gain - 1.0) > 1e-3;
    if (scaled) {
        // Gain works around black at 16: with a gain of 2, 16 stays 16, 100 becomes 184 and 200 is
        // clamped to 235.
        for (int i = 0; i < 256; ++i) table[i] = clampLuma(16 + static_cast<int>(std::lround((i - 16) * look.gain)));
    }
    // Seeding from the scene time varies the noise between frames yet repeats it for the same
    // time. A zero state is replaced because the generator could not leave it.
    uint64_t state = 0x2545F4914F6CDD1Dull ^ static_cast<uint64_t>(look.sceneTimeNs);
    if (state == 0) state = 1;
    const size_t copies = mLuma.size();
    for (int y = 0; y < mHeight; ++y) {
        uint8_t* row = yPlane + static_cast<size_t>(y) * yStride;
        // Each row comes from a randomly chosen copy, always at the same height, so the noise
        // flickers without being computed anew.
        const auto& plane = mLuma[copies > 1 ? nextRandom(state) % copies : 0];
        copyTurned(row, plane.data() + static_cast<size_t>(y) * w, w, shift);
        // Drawn after the turn, so the rings stay in place, and before the gain, which leaves 16
        // unchanged.
        for (const auto& span : mRings[y]) std::memset(row + span.first, 16, static_cast<size_t>(span.second - span.first));
        if (scaled) applyTable(row, w, table);
    }
}

void TestPattern::render(const FrameLook& look, uint8_t* yPlane, int yStride, uint8_t* uPlane, int uStride,
                         uint8_t* vPlane, int vStride) const {
    const int cw = mWidth / 2;
    // A flash frame is uniformly bright: it skips the scene, the rings and the gain. Tint and
    // stamp still apply.
    if (look.flash) {
        for (int y = 0; y < mHeight; ++y) std::memset(yPlane + static_cast<size_t>(y) * yStride, kFlashLuma, mWidth);
    } else {
        renderLuma(look, yPlane, yStride);
    }
    uint8_t uTable[256], vTable[256];
    const bool tinted = look.uTint != 0 || look.vTint != 0;
    for (int i = 0; i < 256; ++i) {
        uTable[i] = static_cast<uint8_t>(std::clamp(i + look.uTint, 16, 240));
        vTable[i] = static_cast<uint8_t>(std::clamp(i + look.vTint, 16, 240));
    }
    // Chroma has half the width, so it moves by half the luma shift: 480 pixels become 240
    // samples.
    const int cshift = shiftAt(look.sceneTimeNs) / 2;
    for (int y = 0; y < mHeight / 2; ++y) {
        uint8_t* urow = uPlane + static_cast<size_t>(y) * uStride;
        uint8_t* vrow = vPlane + static_cast<size_t>(y) * vStride;
        // A chroma row covers two luma rows and turns grey if either is a grid line, so that no
        // colour bleeds into the line.
        const bool grey = look.flash || mRowIsGrid[2 * y] || mRowIsGrid[2 * y + 1];
        if (grey) {
            std::memset(urow, 128, static_cast<size_t>(cw));
            std::memset(vrow, 128, static_cast<size_t>(cw));
        } else {
            copyTurned(urow, mColumnU.data(), cw, cshift);
            copyTurned(vrow, mColumnV.data(), cw, cshift);
        }
        if (tinted) {
            applyTable(urow, cw, uTable);
            applyTable(vrow, cw, vTable);
        }
    }
    // Drawn last and straight into the luma plane, so neither gain nor rings can alter it. The
    // time wraps at kModulo.
    if (look.stamp) FrameStamp::draw(look.stampUs % FrameStamp::kModulo, yPlane, yStride, mWidth, mHeight);
}

}  // namespace vrsim
