#pragma once
// How much video a recording has posted to its file, told by the camera's
// record frame listener: the frames and the file time the last one reaches.
// `-t` is counted on it, from the first frame, not from the start call.
#include <VRCamera.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vrcam {

class RecordedLength {
public:
    using Listener = std::function<void(const tovrel::camera::RecordFrameTiming&)>;
    using Clock = std::chrono::steady_clock;

    // For setRecordFrameListener; `next` (when set) is told every frame too.
    // The listener shares this object's state, so it may outlive it.
    Listener listener(Listener next);

    uint64_t frames() const;
    // Seconds of video posted: to the end of the last frame (one frame
    // period after its time in the file); 0 before the first frame.
    double seconds() const;
    // Whether the video posted is `wanted` seconds long, to the nearest frame.
    bool reached(double wanted) const;
    // Time since the last frame came (since this object was made before
    // the first one).
    Clock::duration sinceLastFrame() const;
    // Waits until the next frame comes or `timeout` passes.
    void waitForFrame(Clock::duration timeout) const;

private:
    struct State {
        mutable std::mutex lock;
        mutable std::condition_variable cond;
        uint64_t frames = 0;
        int64_t lastFileUs = 0;
        Clock::time_point lastFrameAt = Clock::now();
    };
    std::shared_ptr<State> mState = std::make_shared<State>();
};

}  // namespace vrcam
