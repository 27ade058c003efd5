// vrcam record: one MP4 recording in one of the three modes.
#include "Commands.h"
#include "Console.h"
#include "Controls.h"
#include "ExitCode.h"
#include "RecordedLength.h"
#include "RecordingRoom.h"
#include "RecordingStatus.h"
#include "Session.h"
#include "TimingFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

namespace vrcam {
namespace {

namespace fs = std::filesystem;
using tovrel::camera::VRCamera;

// The preview track's encoded stream written as it comes (parameter sets
// first): a raw H.264 or HEVC file that players open.
class RawStreamFile {
public:
    bool open(const std::string& path) {
        mFile = std::fopen(path.c_str(), "wb");
        if (!mFile) fail("cannot write %s: %s", path.c_str(), std::strerror(errno));
        return mFile != nullptr;
    }
    tovrel::camera::BufferCallback callback(BufferCounter& counter) {
        return [this, &counter](qmmf::BufferDescriptor& b, qmmf::recorder::MetaData&) {
            counter.count(b);
            std::lock_guard<std::mutex> l(mLock);
            if (mFile && b.size && std::fwrite(b.data, 1, b.size, mFile) != b.size) mFailed = true;
        };
    }
    // Closes the file; false when a write failed.
    bool close() {
        std::lock_guard<std::mutex> l(mLock);
        if (!mFile) return !mFailed;
        if (std::fclose(mFile) != 0) mFailed = true;
        mFile = nullptr;
        return !mFailed;
    }
    ~RawStreamFile() { close(); }

private:
    std::mutex mLock;
    std::FILE* mFile = nullptr;
    bool mFailed = false;
};

android::status_t startIn(VRCamera& cam, const RecordJob& job) {
    const android::String8 path(job.path.c_str());
    const bool withPreview = job.preview.width > 0;
    const int pw = job.preview.width, ph = job.preview.height;
    switch (job.mode) {
        case RecordMode::kPlain:
            return cam.startRecording(path, job.size.width, job.size.height, pw, ph, withPreview);
        case RecordMode::kFov:
            return cam.startFovRecording(path, job.size.width, job.size.height, pw, ph, withPreview);
        default:
            return cam.startPPDRecording(path, job.size.width, job.size.height, pw, ph, withPreview);
    }
}

// The settings and listeners of the job that go to the camera object
// before the start (every per-recording setting of the library belongs here).
void prepareRecording(VRCamera& cam, const RecordJob& job, RecordedLength& length, TimingFile* timing) {
    cam.setMp4Bitrate(job.bitrate);
    cam.setPreviewVideoFormat(job.previewFormat);
    cam.setRecordingProjection(job.projection);
    cam.setRecordFrameListener(length.listener(timing ? timing->listener() : nullptr));
}

enum class Wait { kWhole, kInterrupted, kFileFailed, kNoFrames };

// A camera that delivers no frame for this long has stopped.
constexpr auto kFrameWait = std::chrono::seconds(10);
// A recording starts only when its file has room for this many seconds.
constexpr int kMinRoomSeconds = 3;

uint64_t videoBitrateOf(const RecordJob& job) { return job.bitrate ? job.bitrate : kDefaultRecordBitrate; }

// How long the room left lasts at the rate the file grows (the asked bit
// rate until a second of it is written); negative when it is not known.
double roomSeconds(const RecordJob& job, const tovrel::camera::RecordingStats& stats) {
    const Room room = roomFor(job.path, stats.bytesWritten);
    if (room.bytes == UINT64_MAX) return -1;
    const double perSecond = stats.videoDurationUs >= 1000000
                                 ? static_cast<double>(stats.bytesWritten) * 1e6 / static_cast<double>(stats.videoDurationUs)
                                 : static_cast<double>(recordingBytesPerSecond(videoBitrateOf(job)));
    return perSecond > 0 ? static_cast<double>(room.bytes) / perSecond : -1;
}

// Refuses (said why) a recording whose file could not hold its first few
// seconds: it would keep nothing. An old file about to be replaced counts
// as room.
bool checkRoom(const RecordJob& job) {
    struct stat old {};
    const bool replaced = ::lstat(job.path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1;
    const Room room = roomFor(job.path, 0, replaced ? static_cast<uint64_t>(old.st_size) : 0);
    const uint64_t bitrate = videoBitrateOf(job);
    const uint64_t needed = recordingBytesPerSecond(bitrate) * kMinRoomSeconds;
    if (room.bytes >= needed) return true;
    fail("not enough room for %s: %s %s, and %d s at %.1f Mbit/s take %s (%s or lower --bitrate)", job.path.c_str(),
         room.bySizeLimit ? "the file size limit leaves" : "its disk has", megabytes(room.bytes).c_str(),
         kMinRoomSeconds, static_cast<double>(bitrate) / 1e6, megabytes(needed).c_str(),
         room.bySizeLimit ? "raise the limit" : "free some space");
    return false;
}

// The recording runs until its video is as long as asked, counted from
// the first frame posted to the file (the camera takes a while to deliver
// it). Meanwhile the timing lines are written out as they come, the
// progress line is refreshed twice a second on a terminal, and a failed
// file or a camera that delivers nothing ends the wait at once (said here,
// once).
Wait waitWhileRecording(Session& s, const RecordJob& job, const RecordedLength& length, TimingFile* timing) {
    const auto waitStart = std::chrono::steady_clock::now();
    auto nextProgress = waitStart + std::chrono::milliseconds(500);
    for (;;) {
        if (interrupted()) return Wait::kInterrupted;
        if (s.takeRecordingError()) {
            fail("recording error: the file %s could not be written; stopping the recording", job.path.c_str());
            return Wait::kFileFailed;
        }
        if (job.seconds > 0 && length.reached(job.seconds)) return Wait::kWhole;
        // Counted from the start call's return at the earliest (it may be slow).
        if (length.sinceLastFrame() >= kFrameWait && std::chrono::steady_clock::now() - waitStart >= kFrameWait) {
            fail("the camera delivered no video frame for %lld s (%.1f s recorded); stopping the recording",
                 static_cast<long long>(kFrameWait.count()), length.seconds());
            return Wait::kNoFrames;
        }
        if (timing) timing->flush();
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextProgress && progressOnTerminal()) {
            nextProgress = now + std::chrono::milliseconds(500);
            const tovrel::camera::RecordingStats stats = s.camera().getRecordingStats();
            showProgress(progressLine(stats, length.seconds(), roomSeconds(job, stats)));
        }
        length.waitForFrame(std::chrono::milliseconds(20));
    }
}

// What the finished recording holds, said after the stop; kFailed when the
// file or the preview stream is missing.
Outcome reportRecording(const RecordJob& job, const BufferCounter& preview, bool previewWritten) {
    std::error_code ec;
    const uintmax_t size = fs::is_regular_file(job.path, ec) ? fs::file_size(job.path, ec) : 0;
    if (size == 0) {
        fail("the recording left no file at %s", job.path.c_str());
        return Outcome::kFailed;
    }
    if (job.preview.width > 0) {
        say("  %s written (%s); preview callback got %" PRIu64 " buffers (%s)", job.path.c_str(),
            megabytes(size).c_str(), preview.buffers.load(), megabytes(preview.bytes.load()).c_str());
        if (preview.buffers.load() == 0) {
            fail("the preview callback got no frames");
            return Outcome::kFailed;
        }
    } else {
        say("  %s written (%s)", job.path.c_str(), megabytes(size).c_str());
    }
    if (!job.previewOut.empty()) {
        if (!previewWritten) {
            fail("writing the preview stream to %s failed", job.previewOut.c_str());
            return Outcome::kFailed;
        }
        say("  preview stream written to %s", job.previewOut.c_str());
    }
    return Outcome::kDone;
}

// Whether two output paths name one file (also when neither exists yet).
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

void sayStart(const RecordJob& job) {
    char length[32] = "until Ctrl-C";
    if (job.seconds > 0) std::snprintf(length, sizeof(length), "%.1f s", job.seconds);
    if (job.preview.width > 0) {
        say("%s recording %dx%d with a %dx%d preview -> %s (%s)", modeName(job.mode), job.size.width,
            job.size.height, job.preview.width, job.preview.height, job.path.c_str(), length);
    } else {
        say("%s recording %dx%d -> %s (%s)", modeName(job.mode), job.size.width, job.size.height, job.path.c_str(),
            length);
    }
}

}  // namespace

const char* modeName(RecordMode m) { return m == RecordMode::kPlain ? "plain" : m == RecordMode::kFov ? "FOV" : "PPD"; }

Outcome recordFile(Session& s, const RecordJob& job, BufferCounter& preview) {
    VRCamera& cam = s.camera();
    const bool withPreview = job.preview.width > 0;
    preview.reset();
    if (!checkRoom(job)) return Outcome::kFailed;  // before any file is touched
    RawStreamFile previewFile;
    if (!job.previewOut.empty()) {
        clearOutputPath(job.previewOut);
        if (!previewFile.open(job.previewOut)) return Outcome::kFailed;
        cam.setPreviewCallback(previewFile.callback(preview));
    } else {
        cam.setPreviewCallback(withPreview ? preview.callback() : tovrel::camera::BufferCallback());
    }
    TimingFile timingFile;
    TimingFile* timing = nullptr;
    if (!job.timingPath.empty()) {
        clearOutputPath(job.timingPath);
        if (!timingFile.open(job.timingPath)) return Outcome::kFailed;
        timing = &timingFile;
    }
    clearOutputPath(job.path);
    RecordedLength length;
    prepareRecording(cam, job, length, timing);
    s.takeRecordingError();  // an earlier recording's report is not this one's
    sayStart(job);
    android::status_t st = startIn(cam, job);
    if (st != android::OK) {
        fail("starting the %s recording failed (status %d)", modeName(job.mode), st);
        cam.setPreviewCallback(tovrel::camera::BufferCallback());
        cam.setRecordFrameListener(nullptr);
        return Outcome::kFailed;
    }
    const Wait wait = waitWhileRecording(s, job, length, timing);
    if (wait == Wait::kInterrupted) say("interrupted: stopping the recording");
    st = cam.stopRecording();
    cam.setPreviewCallback(tovrel::camera::BufferCallback());
    cam.setRecordFrameListener(nullptr);
    const bool previewWritten = previewFile.close();
    // The report may also have come during the stop.
    const bool fileFailed = wait == Wait::kFileFailed || s.takeRecordingError();
    if (fileFailed && wait != Wait::kFileFailed) {
        fail("recording error: the file %s could not be written", job.path.c_str());
    }
    const tovrel::camera::RecordingStats stats = cam.getRecordingStats();
    // Frames lost in a failed write are the last ones posted.
    const bool timingWritten = timingFile.close(stats.writerErrors ? stats.framesWritten : UINT64_MAX);
    // A failed stop (the writer's included) fails the command; what the
    // file holds is said either way.
    if (st != android::OK) {
        fail("stopping the %s recording failed (status %d)%s", modeName(job.mode), st,
             st == android::ERROR_IO ? ": the file holds what was written before the failure" : "");
    } else if (reportRecording(job, preview, previewWritten) == Outcome::kFailed) {
        return Outcome::kFailed;
    }
    saySummary(stats);
    if (timing) say("  timing of %" PRIu64 " frames written to %s", timingFile.lines(), job.timingPath.c_str());
    if (stats.framesWritten == 0) fail("no video frame reached %s: the recording failed", job.path.c_str());
    if (st != android::OK || fileFailed || !timingWritten || stats.framesWritten == 0 || wait == Wait::kNoFrames) {
        return Outcome::kFailed;
    }
    return wait == Wait::kWhole ? Outcome::kDone : Outcome::kInterrupted;
}

void addRecordCommand(CLI::App& app, CommandRun* run) {
    struct Options {
        std::string mode = "fov", previewText, previewOut, codec = "h264";
        long long bitrate = 0;
        OutputOption output;
        LengthOption length;
        int framerate = kCameraFps;
        bool noPreview = false;
        SizeOption size;
        Controls controls;
        std::string projection = "equirect", timing;
        // Further options of a recording: here, and into RecordJob in the callback.
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand("record", "record an MP4 file (H.264, AAC and the CAMM motion track)");
    o->output.add(cmd, "the MP4 file");
    cmd->add_option("--mode", o->mode, "plain, fov or ppd (default fov)")
        ->check(CLI::IsMember({"plain", "fov", "ppd"}));
    o->length.add(cmd);
    o->size.add(cmd, "the video (default 1920x960)", kMaxTrackSide);
    cmd->add_option("--framerate", o->framerate, "frames per second (the camera records at 30)")
        ->check(wholeNumber(kCameraFps, kCameraFps, "fps"));
    cmd->add_option("--bitrate", o->bitrate, "video bit rate in bit/s (default " + std::to_string(kDefaultRecordBitrate) + ")")
        ->check(wholeNumber(kMinBitrate, kMaxBitrate, "bit/s"));
    auto* np = cmd->add_flag("--nopreview", o->noPreview, "no preview track");
    cmd->add_option("--preview", o->previewText, "preview track size WxH (default 640x320)")
        ->check(evenSize(kMaxTrackSide, true))
        ->excludes(np);
    cmd->add_option("--codec", o->codec, "codec of the preview stream: h264 or hevc (the recording is H.264)")
        ->check(CLI::IsMember({"h264", "hevc"}));
    cmd->add_option("--preview-out", o->previewOut, "also write the preview stream to FILE.h264 (or .hevc)")
        ->excludes(np);
    cmd->add_option("--projection", o->projection,
                    "equirect (default: players show the file as 360 video) or none (a flat video)")
        ->check(CLI::IsMember({"equirect", "none"}));
    cmd->add_option("--timing", o->timing,
                    "also write one CSV line per video frame written to FILE: " + std::string(TimingFile::kHeader))
        ->type_name("FILE");
    o->controls.add(cmd);
    cmd->callback([o, run] {
        *run = [o]() -> int {
            RecordJob job;
            job.path = o->output.resolve("record", "OUT.mp4");
            if (job.path.empty()) return kExitUsage;
            if (!hasExtension(job.path, {".mp4"})) {
                fail("a recording is an MP4 file: %s does not end in .mp4", job.path.c_str());
                return kExitUsage;
            }
            job.mode = o->mode == "plain" ? RecordMode::kPlain : o->mode == "ppd" ? RecordMode::kPpd : RecordMode::kFov;
            job.seconds = o->length.resolve(job.seconds);
            job.size = o->size.resolve(job.size);
            if (o->noPreview) job.preview = Size{};
            if (!o->previewText.empty()) job.preview = parseSize(o->previewText);
            job.bitrate = static_cast<unsigned>(o->bitrate);
            job.previewFormat = o->codec == "hevc" ? qmmf::VideoFormat::kHEVC : qmmf::VideoFormat::kAVC;
            job.previewOut = o->previewOut;
            if (!job.previewOut.empty()) {
                const bool hevc = job.previewFormat == qmmf::VideoFormat::kHEVC;
                if (!(hevc ? hasExtension(job.previewOut, {".hevc", ".h265"}) : hasExtension(job.previewOut, {".h264"}))) {
                    fail("--preview-out: the %s preview stream goes to a %s file (not %s)", hevc ? "HEVC" : "H.264",
                         hevc ? ".hevc" : ".h264", job.previewOut.c_str());
                    return kExitUsage;
                }
                if (job.preview.width == 0) {
                    fail("--preview-out needs a preview track (not --preview 0x0)");
                    return kExitUsage;
                }
                if (!checkOutputPath(job.previewOut)) return kExitFailed;
            }
            job.projection = o->projection == "none" ? tovrel::camera::kProjectionNone
                                                     : tovrel::camera::kProjectionEquirectangular;
            job.timingPath = o->timing;
            if (!job.timingPath.empty() && sameFile(job.timingPath, job.path)) {
                fail("--timing: the timing file cannot be the recording itself (%s)", job.path.c_str());
                return kExitUsage;
            }
            if (!job.timingPath.empty() && !checkOutputPath(job.timingPath)) return kExitFailed;
            if (!checkOutputPath(job.path)) return kExitFailed;
            Session s;
            if (!s.open()) return kExitFailed;
            o->controls.apply(s.camera());
            BufferCounter preview;
            const Outcome outcome = recordFile(s, job, preview);
            return exitCodeOf(outcome, s.close());
        };
    });
}

}  // namespace vrcam
