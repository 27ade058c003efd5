/*
 * Makes two-colour test streams and measures the JPEGs that come back. A recipe's colours are
 * painted into raw frames and encoded to H.264 or HEVC units, which a test pushes through the
 * preview. The resulting JPEG is decoded to RGB, averaged over a rectangle and compared with the
 * colour painted there. The expected colour is converted back from the painted YUV, so rounding to
 * 8-bit YUV does not count as an error.
 */
#include "PreviewTestSupport.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace servertest {

// BT.601 limited range: black gives y 16 and white 235. For example (220, 40, 40) becomes y 97, u
// 101, v 207.
Yuv yuvOf(int r, int g, int b) {
    double y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
    double u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
    double v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
    auto c = [](double x) { return static_cast<uint8_t>(std::clamp(std::lround(x), 0L, 255L)); };
    return Yuv{c(y), c(u), c(v)};
}

// Inverse of yuvOf up to rounding: 97, 101, 207 gives about (220.4, 40.7, 39.9). Results stay
// fractional and are clamped to 0..255.
Rgb rgbOf(Yuv p) {
    double y = (p.y - 16) * 255.0 / 219;
    double u = (p.u - 128) * 255.0 / 224;
    double v = (p.v - 128) * 255.0 / 224;
    auto c = [](double x) { return std::clamp(x, 0.0, 255.0); };
    return Rgb{c(y + 1.402 * v), c(y - 0.344136 * u - 0.714136 * v), c(y + 1.772 * u)};
}

// Returns one unit per packet, in frame order. `recipe.left` must not be empty, since the frame
// number is taken modulo its size.
std::vector<EncodedUnit> encodeStream(const StreamRecipe& recipe) {
    const AVCodec* codec = avcodec_find_encoder_by_name(recipe.encoder);
    if (!codec) throw std::runtime_error(std::string("no encoder ") + recipe.encoder);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = recipe.width;
    ctx->height = recipe.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, recipe.fps};
    ctx->framerate = AVRational{recipe.fps, 1};
    ctx->gop_size = recipe.gop;
    // No B-frames, so packets leave in display order and timestamps rise from unit to unit.
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    ctx->bit_rate = 2000000;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    const std::string repeat = recipe.separateConfig ? "repeat-headers=0" : "repeat-headers=1";
    if (recipe.separateConfig) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (std::string(recipe.encoder) == "libx265") {
        // x265's own thread pool hands work over with atomics that
        // ThreadSanitizer cannot see; the test's encoder needs no pool.
        std::string params = "log-level=error:pools=none:frame-threads=1:bframes=0:" + repeat + ":scenecut=0:keyint=" +
                             std::to_string(recipe.gop) + ":min-keyint=" + std::to_string(recipe.gop);
        av_opt_set(ctx->priv_data, "x265-params", params.c_str(), 0);
    } else {
        av_opt_set(ctx->priv_data, "x264-params", ("bframes=0:scenecut=0:" + repeat).c_str(), 0);
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("cannot open the encoder");
    std::vector<EncodedUnit> out;
    // The parameter sets go first as a unit of their own, with timestamp -1 and marked key. Frame
    // i is then at index i + 1, so 40 frames give 41 units.
    if (recipe.separateConfig) {
        if (!ctx->extradata || ctx->extradata_size <= 0) throw std::runtime_error("no parameter sets");
        out.push_back(EncodedUnit{Bytes(ctx->extradata, ctx->extradata + ctx->extradata_size), -1, true});
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = recipe.width;
    frame->height = recipe.height;
    av_frame_get_buffer(frame, 0);
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            EncodedUnit u;
            u.data.assign(pkt->data, pkt->data + pkt->size);
            // Integer division truncates: at 30 fps, frame 1 gets 33333.
            u.ptsUs = pkt->pts * 1000000 / recipe.fps;
            u.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            out.push_back(std::move(u));
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < recipe.frames; ++i) {
        // The encoder may still hold a reference to the previous picture's buffer; painting into
        // it unchecked could alter a frame already sent.
        av_frame_make_writable(frame);
        Yuv l = recipe.left[static_cast<size_t>(i) % recipe.left.size()];
        for (int y = 0; y < recipe.height; ++y) {
            uint8_t* row = frame->data[0] + y * frame->linesize[0];
            for (int x = 0; x < recipe.width; ++x) row[x] = x < recipe.width / 2 ? l.y : recipe.right.y;
        }
        // Chroma planes have half the width and height, so the colour edge at width / 2 in luma
        // falls at width / 4 here.
        for (int y = 0; y < recipe.height / 2; ++y) {
            uint8_t* u = frame->data[1] + y * frame->linesize[1];
            uint8_t* v = frame->data[2] + y * frame->linesize[2];
            for (int x = 0; x < recipe.width / 2; ++x) {
                bool isLeft = x < recipe.width / 4;
                u[x] = isLeft ? l.u : recipe.right.u;
                v[x] = isLeft ? l.v : recipe.right.v;
            }
        }
        frame->pts = i;
        avcodec_send_frame(ctx, frame);
        drain();
    }
    // A null frame starts the flush; the last drain collects whatever the encoder still held back.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

namespace {

// `mgr` must stay the first member: onError casts libjpeg's pointer to it back to the whole
// struct.
struct ErrorJump {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which exits the process. It must not return to libjpeg, so
// it jumps to the setjmp in decodeJpeg.
void onError(j_common_ptr info) {
    auto* e = reinterpret_cast<ErrorJump*>(info->err);
    (*info->err->format_message)(info, e->message);
    longjmp(e->jump, 1);
}

}  // namespace

bool decodeJpeg(const Bytes& jpeg, DecodedJpeg* out, std::string* error) {
    jpeg_decompress_struct info;
    ErrorJump err;
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = onError;
    err.message[0] = 0;
    if (setjmp(err.jump)) {
        if (error) *error = err.message;
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // Set after the header is read, because reading it resets this to a default, and before
    // decompression starts.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out->width = static_cast<int>(info.output_width);
    out->height = static_cast<int>(info.output_height);
    out->rgb.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out->rgb.data() + static_cast<size_t>(info.output_scanline) * out->width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    // libjpeg only warns about damaged data and fills in the gaps, so a warning counts as failure
    // here, though `out` is already filled.
    bool warned = err.mgr.num_warnings > 0;
    jpeg_destroy_decompress(&info);
    if (warned && error) *error = "libjpeg warned while decoding";
    return !warned;
}

// The rectangle is half-open and must lie inside the image; an empty one gives black.
Rgb meanColour(const DecodedJpeg& img, int x0, int y0, int x1, int y1) {
    double sum[3] = {0, 0, 0};
    long n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const uint8_t* p = img.rgb.data() + (static_cast<size_t>(y) * img.width + x) * 3;
            for (int c = 0; c < 3; ++c) sum[c] += p[c];
            ++n;
        }
    }
    if (n == 0) return Rgb{0, 0, 0};
    return Rgb{sum[0] / n, sum[1] / n, sum[2] / n};
}

// Largest difference in a single channel, not a sum: (220, 40, 40) against (216, 45, 40) gives 5.
double colourDistance(Rgb a, Rgb b) {
    return std::max({std::fabs(a.r - b.r), std::fabs(a.g - b.g), std::fabs(a.b - b.b)});
}

}  // namespace servertest
