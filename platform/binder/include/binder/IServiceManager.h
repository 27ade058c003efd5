#pragma once
// The in-process service manager: services register by name and clients
// look them up.
#include <binder/IBinder.h>
#include <utils/Errors.h>
#include <utils/String16.h>

#include <vector>

namespace android {

class IServiceManager : public virtual RefBase {
public:
    // The service registered under `name`, or null when there is none.
    virtual sp<IBinder> getService(const String16& name) const = 0;
    virtual sp<IBinder> checkService(const String16& name) const = 0;
    // Registers (or replaces) a service; a null binder is refused.
    virtual status_t addService(const String16& name, const sp<IBinder>& service) = 0;
    // Removes a registration; NAME_NOT_FOUND when there was none.
    virtual status_t removeService(const String16& name) = 0;
    virtual std::vector<String16> listServices() const = 0;

protected:
    ~IServiceManager() override = default;
};

sp<IServiceManager> defaultServiceManager();

}  // namespace android
