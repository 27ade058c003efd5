// Camera object: switching the IMU service on and off.
#include <VRCamera.h>

#include <binder/IServiceManager.h>
#include <imu/IIMUManager.h>
#include <log/log.h>
#include <utils/String16.h>

namespace tovrel {
namespace camera {

// Looks up the IMU service by name, keeps its interface in mImuManager and switches it on.
// Switching off goes through that same held interface and then releases it, so without one it does
// nothing.
void VRCamera::enableImuServer() {
    android::sp<android::IBinder> binder;
    {
        android::sp<android::IServiceManager> sm = android::defaultServiceManager();
        if (sm) binder = sm->getService(android::String16(android::kImuServiceName));
    }
    if (binder == nullptr) return;  // no IMU service: nothing to switch on

    android::sp<android::IIMUManager> imu = android::IIMUManager::asInterface(binder);
    if (imu == nullptr) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "%s: \"%s\" is not an IMU manager, left alone",
                            __PRETTY_FUNCTION__, android::kImuServiceName);
        return;
    }
    // Reached only after both checks, so a failed lookup leaves an interface held from an earlier
    // call in place.
    mImuManager.clear();
    mImuManager = imu;
    mImuManager->enableImu();
}

void VRCamera::disableImuServer() {
    if (mImuManager == nullptr) return;
    mImuManager->disableImu();
    mImuManager.clear();
}

}  // namespace camera
}  // namespace tovrel
