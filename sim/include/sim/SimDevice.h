#pragma once
// The whole simulated device in one object: install() registers the
// recorder service, the IMU service ("imuservice") and the microphone of
// this process; uninstall() (or the destructor) removes all three again and
// waits for their threads. The microphone hears a click at every flash of
// the recorder's sensor (one FlashSchedule for both), so that sound and
// picture of a recording can be lined up.
#include <sim/SimImuService.h>
#include <sim/SimMicrophone.h>
#include <sim/SimRecorderService.h>
#include <utils/Errors.h>

namespace vrsim {

struct SimDeviceOptions {
    int imuRateHz = SimImuService::kDefaultRateHz;
    bool withImu = true;         // false: no "imuservice" is registered
    bool withMicrophone = true;  // false: the factory has no capture backend
};

class SimDevice {
public:
    explicit SimDevice(const SimDeviceOptions& options = SimDeviceOptions());
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // OK when every part is registered; on a failure nothing stays installed.
    android::status_t install();
    // Idempotent.
    void uninstall();
    bool installed() const { return mInstalled; }

    const android::sp<SimRecorderService>& recorder() const { return mRecorder; }
    // Null when the device was made without them.
    const android::sp<SimImuService>& imu() const { return mImu; }
    const android::sp<SimMicrophone>& microphone() const { return mMicrophone; }

private:
    SimDeviceOptions mOptions;
    android::sp<SimRecorderService> mRecorder;
    android::sp<SimImuService> mImu;
    android::sp<SimMicrophone> mMicrophone;
    bool mInstalled = false;
};

}  // namespace vrsim
