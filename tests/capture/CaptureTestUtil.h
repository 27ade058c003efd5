#pragma once
// Pictures and checks shared by the still-capture suites.
#include <capture/CaptureImage.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vrtest {

struct Yuv {
    uint8_t y, cb, cr;
};

// The test picture: four quadrants of distinct colours (top-left, top-right,
// bottom-left, bottom-right).
extern const Yuv kQuadrants[4];

// A raw picture payload (header and planes) of the test picture. Padding
// bytes beyond the picture hold 0xEE. `limited` writes the samples in limited
// range (and sets the flag).
std::vector<uint8_t> makeRawPicture(uint32_t format, uint32_t width, uint32_t height, uint32_t stride = 0,
                                    uint32_t scanlines = 0, uint32_t quality = 0, bool limited = false);

struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> ycc;  // 3 bytes per pixel: Y, Cb, Cr
    Yuv at(int x, int y) const {
        const uint8_t* p = &ycc[(static_cast<size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// Decodes a JPEG stream into YCbCr samples; false when libjpeg refuses it.
bool decodeJpeg(const std::string& jpeg, DecodedPicture* out);

// What exiftool reads from a file: "Group:Tag" -> value (numeric form, all
// groups).
std::map<std::string, std::string> exifTags(const std::string& path);

// exiftool's validation of the file: "" when it has nothing to say,
// otherwise its warnings.
std::string exifValidationWarnings(const std::string& path);

// ffmpeg decodes the file without a complaint.
bool ffmpegDecodesCleanly(const std::string& path);

// True while some descriptor of this process refers to `path`.
bool fileOpenInProcess(const std::string& path);

// Local wall-clock "YYYY:MM:DD HH:MM:SS" as seconds since the epoch; -1 when
// it does not parse.
int64_t parseExifDateTime(const std::string& text);

// CLOCK_MONOTONIC and CLOCK_REALTIME now, in nanoseconds.
int64_t monotonicNowNs();
int64_t realtimeNowNs();

}  // namespace vrtest
