/*
 * Logs the calls a client makes and hands samples to the callback registered last, from a delivery
 * thread or a streaming thread. mLock guards the log, the callback and the hook. Both sending
 * paths copy the callback under the lock and call it with the lock released, so a callback may
 * itself call the service. The stream's flag and counters are atomics outside that lock.
 */
#include "FakeImuService.h"

#include <binder/IServiceManager.h>
#include <utils/String16.h>

#include <memory>

namespace vrtest {

using android::Icallback;
using android::ImuSample;
using android::sp;

ImuSample imuSample(double x, double y, double z, double timeNs) {
    ImuSample s;
    s << x, y, z, timeNs;
    return s;
}

sp<FakeImuService> FakeImuService::install() {
    sp<FakeImuService> service(new FakeImuService());
    android::defaultServiceManager()->addService(android::String16(android::kImuServiceName),
                                                 sp<android::IBinder>(service.get()));
    return service;
}

void FakeImuService::uninstall() {
    android::defaultServiceManager()->removeService(android::String16(android::kImuServiceName));
    stopStreaming();
    mDeliveryThread.run([] {});
}

FakeImuService::~FakeImuService() { stopStreaming(); }

std::vector<ImuCall> FakeImuService::calls() const {
    std::lock_guard<std::mutex> l(mLock);
    return mCalls;
}

std::vector<std::string> FakeImuService::ops() const {
    std::lock_guard<std::mutex> l(mLock);
    std::vector<std::string> out;
    for (const auto& c : mCalls) out.push_back(c.op);
    return out;
}

size_t FakeImuService::count(const std::string& op) const {
    std::lock_guard<std::mutex> l(mLock);
    size_t n = 0;
    // The comparison adds 0 or 1: a log of enableImu, disableImu, enableImu counts 2 for
    // "enableImu".
    for (const auto& c : mCalls) n += c.op == op;
    return n;
}

void FakeImuService::clearCalls() {
    std::lock_guard<std::mutex> l(mLock);
    mCalls.clear();
}

sp<Icallback> FakeImuService::callback() const { return currentCallback(); }

sp<Icallback> FakeImuService::currentCallback() const {
    std::lock_guard<std::mutex> l(mLock);
    return mCallback;
}

int32_t FakeImuService::enableImu() {
    std::lock_guard<std::mutex> l(mLock);
    mCalls.push_back({"enableImu", nullptr});
    return 0;
}

int32_t FakeImuService::disableImu() {
    std::lock_guard<std::mutex> l(mLock);
    mCalls.push_back({"disableImu", nullptr});
    return 0;
}

int32_t FakeImuService::registerCallback(const sp<Icallback>& cb) {
    // Locals are destroyed in reverse order, so this one must stay declared before the guard.
    sp<Icallback> dropped;  // released after the lock
    std::lock_guard<std::mutex> l(mLock);
    mCalls.push_back({"registerCallback", cb.get()});
    dropped = mCallback;
    mCallback = cb;
    return 0;
}

void FakeImuService::setBeforeNotify(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(mLock);
    mBeforeNotify = std::move(hook);
}

std::future<int32_t> FakeImuService::deliver(const ImuSample& sample) {
    auto result = std::make_shared<std::promise<int32_t>>();
    std::future<int32_t> out = result->get_future();
    mDeliveryThread.post([this, sample, result] {
        sp<Icallback> cb;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> l(mLock);
            cb = mCallback;
            hook = mBeforeNotify;
        }
        // The callback is already taken here, so a registration made by the hook does not change
        // who gets this sample.
        if (hook) hook();
        result->set_value(cb ? cb->notifyCallback(sample) : kNoCallback);
    });
    return out;
}

void FakeImuService::startStreaming(int64_t firstNs, int64_t stepNs, std::chrono::microseconds period) {
    // Assigning to a std::thread that is still joinable ends the process, so an earlier stream is
    // joined first. The counters are not reset and add up over streams.
    stopStreaming();
    mStreaming = true;
    mStreamThread = std::thread([this, firstNs, stepNs, period] {
        for (int64_t n = 0; mStreaming; ++n) {
            sp<Icallback> cb = currentCallback();
            if (cb) {
                const double k = static_cast<double>(n) * 1e-3;
                // With firstNs 1000 and stepNs 500, n = 2 gives (0.002, -0.002, 0.001) at time
                // 2000. n also advances while no callback is registered, which leaves a gap in the
                // times seen.
                const int32_t r = cb->notifyCallback(imuSample(k, -k, 0.5 * k, static_cast<double>(firstNs + n * stepNs)));
                if (r != 0) ++mStreamErrors;
                ++mStreamed;
            }
            if (period.count() > 0) {
                std::this_thread::sleep_for(period);
            } else {
                std::this_thread::yield();
            }
        }
    });
}

void FakeImuService::stopStreaming() {
    mStreaming = false;
    // The join waits for a notifyCallback in progress, so this must not be called from the
    // stream's own callback. Without a stream it does nothing.
    if (mStreamThread.joinable()) mStreamThread.join();
}

}  // namespace vrtest
