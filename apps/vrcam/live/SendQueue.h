#pragma once
// The bounded hand-over between the camera's callbacks and one sending
// thread. push() never waits: what does not fit is dropped and counted,
// and after a dropped video buffer the video resumes at the next key frame
// (a frame without the frames it refers to would not decode).
#include "LivePacket.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace vrcam {

class SendQueue {
public:
    SendQueue(size_t maxBytes, size_t maxPackets) : mMaxBytes(maxBytes), mMaxPackets(maxPackets) {}

    // From the callbacks. Configuration buffers are never dropped.
    void push(LivePacketRef p);
    // Waits up to `timeout` for a packet; null when none came or the queue
    // was closed and is empty.
    LivePacketRef pop(std::chrono::milliseconds timeout);
    // Drops everything queued (counted), keeping configuration buffers; the
    // reader starts again at a key frame of its own accord.
    void discardQueued();
    // Wakes the reader; push() drops from now on (not counted).
    void close();
    bool closed() const;

    uint64_t dropped() const;  // buffers dropped, both kinds
    uint64_t pushed() const;

private:
    const size_t mMaxBytes;
    const size_t mMaxPackets;
    mutable std::mutex mLock;
    std::condition_variable mReady;
    std::deque<LivePacketRef> mPackets;
    size_t mBytes = 0;
    bool mVideoBroken = false;  // a video buffer was dropped: wait for a key frame
    bool mClosed = false;
    uint64_t mDropped = 0;
    uint64_t mPushed = 0;
};

}  // namespace vrcam
