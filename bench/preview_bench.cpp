// The live preview at 1024x512: CPU per JPEG through LivePreview against the
// floor of the same frames decoded with libavcodec and encoded with
// TurboJPEG alone (one thread, nothing else), rounds taken in turn; and the
// time from a buffer's push to its JPEG being published, at 30 frames per
// second, in frame times.
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "LivePreview.h"

namespace {

// 150 frames at 30 fps make five seconds of video. Both sides of the picture are even, so its
// 4:2:0 chroma planes are exactly 512x256, the size makeStream fills.
constexpr int kWidth = 1024;
constexpr int kHeight = 512;
constexpr int kFps = 30;
constexpr int kFrames = 150;
constexpr int kGop = 30;
constexpr int kRounds = 7;
constexpr int kQuality = 80;

// One encoded packet. The bytes are a copy of its own, so a unit outlives the encoder that made it
// and can be replayed in every round.
struct Unit {
    std::vector<uint8_t> data;
    int64_t ptsUs;
};

// Microseconds on the clock asked for, nanoseconds cut off. The process CPU clock serves the cost
// measurements and the monotonic clock the latencies; readings of the two must not be mixed.
int64_t nowUs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A moving picture with detail, as a camera's preview is, encoded as the
// camera does (H.264, no B-frames, parameter sets with each key frame).
std::vector<Unit> makeStream() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, kFps};
    ctx->gop_size = kGop;
    ctx->max_b_frames = 0;
    ctx->bit_rate = 2000000;
    // These are x264's private options, so they go to priv_data, and they must be set before
    // avcodec_open2, which reads them.
    av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "x264-params", "bframes=0:repeat-headers=1", 0);
    avcodec_open2(ctx, codec, nullptr);
    AVFrame* f = av_frame_alloc();
    f->format = ctx->pix_fmt;
    f->width = kWidth;
    f->height = kHeight;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    std::vector<Unit> out;
    // Takes packets until the encoder has none ready or has ended, so the same loop serves after
    // each frame and after the flush.
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            // The bytes are copied because the unref below lets go of the packet's buffer. The pts
            // counts frames, and multiplying before dividing keeps the precision: frame 45 becomes
            // 45 * 1000000 / 30 = 1500000 us.
            out.push_back(Unit{std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts * 1000000 / kFps});
            av_packet_unref(pkt);
        }
    };
    // A fixed seed makes the noise, and so the picture, the same in every run.
    uint32_t noise = 1;
    for (int i = 0; i < kFrames; ++i) {
        // The encoder may still hold a reference to the frame sent last; this gives the loop a
        // buffer of its own instead of changing that picture underneath the encoder.
        av_frame_make_writable(f);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                noise = noise * 1664525u + 1013904223u;
                int v = ((x + 4 * i) ^ (y + 2 * i)) & 0xff;
                // The pattern gives 0 to 199 (255 * 200 >> 8 = 199) and the top three noise bits 0
                // to 7, so luma stays within 16 to 222 and the cast cannot wrap.
                f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(16 + (v * 200 >> 8) + (noise >> 29));
            }
        }
        for (int y = 0; y < kHeight / 2; ++y) {
            for (int x = 0; x < kWidth / 2; ++x) {
                f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(64 + ((x + i) & 127));
                f->data[2][y * f->linesize[2] + x] = static_cast<uint8_t>(64 + ((y + 2 * i) & 127));
            }
        }
        f->pts = i;
        avcodec_send_frame(ctx, f);
        drain();
    }
    // A null frame tells the encoder that the input has ended, so that the last drain gets
    // whatever it still holds.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return out;
}

// The floor: decode and encode, nothing between.
double floorCpuUsPerFrame(const std::vector<Unit>& units) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // One decoding thread keeps the floor free of the cost of threads working together.
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    tjhandle tj = tjInitCompress();
    unsigned long capacity = tjBufSize(kWidth, kHeight, TJSAMP_420);
    unsigned char* jpeg = tjAlloc(static_cast<int>(capacity));
    int frames = 0;
    // The clock starts after the codec and the buffers are set up, so only work done per frame is
    // charged.
    int64_t start = nowUs(CLOCK_PROCESS_CPUTIME_ID);
    for (const Unit& u : units) {
        // av_new_packet adds the zeroed padding that the decoder may read past the end of the
        // data, which the vector does not have. The copy falls inside the measured time.
        av_new_packet(pkt, static_cast<int>(u.data.size()));
        std::copy(u.data.begin(), u.data.end(), pkt->data);
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const unsigned char* planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
            // The call overwrites size with the length of the JPEG, so it is set back to the full
            // capacity for every frame.
            unsigned long size = capacity;
            tjCompressFromYUVPlanes(tj, planes, frame->width, frame->linesize, frame->height, TJSAMP_420, &jpeg, &size,
                                    kQuality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
            ++frames;
            av_frame_unref(frame);
        }
    }
    // Divides by the frames that came out, not by the packets that went in; the max avoids a
    // division by zero when nothing was decoded.
    double perFrame = static_cast<double>(nowUs(CLOCK_PROCESS_CPUTIME_ID) - start) / std::max(frames, 1);
    tjFree(jpeg);
    tjDestroy(tj);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return perFrame;
}

// Through LivePreview, each buffer pushed once the previous one's JPEG is
// out, so that every frame is encoded; the whole process's CPU counts.
double previewCpuUsPerFrame(const std::vector<Unit>& units) {
    vrserver::LivePreview::Options options;
    options.quality = kQuality;
    vrserver::LivePreview preview(options);
    uint64_t seq = 0;
    int64_t start = nowUs(CLOCK_PROCESS_CPUTIME_ID);
    for (const Unit& u : units) {
        preview.pushEncoded(u.data.data(), u.data.size(), u.ptsUs, false);
        // seq is the number of the last frame seen. If the wait returns nothing it stays as it
        // was, and the next wait asks from the same number.
        if (auto f = preview.waitFrame(seq, 5000)) seq = f->seq;
    }
    double perFrame = static_cast<double>(nowUs(CLOCK_PROCESS_CPUTIME_ID) - start) /
                      std::max<uint64_t>(preview.stats().framesEncoded, 1);
    // A shortfall is reported but the round still counts: its CPU is divided by the frames that
    // were encoded.
    if (preview.stats().framesEncoded != units.size())
        fprintf(stderr, "preview_bench: %llu of %zu frames encoded\n",
                static_cast<unsigned long long>(preview.stats().framesEncoded), units.size());
    return perFrame;
}

// Pushes at the camera's pace; a viewer thread notes, for each frame it
// gets, how long after its buffer's arrival it was published.
std::vector<double> pushToPublishedMs(const std::vector<Unit>& units) {
    vrserver::LivePreview preview;
    // Written by the viewer thread alone until it is joined, and read only after that, so it needs
    // no lock.
    std::vector<double> latencies;
    std::atomic<bool> done{false};
    std::thread viewer([&] {
        uint64_t seq = 0;
        while (!done.load()) {
            // The short wait lets the loop look at done again even when no more frames come.
            auto f = preview.waitFrame(seq, 100);
            if (!f) continue;
            // The difference means something only if arrivedUs is also in microseconds of
            // CLOCK_MONOTONIC.
            latencies.push_back(static_cast<double>(nowUs(CLOCK_MONOTONIC) - f->arrivedUs) / 1000.0);
            seq = f->seq;
        }
    });
    const int64_t period = 1000000 / kFps;
    // An absolute schedule: each deadline is the previous one plus 33333 us, so a push that runs
    // late does not delay those after it.
    int64_t next = nowUs(CLOCK_MONOTONIC);
    for (const Unit& u : units) {
        while (nowUs(CLOCK_MONOTONIC) < next) std::this_thread::sleep_for(std::chrono::microseconds(200));
        preview.pushEncoded(u.data.data(), u.data.size(), u.ptsUs, false);
        next += period;
    }
    // Leaves the last buffers time to be published and noted before the viewer is told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    viewer.join();
    return latencies;
}

// Sorts its own copy, so the caller keeps the order of the rounds. Seven values give index 3, the
// true middle; an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Nearest rank: for p = 0.99 and 150 values, ceil(148.5) = 149, so index 148, the second largest.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
    av_log_set_level(AV_LOG_ERROR);
    std::vector<Unit> units = makeStream();
    std::vector<double> floorRuns, previewRuns, ratios;
    for (int r = 0; r < kRounds; ++r) {
        double f = floorCpuUsPerFrame(units);
        double p = previewCpuUsPerFrame(units);
        floorRuns.push_back(f);
        previewRuns.push_back(p);
        // The ratio is taken within a round, where both runs saw much the same machine load. The
        // median of these ratios need not equal the ratio of the two medians.
        ratios.push_back(p / f);
    }
    printf("preview_bench: %dx%d, %zu frames, %d rounds\n", kWidth, kHeight, units.size(), kRounds);
    printf("  CPU per JPEG frame: floor (decode + encode alone) %.0f us, LivePreview %.0f us, ratio %.2fx "
           "(median of rounds; goal <= 1.2x)\n",
           median(floorRuns), median(previewRuns), median(ratios));
    std::vector<double> lat = pushToPublishedMs(units);
    const double frameMs = 1000.0 / kFps;
    printf("  push to published at %d fps (%zu frames seen): median %.2f ms (%.3f frame times), "
           "p99 %.2f ms (%.3f frame times)\n",
           kFps, lat.size(), median(lat), median(lat) / frameMs, percentile(lat, 0.99),
           percentile(lat, 0.99) / frameMs);
    return 0;
}
