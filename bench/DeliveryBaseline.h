#pragma once
// The buffer sizes of the delivery benchmarks and their baseline: a plain
// memcpy of the same size into a block that is already mapped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "AllocatorRerun.h"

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

// Prints the usual table, then each size's throughput of every subject
// beside memcpy's, with the ratio (and a mark when it is over `goal`).
class MemcpyRatioReporter : public benchmark::ConsoleReporter {
public:
    MemcpyRatioReporter(std::vector<std::string> subjects, double goal)
        : mSubjects(std::move(subjects)), mGoal(goal) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            // "BM_Name/1572864" or "BM_Name/1572864/real_time": the size is the second part.
            const std::string name = run.benchmark_name();
            const size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            std::string size = name.substr(slash + 1);
            size = size.substr(0, size.find('/'));
            mRates[size][name.substr(0, slash)] = it->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
        std::printf("\n%-26s %-10s %12s %14s %8s\n", "subject", "bytes", "GiB/s", "memcpy GiB/s", "ratio");
        for (const std::string& subject : mSubjects) {
            for (const auto& kv : mRates) {
                auto rate = kv.second.find(subject);
                auto copy = kv.second.find("BM_Memcpy");
                if (rate == kv.second.end() || copy == kv.second.end() || rate->second <= 0) continue;
                const double ratio = copy->second / rate->second;
                std::printf("%-26s %-10s %12.2f %14.2f %7.2fx%s\n", subject.c_str(), kv.first.c_str(),
                            rate->second / kGiB, copy->second / kGiB, ratio,
                            mGoal > 0 && ratio > mGoal ? "  (over the goal)" : "");
            }
        }
    }

private:
    std::vector<std::string> mSubjects;
    double mGoal;
    std::map<std::string, std::map<std::string, double>> mRates;
};

// The main of a delivery benchmark: the table and ratios with the
// allocator's defaults, then again with the allocator setting.
inline int runWithMemcpyRatio(int argc, char** argv, MemcpyRatioReporter& reporter) {
    const int originalArgc = argc;
    std::vector<char*> originalArgv(argv, argv + argc);
    std::printf("== %s ==\n", allocatorSettingName().c_str());
    std::fflush(stdout);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n");
    return rerunWithAllocatorSetting(originalArgc, originalArgv.data(), 0);
}
