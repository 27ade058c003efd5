#pragma once
// The picture size of a media file, read from its headers only: a JPEG's
// frame header (SOF), an MP4's video track header (tkhd of the 'vide' track).
#include <cstdint>

namespace vrserver {

struct PictureSize {
    int width = 0;
    int height = 0;
};

// `fd` is read with pread only; {0, 0} when the size cannot be found.
PictureSize jpegSize(int fd, uint64_t fileSize);
PictureSize mp4VideoSize(int fd, uint64_t fileSize);

}  // namespace vrserver
