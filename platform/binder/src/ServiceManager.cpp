/*
 * Keeps one process-wide map from names to strong service references, guarded by a single mutex.
 * Callers reach it through defaultServiceManager(), and lookups return at once, found or not. A
 * registered service stays alive at least until its entry is replaced or removed.
 */
#include <binder/IServiceManager.h>

#include <map>
#include <mutex>

namespace android {
namespace {

class ServiceManager : public IServiceManager {
public:
    sp<IBinder> getService(const String16& name) const override { return checkService(name); }

    sp<IBinder> checkService(const String16& name) const override {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mServices.find(name);
        // The reference is copied under the lock, so a removal right afterwards cannot free the
        // caller's service.
        return it == mServices.end() ? sp<IBinder>() : it->second;
    }

    status_t addService(const String16& name, const sp<IBinder>& service) override {
        if (!service) return BAD_VALUE;
        std::lock_guard<std::mutex> l(mLock);
        mServices[name] = service;
        return OK;
    }

    status_t removeService(const String16& name) override {
        // Declared before the guard, so destroyed after it: a service destructor run from here may
        // call the manager without deadlocking on mLock.
        sp<IBinder> dropped;  // released after the lock
        std::lock_guard<std::mutex> l(mLock);
        auto it = mServices.find(name);
        if (it == mServices.end()) return NAME_NOT_FOUND;
        dropped = it->second;
        mServices.erase(it);
        return OK;
    }

    std::vector<String16> listServices() const override {
        std::lock_guard<std::mutex> l(mLock);
        std::vector<String16> out;
        for (const auto& kv : mServices) out.push_back(kv.first);
        return out;
    }

private:
    mutable std::mutex mLock;
    std::map<String16, sp<IBinder>> mServices;
};

}  // namespace

sp<IServiceManager> defaultServiceManager() {
    // Never destroyed, so that services outlive every static of the process.
    static ServiceManager* const instance = [] {
        auto* sm = new ServiceManager();
        // This count is never given back, so callers dropping their references cannot delete the
        // instance.
        sm->incStrong(nullptr);
        return sm;
    }();
    return sp<IServiceManager>(instance);
}

}  // namespace android
