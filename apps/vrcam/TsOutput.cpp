/*
 * Muxes encoded H.264 and AAC buffers into one MPEG-TS output. open sets up the muxer and its two
 * streams, but the header waits until both tracks have delivered their codec configuration, and
 * media before that is dropped. video and audio then go through write, which puts both on one time
 * line. The first error is kept in mError and stops further writing, and finish reports it. mLock
 * guards this state, as the tracks may arrive on different threads.
 */
#include "TsOutput.h"

#include "Session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cctype>
#include <cstring>

namespace vrcam {
namespace {

constexpr int kSampleRate = 48000;  // the live audio track: AAC, 48 kHz, stereo
constexpr int kChannels = 2;
// Buffers up to this much older than the first one muxed still fit on the
// stream's time line; older ones are dropped.
constexpr uint64_t kStartMarginUs = 500000;
constexpr AVRational kMicroseconds{1, 1000000};

std::string avError(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof(text));
    return text;
}

// rfind limited to position 0 tests the start only and does not search the rest.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool endsWithTs(const std::string& s) {
    // The shortest name that passes has one character before the extension, as in "a.ts".
    if (s.size() < 4) return false;
    std::string ext = s.substr(s.size() - 3);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".ts";
}

// HOST:PORT after the scheme, with a port from 1 to 65535.
bool hostAndPort(const std::string& rest) {
    // The last colon, so "[::1]:5000" splits before the port and not inside the address.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size()) return false;
    const std::string port = rest.substr(colon + 1);
    // At most five digits keeps stoi from overflowing: 99999 is still parsed and then fails the
    // range. Signs and spaces are refused here.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const int p = std::stoi(port);
    return p >= 1 && p <= 65535;
}

// A nonzero result makes libavformat give up a blocking call, so Ctrl-C ends the wait for a TCP
// client.
int onInterruptCheck(void*) { return interrupted() ? 1 : 0; }

}  // namespace

bool TsOutput::isFile(const std::string& target) { return target != "-" && endsWithTs(target) &&
                                                          target.find("://") == std::string::npos; }

bool TsOutput::isTarget(const std::string& target) {
    if (target == "-" || isFile(target)) return true;
    if (startsWith(target, "udp://")) return hostAndPort(target.substr(6));
    if (startsWith(target, "tcp://")) return hostAndPort(target.substr(6));
    return false;
}

std::unique_ptr<TsOutput> TsOutput::open(const std::string& target, std::string* error) {
    // Owned from the start, so each early return below frees the context through the destructor.
    std::unique_ptr<TsOutput> out(new TsOutput());
    std::string url = target;
    if (target == "-") url = "pipe:1";
    // These are libavformat's own URL options: pkt_size bounds a UDP datagram, and listen makes
    // the TCP side wait for a client instead of connecting to one.
    if (startsWith(target, "udp://")) url += "?pkt_size=1316";
    if (startsWith(target, "tcp://")) url += "?listen=1";
    if (!isFile(target) && target != "-") avformat_network_init();

    // The format is named outright, as "pipe:1" or a network URL has no extension to guess it
    // from.
    int err = avformat_alloc_output_context2(&out->mCtx, nullptr, "mpegts", nullptr);
    if (err < 0 || !out->mCtx) {
        *error = "no MPEG-TS muxer: " + avError(err);
        return nullptr;
    }
    // Set before the output is opened, because that call may already block.
    out->mCtx->interrupt_callback = AVIOInterruptCB{onInterruptCheck, nullptr};
    out->mCtx->flags |= AVFMT_FLAG_FLUSH_PACKETS;  // a viewer sees each packet at once
    err = avio_open2(&out->mCtx->pb, url.c_str(), AVIO_FLAG_WRITE, &out->mCtx->interrupt_callback, nullptr);
    if (err < 0) {
        *error = "cannot open " + target + ": " + avError(err);
        return nullptr;
    }
    out->mVideo = avformat_new_stream(out->mCtx, nullptr);
    out->mAudio = avformat_new_stream(out->mCtx, nullptr);
    if (!out->mVideo || !out->mAudio) {
        *error = "out of memory";
        return nullptr;
    }
    out->mVideo->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    out->mVideo->codecpar->codec_id = AV_CODEC_ID_H264;
    out->mAudio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    out->mAudio->codecpar->codec_id = AV_CODEC_ID_AAC;
    out->mAudio->codecpar->sample_rate = kSampleRate;
    av_channel_layout_default(&out->mAudio->codecpar->ch_layout, kChannels);
    return out;
}

TsOutput::~TsOutput() {
    if (mCtx) {
        // avio_closep clears the pointer, so an output that finish() closed is not closed again.
        if (mCtx->pb) avio_closep(&mCtx->pb);
        avformat_free_context(mCtx);
    }
}

void TsOutput::setError(const std::string& what, int err) {
    // Later failures often follow from the first, so they do not replace it.
    if (mError.empty()) mError = what + ": " + avError(err);
}

void TsOutput::writeHeaderWhenReady() {
    // Called after each configuration buffer; it does its work once, when the second track's has
    // arrived.
    if (mHeaderWritten || mVideoConfig.empty() || mAudioConfig.empty() || !mError.empty()) return;
    auto& par = *mAudio->codecpar;
    // FFmpeg frees extradata together with the stream, so it must come from its allocator, with
    // zeroed padding for readers that run past the end. Only audio needs it here: the video
    // configuration is sent in front of key frames.
    par.extradata = static_cast<uint8_t*>(av_mallocz(mAudioConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par.extradata) {
        mError = "out of memory";
        return;
    }
    std::memcpy(par.extradata, mAudioConfig.data(), mAudioConfig.size());
    par.extradata_size = static_cast<int>(mAudioConfig.size());
    const int err = avformat_write_header(mCtx, nullptr);
    if (err < 0) {
        setError("cannot start the MPEG-TS stream", err);
        return;
    }
    mHeaderWritten = true;
}

bool TsOutput::takeConfig(const qmmf::BufferDescriptor& b, std::vector<uint8_t>* config) {
    if (!(b.flag & qmmf::kFlagCodecConfig)) return false;
    const auto* data = static_cast<const uint8_t*>(b.data);
    // Copied, because it is used long after this call. A later video configuration applies from
    // the next key frame on.
    config->assign(data, data + b.size);
    writeHeaderWhenReady();
    return true;
}

void TsOutput::video(const qmmf::BufferDescriptor& b, const qmmf::recorder::MetaData& m) {
    std::lock_guard<std::mutex> l(mLock);
    if (takeConfig(b, &mVideoConfig)) return;
    const auto* data = static_cast<const uint8_t*>(b.data);
    const bool key = m.frame_type & (qmmf::recorder::kFrameIDR | qmmf::recorder::kFrameIFrame);
    if (!key) {
        write(mVideo, data, b.size, b.timestamp, false);
        return;
    }
    // Parameter sets before every key frame, so that a viewer can join.
    mScratch.assign(mVideoConfig.begin(), mVideoConfig.end());
    // Configuration and frame are joined into one packet with one time; mScratch is reused to save
    // an allocation for each key frame.
    mScratch.insert(mScratch.end(), data, data + b.size);
    write(mVideo, mScratch.data(), mScratch.size(), b.timestamp, true);
}

void TsOutput::audio(const qmmf::BufferDescriptor& b) {
    std::lock_guard<std::mutex> l(mLock);
    if (takeConfig(b, &mAudioConfig)) return;
    write(mAudio, static_cast<const uint8_t*>(b.data), b.size, b.timestamp, true);
}

void TsOutput::write(AVStream* stream, const uint8_t* data, size_t size, uint64_t timeUs, bool key) {
    if (!mHeaderWritten || mFinished || !mError.empty() || size == 0) return;
    if (!mHaveBase) {
        // With a first buffer at 2,000,000 us the base is 1,500,000, so that buffer lands at
        // 500,000. One from 1,600,000 that comes later still fits at 100,000, while one from
        // 1,400,000 is dropped.
        mBaseUs = timeUs > kStartMarginUs ? timeUs - kStartMarginUs : 0;
        mHaveBase = true;
    }
    if (timeUs < mBaseUs) return;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, static_cast<int>(size)) < 0) {
        av_packet_free(&pkt);
        mError = "out of memory";
        return;
    }
    std::memcpy(pkt->data, data, size);
    pkt->stream_index = stream->index;
    // The time base is the one the muxer chose while writing the header: at 1/90000, 500,000 us
    // become 45,000. Equal pts and dts presume that frames arrive in display order.
    pkt->pts = pkt->dts = av_rescale_q(static_cast<int64_t>(timeUs - mBaseUs), kMicroseconds, stream->time_base);
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    // The muxer takes over the data even on failure and leaves an empty packet, which still has to
    // be freed.
    const int err = av_interleaved_write_frame(mCtx, pkt);  // takes the packet
    av_packet_free(&pkt);
    if (err < 0) {
        setError("writing the stream failed", err);
        return;
    }
    ++mPackets;
}

bool TsOutput::finish(std::string* error) {
    std::lock_guard<std::mutex> l(mLock);
    if (!mFinished) {
        // Set under the lock before the trailer, so buffers that arrive later are ignored and a
        // second finish() writes no second trailer.
        mFinished = true;
        if (mHeaderWritten) {
            // Also writes out packets still queued for interleaving; it is valid only after a
            // header.
            const int err = av_write_trailer(mCtx);
            if (err < 0) setError("finishing the stream failed", err);
        }
        if (mCtx->pb) {
            const int err = avio_closep(&mCtx->pb);
            if (err < 0) setError("closing the output failed", err);
        }
    }
    if (mError.empty() && mPackets == 0) mError = "nothing was streamed (no video and audio configuration)";
    *error = mError;
    return mError.empty();
}

uint64_t TsOutput::packetsWritten() const {
    std::lock_guard<std::mutex> l(mLock);
    return mPackets;
}

}  // namespace vrcam
