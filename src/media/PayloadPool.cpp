#include <media/PayloadPool.h>

#include <cstdlib>

namespace qmmf {
namespace recorder {

namespace {

constexpr size_t kGranule = 64 * 1024;

// The block size for a payload of `size` bytes: an eighth more, rounded up
// to whole granules, so that payloads that grow a little do not each need a
// new block.
size_t blockSizeFor(size_t size) {
    const size_t headroom = size / 8;
    if (size > SIZE_MAX - headroom - kGranule) return size;
    const size_t want = size + headroom;
    return (want + kGranule - 1) / kGranule * kGranule;
}

}  // namespace

PayloadPool::PayloadPool(size_t maxBlocks) : mMaxBlocks(maxBlocks), mBlockSize(0), mClock(0) {
    mSlots.reserve(mMaxBlocks);
}

PayloadPool::~PayloadPool() {
    for (Slot& s : mSlots) std::free(s.data);
}

void* PayloadPool::take(size_t size) {
    if (size == 0) size = 1;
    std::lock_guard<std::mutex> l(mLock);
    if (size > mBlockSize) mBlockSize = blockSizeFor(size);

    // Idle blocks too small for what is made now go; then the idle block
    // that came back last (its pages the likeliest to be cached) is reused.
    dropIdleBelow(mBlockSize);
    Slot* best = nullptr;
    for (Slot& s : mSlots) {
        if (!s.out && (best == nullptr || s.returned > best->returned)) best = &s;
    }
    if (best != nullptr) {
        best->out = true;
        ++mCounts.reuses;
        return best->data;
    }

    if (mSlots.size() < mMaxBlocks) {
        void* data = std::malloc(mBlockSize);
        if (data == nullptr) return nullptr;
        ++mCounts.allocations;
        mSlots.push_back(Slot{data, mBlockSize, true, 0});
        return data;
    }
    // Every pooled block is out: this one lives outside the pool.
    void* data = std::malloc(size);
    if (data == nullptr) return nullptr;
    ++mCounts.allocations;
    ++mCounts.unpooled;
    return data;
}

void PayloadPool::giveBack(void* block) {
    if (block == nullptr) return;
    std::lock_guard<std::mutex> l(mLock);
    for (size_t i = 0; i < mSlots.size(); ++i) {
        Slot& s = mSlots[i];
        if (s.data != block) continue;
        if (s.size < mBlockSize) {
            // Outgrown meanwhile: make room for a block of today's size.
            std::free(s.data);
            s = mSlots.back();
            mSlots.pop_back();
        } else {
            s.out = false;
            s.returned = ++mClock;
        }
        return;
    }
    std::free(block);
}

void PayloadPool::trim() {
    std::lock_guard<std::mutex> l(mLock);
    dropIdleBelow(SIZE_MAX);
}

void PayloadPool::dropIdleBelow(size_t size) {
    for (size_t i = 0; i < mSlots.size();) {
        if (mSlots[i].out || mSlots[i].size >= size) {
            ++i;
            continue;
        }
        std::free(mSlots[i].data);
        mSlots[i] = mSlots.back();
        mSlots.pop_back();
    }
}

PayloadPool::Stats PayloadPool::stats() const {
    std::lock_guard<std::mutex> l(mLock);
    Stats s = mCounts;
    s.pooled = mSlots.size();
    s.idle = 0;
    for (const Slot& slot : mSlots) s.idle += slot.out ? 0 : 1;
    s.blockSize = mBlockSize;
    return s;
}

}  // namespace recorder
}  // namespace qmmf
