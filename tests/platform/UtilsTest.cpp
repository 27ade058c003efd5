// Strong references, strings, clocks and the platform log.
#include <gtest/gtest.h>

#include <log/log.h>
#include <log/log_capture.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Timers.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using android::sp;

class Counted : public android::RefBase {
public:
    explicit Counted(std::atomic<int>* deaths) : mDeaths(deaths) {}
    int firstRefs = 0;

protected:
    ~Counted() override { ++*mDeaths; }
    void onFirstRef() override { ++firstRefs; }

private:
    std::atomic<int>* mDeaths;
};

class Derived : public Counted {
public:
    using Counted::Counted;
};

TEST(StrongPointerTest, TheLastReferenceDeletesOnce) {
    std::atomic<int> deaths{0};
    {
        sp<Counted> a = new Counted(&deaths);
        EXPECT_EQ(a->getStrongCount(), 1);
        EXPECT_EQ(a->firstRefs, 1);
        sp<Counted> b = a;
        EXPECT_EQ(a->getStrongCount(), 2);
        sp<Counted> c = std::move(b);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(a->getStrongCount(), 2);
        c.clear();
        EXPECT_EQ(a->getStrongCount(), 1);
        a = a;  // self-assignment keeps it alive
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

TEST(StrongPointerTest, ConvertsFromDerivedAndCompares) {
    std::atomic<int> deaths{0};
    sp<Derived> d = new Derived(&deaths);
    sp<Counted> base = d;
    EXPECT_EQ(base, d);
    EXPECT_EQ(base->getStrongCount(), 2);
    base = nullptr;
    EXPECT_FALSE(base);
    d.clear();
    EXPECT_EQ(deaths, 1);
}

TEST(StrongPointerConcurrencyTest, CountsStayExactAcrossThreads) {
    std::atomic<int> deaths{0};
    sp<Counted> shared = new Counted(&deaths);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([shared] {
            for (int i = 0; i < 20000; ++i) {
                sp<Counted> copy = shared;
                sp<Counted> moved = std::move(copy);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared->getStrongCount(), 1);
    shared.clear();
    EXPECT_EQ(deaths, 1);
}

TEST(StringTest, FormatsAndConvertsBetweenWidths) {
    android::String8 s = android::String8::format("%s_%d", "track", 5);
    s.appendFormat("x%03d", 7);
    EXPECT_STREQ(s.c_str(), "track_5x007");
    EXPECT_EQ(s.length(), 11u);

    const android::String16 wide("imuservice");
    EXPECT_EQ(wide.std(), u"imuservice");
    EXPECT_EQ(android::String8(android::String16("caf\xc3\xa9 \xf0\x9f\x93\xb7")), android::String8("caf\xc3\xa9 \xf0\x9f\x93\xb7"));
    EXPECT_EQ(android::String16("").size(), 0u);
    EXPECT_EQ(android::String8(static_cast<const char*>(nullptr)).length(), 0u);
}

TEST(TimersTest, MonotonicClockMovesForwardAndCanBeReplacedInTests) {
    const nsecs_t a = systemTime(SYSTEM_TIME_MONOTONIC);
    const nsecs_t b = systemTime(SYSTEM_TIME_MONOTONIC);
    EXPECT_LE(a, b);
    android::testing::setSystemTimeSource([](int clock) { return clock == SYSTEM_TIME_MONOTONIC ? 5000000123 : 1; });
    EXPECT_EQ(systemTime(SYSTEM_TIME_MONOTONIC), 5000000123);
    android::testing::setSystemTimeSource(nullptr);
    EXPECT_GE(systemTime(SYSTEM_TIME_MONOTONIC), b);
}

TEST(LogTest, WritesPriorityAndTextToStandardErrorWithoutATag) {
    ::testing::internal::CaptureStderr();
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s reached EOS!", "MediaBufferQueue", "read");
    __android_log_print(ANDROID_LOG_WARN, nullptr, "warn %d", 5);
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "err");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "D: MediaBufferQueue:read reached EOS!\nW: warn 5\nE: err\n");
}

TEST(LogTest, ACaptureCollectsLinesAndLongLinesStayWhole) {
    android::log::LogCapture log;
    const std::string longText(3000, 'x');
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s", longText.c_str());
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "n=%lld", 42LL);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].prio, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[0].text, longText);
    EXPECT_EQ(log.count(ANDROID_LOG_DEBUG, "n=42"), 1u);
}

}  // namespace
