#pragma once
// The simulated microphone: the audio capture backend of the media
// framework's factory. Every stream it opens hears a steady tone (440 Hz on
// the left, 659 Hz on the right, -12 dBFS) as 16-bit interleaved PCM, paced
// in real time on the monotonic clock, and a click at every flash of the
// schedule it is given (the device's sensor's, see SimDevice).
#include <media/stagefright/AudioSource.h>
#include <sim/FlashSchedule.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace vrsim {

class SimMicrophone : public android::AudioCaptureBackend {
public:
    // Frames one read hands back.
    static constexpr size_t kFramesPerRead = 1024;

    static android::sp<SimMicrophone> create(std::shared_ptr<const FlashSchedule> flashes = nullptr);

    // Makes this the factory's capture backend.
    android::status_t install();
    // Removes it again (when it is still the one registered).
    void uninstall();

    uint64_t streamsOpened() const { return mOpened.load(); }

    android::status_t openStream(const android::AudioCaptureRequest& request,
                                 android::sp<android::AudioCaptureStream>* stream) override;

protected:
    explicit SimMicrophone(std::shared_ptr<const FlashSchedule> flashes) : mFlashes(std::move(flashes)) {}
    ~SimMicrophone() override = default;

private:
    const std::shared_ptr<const FlashSchedule> mFlashes;
    std::atomic<uint64_t> mOpened{0};
};

}  // namespace vrsim
