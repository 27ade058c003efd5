// How long a cache line takes to go from core 0 to each other core and back:
// two threads pinned to the pair pass one counter to and fro. The hand-over
// of a buffer to the MP4 writer's thread waits for several such trips, so
// this is what media_source_bench's figures at small sizes depend on.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr int kTrips = 100000;

bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Mean round trip in nanoseconds between the calling thread (on `from`) and
// a thread on `to`; negative when either cannot be pinned.
double roundTripNs(int from, int to) {
    struct alignas(64) Line {
        std::atomic<int> value{0};
    } line;
    std::atomic<bool> pinned{true};
    std::thread peer([&] {
        if (!pinTo(to)) pinned.store(false);
        for (int i = 0; i < kTrips; ++i) {
            while (line.value.load(std::memory_order_acquire) != 2 * i + 1) {
                if (!pinned.load(std::memory_order_relaxed)) return;
            }
            line.value.store(2 * i + 2, std::memory_order_release);
        }
    });
    if (!pinTo(from)) pinned.store(false);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTrips && pinned.load(std::memory_order_relaxed); ++i) {
        line.value.store(2 * i + 1, std::memory_order_release);
        while (line.value.load(std::memory_order_acquire) != 2 * i + 2) {
            if (!pinned.load(std::memory_order_relaxed)) break;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    peer.join();
    if (!pinned.load()) return -1;
    return std::chrono::duration<double, std::nano>(end - start).count() / kTrips;
}

}  // namespace

int main() {
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    std::printf("%-10s %16s\n", "cores", "round trip, ns");
    for (int to = 1; to < cpus; ++to) {
        const double ns = roundTripNs(0, to);
        if (ns < 0) {
            std::printf("0 <-> %-4d %16s\n", to, "not pinned");
        } else {
            std::printf("0 <-> %-4d %16.0f\n", to, ns);
        }
    }
    return 0;
}
