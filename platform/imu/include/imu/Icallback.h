#pragma once
// The callback through which the IMU service delivers orientation samples:
// components 0-2 an angle-axis orientation, component 3 the sample time in
// nanoseconds.
#include <binder/IInterface.h>

#include <Eigen/Core>

#include <cstdint>

namespace android {

typedef Eigen::Matrix<double, 4, 1, 0, 4, 1> ImuSample;

class Icallback : public IInterface {
public:
    VRCAMERA_DECLARE_META_INTERFACE(callback)

    virtual int32_t notifyCallback(Eigen::Matrix<double, 4, 1, 0, 4, 1> sample) = 0;
};

// The native side of a callback object.
class Bncallback : public BnInterface<Icallback> {
protected:
    ~Bncallback() override = default;
};

// Base class of the callbacks an IMU client implements.
class callback : public Bncallback {
protected:
    ~callback() override = default;
};

}  // namespace android
