// vrcam live: a live stream, counted or sent as MPEG-TS, with a bit-rate
// change halfway.
#include "Commands.h"
#include "Console.h"
#include "Controls.h"
#include "ExitCode.h"
#include "Session.h"
#include "TsOutput.h"

#include <chrono>
#include <cinttypes>
#include <memory>

namespace vrcam {
namespace {

using Clock = std::chrono::steady_clock;

double kbitPerSecond(uint64_t bytes, Clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    return s > 0 ? static_cast<double>(bytes) * 8 / 1000 / s : 0;
}

}  // namespace

Outcome runLiveStream(Session& s, const LiveJob& job, LiveReport* report) {
    tovrel::camera::VRCamera& cam = s.camera();
    std::unique_ptr<TsOutput> ts;
    if (!job.output.empty()) {
        if (TsOutput::isFile(job.output)) clearOutputPath(job.output);
        if (job.output.rfind("tcp://", 0) == 0) say("waiting for a viewer at %s", job.output.c_str());
        std::string error;
        ts = TsOutput::open(job.output, &error);
        if (!ts && interrupted()) {
            say("interrupted before the stream started");
            return Outcome::kInterrupted;
        }
        if (!ts) {
            fail("%s", error.c_str());
            return Outcome::kFailed;
        }
    }
    BufferCounter video, audio, preview;
    TsOutput* out = ts.get();
    cam.setLiveStreamCallback(
        [&video, out](qmmf::BufferDescriptor& b, qmmf::recorder::MetaData& m) {
            video.count(b);
            if (out) out->video(b, m);
        },
        [&audio, out](qmmf::BufferDescriptor& b, qmmf::recorder::MetaData&) {
            audio.count(b);
            if (out) out->audio(b);
        });
    cam.setPreviewCallback(preview.callback());
    cam.setLiveBitrate(job.bitrate);
    say("live stream %dx%d with a %dx%d preview%s%s", job.size.width, job.size.height, job.preview.width,
        job.preview.height, out ? " -> MPEG-TS " : "", out ? job.output.c_str() : "");
    android::status_t st = cam.startLiveStream(job.size.width, job.size.height, job.preview.width, job.preview.height);
    if (st != android::OK) {
        fail("startLiveStream failed (status %d)", st);
        cam.setLiveStreamCallback(tovrel::camera::BufferCallback(), tovrel::camera::BufferCallback());
        cam.setPreviewCallback(tovrel::camera::BufferCallback());
        return Outcome::kFailed;
    }
    const Clock::time_point start = Clock::now();
    bool whole = runFor(job.seconds > 0 ? job.seconds / 2 : 0);
    const Clock::time_point change = Clock::now();
    const uint64_t bytesBefore = video.bytes.load();
    if (whole) {
        cam.setDynamicLiveBitrate(job.newBitrate);
        say("  bit rate set to %u bit/s after %" PRIu64 " video buffers", job.newBitrate, video.buffers.load());
        whole = runFor(job.seconds / 2);
    }
    if (!whole) say("interrupted: stopping the live stream");
    st = cam.stopLiveStream();
    const Clock::time_point end = Clock::now();
    cam.setLiveStreamCallback(tovrel::camera::BufferCallback(), tovrel::camera::BufferCallback());
    cam.setPreviewCallback(tovrel::camera::BufferCallback());
    std::string streamError;
    const bool streamed = !ts || ts->finish(&streamError);
    if (st != android::OK) {
        fail("stopLiveStream failed (status %d)", st);
        return Outcome::kFailed;
    }
    report->videoBuffers = video.buffers.load();
    report->audioBuffers = audio.buffers.load();
    const uint64_t bytesAfter = video.bytes.load() - bytesBefore;
    say("  live video: %" PRIu64 " buffers (%s); measured %.0f kbit/s before the change, %.0f kbit/s after",
        report->videoBuffers, megabytes(video.bytes.load()).c_str(), kbitPerSecond(bytesBefore, change - start),
        kbitPerSecond(bytesAfter, end - change));
    say("  live audio: %" PRIu64 " buffers (%s); preview: %" PRIu64 " buffers", report->audioBuffers,
        megabytes(audio.bytes.load()).c_str(), preview.buffers.load());
    if (ts) {
        if (!streamed) {
            fail("the MPEG-TS output %s failed: %s", job.output.c_str(), streamError.c_str());
            return Outcome::kFailed;
        }
        say("  MPEG-TS: %" PRIu64 " packets sent to %s", ts->packetsWritten(), job.output.c_str());
    }
    if (report->videoBuffers == 0 || report->audioBuffers == 0) {
        fail("the live stream delivered no %s", report->videoBuffers == 0 ? "video" : "audio");
        return Outcome::kFailed;
    }
    return whole ? Outcome::kDone : Outcome::kInterrupted;
}

void addLiveCommand(CLI::App& app, CommandRun* run) {
    struct Options {
        std::string output, previewText;
        long long bitrate = 0, newBitrate = 8000000;
        LengthOption length;
        SizeOption size;
        Controls controls;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand(
        "live", "run a live stream (H.264 and AAC): counted, or as MPEG-TS to udp://HOST:PORT, tcp://HOST:PORT "
                "(vrcam listens), FILE.ts or - (standard output); halfway the bit rate changes to --new-bitrate");
    cmd->add_option("-o,--output", o->output, "udp://HOST:PORT, tcp://HOST:PORT, FILE.ts or -")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                return TsOutput::isTarget(v) ? "" : "must be udp://HOST:PORT, tcp://HOST:PORT, a .ts file or - (not \"" + v + "\")";
            },
            "TARGET"));
    o->length.add(cmd);
    o->size.add(cmd, "the video (default 1920x960)", kMaxTrackSide);
    cmd->add_option("--preview", o->previewText, "preview track size WxH (default 640x320)")
        ->check(evenSize(kMaxTrackSide, false));
    cmd->add_option("--bitrate", o->bitrate, "video bit rate at the start in bit/s (default 45000000)")
        ->check(wholeNumber(kMinBitrate, kMaxBitrate, "bit/s"));
    cmd->add_option("--new-bitrate", o->newBitrate, "video bit rate from halfway on (default 8000000)")
        ->check(wholeNumber(kMinBitrate, kMaxBitrate, "bit/s"));
    o->controls.add(cmd);
    cmd->callback([o, run] {
        *run = [o]() -> int {
            LiveJob job;
            job.output = o->output;
            if (job.output == "-") sayOnStderr();
            job.seconds = o->length.resolve(job.seconds);
            job.size = o->size.resolve(job.size);
            if (!o->previewText.empty()) job.preview = parseSize(o->previewText);
            job.bitrate = static_cast<unsigned>(o->bitrate);
            job.newBitrate = static_cast<unsigned>(o->newBitrate);
            if (TsOutput::isFile(job.output) && !checkOutputPath(job.output)) return kExitFailed;
            Session s;
            if (!s.open()) return kExitFailed;
            o->controls.apply(s.camera());
            LiveReport report;
            const Outcome outcome = runLiveStream(s, job, &report);
            return exitCodeOf(outcome, s.close());
        };
    });
}

}  // namespace vrcam
