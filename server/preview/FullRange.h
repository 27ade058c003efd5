#pragma once
// JPEG takes YUV at full range (0..255); video decoders mostly give the
// limited range (16..235 luma, 16..240 chroma). This stretches such a
// picture's 4:2:0 planes into buffers kept from one picture to the next.
#include <cstdint>
#include <vector>

namespace vrserver {

class FullRangePlanes {
public:
    void expand(const uint8_t* const src[3], const int srcStride[3], int width, int height);
    const uint8_t* const* planes() const { return mPtr; }
    const int* strides() const { return mStride; }

private:
    std::vector<uint8_t> mPlane[3];
    const uint8_t* mPtr[3] = {};
    int mStride[3] = {};
};

}  // namespace vrserver
