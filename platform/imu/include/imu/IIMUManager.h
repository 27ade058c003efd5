#pragma once
// The IMU service, registered with the service manager as "imuservice".
#include <binder/IInterface.h>
#include <imu/Icallback.h>

#include <cstdint>

namespace android {

extern const char* const kImuServiceName;  // "imuservice"

class IIMUManager : public IInterface {
public:
    VRCAMERA_DECLARE_META_INTERFACE(IMUManager)

    // Starts the IMU.
    virtual int32_t enableImu() = 0;
    // Stops the IMU.
    virtual int32_t disableImu() = 0;
    // Registers the callback that receives samples, replacing any earlier
    // one; a null callback removes the registration.
    virtual int32_t registerCallback(const sp<Icallback>& cb) = 0;
};

// The native side that an IMU service implements.
class BnIMUManager : public BnInterface<IIMUManager> {
protected:
    ~BnIMUManager() override = default;
};

}  // namespace android
