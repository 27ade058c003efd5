/*
 * Checks a still-picture request and builds the buffer that answers it: one header followed by the
 * Y, U and V planes without padding. The check bounds the size and insists on even dimensions,
 * which the plane arithmetic of the rendering step relies on without testing again. Both functions
 * work on their arguments alone and keep no state.
 */
#include "CapturePayload.h"

#include <capture/CaptureImage.h>

#include <cstring>

#include "TestPattern.h"

namespace vrsim {

android::status_t checkCaptureParam(const qmmf::recorder::ImageParam& param, std::string* why) {
    if (param.width < 16 || param.height < 16 || param.width > 16384 || param.height > 16384 || (param.width % 2) ||
        (param.height % 2)) {
        *why = "picture size " + std::to_string(param.width) + "x" + std::to_string(param.height) +
               " is not supported (even, 16..16384)";
        return android::BAD_VALUE;
    }
    if (param.quality < 1 || param.quality > 100) {
        *why = "picture quality " + std::to_string(param.quality) + " is not in 1..100";
        return android::BAD_VALUE;
    }
    return android::OK;
}

std::vector<uint8_t> makeCapturePayload(const qmmf::recorder::ImageParam& param, const FrameLook& look) {
    const int w = static_cast<int>(param.width);
    const int h = static_cast<int>(param.height);
    TestPattern pattern(w, h, 1);  // one picture: one noise copy will do
    CaptureRawImageHeader header{};
    header.magic = kCaptureRawImageMagic;
    header.format = kCaptureRawI420;
    header.width = param.width;
    header.height = param.height;
    header.stride = param.width;
    header.scanlines = param.height;
    header.quality = param.quality;
    header.flags = kCaptureRawLimitedRange;
    // The I420 planes take one and a half bytes per pixel: 64x48 gives 3072 bytes of Y and 768
    // each of U and V, 4608 after the header.
    std::vector<uint8_t> out(sizeof(header) + static_cast<size_t>(w) * h * 3 / 2);
    std::memcpy(out.data(), &header, sizeof(header));
    uint8_t* y = out.data() + sizeof(header);
    uint8_t* u = y + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
    pattern.render(look, y, w, u, w / 2, v, w / 2);
    return out;
}

}  // namespace vrsim
