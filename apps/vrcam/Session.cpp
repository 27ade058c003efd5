/*
 * Runs a command's simulated device and camera, and tells its loops when to stop. A signal sets
 * one process-wide flag, which interrupted() and runFor() poll. Session::open installs the device
 * and then starts the camera on it, and close undoes this in the opposite order. Camera events and
 * buffer counts arrive through callbacks, so they are kept in atomics.
 */
#include "Session.h"

#include "Console.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace vrcam {
namespace {
// Nothing sets it back to false, so after one signal each later runFor also ends at once.
std::atomic<bool> gInterrupted{false};
void onSignal(int) { gInterrupted = true; }
}  // namespace

void installSignalHandlers() {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);  // a reader of the stream that goes away is a write error
}

bool interrupted() { return gInterrupted; }

// With `seconds` at 0 or below there is no deadline, so the only way out is false.
bool runFor(double seconds, const std::function<bool()>& tick) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (seconds <= 0 || std::chrono::steady_clock::now() < until) {
        if (gInterrupted || (tick && !tick())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

tovrel::camera::BufferCallback BufferCounter::callback() {
    // Captures `this`, so the counter must outlive the callback.
    return [this](qmmf::BufferDescriptor& b, qmmf::recorder::MetaData&) { count(b); };
}

void BufferCounter::count(const qmmf::BufferDescriptor& b) {
    buffers.fetch_add(1);
    bytes.fetch_add(b.size);
}

void BufferCounter::reset() {
    buffers = 0;
    bytes = 0;
}

bool Session::open() {
    const android::status_t ret = mDevice.install();
    if (ret != android::OK) {
        fail("cannot install the simulated device (status %d)", ret);
        return false;
    }
    say("simulated device ready: recorder service, IMU service \"imuservice\", microphone");
    mCamera.reset(new tovrel::camera::VRCamera());
    mCamera->setCameraEventListener([this](tovrel::camera::EventType type) {
        if (type == tovrel::camera::kServerDied) std::fprintf(stderr, "vrcam: the recorder service died\n");
        // Said by the command, from its own thread.
        if (type == tovrel::camera::kRecordingError) mRecordingError = true;
    });
    const android::status_t st = mCamera->startCamera();
    if (st != android::OK) {
        fail("startCamera failed (status %d)", st);
        return false;
    }
    // Set only after a successful start, so close() does not stop a camera that never ran.
    mStarted = true;
    say("camera started (combined camera of lenses 0 and 1, 30 fps)");
    return true;
}

bool Session::close() {
    bool ok = true;
    if (mCamera && mStarted) {
        const android::status_t st = mCamera->stopCamera();
        if (st != android::OK) {
            fail("stopCamera failed (status %d)", st);
            ok = false;
        } else {
            say("camera stopped");
        }
        mStarted = false;
    }
    // The camera goes before the device it runs on. The destructor calls close() again, but
    // mStarted is false by then and no second stop is made.
    mCamera.reset();
    mDevice.uninstall();
    return ok;
}

}  // namespace vrcam
