// Still picture to JPEG: raw YUV 4:2:0 pictures are encoded with libjpeg,
// complete JPEG payloads pass through.
#include <capture/CaptureImage.h>

#include "JpegLayout.h"

#include <log/log.h>
#include <utils/Errors.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include <jpeglib.h>

namespace {

constexpr uint64_t kMaxDimension = 65500;  // JPEG's own limit

struct Geometry {
    uint32_t width;
    uint32_t height;
    uint32_t chromaWidth;
    uint32_t chromaHeight;
    uint64_t lumaStride;
    uint64_t chromaStride;  // bytes per row of one chroma plane (interleaved for NV12/NV21)
    uint64_t lumaSize;
    uint64_t chromaRows;
    uint64_t total;  // header included
};

// Checks a raw header and derives the plane layout from it, without seeing the buffer; *g is
// complete only when this returns true. Strides and scanlines may exceed the picture size, because
// rows and planes can be padded.
bool describe(const CaptureRawImageHeader& h, Geometry* g) {
    if (h.magic != kCaptureRawImageMagic) return false;
    if (h.format != kCaptureRawNV12 && h.format != kCaptureRawNV21 && h.format != kCaptureRawI420) return false;
    if (h.width == 0 || h.height == 0 || h.width > kMaxDimension || h.height > kMaxDimension) return false;
    if (h.stride < h.width || h.scanlines < h.height) return false;
    if (h.quality > 100) return false;
    g->width = h.width;
    g->height = h.height;
    // Rounded up, so that an odd last column or row keeps its chroma sample: a width of 641 gives
    // 321.
    g->chromaWidth = (h.width + 1) / 2;
    g->chromaHeight = (h.height + 1) / 2;
    g->lumaStride = h.stride;
    g->lumaSize = static_cast<uint64_t>(h.stride) * h.scanlines;
    // Chroma rows follow the allocated scanlines, not the picture height, since the padding rows
    // also take up space in the buffer. With stride 1920 and 1088 scanlines, NV12 has 2,088,960
    // luma bytes and 544 chroma rows of 1920 bytes, 1,044,480 more.
    g->chromaRows = (static_cast<uint64_t>(h.scanlines) + 1) / 2;
    if (h.format == kCaptureRawI420) {
        g->chromaStride = (static_cast<uint64_t>(h.stride) + 1) / 2;
        g->total = sizeof(CaptureRawImageHeader) + g->lumaSize + 2 * g->chromaStride * g->chromaRows;
    } else {
        // An interleaved row holds a Cb and a Cr byte per chroma column. A width and stride of 641
        // pass the earlier check but need 642 bytes here, so they are refused.
        if (h.stride < 2ull * g->chromaWidth) return false;
        g->chromaStride = h.stride;
        g->total = sizeof(CaptureRawImageHeader) + g->lumaSize + g->chromaStride * g->chromaRows;
    }
    return true;
}

// libjpeg reports fatal errors through error_exit; ours jumps back to the
// encoder instead of ending the process.
struct ErrorManager {
    // Must stay the first member: libjpeg holds a pointer to it, and onJpegError casts that
    // pointer back to the whole struct.
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Formats the message into the struct before jumping, because the setjmp branch in encodeRaw logs
// it from there. error_exit must not return to libjpeg, and the jump ensures that.
void onJpegError(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
}

// Replaces libjpeg's default handler, which would print warnings to standard error.
void onJpegMessage(j_common_ptr, int) {}

// Compressed data goes to the output stream in blocks.
struct StreamDestination {
    // Must stay the first member, because the callbacks below cast cinfo->dest back to the whole
    // struct.
    jpeg_destination_mgr pub;
    std::ostream* out;
    // Stays true after the first failed write; encodeRaw looks at it once the encoder has
    // finished.
    bool failed;
    JOCTET buffer[64 * 1024];
};

void destInit(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<StreamDestination*>(cinfo->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = sizeof(d->buffer);
}

// After a failure later blocks are discarded and libjpeg encodes on to the end; the error is not
// raised here.
void destWrite(StreamDestination* d, size_t n) {
    if (d->failed || n == 0) return;
    d->out->write(reinterpret_cast<const char*>(d->buffer), static_cast<std::streamsize>(n));
    if (!d->out->good()) d->failed = true;
}

boolean destEmpty(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<StreamDestination*>(cinfo->dest);
    // libjpeg calls this when the buffer is full, and its contract is to write the whole buffer,
    // whatever free_in_buffer says.
    destWrite(d, sizeof(d->buffer));
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = sizeof(d->buffer);
    // TRUE tells libjpeg that there is room again; FALSE would suspend the encoder, which the loop
    // in encodeRaw does not handle.
    return TRUE;
}

void destTerm(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<StreamDestination*>(cinfo->dest);
    // Writes the partly filled last block. With 65,536 bytes of buffer and 65,000 still free, that
    // is 536 bytes. jpeg_finish_compress calls this; after an encoding error it does not run,
    // though earlier blocks may already be in the stream.
    destWrite(d, sizeof(d->buffer) - d->pub.free_in_buffer);
}

// One iMCU row (16 luma rows, 8 of each chroma) copied into rows padded to
// whole blocks, so that libjpeg never reads past the picture.
struct RowBlock {
    std::vector<JSAMPLE> y, cb, cr;
    // These point into y, cb and cr, so the vectors must not be resized once encodeRaw has set the
    // pointers.
    JSAMPROW yRows[16];
    JSAMPROW cbRows[8];
    JSAMPROW crRows[8];
    size_t lumaPadded = 0;
    size_t chromaPadded = 0;
};

struct RangeTables {
    JSAMPLE luma[256];
    JSAMPLE chroma[256];
    bool expand;
};

// Builds one lookup per sample value, so fillRows treats both ranges alike: full-range input gets
// an identity table, limited-range input is stretched to the full range that JPEG expects.
void makeRangeTables(bool limited, RangeTables* t) {
    t->expand = limited;
    for (int i = 0; i < 256; ++i) {
        int y = i, c = i;
        if (limited) {
            // Adding 109, about half of 219, rounds to nearest: 16 gives 0, 126 gives 128 and 235
            // gives 255. Values outside 16 to 235 leave the byte range and are clamped below.
            y = ((i - 16) * 255 + 109) / 219;
            // Chroma is scaled around its neutral value, so 128 stays 128. The division truncates
            // toward zero: 240 gives 127 + 128 = 255, and 16 gives -127 + 128 = 1.
            c = ((i - 128) * 255) / 224 + 128;
        }
        t->luma[i] = static_cast<JSAMPLE>(std::clamp(y, 0, 255));
        t->chroma[i] = static_cast<JSAMPLE>(std::clamp(c, 0, 255));
    }
}

// Fills all 16 luma and 8 chroma rows of the block, repeating edge samples where the picture ends.
// firstLumaRow is a multiple of 16, as encodeRaw advances by whole blocks, so halving it gives the
// matching chroma row.
void fillRows(const uint8_t* base, const CaptureRawImageHeader& h, const Geometry& g, const RangeTables& range,
              uint32_t firstLumaRow, RowBlock* b) {
    const uint8_t* luma = base + sizeof(CaptureRawImageHeader);
    const uint8_t* chroma = luma + g.lumaSize;
    for (int i = 0; i < 16; ++i) {
        // Past the bottom the last row is repeated. At height 1080 the last block starts at row
        // 1072, so its rows 8 to 15 all read row 1079.
        const uint32_t row = std::min<uint32_t>(firstLumaRow + i, g.height - 1);
        const uint8_t* src = luma + row * g.lumaStride;
        JSAMPLE* dst = b->yRows[i];
        for (uint32_t x = 0; x < g.width; ++x) dst[x] = range.luma[src[x]];
        // Repeating the last sample avoids a hard edge that would show up in the final visible
        // block. At width 1918 this fills two samples.
        std::fill(dst + g.width, dst + b->lumaPadded, dst[g.width - 1]);
    }
    for (int i = 0; i < 8; ++i) {
        const uint32_t row = std::min<uint32_t>(firstLumaRow / 2 + i, g.chromaHeight - 1);
        JSAMPLE* cb = b->cbRows[i];
        JSAMPLE* cr = b->crRows[i];
        if (h.format == kCaptureRawI420) {
            const uint8_t* u = chroma + row * g.chromaStride;
            // The V plane follows the complete U plane, padding rows included.
            const uint8_t* v = chroma + g.chromaStride * g.chromaRows + row * g.chromaStride;
            for (uint32_t x = 0; x < g.chromaWidth; ++x) {
                cb[x] = range.chroma[u[x]];
                cr[x] = range.chroma[v[x]];
            }
        } else {
            const uint8_t* uv = chroma + row * g.chromaStride;
            // NV12 stores Cb first in each pair, NV21 stores Cr first. For NV21 cbAt is 1, so Cb
            // comes from byte 2x + 1 and Cr from byte 2x.
            const int cbAt = h.format == kCaptureRawNV12 ? 0 : 1;
            for (uint32_t x = 0; x < g.chromaWidth; ++x) {
                cb[x] = range.chroma[uv[2 * x + cbAt]];
                cr[x] = range.chroma[uv[2 * x + 1 - cbAt]];
            }
        }
        std::fill(cb + g.chromaWidth, cb + b->chromaPadded, cb[g.chromaWidth - 1]);
        std::fill(cr + g.chromaWidth, cr + b->chromaPadded, cr[g.chromaWidth - 1]);
    }
}

// Everything the encoder touches lives here, set up before setjmp, so that a
// jump out of libjpeg skips no destructor.
struct Encoder {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    StreamDestination dest;
    RowBlock rows;
    RangeTables range;
};

// Encodes one picture to the stream. The header must have passed describe and the buffer must hold
// g.total bytes, because the samples are read without further checks.
int encodeRaw(const uint8_t* base, const CaptureRawImageHeader& h, const Geometry& g, std::ostream* out) {
    std::unique_ptr<Encoder> enc(new Encoder());
    Encoder* e = enc.get();
    // With the struct zeroed, the error branch can call jpeg_destroy_compress even if creation
    // itself failed.
    std::memset(&e->cinfo, 0, sizeof(e->cinfo));
    makeRangeTables((h.flags & kCaptureRawLimitedRange) != 0, &e->range);
    // Luma is padded to 16 and chroma to 8, the width of one MCU at 4:2:0. A width of 1918 gives
    // 1920 luma samples, and its 959 chroma samples become 960.
    e->rows.lumaPadded = (g.width + 15) / 16 * 16;
    e->rows.chromaPadded = (g.chromaWidth + 7) / 8 * 8;
    e->rows.y.resize(16 * e->rows.lumaPadded);
    e->rows.cb.resize(8 * e->rows.chromaPadded);
    e->rows.cr.resize(8 * e->rows.chromaPadded);
    for (int i = 0; i < 16; ++i) e->rows.yRows[i] = e->rows.y.data() + i * e->rows.lumaPadded;
    for (int i = 0; i < 8; ++i) {
        e->rows.cbRows[i] = e->rows.cb.data() + i * e->rows.chromaPadded;
        e->rows.crRows[i] = e->rows.cr.data() + i * e->rows.chromaPadded;
    }
    e->dest.out = out;
    e->dest.failed = false;
    e->dest.pub.init_destination = destInit;
    e->dest.pub.empty_output_buffer = destEmpty;
    e->dest.pub.term_destination = destTerm;

    // The error handlers and the jump target must be in place before jpeg_create_compress, which
    // can already report an error.
    e->cinfo.err = jpeg_std_error(&e->err.pub);
    e->err.pub.error_exit = onJpegError;
    e->err.pub.emit_message = onJpegMessage;
    e->err.message[0] = '\0';
    // setjmp returns 0 at first and 1 when onJpegError jumps back. The unique_ptr outside this
    // branch still frees the encoder on return.
    if (setjmp(e->err.jump)) {
        jpeg_destroy_compress(&e->cinfo);
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: JPEG encoding failed: %s", "PostProcessImages",
                            e->err.message);
        return android::UNKNOWN_ERROR;
    }
    jpeg_create_compress(&e->cinfo);
    // Set after jpeg_create_compress, because that call clears the struct apart from a few fields
    // such as err.
    e->cinfo.dest = &e->dest.pub;
    e->cinfo.image_width = g.width;
    e->cinfo.image_height = g.height;
    e->cinfo.input_components = 3;
    e->cinfo.in_color_space = JCS_YCbCr;
    // Needs the input colour space set above, and resets fields such as raw_data_in, so the
    // settings below have to follow it.
    jpeg_set_defaults(&e->cinfo);
    jpeg_set_colorspace(&e->cinfo, JCS_YCbCr);
    // Makes libjpeg take the planes as they are, skipping its own colour conversion and
    // downsampling. The sampling factors below must therefore match the 4:2:0 layout that fillRows
    // produces.
    e->cinfo.raw_data_in = TRUE;
    e->cinfo.comp_info[0].h_samp_factor = 2;
    e->cinfo.comp_info[0].v_samp_factor = 2;
    e->cinfo.comp_info[1].h_samp_factor = 1;
    e->cinfo.comp_info[1].v_samp_factor = 1;
    e->cinfo.comp_info[2].h_samp_factor = 1;
    e->cinfo.comp_info[2].v_samp_factor = 1;
    // A quality of 0 in the header selects the default. TRUE keeps the quantisation tables within
    // baseline limits.
    jpeg_set_quality(&e->cinfo, h.quality == 0 ? kCaptureDefaultJpegQuality : static_cast<int>(h.quality), TRUE);
    jpeg_start_compress(&e->cinfo, TRUE);
    JSAMPARRAY planes[3] = {e->rows.yRows, e->rows.cbRows, e->rows.crRows};
    // Each jpeg_write_raw_data call advances next_scanline by 16, even past the picture's end:
    // height 1080 takes 68 calls and ends at 1088.
    while (e->cinfo.next_scanline < e->cinfo.image_height) {
        fillRows(base, h, g, e->range, e->cinfo.next_scanline, &e->rows);
        jpeg_write_raw_data(&e->cinfo, planes, 16);
    }
    // Flushes the last block through destTerm, so the write status can only be judged after it.
    jpeg_finish_compress(&e->cinfo);
    jpeg_destroy_compress(&e->cinfo);
    out->flush();
    if (e->dest.failed || !out->good()) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: could not write the JPEG stream", "PostProcessImages");
        return android::UNKNOWN_ERROR;
    }
    return android::OK;
}

bool looksLikeJpeg(const uint8_t* p, size_t n) { return n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF; }

// Sorts the buffer by content: a JPEG start goes through the stream check and is copied unchanged,
// anything else must be a raw picture with a valid header. Bad input gives BAD_VALUE, a failed
// encode or write UNKNOWN_ERROR.
int process(const qmmf::BufferDescriptor& buffer, std::ostream* out) {
    if (out == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: no output stream", "PostProcessImages");
        return android::BAD_VALUE;
    }
    const auto* p = static_cast<const uint8_t*>(buffer.data);
    if (p == nullptr || buffer.size == 0) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: empty picture buffer (id %u)", "PostProcessImages",
                            buffer.buf_id);
        return android::BAD_VALUE;
    }
    if (looksLikeJpeg(p, buffer.size)) {
        // Only a complete stream is passed on; a cut one would become a
        // picture file that no reader can open.
        capture::JpegLayout layout;
        if (!capture::parseJpeg(p, buffer.size, "PostProcessImages", &layout)) return android::BAD_VALUE;
        out->write(reinterpret_cast<const char*>(p), buffer.size);
        out->flush();
        if (!out->good()) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: could not write the JPEG stream",
                                "PostProcessImages");
            return android::UNKNOWN_ERROR;
        }
        return android::OK;
    }
    CaptureRawImageHeader h;
    Geometry g;
    if (buffer.size < sizeof(h)) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: picture buffer of %u bytes is neither JPEG nor raw",
                            "PostProcessImages", buffer.size);
        return android::BAD_VALUE;
    }
    // Copied out because the buffer need not be aligned for the header struct.
    std::memcpy(&h, p, sizeof(h));
    if (!describe(h, &g)) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr,
                            "%s: bad raw picture header (magic 0x%08x, format %u, %ux%u, stride %u, scanlines %u, "
                            "quality %u)",
                            "PostProcessImages", h.magic, h.format, h.width, h.height, h.stride, h.scanlines,
                            h.quality);
        return android::BAD_VALUE;
    }
    // describe saw only the header, so its claimed size is compared with the real buffer before
    // encodeRaw reads any sample.
    if (g.total > buffer.size) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr,
                            "%s: raw %ux%u picture needs %llu bytes, the buffer holds %u", "PostProcessImages",
                            g.width, g.height, static_cast<unsigned long long>(g.total), buffer.size);
        return android::BAD_VALUE;
    }
    return encodeRaw(p, h, g, out);
}

}  // namespace

// Returns 0 for a header that describe refuses; otherwise the byte count, header included, that
// process requires of the buffer.
size_t CaptureRawImageSize(const CaptureRawImageHeader& header) {
    Geometry g;
    if (!describe(header, &g)) return 0;
    return static_cast<size_t>(g.total);
}

// Hands the buffer back on failures too, including a null output stream. The callback comes after
// the last read of the picture, since the owner may reuse the memory from then on.
int PostProcessImages(uint32_t cameraId, qmmf::BufferDescriptor buffer, qmmf::recorder::MetaData,
                      const std::function<void(uint32_t, qmmf::BufferDescriptor)>& returnBuffer,
                      std::ostream* out) {
    const int status = process(buffer, out);
    // The picture is no longer needed, whatever came of it.
    if (returnBuffer) returnBuffer(cameraId, buffer);
    return status;
}
