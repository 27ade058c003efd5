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
// beside memcpy's, with the ratio (and a mark when it is over `goal`). With
// repetitions, the medians are compared. With a `floor` subject (what any
// design of the subjects must cost at least), each subject's ratio to it and
// the nanoseconds per buffer above memcpy are shown too.
class MemcpyRatioReporter : public benchmark::ConsoleReporter {
public:
    MemcpyRatioReporter(std::vector<std::string> subjects, double goal, std::string floor = std::string())
        : mSubjects(std::move(subjects)), mGoal(goal), mFloor(std::move(floor)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            // "BM_Name/1572864" or "BM_Name/1572864/real_time": the size is the second part.
            const std::string name = run.run_name.str();
            const size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            std::string size = name.substr(slash + 1);
            size = size.substr(0, size.find('/'));
            auto& rates = median ? mMedianRates : mRates;
            rates[size][name.substr(0, slash)] = it->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
        const bool medians = !mMedianRates.empty();
        const bool floor = !mFloor.empty();
        std::printf("\n%-26s %-10s %12s %14s %8s", "subject", "bytes", "GiB/s", "memcpy GiB/s", "ratio");
        if (floor) std::printf(" %10s %11s", "/hand-over", "ns/buffer+");
        std::printf("%s\n", medians ? "  (medians of the repetitions)" : "");
        for (const std::string& subject : mSubjects) {
            for (const auto& kv : medians ? mMedianRates : mRates) {
                auto rate = kv.second.find(subject);
                auto copy = kv.second.find("BM_Memcpy");
                if (rate == kv.second.end() || copy == kv.second.end() || rate->second <= 0) continue;
                const double ratio = copy->second / rate->second;
                std::printf("%-26s %-10s %12.2f %14.2f %7.2fx", subject.c_str(), kv.first.c_str(),
                            rate->second / kGiB, copy->second / kGiB, ratio);
                if (floor) {
                    auto least = kv.second.find(mFloor);
                    const double bytes = std::stod(kv.first);
                    const double extraNs = (bytes / rate->second - bytes / copy->second) * 1e9;
                    if (least != kv.second.end() && least->second > 0) {
                        std::printf(" %9.2fx %11.0f", least->second / rate->second, extraNs);
                    } else {
                        std::printf(" %10s %11.0f", "-", extraNs);
                    }
                }
                std::printf("%s\n", mGoal > 0 && ratio > mGoal ? "  (over the goal)" : "");
            }
        }
    }

private:
    std::vector<std::string> mSubjects;
    double mGoal;
    std::string mFloor;
    std::map<std::string, std::map<std::string, double>> mRates;
    std::map<std::string, std::map<std::string, double>> mMedianRates;
};

// Unless the command line says otherwise, every benchmark runs five times in
// random order with the others, so that a change of the machine's load
// falls on every subject alike, and the medians are compared.
inline std::vector<char*> withRepetitions(int argc, char** argv) {
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    std::vector<char*> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; ++i) given |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!given) args.insert(args.end(), {repetitions, interleave, aggregates});
    return args;
}

// The main of a delivery benchmark: the table and ratios with the
// allocator's defaults, then again with the allocator setting.
inline int runWithMemcpyRatio(int argc, char** argv, MemcpyRatioReporter& reporter) {
    const int originalArgc = argc;
    std::vector<char*> originalArgv(argv, argv + argc);
    std::printf("== %s ==\n", allocatorSettingName().c_str());
    std::fflush(stdout);
    std::vector<char*> args = withRepetitions(argc, argv);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n");
    return rerunWithAllocatorSetting(originalArgc, originalArgv.data(), 0);
}
