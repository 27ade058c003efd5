/*
 * Keeps packets in arrival order under one mutex, with a byte total that push() raises and pop()
 * lowers. A full queue refuses the new packet instead of evicting older ones. close() stops intake
 * only: pop() still hands out what is queued.
 */
#include "SendQueue.h"

namespace vrcam {

void SendQueue::push(LivePacketRef p) {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mClosed) return;
        ++mPushed;
        const bool video = p->kind == LivePacket::Kind::kVideo;
        // Configurations skip the limits but count towards mBytes, so they can push it past the
        // maximum.
        if (!p->config) {
            if (video && mVideoBroken && !p->key) {
                ++mDropped;
                return;
            }
            if (mBytes + p->data.size() > mMaxBytes || mPackets.size() >= mMaxPackets) {
                ++mDropped;
                if (video) mVideoBroken = true;
                return;
            }
            // Cleared only after the key frame fits; one refused at the limit leaves the video
            // waiting for the next.
            if (video) mVideoBroken = false;
        }
        mBytes += p->data.size();
        mPackets.push_back(std::move(p));
    }
    // Notified after the lock is released, so the reader does not wake just to wait for it.
    mReady.notify_one();
}

LivePacketRef SendQueue::pop(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mLock);
    mReady.wait_for(l, timeout, [this] { return !mPackets.empty() || mClosed; });
    if (mPackets.empty()) return nullptr;
    LivePacketRef p = std::move(mPackets.front());
    mPackets.pop_front();
    mBytes -= p->data.size();
    return p;
}

void SendQueue::discardQueued() {
    std::lock_guard<std::mutex> l(mLock);
    std::deque<LivePacketRef> kept;
    for (auto& p : mPackets) {
        if (p->config) {
            kept.push_back(std::move(p));
        } else {
            ++mDropped;
        }
    }
    mPackets.swap(kept);
    // Recounted from the configurations that were kept.
    mBytes = 0;
    for (const auto& p : mPackets) mBytes += p->data.size();
}

void SendQueue::close() {
    {
        std::lock_guard<std::mutex> l(mLock);
        mClosed = true;
    }
    mReady.notify_all();
}

bool SendQueue::closed() const {
    std::lock_guard<std::mutex> l(mLock);
    return mClosed;
}

uint64_t SendQueue::dropped() const {
    std::lock_guard<std::mutex> l(mLock);
    return mDropped;
}

uint64_t SendQueue::pushed() const {
    std::lock_guard<std::mutex> l(mLock);
    return mPushed;
}

}  // namespace vrcam
