#pragma once
// The simulated device and one started camera for the length of a command,
// the interruption flag (Ctrl-C, SIGTERM) and the buffer counters the
// commands report.
#include <VRCamera.h>
#include <sim/SimDevice.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vrcam {

// SIGINT and SIGTERM only raise the flag; the running step ends early and
// still finishes its file.
void installSignalHandlers();
bool interrupted();

// Waits `seconds` (0: until interrupted), or less when interrupted or when
// `tick` (called every 20 ms on this thread) returns false; true when it ran
// the whole time.
bool runFor(double seconds, const std::function<bool()>& tick = {});

// Buffers and bytes seen by one buffer callback.
struct BufferCounter {
    std::atomic<uint64_t> buffers{0};
    std::atomic<uint64_t> bytes{0};
    tovrel::camera::BufferCallback callback();
    void count(const qmmf::BufferDescriptor& b);
    void reset();
};

class Session {
public:
    ~Session() { close(); }
    // Installs the device and starts the camera; false (said why) on failure.
    bool open();
    // Stops the camera and removes the device; false when the stop failed.
    bool close();

    tovrel::camera::VRCamera& camera() { return *mCamera; }
    // True once after the camera reported that a recording's file could not
    // be written (the event arrives on a thread of the library).
    bool takeRecordingError() { return mRecordingError.exchange(false); }
    vrsim::SimDevice& device() { return mDevice; }

private:
    vrsim::SimDevice mDevice;  // outlives the camera
    std::unique_ptr<tovrel::camera::VRCamera> mCamera;
    bool mStarted = false;
    std::atomic<bool> mRecordingError{false};
};

}  // namespace vrcam
