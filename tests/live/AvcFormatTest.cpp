// The FLV muxer fed H.264 in FLV's own form (length-prefixed NAL units and
// a configuration record of our making) writes the very bytes it writes
// when it converts the camera's start-code form itself; and the NAL units
// of a start-code stream as they are cut.
#include "AvcFormat.h"
#include "Link.h"
#include "Mp4TestSupport.h"
#include "StreamMuxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vrcam;
using Bytes = std::vector<uint8_t>;

// Copies each span found by findNalUnits into a vector of its own, so that a whole cut can be
// compared by value with the expected units.
std::vector<Bytes> unitsOf(const Bytes& stream) {
    std::vector<NalSpan> spans;
    findNalUnits(stream.data(), stream.size(), &spans);
    std::vector<Bytes> units;
    for (const auto& s : spans) units.emplace_back(s.data, s.data + s.size);
    return units;
}

// In the first case the unit is 67 1 2 and not 67 1 2 0: the zero ahead of 0 0 1 belongs to the
// four-byte code. A unit that comes out empty is dropped, and a stream without a code gives no
// units.
TEST(AvcFormat, NalUnitsAreCutAtThreeAndFourByteStartCodes) {
    const struct {
        const char* what;
        Bytes stream;
        std::vector<Bytes> units;
    } cases[] = {
        {"four-byte codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
        {"three-byte codes", {0, 0, 1, 0x65, 9, 0, 0, 1, 0x41}, {{0x65, 9}, {0x41}}},
        {"bytes before the first code are no unit", {7, 7, 0, 0, 1, 0x41, 5}, {{0x41, 5}}},
        {"0x01 bytes inside a unit", {0, 0, 1, 0x41, 1, 0, 1, 1, 0, 0, 2, 1}, {{0x41, 1, 0, 1, 1, 0, 0, 2, 1}}},
        {"an empty unit between two codes", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
        {"a code at the very end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
        {"no code at all", {1, 2, 3}, {}},
        {"too short", {0, 1}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.units, unitsOf(c.stream)) << c.what;
}

// A memory byte context.
struct MemoryOut {
    Bytes bytes;
    AVIOContext* io = nullptr;
    MemoryOut() {
        // The context keeps this pointer for its callback, so a MemoryOut must stay where it was
        // built; a copy would still write into the first one. Returning size reports the whole
        // block as written.
        io = newWriteContext(1 << 16, this, [](void* self, uint8_t* data, int size) {
            auto& b = static_cast<MemoryOut*>(self)->bytes;
            b.insert(b.end(), data, data + size);
            return size;
        });
    }
    // The destructor body runs before the members are destroyed, so bytes still exists if closing
    // writes out what was buffered.
    ~MemoryOut() { closeWriteContext(&io); }
};

const Bytes kAudioConfig{0x11, 0x90};  // AAC LC, 48 kHz, stereo

// libavformat's FLV muxer on the start-code form, converting it itself:
// the parameter sets before each key frame, as vrcam sent them before.
Bytes muxedByLibavformat(const mp4test::Stream& video, int width, int height) {
    MemoryOut out;
    AVFormatContext* ctx = nullptr;
    avformat_alloc_output_context2(&ctx, nullptr, "flv", nullptr);
    ctx->pb = out.io;
    ctx->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    AVStream* v = avformat_new_stream(ctx, nullptr);
    AVStream* a = avformat_new_stream(ctx, nullptr);
    v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codecpar->codec_id = AV_CODEC_ID_H264;
    v->codecpar->width = width;
    v->codecpar->height = height;
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = AV_CODEC_ID_AAC;
    a->codecpar->sample_rate = 48000;
    av_channel_layout_default(&a->codecpar->ch_layout, 2);
    auto extradata = [](AVCodecParameters* par, const Bytes& b) {
        // avformat_free_context releases extradata with libavutil's own allocator, so it has to
        // come from there. The zeroed padding is for readers that run past the end.
        par->extradata = static_cast<uint8_t*>(av_mallocz(b.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, b.data(), b.size());
        par->extradata_size = static_cast<int>(b.size());
    };
    extradata(v->codecpar, video.config);
    extradata(a->codecpar, kAudioConfig);
    AVDictionary* options = nullptr;
    // Duration and file size are known only at the end, and this output can only append, so they
    // are left out of the metadata.
    av_dict_set(&options, "flvflags", "no_duration_filesize", 0);
    EXPECT_EQ(0, avformat_write_header(ctx, &options));
    av_dict_free(&options);
    AVPacket* pkt = av_packet_alloc();
    for (const auto& f : video.frames) {
        Bytes data = f.key ? video.config : Bytes{};
        data.insert(data.end(), f.data.begin(), f.data.end());
        av_new_packet(pkt, static_cast<int>(data.size()));
        std::memcpy(pkt->data, data.data(), data.size());
        pkt->stream_index = 0;
        // Writing the header may change the stream's time base, so it is read here, after that
        // call. FLV counts milliseconds, and the rescale rounds to the nearest: 66667 us becomes
        // 67.
        pkt->pts = pkt->dts = av_rescale_q(f.ptsUs, AVRational{1, 1000000}, v->time_base);
        if (f.key) pkt->flags |= AV_PKT_FLAG_KEY;
        // av_write_frame leaves the packet with the caller, hence the unref before the next round
        // allocates new data.
        EXPECT_EQ(0, av_write_frame(ctx, pkt));
        av_packet_unref(pkt);
    }
    // The trailer also flushes the byte context. That must happen before the return, which copies
    // out.bytes ahead of the destructor that closes the context.
    av_write_trailer(ctx);
    av_packet_free(&pkt);
    ctx->pb = nullptr;
    avformat_free_context(ctx);
    return out.bytes;
}

Bytes muxedByVrcam(const mp4test::Stream& video, int width, int height) {
    MemoryOut out;
    {
        // The inner scope destroys the muxer while the byte context it writes to is still open,
        // and before the bytes are copied out.
        StreamMuxer muxer;
        std::string why;
        EXPECT_TRUE(muxer.start(StreamMuxer::Format::kFlv, out.io, LiveVideoSize{width, height}, video.config,
                                kAudioConfig, 0, &why))
            << why;
        for (const auto& f : video.frames) {
            auto p = std::make_shared<LivePacket>();
            p->kind = LivePacket::Kind::kVideo;
            p->key = f.key;
            p->timeUs = static_cast<uint64_t>(f.ptsUs);
            // Reserving first lets assign fill the vector without reallocating, so
            // kLivePacketPadding bytes stay allocated behind the data.
            p->data.reserve(f.data.size() + kLivePacketPadding);
            p->data.assign(f.data.begin(), f.data.end());
            // The parameter sets go in as a separate argument with every packet, whereas
            // muxedByLibavformat puts them in front of the key frame's data.
            EXPECT_EQ(0, muxer.write(p, video.config));
        }
        muxer.finish();
    }
    return out.bytes;
}

// Encodes the same clip once for both muxers. With four slices a frame holds several NAL units,
// each needing its own length prefix, and a GOP of 10 in 20 frames brings a key frame after the
// first one.
TEST(AvcFormat, FlvBytesAreThoseOfTheMuxersOwnConversion) {
    const struct {
        const char* what;
        const char* params;
    } cases[] = {
        {"one slice a frame", ""},
        {"four slices a frame", "slices=4"},
    };
    for (const auto& c : cases) {
        mp4test::VideoSettings s;
        s.encoder = "libx264";
        s.width = 320;
        s.height = 192;
        s.frames = 20;
        s.gop = 10;
        s.x264Params = c.params;
        const mp4test::Stream video = mp4test::encodeVideo(s);
        ASSERT_FALSE(video.config.empty()) << c.what;
        ASSERT_EQ(20u, video.frames.size()) << c.what;
        const Bytes theirs = muxedByLibavformat(video, s.width, s.height);
        const Bytes ours = muxedByVrcam(video, s.width, s.height);
        // Two empty or header-only outputs would also be equal, so the reference must have a
        // plausible size first.
        ASSERT_GT(theirs.size(), 1000u) << c.what;
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of both byte
        // vectors.
        EXPECT_TRUE(theirs == ours) << c.what << ": " << theirs.size() << " bytes against " << ours.size();
    }
}

// An empty result is the refusal. The low five bits of the byte after the start code give the unit
// type: 0x67 is 7, an SPS, and 0x68 is 8, a PPS.
TEST(AvcFormat, ParameterSetsThatCannotBeReadGiveNoRecord) {
    EXPECT_TRUE(avcDecoderConfiguration({0, 0, 0, 1, 0x68, 0xce}).empty()) << "no SPS";
    EXPECT_TRUE(avcDecoderConfiguration({0, 0, 0, 1, 0x67, 100, 0, 40}).empty()) << "no PPS, SPS cut short";
    // Both sets are present here, so only the SPS's content can cause the refusal: it ends after
    // profile 100 and level 40, before the chroma format that a High profile SPS carries.
    EXPECT_TRUE(avcDecoderConfiguration({0, 0, 0, 1, 0x67, 100, 0, 40, 0, 0, 0, 1, 0x68, 0xce}).empty())
        << "a High SPS without its chroma format";
}

}  // namespace
