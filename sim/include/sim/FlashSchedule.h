#pragma once
// The instants at which the simulated device flashes: its sensor makes four
// frames in every kFlashCycleFrames of the combined camera bright frames (at
// uneven spacing, so that an offset between picture and sound of up to
// half a cycle shows as what it is) and
// publishes that frame's exposure-centred time (sensor timestamp plus half of
// rolling-shutter skew and exposure, as its result reports them); the
// microphone hears a click at each published instant. Both read the
// monotonic clock, so a recording whose tracks agree shows the click at the
// bright frame's presentation time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace vrsim {

class FlashSchedule {
public:
    // Three flashes a second at 30 fps, 7, 11, 13 and 9 frames apart.
    static constexpr uint32_t kFlashCycleFrames = 40;

    // Whether the frame with this sensor frame number is a bright one.
    static bool isFlashFrame(uint32_t frameNumber) {
        const uint32_t k = frameNumber % kFlashCycleFrames;
        return k == 3 || k == 10 || k == 21 || k == 34;
    }

    // --- the sensor ----------------------------------------------------------------
    // A camera starts flashing; false when another one already does (only one
    // sensor drives the flash). `startNs`: no frame of it is earlier.
    bool sensorStarted(const void* sensor, int64_t startNs);
    // Frame `sensorTimeNs` of the flashing sensor was taken; `flashNs` is its
    // flash instant when it is a bright frame (0 otherwise). Frames come in
    // order; `minOffsetNs` bounds how soon after its sensor time a later
    // frame's instant can fall.
    void frameTaken(const void* sensor, int64_t sensorTimeNs, int64_t nextFrameNs, int64_t flashNs,
                    int64_t minOffsetNs);
    void sensorStopped(const void* sensor);

    // --- the microphone ------------------------------------------------------------
    // The instants in [fromNs, toNs), once the schedule is complete up to
    // `toNs` (no flash can still be added there); waits for that at most
    // `wait` and returns false when it is not.
    bool instantsIn(int64_t fromNs, int64_t toNs, std::chrono::nanoseconds wait, std::vector<int64_t>* out) const;

    // Every instant published so far that is still kept (the last minute).
    std::vector<int64_t> instants() const;

private:
    mutable std::mutex mLock;
    mutable std::condition_variable mProgress;
    const void* mSensor = nullptr;
    // Every flash before this is published; beyond it the sensor may still add some.
    int64_t mCompleteUntilNs = INT64_MAX;
    std::deque<int64_t> mInstants;
};

}  // namespace vrsim
