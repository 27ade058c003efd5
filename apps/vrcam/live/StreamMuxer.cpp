#include "StreamMuxer.h"

#include "AvcFormat.h"
#include "Link.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <cstring>

namespace vrcam {
namespace {

constexpr int kSampleRate = 48000;  // the live audio track: AAC, 48 kHz, stereo
constexpr int kChannels = 2;
constexpr AVRational kMicroseconds{1, 1000000};
// An H.264 access unit delimiter NAL (any slice type), as MPEG-TS wants one
// before each picture.
constexpr uint8_t kAccessUnitDelimiter[] = {0, 0, 0, 1, 0x09, 0xf0};

bool setExtradata(AVCodecParameters* par, const std::vector<uint8_t>& config) {
    par->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return false;
    std::memcpy(par->extradata, config.data(), config.size());
    par->extradata_size = static_cast<int>(config.size());
    return true;
}

}  // namespace

StreamMuxer::~StreamMuxer() {
    av_packet_free(&mPacket);
    av_buffer_unref(&mLengthPrefixed);
    if (mCtx) {
        mCtx->pb = nullptr;  // the link's
        avformat_free_context(mCtx);
    }
}

bool StreamMuxer::start(Format format, AVIOContext* io, LiveVideoSize size, const std::vector<uint8_t>& videoConfig,
                        const std::vector<uint8_t>& audioConfig, uint64_t firstKeyUs, std::string* error) {
    mFormat = format;
    const char* name = format == Format::kFlv ? "flv" : "mpegts";
    int err = avformat_alloc_output_context2(&mCtx, nullptr, name, nullptr);
    mPacket = av_packet_alloc();
    if (err < 0 || !mCtx || !mPacket) {
        *error = std::string("no ") + name + " muxer: " + avErrorText(err);
        return false;
    }
    mCtx->pb = io;
    mCtx->flags |= AVFMT_FLAG_FLUSH_PACKETS;  // each packet goes out at once
    mVideo = avformat_new_stream(mCtx, nullptr);
    mAudio = avformat_new_stream(mCtx, nullptr);
    if (!mVideo || !mAudio) {
        *error = "out of memory";
        return false;
    }
    mVideo->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    mVideo->codecpar->codec_id = AV_CODEC_ID_H264;
    mVideo->codecpar->width = size.width;
    mVideo->codecpar->height = size.height;
    mAudio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    mAudio->codecpar->codec_id = AV_CODEC_ID_AAC;
    mAudio->codecpar->sample_rate = kSampleRate;
    av_channel_layout_default(&mAudio->codecpar->ch_layout, kChannels);
    if (format == Format::kFlv) {
        // FLV's own form from the start, so that the muxer copies nothing
        // more; the camera's form (which the muxer converts) when the
        // parameter sets cannot be read.
        const std::vector<uint8_t> record = avcDecoderConfiguration(videoConfig);
        mLengthPrefixing = !record.empty();
        if (!setExtradata(mVideo->codecpar, mLengthPrefixing ? record : videoConfig)) {
            *error = "out of memory";
            return false;
        }
    }
    if (!setExtradata(mAudio->codecpar, audioConfig)) {
        *error = "out of memory";
        return false;
    }
    AVDictionary* options = nullptr;
    if (format == Format::kFlv) {
        av_dict_set(&options, "flvflags", "no_duration_filesize", 0);  // a live link cannot seek back
    } else {
        av_dict_set(&options, "pes_payload_size", "0", 0);  // every audio frame leaves at once
    }
    err = avformat_write_header(mCtx, &options);
    av_dict_free(&options);
    if (err < 0) {
        *error = std::string("cannot start the ") + (format == Format::kFlv ? "FLV" : "MPEG-TS") +
                 " stream: " + avErrorText(err);
        return false;
    }
    mBaseUs = firstKeyUs;  // FLV takes nothing before its first packet
    return true;
}

int StreamMuxer::write(const LivePacketRef& ref, const std::vector<uint8_t>& videoConfig) {
    const LivePacket& p = *ref;
    if (mFinished || p.data.empty() || p.timeUs < mBaseUs) return 0;
    const bool video = p.kind == LivePacket::Kind::kVideo;
    av_packet_unref(mPacket);
    if (video && mLengthPrefixing) {
        if (!lengthPrefixed(p, videoConfig)) return AVERROR(ENOMEM);
    } else if (video && p.key) {
        // The parameter sets and the frame in one new packet. MPEG-TS gets
        // the access unit delimiter its muxer would otherwise add by copying
        // the whole packet once more.
        const bool ts = mFormat == Format::kMpegTs;
        const size_t head = ts ? sizeof(kAccessUnitDelimiter) : 0;
        if (av_new_packet(mPacket, static_cast<int>(head + videoConfig.size() + p.data.size())) < 0) {
            return AVERROR(ENOMEM);
        }
        if (ts) std::memcpy(mPacket->data, kAccessUnitDelimiter, head);
        std::memcpy(mPacket->data + head, videoConfig.data(), videoConfig.size());
        std::memcpy(mPacket->data + head + videoConfig.size(), p.data.data(), p.data.size());
    } else if (!wrap(ref)) {
        return AVERROR(ENOMEM);
    }
    AVStream* stream = video ? mVideo : mAudio;
    mPacket->stream_index = stream->index;
    mPacket->pts = mPacket->dts =
        av_rescale_q(static_cast<int64_t>(p.timeUs - mBaseUs), kMicroseconds, stream->time_base);
    if (!video || p.key) mPacket->flags |= AV_PKT_FLAG_KEY;
    // In arrival order, without interleaving: nothing waits in the muxer.
    const int err = av_write_frame(mCtx, mPacket);
    if (err < 0) return err;
    return mCtx->pb && mCtx->pb->error < 0 ? mCtx->pb->error : 0;
}

bool StreamMuxer::lengthPrefixed(const LivePacket& p, const std::vector<uint8_t>& videoConfig) {
    mUnits.clear();
    if (p.key) findNalUnits(videoConfig.data(), videoConfig.size(), &mUnits);
    findNalUnits(p.data.data(), p.data.size(), &mUnits);
    const size_t size = lengthPrefixedSize(mUnits);
    const size_t need = size + AV_INPUT_BUFFER_PADDING_SIZE;
    // One buffer for every frame: the muxer has let go of it by the next.
    if (!mLengthPrefixed || !av_buffer_is_writable(mLengthPrefixed) || mLengthPrefixed->size < need) {
        av_buffer_unref(&mLengthPrefixed);
        mLengthPrefixed = av_buffer_alloc(need + need / 2);
        if (!mLengthPrefixed) return false;
    }
    writeLengthPrefixed(mUnits, mLengthPrefixed->data);
    std::memset(mLengthPrefixed->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    mPacket->buf = av_buffer_ref(mLengthPrefixed);
    if (!mPacket->buf) return false;
    mPacket->data = mPacket->buf->data;
    mPacket->size = static_cast<int>(size);
    return true;
}

bool StreamMuxer::wrap(const LivePacketRef& ref) {
    // The packet keeps a reference of its own for as long as libavformat
    // holds the bytes.
    auto* owner = new LivePacketRef(ref);
    auto release = [](void* opaque, uint8_t*) { delete static_cast<LivePacketRef*>(opaque); };
    auto* data = const_cast<uint8_t*>(ref->data.data());
    mPacket->buf = av_buffer_create(data, ref->data.size(), release, owner, AV_BUFFER_FLAG_READONLY);
    if (!mPacket->buf) {
        delete owner;
        return false;
    }
    mPacket->data = data;
    mPacket->size = static_cast<int>(ref->data.size());
    return true;
}

int StreamMuxer::finish() {
    if (mFinished || !mCtx) return 0;
    mFinished = true;
    return av_write_trailer(mCtx);
}

}  // namespace vrcam
