#pragma once
// The dewarp library: prepared for one output picture size from the
// camera's calibration file, released again when no longer needed.
#include <cstddef>
#include <functional>
#include <string>

// Reads the calibration file and prepares the dewarp for width x height
// pictures (replacing an earlier preparation). 0 on success; BAD_VALUE, with
// a log line, for a null path, a size that is not positive, or a calibration
// file that cannot be read, is empty or holds more than
// kDewrapMaxCalibrationBytes; then the earlier state stays.
int DewrapInit(const char* calibrationPath, int width, int height);

// A calibration file is a few kilobytes; anything beyond this is refused.
constexpr size_t kDewrapMaxCalibrationBytes = 1024 * 1024;

// Releases what DewrapInit prepared. 0 on success; INVALID_OPERATION when
// nothing was prepared.
int DewrapDeinit();

struct DewrapState {
    bool initialized = false;
    int width = 0;
    int height = 0;
    std::string calibrationPath;
    size_t calibrationBytes = 0;
};

// The present state.
DewrapState DewrapGetState();

// One call of DewrapInit or DewrapDeinit as the test seam reports it.
struct DewrapCall {
    enum Kind { kInit, kDeinit };
    Kind kind;
    std::string calibrationPath;  // DewrapInit only
    int width = 0;
    int height = 0;
    int status = 0;  // what the call returned
};

// Test seam: `hook` is called after every DewrapInit and DewrapDeinit, on the
// caller's thread (an empty hook removes it).
void DewrapSetCallHookForTesting(std::function<void(const DewrapCall&)> hook);
