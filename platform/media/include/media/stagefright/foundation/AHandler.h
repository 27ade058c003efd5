#pragma once
#include <utils/RefBase.h>

#include <cstdint>
#include <memory>

namespace android {

class AMessage;
struct ALooperCore;
typedef int32_t handler_id;

// Receives the messages posted to it on the thread of its looper.
class AHandler : public RefBase {
public:
    AHandler() = default;
    handler_id id() const { return mID; }

protected:
    ~AHandler() override = default;
    virtual void onMessageReceived(const sp<AMessage>& msg) = 0;

private:
    friend class ALooper;
    friend class AMessage;
    handler_id mID = 0;
    std::weak_ptr<ALooperCore> mLooper;
};

}  // namespace android
