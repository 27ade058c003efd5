/*
 * Feeds encoded packets to libavcodec and passes on the pictures that come out. open must succeed
 * before decode can work; after that flush restarts decoding on the same context, while another
 * open replaces the context.
 */
#include "PreviewDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace vrserver {

PreviewDecoder::~PreviewDecoder() { close(); }

void PreviewDecoder::close() {
    avcodec_free_context(&mContext);
    av_frame_free(&mFrame);
}

void PreviewDecoder::flush() {
    if (mContext) avcodec_flush_buffers(mContext);
}

bool PreviewDecoder::open(bool hevc) {
    close();
    mHevc = hevc;
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return false;
    mContext = avcodec_alloc_context3(codec);
    mFrame = av_frame_alloc();
    if (!mContext || !mFrame) {
        // Leaves mContext null, so that isOpen reports false after a failed open.
        close();
        return false;
    }
    mContext->thread_count = 1;
    mContext->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(mContext, codec, nullptr) < 0) {
        close();
        return false;
    }
    return true;
}

int PreviewDecoder::decode(const AVPacket* packet, const FrameHandler& onFrame) {
    if (!mContext) return 1;
    int errors = 0;
    int rc = avcodec_send_packet(mContext, packet);
    if (rc < 0 && rc != AVERROR(EAGAIN)) ++errors;
    for (;;) {
        rc = avcodec_receive_frame(mContext, mFrame);
        // Nothing more to collect: the decoder wants further input or has reached its end.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            ++errors;
            break;
        }
        // A damaged picture is counted yet still handed to onFrame.
        if (mFrame->decode_error_flags || (mFrame->flags & AV_FRAME_FLAG_CORRUPT)) ++errors;
        onFrame(*mFrame);
        av_frame_unref(mFrame);
    }
    return errors;
}

}  // namespace vrserver
