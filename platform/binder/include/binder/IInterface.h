#pragma once
// Interfaces reached through binder references, and the native (service)
// side that implements one.
#include <binder/IBinder.h>

namespace android {

class IInterface : public virtual RefBase {
public:
    static sp<IBinder> asBinder(const sp<IInterface>& iface) {
        return iface ? sp<IBinder>(iface->onAsBinder()) : sp<IBinder>();
    }

protected:
    ~IInterface() override = default;
    virtual IBinder* onAsBinder() = 0;
};

// The native side of INTERFACE: derive a service (or a callback object)
// from BnInterface<INTERFACE> and implement INTERFACE's operations.
template <typename INTERFACE>
class BnInterface : public INTERFACE, public IBinder {
public:
    const String16& getInterfaceDescriptor() const override { return INTERFACE::descriptor(); }

protected:
    ~BnInterface() override = default;
    IBinder* onAsBinder() override { return this; }
};

template <typename INTERFACE>
sp<INTERFACE> interface_cast(const sp<IBinder>& obj) {
    return INTERFACE::asInterface(obj);
}

// Declares the descriptor and asInterface of an interface class.
#define VRCAMERA_DECLARE_META_INTERFACE(INTERFACE)                         \
    static const ::android::String16& descriptor();                     \
    static ::android::sp<I##INTERFACE> asInterface(const ::android::sp<::android::IBinder>& obj);

// Defines them; asInterface gives null for a binder of another interface.
#define VRCAMERA_IMPLEMENT_META_INTERFACE(INTERFACE, NAME)                                   \
    const ::android::String16& I##INTERFACE::descriptor() {                                 \
        static const ::android::String16 d(NAME);                                         \
        return d;                                                                         \
    }                                                                                     \
    ::android::sp<I##INTERFACE> I##INTERFACE::asInterface(const ::android::sp<::android::IBinder>& obj) { \
        if (!obj || obj->getInterfaceDescriptor() != descriptor()) return nullptr;        \
        return ::android::sp<I##INTERFACE>(dynamic_cast<I##INTERFACE*>(obj.get()));        \
    }

}  // namespace android
