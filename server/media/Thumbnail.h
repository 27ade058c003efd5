#pragma once
// Thumbnails: a JPEG whose larger side is at most maxSize, never larger than
// the source. Pictures are decoded already scaled down (1/2 .. 1/8) by the
// JPEG decoder; videos give their first key frame. Both are brought to size
// with libswscale and encoded from YUV 4:2:0.
#include <cstdint>
#include <vector>

namespace vrserver {

// `fd` is read from its start; the caller keeps it open.
bool jpegThumbnail(int fd, uint64_t fileSize, int maxSize, int quality, std::vector<uint8_t>* jpeg);
bool mp4Thumbnail(int fd, int maxSize, int quality, std::vector<uint8_t>* jpeg);

}  // namespace vrserver
