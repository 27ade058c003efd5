#pragma once
// The capture-image library: turns a still picture lent by the recorder
// service into a JPEG stream, and writes a JPEG again with an EXIF block and
// panorama (GPano) XMP built from the frame's camera result.
//
// Picture payload. The recorder service delivers a still picture either as a
// finished JPEG stream (it starts with FF D8 FF; a complete one, with its
// frame header, scan and end-of-image marker, is passed through as it is,
// any other is refused) or as one raw YUV 4:2:0 picture, laid out as:
//
//   CaptureRawImageHeader                       (32 bytes, host byte order)
//   luma plane:    stride bytes x scanlines rows
//   kCaptureRawNV12 / kCaptureRawNV21:
//     chroma plane: stride bytes x ceil(scanlines / 2) rows, two bytes per
//                   chroma sample (Cb Cr for NV12, Cr Cb for NV21)
//   kCaptureRawI420:
//     Cb plane:     ceil(stride / 2) bytes x ceil(scanlines / 2) rows
//     Cr plane:     ceil(stride / 2) bytes x ceil(scanlines / 2) rows
//
// Samples are 8-bit BT.601 YCbCr, full range as JPEG stores them unless the
// header's flags say kCaptureRawLimitedRange (then they are expanded). The
// picture's size is width x height (any positive size; chroma is
// ceil(width / 2) x ceil(height / 2)); stride >= width (for NV12/NV21 also
// >= 2 * ceil(width / 2)) and scanlines >= height. CaptureRawImageSize gives
// the payload's length for a header.
#include <camera/CameraMetadata.h>
#include <qmmf/RecorderTypes.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>

enum CaptureRawFormat : uint32_t {
    kCaptureRawNV12 = 1,
    kCaptureRawNV21 = 2,
    kCaptureRawI420 = 3,
};

enum CaptureRawFlags : uint32_t {
    kCaptureRawLimitedRange = 1u << 0,  // samples in 16..235 / 16..240
};

// "VRYU" read as a little-endian word.
constexpr uint32_t kCaptureRawImageMagic = 0x55595256u;

struct CaptureRawImageHeader {
    uint32_t magic;      // kCaptureRawImageMagic
    uint32_t format;     // CaptureRawFormat
    uint32_t width;      // picture width in pixels
    uint32_t height;     // picture height in pixels
    uint32_t stride;     // bytes per luma row
    uint32_t scanlines;  // luma rows in the buffer
    uint32_t quality;    // JPEG quality 1..100 (the request's); 0 for kCaptureDefaultJpegQuality
    uint32_t flags;      // CaptureRawFlags
};
static_assert(sizeof(CaptureRawImageHeader) == 32, "the raw picture header is 32 bytes");

constexpr int kCaptureDefaultJpegQuality = 95;

// Length of the whole payload (header included) that `header` describes, or
// 0 when the header is not a valid raw picture header.
size_t CaptureRawImageSize(const CaptureRawImageHeader& header);

// Turns the picture in `buffer` into a JPEG stream written to `out`, then
// gives the buffer back through `returnBuffer(cameraId, buffer)`; the buffer
// goes back exactly once whatever the outcome. 0 on success; BAD_VALUE for
// a payload that is neither a JPEG nor a valid raw picture (or a null
// stream), UNKNOWN_ERROR when encoding or writing fails.
int PostProcessImages(uint32_t cameraId, qmmf::BufferDescriptor buffer, qmmf::recorder::MetaData meta,
                      const std::function<void(uint32_t, qmmf::BufferDescriptor)>& returnBuffer,
                      std::ostream* out);

// Reads a JPEG stream from `in` and writes it to `out` with an EXIF block
// (IFD0 with Make and Model; the EXIF IFD with version, pixel dimensions and
// what the frame result `exif` holds: exposure time, ISO, exposure
// compensation, white balance, aperture, focal length, and the wall-clock
// time of the frame's sensor timestamp) and Photo Sphere XMP for a
// width x height equirectangular picture. EXIF and XMP blocks already in
// the stream are replaced. An empty `exif` still gives the size tags and the
// XMP. 0 on success; BAD_VALUE for a bad size, a null stream, input that is
// not a complete JPEG stream, or output that cannot be written.
int AddExifInfoToJpegStream(std::istream* in, android::CameraMetadata& exif, int width, int height,
                            std::ostream* out);

// Make and Model written into IFD0 of every picture; the host sets them once
// at start-up. A null argument restores that field's default.
constexpr const char* kCaptureDefaultMake = "vrcamera";
constexpr const char* kCaptureDefaultModel = "vrcamera 360 camera";
void SetCaptureImageMakeModel(const char* make, const char* model);
