/*
 * Walks the marker segments of a JPEG stream up to the first scan, noting the picture size and the
 * byte spans of the segments to keep. The spans are offsets into the caller's buffer and hold only
 * while those bytes stay in place. From the scan on, the bytes are searched only for an
 * end-of-image marker.
 */
#include "JpegLayout.h"

#include <log/log.h>

#include <cstring>

namespace capture {

const char kXmpNamespace[29] = "http://ns.adobe.com/xap/1.0/";

namespace {

bool startsWith(const uint8_t* d, size_t at, size_t len, const char* text, size_t n) {
    return len >= n && std::memcmp(d + at, text, n) == 0;
}

// 0xC4, 0xC8 and 0xCC lie inside the range of the frame markers but carry no frame header, so no
// size may be read from them.
bool isSof(uint8_t m) {
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

}  // namespace

bool parseJpeg(const uint8_t* d, size_t n, const char* label, JpegLayout* layout) {
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: input is not a JPEG stream (%zu bytes)", label, n);
        return false;
    }
    size_t pos = 2;
    for (;;) {
        if (pos + 1 >= n || d[pos] != 0xFF) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: JPEG stream broken at byte %zu", label, pos);
            return false;
        }
        while (pos + 1 < n && d[pos + 1] == 0xFF) ++pos;  // fill bytes
        if (pos + 1 >= n) break;
        const uint8_t marker = d[pos + 1];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            // These markers have no length field, so the walk steps over two bytes only.
            layout->keep.push_back({pos, pos + 2});
            pos += 2;
            continue;
        }
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9) break;
        if (pos + 4 > n) break;
        const size_t len = (static_cast<size_t>(d[pos + 2]) << 8) | d[pos + 3];
        // The length counts its own two bytes, hence the minimum of 2. Past this check the whole
        // segment lies inside the input.
        if (len < 2 || pos + 2 + len > n) break;
        if (marker == 0xDA) {
            layout->scanStart = pos;
            break;
        }
        const size_t body = pos + 4;
        const size_t bodyLen = len - 2;
        bool drop = false;
        if (marker == 0xE0) drop = startsWith(d, body, bodyLen, "JFIF\0", 5);
        if (marker == 0xE1) {
            drop = startsWith(d, body, bodyLen, "Exif\0\0", 6) ||
                   startsWith(d, body, bodyLen, kXmpNamespace, sizeof(kXmpNamespace)) ||
                   startsWith(d, body, bodyLen, "http://ns.adobe.com/xmp/extension/", 35);
        }
        if (isSof(marker) && len >= 8) {
            layout->height = (d[pos + 5] << 8) | d[pos + 6];
            layout->width = (d[pos + 7] << 8) | d[pos + 8];
        }
        if (!drop) layout->keep.push_back({pos, pos + 2 + len});
        pos += 2 + len;
    }
    // The breaks above end here too. Zero can mean "no scan" because the walk starts at 2; the
    // caller must pass a fresh layout, or old values would satisfy this test.
    if (layout->scanStart == 0 || layout->width < 0) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: JPEG stream without %s (%zu bytes)", label,
                            layout->width < 0 ? "frame header" : "scan", n);
        return false;
    }
    // The stream must be complete: an end-of-image marker after the scan.
    bool ended = false;
    // Searching backwards tolerates extra bytes after the marker.
    for (size_t i = n - 1; i > layout->scanStart + 1; --i) {
        if (d[i - 1] == 0xFF && d[i] == 0xD9) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: JPEG stream is truncated (no end of image)", label);
        return false;
    }
    return true;
}

}  // namespace capture
