#pragma once
// The scene the simulated camera sees: an equirectangular 360 test pattern
// (coloured longitude sectors, a latitude/longitude grid, the two lens
// centres) that turns slowly about the vertical axis as time passes.
#include <cstdint>
#include <vector>

namespace vrsim {

// One planar YUV 4:2:0 picture (BT.601 limited range).
struct YuvImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y;  // width * height
    std::vector<uint8_t> u;  // (width / 2) * (height / 2)
    std::vector<uint8_t> v;
};

class TestPattern {
public:
    // `width` and `height` even and positive.
    TestPattern(int width, int height);

    int width() const { return mWidth; }
    int height() const { return mHeight; }

    // Renders the scene as it looks at `timeNs` (monotonic nanoseconds).
    void render(int64_t timeNs, YuvImage& out) const;
    // Renders into caller planes with the given strides.
    void render(int64_t timeNs, uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride) const;

    // The horizontal shift in pixels at `timeNs`: one full turn every kTurnSeconds.
    int shiftAt(int64_t timeNs) const;
    static constexpr double kTurnSeconds = 20.0;

private:
    int mWidth;
    int mHeight;
    std::vector<uint8_t> mColumnY;   // luma of each longitude column (with grid lines)
    std::vector<uint8_t> mColumnU;   // chroma per half-width column
    std::vector<uint8_t> mColumnV;
    std::vector<int16_t> mRowOffset; // luma offset per row (latitude shading)
    std::vector<uint8_t> mRowIsGrid; // latitude grid lines
};

}  // namespace vrsim
