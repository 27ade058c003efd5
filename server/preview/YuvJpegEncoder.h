#pragma once
// JPEG straight from 8-bit YUV 4:2:0 planes (no RGB step), with TurboJPEG's
// fast DCT. Its output buffer is kept and reused from one picture to the next.
#include <cstddef>
#include <cstdint>

namespace vrserver {

class YuvJpegEncoder {
public:
    explicit YuvJpegEncoder(int quality);
    ~YuvJpegEncoder();
    YuvJpegEncoder(const YuvJpegEncoder&) = delete;
    YuvJpegEncoder& operator=(const YuvJpegEncoder&) = delete;

    // planes/strides: Y, U, V. False when the picture cannot be encoded; the
    // result is data()/size() until the next call.
    bool encode420(const uint8_t* const planes[3], const int strides[3], int width, int height);
    const uint8_t* data() const { return mBuffer; }
    size_t size() const { return mSize; }

private:
    void* mHandle = nullptr;
    int mQuality;
    unsigned char* mBuffer = nullptr;
    unsigned long mCapacity = 0;
    size_t mSize = 0;
};

}  // namespace vrserver
