#pragma once
// A message thread: handlers registered with it receive their messages there,
// one at a time, in order of due time.
#include <media/stagefright/foundation/AHandler.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <memory>
#include <set>
#include <string>
#include <thread>

namespace android {

class AMessage;

class ALooper : public RefBase {
public:
    ALooper();

    void setName(const char* name);
    const std::string& getName() const { return mName; }

    // Starts the thread. Running on the calling thread is not supported here
    // (INVALID_OPERATION); priority is the platform's default either way.
    status_t start(bool runOnCallingThread = false, bool canCallJava = false, int32_t priority = 0);
    // Stops the thread; messages not yet delivered are dropped.
    status_t stop();
    bool isRunning() const;

    // A handler is registered with one looper at a time. Once unregistered,
    // no message reaches it any more, also none already posted; it may then
    // be registered with this looper again (under a new id).
    handler_id registerHandler(const sp<AHandler>& handler);
    void unregisterHandler(handler_id id);

    static int64_t GetNowUs();

protected:
    ~ALooper() override;

private:
    friend class AMessage;
    std::string mName;
    std::shared_ptr<ALooperCore> mCore;
    // Ids of the registered handlers; guarded by mCore->lock.
    std::shared_ptr<std::set<handler_id>> mRegistered;
    std::thread mThread;
};

}  // namespace android
