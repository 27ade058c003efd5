/*
 * Passes flash times from the sensor thread to readers that may ask about a span before the sensor
 * has reached it. One lock guards the list of instants, the current sensor and the time up to
 * which the list is final. Each frame of the current sensor moves that time on and wakes the
 * waiters; calls for another sensor are ignored.
 */
#include <sim/FlashSchedule.h>

#include <algorithm>

namespace vrsim {

namespace {
constexpr int64_t kKeepNs = 60LL * 1000000000LL;
}

bool FlashSchedule::sensorStarted(const void* sensor, int64_t startNs) {
    std::lock_guard<std::mutex> l(mLock);
    if (mSensor && mSensor != sensor) return false;
    mSensor = sensor;
    // Nothing before its first frame; the microphone waits beyond it.
    mCompleteUntilNs = startNs;
    return true;
}

void FlashSchedule::frameTaken(const void* sensor, int64_t sensorTimeNs, int64_t nextFrameNs, int64_t flashNs,
                               int64_t minOffsetNs) {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (sensor != mSensor) return;
        if (flashNs > 0) {
            mInstants.push_back(flashNs);
            while (!mInstants.empty() && mInstants.front() < flashNs - kKeepNs) mInstants.pop_front();
        }
        // The next frame is not taken before `nextFrameNs` and flashes no
        // sooner than `minOffsetNs` after it.
        mCompleteUntilNs = std::max(sensorTimeNs, nextFrameNs + minOffsetNs);
    }
    mProgress.notify_all();
}

void FlashSchedule::sensorStopped(const void* sensor) {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (sensor != mSensor) return;
        mSensor = nullptr;
        // With no sensor running no further flash can come, so a waiting reader gets its range at
        // once.
        mCompleteUntilNs = INT64_MAX;
    }
    mProgress.notify_all();
}

bool FlashSchedule::instantsIn(int64_t fromNs, int64_t toNs, std::chrono::nanoseconds wait,
                               std::vector<int64_t>* out) const {
    std::unique_lock<std::mutex> l(mLock);
    // On a timeout `out` keeps its old contents. The range is half-open: a flash exactly at `toNs`
    // belongs to the next one.
    if (!mProgress.wait_for(l, wait, [&] { return mCompleteUntilNs >= toNs; })) return false;
    out->clear();
    for (int64_t t : mInstants) {
        if (t >= fromNs && t < toNs) out->push_back(t);
    }
    return true;
}

std::vector<int64_t> FlashSchedule::instants() const {
    std::lock_guard<std::mutex> l(mLock);
    return std::vector<int64_t>(mInstants.begin(), mInstants.end());
}

}  // namespace vrsim
