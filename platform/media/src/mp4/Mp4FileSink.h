#pragma once
// The writer's descriptor: appends at the end, writes in place, makes what
// was written durable, and remembers the first failure.
#include <utils/Errors.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace android {
namespace mp4 {

// A test's say over one write or sync: done, failed, or dropped while
// reported done (what a power cut leaves of it).
enum class SinkOp { kWrite, kSync };
enum class SinkFault { kNone, kFail, kDrop };
using SinkFaultHook = std::function<SinkFault(SinkOp)>;

class FileSink {
public:
    explicit FileSink(int fd);
    ~FileSink();
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    // Called once, on the thread whose write failed first, with ERROR_IO.
    void setErrorListener(std::function<void(status_t)> listener) { mListener = std::move(listener); }

    // Appends `n` bytes; `*at` receives their file offset. On failure nothing
    // is counted as written and the next append goes to the same place.
    bool append(const void* d, size_t n, uint64_t* at);
    bool writeAt(const void* d, size_t n, uint64_t offset);
    // fdatasync; a descriptor that cannot be synced (not a regular file) is
    // not a failure. The time spent is counted.
    bool sync();
    // Cuts the file (and the end) back to `end`, dropping a partial write.
    void truncate(uint64_t end);
    uint64_t end() const { return mEndSeen.load(); }
    void setEnd(uint64_t end);
    // True once any write has failed.
    bool failed() const { return mFailed.load(); }
    int fd() const { return mFd; }
    // Reads back what was written (the writer's own descriptor may be
    // write-only). False when the file cannot be read.
    bool readAt(void* d, size_t n, uint64_t offset);
    uint64_t syncs() const { return mSyncs.load(); }
    // Test seam: once armed, `hook` is asked before every write, cut and sync.
    void setFaultHook(SinkFaultHook hook) { mFaultHook = std::move(hook); }
    void armFaults() { mFaultsArmed = mFaultHook != nullptr; }
    int64_t syncTimeUs() const { return mSyncNs.load() / 1000; }

private:
    // Marks the sink failed; the first failure tells the listener.
    void onFailure();
    SinkFault fault(SinkOp op) { return mFaultsArmed ? mFaultHook(op) : SinkFault::kNone; }

    int mFd;
    int mReadFd = -1;
    mutable std::mutex mLock;
    uint64_t mEnd = 0;
    std::atomic<uint64_t> mEndSeen{0};  // mEnd, for readers that take no lock
    std::atomic<bool> mFailed{false};
    std::atomic<uint64_t> mSyncs{0};
    std::atomic<int64_t> mSyncNs{0};
    std::function<void(status_t)> mListener;
    SinkFaultHook mFaultHook;
    bool mFaultsArmed = false;
};

}  // namespace mp4
}  // namespace android
