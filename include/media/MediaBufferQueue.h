#pragma once
// Blocking first-in first-out hand-over of media buffers from the thread that
// posts track buffers to the writer's reader thread. The queue observes every
// buffer it hands out and deletes it when the reader releases it, so it must
// outlive every buffer it handed out.
#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MediaSource.h>
#include <utils/Errors.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace qmmf {
namespace recorder {

class MediaBufferQueue : public android::MediaBufferObserver {
public:
    MediaBufferQueue();
    ~MediaBufferQueue() override;

    void signalBufferReturned(android::MediaBuffer* buffer) override;

    // Appends a buffer (not null, no observer) and wakes one reader. A null
    // entry is kept (and logged): it stops every read at the head. A closed
    // queue takes nothing: -38, and the buffer stays the caller's.
    android::status_t write(android::MediaBuffer* buffer);
    // Appends the last buffer of the stream and sets the end-of-stream mark
    // under one lock, so a reader never sees the mark before the buffer.
    android::status_t writeLast(android::MediaBuffer* buffer);
    // Marks the end of stream and wakes one reader.
    void writeEOS();
    // Marks the end of stream, wakes one reader and refuses every later
    // write (the reader still gets what is queued); open() takes writes
    // again.
    void close();
    void open();
    // Sets the mark without waking anyone.
    void setReachedEOS(bool eos);
    bool reachedEOS();
    // 0 with the head buffer, which carries one reference and this queue as
    // its observer; -1011 at end of stream; -61 when one wait ends with
    // nothing to read; INT32_MIN for a null head entry (left in place);
    // -22 for a null `buffer`.
    android::status_t read(android::MediaBuffer** buffer,
                           const android::MediaSource::ReadOptions* options = nullptr);

private:
    MediaBufferQueue(const MediaBufferQueue&) = delete;
    MediaBufferQueue& operator=(const MediaBufferQueue&) = delete;

    // Lets the reader wait a little without sleeping; true when something
    // was signalled meanwhile.
    bool spinForSignal(int64_t budgetNs);
    // Counts the events that wake a reader (buffers, the end mark).
    void signal();

    std::deque<android::MediaBuffer*> mList;
    bool mEOS;
    bool mClosed;
    std::mutex mLock;
    std::condition_variable mCond;
    // How long the reader's last sleep lasted: when buffers come in bursts
    // (a short sleep) the next wait spins for about as long before sleeping,
    // which spares the writer the wake-up; at a steady frame rate it sleeps.
    int64_t mLastSleepNs;
    // Bumped with every event a reader waits for, and read without the lock
    // by a spinning reader. Last, on a cache line of its own (the object's
    // size rounds up to whole lines), so that the spinning does not pull the
    // lock and the list away from the writer.
    alignas(64) std::atomic<uint64_t> mSignals;
};

}  // namespace recorder
}  // namespace qmmf
