#pragma once
// Inputs and checks for the preview and media suites: real H.264 / HEVC
// streams of a known picture made with libavcodec, and JPEGs decoded with
// libjpeg to measure what they show.
#include <cstdint>
#include <string>
#include <vector>

namespace servertest {

using Bytes = std::vector<uint8_t>;

struct Yuv {  // limited range, BT.601, as video encoders take it
    uint8_t y, u, v;
};
struct Rgb {
    double r, g, b;
};
// The limited-range YUV of a colour, and the colour a limited-range YUV stands for.
Yuv yuvOf(int r, int g, int b);
Rgb rgbOf(Yuv yuv);

struct EncodedUnit {
    Bytes data;  // one Annex-B access unit, or the parameter sets alone
    int64_t ptsUs = 0;
    bool key = false;
};

struct StreamRecipe {
    const char* encoder = "libx264";  // or "libx265"
    int width = 320;
    int height = 160;
    int frames = 30;
    int gop = 10;
    int fps = 30;
    // The left half of frame i is left[i % left.size()], the right half `right`.
    std::vector<Yuv> left{yuvOf(220, 30, 30)};
    Yuv right = yuvOf(30, 30, 220);
    // The parameter sets once, as a buffer of their own before the first
    // frame (as the camera sends them), instead of in every key frame.
    bool separateConfig = false;
};
std::vector<EncodedUnit> encodeStream(const StreamRecipe& recipe);

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    Bytes rgb;  // width * height * 3
};
// Decodes with libjpeg; false (and a message in *error) when it is no JPEG.
bool decodeJpeg(const Bytes& jpeg, DecodedJpeg* out, std::string* error = nullptr);
// Mean colour of the rectangle [x0, x1) x [y0, y1).
Rgb meanColour(const DecodedJpeg& img, int x0, int y0, int x1, int y1);
double colourDistance(Rgb a, Rgb b);  // the largest of the three channel differences

}  // namespace servertest
