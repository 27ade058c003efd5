// Recycled payload blocks: reuse in the steady state, growth for a larger
// payload, the bound when blocks are kept, blocks handed on to a video
// source without a copy, and media buffers whose bytes cannot be had.
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <media/PayloadPool.h>
#include <media/QmmfMediaSource.h>
#include <media/stagefright/MediaErrors.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "MediaTestUtil.h"

// An allocation that cannot be served is a null result here, not a report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// The sanitizer runtime looks this function up by its exact name, which is why it needs C linkage.
// Without the option, the huge request in the last test would end the process instead of giving
// null.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using android::MediaBuffer;
using android::sp;
using qmmf::recorder::FillMetaDataCb;
using qmmf::recorder::PayloadPool;
using qmmf::recorder::QmmfVideoSource;

// 194560 bytes. Where sizes vary in these tests they go down from here, so a block made for the
// first frame fits the later ones too.
constexpr size_t kFrame = 190 * 1024;

TEST(PayloadPoolTest, SteadyStateReusesOneBlock) {
    PayloadPool pool;
    std::set<void*> blocks;
    for (int i = 0; i < 100; ++i) {
        // Sizes vary below the first one, as P frames do.
        const size_t size = kFrame - static_cast<size_t>(i % 7) * 1000;
        // The first size is the largest, as i % 7 is 0, and the rest fall by up to 6000 bytes. No
        // later call therefore needs a larger block.
        void* b = pool.take(size);
        ASSERT_NE(b, nullptr);
        std::memset(b, i, size);
        blocks.insert(b);
        pool.giveBack(b);
    }
    const PayloadPool::Stats s = pool.stats();
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_EQ(s.allocations, 1u);
    // 100 calls to take(), of which the first allocated and the other 99 got the same block back.
    EXPECT_EQ(s.reuses, 99u);
    EXPECT_EQ(s.pooled, 1u);
    EXPECT_EQ(s.idle, 1u);
    EXPECT_GE(s.blockSize, kFrame);
}

TEST(PayloadPoolTest, ALargerPayloadThanAnySeenGetsALargerBlock) {
    PayloadPool pool;
    void* small = pool.take(1000);
    pool.giveBack(small);
    // The odd 17 bytes keep the size off a round boundary, so a pool that rounded down would hand
    // out a block too short for the memset.
    const size_t large = 2 * 1024 * 1024 + 17;
    void* b = pool.take(large);
    ASSERT_NE(b, nullptr);
    std::memset(b, 0x5a, large);  // the whole of it is ours (AddressSanitizer checks)
    pool.giveBack(b);
    PayloadPool::Stats s = pool.stats();
    EXPECT_GE(s.blockSize, large);
    EXPECT_EQ(s.allocations, 2u);
    EXPECT_EQ(s.pooled, 1u) << "the outgrown block is not kept";

    // A block out while a larger one is made is dropped when it comes back.
    void* held = pool.take(100);
    // `held` is the block of the 2 MiB step, since even 100 bytes are served from the pool's
    // current size. It is out, and too small anyway, so this call allocates and raises the block
    // size.
    void* larger = pool.take(3 * 1024 * 1024);
    pool.giveBack(held);
    pool.giveBack(larger);
    s = pool.stats();
    EXPECT_EQ(s.pooled, 1u);
    EXPECT_GE(s.blockSize, 3u * 1024 * 1024);
    void* again = pool.take(3 * 1024 * 1024);
    // Getting the same address shows that the larger block was the one kept and that `held` was
    // dropped.
    EXPECT_EQ(again, larger);
    pool.giveBack(again);
}

TEST(PayloadPoolTest, BlocksKeptByTheConsumerNeverGrowThePoolBeyondItsBound) {
    // At most four blocks may belong to the pool. Beyond that take() still succeeds, but with
    // blocks the pool does not keep, so a caller is not made to wait.
    PayloadPool pool(4);
    std::vector<void*> kept;
    for (int i = 0; i < 10; ++i) {
        kept.push_back(pool.take(kFrame));
        ASSERT_NE(kept.back(), nullptr);
        std::memset(kept.back(), i, kFrame);
    }
    PayloadPool::Stats s = pool.stats();
    EXPECT_EQ(s.pooled, 4u);
    // Ten blocks are out at once: four fill the bound and six are extra. Giving them back is the
    // same call for both kinds; the extra ones do not raise `pooled` above 4.
    EXPECT_EQ(s.unpooled, 6u);
    for (void* b : kept) pool.giveBack(b);
    s = pool.stats();
    EXPECT_EQ(s.pooled, 4u);
    EXPECT_EQ(s.idle, 4u);
    // Back to the steady state: no allocation more.
    for (int i = 0; i < 20; ++i) pool.giveBack(pool.take(kFrame));
    EXPECT_EQ(pool.stats().allocations, s.allocations);
    // With the four blocks idle, trim() can let go of them all and the pool is empty.
    pool.trim();
    EXPECT_EQ(pool.stats().pooled, 0u);
}

// One track buffer over its own payload.
struct Frame {
    Frame(uint64_t timestamp, size_t size, uint8_t seed) : bytes(size) {
        // The seed shifts the pattern so that neighbouring frames differ, and the sum wraps at
        // 256: seed 1 at i = 20 gives 261, stored as 5. A stale or shifted block then shows up in
        // the comparison.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
        desc = qmmf::BufferDescriptor{};
        desc.size = static_cast<uint32_t>(size);
        desc.capacity = static_cast<uint32_t>(size);
        desc.timestamp = timestamp;
        meta = qmmf::recorder::MetaData{};
    }
    // A pooled copy, as the record track makes it.
    void copyInto(PayloadPool& pool) {
        // Frame does not free this block. It has to go on to postPooledData(), which takes it over
        // whether the frame is queued or refused.
        desc.data = pool.take(bytes.size());
        std::memcpy(desc.data, bytes.data(), bytes.size());
    }
    std::vector<uint8_t> bytes;
    qmmf::BufferDescriptor desc;
    qmmf::recorder::MetaData meta;
};

// Hands out a source that is already started and has a video format, ready for frames to be posted
// and read.
sp<QmmfVideoSource> startedVideoSource() {
    sp<android::MetaData> format = new android::MetaData();
    format->setCString(android::kKeyMIMEType, "video/avc");
    sp<QmmfVideoSource> source = new QmmfVideoSource(format.get());
    source->start(nullptr);
    return source;
}

TEST(PooledVideoSourceTest, TheQueuedBufferOwnsThePooledBlockAndGivesItBackWhenReleased) {
    auto pool = std::make_shared<PayloadPool>();
    sp<QmmfVideoSource> source = startedVideoSource();
    for (int i = 0; i < 30; ++i) {
        Frame f(1000000 + 33333u * static_cast<uint64_t>(i), kFrame - static_cast<size_t>(i) * 100,
                static_cast<uint8_t>(i));
        f.copyInto(*pool);
        // The address is kept aside because posting sets desc.data to null, and it is needed to
        // show that the reader gets this very block.
        void* block = f.desc.data;
        source->postPooledData(&f.desc, &f.meta, FillMetaDataCb(), pool);
        EXPECT_EQ(f.desc.data, nullptr) << "the caller no longer owns the block";
        MediaBuffer* b = nullptr;
        ASSERT_EQ(source->read(&b), android::OK);
        EXPECT_EQ(b->data(), block) << "no second copy";
        // An ASSERT, since the memcmp below relies on both sides having this length.
        ASSERT_EQ(b->range_length(), f.bytes.size());
        EXPECT_EQ(std::memcmp(b->data(), f.bytes.data(), f.bytes.size()), 0);
        int64_t t = -1;
        EXPECT_TRUE(b->meta_data()->findInt64(android::kKeyTime, &t));
        // Times count from the first frame: it was posted at 1000000 and reads as 0, and the
        // third, at 1066666, reads as 66666.
        EXPECT_EQ(t, 33333 * i);
        EXPECT_EQ(pool->stats().idle, 0u);
        b->release();
        EXPECT_EQ(pool->stats().idle, 1u) << "given back on release";
    }
    // Thirty frames on one block: each was released before the next was copied, and the sizes only
    // shrink.
    EXPECT_EQ(pool->stats().allocations, 1u);
}

TEST(PooledVideoSourceTest, RefusedBlocksGoBackAtOnceAndQueuedOnesWhenTheSourceGoes) {
    android::log::LogCapture log;
    auto pool = std::make_shared<PayloadPool>();
    sp<QmmfVideoSource> source = startedVideoSource();

    Frame oversized(1000, 64, 1);
    oversized.copyInto(*pool);
    // The payload really has 64 bytes; only the stated capacity is lowered, so that the size check
    // refuses the frame.
    oversized.desc.capacity = 32;
    source->postPooledData(&oversized.desc, &oversized.meta, FillMetaDataCb(), pool);
    EXPECT_EQ(oversized.desc.data, nullptr);
    // Idle equal to pooled means that no block of the pool is out, without relying on how many
    // blocks it holds.
    EXPECT_EQ(pool->stats().idle, pool->stats().pooled);
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_ERROR, "*size 64 at offset 0 exceeds the capacity 32*"), 1u);

    // Three queued, then stop: a fourth is refused and given back; the three
    // stay queued for the reader, and go back to the pool with the source.
    for (int i = 0; i < 4; ++i) {
        if (i == 3) source->stop();
        Frame f(2000 + static_cast<uint64_t>(i), kFrame, static_cast<uint8_t>(i));
        f.copyInto(*pool);
        source->postPooledData(&f.desc, &f.meta, FillMetaDataCb(), pool);
    }
    EXPECT_EQ(pool->stats().pooled - pool->stats().idle, 3u);
    // Drops the only strong pointer, so the source goes together with its three queued buffers.
    // The test's own shared pointer keeps the pool alive for the check after it.
    source.clear();
    EXPECT_EQ(pool->stats().idle, pool->stats().pooled);
}

TEST(PooledVideoSourceConcurrencyTest, ASlowReaderKeepsThePoolWithinItsBound) {
    auto pool = std::make_shared<PayloadPool>(4);
    sp<QmmfVideoSource> source = startedVideoSource();
    std::vector<MediaBuffer*> held;
    std::thread reader([&] {
        for (;;) {
            MediaBuffer* b = nullptr;
            const android::status_t s = source->read(&b);
            if (s == android::NOT_ENOUGH_DATA) continue;
            if (s != android::OK) return;
            held.push_back(b);  // kept: the reader is behind
            // The reader holds up to ten buffers while the pool may own four, which forces blocks
            // beyond the bound.
            if (held.size() == 10) {
                for (MediaBuffer* h : held) h->release();
                held.clear();
            }
        }
    });
    constexpr int kFrames = 100;
    for (int i = 0; i < kFrames; ++i) {
        Frame f(1000 + static_cast<uint64_t>(i), kFrame, static_cast<uint8_t>(i));
        f.copyInto(*pool);
        // The producer still gets memory when the pool's own blocks are out, so a slow reader
        // costs allocations and not frames.
        ASSERT_NE(f.desc.data, nullptr);
        source->postPooledData(&f.desc, &f.meta, FillMetaDataCb(), pool);
        EXPECT_LE(pool->stats().pooled, 4u);
    }
    source->stop();
    // After the join `held` belongs to this thread alone. Buffers left in it must be released
    // before the counts are taken, or their blocks would still be out.
    reader.join();
    for (MediaBuffer* h : held) h->release();
    const PayloadPool::Stats s = pool->stats();
    EXPECT_LE(s.pooled, 4u);
    EXPECT_EQ(s.idle, s.pooled);
    // Each take() counts as either a reuse or an allocation, blocks beyond the bound included, so
    // the two add up to the 100 frames.
    EXPECT_EQ(s.reuses + s.allocations, static_cast<uint64_t>(kFrames));
    EXPECT_GT(s.unpooled, 0u);
}

TEST(MediaBufferTest, BytesThatCannotBeAllocatedGiveAnEmptyBufferAndAnErrorLine) {
    android::log::LogCapture log;
    // Half the address space cannot be served. The constructor reports this through a null data()
    // and a size of 0, not through an exception, and the object still has to be released.
    auto* b = new MediaBuffer(SIZE_MAX / 2);
    EXPECT_EQ(b->data(), nullptr);
    EXPECT_EQ(b->size(), 0u);
    EXPECT_EQ(b->range_length(), 0u);
    b->release();
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_ERROR, "MediaBuffer: cannot allocate * bytes"), 1u);
}

}  // namespace
