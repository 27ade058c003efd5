// vrcam capture: one 360 still picture with EXIF data.
#include "Commands.h"
#include "Console.h"
#include "Controls.h"
#include "ExitCode.h"
#include "Session.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

namespace vrcam {
namespace {
// The timeout message in takePicture() spells out 30 s, so the two have to change together.
constexpr auto kPictureWait = std::chrono::seconds(30);
}  // namespace

// Starts the capture, then blocks until the completion callback reports or the wait runs out.
// Needs an opened session. A width of 0 keeps the capture parameters the camera already has, which
// is how the demo takes its picture.
Outcome takePicture(Session& s, const std::string& path, Size size) {
    tovrel::camera::VRCamera& cam = s.camera();
    if (size.width > 0) cam.setCaptureParams(size.width, size.height);
    const tovrel::camera::CaptureParams p = cam.getCaptureParams();
    // An older picture goes first, so that after a failed capture it cannot be taken for the new
    // one.
    clearOutputPath(path);
    say("still capture %dx%d (quality %d) -> %s", p.width, p.height, p.quality, path.c_str());
    // Shared with the completion callback, which may come after a timeout.
    struct Wait {
        std::mutex lock;
        std::condition_variable cond;
        bool done = false;
        bool written = false;
    };
    auto wait = std::make_shared<Wait>();
    const android::status_t st = cam.takeCapture(
        android::String8(path.c_str()),
        [wait](android::String8, bool ok) {
            std::lock_guard<std::mutex> l(wait->lock);
            // Both flags change under the lock the waiter holds while testing them, so the
            // notification cannot fall between its test and its sleep.
            wait->done = true;
            wait->written = ok;
            wait->cond.notify_all();
        },
        1);
    if (st != android::OK) {
        fail("takeCapture failed (status %d)", st);
        return Outcome::kFailed;
    }
    std::unique_lock<std::mutex> l(wait->lock);
    // The predicate covers spurious wake-ups and a callback that ran before this point, where the
    // wait returns at once.
    if (!wait->cond.wait_for(l, kPictureWait, [&] { return wait->done; })) {
        fail("the picture did not arrive within 30 s");
        return Outcome::kFailed;
    }
    if (!wait->written) {
        fail("the picture could not be written to %s", path.c_str());
        return Outcome::kFailed;
    }
    // With an error_code a failed size lookup does not throw once the picture is written.
    std::error_code ec;
    say("  %s written (%s)", path.c_str(), megabytes(std::filesystem::file_size(path, ec)).c_str());
    return Outcome::kDone;
}

void addCaptureCommand(CLI::App& app, CommandRun* run) {
    struct Options {
        OutputOption output;
        SizeOption size;
        Controls controls;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand("capture", "take one 360 still picture (JPEG with EXIF and panorama tags)");
    o->output.add(cmd, "the JPEG file");
    o->size.add(cmd, "the picture (default 6032x3016)", kMaxPictureSide);
    o->controls.add(cmd);
    // Parsing only stores the work in `run`; the captured `o` keeps alive the fields the options
    // write to.
    cmd->callback([o, run] {
        *run = [o]() -> int {
            const std::string path = o->output.resolve("capture", "OUT.jpg");
            if (path.empty()) return kExitUsage;
            if (!hasExtension(path, {".jpg", ".jpeg"})) {
                fail("a picture is a JPEG file: %s does not end in .jpg or .jpeg", path.c_str());
                return kExitUsage;
            }
            if (!checkOutputPath(path)) return kExitFailed;
            Session s;
            if (!s.open()) return kExitFailed;
            o->controls.apply(s.camera());
            // With --width 4096 alone the picture is 4096x3016, as the default fills the side not
            // given.
            const Outcome outcome = takePicture(s, path, o->size.resolve(Size{6032, 3016}));
            // The session is closed after a failed picture too, and a failed close turns a
            // finished picture into kExitFailed.
            return exitCodeOf(outcome, s.close());
        };
    });
}

}  // namespace vrcam
