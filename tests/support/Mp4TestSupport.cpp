/*
 * Produces media for MP4 writer tests and takes apart the files that come out. Synthetic pictures
 * and tones go through FFmpeg encoders into frame lists, which become items that a source object
 * hands to a reader as buffers, paced and interrupted as its settings ask. Finished files are
 * examined in two ways: through the text output of ffprobe, ffmpeg, GStreamer and exiftool, and
 * through a box parser that reads the bytes directly. The source's state is shared between the
 * reading thread and the controlling one under a mutex and a condition variable, and it delivers
 * nothing before start(). Track layouts are built from the parser's flat box list and depend on
 * its order.
 */
#include "Mp4TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "TempDir.h"

// libx265 keeps a few allocations of every encoder it opens until the
// process ends; the leak checker of sanitizer builds is told to ignore them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace mp4test {

using android::MediaBuffer;
using android::MetaData;
using android::sp;

namespace {

// Turns a failed step of the encoders into an exception with a readable reason, so the encode
// functions can return their stream directly.
void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// The receive call fails both when the encoder wants more input and when it is fully flushed, so
// one loop serves after each sent frame and once more after the flush. Packets are appended in the
// order the encoder emits them, which is decoding order.
void drainPackets(AVCodecContext* ctx, AVPacket* pkt, AVRational tb, Stream* out) {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
        Frame f;
        f.data.assign(pkt->data, pkt->data + pkt->size);
        // Multiplying before dividing keeps microsecond precision: pts 1 with a time base of 1/30
        // gives 1000000 / 30 = 33333. The division truncates toward zero.
        f.ptsUs = pkt->pts * 1000000 * tb.num / tb.den;
        f.dtsUs = pkt->dts * 1000000 * tb.num / tb.den;
        f.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        out->frames.push_back(std::move(f));
        // The bytes were copied into the frame above, so the packet can give up its reference and
        // be filled again.
        av_packet_unref(pkt);
    }
}

}  // namespace

// Encodes a moving gradient, one frame at a time, and collects the packets. Encoder, size, rate,
// key frame distance and B-frames come from the settings; any failed step throws.
Stream encodeVideo(const VideoSettings& settings) {
    const AVCodec* codec = avcodec_find_encoder_by_name(settings.encoder);
    check(codec != nullptr, std::string("no encoder ") + settings.encoder);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = settings.width;
    ctx->height = settings.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, so the frame index can serve as pts below, and drainPackets converts
    // with this same base.
    ctx->time_base = AVRational{1, settings.fps};
    ctx->framerate = AVRational{settings.fps, 1};
    ctx->gop_size = settings.gop;
    ctx->max_b_frames = settings.bFrames;
    ctx->bit_rate = 400000;
    ctx->thread_count = 1;
    // With this flag the parameter sets go to extradata instead of being repeated in the stream;
    // it has to be set before the encoder is opened.
    if (settings.globalHeader) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    const std::string gop = std::to_string(settings.gop);
    if (std::strcmp(settings.encoder, "libx264") == 0) {
        // Equal maximum and minimum distances with scene cuts off put key frames at fixed places:
        // a gop of 10 gives frames 0, 10, 20 and so on.
        std::string params = "keyint=" + gop + ":min-keyint=" + gop + ":scenecut=0";
        // The pointer is dereferenced, so "no extra settings" is an empty string, not null. Extra
        // settings come last and can therefore replace the ones above.
        if (*settings.x264Params) params += std::string(":") + settings.x264Params;
        av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);
    } else {
        // Every encoder name other than libx264 ends up here, and x264Params has no effect on this
        // branch.
        av_opt_set(ctx->priv_data, "x265-params",
                   ("log-level=error:pools=none:frame-threads=1:keyint=" + gop + ":min-keyint=" + gop + ":scenecut=0:bframes=" +
                    std::to_string(settings.bFrames))
                       .c_str(),
                   0);
    }
    check(avcodec_open2(ctx, codec, nullptr) == 0, "cannot open the video encoder");

    Stream out;
    // The extradata exists only once the encoder is open. Without a global header the config stays
    // empty, and itemsForVideo then emits no configuration item.
    if (settings.globalHeader && ctx->extradata_size > 0) out.config.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);

    AVFrame* frame = av_frame_alloc();
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    check(av_frame_get_buffer(frame, 0) == 0, "no frame buffer");
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; i < settings.frames; ++i) {
        // The encoder may still hold a reference to the buffer of an earlier frame. This call
        // makes a private copy in that case, so that drawing the next picture does not change one
        // that is still queued.
        check(av_frame_make_writable(frame) == 0, "frame not writable");
        for (int y = 0; y < ctx->height; ++y) {
            for (int x = 0; x < ctx->width; ++x) {
                // Rows are linesize bytes apart, which may be more than the width. The sum wraps
                // at 256: x = 200, y = 100 in frame 0 gives 300, stored as 44. The i * 3 term
                // makes each picture differ from the one before.
                frame->data[0][y * frame->linesize[0] + x] = uint8_t(x + y + i * 3);
            }
        }
        // In YUV420P both chroma planes have half the width and half the height of the luma plane.
        for (int y = 0; y < ctx->height / 2; ++y) {
            for (int x = 0; x < ctx->width / 2; ++x) {
                frame->data[1][y * frame->linesize[1] + x] = uint8_t(128 + y + i * 2);
                frame->data[2][y * frame->linesize[2] + x] = uint8_t(64 + x + i * 5);
            }
        }
        frame->pts = i;
        check(avcodec_send_frame(ctx, frame) == 0, "send_frame failed");
        drainPackets(ctx, pkt, ctx->time_base, &out);
    }
    // A null frame starts the flush. Frames held back for reordering or lookahead come out only
    // now, so without this step the end of the stream would be missing.
    avcodec_send_frame(ctx, nullptr);
    drainPackets(ctx, pkt, ctx->time_base, &out);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// Encodes one sine tone per channel and shifts the result so that its first packet is at time
// zero. Like the video encoder it throws when a step fails.
Stream encodeAac(int sampleRate, int channels, double seconds) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    check(codec != nullptr, "no aac encoder");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = sampleRate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->bit_rate = 128000;
    ctx->time_base = AVRational{1, sampleRate};
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(ctx, codec, nullptr) == 0, "cannot open the aac encoder");

    Stream out;
    // Opening with the global header flag leaves the AAC decoder configuration in extradata;
    // itemsForAudio sends it ahead of the frames.
    out.config.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    AVFrame* frame = av_frame_alloc();
    frame->format = ctx->sample_fmt;
    // The encoder fixes its frame size when it is opened, so the frame can be sized only after
    // that.
    frame->nb_samples = ctx->frame_size;
    frame->sample_rate = sampleRate;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    check(av_frame_get_buffer(frame, 0) == 0, "no audio frame buffer");
    AVPacket* pkt = av_packet_alloc();
    const int64_t total = int64_t(seconds * sampleRate);
    // Only whole frames are sent, so the length is rounded up: one second at 48000 Hz with 1024
    // samples per frame takes 47 frames, or 48128 samples.
    for (int64_t n = 0; n < total; n += ctx->frame_size) {
        check(av_frame_make_writable(frame) == 0, "audio frame not writable");
        for (int c = 0; c < channels; ++c) {
            // FFmpeg aligns its sample planes for any sample type.
            float* s = static_cast<float*>(static_cast<void*>(frame->data[c]));
            for (int i = 0; i < ctx->frame_size; ++i) {
                // Channel 0 plays 440 Hz, channel 1 550 Hz, and so on, which keeps the channels
                // distinguishable. Using n + i as the sample position carries the phase across
                // frame borders, so there are no jumps between frames.
                s[i] = 0.3f * float(std::sin(2 * M_PI * (440.0 + 110 * c) * double(n + i) / sampleRate));
            }
        }
        frame->pts = n;
        check(avcodec_send_frame(ctx, frame) == 0, "audio send_frame failed");
        drainPackets(ctx, pkt, ctx->time_base, &out);
    }
    avcodec_send_frame(ctx, nullptr);
    drainPackets(ctx, pkt, ctx->time_base, &out);
    // Times from the first packet on, as an encoder source counts them.
    if (!out.frames.empty()) {
        // Encoder priming can put the first packet before zero: a pts of -1024 at 48000 Hz is
        // -21333 us. Subtracting it moves that packet to 0 and a packet at 0 to 21333.
        const int64_t first = out.frames.front().ptsUs;
        for (Frame& f : out.frames) {
            f.ptsUs -= first;
            // Audio packets are not reordered, so the decoding time equals the shifted
            // presentation time.
            f.dtsUs = f.ptsUs;
            f.key = true;
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// Splits an Annex B byte stream into its units, without start codes. Bytes before the first start
// code are dropped, and input without a start code gives an empty list.
std::vector<Bytes> annexBUnits(const Bytes& b) {
    const uint8_t* d = b.data();
    const size_t n = b.size();
    // Only the three-byte form is matched. The extra zero of a four-byte start code is skipped
    // before the first unit and trimmed as a trailing zero after later ones.
    auto startCodeAt = [&](size_t i) { return i + 2 < n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1; };
    size_t start = 0;
    while (start < n && !startCodeAt(start)) ++start;
    // When no start code was found, start is already n, so this step moves it past the end and the
    // loop below does not run.
    start += 3;
    std::vector<Bytes> units;
    while (start < n) {
        size_t end = start;
        while (end < n && !startCodeAt(end)) ++end;
        // Zeros before the next start code do not belong to the unit. From 00 00 00 01 67 AA 00 00
        // 00 01 68 the first unit spans offsets 4 to 7, is trimmed to 67 AA, and the second one is
        // 68.
        size_t e = end;
        while (e > start && d[e - 1] == 0) --e;
        if (e > start) units.emplace_back(d + start, d + e);
        start = end + 3;
    }
    return units;
}

// Puts a four-byte big-endian length before each unit, the form used for samples in MP4: a unit of
// 300 bytes starts with 00 00 01 2C.
Bytes lengthPrefixed(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& u : units) {
        const size_t len = u.size();
        out.insert(out.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Four zero bytes followed by three floats in the byte order of the host, 4 + 3 * 4 = 16 bytes in
// all.
Bytes cammSample(float x, float y, float z) {
    Bytes b(16, 0);
    std::memcpy(&b[4], &x, 4);
    std::memcpy(&b[8], &y, 4);
    std::memcpy(&b[12], &z, 4);
    return b;
}

// Turns an encoded stream into source items, with the configuration first if there is one. Frames
// keep the encoder's output order, so presentation times may go back and forth when B-frames are
// used.
std::vector<Item> itemsForVideo(const Stream& s, bool withDecodingTime) {
    std::vector<Item> items;
    if (!s.config.empty()) {
        Item c;
        c.data = s.config;
        c.config = true;
        c.timeUs = 990000;  // a configuration buffer carries the raw recorder time
        items.push_back(c);
    }
    for (const Frame& f : s.frames) {
        Item it;
        it.data = f.data;
        it.timeUs = f.ptsUs;
        it.hasDecodingTime = true;
        // Each frame carries a decoding time either way. When the real one is not wanted, the
        // presentation time takes its place.
        it.decodingTimeUs = withDecodingTime ? f.dtsUs : f.ptsUs;
        it.sync = f.key;
        items.push_back(it);
    }
    return items;
}

// The configuration item is added even if the stream's config is empty, unlike for video. Frames
// set no decoding time or sync flag and keep the defaults of Item.
std::vector<Item> itemsForAudio(const Stream& s) {
    std::vector<Item> items;
    Item c;
    c.data = s.config;
    c.config = true;
    items.push_back(c);
    for (const Frame& f : s.frames) {
        Item it;
        it.data = f.data;
        it.timeUs = f.ptsUs;
        items.push_back(it);
    }
    return items;
}

// ---- TestSource ------------------------------------------------------------------

TestSource::TestSource(sp<MetaData> format, std::vector<Item> items)
    : mFormat(std::move(format)), mItems(std::move(items)) {}

// Calls are counted even when the start is made to fail. The read position is left alone, so
// starting again after stop() goes on with the next item instead of the first.
android::status_t TestSource::start(MetaData* params) {
    std::lock_guard<std::mutex> l(mLock);
    ++mStartCalls;
    int64_t t = -1;
    if (params != nullptr && params->findInt64(android::kKeyTime, &t)) mStartTimeUs = t;
    // A test can preset startStatus to make the start fail; the source then stays unstarted and
    // read() reports the end of the stream.
    if (startStatus != android::OK) return startStatus;
    mStarted = true;
    // Paced reads measure the due time of each item from this moment.
    mStartedAt = std::chrono::steady_clock::now();
    return android::OK;
}

android::status_t TestSource::stop() {
    std::lock_guard<std::mutex> l(mLock);
    ++mStopCalls;
    mStarted = false;
    mStopped = true;
    // A reader may be waiting in read() for an item's due time or for more data. Waking it lets it
    // see that mStarted is false and return the end of the stream at once.
    mCond.notify_all();
    return android::OK;
}

// Builds a fresh buffer with a copy of the item's bytes, so the items stay untouched by the
// consumer. The time keys are left out when the item has none, while the sync and config flags are
// written as 0 or 1 in either case.
MediaBuffer* bufferOf(const Item& it) {
    MediaBuffer* b = new MediaBuffer(it.data.size());
    if (!it.data.empty()) std::memcpy(b->data(), it.data.data(), it.data.size());
    sp<MetaData> meta = b->meta_data();
    meta->setInt32(android::FOURCC('d', 'r', 'e', 'l'), 1);
    if (it.hasTime) meta->setInt64(android::kKeyTime, it.timeUs);
    if (it.hasDecodingTime) meta->setInt64(android::kKeyDecodingTime, it.decodingTimeUs);
    meta->setInt32(android::kKeyIsSyncFrame, it.sync ? 1 : 0);
    meta->setInt32(android::kKeyIsCodecConfig, it.config ? 1 : 0);
    return b;
}

// Hands out the next item, waiting for its due time when pacing is on. A source that is not
// started reports the end of the stream, as does one stopped during a wait.
android::status_t TestSource::read(MediaBuffer** out, const ReadOptions*) {
    std::unique_lock<std::mutex> l(mLock);
    if (!mStarted) return android::ERROR_END_OF_STREAM;
    ++mReads;
    // With noDataEvery = 3, reads 3, 6 and 9 report that no data is there. They use up no item, so
    // the next read continues where the last successful one ended.
    if (noDataEvery > 0 && mReads % noDataEvery == 0) {
        ++mNoData;
        return android::NOT_ENOUGH_DATA;
    }
    if (mNext < mItems.size()) {
        // At speed 2 an item timed 1000000 us is due 500 ms after start; a speed of 0 hands items
        // out without waiting. Configuration items are not paced, since their time is not on the
        // scale of the frames.
        if (speed > 0 && !mItems[mNext].config) {
            const auto due = mStartedAt + std::chrono::microseconds(int64_t(double(mItems[mNext].timeUs) / speed));
            // The wait gives up the lock so that stop() can get in. It returns true only if the
            // source was stopped, and false when the due time has come.
            if (mCond.wait_until(l, due, [&] { return !mStarted; })) return android::ERROR_END_OF_STREAM;
        }
        MediaBuffer* b = bufferOf(mItems[mNext++]);
        // A stagefright buffer starts with no references. The one added here is dropped by the
        // reader's release(), which then reports to the observer, signalBufferReturned, instead of
        // deleting the buffer.
        b->setObserver(this);
        b->add_ref();
        ++mHandedOut;
        *out = b;
        // Wakes waitDrained, whose condition may just have become true.
        mCond.notify_all();
        return android::OK;
    }
    if (!live) return android::ERROR_END_OF_STREAM;
    // A live source that has run dry stays open. Waiting up to 100 ms before reporting no data
    // keeps a polling reader from spinning, and stop() still cuts the wait short.
    mCond.wait_for(l, std::chrono::milliseconds(100), [&] { return !mStarted; });
    return mStarted ? android::status_t(android::NOT_ENOUGH_DATA) : android::status_t(android::ERROR_END_OF_STREAM);
}

// The observer has to be cleared first: release() deletes a stagefright buffer only when it has no
// observer. The buffer must not be used after this.
void TestSource::signalBufferReturned(MediaBuffer* buffer) {
    buffer->setObserver(nullptr);
    buffer->release();
    ++mReturned;
}

// True once the last item has been handed out, which does not mean that its buffer has come back.
// An empty item list counts as drained at once; false means the timeout passed.
bool TestSource::waitDrained(int timeoutMs) {
    std::unique_lock<std::mutex> l(mLock);
    return mCond.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return mNext == mItems.size(); });
}

sp<MetaData> videoFormat(const char* mime, int width, int height, int fps) {
    sp<MetaData> f = new MetaData();
    f->setInt32(android::kKeyWidth, width);
    f->setInt32(android::kKeyHeight, height);
    f->setInt32(android::kKeyFrameRate, fps);
    f->setCString(android::kKeyMIMEType, mime);
    return f;
}

// A sample rate or channel count of zero or less leaves its key out, which gives a format with
// missing fields.
sp<MetaData> audioFormat(int sampleRate, int channels) {
    sp<MetaData> f = new MetaData();
    f->setCString(android::kKeyMIMEType, android::MEDIA_MIMETYPE_AUDIO_AAC);
    if (sampleRate > 0) f->setInt32(android::kKeySampleRate, sampleRate);
    if (channels > 0) f->setInt32(android::kKeyChannelCount, channels);
    return f;
}

sp<MetaData> cammFormat() {
    sp<MetaData> f = new MetaData();
    f->setCString(android::kKeyMIMEType, "imu/camm");
    return f;
}

// ---- Tools -------------------------------------------------------------------------

namespace {

// Collects the key=value lines between [name] and [/name], one map per section. Lines outside such
// a section are ignored, while fields of a differently named section nested inside land in the
// enclosing map.
std::vector<Fields> sections(const std::string& text, const std::string& name) {
    std::vector<Fields> out;
    std::istringstream in(text);
    std::string line;
    Fields* cur = nullptr;
    while (std::getline(in, line)) {
        if (line == "[" + name + "]") {
            out.emplace_back();
            // The pointer stays valid because the vector grows only when a new section opens, and
            // the pointer is replaced right then.
            cur = &out.back();
        } else if (line == "[/" + name + "]") {
            cur = nullptr;
        } else if (cur != nullptr) {
            const size_t eq = line.find('=');
            // Only the first equals sign separates, so a value may contain further ones.
            if (eq != std::string::npos) (*cur)[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return out;
}

// INT64_MIN stands for a value that ffprobe left empty or gave as N/A, which keeps it apart from a
// real time of 0. Other text that is not a number makes stoll throw.
int64_t toInt(const std::string& s) { return s.empty() || s == "N/A" ? INT64_MIN : std::stoll(s); }

// Dump lines start with an offset of eight hex digits and a colon, such as "00000010:". Field
// lines like "pts=0" do not match.
bool isHexDumpLine(const std::string& line) {
    if (line.size() < 10 || line[8] != ':') return false;
    for (int i = 0; i < 8; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
    }
    return true;
}

}  // namespace

// Counting frames makes ffprobe decode the streams, so the fields include the number of frames
// really read.
std::vector<Fields> probeStreams(const std::string& file) {
    const auto r = vrtest::runCommand("ffprobe -v error -count_frames -show_streams '" + file + "'");
    return sections(r.output, "STREAM");
}

// Lists the packets of one stream in the order ffprobe prints them. Their bytes are filled in only
// if withData is set; otherwise data stays empty.
std::vector<Packet> probePackets(const std::string& file, int streamIndex, bool withData) {
    const auto r = vrtest::runCommand("ffprobe -v error -select_streams " + std::to_string(streamIndex) +
                                      " -show_packets" + (withData ? " -show_data" : "") + " '" + file + "'");
    std::vector<Packet> out;
    std::istringstream in(r.output);
    std::string line;
    Packet* cur = nullptr;
    while (std::getline(in, line)) {
        if (line == "[PACKET]") {
            out.emplace_back();
            cur = &out.back();
        } else if (line == "[/PACKET]") {
            cur = nullptr;
        } else if (cur != nullptr) {
            if (isHexDumpLine(line)) {
                // The hex column follows the offset, the colon and a space, so it starts at 10.
                // Sixteen bytes are 32 digits in eight groups with seven spaces between them, 39
                // characters. Stopping there keeps the text column out of the data.
                const std::string hex = line.substr(10, 39);
                std::string digits;
                for (char c : hex) {
                    // Dropping spaces removes both the gaps between groups and the padding of a
                    // short last line.
                    if (c != ' ') digits += c;
                }
                for (size_t i = 0; i + 1 < digits.size(); i += 2) {
                    cur->data.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
                }
                continue;
            }
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            if (k == "pts") cur->pts = toInt(v);
            if (k == "dts") cur->dts = toInt(v);
            if (k == "duration") cur->duration = toInt(v);
            // ffprobe writes the key flag as the first letter of the field, as in "K__".
            if (k == "flags") cur->key = !v.empty() && v[0] == 'K';
        }
    }
    return out;
}

// Decodes the file into the null muxer, which discards the media, with the log limited to errors.
// The caller judges the file by the text that comes back.
std::string decodeErrors(const std::string& file) {
    return vrtest::runCommand("ffmpeg -nostdin -v error -i '" + file + "' -f null -").output;
}

Discovered discover(const std::string& file) {
    Discovered d;
    d.raw = vrtest::runCommand("gst-discoverer-1.0 -v '" + file + "'").output;
    // Stays NAN unless all three parts of the duration can be read, so a missing duration differs
    // from a zero one.
    d.duration = NAN;
    const size_t at = d.raw.find("Duration: ");
    if (at != std::string::npos) {
        int h = 0, m = 0;
        double sec = 0;
        // The 10 skips "Duration: " itself. "0:01:02.5" becomes 0 * 3600 + 1 * 60 + 2.5 = 62.5
        // seconds.
        if (std::sscanf(d.raw.c_str() + at + 10, "%d:%d:%lf", &h, &m, &sec) == 3) d.duration = h * 3600 + m * 60 + sec;
    }
    return d;
}

// Runs one pipeline per pad and counts the buffers that reach the sink, so a file lacking one kind
// of track still gets a result for the other.
Demuxed demuxWithGstreamer(const std::string& file) {
    Demuxed d;
    for (const char* pad : {"video_0", "audio_0"}) {
        const auto r = vrtest::runCommand("gst-launch-1.0 -v filesrc location='" + file + "' ! qtdemux name=d d." +
                                          pad + " ! queue ! fakesink silent=false 2>&1");
        int count = 0;
        std::istringstream in(r.output);
        std::string line;
        while (std::getline(in, line)) {
            // With silent=false the sink reports each buffer in one such line, so counting lines
            // counts samples.
            if (line.find("last-message = chain") == std::string::npos) continue;
            ++count;
            // "pts: 0:00:01.933333000, duration: 0:00:00.033333000"
            const size_t pts = line.find("pts: "), dur = line.find("duration: ");
            int h = 0, m = 0, h2 = 0, m2 = 0;
            double s = 0, s2 = 0;
            if (pts != std::string::npos && dur != std::string::npos &&
                std::sscanf(line.c_str() + pts + 5, "%d:%d:%lf", &h, &m, &s) == 3 &&
                std::sscanf(line.c_str() + dur + 10, "%d:%d:%lf", &h2, &m2, &s2) == 3 && pad[0] == 'v') {
                // The end is pts plus duration: 1.933333 + 0.033333 = 1.966666. The maximum is
                // kept because with B-frames the last buffer need not be the last one shown.
                d.videoEnd = std::max(d.videoEnd, h * 3600 + m * 60 + s + h2 * 3600 + m2 * 60 + s2);
            }
        }
        // A count of 0 means the pad was linked but gave no buffers; -1 means that linking or the
        // pipeline failed before any buffer arrived.
        const bool linked = r.output.find("not-linked") == std::string::npos &&
                            r.output.find("ERROR") == std::string::npos;
        (pad[0] == 'v' ? d.video : d.audio) = linked || count > 0 ? count : -1;
    }
    return d;
}

namespace {

// Onsets: the first time above the level after 100 ms below it.
void addOnset(std::vector<double>* onsets, double* loudUntil, double t) {
    // The caller's time is stored on each call, so a sound that goes on is reported once. Calls at
    // 1.000, 1.001 and 1.500 add onsets at 1.000 and 1.500 only, if nothing was loud shortly
    // before.
    if (t - *loudUntil > 0.1) onsets->push_back(t);
    *loudUntil = t;
}

// The number after `key` in `line` (NAN when it is not there).
double numberAfter(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    return at == std::string::npos ? NAN : std::atof(line.c_str() + at + key.size());
}

}  // namespace

// Pairs each click with its nearest flash and returns the median distance in milliseconds,
// positive when the sound comes after the picture. Without usable pairs the result is NAN and the
// pair count 0.
double FlashesAndClicks::offsetMs(size_t* pairs) const {
    std::vector<double> d;
    for (double c : clicks) {
        double best = NAN;
        for (double f : flashes) {
            if (std::isnan(best) || std::fabs(c - f) < std::fabs(best)) best = c - f;
        }
        // A click 100 ms or more from its nearest flash counts as unmatched, so a missing flash
        // does not distort the median.
        if (!std::isnan(best) && std::fabs(best) < 0.1) d.push_back(best * 1000);
    }
    *pairs = d.size();
    if (d.empty()) return NAN;
    std::sort(d.begin(), d.end());
    // Offsets of 12, 15 and 40 give 15, so one outlier has no pull. With an even number the upper
    // of the two middle values is taken.
    return d[d.size() / 2];
}

FlashesAndClicks flashesAndClicksInFfmpeg(const std::string& file) {
    FlashesAndClicks out;
    // "frame:3 pts:... pts_time:0.1" then "lavfi.signalstats.YAVG=221.3"
    const auto v = vrtest::runCommand("ffmpeg -nostdin -v error -i '" + file +
                                      "' -map 0:v:0 -vf 'scale=64:32,signalstats,metadata=print:key=lavfi."
                                      "signalstats.YAVG:file=-' -f null - 2>/dev/null");
    std::istringstream vin(v.output);
    std::string line;
    double t = NAN;
    while (std::getline(vin, line)) {
        // Time and brightness arrive on separate lines, so the time is kept for the brightness
        // line that follows it.
        if (line.rfind("frame:", 0) == 0) t = numberAfter(line, "pts_time:");
        const double y = numberAfter(line, "YAVG=");
        // The threshold is 178.5 on the 0 to 255 scale. Each bright frame is recorded, so a flash
        // lasting several frames gives several entries.
        if (!std::isnan(y) && !std::isnan(t) && y > 0.7 * 255) out.flashes.push_back(t);
    }
    // The tone stays below half of full scale: silence to this filter.
    const auto a = vrtest::runCommand("ffmpeg -nostdin -v info -i '" + file +
                                      "' -map 0:a:0 -af 'pan=mono|c0=c0,silencedetect=noise=0.5:d=0.1' -f null - 2>&1");
    std::istringstream ain(a.output);
    while (std::getline(ain, line)) {
        // The end of a silence is the moment the level rises above half of full scale, which is
        // where a click starts. The filter needs 0.1 s of quiet first, so louder spots closer
        // together form one click.
        const double end = numberAfter(line, "silence_end: ");
        if (!std::isnan(end)) out.clicks.push_back(end);
    }
    return out;
}

// Measures the same two things with GStreamer's demuxer and decoders, giving a second opinion on
// the timing to compare with ffmpeg's.
FlashesAndClicks flashesAndClicksInGstreamer(const std::string& file) {
    FlashesAndClicks out;
    const std::string src = "gst-launch-1.0 -m filesrc location='" + file + "' ! qtdemux name=d ";
    const auto v = vrtest::runCommand(src + "d.video_0 ! queue ! decodebin ! videoconvert ! videoanalyse ! "
                                            "fakesink 2>&1");
    std::istringstream vin(v.output);
    std::string line;
    while (std::getline(vin, line)) {
        if (line.find("GstVideoAnalyse") == std::string::npos) continue;
        const double luma = numberAfter(line, "luma-average=(double)");
        // The average is on a scale of 0 to 1 here, so 0.7 matches the ffmpeg threshold. Stream
        // times are in nanoseconds.
        if (luma > 0.7) out.flashes.push_back(numberAfter(line, "stream-time=(guint64)") / 1e9);
    }
    // Peaks of each millisecond, in dB; half of full scale is -6 dB.
    const auto a = vrtest::runCommand(src + "d.audio_0 ! queue ! aacparse ! avdec_aac ! audioconvert ! "
                                            "level interval=1000000 ! fakesink 2>&1");
    std::istringstream ain(a.output);
    // Far enough in the past for a loud first interval to count as an onset.
    double loudUntil = -1e9;
    while (std::getline(ain, line)) {
        if (line.find("level, endtime") == std::string::npos) continue;
        // Only the first value of the peak array is read, the first channel, as in the ffmpeg
        // measurement. A line without a peak gives NAN, which fails the comparison.
        if (numberAfter(line, "peak=(GValueArray)< ") > -6.0) {
            addOnset(&out.clicks, &loudUntil, numberAfter(line, "stream-time=(guint64)") / 1e9);
        }
    }
    return out;
}

double exifDuration(const std::string& file) {
    const auto r = vrtest::runCommand("exiftool -n -s3 -Duration '" + file + "'");
    // With -s3 exiftool prints the bare value and with -n in plain seconds, so the output converts
    // directly. Empty output means no duration was found.
    return r.output.empty() ? NAN : std::atof(r.output.c_str());
}

// The -ee option makes exiftool go through the timed metadata samples inside the file, so there is
// one SampleTime per sample it could read, along with its warnings.
ExifSamples exifSamples(const std::string& file) {
    ExifSamples out;
    const auto r = vrtest::runCommand("exiftool -ee -n -s -G3 -SampleTime -Warning '" + file + "'");
    out.raw = r.output;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // The -G3 option puts a document group before the tag name, so the name is searched for
        // instead of compared.
        if (key.find("SampleTime") != std::string::npos) {
            out.times.push_back(std::stod(value));
        } else if (key.find("Warning") != std::string::npos) {
            out.warnings.push_back(value);
        }
    }
    return out;
}

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

namespace {

// Lists the boxes whose payload consists of child boxes alone. Boxes such as stsd and dref hold
// fields before their children, so they are kept as leaves and not walked.
bool isContainer(const std::string& type) {
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" ||
           type == "edts" || type == "dinf";
}

// Positions count from the start of the buffer, and base is the file offset of its first byte, so
// stored offsets refer to the file. Boxes are appended depth first, a parent before its children;
// trackLayouts depends on that.
void walk(const std::string& file, const Bytes& all, uint64_t base, uint64_t begin, uint64_t end,
          const std::string& parent, std::vector<Box>* out) {
    uint64_t pos = begin;
    while (pos + 8 <= end) {
        Box b;
        b.offset = base + pos;
        b.size = be32(&all[pos]);
        const std::string type(reinterpret_cast<const char*>(&all[pos + 4]), 4);
        b.header = 8;
        // A size of 1 announces a 64-bit size after the type, which makes the header 8 + 8 = 16
        // bytes long.
        if (b.size == 1) {
            b.size = be64(&all[pos + 8]);
            b.header = 16;
        }
        // This also rejects sizes below the header, including 0, so each round moves forward by at
        // least 8 bytes and the loop ends.
        if (b.size < b.header || pos + b.size > end) throw std::runtime_error("bad box in " + file);
        b.path = parent + "/" + type;
        b.payload.assign(all.begin() + long(pos + b.header), all.begin() + long(pos + b.size));
        out->push_back(b);
        if (isContainer(type)) walk(file, all, base, pos + b.header, pos + b.size, b.path, out);
        pos += b.size;
    }
    // Children have to fill their parent exactly; up to 7 leftover bytes would otherwise go
    // unnoticed.
    if (pos != end) throw std::runtime_error("trailing bytes in a box of " + file);
}

}  // namespace

namespace {

// The header of the top-level box at `pos`; false when it is not whole.
bool topBoxAt(std::ifstream& in, uint64_t pos, uint64_t fileSize, Box* b) {
    uint8_t h[16] = {};
    if (fileSize - pos < 8) return false;
    in.seekg(std::streamoff(pos));
    in.read(reinterpret_cast<char*>(h), 16);
    // Asking for 16 bytes runs past the end when a box of 8 bytes closes the file. That sets the
    // stream's error flags, which would make later seeks and reads fail. The bytes not read stay
    // zero.
    in.clear();
    b->offset = pos;
    b->size = be32(h);
    b->header = 8;
    b->path = std::string(reinterpret_cast<const char*>(h + 4), 4);
    if (b->size == 1) {
        b->size = be64(h + 8);
        b->header = 16;
    } else if (b->size == 0) {
        // At the top level a size of 0 means that the box reaches to the end of the file.
        b->size = fileSize - pos;
    }
    return b->size >= b->header && pos + b->size <= fileSize;
}

uint64_t sizeOf(std::ifstream& in) {
    in.seekg(0, std::ios::end);
    return uint64_t(in.tellg());
}

// Calls fn(box) for each whole top-level box from the start; returns where
// the whole boxes end.
template <typename Fn>
uint64_t eachTopBox(std::ifstream& in, uint64_t fileSize, Fn&& fn) {
    uint64_t pos = 0;
    Box b;
    while (pos < fileSize && topBoxAt(in, pos, fileSize, &b)) {
        fn(b);
        // topBoxAt accepts only sizes of at least the header, so the position advances each time.
        // It also seeks by itself, so fn may move the stream.
        pos += b.size;
    }
    return pos;
}

}  // namespace

// Returns the top-level boxes and, right after the moov, everything walked inside it, with paths
// such as "moov/trak/mdia". Other top-level boxes keep an empty payload, so a large mdat is not
// loaded. A file that does not divide into whole boxes throws.
std::vector<Box> readBoxes(const std::string& file) {
    // Top-level boxes by their headers; only the 'moov' is read whole.
    std::ifstream in(file, std::ios::binary);
    const uint64_t fileSize = sizeOf(in);
    std::vector<Box> out;
    const uint64_t end = eachTopBox(in, fileSize, [&](const Box& b) {
        out.push_back(b);
        if (b.path != "moov") return;
        Bytes body(b.size - b.header);
        in.seekg(std::streamoff(b.offset + b.header));
        in.read(reinterpret_cast<char*>(body.data()), std::streamsize(body.size()));
        // This has to come before the walk, which appends more boxes to the same vector;
        // afterwards back() would be a different box.
        out.back().payload = body;
        walk(file, body, b.offset + b.header, 0, body.size(), "moov", &out);
    });
    if (end != fileSize) {
        // Fewer than 8 bytes cannot hold a header and are reported as trailing; anything longer
        // had a header whose size did not fit.
        throw std::runtime_error((fileSize - end < 8 ? "trailing bytes in " : "bad box in ") + file + " at " +
                                 std::to_string(end));
    }
    return out;
}

// Unlike readBoxes this accepts a file that breaks off: it returns the whole boxes before the
// break, without payloads, and sets torn. An empty file gives no boxes and is not torn.
std::vector<Box> wholeTopLevelBoxes(const std::string& file, bool* torn) {
    std::ifstream in(file, std::ios::binary);
    const uint64_t fileSize = sizeOf(in);
    std::vector<Box> out;
    *torn = eachTopBox(in, fileSize, [&](const Box& b) { out.push_back(b); }) != fileSize;
    return out;
}

// Matches the full path, not a suffix. The results point into the given vector, so it must outlive
// them and not change.
std::vector<const Box*> findBoxes(const std::vector<Box>& boxes, const std::string& path) {
    std::vector<const Box*> out;
    for (const Box& b : boxes) {
        if (b.path == path) out.push_back(&b);
    }
    return out;
}

// Rebuilds sample times, sync samples and chunks of each track from its tables. Expects the list
// from readBoxes, since the table payloads are read without a length check.
std::vector<TrackLayout> trackLayouts(const std::vector<Box>& boxes) {
    std::vector<TrackLayout> out;
    // Boxes come in file order, so each trak's children follow it.
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].path != "moov/trak") continue;
        const uint64_t tEnd = boxes[i].offset + boxes[i].size;
        TrackLayout t;
        std::vector<uint32_t> sizesPerChunk;
        std::vector<std::pair<uint32_t, uint32_t>> stsc;
        std::vector<uint64_t> offsets;
        for (size_t j = i + 1; j < boxes.size() && boxes[j].offset < tEnd; ++j) {
            const Box& b = boxes[j];
            const uint8_t* p = b.payload.data();
            // The handler type follows four bytes of version and flags and four more of another
            // field.
            if (b.path == "moov/trak/mdia/hdlr") t.handler = std::string(reinterpret_cast<const char*>(p + 8), 4);
            // Version 1 stores its two dates in 64 bits, so the timescale is at 4 + 8 + 8 = 20; in
            // version 0 it is at 4 + 4 + 4 = 12.
            if (b.path == "moov/trak/mdia/mdhd") t.timescale = p[0] == 1 ? be32(p + 20) : be32(p + 12);
            if (b.path == "moov/trak/mdia/minf/stbl/stts") {
                uint64_t time = 0;
                const uint32_t n = be32(p + 4);
                for (uint32_t k = 0; k < n; ++k) {
                    // Each entry is a run of samples with the same duration. Runs of 3 x 1000 and
                    // 1 x 500 give start times 0, 1000, 2000 and 3000, in timescale units.
                    const uint32_t count = be32(p + 8 + 8 * k), delta = be32(p + 12 + 8 * k);
                    for (uint32_t c = 0; c < count; ++c) {
                        t.sampleTimes.push_back(time);
                        time += delta;
                    }
                }
            }
            if (b.path == "moov/trak/mdia/minf/stbl/stss") {
                // Presence is kept apart from the list because a track without this table has only
                // sync samples, while an empty table means it has none. The numbers in it count
                // from 1.
                t.hasStss = true;
                const uint32_t n = be32(p + 4);
                for (uint32_t k = 0; k < n; ++k) t.syncSamples.push_back(be32(p + 8 + 4 * k));
            }
            if (b.path == "moov/trak/mdia/minf/stbl/stsc") {
                const uint32_t n = be32(p + 4);
                // Entries are 12 bytes: the first chunk, the samples per chunk and a description
                // index that is not used here.
                for (uint32_t k = 0; k < n; ++k) stsc.emplace_back(be32(p + 8 + 12 * k), be32(p + 12 + 12 * k));
            }
            if (b.path == "moov/trak/mdia/minf/stbl/stco" || b.path == "moov/trak/mdia/minf/stbl/co64") {
                t.co64 = b.path.size() >= 4 && b.path.substr(b.path.size() - 4) == "co64";
                const uint32_t n = be32(p + 4);
                for (uint32_t k = 0; k < n; ++k) offsets.push_back(t.co64 ? be64(p + 8 + 8 * k) : be32(p + 8 + 4 * k));
            }
        }
        uint32_t sample = 0;
        for (size_t c = 0; c < offsets.size(); ++c) {
            uint32_t spc = 0;
            for (const auto& e : stsc) {
                // Chunk numbers in the table count from 1 and entries are in ascending order, so
                // the last match applies. Entries (1, 3) and (3, 2) over four chunks give 3, 3, 2
                // and 2 samples, with first samples 0, 3, 6 and 8.
                if (e.first <= c + 1) spc = e.second;
            }
            t.chunks.push_back({offsets[c], sample, spc});
            sample += spc;
        }
        out.push_back(t);
    }
    return out;
}

}  // namespace mp4test
