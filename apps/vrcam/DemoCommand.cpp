// vrcam demo: the whole tour of the camera into one folder, and a summary.
#include "Commands.h"
#include "Console.h"
#include "ExitCode.h"
#include "Session.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace vrcam {
namespace {

namespace fs = std::filesystem;

// `result` is not owned and has to point to a string literal, as runDemo() still reads it after
// the step has ended.
struct Step {
    std::string name;
    const char* result;  // "ok", "FAILED", "interrupted" (its file finished) or "skipped" (not run)
};

// Runs `step` unless the demo was interrupted before it.
template <typename F>
void runStep(std::vector<Step>& steps, const char* name, F step) {
    if (interrupted()) {
        steps.push_back({name, "skipped"});
        return;
    }
    const Outcome o = step();
    // A failed step is noted and the demo goes on; an interruption alone makes the later steps
    // "skipped".
    steps.push_back({name, o == Outcome::kDone ? "ok" : o == Outcome::kFailed ? "FAILED" : "interrupted"});
}

// Runs the steps one after another in a single session, then prints the summary from the noted
// results. Failures before the first step return at once, without a summary.
int runDemo(const std::string& outText, double secs) {
    const fs::path out = outText;
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec || !fs::is_directory(out)) {
        fail("cannot create the folder %s: %s", out.c_str(), ec ? ec.message().c_str() : "not a folder");
        return kExitFailed;
    }
    // All four targets are tested before the camera opens, so a bad one does not surface halfway
    // through the tour. The names are listed again in the summary and must match the paths set
    // below.
    for (const char* name : {"fov.mp4", "plain.mp4", "ppd.mp4", "pano.jpg"}) {
        if (!checkOutputPath((out / name).string())) return kExitFailed;
    }
    Session s;
    if (!s.open()) return kExitFailed;
    BufferCounter preview;
    std::vector<Step> steps;

    RecordJob fov;
    fov.seconds = secs;
    fov.path = (out / "fov.mp4").string();
    runStep(steps, "FOV recording with preview", [&] { return recordFile(s, fov, preview); });
    // Read at this point because the same counter is handed to the two recordings that follow.
    const uint64_t fovPreview = preview.buffers.load();

    // Copies the FOV job to keep its length, then drops the preview track with 0x0. The PPD job
    // below is copied from this one and so has no preview either.
    RecordJob plain = fov;
    plain.mode = RecordMode::kPlain;
    plain.preview = Size{};
    plain.path = (out / "plain.mp4").string();
    runStep(steps, "plain recording", [&] { return recordFile(s, plain, preview); });

    RecordJob ppd = plain;
    ppd.mode = RecordMode::kPpd;
    ppd.path = (out / "ppd.mp4").string();
    runStep(steps, "PPD recording", [&] { return recordFile(s, ppd, preview); });

    // The empty size has width 0, so takePicture() leaves the camera's capture size alone.
    runStep(steps, "still capture", [&] { return takePicture(s, (out / "pano.jpg").string(), Size{}); });

    LiveJob live;
    live.seconds = secs;
    // Stays at zero when the live step is skipped or fails before its counts are filled in, and
    // the summary prints those zeros.
    LiveReport report;
    runStep(steps, "live stream", [&] { return runLiveStream(s, live, &report); });

    // The close counts as a step of its own and is not subject to skipping: the camera is stopped
    // after an interruption too.
    const bool closed = s.close();
    steps.push_back({"camera stop", closed ? "ok" : "FAILED"});

    std::printf("\nsummary\n");
    bool ok = true;
    for (const auto& step : steps) {
        std::printf("  %-28s %s\n", step.name.c_str(), step.result);
        // Only "FAILED" spoils the result. Skipped and interrupted steps leave `ok` true and are
        // covered by the interrupted() test at the end.
        ok = ok && std::string(step.result) != "FAILED";
    }
    std::printf("  preview frames during FOV    %" PRIu64 "\n", fovPreview);
    std::printf("  live video / audio buffers   %" PRIu64 " / %" PRIu64 "\n", report.videoBuffers,
                report.audioBuffers);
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
    // A failure outranks an interruption, the same order exitCodeOf() keeps.
    if (!ok) return kExitFailed;
    return interrupted() ? kExitInterrupted : kExitDone;
}

}  // namespace

int exitCodeOf(Outcome outcome, bool closed) {
    if (outcome == Outcome::kFailed || !closed) return kExitFailed;
    // interrupted() is asked as well because a step can finish with kDone although Ctrl-C came
    // meanwhile; takePicture(), for one, does not return kInterrupted.
    return outcome == Outcome::kInterrupted || interrupted() ? kExitInterrupted : kExitDone;
}

void addDemoCommand(CLI::App& app, CommandRun* run) {
    struct Options {
        std::string out;
        long long seconds = 3;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand(
        "demo", "into DIR: a FOV recording with preview (fov.mp4), a plain (plain.mp4) and a PPD recording "
                "(ppd.mp4), a still picture (pano.jpg), a live stream with a bit-rate change, and a summary");
    cmd->add_option("--out", o->out, "the folder for the files")->required();
    // Applies to each of the three recordings and to the stream, so the default of 3 means about
    // 12 s of running time plus the picture.
    cmd->add_option("--seconds", o->seconds, "length of each recording and of the stream (default 3)")
        ->check(wholeNumber(1, 600, "s"));
    cmd->callback([o, run] {
        *run = [o] { return runDemo(o->out, static_cast<double>(o->seconds)); };
    });
}

}  // namespace vrcam
