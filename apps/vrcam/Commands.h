#pragma once
// The commands of vrcam. Each command file adds its subcommand with its
// options and, when the subcommand is chosen, sets `run` to what it does;
// the steps the demo shares with the single commands are declared here too.
#include "CommandLine.h"

#include <VRCamera.h>
#include <qmmf/RecorderTypes.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace vrcam {

class Session;
struct BufferCounter;

// Returns the process's exit code.
using CommandRun = std::function<int()>;

void addDemoCommand(CLI::App& app, CommandRun* run);
void addRecordCommand(CLI::App& app, CommandRun* run);
void addCaptureCommand(CLI::App& app, CommandRun* run);
void addLiveCommand(CLI::App& app, CommandRun* run);
void addParamsCommand(CLI::App& app, CommandRun* run);
void addServeCommand(CLI::App& app, CommandRun* run);
// vrcam --list-cameras
int listCameras();

enum class Outcome { kDone, kFailed, kInterrupted };
// The exit code of a command's last step, given whether the camera stopped.
int exitCodeOf(Outcome outcome, bool closed);

enum class RecordMode { kPlain, kFov, kPpd };
const char* modeName(RecordMode mode);

struct RecordJob {
    RecordMode mode = RecordMode::kFov;
    double seconds = 3;  // 0: until interrupted
    Size size{1920, 960};
    Size preview{640, 320};  // 0x0: no preview track
    unsigned bitrate = 0;    // 0: the library's default
    qmmf::VideoFormat previewFormat = qmmf::VideoFormat::kAVC;
    std::string path;
    std::string previewOut;  // the preview track's stream as a raw file
    tovrel::camera::Projection projection = tovrel::camera::kProjectionEquirectangular;
    std::string timingPath;  // one CSV line per video frame written; empty: none
    // Further settings of a recording go here and are applied in
    // prepareRecording() (RecordCommand.cpp), before the start.
};
Outcome recordFile(Session& s, const RecordJob& job, BufferCounter& preview);

Outcome takePicture(Session& s, const std::string& path, Size size);

struct LiveJob {
    double seconds = 3;  // 0: until interrupted (no bit-rate change then)
    Size size{1920, 960};
    Size preview{640, 320};
    unsigned bitrate = 0;  // 0: the library's default
    unsigned newBitrate = 8000000;
    std::string output;  // empty: count the buffers only
    std::string rtsp;    // [ADDR:]PORT[/PATH] served over RTSP; empty: none
    int reconnect = 10;  // attempts per outage of an RTMP, SRT or UDP output; 0: give up at once
    std::string tlsCaFile;  // rtmps: the authorities to trust in place of the system's; empty: the system's
};
struct LiveReport {
    uint64_t videoBuffers = 0;
    uint64_t audioBuffers = 0;
};
Outcome runLiveStream(Session& s, const LiveJob& job, LiveReport* report);

}  // namespace vrcam
