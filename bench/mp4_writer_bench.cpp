// The MP4 writer measured side by side with the writer as it was before its
// fragmented form (built from history under other names; "baseline") and
// with an ffmpeg remux:
// - a 10-second 3840x1920 H.264 stream of about 45 Mbit/s (made once with the
//   ffmpeg tool and kept in the temporary directory) with a CAMM track of
//   1000 samples per second: writer time and peak memory growth;
// - a simulated hour (108000 small video frames and 3.6 M CAMM samples whose
//   times jitter, fed as fast as the writer takes them): writer time per
//   recorded second and how far the writer's memory grows;
// - the cost of making each fragment durable (fdatasync), as its own figure.
// The summary prints each of our figures as a ratio of the baseline's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <log/log.h>
#include <media/stagefright/MPEG4Writer.h>
#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "BenchTempDir.h"

#ifdef MP4_WRITER_BASELINE
// The current writer's header is already included above under its own name, so this rename touches
// only the baseline include. Both classes can then be used in one program, as android::MPEG4Writer
// and android::BaselineMPEG4Writer.
#define MPEG4Writer BaselineMPEG4Writer
#include MP4_WRITER_BASELINE
#undef MPEG4Writer
#endif

namespace {

using android::MediaBuffer;
using android::MetaData;
using android::sp;

// Both tracks of the stream test follow from these: 30 x 10 = 300 video frames and 1000 x 10 =
// 10000 motion samples.
constexpr int kWidth = 3840;
constexpr int kHeight = 1920;
constexpr int kFps = 30;
constexpr int kSeconds = 10;
constexpr int kCammRate = 1000;

// The run's own folder (the input stream and the files written), removed at
// the end of the process.
std::string tempDir() {
    // The folder is made on the first call and removed by the static's destructor at normal exit.
    // The forked children in isolated() leave through _exit, which skips that destructor;
    // otherwise the first child would delete the folder under its parent.
    static const BenchTempDir folder("vrcamera-mp4-bench");
    return folder.path();
}

std::string streamPath() { return tempDir() + "/vrcamera-mp4-bench-3840x1920-45M.h264"; }

// The stream, made on first use. Noise keeps the encoder at its bit rate.
bool ensureStream() {
    const std::string path = streamPath();
    struct stat st;
    // The stream benchmarks and the ffmpeg one all call this, so only the first of them pays for
    // the encode.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
    std::fprintf(stderr, "making %s ...\n", path.c_str());
    // ffmpeg writes under another name and the result is renamed only on success. A failed or
    // interrupted encode therefore never leaves a partial file that the size check above would
    // accept.
    const std::string tmp = path + ".part";
    // loadStream and BM_Stream rely on some of these options: aud=1 puts a delimiter before each
    // frame, which is where the stream is split, and -bf 0 rules out B-frames, so file order is
    // display order and frame i can simply be given the time i / kFps.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" +
        std::to_string(kHeight) + ":rate=" + std::to_string(kFps) + " -vf noise=alls=12:allf=t -t " +
        std::to_string(kSeconds) +
        " -c:v libx264 -preset ultrafast -b:v 45M -maxrate 45M -bufsize 45M -g 30 -bf 0 -x264-params aud=1"
        " -f h264 '" + tmp + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// A range of Input::bytes that includes its start codes. It holds an offset, not a pointer, so it
// means nothing without the Input it came from.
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
    // Stopping at i + 3 < n keeps the NAL header byte after the start code readable.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // A start code may have three or four bytes. A zero just before 00 00 01 is counted as
            // part of it, so it does not end up at the tail of the previous NAL. For 00 00 00 01
            // 67 at offset 0 the match is at i = 1, sc becomes 0 and the type is 0x67 & 0x1f = 7.
            const size_t sc = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
            nals.emplace_back(sc, d[i + 3] & 0x1f);
            // With the loop's own increment this steps past the start code and the header byte.
            i += 3;
        }
    }
    for (size_t k = 0; k < nals.size(); ++k) {
        const size_t end = k + 1 < nals.size() ? nals[k + 1].first : n;
        // An access unit delimiter (type 9) opens a new unit. Its size is filled in below,
        // starting with this same NAL.
        if (nals[k].second == 9) in.units.push_back({nals[k].first, 0, false});
        // NALs ahead of the first delimiter belong to no unit and are dropped.
        if (in.units.empty()) continue;
        AccessUnit& au = in.units.back();
        // The unit is stretched to the end of each NAL that follows, so the last one before the
        // next delimiter sets its final size.
        au.size = end - au.offset;
        // Type 5 is an IDR slice; one is enough to mark the whole unit as a key frame.
        if (nals[k].second == 5) au.key = true;
        // Parameter sets (types 7 and 8) are gathered from the first unit only, since later key
        // frames may repeat them. They also stay in the unit's own bytes.
        if ((nals[k].second == 7 || nals[k].second == 8) && in.units.size() == 1) {
            in.config.insert(in.config.end(), d + nals[k].first, d + end);
        }
    }
    return in;
}

// Hands out buffers over memory it does not own, as fast as they are read.
class MemorySource : public android::MediaSource {
public:
    // `data` is borrowed: the bytes must outlive the source and the buffers read from it.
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
    // Starting rewinds to the first sample, so a source can be read again from the beginning.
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
        // A stopped source ends the stream just as an exhausted one does, so a reader that comes
        // back after stop() gets an end and no more samples.
        if (!mStarted || mNext >= mSamples.size()) return android::ERROR_END_OF_STREAM;
        const Sample& s = mSamples[mNext++];
        // The constructor takes a mutable pointer, hence the cast. The buffer wraps the sample's
        // memory, so no payload copy is charged to the writer.
        MediaBuffer* b = new MediaBuffer(const_cast<uint8_t*>(s.data), s.size);
        b->meta_data()->setInt64(android::kKeyTime, s.timeUs);
        // Without B-frames the decoding time equals the presentation time.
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

// Returns the number after a key at the start of a line, or -1 if there is none. For "VmRSS:
// 12345 kB" and the key "VmRSS:" it gives 12345: atol skips the blanks and stops at the unit.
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
    // Writing 5 here makes the kernel set VmHWM back to the current resident size.
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return bool(f);
}

const Input& input() {
    // Loaded once and kept to the end of the process, so pointers into it stay valid. An empty
    // result would be kept as well, so ensureStream() has to succeed before the first call.
    static const Input in = loadStream();
    return in;
}

// A source that makes `count` samples on the fly: `make(i)` gives the i-th.
class GeneratedSource : public android::MediaSource {
public:
    using Make = std::function<MemorySource::Sample(size_t)>;
    // Samples are made one by one because a vector of 3.6 million of them would itself weigh on
    // the memory being measured.
    GeneratedSource(const char* mime, size_t count, Make make) : mCount(count), mMake(std::move(make)) {
        mFormat = new MetaData();
        mFormat->setCString(android::kKeyMIMEType, mime);
        mFormat->setInt32(android::kKeyWidth, 320);
        mFormat->setInt32(android::kKeyHeight, 240);
        mFormat->setInt32(android::kKeyFrameRate, kFps);
    }
    // Unlike MemorySource, this does not rewind, and a stop is final: one source serves one
    // recording.
    android::status_t start(MetaData*) override { return android::OK; }
    android::status_t stop() override {
        mStopped = true;
        return android::OK;
    }
    sp<MetaData> getFormat() override { return mFormat; }
    android::status_t read(MediaBuffer** out, const ReadOptions*) override {
        // The test and the increment below are separate steps without a lock, so this relies on
        // one reader at a time.
        if (mStopped || mNext >= mCount) return android::ERROR_END_OF_STREAM;
        const MemorySource::Sample s = mMake(mNext++);
        MediaBuffer* b = new MediaBuffer(const_cast<uint8_t*>(s.data), s.size);
        b->meta_data()->setInt64(android::kKeyTime, s.timeUs);
        b->meta_data()->setInt32(android::kKeyIsSyncFrame, s.sync);
        b->meta_data()->setInt32(android::kKeyIsCodecConfig, s.config);
        *out = b;
        return android::OK;
    }
    // The number of samples handed out so far. The counter is atomic because this is polled from
    // writeOnce's loop while the source is being read.
    size_t progress() const { return mNext.load(); }

private:
    size_t mCount;
    Make mMake;
    std::atomic<size_t> mNext{0};
    std::atomic<bool> mStopped{false};
    sp<MetaData> mFormat;
};

// The totals of one benchmark over its runs: times and syncs are summed, memory figures keep the
// largest run.
struct Figures {
    double seconds = 0;       // summed over runs
    int runs = 0;
    long peakGrowthKiB = 0;   // largest over runs
    long driftKiB = 0;        // simulated hour: peak resident size less the size at its sixth
    uint64_t syncs = 0;
    int64_t syncUs = 0;
    double mean() const { return runs > 0 ? seconds / runs : 0; }
};
// Filled by the benchmarks and read by main, keyed by test and writer, as in "stream/ours".
// References to entries stay valid while others are added, which both sides depend on.
std::map<std::string, Figures> gFigures;

// The sync figures of our writer; the baseline has none.
template <typename Writer>
void statsOf(Writer* w, Figures* f) {
    // The discarded branch is not instantiated, so the baseline compiles although it has no
    // getStats().
    if constexpr (std::is_same_v<Writer, android::MPEG4Writer>) {
        const auto st = w->getStats();
        f->syncs += st.syncs;
        f->syncUs += st.syncTimeUs;
    } else {
        (void)w;
        (void)f;
    }
}

// Writes the sources to `out` through a Writer, as fast as it takes them;
// `during` is called every few milliseconds while it runs.
template <typename Writer>
bool writeOnce(const std::string& out, const std::vector<sp<android::MediaSource>>& sources, Figures* f,
               const std::function<void()>& during = {}) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    sp<Writer> w = new Writer(fd);
    ::close(fd);
    for (const auto& s : sources) w->addSource(s);
    sp<MetaData> params = new MetaData();
    params->setInt64(android::kKeyTime, 0);
    params->setInt32(android::kKey64BitFileOffset, 1);
    w->start(params.get());
    // The end is polled for, so it may be noticed half a millisecond late or slightly more, which
    // counts towards the run's time.
    while (!w->reachedEOS()) {
        if (during) during();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Stopping is part of the measured time, and the statistics are read after it so that syncs
    // made while finishing the file are included.
    const bool ok = w->stop() == android::OK;
    statsOf(w.get(), f);
    return ok;
}

// Runs `write` in a child process, so that each writer's memory is measured
// from a fresh heap: the seconds it took, its peak resident growth and, while
// `probe` is given, the growth between the probe's first true answer and
// the end.
struct Isolated {
    // This struct crosses the pipe as raw bytes, so it must stay trivially copyable: a string or a
    // pointer would mean nothing in the parent.
    double seconds = 0;
    long peakGrowthKiB = 0;
    // -1 means the probe was absent or never came true; account() turns that into 0.
    long driftKiB = -1;
    uint64_t syncs = 0;
    int64_t syncUs = 0;
    bool ok = false;
};
Isolated isolated(const std::function<bool(Figures*, const std::function<void()>&)>& write,
                  const std::function<bool()>& probe = {}) {
    Isolated r;
    int p[2];
    if (::pipe(p) != 0) return r;
    // The writer is created inside `write`, so its threads and heap growth belong to the child
    // alone and vanish with it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(p[0]);
        Isolated c;
        Figures f;
        // The peak is reset before the starting size is read, so that both describe the same
        // moment and input loaded earlier does not count as growth.
        resetPeakRss();
        const long before = procStatusKiB("VmRSS:");
        // Set at the probe's first true answer and then left alone; a negative value means it has
        // not happened yet.
        long atProbe = -1;
        const auto t0 = std::chrono::steady_clock::now();
        c.ok = write(&f, [&] {
            if (probe && atProbe < 0 && probe()) atProbe = procStatusKiB("VmRSS:");
        });
        c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long peak = procStatusKiB("VmHWM:");
        // Starting at 50000 KiB with a peak of 62000 gives a growth of 12000. If the probe fired
        // at 60000, the drift is 2000.
        c.peakGrowthKiB = peak - before;
        if (atProbe >= 0) c.driftKiB = peak - atProbe;
        c.syncs = f.syncs;
        c.syncUs = f.syncUs;
        // The result is small enough to go through the pipe in one write, and the parent takes it
        // in one read.
        const ssize_t w = ::write(p[1], &c, sizeof(c));
        ::_exit(w == ssize_t(sizeof(c)) ? 0 : 1);
    }
    ::close(p[1]);
    // The parent has closed its own write end above, so a child that dies before reporting gives a
    // read of 0 bytes instead of blocking forever, and the run counts as failed.
    if (child > 0 && ::read(p[0], &r, sizeof(r)) != ssize_t(sizeof(r))) r.ok = false;
    ::close(p[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return r;
}

void account(Figures& f, const Isolated& r) {
    f.seconds += r.seconds;
    ++f.runs;
    f.peakGrowthKiB = std::max(f.peakGrowthKiB, r.peakGrowthKiB);
    // f.driftKiB starts at 0, so a run without a drift figure (-1) leaves it unchanged.
    f.driftKiB = std::max(f.driftKiB, r.driftKiB);
    f.syncs += r.syncs;
    f.syncUs += r.syncUs;
}

template <typename Writer>
void BM_Stream(benchmark::State& state, const char* name) {
    if (!ensureStream()) {
        state.SkipWithError("cannot make the input stream with ffmpeg");
        return;
    }
    const Input& in = input();
    std::vector<MemorySource::Sample> video;
    // The configuration goes first, flagged as such and not as a sync frame, ahead of the frames
    // that need it.
    video.push_back({in.config.data(), in.config.size(), 0, false, true});
    for (size_t i = 0; i < in.units.size(); ++i) {
        const AccessUnit& au = in.units[i];
        // Each time is computed from the index, so rounding does not add up: frame 1 is at 33333
        // us and frame 30 at exactly 1000000.
        video.push_back({in.bytes.data() + au.offset, au.size, int64_t(i) * 1000000 / kFps, au.key, false});
    }
    static uint8_t camm[16] = {0, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0xbf, 0, 0, 0x80, 0x3e};
    std::vector<MemorySource::Sample> motion;
    for (int i = 0; i < kSeconds * kCammRate; ++i) motion.push_back({camm, 16, int64_t(i) * 1000000 / kCammRate, true, false});

    const std::string out = tempDir() + "/vrcamera-mp4-bench-" + name + ".mp4";
    Figures& f = gFigures[std::string("stream/") + name];
    android::log::setSink([](int, const std::string&) {});
    for (auto _ : state) {
        // This runs in the child with its clock already going. The sources copy their sample lists
        // there, about 10300 small records, but not the payload they point to.
        const Isolated r = isolated([&](Figures* fig, const std::function<void()>& during) {
            sp<MemorySource> vs = new MemorySource(android::MEDIA_MIMETYPE_VIDEO_AVC, video);
            sp<MemorySource> cs = new MemorySource("imu/camm", motion);
            return writeOnce<Writer>(out, {vs, cs}, fig, during);
        });
        if (!r.ok) state.SkipWithError("the writer reported an error");
        // Only the time taken inside the child is reported, so fork and the pipe are left out.
        state.SetIterationTime(r.seconds);
        account(f, r);
    }
    android::log::setSink(nullptr);
    // The value is the size of one run; this counter kind multiplies it by the iterations before
    // dividing by the time.
    state.counters["MiB_per_s"] = benchmark::Counter(double(in.bytes.size()) / (1 << 20),
                                                     benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_growth_MiB"] = double(f.peakGrowthKiB) / 1024;
    state.counters["payload_MiB"] = double(in.bytes.size()) / (1 << 20);
    std::remove(out.c_str());
}

// One hour at 30 frames and 1000 motion samples a second.
constexpr size_t kHourFrames = 3600 * kFps;
// 3.6 million samples, against 108000 frames in kHourFrames.
constexpr size_t kHourMotion = 3600 * kCammRate;

template <typename Writer>
void BM_SimulatedHour(benchmark::State& state, const char* name) {
    // The sample data is static because the generators below capture nothing and hand out pointers
    // to it.
    static std::vector<uint8_t> frame(1500, 0x5a);
    static std::vector<uint8_t> config = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80, 0xbf, 0xe5,
                                          0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
    static uint8_t camm[16] = {0, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0xbf, 0, 0, 0x80, 0x3e};
    const std::string out = tempDir() + "/vrcamera-mp4-bench-hour-" + name + ".mp4";
    Figures& f = gFigures[std::string("hour/") + name];
    android::log::setSink([](int, const std::string&) {});
    for (auto _ : state) {
        // Frame 0 is the configuration; every 30th frame is a key frame.
        sp<GeneratedSource> vs = new GeneratedSource(android::MEDIA_MIMETYPE_VIDEO_AVC, kHourFrames + 1, [](size_t i) {
            if (i == 0) return MemorySource::Sample{config.data(), config.size(), 0, false, true};
            // Sample 0 was the configuration, so frame numbers lag by one: i = 1 is frame 0, a key
            // frame at time 0, and i = 31 is frame 30, the next key frame, at 1 s.
            const size_t k = i - 1;
            return MemorySource::Sample{frame.data(), frame.size(), int64_t(k) * 1000000 / kFps, k % 30 == 0, false};
        });
        // Motion times jitter by up to +-200 us, as a real IMU's do.
        sp<GeneratedSource> cs = new GeneratedSource("imu/camm", kHourMotion, [](size_t i) {
            // The remainder is 0 to 400, so the jitter is -200 to 200 and the same in every run
            // and for both writers. For i = 1 it is 221 - 200 = 21, giving 1021 us; i = 0 would
            // give -200 and is raised to 0. Samples are 1000 us apart, so the times still
            // increase.
            const int64_t jitter = int64_t((i * 2654435761u) % 401) - 200;
            return MemorySource::Sample{camm, 16, std::max<int64_t>(0, int64_t(i) * 1000 + jitter), true, false};
        });
        // The sources are built in the parent but read in the child's copy, where the probe runs
        // too, so it sees real progress. It fires at 600000 motion samples, ten recorded minutes.
        const Isolated r = isolated(
            [&](Figures* fig, const std::function<void()>& during) { return writeOnce<Writer>(out, {vs, cs}, fig, during); },
            [&] { return cs->progress() >= kHourMotion / 6; });
        if (!r.ok) state.SkipWithError("the writer reported an error");
        state.SetIterationTime(r.seconds);
        account(f, r);
        std::remove(out.c_str());
    }
    android::log::setSink(nullptr);
    // A mean of 7.2 s for the hour would show as 2000 us per recorded second.
    state.counters["us_per_recorded_s"] = f.mean() * 1e6 / 3600;
    state.counters["peak_rss_growth_MiB"] = double(f.peakGrowthKiB) / 1024;
    state.counters["growth_after_10_min_MiB"] = double(f.driftKiB) / 1024;
}

void BM_FfmpegRemux(benchmark::State& state) {
    if (!ensureStream()) {
        state.SkipWithError("cannot make the input stream with ffmpeg");
        return;
    }
    const std::string out = tempDir() + "/vrcamera-mp4-bench-ffmpeg.mp4";
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i '" + streamPath() + "' -c copy '" + out + "'";
    Figures& f = gFigures["stream/ffmpeg"];
    for (auto _ : state) {
        // This time includes starting the shell and ffmpeg and reading the input file, none of
        // which is in the writers' figures.
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        // Added directly, without account(), since memory is not measured for ffmpeg.
        f.seconds += s;
        ++f.runs;
    }
    std::remove(out.c_str());
}

void BM_StreamOurs(benchmark::State& s) { BM_Stream<android::MPEG4Writer>(s, "ours"); }
void BM_HourOurs(benchmark::State& s) { BM_SimulatedHour<android::MPEG4Writer>(s, "ours"); }
// Manual time makes the library use SetIterationTime, and the fixed count stops it from choosing
// its own number of these long runs.
BENCHMARK(BM_StreamOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
#ifdef MP4_WRITER_BASELINE
void BM_StreamBaseline(benchmark::State& s) { BM_Stream<android::BaselineMPEG4Writer>(s, "baseline"); }
void BM_HourBaseline(benchmark::State& s) { BM_SimulatedHour<android::BaselineMPEG4Writer>(s, "baseline"); }
BENCHMARK(BM_StreamBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
#endif
BENCHMARK(BM_FfmpegRemux)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HourOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
#ifdef MP4_WRITER_BASELINE
BENCHMARK(BM_HourBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

void printRatio(const char* what, double ours, double baseline, const char* unit) {
    // A baseline of 0 means it was not built or not run, so only our figure is printed. With 120
    // against 100 the line ends in 1.20x.
    if (baseline > 0) {
        std::printf("  %-34s ours %10.2f %s, baseline %10.2f %s: %.2fx\n", what, ours, unit, baseline, unit,
                    ours / baseline);
    } else {
        std::printf("  %-34s ours %10.2f %s\n", what, ours, unit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Checked before any benchmark runs, since each of them builds its paths from this folder.
    if (tempDir().empty()) {
        std::fprintf(stderr, "mp4_writer_bench: cannot make a folder under the temporary directory\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Looking up a benchmark that was filtered out or not built creates an empty entry with runs
    // at 0, which the checks below rely on.
    const Figures& so = gFigures["stream/ours"];
    const Figures& sb = gFigures["stream/baseline"];
    const Figures& sf = gFigures["stream/ffmpeg"];
    const Figures& ho = gFigures["hour/ours"];
    const Figures& hb = gFigures["hour/baseline"];
    std::printf("MP4 writer, ours against the baseline (ratio = ours / baseline; goal at most 1.2x):\n");
    // This also guards the divisions by so.runs below.
    if (so.runs > 0) {
        printRatio("10 s 4K stream: time", so.mean() * 1e3, sb.mean() * 1e3, "ms");
        printRatio("10 s 4K stream: peak memory growth", double(so.peakGrowthKiB) / 1024,
                   double(sb.peakGrowthKiB) / 1024, "MiB");
        if (sf.runs > 0) std::printf("  ffmpeg -c copy of the same stream: %.1f ms\n", sf.mean() * 1e3);
        // The sync total is brought to seconds per run before it is subtracted: 500000 us over 5
        // runs is 0.1 s, so a mean of 0.4 s prints as 300 ms. The baseline has no sync figures, so
        // its full time is used.
        printRatio("10 s 4K stream: less fdatasync time", (so.mean() - double(so.syncUs) / 1e6 / so.runs) * 1e3,
                   sb.mean() * 1e3, "ms");
        // Both totals in the percentage are sums over all runs, so it needs no division by the run
        // count.
        std::printf("  sync cost: %.1f ms in %llu fdatasync calls per run (%.1f%% of the writer's time)\n",
                    double(so.syncUs) / 1e3 / so.runs, static_cast<unsigned long long>(so.syncs / so.runs),
                    100.0 * double(so.syncUs) / 1e6 / so.seconds);
    }
    if (ho.runs > 0) {
        printRatio("simulated hour: time per recorded s", ho.mean() * 1e6 / 3600, hb.mean() * 1e6 / 3600, "us");
        printRatio("simulated hour: peak memory growth", double(ho.peakGrowthKiB) / 1024,
                   double(hb.peakGrowthKiB) / 1024, "MiB");
        printRatio("simulated hour: growth after 10 min", double(ho.driftKiB) / 1024, double(hb.driftKiB) / 1024,
                   "MiB");
        // As for the stream, but scaled to microseconds per recorded second by the 3600 seconds of
        // the hour.
        printRatio("simulated hour: less fdatasync time", (ho.mean() - double(ho.syncUs) / 1e6 / ho.runs) * 1e6 / 3600,
                   hb.mean() * 1e6 / 3600, "us");
        std::printf("  sync cost: %.1f ms in %llu fdatasync calls (%.1f us per recorded second)\n",
                    double(ho.syncUs) / 1e3 / ho.runs, static_cast<unsigned long long>(ho.syncs / ho.runs),
                    double(ho.syncUs) / ho.runs / 3600);
    }
    return 0;
}
