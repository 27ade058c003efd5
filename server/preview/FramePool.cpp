/*
 * Lends out preview frames as shared pointers whose deleter hands each one back for reuse, or
 * frees it if the pool is gone by then.
 */
#include "FramePool.h"

namespace vrserver {

std::shared_ptr<PreviewFrame> FramePool::take() {
    std::unique_ptr<PreviewFrame> frame;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mFree.empty()) {
            frame = std::move(mFree.back());
            mFree.pop_back();
        }
    }
    if (!frame) frame = std::make_unique<PreviewFrame>();
    std::weak_ptr<FramePool> pool = weak_from_this();
    return std::shared_ptr<PreviewFrame>(frame.release(), [pool](PreviewFrame* f) {
        if (auto p = pool.lock()) {
            p->giveBack(f);
        } else {
            delete f;
        }
    });
}

void FramePool::giveBack(PreviewFrame* frame) {
    // Declared before the lock, so a frame beyond mKeep is freed only after the mutex is released.
    std::unique_ptr<PreviewFrame> owned(frame);
    std::lock_guard<std::mutex> lock(mLock);
    if (mFree.size() < mKeep) mFree.push_back(std::move(owned));
}

}  // namespace vrserver
