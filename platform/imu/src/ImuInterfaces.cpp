/*
 * Defines the IMU service name and, by macro, the meta-interface parts that both binder interfaces
 * declare.
 */
#include <imu/IIMUManager.h>
#include <imu/Icallback.h>

namespace android {

const char* const kImuServiceName = "imuservice";

VRCAMERA_IMPLEMENT_META_INTERFACE(IMUManager, "android.hardware.IIMUManager")
VRCAMERA_IMPLEMENT_META_INTERFACE(callback, "android.hardware.Icallback")

}  // namespace android
