#pragma once
// An object that can be found through the service manager. Everything runs
// in this process: a binder reference is a strong reference to the service
// object itself.
#include <utils/RefBase.h>
#include <utils/String16.h>

namespace android {

class IBinder : public virtual RefBase {
public:
    virtual const String16& getInterfaceDescriptor() const = 0;

protected:
    ~IBinder() override = default;
};

}  // namespace android
