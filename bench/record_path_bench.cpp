// The record path at the hardware's pace: a pre-encoded 3840x1920 H.264
// stream (45 Mbit/s) and a 640x320 preview stream are replayed at 30 fps by
// a recorder service that lends its buffers without copying them, into a
// FOV recording with preview, with a 1 kHz IMU and the simulated
// microphone. Reports the CPU of every thread of the process per recorded
// second (library, writer and platform threads; the replaying service only
// calls back) and the minor page faults per second, then runs itself again
// with MALLOC_MMAP_THRESHOLD_=131072 (an allocator that gives large blocks
// back to the kernel) and reports the same.
//
//   record_path_bench [--seconds N] [--keep DIR]
#include <VRCamera.h>

#include <binder/IServiceManager.h>
#include <log/log.h>
#include <qmmf/IRecorderService.h>
#include <sim/SimImuService.h>
#include <sim/SimMicrophone.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AllocatorRerun.h"
#include "BenchTempDir.h"
#include "NullRecorderService.h"

namespace {

using android::OK;
using android::status_t;
using namespace qmmf::recorder;
using Clock = std::chrono::steady_clock;


// One encoded stream: its parameter sets and its access units.
struct Stream {
    // The parameter sets that open the stream, start codes included, sent once as codec config
    // before the first frame.
    std::vector<uint8_t> config;
    std::vector<std::vector<uint8_t>> frames;
    // Runs parallel to frames: key[i] belongs to frames[i], so the two must grow together.
    std::vector<bool> key;
};

// True only when the shell could be started and the command exited with status 0.
bool runCommand(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Splits an Annex-B stream with access unit delimiters into the parameter
// sets (start codes kept) and the access units (delimiters left out).
Stream splitAnnexB(const std::vector<uint8_t>& bytes) {
    std::vector<size_t> starts;  // offsets of the NAL units' start codes
    // The bound i + 3 < size makes sure that a NAL header byte follows each start code found, so
    // the type can be read below without a check.
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            // A start code may have three or four bytes. With four, the offset moves back to the
            // extra zero, so that it goes with this unit instead of trailing the one before.
            starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    Stream s;
    // The access unit being filled, null until the first delimiter. It points into s.frames, whose
    // growth may move the elements, so it is set anew after each emplace_back.
    std::vector<uint8_t>* au = nullptr;
    for (size_t n = 0; n < starts.size(); ++n) {
        const size_t begin = starts[n];
        const size_t end = n + 1 < starts.size() ? starts[n + 1] : bytes.size();
        size_t header = begin;
        while (bytes[header] == 0) ++header;
        // header stands on the 1 that ends the start code, whichever its length, and the type is
        // the low five bits of the next byte. For 00 00 00 01 65, header is begin + 3 and 0x65 &
        // 0x1f = 5.
        const int type = bytes[header + 1] & 0x1f;
        if (type == 9) {  // access unit delimiter: a new frame
            s.frames.emplace_back();
            s.key.push_back(false);
            au = &s.frames.back();
            continue;
        }
        if (type == 7 || type == 8) {
            // Parameter sets are left out of the access units. Those seen before the second frame
            // go to config; the copies repeated at later key frames are dropped, or config would
            // grow with each one.
            if (s.frames.size() <= 1) s.config.insert(s.config.end(), bytes.begin() + begin, bytes.begin() + end);
            continue;
        }
        // Whatever comes before the first delimiter belongs to no frame and is dropped.
        if (au == nullptr) continue;
        // Type 5 is a slice of an IDR picture, which makes the whole access unit a key frame.
        if (type == 5) s.key.back() = true;
        au->insert(au->end(), bytes.begin() + begin, bytes.begin() + end);
    }
    return s;
}

Stream encode(const std::string& dir, const char* name, int width, int height, const char* bitrate, int frames) {
    const std::string path = dir + "/" + name + ".h264";
    std::ostringstream cmd;
    // aud=1 is what splitAnnexB depends on: without delimiters it would find no frames at all. The
    // -g 30 puts key frames at most 30 frames apart.
    cmd << "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=" << width << "x" << height << ":rate=30 -frames:v "
        << frames << " -c:v libx264 -preset ultrafast -b:v " << bitrate << " -maxrate " << bitrate
        << " -bufsize " << bitrate << " -g 30 -pix_fmt yuv420p -x264-params aud=1 -f h264 " << path;
    // A failed command gives an empty Stream, which measure() takes as its sign to stop.
    if (!runCommand(cmd.str())) return {};
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return splitAnnexB(bytes);
}

// Sums the thread CPU time spent inside calls into the library, less what
// reading the clock adds to each interval, and the minor faults they took.
class CpuMeter {
public:
    // Runs fn on the calling thread and charges that thread's CPU time; work that fn hands to
    // other threads is not seen. Several threads may call it at once, as the totals are atomic.
    template <typename Fn>
    void measure(Fn&& fn) {
        // The fault counter is read outside the two clock readings, so that the cost of getrusage
        // does not land in the measured interval.
        const long faults0 = threadMinorFaults();
        const int64_t t0 = threadCpuNs();
        fn();
        const int64_t spent = threadCpuNs() - t0 - clockPairNs();
        // The clock's cost is an average, so a very short call can come out at or below zero; such
        // an interval is dropped rather than taken from the total. Relaxed order is enough for
        // plain sums that guard no other data.
        if (spent > 0) mTotalNs.fetch_add(spent, std::memory_order_relaxed);
        mFaults.fetch_add(threadMinorFaults() - faults0, std::memory_order_relaxed);
    }
    int64_t totalNs() const { return mTotalNs.load(); }
    long faults() const { return mFaults.load(); }

private:
    static long threadMinorFaults() {
        rusage ru{};
        getrusage(RUSAGE_THREAD, &ru);
        return ru.ru_minflt;
    }
    static int64_t threadCpuNs() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    static int64_t clockPairNs() {
        // Worked out once, on first use, as the mean of 2000 readings. Two readings around a call
        // add about the cost of one to the interval.
        static const int64_t cost = [] {
            constexpr int kRounds = 2000;
            const int64_t t0 = threadCpuNs();
            for (int i = 0; i < kRounds; ++i) threadCpuNs();
            return (threadCpuNs() - t0) / kRounds;
        }();
        return cost;
    }

    std::atomic<int64_t> mTotalNs{0};
    std::atomic<long> mFaults{0};
};

// The simulated IMU service with the library's sample intake metered: the
// callback the camera registers is wrapped, so that the CAMM source's share
// of the service's thread is counted with the library's.
class MeteredImuService : public vrsim::SimImuService {
public:
    // The constructor is private, so an instance comes from here and is held by a strong pointer
    // from the start.
    static android::sp<MeteredImuService> create(int rateHz) {
        return android::sp<MeteredImuService>(new MeteredImuService(rateHz));
    }
    int32_t registerCallback(const android::sp<android::Icallback>& cb) override {
        // The base class is given the wrapper in place of the camera's callback. A null callback
        // is passed on unwrapped, since a Meter around it would call through null.
        return SimImuService::registerCallback(cb == nullptr ? cb : new Meter(cb, &mIntake));
    }
    const CpuMeter& intake() const { return mIntake; }

private:
    explicit MeteredImuService(int rateHz) : SimImuService(rateHz) {}

    class Meter : public android::Bncallback {
    public:
        Meter(android::sp<android::Icallback> inner, CpuMeter* meter) : mInner(std::move(inner)), mMeter(meter) {}
        int32_t notifyCallback(Eigen::Matrix<double, 4, 1, 0, 4, 1> sample) override {
            int32_t rc = 0;
            // measure() returns nothing, so the callback's result leaves the lambda through rc and
            // goes back to the service unchanged.
            mMeter->measure([&] { rc = mInner->notifyCallback(sample); });
            return rc;
        }

    private:
        android::sp<android::Icallback> mInner;
        // Not owned: it points to mIntake of the service that made this wrapper, so the service
        // has to outlive the wrapper's last call.
        CpuMeter* mMeter;
    };

    CpuMeter mIntake;
};

// A recorder service that accepts everything and, while its session runs,
// lends the frames of its two streams to tracks 1 and 2 at 30 fps.
class ReplayingService : public benchsupport::NullRecorderService {
public:
    // The streams are borrowed, not copied, and must outlive the service's session; measure()
    // declares them before it.
    ReplayingService(const Stream* record, const Stream* preview) : mRecord(record), mPreview(preview) {}

    status_t StartSession(uint32_t) override {
        // Set before the thread starts, because replay() leaves its loop as soon as it sees false.
        mRunning = true;
        // The previous session must have been stopped: assigning to a std::thread that is still
        // joinable ends the process.
        mThread = std::thread(&ReplayingService::replay, this);
        return OK;
    }
    status_t StopSession(uint32_t, bool) override {
        // The flag is cleared before the join. The thread sees it after its current round, so
        // stopping can take about a frame time, and no lending goes on once this returns.
        mRunning = false;
        if (mThread.joinable()) mThread.join();
        return OK;
    }
    status_t CreateVideoTrack(uint32_t, uint32_t track, const VideoTrackCreateParam&, const VideoTrackExtraParam*,
                              const TrackCb& cb) override {
        std::lock_guard<std::mutex> l(mLock);
        // Creating a track that already exists replaces its callback.
        mTracks[track] = cb;
        return OK;
    }
    status_t DeleteVideoTrack(uint32_t, uint32_t track) override {
        std::lock_guard<std::mutex> l(mLock);
        mTracks.erase(track);
        return OK;
    }

    // Counts rounds, each a record frame and a preview frame together, so 30 a second rather than
    // 60.
    uint64_t framesDelivered() const { return mDelivered.load(); }
    // What the library's data callbacks took of the thread.
    const CpuMeter& callbacks() const { return mCallbacks; }
    pid_t replayTid() const { return mTid.load(); }

private:
    void lend(uint32_t track, const std::vector<uint8_t>& bytes, uint64_t timestampUs, uint32_t flags, bool key) {
        TrackCb cb;
        {
            std::lock_guard<std::mutex> l(mLock);
            auto it = mTracks.find(track);
            if (it == mTracks.end()) return;
            // The callback is copied and the lock let go before the call, so that a callback may
            // create or delete tracks without deadlock.
            cb = it->second;
        }
        qmmf::BufferDescriptor d{};
        // The descriptor points straight at the stream's own bytes, which come round again with
        // every replay, so a receiver must not write to them.
        d.data = const_cast<uint8_t*>(bytes.data());
        d.fd = 3;
        // A plain integer is enough, as lend() is called from the replay thread alone.
        d.buf_id = mNextId++;
        d.size = static_cast<uint32_t>(bytes.size());
        d.capacity = d.size;
        d.timestamp = timestampUs;
        d.flag = flags;
        MetaData meta{};
        meta.frame_type = key ? kFrameIDR : kFramePFrame;
        std::vector<qmmf::BufferDescriptor> buffers{d};
        std::vector<MetaData> metas{meta};
        // The vectors are built before the meter starts, so that preparing a delivery is not
        // charged to the library.
        if (cb.data_cb) mCallbacks.measure([&] { cb.data_cb(track, std::move(buffers), std::move(metas)); });
    }

    void replay() {
        // Published so that measure() can tell this thread's row apart in the table.
        mTid = static_cast<pid_t>(gettid());
        auto nowUs = [] {
            return static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
        };
        // Codec config goes out before any frame and once per session. lend() silently drops a
        // buffer whose track is unknown, so the tracks should exist before StartSession.
        lend(1, mRecord->config, nowUs(), qmmf::kFlagCodecConfig, false);
        lend(2, mPreview->config, nowUs(), qmmf::kFlagCodecConfig, false);
        auto next = Clock::now();
        for (size_t n = 0; mRunning; ++n) {
            // Deadlines are added up from the start instead of from the time of waking, so late
            // wake-ups do not pile up and the pace holds.
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
            // The stream starts over when it runs out: with 60 frames, round 61 sends frame 1. An
            // empty stream would mean a modulo by zero, which is why measure() refuses one.
            const size_t i = n % mRecord->frames.size();
            const uint64_t t = nowUs();
            // Both frames of a round carry the same timestamp, read once above.
            lend(1, mRecord->frames[i], t, 0, mRecord->key[i]);
            const size_t j = n % mPreview->frames.size();
            lend(2, mPreview->frames[j], t, 0, mPreview->key[j]);
            ++mDelivered;
        }
    }

    const Stream* mRecord;
    const Stream* mPreview;
    // Guards mTracks, which the library's calls change while the replay thread looks callbacks up.
    std::mutex mLock;
    std::map<uint32_t, TrackCb> mTracks;
    std::atomic<bool> mRunning{false};
    std::thread mThread;
    std::atomic<uint64_t> mDelivered{0};
    std::atomic<pid_t> mTid{0};
    uint32_t mNextId = 1;
    CpuMeter mCallbacks;
};

// What /proc says about one thread.
struct ThreadTimes {
    std::string name;
    long long ticks = 0;      // utime + stime
    long long runNs = 0;      // time on a CPU (schedstat)
    long long minorFaults = 0;
};

// The figures count from each thread's start, so one sample says little; measure() takes two and
// subtracts them by thread id.
std::map<pid_t, ThreadTimes> sampleThreads() {
    std::map<pid_t, ThreadTimes> out;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream statFile(base + "/stat");
        std::string stat;
        std::getline(statFile, stat);
        // A thread name may itself hold spaces or parentheses, so it is cut between the first
        // opening and the last closing one, and the fields are counted from there.
        const size_t open = stat.find('('), close = stat.rfind(')');
        // A thread can end between the listing and the read; its line is then empty and it is
        // skipped.
        if (open == std::string::npos || close == std::string::npos) continue;
        ThreadTimes t;
        t.name = stat.substr(open + 1, close - open - 1);
        // Fields after the name: 3 state ... 10 minflt, 14 utime, 15 stime.
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        std::string word;
        while (fields >> word) f.push_back(word);
        if (f.size() < 13) continue;
        // f[0] is field 3, so field n is f[n - 3]: minflt, field 10, is f[7], and utime and stime,
        // 14 and 15, are f[11] and f[12]. Hence the 13 words asked for above.
        t.minorFaults = std::stoll(f[7]);
        t.ticks = std::stoll(f[11]) + std::stoll(f[12]);
        std::ifstream sched(base + "/schedstat");
        // The first number in schedstat is the time on a CPU in nanoseconds; runNs stays 0 if the
        // file cannot be read.
        sched >> t.runNs;
        out[static_cast<pid_t>(std::stol(e->d_name))] = t;
    }
    closedir(dir);
    return out;
}

struct Options {
    double seconds = 20;
    std::string keep;
};

int measure(const Options& opt) {
    const std::string setting = allocatorSettingName();
    const BenchTempDir folder("record_path_bench");
    if (folder.path().empty()) {
        std::fprintf(stderr, "record_path_bench: cannot make a folder under the temporary directory\n");
        return 1;
    }
    const std::string& dir = folder.path();
    std::printf("pre-encoding the streams...\n");
    std::fflush(stdout);
    const Stream record = encode(dir, "record", 3840, 1920, "45M", 60);
    const Stream preview = encode(dir, "preview", 640, 320, "2M", 60);
    if (record.frames.empty() || record.config.empty() || preview.frames.empty()) {
        std::fprintf(stderr, "record_path_bench: could not pre-encode the streams with ffmpeg\n");
        return 1;
    }
    size_t bytes = 0;
    for (const auto& f : record.frames) bytes += f.size();
    // The rate really reached, from the stream's size: 60 frames last 2 s, so 11250000 bytes would
    // be 45 Mbit/s.
    const double mbits = static_cast<double>(bytes) * 8 / (static_cast<double>(record.frames.size()) / 30.0) / 1e6;

    // An empty sink, so that printing log lines adds nothing to the CPU measured.
    android::log::setSink([](int, const std::string&) {});
    android::sp<ReplayingService> service = new ReplayingService(&record, &preview);
    // The simulated services are in place before the camera is made below, and are removed only
    // after its scope has ended.
    android::defaultServiceManager()->addService(android::String16(kRecorderServiceName),
                                                 android::sp<android::IBinder>(service));
    android::sp<MeteredImuService> imu = MeteredImuService::create(1000);
    imu->install();
    android::sp<vrsim::SimMicrophone> mic = vrsim::SimMicrophone::create();
    mic->install();

    std::map<pid_t, ThreadTimes> before, after;
    double wallSeconds = 0;
    uint64_t framesAtStart = 0, framesAtEnd = 0;
    int64_t intakeAtStart = 0, intakeAtEnd = 0, callbacksAtStart = 0, callbacksAtEnd = 0;
    long faultsAtStart = 0, faultsAtEnd = 0;
    int rc = 0;
    {
        tovrel::camera::VRCamera camera;
        std::atomic<uint64_t> previewBytes{0};
        camera.setPreviewCallback([&previewBytes](qmmf::BufferDescriptor& b, MetaData&) { previewBytes += b.size; });
        const std::string path = dir + "/fov.mp4";
        if (camera.startCamera() != OK ||
            camera.startFovRecording(android::String8(path.c_str()), 3840, 1920, 640, 320, true) != OK) {
            std::fprintf(stderr, "record_path_bench: the recording did not start\n");
            // Kept in rc instead of returning here, so that the services are still removed below.
            rc = 1;
        } else {
            // A second to settle (first blocks, writer threads), then measure.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // The counters are read in the same order at both ends of the window, so the span
            // between the two readings of each is nearly the same.
            before = sampleThreads();
            intakeAtStart = imu->intake().totalNs();
            callbacksAtStart = service->callbacks().totalNs();
            faultsAtStart = imu->intake().faults() + service->callbacks().faults();
            framesAtStart = service->framesDelivered();
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
            after = sampleThreads();
            intakeAtEnd = imu->intake().totalNs();
            callbacksAtEnd = service->callbacks().totalNs();
            faultsAtEnd = imu->intake().faults() + service->callbacks().faults();
            framesAtEnd = service->framesDelivered();
            // The time that really passed, which may be longer than opt.seconds; every rate below
            // is divided by it.
            wallSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
            // Stopping comes after the last reading, so that finishing the file is not counted in
            // the figures.
            camera.stopRecording();
            camera.stopCamera();
            if (!opt.keep.empty()) runCommand("cp " + path + " " + opt.keep + "/");
        }
        std::printf("\n== allocator: %s ==\n", setting.c_str());
        // The frames are those of the window, but the preview bytes are the total since the
        // recording started, the settling second included.
        std::printf("recorded %.1f s, %llu frames at 30 fps; record stream %.1f Mbit/s (%zu B/frame), preview %llu B\n",
                    wallSeconds, static_cast<unsigned long long>(framesAtEnd - framesAtStart), mbits,
                    bytes / record.frames.size(), static_cast<unsigned long long>(previewBytes.load()));
    }
    imu->uninstall();
    mic->uninstall();
    android::defaultServiceManager()->removeService(android::String16(kRecorderServiceName));
    if (rc != 0) return rc;

    // On Linux the main thread's id equals the process id, so this finds the bench's own row.
    const pid_t self = getpid();
    const pid_t replay = service->replayTid();
    const long hz = sysconf(_SC_CLK_TCK);
    std::printf("%-7s %-18s %12s %12s %12s\n", "tid", "thread", "%core(stat)", "%core(run)", "minflt/s");
    // Library + writer: the writer's threads, the camera's event thread and,
    // metered apart, the library's record and preview callbacks (on the
    // replaying service's thread, which also paces and builds the
    // deliveries) and the CAMM source's intake (on the IMU service's thread).
    // Outside it: the AAC encoder (on the camera's looper) and the services'
    // own work.
    double allStat = 0, allRun = 0, allFaults = 0, coreRun = 0, coreFaults = 0;
    for (const auto& kv : after) {
        // A thread that started within the window has no first reading to subtract and is left
        // out, as is one that ended before the second sample.
        auto b = before.find(kv.first);
        if (b == before.end()) continue;
        // With 100 ticks a second, 40 ticks in 20 s are 0.4 s of CPU, or 2% of one core. Ticks are
        // coarse, which is why schedstat is shown beside them.
        const double statPct = 100.0 * static_cast<double>(kv.second.ticks - b->second.ticks) / hz / wallSeconds;
        // 1e-7 is 100 percent over 1e9 ns: 200000000 ns in 20 s give 1%.
        const double runPct = 1e-7 * static_cast<double>(kv.second.runNs - b->second.runNs) / wallSeconds;
        const double flt = static_cast<double>(kv.second.minorFaults - b->second.minorFaults) / wallSeconds;
        const std::string& name = kv.second.name;
        const bool writer = name.rfind("mp4-", 0) == 0;
        // The kernel keeps 15 characters of a thread name, so the comparison must use the name cut
        // to that length, final underscore included.
        const bool library = writer || name == "vrcamera_event_";
        // The order matters: mp4-sync also passes the writer test, so it has to be asked first.
        // The last label is what remains when no test matches.
        const char* role = kv.first == self                 ? "  (bench main)"
                           : kv.first == replay             ? "  (replaying service; callbacks below)"
                           : name == "mp4-sync"             ? "  (MP4 writer: fragment syncs)"
                           : writer                         ? "  (MP4 writer: track reader)"
                           : name == "vrcamera_event_"      ? "  (camera events)"
                           : name == "vrcamera_looper"      ? "  (AAC encoder)"
                                                            : "  (simulated IMU service; CAMM intake below)";
        std::printf("%-7d %-18s %11.2f%% %11.2f%% %12.1f%s\n", kv.first, name.c_str(), statPct, runPct, flt, role);
        // The bench's own thread is printed but left out of all the sums.
        if (kv.first == self) continue;
        allStat += statPct;
        allRun += runPct;
        allFaults += flt;
        if (library) {
            coreRun += runPct;
            coreFaults += flt;
        }
    }
    const double intakePct = 1e-7 * static_cast<double>(intakeAtEnd - intakeAtStart) / wallSeconds;
    const double callbacksPct = 1e-7 * static_cast<double>(callbacksAtEnd - callbacksAtStart) / wallSeconds;
    // From the two service threads only the metered share is added here, while allRun takes in the
    // whole of both.
    coreRun += intakePct + callbacksPct;
    coreFaults += static_cast<double>(faultsAtEnd - faultsAtStart) / wallSeconds;
    std::printf("record and preview callbacks on the service's thread: %.2f%% of one core\n", callbacksPct);
    std::printf("CAMM intake on the IMU service's thread: %.2f%% of one core\n", intakePct);
    std::printf("library + writer (callbacks, writer threads, events, CAMM intake): %.2f%% of one core, "
                "%.1f minor faults/s\n",
                coreRun, coreFaults);
    std::printf("every thread but the bench's: %.2f%% (stat %.2f%%), %.1f minor faults/s\n", allRun, allStat,
                allFaults);
    // The goal is only printed: missing it does not change the return value.
    std::printf("goal: library + writer <= 1%% of one core%s\n", coreRun > 1.0 ? "  (over the goal)" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last without its value fails this test and ends in the usage message.
        if (a == "--seconds" && i + 1 < argc) {
            opt.seconds = std::atof(argv[++i]);
        } else if (a == "--keep" && i + 1 < argc) {
            opt.keep = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--keep DIR]\n", argv[0]);
            return 2;
        }
    }
    // atof gives 0 for text that is no number, so that case falls back to the default as well.
    if (opt.seconds <= 0) opt.seconds = 20;
    // measure() runs to its end first, since it is an argument of this call; the rerun helper
    // receives its result along with the command line.
    return rerunWithAllocatorSetting(argc, argv, measure(opt));
}
