/*
 * Turns the per-frame reports of a recording into a running video length. The callback from
 * listener() updates a mutex-guarded state and wakes waiters; the queries read that state under
 * the same lock.
 */
#include "RecordedLength.h"

#include "CommandLine.h"

#include <utility>

namespace vrcam {
namespace {
constexpr double kFrameSeconds = 1.0 / kCameraFps;
}  // namespace

RecordedLength::Listener RecordedLength::listener(Listener next) {
    std::shared_ptr<State> state = mState;
    return [state, next = std::move(next)](const tovrel::camera::RecordFrameTiming& t) {
        {
            std::lock_guard<std::mutex> l(state->lock);
            ++state->frames;
            // Keeps the largest time, so a frame with an earlier one cannot shorten the length.
            if (t.fileTimeUs > state->lastFileUs) state->lastFileUs = t.fileTimeUs;
            state->lastFrameAt = Clock::now();
        }
        // Done after unlocking, so `next` may call the queries here without deadlocking.
        state->cond.notify_all();
        if (next) next(t);
    };
}

uint64_t RecordedLength::frames() const {
    std::lock_guard<std::mutex> l(mState->lock);
    return mState->frames;
}

double RecordedLength::seconds() const {
    std::lock_guard<std::mutex> l(mState->lock);
    return mState->frames ? static_cast<double>(mState->lastFileUs) / 1e6 + kFrameSeconds : 0;
}

bool RecordedLength::reached(double wanted) const {
    // Without the frame check, a `wanted` under half a frame would be reached before any frame
    // came.
    return frames() > 0 && seconds() + kFrameSeconds / 2 >= wanted;
}

RecordedLength::Clock::duration RecordedLength::sinceLastFrame() const {
    std::lock_guard<std::mutex> l(mState->lock);
    return Clock::now() - mState->lastFrameAt;
}

void RecordedLength::waitForFrame(Clock::duration timeout) const {
    std::unique_lock<std::mutex> l(mState->lock);
    const uint64_t seen = mState->frames;
    // Comparing counts ignores spurious wakeups.
    mState->cond.wait_for(l, timeout, [&] { return mState->frames != seen; });
}

}  // namespace vrcam
