#pragma once
// Helpers shared by the CAMM suites: a look at the source's private state,
// and a way to know that a thread really sleeps on a given wait.
#include <camm/CammIMUSource.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tovrel {
namespace camm {

class CammIMUSourceTestPeer {
public:
    explicit CammIMUSourceTestPeer(CammIMUSource& s) : src(s) {}

    size_t queued() {
        std::lock_guard<std::mutex> l(src.mLock);
        return src.mQueue.size();
    }
    // kKeyTime of every queued sample, oldest first.
    std::vector<int64_t> queuedTimes() {
        std::lock_guard<std::mutex> l(src.mLock);
        std::vector<int64_t> out;
        for (auto* b : src.mQueue) {
            int64_t t = 0;
            b->meta_data()->findInt64(android::kKeyTime, &t);
            out.push_back(t);
        }
        return out;
    }
    int64_t origin() {
        std::lock_guard<std::mutex> l(src.mLock);
        return src.first_video_frame_time;
    }
    bool started() const { return src.mStarted; }
    // Whether the reader now waits for a batch to gather.
    bool readerGathersABatch() {
        std::lock_guard<std::mutex> l(src.mLock);
        return src.mReaderWait == CammIMUSource::ReaderWait::kBatch;
    }
    android::sp<CammIMUSource::ImuCallback> callback() const { return src.mCallback; }
    // Wakes a waiting reader with nothing new to read.
    void wakeReader() { src.mCond.notify_one(); }
    const void* wakeUpAddress() const { return &src.mCond; }
    size_t wakeUpSize() const { return sizeof(src.mCond); }

private:
    CammIMUSource& src;
};

}  // namespace camm
}  // namespace tovrel

namespace vrtest {

// The kernel id of the calling thread.
pid_t currentTid();

// True once thread `tid` of this process sleeps in a futex wait on an
// address inside [addr, addr + size); false when that does not happen
// within `timeout`.
bool waitUntilSleepingOn(pid_t tid, const void* addr, size_t size,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace vrtest
