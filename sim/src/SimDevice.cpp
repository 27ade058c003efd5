/*
 * Puts the simulated recorder, and the IMU and microphone if the options ask for them, in place as
 * one device. Installing stops at the first part that fails and undoes the rest; removal runs in
 * the reverse order, at the latest in the destructor. Repeated calls of either do nothing.
 */
#include <sim/SimDevice.h>

extern "C" {
#include <libavutil/log.h>
}

#include "SimLog.h"

namespace vrsim {

SimDevice::SimDevice(const SimDeviceOptions& options)
    : mOptions(options), mRecorder(SimRecorderService::create()) {
    if (options.withImu) mImu = SimImuService::create(options.imuRateHz);
    // The microphone clicks at the flashes of the recorder's sensor.
    if (options.withMicrophone) mMicrophone = SimMicrophone::create(mRecorder->flashSchedule());
}

SimDevice::~SimDevice() { uninstall(); }

android::status_t SimDevice::install() {
    if (mInstalled) return android::OK;
    // The encoders' own chatter stays out of the program's output.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    android::status_t ret = mRecorder->install();
    if (ret == android::OK && mImu) ret = mImu->install();
    if (ret == android::OK && mMicrophone) ret = mMicrophone->install();
    if (ret != android::OK) {
        simLog(ANDROID_LOG_ERROR, "SimDevice", __func__, "cannot register the simulated device (%d)", ret);
        // uninstall() returns at once unless this is set, and the parts already registered would
        // stay behind.
        mInstalled = true;
        uninstall();
        return ret;
    }
    mInstalled = true;
    return android::OK;
}

void SimDevice::uninstall() {
    if (!mInstalled) return;
    mInstalled = false;
    if (mMicrophone) mMicrophone->uninstall();
    if (mImu) mImu->uninstall();
    mRecorder->uninstall();
}

}  // namespace vrsim
