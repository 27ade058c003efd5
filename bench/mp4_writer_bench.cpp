// MPEG4Writer against an ffmpeg remux of the same stream: a 10-second
// 3840x1920 H.264 stream of about 45 Mbit/s (made once with the ffmpeg tool
// and kept in the temporary directory), written through the writer together
// with a CAMM track of 1000 samples per second, and `ffmpeg -y -i STREAM -c
// copy OUT.mp4` on the same stream. Prints both times, their ratio and the
// writer's peak memory growth.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <log/log.h>
#include <media/stagefright/MPEG4Writer.h>
#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using android::MediaBuffer;
using android::MetaData;
using android::sp;

constexpr int kWidth = 3840;
constexpr int kHeight = 1920;
constexpr int kFps = 30;
constexpr int kSeconds = 10;
constexpr int kCammRate = 1000;

std::string tempDir() { return std::filesystem::temp_directory_path().string(); }

std::string streamPath() { return tempDir() + "/vrcamera-mp4-bench-3840x1920-45M.h264"; }

// The stream, made on first use. Noise keeps the encoder at its bit rate.
bool ensureStream() {
    const std::string path = streamPath();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
    std::fprintf(stderr, "making %s (once) ...\n", path.c_str());
    const std::string tmp = path + ".part";
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" +
        std::to_string(kHeight) + ":rate=" + std::to_string(kFps) + " -vf noise=alls=12:allf=t -t " +
        std::to_string(kSeconds) +
        " -c:v libx264 -preset ultrafast -b:v 45M -maxrate 45M -bufsize 45M -g 30 -bf 0 -x264-params aud=1"
        " -f h264 '" + tmp + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

struct AccessUnit {
    size_t offset;
    size_t size;
    bool key;
};

struct Input {
    std::vector<uint8_t> bytes;
    std::vector<AccessUnit> units;
    std::vector<uint8_t> config;  // SPS and PPS of the first key frame, Annex-B
};

// Splits the Annex-B stream at its access unit delimiters.
Input loadStream() {
    Input in;
    std::ifstream f(streamPath(), std::ios::binary);
    in.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    const uint8_t* d = in.bytes.data();
    const size_t n = in.bytes.size();
    std::vector<std::pair<size_t, int>> nals;  // start code offset, NAL type
    for (size_t i = 0; i + 3 < n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            const size_t sc = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
            nals.emplace_back(sc, d[i + 3] & 0x1f);
            i += 3;
        }
    }
    for (size_t k = 0; k < nals.size(); ++k) {
        const size_t end = k + 1 < nals.size() ? nals[k + 1].first : n;
        if (nals[k].second == 9) in.units.push_back({nals[k].first, 0, false});
        if (in.units.empty()) continue;
        AccessUnit& au = in.units.back();
        au.size = end - au.offset;
        if (nals[k].second == 5) au.key = true;
        if ((nals[k].second == 7 || nals[k].second == 8) && in.units.size() == 1) {
            in.config.insert(in.config.end(), d + nals[k].first, d + end);
        }
    }
    return in;
}

// Hands out buffers over memory it does not own, as fast as they are read.
class MemorySource : public android::MediaSource {
public:
    struct Sample {
        const uint8_t* data;
        size_t size;
        int64_t timeUs;
        bool sync;
        bool config;
    };
    MemorySource(const char* mime, std::vector<Sample> samples) : mSamples(std::move(samples)) {
        mFormat = new MetaData();
        mFormat->setCString(android::kKeyMIMEType, mime);
        mFormat->setInt32(android::kKeyWidth, kWidth);
        mFormat->setInt32(android::kKeyHeight, kHeight);
        mFormat->setInt32(android::kKeyFrameRate, kFps);
    }
    android::status_t start(MetaData*) override {
        std::lock_guard<std::mutex> l(mLock);
        mNext = 0;
        mStarted = true;
        return android::OK;
    }
    android::status_t stop() override {
        std::lock_guard<std::mutex> l(mLock);
        mStarted = false;
        return android::OK;
    }
    sp<MetaData> getFormat() override { return mFormat; }
    android::status_t read(MediaBuffer** out, const ReadOptions*) override {
        std::lock_guard<std::mutex> l(mLock);
        if (!mStarted || mNext >= mSamples.size()) return android::ERROR_END_OF_STREAM;
        const Sample& s = mSamples[mNext++];
        MediaBuffer* b = new MediaBuffer(const_cast<uint8_t*>(s.data), s.size);
        b->meta_data()->setInt64(android::kKeyTime, s.timeUs);
        b->meta_data()->setInt64(android::kKeyDecodingTime, s.timeUs);
        b->meta_data()->setInt32(android::kKeyIsSyncFrame, s.sync);
        b->meta_data()->setInt32(android::kKeyIsCodecConfig, s.config);
        *out = b;
        return android::OK;
    }

private:
    std::mutex mLock;
    std::vector<Sample> mSamples;
    size_t mNext = 0;
    bool mStarted = false;
    sp<MetaData> mFormat;
};

long procStatusKiB(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

// Resets the peak resident size (Linux); false where that is not allowed.
bool resetPeakRss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return bool(f);
}

const Input& input() {
    static const Input in = loadStream();
    return in;
}

double gOursSeconds = 0, gFfmpegSeconds = 0;
int gOursRuns = 0, gFfmpegRuns = 0;

void BM_MPEG4Writer(benchmark::State& state) {
    if (!ensureStream()) {
        state.SkipWithError("cannot make the input stream with ffmpeg");
        return;
    }
    const Input& in = input();
    std::vector<MemorySource::Sample> video;
    video.push_back({in.config.data(), in.config.size(), 0, false, true});
    for (size_t i = 0; i < in.units.size(); ++i) {
        const AccessUnit& au = in.units[i];
        video.push_back({in.bytes.data() + au.offset, au.size, int64_t(i) * 1000000 / kFps, au.key, false});
    }
    static uint8_t camm[16] = {0, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0xbf, 0, 0, 0x80, 0x3e};
    std::vector<MemorySource::Sample> motion;
    for (int i = 0; i < kSeconds * kCammRate; ++i) motion.push_back({camm, 16, int64_t(i) * 1000000 / kCammRate, true, false});

    const std::string out = tempDir() + "/vrcamera-mp4-bench-ours.mp4";
    android::log::setSink([](int, const std::string&) {});
    long growthKiB = 0;
    for (auto _ : state) {
        sp<MemorySource> vs = new MemorySource(android::MEDIA_MIMETYPE_VIDEO_AVC, video);
        sp<MemorySource> cs = new MemorySource("imu/camm", motion);
        const bool peakReset = resetPeakRss();
        const long before = procStatusKiB(peakReset ? "VmRSS:" : "VmHWM:");
        const auto t0 = std::chrono::steady_clock::now();
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        sp<android::MPEG4Writer> w = new android::MPEG4Writer(fd);
        ::close(fd);
        w->addSource(vs);
        w->addSource(cs);
        sp<MetaData> params = new MetaData();
        params->setInt64(android::kKeyTime, 0);
        params->setInt32(android::kKey64BitFileOffset, 1);
        w->start(params.get());
        while (!w->reachedEOS()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (w->stop() != android::OK) state.SkipWithError("the writer reported an error");
        w.clear();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        gOursSeconds += s;
        ++gOursRuns;
        growthKiB = std::max(growthKiB, procStatusKiB("VmHWM:") - before);
    }
    android::log::setSink(nullptr);
    state.counters["MiB_per_s"] = benchmark::Counter(double(in.bytes.size()) / (1 << 20),
                                                     benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_growth_MiB"] = double(growthKiB) / 1024;
    state.counters["payload_MiB"] = double(in.bytes.size()) / (1 << 20);
    std::remove(out.c_str());
}

void BM_FfmpegRemux(benchmark::State& state) {
    if (!ensureStream()) {
        state.SkipWithError("cannot make the input stream with ffmpeg");
        return;
    }
    const std::string out = tempDir() + "/vrcamera-mp4-bench-ffmpeg.mp4";
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i '" + streamPath() + "' -c copy '" + out + "'";
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        gFfmpegSeconds += s;
        ++gFfmpegRuns;
    }
    std::remove(out.c_str());
}

BENCHMARK(BM_MPEG4Writer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FfmpegRemux)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gOursRuns > 0 && gFfmpegRuns > 0) {
        const double ours = gOursSeconds / gOursRuns, theirs = gFfmpegSeconds / gFfmpegRuns;
        std::printf("MPEG4Writer %.1f ms, ffmpeg -c copy %.1f ms: ours takes %.2fx the remux's time\n", ours * 1e3,
                    theirs * 1e3, ours / theirs);
    }
    return 0;
}
