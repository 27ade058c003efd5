#pragma once
// The header segments of a JPEG stream, as the capture-image library reads
// them before it passes a picture on or rewrites its metadata.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace capture {

// The Photo Sphere XMP namespace that opens an XMP APP1 segment, written
// with its terminating zero.
extern const char kXmpNamespace[29];

struct Span {
    size_t begin;
    size_t end;
};

struct JpegLayout {
    std::vector<Span> keep;  // header segments that stay (not JFIF, EXIF or XMP), in order
    size_t scanStart = 0;    // the first SOS marker; from here to the end is the picture data
    int width = -1;
    int height = -1;
};

// True for a complete stream: SOI, header segments with a frame header, a
// scan, and an EOI after it. Otherwise false, with an error line that
// begins with `label`.
bool parseJpeg(const uint8_t* d, size_t n, const char* label, JpegLayout* layout);

}  // namespace capture
