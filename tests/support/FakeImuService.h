#pragma once
// A test IMU service registered as "imuservice". It records what it was
// asked, in order, holds the registered callback as a real service would
// (one strong reference, replaced by the next registration, dropped by a
// null one) and delivers samples to it from threads of its own: one at a
// time on request, or as a continuous stream.
#include <imu/IIMUManager.h>
#include <imu/Icallback.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SerialExecutor.h"

namespace vrtest {

struct ImuCall {
    std::string op;                     // "enableImu", "disableImu" or "registerCallback"
    const void* callback = nullptr;     // registerCallback: the object passed (identity only), null for none
};

// An orientation sample: angle-axis (x, y, z) and the time in nanoseconds.
android::ImuSample imuSample(double x, double y, double z, double timeNs);

class FakeImuService : public android::BnIMUManager {
public:
    // Creates a service and registers it as "imuservice".
    static android::sp<FakeImuService> install();
    // Removes the registration, stops any stream and waits for deliveries
    // in flight.
    void uninstall();

    // --- the call log --------------------------------------------------------
    std::vector<ImuCall> calls() const;
    std::vector<std::string> ops() const;
    size_t count(const std::string& op) const;
    void clearCalls();

    // The callback registered now (null when none).
    android::sp<android::Icallback> callback() const;

    // --- deliveries ------------------------------------------------------------
    // Result of a delivery when no callback is registered.
    static constexpr int32_t kNoCallback = -1;

    // Delivers one sample to the registered callback on the service's
    // delivery thread; the future gives what notifyCallback returned.
    std::future<int32_t> deliver(const android::ImuSample& sample);
    int32_t deliverAndWait(const android::ImuSample& sample) { return deliver(sample).get(); }

    // Runs on the delivery thread after the callback has been taken and
    // before it is called (as a delivery in flight would); empty for none.
    void setBeforeNotify(std::function<void()> hook);

    // Streams samples from a thread of its own until stopStreaming: sample n
    // has orientation (n, -n, 0.5 n) * 1e-3 and time firstNs + n * stepNs.
    void startStreaming(int64_t firstNs, int64_t stepNs, std::chrono::microseconds period);
    void stopStreaming();
    // Samples the stream has handed to a callback so far.
    uint64_t streamed() const { return mStreamed.load(); }
    // notifyCallback results other than 0 seen by the stream.
    uint64_t streamErrors() const { return mStreamErrors.load(); }

    // --- IIMUManager ---------------------------------------------------------
    int32_t enableImu() override;
    int32_t disableImu() override;
    int32_t registerCallback(const android::sp<android::Icallback>& cb) override;

protected:
    FakeImuService() = default;
    ~FakeImuService() override;

private:
    android::sp<android::Icallback> currentCallback() const;

    mutable std::mutex mLock;
    std::vector<ImuCall> mCalls;
    android::sp<android::Icallback> mCallback;
    std::function<void()> mBeforeNotify;

    std::atomic<bool> mStreaming{false};
    std::atomic<uint64_t> mStreamed{0};
    std::atomic<uint64_t> mStreamErrors{0};
    std::thread mStreamThread;

    SerialExecutor mDeliveryThread;
};

}  // namespace vrtest
