#pragma once
// The camera controls as options (--awb, --iso, --shutter, --ev,
// --antibanding, --face-detect, --vstab, --tnr), applied through the
// library's control operations before a session starts.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace tovrel {
namespace camera {
class VRCamera;
}
}  // namespace tovrel

namespace vrcam {

struct Controls {
    std::string awb;          // auto, incandescent, fluorescent, daylight, cloudy
    std::string iso;          // auto, 100, 200, 400, 800, 1600
    long long shutterUs = -1;  // 0: back to automatic exposure; -1: not given
    double ev = 0;            // exposure compensation in stops
    bool evSet = false;
    std::string antibanding;  // off, 50, 60, auto
    bool faceDetect = false;
    bool vstab = false;
    bool tnr = false;

    void add(CLI::App* cmd);
    // Sends every control given; prints one line per control.
    void apply(tovrel::camera::VRCamera& camera) const;
};

// The library's values for the option words (exposed for the tests of the
// mapping through the program).
uint8_t awbModeOf(const std::string& word);
uint8_t isoModeOf(const std::string& word);
uint8_t antibandingModeOf(const std::string& word);
// Exposure compensation in the camera's steps of 1/6 stop, to the nearest.
int64_t evStepsOf(double stops);
// What vrcam says it applied: "+0.17 stops (+1/6; +0.10 asked)".
std::string evText(double stops);

}  // namespace vrcam
