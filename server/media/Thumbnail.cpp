/*
 * Makes small JPEGs from pictures and videos through one shared last stage. A picture is read
 * whole and decoded to YUV planes, already reduced by the JPEG decoder where possible; a video is
 * demuxed through callbacks on the caller's descriptor until one frame is decoded. Both describe
 * their result as borrowed planes, which are then scaled, brought to full range if needed and
 * encoded. The descriptor stays the caller's to close, but the video path moves its offset while
 * the picture path does not.
 */
#include "Thumbnail.h"

#include <sys/types.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "FullRange.h"
#include "YuvJpegEncoder.h"

namespace vrserver {

namespace {

// The file is held in memory as a whole, so this also bounds that buffer.
constexpr uint64_t kMaxPictureFile = 256ull << 20;
constexpr int kMaxDecodedSide = 8192;  // what a thumbnail is made from, at most

// A view only: the pointers belong to the decoder's frame or to the caller's buffers, which must
// outlive it. A grey picture leaves the last two planes null.
struct Planes {
    const uint8_t* data[3] = {};
    int stride[3] = {};
    AVPixelFormat format = AV_PIX_FMT_NONE;
    bool fullRange = true;
    int width = 0;
    int height = 0;
};

// The size whose larger side is at most maxSize, with the same aspect.
void fit(int width, int height, int maxSize, int* outW, int* outH) {
    // Small pictures keep their size; nothing is enlarged.
    if (width <= maxSize && height <= maxSize) {
        *outW = width;
        *outH = height;
        return;
    }
    // The shorter side is rounded to nearest in 64 bits, as the product can exceed an int.
    // 4000x3000 at 320 gives (960000 + 2000) / 4000 = 240. A 10000x10 strip would round to 0, so 1
    // is the least.
    if (width >= height) {
        *outW = maxSize;
        *outH = std::max(1, static_cast<int>((static_cast<int64_t>(height) * maxSize + width / 2) / width));
    } else {
        *outH = maxSize;
        *outW = std::max(1, static_cast<int>((static_cast<int64_t>(width) * maxSize + height / 2) / height));
    }
}

// The same layout without the full-range mark, so that libswscale only
// resamples and leaves the values' range alone.
AVPixelFormat withoutRange(AVPixelFormat f) {
    switch (f) {
        case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
        default: return f;
    }
}

// Scales the planes to YUV 4:2:0 of the thumbnail's size, stretches them to
// the full range JPEG takes when they are not, and encodes them.
bool scaleAndEncode(const Planes& in, int maxSize, int quality, std::vector<uint8_t>* jpeg) {
    int w, h;
    fit(in.width, in.height, maxSize, &w, &h);
    SwsContext* sws = sws_getContext(in.width, in.height, withoutRange(in.format), w, h, AV_PIX_FMT_YUV420P,
                                     SWS_AREA, nullptr, nullptr, nullptr);
    if (!sws) return false;
    uint8_t* out[4] = {};
    int outStride[4] = {};
    bool ok = av_image_alloc(out, outStride, w, h, AV_PIX_FMT_YUV420P, 32) >= 0;
    // sws_scale returns the number of rows written; fewer than h is a failure.
    if (ok) ok = sws_scale(sws, in.data, in.stride, 0, in.height, out, outStride) == h;
    sws_freeContext(sws);
    if (ok) {
        const uint8_t* const* planes = out;
        const int* strides = outStride;
        // Declared outside the branch because planes and strides may refer to it until the encode
        // is over.
        FullRangePlanes full;
        if (!in.fullRange) {
            full.expand(out, outStride, w, h);
            planes = full.planes();
            strides = full.strides();
        }
        YuvJpegEncoder encoder(quality);
        ok = encoder.encode420(planes, strides, w, h);
        // The caller's vector is written only on success.
        if (ok) jpeg->assign(encoder.data(), encoder.data() + encoder.size());
    }
    // av_image_alloc puts all planes in one block, so freeing the first pointer frees them all.
    av_freep(&out[0]);
    return ok;
}

// JPEG samples use the full range, hence the J formats. A subsampling not listed gives NONE, which
// the caller rejects.
AVPixelFormat pixelFormatOf(int subsamp) {
    switch (subsamp) {
        case TJSAMP_444: return AV_PIX_FMT_YUVJ444P;
        case TJSAMP_422: return AV_PIX_FMT_YUVJ422P;
        case TJSAMP_420: return AV_PIX_FMT_YUVJ420P;
        case TJSAMP_GRAY: return AV_PIX_FMT_GRAY8;
        case TJSAMP_440: return AV_PIX_FMT_YUVJ440P;
        case TJSAMP_411: return AV_PIX_FMT_YUVJ411P;
        default: return AV_PIX_FMT_NONE;
    }
}

// A file that has become shorter than size fails here instead of leaving zeros at the end.
bool readWhole(int fd, uint64_t size, std::vector<uint8_t>* out) {
    out->resize(size);
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out->data() + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

struct TjHandle {
    tjhandle h = tjInitDecompress();
    ~TjHandle() {
        if (h) tjDestroy(h);
    }
};

}  // namespace

bool jpegThumbnail(int fd, uint64_t fileSize, int maxSize, int quality, std::vector<uint8_t>* jpeg) {
    if (maxSize <= 0 || fileSize == 0 || fileSize > kMaxPictureFile) return false;
    std::vector<uint8_t> file;
    if (!readWhole(fd, fileSize, &file)) return false;
    TjHandle tj;
    int width, height, subsamp, colorspace;
    if (!tj.h || tjDecompressHeader3(tj.h, file.data(), file.size(), &width, &height, &subsamp, &colorspace) != 0)
        return false;
    AVPixelFormat format = pixelFormatOf(subsamp);
    if (format == AV_PIX_FMT_NONE || width <= 0 || height <= 0) return false;
    // The strongest of the decoder's 1/4 and 1/8 that still leaves at least
    // maxSize; libswscale does the rest. (Its 1/2 decode to YUV planes gives
    // chroma that does not match the planes' layout.)
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    tjscalingfactor best{1, 1};
    // Starting from the unscaled side means a factor is taken only if it shrinks the picture. For
    // 5376x2688 and maxSize 640, 1/4 leaves 1344 and 1/8 leaves 672, so 1/8 wins; at maxSize 700
    // only 1/4 is large enough.
    int bestSide = std::max(width, height);
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor& f = factors[i];
        if (f.num != 1 || (f.denom != 4 && f.denom != 8)) continue;
        int side = TJSCALED(std::max(width, height), f);
        if (side >= maxSize && side < bestSide) {
            best = f;
            bestSide = side;
        }
    }
    int w = TJSCALED(width, best);
    int h = TJSCALED(height, best);
    // Checked after the reduction, so a picture with a side over 8192 still passes when a factor
    // brings it under.
    if (w > kMaxDecodedSide || h > kMaxDecodedSide) return false;
    Planes in;
    in.format = format;
    in.width = w;
    in.height = h;
    int planes = subsamp == TJSAMP_GRAY ? 1 : 3;
    std::vector<std::vector<uint8_t>> storage(planes);
    unsigned char* dst[3] = {};
    for (int p = 0; p < planes; ++p) {
        // Chroma widths are rounded up to whole blocks by the library, so stride and size both
        // come from it. Stride 0 in the size call means the plane's own width, the same value as
        // in.stride.
        in.stride[p] = tjPlaneWidth(p, w, subsamp);
        storage[p].resize(static_cast<size_t>(tjPlaneSizeYUV(p, w, 0, h, subsamp)));
        dst[p] = storage[p].data();
        in.data[p] = dst[p];
    }
    // The factor itself is not passed: the decoder derives it from w and h, which therefore have
    // to be exact TJSCALED results.
    if (tjDecompressToYUVPlanes(tj.h, file.data(), file.size(), dst, w, in.stride, h, TJFLAG_FASTDCT) != 0)
        return false;
    return scaleAndEncode(in, maxSize, quality, jpeg);
}

namespace {

int readFd(void* opaque, uint8_t* buf, int size) {
    ssize_t n = read(*static_cast<int*>(opaque), buf, static_cast<size_t>(size));
    // libavformat expects AVERROR_EOF at the end, not a count of 0.
    if (n == 0) return AVERROR_EOF;
    return n < 0 ? AVERROR(EIO) : static_cast<int>(n);
}

int64_t seekFd(void* opaque, int64_t offset, int whence) {
    int fd = *static_cast<int*>(opaque);
    // A question about the size, not a move, so the position is put back afterwards.
    if (whence & AVSEEK_SIZE) {
        off_t here = lseek(fd, 0, SEEK_CUR);
        off_t end = lseek(fd, 0, SEEK_END);
        lseek(fd, here, SEEK_SET);
        return end;
    }
    // AVSEEK_FORCE is only a hint and has to be removed before lseek sees whence.
    off_t at = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(EIO) : at;
}

// libavformat reading from an fd already opened (and checked) by the caller.
struct Demuxer {
    // The read and seek callbacks get this field's address, so the object must stay in place while
    // io is in use.
    int fd;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();

    explicit Demuxer(int f) : fd(f) {}
    // The format context refers to io, so it is closed first. With custom I/O closing it does not
    // free io. The buffer is taken from io because libavformat may have replaced the one first
    // given.
    ~Demuxer() {
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
};

}  // namespace

bool mp4Thumbnail(int fd, int maxSize, int quality, std::vector<uint8_t>* jpeg) {
    // The callbacks read from the descriptor's current offset, so it has to begin at the start.
    if (maxSize <= 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
    Demuxer d(fd);
    constexpr int kIoBuffer = 64 * 1024;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    if (!buffer || !d.packet || !d.frame) {
        // The buffer is freed by hand until avio_alloc_context succeeds; from then on the
        // destructor does it.
        av_free(buffer);
        return false;
    }
    d.io = avio_alloc_context(buffer, kIoBuffer, 0, &d.fd, readFd, nullptr, seekFd);
    if (!d.io) {
        av_free(buffer);
        return false;
    }
    d.format = avformat_alloc_context();
    if (!d.format) return false;
    d.format->pb = d.io;
    d.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The demuxer is named rather than probed from the content. On failure this call frees the
    // context and nulls d.format, so the destructor does not close it twice.
    if (avformat_open_input(&d.format, nullptr, av_find_input_format("mp4"), nullptr) < 0) return false;
    const AVCodec* decoder = nullptr;
    int stream = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder) return false;
    const AVCodecParameters* par = d.format->streams[stream]->codecpar;
    if (par->width <= 0 || par->height <= 0 || par->width > kMaxDecodedSide || par->height > kMaxDecodedSide)
        return false;
    d.codec = avcodec_alloc_context3(decoder);
    if (!d.codec || avcodec_parameters_to_context(d.codec, par) < 0) return false;
    // One thread avoids the delay of frame threading, which would need more packets before the
    // first picture.
    d.codec->thread_count = 1;
    if (avcodec_open2(d.codec, decoder, nullptr) < 0) return false;
    // The first key frame, and the packets after it until a picture comes out.
    bool started = false;
    // The limit counts packets of all streams, sound included.
    for (int packets = 0; packets < 600; ++packets) {
        int rc = av_read_frame(d.format, d.packet);
        if (rc < 0) {
            avcodec_send_packet(d.codec, nullptr);  // drain what the decoder holds
        } else {
            bool mine = d.packet->stream_index == stream;
            // Packets before the first key frame are dropped, as they may depend on pictures that
            // were not decoded.
            if (mine && !started) started = (d.packet->flags & AV_PKT_FLAG_KEY) != 0;
            if (mine && started) avcodec_send_packet(d.codec, d.packet);
            av_packet_unref(d.packet);
        }
        if (avcodec_receive_frame(d.codec, d.frame) == 0) {
            Planes in;
            for (int p = 0; p < 3; ++p) {
                in.data[p] = d.frame->data[p];
                in.stride[p] = d.frame->linesize[p];
            }
            in.format = static_cast<AVPixelFormat>(d.frame->format);
            in.fullRange = d.frame->color_range == AVCOL_RANGE_JPEG || in.format == AV_PIX_FMT_YUVJ420P;
            in.width = d.frame->width;
            in.height = d.frame->height;
            // The planes point into d.frame, which lives until this call has returned.
            return scaleAndEncode(in, maxSize, quality, jpeg);
        }
        // After a failed read the decoder has been drained and asked once more; without a picture
        // there is nothing left to try.
        if (rc < 0) return false;
    }
    return false;
}

}  // namespace vrserver
