#pragma once
// Runs a step that must return, on a thread of its own, and waits for it a
// bounded time. A step that hangs cannot be cancelled: the test process then
// says so and ends at once instead of hanging the suite.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace vrtest {

[[noreturn]] inline void endHungTest(std::chrono::milliseconds limit, const char* what) {
    std::fprintf(stderr, "FAILED: %s did not happen within %lld ms (it hangs); ending the test process\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// `cond` must become true within `limit` (looked at every few milliseconds).
inline void mustHappenWithin(std::chrono::milliseconds limit, const char* what, const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) endHungTest(limit, what);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// `step` must return within `limit`; it runs on a thread of its own.
inline void mustReturnWithin(std::chrono::milliseconds limit, const char* what, std::function<void()> step) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([done, step = std::move(step)]() mutable {
        step();
        step = nullptr;  // its captures go before the caller goes on
        done->set_value();
    }).detach();
    if (returned.wait_for(limit) != std::future_status::ready) endHungTest(limit, what);
}

}  // namespace vrtest
