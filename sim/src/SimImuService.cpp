#include <sim/SimImuService.h>

#include <binder/IServiceManager.h>
#include <utils/Timers.h>

#include <chrono>
#include <cmath>

#include "SimLog.h"

namespace vrsim {

using android::sp;

namespace {
constexpr const char* kLabel = "SimImuService";
constexpr double kTwoPi = 6.283185307179586;
}  // namespace

sp<SimImuService> SimImuService::create(int rateHz) { return sp<SimImuService>(new SimImuService(rateHz)); }

SimImuService::SimImuService(int rateHz) : mRateHz(rateHz > 0 ? rateHz : kDefaultRateHz) {}

SimImuService::~SimImuService() { stopClock(); }

android::ImuSample SimImuService::sampleAt(int64_t timeNs) {
    const double t = static_cast<double>(timeNs) / 1e9;
    // Yaw about z, with a nod of a few degrees about x; the angle-axis
    // vector of the rotation that takes yaw first and then the nod.
    const double yaw = std::remainder(kTwoPi * t / kTurnSeconds, kTwoPi);
    const double nod = 0.05 * std::sin(kTwoPi * t / 3.0);
    // Quaternion of Rz(yaw) * Rx(nod).
    const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
    const double cn = std::cos(nod / 2), sn = std::sin(nod / 2);
    double w = cy * cn, x = cy * sn, y = sy * sn, z = sy * cn;
    if (w < 0) { w = -w; x = -x; y = -y; z = -z; }
    const double s = std::sqrt(x * x + y * y + z * z);
    double ax = 0, ay = 0, az = 0;
    if (s > 1e-12) {
        const double angle = 2.0 * std::atan2(s, w);
        ax = x / s * angle;
        ay = y / s * angle;
        az = z / s * angle;
    }
    android::ImuSample sample;
    sample << ax, ay, az, static_cast<double>(timeNs);
    return sample;
}

android::status_t SimImuService::install() {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (!mThread.joinable()) {
            mStopping = false;
            mThread = std::thread(&SimImuService::run, this);
        }
    }
    return android::defaultServiceManager()->addService(android::String16(android::kImuServiceName),
                                                        sp<android::IBinder>(this));
}

void SimImuService::uninstall() {
    sp<android::IBinder> registered =
        android::defaultServiceManager()->checkService(android::String16(android::kImuServiceName));
    if (registered.get() == static_cast<android::IBinder*>(this)) {
        android::defaultServiceManager()->removeService(android::String16(android::kImuServiceName));
    }
    stopClock();
    sp<android::Icallback> dropped;
    std::lock_guard<std::mutex> l(mLock);
    dropped = std::move(mCallback);
    mCallback.clear();
    mEnabled = false;
}

void SimImuService::stopClock() {
    std::thread t;
    {
        std::lock_guard<std::mutex> l(mLock);
        mStopping = true;
        t = std::move(mThread);
    }
    mWake.notify_all();
    if (t.joinable()) t.join();
}

bool SimImuService::hasCallback() const {
    std::lock_guard<std::mutex> l(mLock);
    return mCallback != nullptr;
}

int32_t SimImuService::enableImu() {
    mEnabled = true;
    simLog(ANDROID_LOG_DEBUG, kLabel, __func__, "IMU on");
    return 0;
}

int32_t SimImuService::disableImu() {
    mEnabled = false;
    simLog(ANDROID_LOG_DEBUG, kLabel, __func__, "IMU off");
    return 0;
}

int32_t SimImuService::registerCallback(const sp<android::Icallback>& cb) {
    sp<android::Icallback> old;
    {
        std::lock_guard<std::mutex> l(mLock);
        old = std::move(mCallback);
        mCallback = cb;
    }
    mWake.notify_all();
    return 0;  // the earlier callback goes here, outside the lock
}

void SimImuService::run() {
    const auto period = std::chrono::nanoseconds(1000000000LL / mRateHz);
    // Each sample carries the instant it was due (when the sensor measured
    // it), not the instant a late wake-up got round to delivering it.
    // The clock starts when a callback is there to take the samples, so no
    // sample is older than the callback that receives it.
    std::chrono::steady_clock::time_point due;
    int64_t dueNs = 0;
    bool clockStarted = false;
    std::unique_lock<std::mutex> l(mLock);
    while (!mStopping) {
        if (!mCallback) {
            // Nothing to deliver to: sleep until a callback comes.
            mWake.wait(l, [this] { return mStopping || mCallback != nullptr; });
            clockStarted = false;
            continue;
        }
        if (!clockStarted) {
            due = std::chrono::steady_clock::now();
            dueNs = systemTime(SYSTEM_TIME_MONOTONIC);
            clockStarted = true;
        }
        if (mWake.wait_until(l, due, [this] { return mStopping; })) break;
        const int64_t sampledNs = dueNs;
        due += period;
        dueNs += period.count();
        const auto now = std::chrono::steady_clock::now();
        if (now - due > 10 * period) {  // fell far behind: no burst of stale samples
            due = now;
            dueNs = systemTime(SYSTEM_TIME_MONOTONIC);
        }
        sp<android::Icallback> cb = mCallback;
        if (!cb) continue;
        l.unlock();
        cb->notifyCallback(sampleAt(sampledNs));
        mDelivered.fetch_add(1);
        cb.clear();  // a callback unregistered meanwhile goes here, not under the lock
        l.lock();
    }
}

}  // namespace vrsim
