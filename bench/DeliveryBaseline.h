#pragma once
// The buffer sizes of the delivery benchmarks and their baseline: a plain
// memcpy of the same size into a block that is already mapped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

constexpr int64_t kLargeBuffer = 1536 * 1024;  // a 4K key frame
constexpr int64_t kSmallBuffer = 190 * 1024;   // a typical P frame

inline void BM_Memcpy(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> source(size, 0x5a);
    std::vector<uint8_t> target(size, 0);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), size);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
