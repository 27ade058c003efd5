/*
 * Turns blocks of interleaved 16-bit samples into packets, either by copying them as PCM or by
 * running them through libavcodec's AAC encoder. open() builds the whole encoder state, encode()
 * feeds one block, and flush() brings out what the codec still holds; both AAC paths collect their
 * packets through receive(). One frame and one packet object are reused across calls, so calls on
 * one encoder must not overlap.
 */
#include "AudioEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cstring>

#include "VideoEncoder.h"  // avErrorText

namespace vrsim {

std::unique_ptr<AudioEncoder> AudioEncoder::open(const Config& config, std::string* error) {
    if (config.sampleRate < 8000 || config.sampleRate > 96000 || config.channels < 1 || config.channels > 2) {
        if (error) *error = "unsupported sample rate or channel count";
        return nullptr;
    }
    std::unique_ptr<AudioEncoder> enc(new AudioEncoder(config));
    // PCM needs no codec objects: mCtx stays null, the frame size stays 1024 and the first pts 0.
    if (config.codec == Codec::kPcm) return enc;

    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) {
        if (error) *error = "encoder aac is not available";
        return nullptr;
    }
    // From here on an early return destroys `enc`, and its destructor frees whatever was
    // allocated; the libav free functions accept null members.
    enc->mCtx = avcodec_alloc_context3(codec);
    enc->mFrame = av_frame_alloc();
    enc->mPacket = av_packet_alloc();
    if (!enc->mCtx || !enc->mFrame || !enc->mPacket) {
        if (error) *error = "out of memory";
        return nullptr;
    }
    AVCodecContext* ctx = enc->mCtx;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = config.sampleRate;
    av_channel_layout_default(&ctx->ch_layout, config.channels);
    ctx->bit_rate = config.bitrate ? config.bitrate : 128000;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->time_base = AVRational{1, config.sampleRate};
    // Puts the stream configuration into extradata, which is copied to mCodecConfig below.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int err = avcodec_open2(ctx, codec, nullptr);
    if (err < 0) {
        if (error) *error = "cannot open aac: " + avErrorText(err);
        return nullptr;
    }
    enc->mFrameSize = ctx->frame_size > 0 ? ctx->frame_size : 1024;
    // With a padding of 1024 samples, input starting at pts 0 yields a first packet at pts -1024.
    enc->mFirstPts = -static_cast<int64_t>(ctx->initial_padding);
    enc->mFrame->format = ctx->sample_fmt;
    enc->mFrame->nb_samples = enc->mFrameSize;
    av_channel_layout_copy(&enc->mFrame->ch_layout, &ctx->ch_layout);
    enc->mFrame->sample_rate = ctx->sample_rate;
    const int ferr = av_frame_get_buffer(enc->mFrame, 0);
    if (ferr < 0) {
        if (error) *error = "cannot allocate audio frame: " + avErrorText(ferr);
        return nullptr;
    }
    if (ctx->extradata && ctx->extradata_size > 0) {
        enc->mCodecConfig.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    }
    return enc;
}

AudioEncoder::~AudioEncoder() {
    av_packet_free(&mPacket);
    av_frame_free(&mFrame);
    avcodec_free_context(&mCtx);
}

// Appends packets until the codec has none ready. EAGAIN (it wants more input) and EOF (fully
// drained) are normal ends, so success may add no packet at all.
bool AudioEncoder::receive(std::vector<AudioPacket>& out, std::string* error) {
    for (;;) {
        const int err = avcodec_receive_packet(mCtx, mPacket);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
        if (err < 0) {
            if (error) *error = "aac encoding failed: " + avErrorText(err);
            return false;
        }
        AudioPacket p;
        p.data.assign(mPacket->data, mPacket->data + mPacket->size);
        p.pts = mPacket->pts;
        out.push_back(std::move(p));
        av_packet_unref(mPacket);
    }
}

// Reads exactly mFrameSize * channels values from `pcm`; a shorter last block must be filled up by
// the caller.
bool AudioEncoder::encode(const int16_t* pcm, int64_t pts, std::vector<AudioPacket>& out, std::string* error) {
    const int ch = mConfig.channels;
    if (mConfig.codec == Codec::kPcm) {
        AudioPacket p;
        // In stereo a block is 1024 * 2 * 2 = 4096 bytes.
        p.data.resize(static_cast<size_t>(mFrameSize) * ch * sizeof(int16_t));
        std::memcpy(p.data.data(), pcm, p.data.size());
        p.pts = pts;
        out.push_back(std::move(p));
        return true;
    }
    // The codec may still hold a reference to the samples sent last time; this gives the frame its
    // own buffer before they are overwritten.
    int err = av_frame_make_writable(mFrame);
    if (err < 0) {
        if (error) *error = "audio frame not writable: " + avErrorText(err);
        return false;
    }
    for (int c = 0; c < ch; ++c) {
        // FFmpeg aligns its sample planes for any sample type.
        float* dst = static_cast<float*>(static_cast<void*>(mFrame->data[c]));
        // Splits the channels into planes and scales to [-1, 1): in stereo, sample 3 of channel 1
        // is pcm[7], and -32768 becomes -1.0.
        for (int i = 0; i < mFrameSize; ++i) dst[i] = pcm[i * ch + c] / 32768.0f;
    }
    mFrame->pts = pts;
    err = avcodec_send_frame(mCtx, mFrame);
    if (err < 0) {
        if (error) *error = "aac encoding failed: " + avErrorText(err);
        return false;
    }
    return receive(out, error);
}

bool AudioEncoder::flush(std::vector<AudioPacket>& out, std::string* error) {
    if (!mCtx) return true;
    // A null frame starts draining, after which the codec takes no more input. EOF here means it
    // was already flushed, so a repeated flush succeeds.
    const int err = avcodec_send_frame(mCtx, nullptr);
    if (err < 0 && err != AVERROR_EOF) {
        if (error) *error = "aac flush failed: " + avErrorText(err);
        return false;
    }
    return receive(out, error);
}

}  // namespace vrsim
