/*
 * Draws test pictures and compresses them with libx264 or libx265 through libavcodec. An encoder
 * is handed out only once its context is open and its parameter sets are copied. Encoding renders
 * into one reused frame, sends it and appends whatever packets are ready to the caller's list. A
 * new bit rate is stored first and takes effect at the next picture: in the open context for
 * H.264, by draining and reopening the encoder for HEVC. There is no locking here, so calls on one
 * encoder must not overlap.
 */
#include "VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <sched.h>

#include <algorithm>
#include <cstdint>

namespace vrsim {

std::string avErrorText(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof(buf));
    return std::string(buf) + " (" + std::to_string(err) + ")";
}

std::unique_ptr<VideoEncoder> VideoEncoder::open(const Config& config, std::string* error) {
    // 4:2:0 chroma planes have half the width and height, so odd sizes do not fit.
    if (config.width <= 0 || config.height <= 0 || (config.width % 2) || (config.height % 2)) {
        if (error) *error = "picture size must be even and positive";
        return nullptr;
    }
    if (config.fps <= 0 || config.bitrate == 0) {
        if (error) *error = "frame rate and bit rate must be positive";
        return nullptr;
    }
    std::unique_ptr<VideoEncoder> enc(new VideoEncoder(config));
    // On failure the destructor runs `closeContext` a second time, which is harmless because the
    // libav free calls reset the pointers to null and accept null.
    if (!enc->openContext(error)) return nullptr;
    return enc;
}

VideoEncoder::~VideoEncoder() { closeContext(); }

// One thread per started 300000 pixels, from 1 to 16, but no more than the cores this process may
// run on. 1920x1080 is 2073600 pixels and asks for 7. If the affinity cannot be read, one core is
// assumed.
int VideoEncoder::threadsFor(int width, int height) {
    cpu_set_t set;
    int cores = 1;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = std::max(1, CPU_COUNT(&set));
    const long pixels = static_cast<long>(width) * height;
    const int wanted = static_cast<int>(std::clamp<long>((pixels + 299999) / 300000, 1, 16));
    return std::min(wanted, cores);
}

void VideoEncoder::closeContext() {
    av_packet_free(&mPacket);
    av_frame_free(&mFrame);
    avcodec_free_context(&mCtx);
}

// Builds the context from `mConfig`, at first and again at a reopen. The settings must be in place
// before `avcodec_open2`, and the failure paths after allocation release what was built.
bool VideoEncoder::openContext(std::string* error) {
    const bool hevc = mConfig.codec == Codec::kHevc;
    const char* name = hevc ? "libx265" : "libx264";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) {
        if (error) *error = std::string("encoder ") + name + " is not available";
        return false;
    }
    mCtx = avcodec_alloc_context3(codec);
    mFrame = av_frame_alloc();
    mPacket = av_packet_alloc();
    if (!mCtx || !mFrame || !mPacket) {
        if (error) *error = "out of memory";
        closeContext();
        return false;
    }
    mCtx->width = mConfig.width;
    mCtx->height = mConfig.height;
    mCtx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, so a pts is a plain frame count.
    mCtx->time_base = AVRational{1, mConfig.fps};
    mCtx->framerate = AVRational{mConfig.fps, 1};
    applyBitrate();
    mCtx->gop_size = std::max(1, mConfig.gopFrames);
    // Without B-frames packets leave in pts order, which the video loop relies on when it matches
    // them to frames.
    mCtx->max_b_frames = 0;
    mCtx->thread_count = mConfig.threads > 0 ? mConfig.threads : threadsFor(mConfig.width, mConfig.height);
    // Puts the parameter sets into `extradata` instead of the stream, where they are picked up
    // below and sent as a buffer of their own.
    mCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (mConfig.minQp > 0) mCtx->qmin = mConfig.minQp;
    if (mConfig.maxQp > 0) mCtx->qmax = mConfig.maxQp;
    av_opt_set(mCtx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(mCtx->priv_data, "tune", "zerolatency", 0);
    if (hevc) {
        av_opt_set(mCtx->priv_data, "x265-params", "log-level=error:bframes=0:open-gop=0:repeat-headers=0:info=0", 0);
    } else {
        av_opt_set(mCtx->priv_data, "x264-params", "bframes=0:repeat-headers=0", 0);
    }
    const int err = avcodec_open2(mCtx, codec, nullptr);
    if (err < 0) {
        if (error) *error = std::string("cannot open ") + name + ": " + avErrorText(err);
        closeContext();
        return false;
    }
    mFrame->format = mCtx->pix_fmt;
    mFrame->width = mCtx->width;
    mFrame->height = mCtx->height;
    // Alignment 0 lets the library choose, so a row may be longer than the picture is wide;
    // rendering therefore goes by `linesize`.
    const int ferr = av_frame_get_buffer(mFrame, 0);
    if (ferr < 0) {
        if (error) *error = "cannot allocate a picture: " + avErrorText(ferr);
        closeContext();
        return false;
    }
    if (mCtx->extradata && mCtx->extradata_size > 0) {
        mCodecConfig.assign(mCtx->extradata, mCtx->extradata + mCtx->extradata_size);
    }
    if (mCodecConfig.empty()) {
        if (error) *error = std::string(name) + " gave no parameter sets";
        closeContext();
        return false;
    }
    return true;
}

// Appends to `out` without clearing it. EAGAIN means the encoder wants more input and EOF that it
// is fully drained; both are a normal end.
bool VideoEncoder::receive(std::vector<EncodedPacket>& out, std::string* error) {
    for (;;) {
        const int err = avcodec_receive_packet(mCtx, mPacket);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
        if (err < 0) {
            if (error) *error = "encoding failed: " + avErrorText(err);
            return false;
        }
        EncodedPacket p;
        // Copied, because the unref below gives up the packet's buffer.
        p.data.assign(mPacket->data, mPacket->data + mPacket->size);
        p.pts = mPacket->pts;
        p.key = (mPacket->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(p));
        av_packet_unref(mPacket);
    }
}

bool VideoEncoder::encode(const TestPattern& pattern, const FrameLook& look, int64_t pts, bool forceIdr,
                          std::vector<EncodedPacket>& out, std::string* error) {
    if (mReopen) {
        // A fresh encoder for the new bit rate; its first frame is an IDR.
        mReopen = false;
        // The old encoder's last packets land in `out` ahead of the new encoder's, so the list
        // stays in pts order.
        if (!flush(out, error)) return false;
        const std::vector<uint8_t> before = mCodecConfig;
        closeContext();
        mCodecConfig.clear();
        if (!openContext(error)) return false;
        // x265 may pick another level for the new rate: new parameter sets
        // then go out ahead of the IDR that starts the new encoder.
        if (mCodecConfig != before) mConfigChanged = true;
    }
    if (pattern.width() != mConfig.width || pattern.height() != mConfig.height) {
        if (error) *error = "pattern size differs from the encoder's";
        return false;
    }
    // The encoder may still hold a reference to the previous picture; this gives the frame a
    // buffer of its own before it is drawn over.
    int err = av_frame_make_writable(mFrame);
    if (err < 0) {
        if (error) *error = "picture not writable: " + avErrorText(err);
        return false;
    }
    pattern.render(look, mFrame->data[0], mFrame->linesize[0], mFrame->data[1], mFrame->linesize[1],
                   mFrame->data[2], mFrame->linesize[2]);
    mFrame->pts = pts;
    // The frame is reused, so the type is set back each time; NONE leaves the choice to the
    // encoder.
    mFrame->pict_type = forceIdr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    mFrame->key_frame = forceIdr ? 1 : 0;
    if (mConfig.codec == Codec::kAvc) applyBitrate();
    err = avcodec_send_frame(mCtx, mFrame);
    if (err < 0) {
        if (error) *error = "encoding failed: " + avErrorText(err);
        return false;
    }
    return receive(out, error);
}

// A null frame starts draining, after which this context takes no more pictures until it is
// reopened. EOF from the send means it was already drained and is no error.
bool VideoEncoder::flush(std::vector<EncodedPacket>& out, std::string* error) {
    if (!mCtx) return true;
    const int err = avcodec_send_frame(mCtx, nullptr);
    if (err < 0 && err != AVERROR_EOF) {
        if (error) *error = "flushing failed: " + avErrorText(err);
        return false;
    }
    return receive(out, error);
}

void VideoEncoder::applyBitrate() {
    // Rate control with a one-second buffer, as a camera's encoder keeps;
    // x264 changes its bit rate in place only with such a buffer.
    mCtx->bit_rate = static_cast<int64_t>(mConfig.bitrate);
    mCtx->rc_max_rate = static_cast<int64_t>(mConfig.bitrate);
    // The field is a signed int, so a rate of 3000000000 is capped at 2147483647.
    mCtx->rc_buffer_size = static_cast<int>(std::min<uint32_t>(mConfig.bitrate, INT32_MAX));
}

void VideoEncoder::setBitrate(uint32_t bitrate) {
    // The video loop calls this for each frame, so an unchanged rate must return early or HEVC
    // would reopen every time. Zero keeps the current rate.
    if (bitrate == 0 || bitrate == mConfig.bitrate) return;
    mConfig.bitrate = bitrate;
    // Only marks the reopen, so several changes before the next picture cost one.
    if (mConfig.codec == Codec::kHevc) mReopen = true;
}

}  // namespace vrsim
