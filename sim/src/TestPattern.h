#pragma once
// The scene the simulated camera sees: an equirectangular 360 test pattern
// (coloured longitude sectors, a latitude/longitude grid, the two lens
// centres) that turns about the vertical axis with the simulated IMU, one
// full turn every kTurnSeconds. The scene is rendered once per picture size
// into a few copies, each with sensor noise of its own; a frame is then rows
// copied at its shift, each from a copy picked at random (so the noise
// differs in every frame, and the picture costs what a real one costs to
// encode), with what the camera's settings do to it (brightness, white
// balance tint, the flash) and the frame stamp.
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

// How one frame looks.
struct FrameLook {
    int64_t sceneTimeNs = 0;  // the instant the frame shows (its exposure-centred time)
    uint64_t stampUs = 0;     // drawn as the frame stamp
    double gain = 1.0;        // brightness against a well exposed frame
    int uTint = 0;            // white balance: added to the chroma planes
    int vTint = 0;
    bool flash = false;       // a bright frame
    bool stamp = true;
};

class TestPattern {
public:
    // `width` and `height` even and positive; `noiseCopies` at least 1.
    TestPattern(int width, int height, int noiseCopies = kNoiseCopies);
    static constexpr int kNoiseCopies = 4;

    int width() const { return mWidth; }
    int height() const { return mHeight; }

    void render(const FrameLook& look, YuvImage& out) const;
    // Renders into caller planes with the given strides.
    void render(const FrameLook& look, uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v,
                int vStride) const;

    // The horizontal shift in pixels at `timeNs`: the IMU's yaw as a share of the width.
    int shiftAt(int64_t timeNs) const;
    static constexpr double kTurnSeconds = 20.0;

private:
    void renderLuma(const FrameLook& look, uint8_t* y, int yStride) const;

    int mWidth;
    int mHeight;
    std::vector<std::vector<uint8_t>> mLuma;  // the scene unshifted, without lens rings, each with its own noise
    std::vector<uint8_t> mColumnU;   // chroma per half-width column
    std::vector<uint8_t> mColumnV;
    std::vector<uint8_t> mRowIsGrid; // latitude grid lines (grey chroma)
    // The lens rings: per row, spans [first, second) of dark pixels.
    std::vector<std::vector<std::pair<int, int>>> mRings;
};

}  // namespace vrsim
