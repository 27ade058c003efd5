/*
 * Runs a thread that takes messages from a queue ordered by due time and hands each to its target
 * handler. The queue, the stop flag and the set of registered ids are shared with that thread and
 * guarded by one lock, which is released while a handler runs. stop() ends the loop after the
 * message in progress, and a later start() begins a new thread on the same state.
 */
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>

#include "ALooperCore.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace android {

int64_t ALooper::GetNowUs() {
    using namespace std::chrono;
    // The steady clock never jumps when the wall time is set, so due times compared with it stay
    // in order.
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

ALooper::ALooper() : mCore(std::make_shared<ALooperCore>()), mRegistered(std::make_shared<std::set<handler_id>>()) {}

// Destroying a std::thread that is still joinable would terminate the process.
ALooper::~ALooper() { stop(); }

void ALooper::setName(const char* name) { mName = name ? name : ""; }

bool ALooper::isRunning() const { return mThread.joinable(); }

status_t ALooper::start(bool runOnCallingThread, bool, int32_t) {
    if (runOnCallingThread) return INVALID_OPERATION;
    if (mThread.joinable()) return INVALID_OPERATION;
    {
        std::lock_guard<std::mutex> l(mCore->lock);
        mCore->stopping = false;
    }
    // The thread captures these shared copies instead of `this`, so the loop can finish after the
    // looper object is gone.
    std::shared_ptr<ALooperCore> core = mCore;
    std::shared_ptr<const std::set<handler_id>> registered = mRegistered;
    const std::string name = mName;
    mThread = std::thread([core, registered, name] {
        if (!name.empty()) {
            // The kernel keeps at most 15 characters of a thread name.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        }
        std::unique_lock<std::mutex> l(core->lock);
        while (!core->stopping) {
            if (core->queue.empty()) {
                core->cond.wait(l);
                continue;
            }
            auto first = core->queue.begin();
            const int64_t now = GetNowUs();
            if (first->first.first > now) {
                // With a front message due at 5000 and now at 3000, this waits at most 2000 us;
                // any earlier wakeup looks at the queue and the stop flag again.
                core->cond.wait_for(l, std::chrono::microseconds(first->first.first - now));
                continue;
            }
            sp<AMessage> msg = std::move(first->second);
            core->queue.erase(first);
            sp<AHandler> target = msg->mTarget;
            // A handler unregistered since the post gets nothing.
            if (target && registered->count(target->mID) == 0) target.clear();
            l.unlock();
            if (target) target->onMessageReceived(msg);
            // Released before relocking, because dropping the last reference may run a destructor
            // that calls back into the looper.
            msg.clear();
            target.clear();
            l.lock();
        }
        // Dropped messages release their handlers outside the lock.
        auto pending = std::move(core->queue);
        core->queue.clear();
        l.unlock();
        pending.clear();
    });
    return OK;
}

status_t ALooper::stop() {
    {
        std::lock_guard<std::mutex> l(mCore->lock);
        mCore->stopping = true;
        mCore->cond.notify_all();
    }
    if (mThread.joinable()) {
        // A handler may call stop() on the looper's own thread, which cannot join itself; once
        // detached, the loop exits after that handler returns.
        if (mThread.get_id() == std::this_thread::get_id()) {
            mThread.detach();
        } else {
            mThread.join();
        }
    }
    return OK;
}

handler_id ALooper::registerHandler(const sp<AHandler>& handler) {
    // Errors share the return type with ids and are negative.
    if (!handler) return BAD_VALUE;
    std::lock_guard<std::mutex> l(mCore->lock);
    const std::shared_ptr<ALooperCore> current = handler->mLooper.lock();
    // Registered here, or with another looper still alive.
    if (current && (current != mCore || mRegistered->count(handler->mID) != 0)) return INVALID_OPERATION;
    handler->mID = mCore->nextHandlerId++;
    handler->mLooper = mCore;
    mRegistered->insert(handler->mID);
    return handler->mID;
}

void ALooper::unregisterHandler(handler_id id) {
    std::lock_guard<std::mutex> l(mCore->lock);
    // Messages already queued stay there until due, when the loop finds the id missing and
    // discards them.
    mRegistered->erase(id);
}

}  // namespace android
