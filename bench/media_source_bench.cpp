// postData into a QmmfVideoSource with the reader on a thread of its own
// (reading and releasing, as the MP4 writer does), against plain memcpy of
// the same sizes and against the bare hand-over of a copy to another thread.
#include <log/log.h>
#include <media/PayloadPool.h>
#include <media/QmmfMediaSource.h>
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/MetaData.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeliveryBaseline.h"

namespace {

using android::MediaBuffer;
using android::sp;

// Buffers posted and not yet read before the poster waits for the reader.
constexpr int64_t kMaxInFlight = 32;

// Posts `state`'s buffers with `post(source, desc, meta)` while a reader
// reads and releases them.
template <typename Post>
void runVideoSourcePost(benchmark::State& state, Post post) {
    const size_t size = static_cast<size_t>(state.range(0));
    sp<android::MetaData> format = new android::MetaData();
    format->setInt32(android::kKeyWidth, 3840);
    format->setInt32(android::kKeyHeight, 1920);
    format->setInt32(android::kKeyFrameRate, 30);
    format->setCString(android::kKeyMIMEType, "video/avc");
    sp<qmmf::recorder::QmmfVideoSource> source = new qmmf::recorder::QmmfVideoSource(format.get());
    sp<android::MetaData> params = new android::MetaData();
    params->setInt64(android::kKeyTime, 0);
    source->start(params.get());

    std::atomic<int64_t> readBuffers{0};
    std::atomic<int64_t> readBytes{0};
    std::thread reader([&] {
        for (;;) {
            MediaBuffer* b = nullptr;
            const android::status_t s = source->read(&b);
            if (s == android::NOT_ENOUGH_DATA) continue;
            if (s != android::OK) return;
            readBytes.fetch_add(static_cast<int64_t>(b->range_length()), std::memory_order_relaxed);
            b->release();
            readBuffers.fetch_add(1, std::memory_order_release);
        }
    });

    std::vector<uint8_t> payload(size, 0x5a);
    qmmf::BufferDescriptor desc{};
    desc.data = payload.data();
    desc.size = static_cast<uint32_t>(size);
    desc.capacity = static_cast<uint32_t>(size);
    desc.timestamp = 1000000;
    qmmf::recorder::MetaData meta{};

    int64_t posted = 0;
    for (auto _ : state) {
        // Keep the queue short: the figure is what the reader keeps up with.
        while (posted - readBuffers.load(std::memory_order_acquire) >= kMaxInFlight) std::this_thread::yield();
        meta.frame_type = posted % 30 == 0 ? qmmf::recorder::kFrameIDR : qmmf::recorder::kFramePFrame;
        post(*source, desc, meta);
        desc.timestamp += 33333;
        ++posted;
    }
    // Let the reader drain before stopping, so every buffer is counted.
    while (readBuffers.load(std::memory_order_acquire) < posted) std::this_thread::yield();
    source->stop();
    reader.join();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    if (readBytes.load() != posted * static_cast<int64_t>(size)) state.SkipWithError("the reader lost bytes");
}

// postData: the source copies the payload into a block of its own pool.
void BM_VideoSourcePost(benchmark::State& state) {
    const qmmf::recorder::FillMetaDataCb none;
    runVideoSourcePost(state, [&none](qmmf::recorder::QmmfVideoSource& source, qmmf::BufferDescriptor& desc,
                                      qmmf::recorder::MetaData& meta) { source.postData(&desc, &meta, none); });
}

// The record path: the track-buffer copy goes into a block of the track's
// pool, and that block is handed on (postPooledData) without a second copy.
void BM_VideoSourcePostPooled(benchmark::State& state) {
    const qmmf::recorder::FillMetaDataCb none;
    auto pool = std::make_shared<qmmf::recorder::PayloadPool>();
    runVideoSourcePost(state, [&none, &pool](qmmf::recorder::QmmfVideoSource& source, qmmf::BufferDescriptor& desc,
                                             qmmf::recorder::MetaData& meta) {
        qmmf::BufferDescriptor copy = desc;
        copy.data = pool->take(desc.size);
        std::memcpy(copy.data, desc.data, desc.size);
        source.postPooledData(&copy, &meta, none, pool);
    });
    // Takes the pool could not serve (every block out): each is a fresh block.
    state.counters["unpooled"] = static_cast<double>(pool->stats().unpooled);
}

// The least any hand-over of a copy to another thread costs: the copy goes
// into one of two blocks (the steady state of the pools above), one atomic
// hands it to a reader spinning on another core, another gives it back. No
// lock, queue, buffer object or metadata: what is left above this is theirs.
void BM_MemcpyHandOver(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> source(size, 0x5a);
    std::vector<uint8_t> blocks[2] = {std::vector<uint8_t>(size, 0), std::vector<uint8_t>(size, 0)};
    struct alignas(64) Counter {
        std::atomic<int64_t> value{0};
    };
    Counter posted;
    Counter returned;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        int64_t seen = 0;
        while (!done.load(std::memory_order_relaxed)) {
            const int64_t now = posted.value.load(std::memory_order_acquire);
            if (now == seen) {
                // As the media buffer queue's reader waits between looks.
                for (int k = 0; k < 4; ++k) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#elif defined(__aarch64__)
                    asm volatile("yield" ::: "memory");
#endif
                }
                continue;
            }
            seen = now;
            returned.value.store(seen, std::memory_order_release);
        }
    });
    int64_t count = 0;
    for (auto _ : state) {
        // The block posted two copies ago must be back before it is reused.
        while (count - returned.value.load(std::memory_order_acquire) >= 2) {
        }
        std::memcpy(blocks[count % 2].data(), source.data(), size);
        posted.value.store(++count, std::memory_order_release);
    }
    done.store(true);
    reader.join();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

BENCHMARK(BM_Memcpy)->Arg(kLargeBuffer)->Arg(kSmallBuffer);
BENCHMARK(BM_MemcpyHandOver)->Arg(kLargeBuffer)->Arg(kSmallBuffer)->UseRealTime();
BENCHMARK(BM_VideoSourcePost)->Arg(kLargeBuffer)->Arg(kSmallBuffer)->UseRealTime();
BENCHMARK(BM_VideoSourcePostPooled)->Arg(kLargeBuffer)->Arg(kSmallBuffer)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Log lines are still formatted, but not printed in the middle of the table.
    android::log::setSink([](int, const std::string&) {});
    MemcpyRatioReporter reporter({"BM_MemcpyHandOver", "BM_VideoSourcePost", "BM_VideoSourcePostPooled"}, 1.3,
                                 "BM_MemcpyHandOver");
    return runWithMemcpyRatio(argc, argv, reporter);
}
