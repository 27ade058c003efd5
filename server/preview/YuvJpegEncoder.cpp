/*
 * Compresses planar 4:2:0 pictures with TurboJPEG into one buffer, replaced only when a picture
 * needs more room. data and size describe the latest encode420 call, which overwrites the result
 * before it.
 */
#include "YuvJpegEncoder.h"

#include <turbojpeg.h>

#include <algorithm>

namespace vrserver {

YuvJpegEncoder::YuvJpegEncoder(int quality) : mHandle(tjInitCompress()), mQuality(std::clamp(quality, 1, 100)) {}

YuvJpegEncoder::~YuvJpegEncoder() {
    if (mBuffer) tjFree(mBuffer);
    if (mHandle) tjDestroy(mHandle);
}

bool YuvJpegEncoder::encode420(const uint8_t* const planes[3], const int strides[3], int width, int height) {
    // Cleared first, so that size() is 0 after a failed call.
    mSize = 0;
    if (!mHandle || width <= 0 || height <= 0) return false;
    // The worst case for this size, so that the encoder never reallocates.
    unsigned long need = tjBufSize(width, height, TJSAMP_420);
    if (need == static_cast<unsigned long>(-1)) return false;
    if (need > mCapacity) {
        if (mBuffer) tjFree(mBuffer);
        mBuffer = tjAlloc(static_cast<int>(need));
        // A capacity of 0 after a failed allocation makes the next call try again.
        mCapacity = mBuffer ? need : 0;
        if (!mBuffer) return false;
    }
    // Goes in as the buffer's capacity and comes back as the JPEG's length.
    unsigned long size = mCapacity;
    const unsigned char* src[3] = {planes[0], planes[1], planes[2]};
    int rc = tjCompressFromYUVPlanes(mHandle, src, width, strides, height, TJSAMP_420, &mBuffer, &size, mQuality,
                                     TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
    if (rc != 0) return false;
    mSize = size;
    return true;
}

}  // namespace vrserver
