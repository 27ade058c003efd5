// vrcam: the camera program of this machine. It installs the simulated
// 360 camera, drives one VRCamera through the library's public operations
// and says what it does.
#include <VRCamera.h>
#include <log/log.h>
#include <sim/SimDevice.h>
#include <utils/String8.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tovrel::camera::VRCamera;

std::atomic<bool> gInterrupted{false};

void onSignal(int) { gInterrupted = true; }

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::printf("vrcam: ");
    std::vprintf(fmt, ap);
    std::printf("\n");
    std::fflush(stdout);
    va_end(ap);
}

void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "vrcam: error: ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
}

const char* kUsage =
    "usage: vrcam [--verbose] COMMAND [OPTIONS]\n"
    "\n"
    "Drives the 360 camera (here: the simulated device of this machine).\n"
    "\n"
    "commands:\n"
    "  demo --out DIR [--seconds N]\n"
    "        start the camera; a FOV recording with preview (DIR/fov.mp4), a plain\n"
    "        (DIR/plain.mp4) and a PPD recording (DIR/ppd.mp4); a still capture\n"
    "        (DIR/pano.jpg); a short live stream with a bit-rate change; stop the\n"
    "        camera and print a summary\n"
    "  record [--mode plain|fov|ppd] [--seconds N] [--size WxH] [--preview WxH] OUT.mp4\n"
    "        record an MP4 file (H.264, AAC and the CAMM motion track);\n"
    "        defaults: fov, 3 s, 1920x960, preview 640x320 (--preview 0x0: none)\n"
    "  capture [--size WxH] OUT.jpg\n"
    "        take one 360 still picture (default 6032x3016) with EXIF data\n"
    "  live [--seconds N] [--size WxH] [--bitrate BPS] [--new-bitrate BPS]\n"
    "        run a live stream and count its video and audio buffers; halfway the\n"
    "        bit rate changes to --new-bitrate (default 8000000)\n"
    "  help\n"
    "\n"
    "--verbose also prints the library's debug log lines. Ctrl-C ends a\n"
    "recording or stream early and still finishes its file.\n";

// --- command line --------------------------------------------------------------

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    std::string error;
};

Args parseArgs(int argc, char** argv, int first, const std::vector<std::string>& known) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            std::string value;
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                a.error = "option " + arg + " needs a value";
                return a;
            }
            if (std::find(known.begin(), known.end(), arg) == known.end()) {
                a.error = "unknown option " + arg;
                return a;
            }
            a.options[arg] = value;
        } else {
            a.positional.push_back(arg);
        }
    }
    return a;
}

bool parseSize(const std::string& text, int* w, int* h, bool allowZero = false) {
    int width = 0, height = 0;
    char x = 0, extra = 0;
    if (std::sscanf(text.c_str(), "%d%c%d%c", &width, &x, &height, &extra) != 3 || (x != 'x' && x != 'X')) {
        return false;
    }
    if (allowZero && width == 0 && height == 0) {
        *w = *h = 0;
        return true;
    }
    if (width < 16 || height < 16 || width > 8192 || height > 8192 || (width % 2) || (height % 2)) return false;
    *w = width;
    *h = height;
    return true;
}

bool parsePositive(const std::string& text, long long max, long long* out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end || v <= 0 || v > max) return false;
    *out = v;
    return true;
}

// --- the camera ------------------------------------------------------------------

struct Counter {
    std::atomic<uint64_t> buffers{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> configs{0};
    tovrel::camera::BufferCallback callback() {
        return [this](qmmf::BufferDescriptor& b, qmmf::recorder::MetaData&) {
            buffers.fetch_add(1);
            bytes.fetch_add(b.size);
            if (b.flag & qmmf::kFlagCodecConfig) configs.fetch_add(1);
        };
    }
    void reset() {
        buffers = 0;
        bytes = 0;
        configs = 0;
    }
};

std::string megabytes(uintmax_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.2f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

// Waits `seconds`, or less when interrupted; true when it ran the whole time.
bool runFor(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (gInterrupted) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The simulated device and one started camera, stopped again at the end.
class Session {
public:
    bool open() {
        const android::status_t ret = mDevice.install();
        if (ret != android::OK) {
            fail("cannot install the simulated device (status %d)", ret);
            return false;
        }
        say("simulated device ready: recorder service, IMU service \"imuservice\", microphone");
        mCamera.reset(new VRCamera());
        mCamera->setCameraEventListener([](tovrel::camera::EventType type) {
            if (type == tovrel::camera::kServerDied) std::fprintf(stderr, "vrcam: the recorder service died\n");
        });
        const android::status_t st = mCamera->startCamera();
        if (st != android::OK) {
            fail("startCamera failed (status %d)", st);
            return false;
        }
        mStarted = true;
        say("camera started (combined camera of lenses 0 and 1, 30 fps)");
        return true;
    }

    bool close() {
        bool ok = true;
        if (mCamera && mStarted) {
            const android::status_t st = mCamera->stopCamera();
            if (st != android::OK) {
                fail("stopCamera failed (status %d)", st);
                ok = false;
            } else {
                say("camera stopped");
            }
            mStarted = false;
        }
        mCamera.reset();
        mDevice.uninstall();
        return ok;
    }

    ~Session() { close(); }

    VRCamera& camera() { return *mCamera; }
    vrsim::SimDevice& device() { return mDevice; }

private:
    vrsim::SimDevice mDevice;  // outlives the camera
    std::unique_ptr<VRCamera> mCamera;
    bool mStarted = false;
};

enum class Mode { kPlain, kFov, kPpd };

const char* modeName(Mode m) { return m == Mode::kPlain ? "plain" : m == Mode::kFov ? "FOV" : "PPD"; }

struct RecordOptions {
    Mode mode = Mode::kFov;
    double seconds = 3;
    int width = 1920, height = 960;
    int previewWidth = 640, previewHeight = 320;
    std::string path;
};

// One recording; false (with the reason printed) when it failed.
bool record(Session& s, const RecordOptions& o, Counter& preview) {
    VRCamera& cam = s.camera();
    const bool withPreview = o.previewWidth > 0;
    preview.reset();
    cam.setPreviewCallback(withPreview ? preview.callback() : tovrel::camera::BufferCallback());
    std::error_code ec;
    fs::remove(o.path, ec);
    if (withPreview) {
        say("%s recording %dx%d with a %dx%d preview -> %s (%.1f s)", modeName(o.mode), o.width, o.height,
            o.previewWidth, o.previewHeight, o.path.c_str(), o.seconds);
    } else {
        say("%s recording %dx%d -> %s (%.1f s)", modeName(o.mode), o.width, o.height, o.path.c_str(), o.seconds);
    }
    const android::String8 path(o.path.c_str());
    android::status_t st;
    switch (o.mode) {
        case Mode::kPlain:
            st = cam.startRecording(path, o.width, o.height, o.previewWidth, o.previewHeight, withPreview);
            break;
        case Mode::kFov:
            st = cam.startFovRecording(path, o.width, o.height, o.previewWidth, o.previewHeight, withPreview);
            break;
        default:
            st = cam.startPPDRecording(path, o.width, o.height, o.previewWidth, o.previewHeight, withPreview);
            break;
    }
    if (st != android::OK) {
        fail("starting the %s recording failed (status %d)", modeName(o.mode), st);
        return false;
    }
    if (!runFor(o.seconds)) say("interrupted: stopping the recording");
    st = cam.stopRecording();
    cam.setPreviewCallback(tovrel::camera::BufferCallback());
    if (st != android::OK) {
        fail("stopping the %s recording failed (status %d)", modeName(o.mode), st);
        return false;
    }
    const uintmax_t size = fs::exists(o.path, ec) ? fs::file_size(o.path, ec) : 0;
    if (size == 0) {
        fail("the recording left no file at %s", o.path.c_str());
        return false;
    }
    if (withPreview) {
        say("  %s written (%s); preview callback got %" PRIu64 " buffers (%s)", o.path.c_str(),
            megabytes(size).c_str(), preview.buffers.load(), megabytes(preview.bytes.load()).c_str());
        if (preview.buffers.load() == 0) {
            fail("the preview callback got no frames");
            return false;
        }
    } else {
        say("  %s written (%s)", o.path.c_str(), megabytes(size).c_str());
    }
    return true;
}

bool capture(Session& s, const std::string& path, int width, int height) {
    VRCamera& cam = s.camera();
    if (width > 0) cam.setCaptureParams(width, height);
    const tovrel::camera::CaptureParams p = cam.getCaptureParams();
    std::error_code ec;
    fs::remove(path, ec);
    say("still capture %dx%d (quality %d) -> %s", p.width, p.height, p.quality, path.c_str());
    std::mutex lock;
    std::condition_variable cond;
    bool done = false, written = false;
    const android::status_t st = cam.takeCapture(
        android::String8(path.c_str()),
        [&](android::String8, bool ok) {
            std::lock_guard<std::mutex> l(lock);
            done = true;
            written = ok;
            cond.notify_all();
        },
        1);
    if (st != android::OK) {
        fail("takeCapture failed (status %d)", st);
        return false;
    }
    std::unique_lock<std::mutex> l(lock);
    if (!cond.wait_for(l, std::chrono::seconds(30), [&] { return done; })) {
        fail("the picture did not arrive within 30 s");
        return false;
    }
    if (!written) {
        fail("the picture could not be written to %s", path.c_str());
        return false;
    }
    say("  %s written (%s)", path.c_str(), megabytes(fs::file_size(path, ec)).c_str());
    return true;
}

struct LiveOptions {
    double seconds = 3;
    int width = 1920, height = 960;
    int previewWidth = 640, previewHeight = 320;
    unsigned bitrate = 0;  // 0: the library's default
    unsigned newBitrate = 8000000;
};

bool live(Session& s, const LiveOptions& o, Counter& video, Counter& audio, Counter& preview) {
    VRCamera& cam = s.camera();
    video.reset();
    audio.reset();
    preview.reset();
    cam.setLiveStreamCallback(video.callback(), audio.callback());
    cam.setPreviewCallback(preview.callback());
    if (o.bitrate) cam.setLiveBitrate(o.bitrate);
    say("live stream %dx%d with a %dx%d preview (%.1f s)", o.width, o.height, o.previewWidth, o.previewHeight,
        o.seconds);
    android::status_t st = cam.startLiveStream(o.width, o.height, o.previewWidth, o.previewHeight);
    if (st != android::OK) {
        fail("startLiveStream failed (status %d)", st);
        return false;
    }
    bool whole = runFor(o.seconds / 2);
    const uint64_t bytesBefore = video.bytes.load();
    const uint64_t buffersBefore = video.buffers.load();
    if (whole) {
        cam.setDynamicLiveBitrate(o.newBitrate);
        say("  bit rate changed to %u bit/s after %" PRIu64 " video buffers", o.newBitrate, buffersBefore);
        whole = runFor(o.seconds / 2);
    }
    if (!whole) say("interrupted: stopping the live stream");
    st = cam.stopLiveStream();
    cam.setLiveStreamCallback(tovrel::camera::BufferCallback(), tovrel::camera::BufferCallback());
    cam.setPreviewCallback(tovrel::camera::BufferCallback());
    if (st != android::OK) {
        fail("stopLiveStream failed (status %d)", st);
        return false;
    }
    say("  live video: %" PRIu64 " buffers (%s, %s before the change, %s after)", video.buffers.load(),
        megabytes(video.bytes.load()).c_str(), megabytes(bytesBefore).c_str(),
        megabytes(video.bytes.load() - bytesBefore).c_str());
    say("  live audio: %" PRIu64 " buffers (%s); preview: %" PRIu64 " buffers", audio.buffers.load(),
        megabytes(audio.bytes.load()).c_str(), preview.buffers.load());
    if (video.buffers.load() == 0 || audio.buffers.load() == 0) {
        fail("the live stream delivered no %s", video.buffers.load() == 0 ? "video" : "audio");
        return false;
    }
    return true;
}

// --- commands ------------------------------------------------------------------------

int cmdDemo(int argc, char** argv, int first) {
    Args a = parseArgs(argc, argv, first, {"--out", "--seconds"});
    if (!a.error.empty() || !a.positional.empty() || !a.options.count("--out")) {
        fail("%s", a.error.empty() ? "demo needs --out DIR and nothing else" : a.error.c_str());
        return 2;
    }
    long long seconds = 3;
    if (a.options.count("--seconds") && !parsePositive(a.options["--seconds"], 600, &seconds)) {
        fail("--seconds must be a whole number from 1 to 600");
        return 2;
    }
    const fs::path out = a.options["--out"];
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec || !fs::is_directory(out)) {
        fail("cannot create the folder %s: %s", out.c_str(), ec.message().c_str());
        return 1;
    }

    Session s;
    if (!s.open()) return 1;
    Counter preview, video, audio;
    std::vector<std::pair<std::string, bool>> steps;
    const double secs = static_cast<double>(seconds);

    RecordOptions fov;
    fov.mode = Mode::kFov;
    fov.seconds = secs;
    fov.path = (out / "fov.mp4").string();
    steps.emplace_back("FOV recording with preview", !gInterrupted && record(s, fov, preview));
    const uint64_t fovPreview = preview.buffers.load();

    RecordOptions plain = fov;
    plain.mode = Mode::kPlain;
    plain.seconds = std::max(1.0, secs - 1);
    plain.previewWidth = plain.previewHeight = 0;
    plain.path = (out / "plain.mp4").string();
    steps.emplace_back("plain recording", !gInterrupted && record(s, plain, preview));

    RecordOptions ppd = plain;
    ppd.mode = Mode::kPpd;
    ppd.path = (out / "ppd.mp4").string();
    steps.emplace_back("PPD recording", !gInterrupted && record(s, ppd, preview));

    steps.emplace_back("still capture", !gInterrupted && capture(s, (out / "pano.jpg").string(), 0, 0));

    LiveOptions lo;
    lo.seconds = secs;
    steps.emplace_back("live stream", !gInterrupted && live(s, lo, video, audio, preview));

    const bool closed = s.close();
    steps.emplace_back("camera stop", closed);

    std::printf("\nsummary\n");
    bool ok = true;
    for (const auto& step : steps) {
        std::printf("  %-28s %s\n", step.first.c_str(), step.second ? "ok" : "FAILED");
        ok = ok && step.second;
    }
    std::printf("  preview frames during FOV    %" PRIu64 "\n", fovPreview);
    std::printf("  live video / audio buffers   %" PRIu64 " / %" PRIu64 "\n", video.buffers.load(),
                audio.buffers.load());
    std::printf("files in %s:\n", fs::absolute(out).c_str());
    for (const char* name : {"fov.mp4", "plain.mp4", "ppd.mp4", "pano.jpg"}) {
        const fs::path p = out / name;
        if (fs::exists(p, ec)) {
            std::printf("  %-10s %s\n", name, megabytes(fs::file_size(p, ec)).c_str());
        } else {
            std::printf("  %-10s missing\n", name);
        }
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}

int cmdRecord(int argc, char** argv, int first) {
    Args a = parseArgs(argc, argv, first, {"--mode", "--seconds", "--size", "--preview"});
    if (!a.error.empty() || a.positional.size() != 1) {
        fail("%s", a.error.empty() ? "record needs exactly one OUT.mp4" : a.error.c_str());
        return 2;
    }
    RecordOptions o;
    o.path = a.positional[0];
    if (a.options.count("--mode")) {
        const std::string m = a.options["--mode"];
        if (m == "plain") o.mode = Mode::kPlain;
        else if (m == "fov") o.mode = Mode::kFov;
        else if (m == "ppd") o.mode = Mode::kPpd;
        else {
            fail("--mode must be plain, fov or ppd (not \"%s\")", m.c_str());
            return 2;
        }
    }
    long long seconds = 3;
    if (a.options.count("--seconds") && !parsePositive(a.options["--seconds"], 3600, &seconds)) {
        fail("--seconds must be a whole number from 1 to 3600");
        return 2;
    }
    o.seconds = static_cast<double>(seconds);
    if (a.options.count("--size") && !parseSize(a.options["--size"], &o.width, &o.height)) {
        fail("--size must be WxH with even numbers from 16 to 8192 (not \"%s\")", a.options["--size"].c_str());
        return 2;
    }
    if (a.options.count("--preview") &&
        !parseSize(a.options["--preview"], &o.previewWidth, &o.previewHeight, true)) {
        fail("--preview must be WxH with even numbers from 16 to 8192, or 0x0 for none");
        return 2;
    }
    const fs::path parent = fs::absolute(o.path).parent_path();
    if (!fs::is_directory(parent)) {
        fail("the folder %s does not exist", parent.c_str());
        return 1;
    }
    Session s;
    if (!s.open()) return 1;
    Counter preview;
    const bool ok = record(s, o, preview);
    return s.close() && ok ? 0 : 1;
}

int cmdCapture(int argc, char** argv, int first) {
    Args a = parseArgs(argc, argv, first, {"--size"});
    if (!a.error.empty() || a.positional.size() != 1) {
        fail("%s", a.error.empty() ? "capture needs exactly one OUT.jpg" : a.error.c_str());
        return 2;
    }
    int w = 0, h = 0;
    if (a.options.count("--size") && !parseSize(a.options["--size"], &w, &h)) {
        fail("--size must be WxH with even numbers from 16 to 8192");
        return 2;
    }
    const fs::path parent = fs::absolute(a.positional[0]).parent_path();
    if (!fs::is_directory(parent)) {
        fail("the folder %s does not exist", parent.c_str());
        return 1;
    }
    Session s;
    if (!s.open()) return 1;
    const bool ok = capture(s, a.positional[0], w, h);
    return s.close() && ok ? 0 : 1;
}

int cmdLive(int argc, char** argv, int first) {
    Args a = parseArgs(argc, argv, first, {"--seconds", "--size", "--bitrate", "--new-bitrate"});
    if (!a.error.empty() || !a.positional.empty()) {
        fail("%s", a.error.empty() ? "live takes no file" : a.error.c_str());
        return 2;
    }
    LiveOptions o;
    long long v = 0;
    if (a.options.count("--seconds")) {
        if (!parsePositive(a.options["--seconds"], 3600, &v)) {
            fail("--seconds must be a whole number from 1 to 3600");
            return 2;
        }
        o.seconds = static_cast<double>(v);
    }
    if (a.options.count("--size") && !parseSize(a.options["--size"], &o.width, &o.height)) {
        fail("--size must be WxH with even numbers from 16 to 8192");
        return 2;
    }
    for (const char* key : {"--bitrate", "--new-bitrate"}) {
        if (!a.options.count(key)) continue;
        if (!parsePositive(a.options[key], 200000000, &v)) {
            fail("%s must be a bit rate from 1 to 200000000 bit/s", key);
            return 2;
        }
        (std::strcmp(key, "--bitrate") == 0 ? o.bitrate : o.newBitrate) = static_cast<unsigned>(v);
    }
    Session s;
    if (!s.open()) return 1;
    Counter video, audio, preview;
    const bool ok = live(s, o, video, audio, preview);
    return s.close() && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool verbose = false;
    while (first < argc && std::strcmp(argv[first], "--verbose") == 0) {
        verbose = true;
        ++first;
    }
    // The platform log: warnings and errors on standard error; debug
    // progress only when asked for.
    android::log::setSink([verbose](int prio, const std::string& text) {
        if (verbose || prio >= ANDROID_LOG_WARN) std::fprintf(stderr, "log: %s\n", text.c_str());
    });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    if (first >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string cmd = argv[first];
    ++first;
    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "demo") return cmdDemo(argc, argv, first);
    if (cmd == "record") return cmdRecord(argc, argv, first);
    if (cmd == "capture") return cmdCapture(argc, argv, first);
    if (cmd == "live") return cmdLive(argc, argv, first);
    fail("unknown command \"%s\" (try: vrcam help)", cmd.c_str());
    return 2;
}
