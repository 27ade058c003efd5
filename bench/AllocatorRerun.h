#pragma once
// The benchmarks measure twice in one run: with the allocator's defaults,
// then (in a second process, since the allocator reads its settings at
// start) with MALLOC_MMAP_THRESHOLD_=131072, an allocator that gives every
// large block back to the kernel as the target's allocators tend to.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

constexpr const char* kRerunFlag = "VRCAMERA_BENCH_RERUN";
constexpr const char* kAllocatorSetting = "MALLOC_MMAP_THRESHOLD_=131072";

// Whether this process is the second run.
inline bool isAllocatorRerun() { return std::getenv(kRerunFlag) != nullptr; }

// The allocator setting this process runs with, for the report.
inline std::string allocatorSettingName() {
    const char* threshold = std::getenv("MALLOC_MMAP_THRESHOLD_");
    return threshold ? std::string("MALLOC_MMAP_THRESHOLD_=") + threshold : std::string("allocator defaults");
}

// Runs this program again with the same arguments and the allocator setting
// (unless this is the second run already); its status, or `status` when
// nothing was run.
inline int rerunWithAllocatorSetting(int argc, char** argv, int status) {
    if (status != 0 || isAllocatorRerun()) return status;
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return status;
    exe[n] = '\0';
    std::string cmd = std::string(kRerunFlag) + "=1 " + kAllocatorSetting + " '" + exe + "'";
    for (int i = 1; i < argc; ++i) cmd += std::string(" '") + argv[i] + "'";
    std::fflush(stdout);
    std::fflush(stderr);
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
