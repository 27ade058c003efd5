#pragma once
// Shared between the looper thread and the messages posted to it.
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/AMessage.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace android {

// The part of a looper that handlers and messages reach; it lives as long as
// anyone still posts to it.
struct ALooperCore {
    std::mutex lock;
    std::condition_variable cond;
    bool stopping = false;
    handler_id nextHandlerId = 1;
    uint64_t nextSeq = 0;
    // (due time, sequence) keeps equal due times in posting order.
    std::map<std::pair<int64_t, uint64_t>, sp<AMessage>> queue;

    bool enqueue(const sp<AMessage>& msg, int64_t whenUs) {
        std::lock_guard<std::mutex> l(lock);
        if (stopping) return false;
        queue.emplace(std::make_pair(whenUs, nextSeq++), msg);
        cond.notify_one();
        return true;
    }
};

}  // namespace android
