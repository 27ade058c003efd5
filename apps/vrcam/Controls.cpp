/*
 * Turns the camera control options into calls on the camera. add() binds the options and checks
 * them, and apply() later sends the ones that were given and prints a line for each. The word
 * tables serve both sides: their keys are the words an option accepts, and their values are the
 * codes sent. apply() needs values that passed those checks, since a word missing from its table
 * throws.
 */
#include "Controls.h"

#include "CommandLine.h"
#include "Console.h"

#include <VRCamera.h>

#include <cmath>
#include <cstdio>
#include <map>

namespace vrcam {
namespace {

// The camera's exposure compensation: steps of 1/6 stop, four stops each way.
constexpr int kEvStepsPerStop = 6;
constexpr double kMaxEvStops = 4;
// Manual exposure: from 100 us to one frame of the 30 fps sensor.
constexpr long long kMinShutterUs = 100;
// Integer division: 1000000 / 30 gives 33333 us.
constexpr long long kMaxShutterUs = 1000000 / kCameraFps;

const std::map<std::string, uint8_t>& awbModes() {
    static const std::map<std::string, uint8_t> m{
        {"auto", 1}, {"incandescent", 2}, {"fluorescent", 3}, {"daylight", 5}, {"cloudy", 6}};
    return m;
}
const std::map<std::string, uint8_t>& isoModes() {
    static const std::map<std::string, uint8_t> m{{"auto", 0}, {"100", 2}, {"200", 3},
                                                  {"400", 4},  {"800", 5}, {"1600", 6}};
    return m;
}
const std::map<std::string, uint8_t>& antibandingModes() {
    static const std::map<std::string, uint8_t> m{{"off", 0}, {"50", 1}, {"60", 2}, {"auto", 3}};
    return m;
}

// 0 (automatic exposure) or a manual time in range.
CLI::Validator shutterTime() {
    // Wraps wholeNumber() for the manual range and lends its description to the help text.
    const CLI::Validator manual = wholeNumber(kMinShutterUs, kMaxShutterUs, "us");
    return CLI::Validator(
        [manual](std::string& text) -> std::string {
            // 0 lies outside the manual range of 100 to 33333 and has to be accepted before the
            // range check sees it.
            if (text == "0") return "";
            const std::string why = manual(text);
            return why.empty() ? why : why + "; 0: automatic exposure";
        },
        "0 or " + manual.get_description());
}

std::vector<std::string> wordsOf(const std::map<std::string, uint8_t>& m) {
    std::vector<std::string> words;
    // The map is sorted as text, so the help lists the ISO words as 100, 1600, 200, 400, 800,
    // auto.
    for (const auto& kv : m) words.push_back(kv.first);
    return words;
}

}  // namespace

// at() throws std::out_of_range for an unknown word; the IsMember checks in add() keep such words
// from getting here by way of an option.
uint8_t awbModeOf(const std::string& word) { return awbModes().at(word); }
uint8_t isoModeOf(const std::string& word) { return isoModes().at(word); }
uint8_t antibandingModeOf(const std::string& word) { return antibandingModes().at(word); }
// Halves round away from zero. 0.5 stops are exactly 3 steps; -0.1 stops are -0.6 steps and become
// -1.
int64_t evStepsOf(double stops) { return std::llround(stops * kEvStepsPerStop); }

std::string evText(double stops) {
    const long long steps = evStepsOf(stops);
    const double applied = static_cast<double>(steps) / kEvStepsPerStop;
    char text[96];
    // `n` is where the closing part continues. Asked for 0.5, the whole text reads "+0.50 stops
    // (+3/6)". With at most four stops each way it stays well within the buffer.
    const int n = std::snprintf(text, sizeof(text), "%+.2f stops (%+lld/%d", applied, steps, kEvStepsPerStop);
    // Said when the camera's step moved it (0.1 is 0.6 steps).
    if (std::fabs(applied - stops) > 1e-9) {
        std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "; %+.2f asked)", stops);
    } else {
        std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), ")");
    }
    return text;
}

void Controls::add(CLI::App* cmd) {
    const char* group = "Camera controls (sent before the session starts)";
    cmd->add_option("--awb", awb, "white balance")->check(CLI::IsMember(wordsOf(awbModes())))->group(group);
    cmd->add_option("--iso", iso, "sensitivity: auto or 100, 200, 400, 800, 1600")
        ->check(CLI::IsMember(wordsOf(isoModes())))
        ->group(group);
    cmd->add_option("--shutter", shutterUs, "manual exposure time in microseconds; 0: automatic exposure again")
        ->check(shutterTime())
        ->group(group);
    // A function instead of a plain binding, because 0 is a valid compensation and `evSet` has to
    // tell it from an option not given. It captures `this`, so the object must stay in place until
    // parsing is over.
    cmd->add_option_function<double>(
           "--ev",
           [this](const double& v) {
               ev = v;
               evSet = true;
           },
           "exposure compensation in stops, rounded to the camera's steps of 1/6")
        ->check(CLI::Range(-kMaxEvStops, kMaxEvStops))
        ->group(group);
    cmd->add_option("--antibanding", antibanding, "mains flicker: off, 50, 60 or auto")
        ->check(CLI::IsMember(wordsOf(antibandingModes())))
        ->group(group);
    cmd->add_flag("--face-detect", faceDetect, "face detection on")->group(group);
    cmd->add_flag("--vstab", vstab, "video stabilisation on")->group(group);
    cmd->add_flag("--tnr", tnr, "temporal noise reduction on (when the camera has it)")->group(group);
}

// Needs an opened camera. An option not given sends nothing, so the camera keeps its own setting
// for it.
void Controls::apply(tovrel::camera::VRCamera& camera) const {
    if (!awb.empty()) {
        camera.setAWBCapablities(awbModeOf(awb));
        say("white balance: %s", awb.c_str());
    }
    if (!iso.empty()) {
        camera.setISOCapablities(isoModeOf(iso));
        say("ISO: %s", iso.c_str());
    }
    // -1 (not given) matches neither branch.
    if (shutterUs == 0) {
        camera.setExposureTimeCapalities(0);  // an exposure time of 0 hands the exposure back to the camera
        say("exposure: automatic");
    } else if (shutterUs > 0) {
        // Microseconds times 1000 are nanoseconds: 10000 us goes out as 10000000.
        camera.setExposureTimeCapalities(shutterUs * 1000);
        say("exposure time: %lld us", shutterUs);
    }
    // Tests the flag and not the value, so --ev 0 is sent too.
    if (evSet) {
        camera.setExposureValue(evStepsOf(ev));
        say("exposure compensation: %s", evText(ev).c_str());
    }
    if (!antibanding.empty()) {
        camera.setAEAntiBandingCapablities(antibandingModeOf(antibanding));
        say("anti-banding: %s", antibanding.c_str());
    }
    if (faceDetect) {
        camera.setFDCapablities();
        say("face detection on");
    }
    if (vstab) {
        camera.setVSTABCapablities();
        say("video stabilisation on");
    }
    if (tnr) {
        camera.setTNRCapablities();
        say("noise reduction on (when the camera has it)");
    }
}

}  // namespace vrcam
