#pragma once
// Option values shared by the commands, with the checks that keep a value
// the camera or the simulated device would refuse off the command line.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace vrcam {

// Track sizes of the simulated device: even, 16 to 8192 on each side.
constexpr int kMinTrackSide = 16;
constexpr int kMaxTrackSide = 8192;
// Still pictures: even, 16 to 16384.
constexpr int kMaxPictureSide = 16384;
// The encoders count bit rates in kbit/s, so less than 1000 bit/s is none.
constexpr long long kMinBitrate = 1000;
constexpr long long kMaxBitrate = 200000000;
// A recording's video bit rate when none is asked (the library's default).
constexpr long long kDefaultRecordBitrate = 45000000;
// Every session runs the camera at this rate (the library fixes it).
constexpr int kCameraFps = 30;

struct Size {
    int width = 0;
    int height = 0;
};

// --size WxH with --width and --height beside it (either overrides its side).
struct SizeOption {
    std::string text;
    int width = 0;
    int height = 0;
    // Adds the three options to `cmd`; `what` names the size in the help.
    void add(CLI::App* cmd, const std::string& what, int maxSide);
    // The size asked for, or `fallback` for the sides not given.
    Size resolve(Size fallback) const;
};

// -t/--timeout (milliseconds or with a unit; 0: until Ctrl-C) or --seconds.
struct LengthOption {
    std::string timeout;
    long long seconds = 0;
    void add(CLI::App* cmd);
    // In seconds; `fallback` when neither was given.
    double resolve(double fallback) const;
};

// The output file: the last argument or -o/--output, exactly one of them.
struct OutputOption {
    std::string positional;
    std::string output;
    void add(CLI::App* cmd, const std::string& what);
    // The path; empty (with the usage line printed) when not exactly one.
    std::string resolve(const char* command, const char* example) const;
};

// A whole (or even) number from `min` to `max`; the message says so.
CLI::Validator wholeNumber(long long min, long long max, const std::string& unit, bool even = false);
// WxH with even sides from 16 to `maxSide` (and 0x0 when `allowNone`).
CLI::Validator evenSize(int maxSide, bool allowNone);
// A duration: milliseconds, or a number with a unit (ms, s, min, h).
CLI::Validator duration();
// Parses what duration() accepted, in seconds.
double parseDuration(const std::string& text);
// Parses what evenSize() accepted.
Size parseSize(const std::string& text);

// The file name ends in one of `extensions` (compared without case).
bool hasExtension(const std::string& path, std::initializer_list<const char*> extensions);

// An output path the program may write: its folder exists, and what stands
// there already is a regular file (replaced) or nothing. Devices, folders,
// fifos, sockets and links to anything but a regular file are refused with
// a message. Returns false after printing the reason.
bool checkOutputPath(const std::string& path);
// Removes a regular file standing at `path` (a link is left: the file it
// names is written through it).
void clearOutputPath(const std::string& path);

}  // namespace vrcam
