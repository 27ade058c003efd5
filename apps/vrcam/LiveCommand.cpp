// vrcam live: a live stream, counted or sent (MPEG-TS, FLV over RTMP, SRT,
// an RTSP server of its own), with a bit-rate change halfway.
#include "Commands.h"
#include "Console.h"
#include "Controls.h"
#include "ExitCode.h"
#include "Session.h"
#include "live/LiveSender.h"
#include "live/RtspOutput.h"

#include <chrono>
#include <cinttypes>
#include <memory>
#include <vector>

namespace vrcam {
namespace {

using Clock = std::chrono::steady_clock;

// 5000000 bytes in 5 s are 8000 kbit/s. A span of zero gives 0 in place of a division by zero.
double kbitPerSecond(uint64_t bytes, Clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    return s > 0 ? static_cast<double>(bytes) * 8 / 1000 / s : 0;
}

// The outputs of a run, opened before the camera starts.
bool openOutputs(const LiveJob& job, std::vector<std::unique_ptr<LiveOutput>>* outputs, Outcome* outcome) {
    *outcome = Outcome::kFailed;
    std::string error;
    if (!job.output.empty()) {
        LiveTarget target;
        // The option check parsed this text too but kept just the verdict; the target itself is
        // needed here.
        if (!LiveTarget::parse(job.output, &target, &error)) {
            fail("%s: %s", job.output.c_str(), error.c_str());
            return false;
        }
        // Only a file target has something to remove, and it has to go before the sender opens it.
        if (target.kind == LiveTarget::Kind::kFile) clearOutputPath(target.url);
        target.caFile = job.tlsCaFile;
        ReconnectPolicy policy;
        policy.attempts = job.reconnect;
        auto sender = std::make_unique<LiveSender>(target, LiveVideoSize{job.size.width, job.size.height}, policy);
        if (!sender->open([] { return interrupted(); }, &error)) {
            // Tells a Ctrl-C during the opening from a real failure: the first ends as
            // kInterrupted without an error line, the second keeps the kFailed set at the top.
            if (interrupted()) {
                say("interrupted before the stream started");
                *outcome = Outcome::kInterrupted;
            } else {
                fail("%s", error.c_str());
            }
            return false;
        }
        outputs->push_back(std::move(sender));
    }
    if (!job.rtsp.empty()) {
        RtspAddress where;
        if (!RtspAddress::parse(job.rtsp, &where, &error)) {
            fail("--rtsp %s: %s", job.rtsp.c_str(), error.c_str());
            return false;
        }
        // When the server does not start, a sender opened above is already in `outputs` and is
        // destroyed with that vector when runLiveStream() returns.
        auto server = startRtspOutput(where, &error);
        if (!server) {
            fail("%s", error.c_str());
            return false;
        }
        say("serving RTSP at %s", where.url().c_str());
        outputs->push_back(std::move(server));
    }
    return true;
}

// Copies the buffer's bytes into a shared packet, so several outputs can hold the same data after
// the camera's callback has returned.
LivePacketRef copyOf(const qmmf::BufferDescriptor& b, LivePacket::Kind kind, bool key) {
    auto p = std::make_shared<LivePacket>();
    p->arrival = Clock::now();
    p->kind = kind;
    p->config = (b.flag & qmmf::kFlagCodecConfig) != 0;
    // A codec configuration buffer is not marked as a key frame, even if its frame type says so.
    p->key = key && !p->config;
    p->timeUs = b.timestamp;
    const auto* data = static_cast<const uint8_t*>(b.data);
    // Reserving first leaves room for the padding behind the data, while the packet's size stays
    // that of the payload.
    p->data.reserve(b.size + kLivePacketPadding);
    p->data.assign(data, data + b.size);
    return p;
}

}  // namespace

// Opens the outputs, starts the stream, runs it in two halves with the bit-rate change between
// them, then stops, finishes the outputs and judges the result. `report` is filled after a clean
// stop; on the earlier returns it keeps its old values.
Outcome runLiveStream(Session& s, const LiveJob& job, LiveReport* report) {
    tovrel::camera::VRCamera& cam = s.camera();
    std::vector<std::unique_ptr<LiveOutput>> outputs;
    Outcome refused = Outcome::kFailed;
    if (!openOutputs(job, &outputs, &refused)) return refused;
    // The callbacks copy each buffer once and hand it to every output.
    auto offer = [&outputs](const LivePacketRef& p) {
        for (auto& o : outputs) o->offer(p);
    };
    BufferCounter video, audio, preview;
    // Without an output the buffers are counted and not copied.
    const bool sending = !outputs.empty();
    // The callbacks refer to locals of this function, so each path that returns after this point
    // first replaces them with empty ones.
    cam.setLiveStreamCallback(
        [&video, &offer, sending](qmmf::BufferDescriptor& b, qmmf::recorder::MetaData& m) {
            video.count(b);
            const bool key = m.frame_type & (qmmf::recorder::kFrameIDR | qmmf::recorder::kFrameIFrame);
            if (sending) offer(copyOf(b, LivePacket::Kind::kVideo, key));
        },
        [&audio, &offer, sending](qmmf::BufferDescriptor& b, qmmf::recorder::MetaData&) {
            audio.count(b);
            if (sending) offer(copyOf(b, LivePacket::Kind::kAudio, false));
        });
    cam.setPreviewCallback(preview.callback());
    // Set before the start; 0 leaves the library's default in force.
    cam.setLiveBitrate(job.bitrate);
    LiveTarget target;
    std::string why;
    // Parsed once more for the printed form of the target; without an output, or with RTSP alone,
    // the arrow is left out.
    const bool named = !job.output.empty() && LiveTarget::parse(job.output, &target, &why);
    say("live stream %dx%d with a %dx%d preview%s%s", job.size.width, job.size.height, job.preview.width,
        job.preview.height, named ? " -> " : "", named ? target.shown.c_str() : "");
    android::status_t st = cam.startLiveStream(job.size.width, job.size.height, job.preview.width, job.preview.height);
    if (st != android::OK) {
        fail("startLiveStream failed (status %d)", st);
        cam.setLiveStreamCallback(tovrel::camera::BufferCallback(), tovrel::camera::BufferCallback());
        cam.setPreviewCallback(tovrel::camera::BufferCallback());
        // The outputs were opened before the camera started, so they are finished here although no
        // stream came.
        for (auto& o : outputs) o->finish();
        return Outcome::kFailed;
    }
    // An output that ended for good ends the run at once.
    std::string failure;
    // Polled by runFor() while the stream runs. The reason lands in `failure`, which later tells a
    // lost output from a Ctrl-C.
    auto outputsAlive = [&outputs, &failure] {
        for (const auto& o : outputs) {
            if (o->failed(&failure)) return false;
        }
        return true;
    };
    const Clock::time_point start = Clock::now();
    // A length of 10 s runs 5 s, changes the rate and runs 5 s more. A length of 0 runs until
    // interrupted, so there is no halfway point and no change.
    bool whole = runFor(job.seconds > 0 ? job.seconds / 2 : 0, outputsAlive);
    const Clock::time_point change = Clock::now();
    // Snapshot at the change, so that each half gets its own measured rate.
    const uint64_t bytesBefore = video.bytes.load();
    // Kept apart from `whole`, which the second half overwrites; the summary needs to know whether
    // the change took place.
    const bool changed = whole;
    if (changed) {
        cam.setDynamicLiveBitrate(job.newBitrate);
        say("  bit rate set to %u bit/s after %" PRIu64 " video buffers", job.newBitrate, video.buffers.load());
        whole = runFor(job.seconds / 2, outputsAlive);
    }
    // Stays silent when an output failed, as that reason is reported further down.
    if (!whole && failure.empty()) say("interrupted: stopping the live stream");
    st = cam.stopLiveStream();
    const Clock::time_point end = Clock::now();
    // Cleared after the stop and before the outputs are finished, so no new packet is offered to
    // an output that is closing.
    cam.setLiveStreamCallback(tovrel::camera::BufferCallback(), tovrel::camera::BufferCallback());
    cam.setPreviewCallback(tovrel::camera::BufferCallback());
    bool streamed = true;
    // finish() stands left of the && so that each output is finished even after an earlier one
    // failed.
    for (auto& o : outputs) streamed = o->finish() && streamed;
    // Tested after the outputs are finished, so their ends are written even when the camera did
    // not stop properly.
    if (st != android::OK) {
        fail("stopLiveStream failed (status %d)", st);
        return Outcome::kFailed;
    }
    report->videoBuffers = video.buffers.load();
    report->audioBuffers = audio.buffers.load();
    if (changed) {
        // The rate before is the snapshot over the first half, and the rate after is the rest over
        // the second: 25000000 bytes in 5 s and 5000000 more in the next 5 s read 40000 and 8000
        // kbit/s.
        say("  live video: %" PRIu64 " buffers (%s); measured %.0f kbit/s before the change, %.0f kbit/s after",
            report->videoBuffers, megabytes(video.bytes.load()).c_str(), kbitPerSecond(bytesBefore, change - start),
            kbitPerSecond(video.bytes.load() - bytesBefore, end - change));
    } else {
        say("  live video: %" PRIu64 " buffers (%s); measured %.0f kbit/s (no bit-rate change)", report->videoBuffers,
            megabytes(video.bytes.load()).c_str(), kbitPerSecond(video.bytes.load(), end - start));
    }
    say("  live audio: %" PRIu64 " buffers (%s); preview: %" PRIu64 " buffers", report->audioBuffers,
        megabytes(audio.bytes.load()).c_str(), preview.buffers.load());
    for (const auto& o : outputs) o->summarize();
    // Comes before the interruption is considered, so a run with a broken output counts as failed
    // even after Ctrl-C. Each output that gives a reason gets its own error line.
    if (!streamed) {
        for (const auto& o : outputs) {
            std::string why;
            if (o->failed(&why)) fail("%s", why.c_str());
        }
        return Outcome::kFailed;
    }
    // A run that lacks either track is a failure, also when it was cut short. With both missing
    // the message names the video.
    if (report->videoBuffers == 0 || report->audioBuffers == 0) {
        fail("the live stream delivered no %s", report->videoBuffers == 0 ? "video" : "audio");
        return Outcome::kFailed;
    }
    return whole ? Outcome::kDone : Outcome::kInterrupted;
}

void addLiveCommand(CLI::App& app, CommandRun* run) {
    struct Options {
        std::string output, previewText, rtsp, tlsCa;
        long long bitrate = 0, newBitrate = 8000000, reconnect = 10;
        LengthOption length;
        SizeOption size;
        Controls controls;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand(
        "live", "run a live stream (H.264 and AAC): counted, sent with -o as MPEG-TS to udp://HOST:PORT, "
                "tcp://HOST:PORT (vrcam listens), FILE.ts or - (standard output), as FLV to "
                "rtmp[s]://HOST[:PORT]/APP/KEY, as MPEG-TS over srt://HOST:PORT (caller) or "
                "srt://[ADDR]:PORT?mode=listener, and/or served with --rtsp; halfway the bit rate changes to "
                "--new-bitrate");
    cmd->add_option("-o,--output", o->output, kLiveTargetForms)
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                LiveTarget t;
                std::string why;
                if (LiveTarget::parse(v, &t, &why)) return "";
                return std::string("must be ") + kLiveTargetForms + " (not \"" + v + "\": " + why + ")";
            },
            "TARGET"));
    cmd->add_option("--rtsp", o->rtsp,
                    "serve RTSP at [ADDR:]PORT[/PATH] (address 127.0.0.1 and path /live unless given); "
                    "viewers come and go, each starting at a key frame")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                RtspAddress a;
                std::string why;
                if (!RtspAddress::parse(v, &a, &why)) return "must be [ADDR:]PORT[/PATH] (not \"" + v + "\": " + why + ")";
                // An address in good form is still refused when the build has no RTSP support, so
                // the command ends while parsing and not after the camera has started.
                if (!rtspAvailable()) return "this vrcam was built without RTSP (gstreamer-rtsp-server-1.0 was not found)";
                return "";
            },
            "[ADDR:]PORT[/PATH]"));
    // The upper limit of 1000 also keeps the later cast to int within range.
    cmd->add_option("--reconnect", o->reconnect,
                    "attempts to reconnect after an RTMP, SRT or UDP output lost its server, at 0.5 s, 1 s, 2 s ... "
                    "up to 8 s apart (default 10; 0: the first outage ends the run)")
        ->check(wholeNumber(0, 1000, ""));
    cmd->add_option("--tls-ca", o->tlsCa,
                    "for rtmps://: trust the servers whose certificates the authorities in this PEM file vouch "
                    "for, in place of the system's")
        ->check(CLI::ExistingFile);
    o->length.add(cmd);
    o->size.add(cmd, "the video (default 1920x960)", kMaxTrackSide);
    // 0x0 is refused here, so unlike a recording a live stream cannot drop its preview track.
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
            job.rtsp = o->rtsp;
            job.reconnect = static_cast<int>(o->reconnect);
            job.tlsCaFile = o->tlsCa;
            // The stream itself takes standard output, so messages must move to standard error
            // before the first one is printed.
            if (job.output == "-") sayOnStderr();
            // The defaults of LiveJob act as fallbacks: 3 s when no length is given, while
            // --timeout 0 yields 0 and runs until Ctrl-C.
            job.seconds = o->length.resolve(job.seconds);
            job.size = o->size.resolve(job.size);
            if (!o->previewText.empty()) job.preview = parseSize(o->previewText);
            // Stays 0 when the option is absent, which asks for the library's default. The largest
            // accepted rate, 200000000, fits an unsigned.
            job.bitrate = static_cast<unsigned>(o->bitrate);
            job.newBitrate = static_cast<unsigned>(o->newBitrate);
            LiveTarget target;
            std::string why;
            // Only file targets have a path to test, and this happens before the session opens so
            // that a bad path costs no camera start.
            if (!job.output.empty() && LiveTarget::parse(job.output, &target, &why) &&
                target.kind == LiveTarget::Kind::kFile && !checkOutputPath(target.url)) {
                return kExitFailed;
            }
            Session s;
            if (!s.open()) return kExitFailed;
            // The controls go out before the outputs are opened and the stream starts.
            o->controls.apply(s.camera());
            LiveReport report;
            const Outcome outcome = runLiveStream(s, job, &report);
            // The session is closed whatever the outcome, and a failed close makes the exit code
            // kExitFailed.
            return exitCodeOf(outcome, s.close());
        };
    });
}

}  // namespace vrcam
