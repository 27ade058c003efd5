#pragma once
// The simulated IMU service, registered as "imuservice". While a callback is
// registered it delivers orientation samples from a thread of its own at a
// fixed rate: the device turns slowly about its vertical axis with a small
// nod, as an angle-axis vector (components 0-2) with the sample time in
// nanoseconds on the monotonic clock (component 3).
#include <imu/IIMUManager.h>
#include <imu/Icallback.h>
#include <utils/Errors.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vrsim {

class SimImuService : public android::BnIMUManager {
public:
    static constexpr int kDefaultRateHz = 400;
    // One full turn about the vertical axis takes this long.
    static constexpr double kTurnSeconds = 20.0;

    static android::sp<SimImuService> create(int rateHz = kDefaultRateHz);

    // Registers the service as "imuservice" and starts its sample clock.
    android::status_t install();
    // Removes the registration, stops the clock and waits for a delivery in
    // flight; the registered callback is dropped.
    void uninstall();

    // The orientation at `timeNs`.
    static android::ImuSample sampleAt(int64_t timeNs);

    bool enabled() const { return mEnabled.load(); }
    bool hasCallback() const;
    uint64_t samplesDelivered() const { return mDelivered.load(); }
    int rateHz() const { return mRateHz; }

    // IIMUManager
    int32_t enableImu() override;
    int32_t disableImu() override;
    int32_t registerCallback(const android::sp<android::Icallback>& cb) override;

protected:
    explicit SimImuService(int rateHz);
    ~SimImuService() override;

private:
    void run();
    void stopClock();

    const int mRateHz;
    std::atomic<bool> mEnabled{false};
    std::atomic<uint64_t> mDelivered{0};
    mutable std::mutex mLock;
    std::condition_variable mWake;
    android::sp<android::Icallback> mCallback;
    bool mStopping = false;
    std::thread mThread;
};

}  // namespace vrsim
