#pragma once
// The bytes of a track's samples read but not yet in a fragment: one block,
// [head, tail) in use. Fragments take bytes from the head; the track's
// reader adds them at the tail.
//
// Threads: the reader is the only one that adds, moves or frees the bytes;
// it may fill room() past the tail without the movie's lock (nobody else
// looks past the tail) and does everything else under it. Any thread may
// read the staged bytes and take them from the head under the lock.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace android {
namespace mp4 {

class Stage {
public:
    const uint8_t* data() const { return mBytes.get() + mHead; }
    size_t size() const { return mTail - mHead; }

    // ---- Any thread, under the lock --------------------------------------------
    // The first `n` staged bytes leave the stage.
    void take(size_t n) { mHead += n; }
    void takeAll() { mHead = mTail; }

    // ---- The reader ------------------------------------------------------------
    // Room past the tail, valid until the next call that needs the lock.
    bool hasRoom(size_t n) const { return mCapacity - mTail >= n; }
    uint8_t* room() { return mBytes.get() + mTail; }

    // Under the lock: makes room for `n` bytes past the tail (at least
    // `reserve` in all), moving the staged bytes to the front first.
    void makeRoom(size_t n, size_t reserve) {
        compact();
        if (hasRoom(n)) return;
        size_t capacity = mCapacity * 2;
        if (capacity < reserve) capacity = reserve;
        if (capacity - mTail < n) capacity = mTail + n;
        // Not value-initialised: pages never written cost no memory.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
        if (mTail > 0) std::memcpy(bytes.get(), mBytes.get(), mTail);
        mBytes = std::move(bytes);
        mCapacity = capacity;
    }
    // Under the lock: the next `n` bytes of room() are staged.
    void commit(size_t n) { mTail += n; }
    // Under the lock: appends a copy of `n` bytes.
    void append(const uint8_t* d, size_t n, size_t reserve) {
        if (!hasRoom(n)) makeRoom(n, reserve);
        if (n > 0) std::memcpy(room(), d, n);
        commit(n);
    }
    // Under the lock: moves what is staged to the front, so that the bytes
    // in use (and the pages touched) stay at the start of the block.
    void compact() {
        if (mHead == 0) return;
        if (mTail > mHead) std::memmove(mBytes.get(), mBytes.get() + mHead, mTail - mHead);
        mTail -= mHead;
        mHead = 0;
    }
    // Under the lock, with nothing staged: gives the memory back.
    void release() {
        mBytes.reset();
        mCapacity = mHead = mTail = 0;
    }

private:
    std::unique_ptr<uint8_t[]> mBytes;
    size_t mCapacity = 0;
    size_t mHead = 0;
    size_t mTail = 0;
};

}  // namespace mp4
}  // namespace android
