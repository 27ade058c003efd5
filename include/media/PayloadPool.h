#pragma once
// Recycled payload blocks for the copies of one track's buffers. Blocks are
// sized to the largest payload seen so far (with some headroom), at most a
// fixed number of them is kept, and a block that comes back is handed out
// again, so that a steady stream of copies allocates nothing and touches no
// fresh page. When every pooled block is out (a consumer that keeps them),
// further blocks come straight from the allocator and are freed when given
// back; the pool never holds more than its bound.
//
// Thread-safe: blocks may be taken on one thread and given back on another.
// Whoever holds a block keeps the pool alive (shared ownership) until it has
// given the block back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qmmf {
namespace recorder {

class PayloadPool {
public:
    static constexpr size_t kDefaultMaxBlocks = 8;

    struct Stats {
        size_t pooled = 0;       // blocks the pool owns (idle or out)
        size_t idle = 0;         // pooled blocks waiting to be reused
        size_t blockSize = 0;    // size of the blocks made now
        uint64_t allocations = 0;  // blocks ever allocated (pooled or not)
        uint64_t reuses = 0;       // takes served by an idle block
        uint64_t unpooled = 0;     // takes served outside the pool (bound reached)
    };

    explicit PayloadPool(size_t maxBlocks = kDefaultMaxBlocks);
    ~PayloadPool();

    // A block of at least `size` bytes (a zero size counts as one byte);
    // null when the allocator has none.
    void* take(size_t size);
    // Gives back a block that take() returned; null is ignored.
    void giveBack(void* block);
    // Frees the idle blocks.
    void trim();
    Stats stats() const;

private:
    PayloadPool(const PayloadPool&) = delete;
    PayloadPool& operator=(const PayloadPool&) = delete;

    struct Slot {
        void* data;
        size_t size;
        bool out;
        uint64_t returned;  // when it last came back, to reuse the warmest first
    };

    // Frees the idle blocks smaller than `size` (all of them for SIZE_MAX).
    void dropIdleBelow(size_t size);

    mutable std::mutex mLock;
    const size_t mMaxBlocks;
    std::vector<Slot> mSlots;  // reserved up front, never reallocated
    size_t mBlockSize;
    uint64_t mClock;
    Stats mCounts;
};

}  // namespace recorder
}  // namespace qmmf
