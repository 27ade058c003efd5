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

// Reports its own destruction through a counter held outside the object, since nothing inside can
// be read afterwards. The protected destructor stops tests from deleting it directly or placing it
// on the stack, so its life ends through the reference count.
class Counted : public android::RefBase {
public:
    explicit Counted(std::atomic<int>* deaths) : mDeaths(deaths) {}
    int firstRefs = 0;

protected:
    ~Counted() override { ++*mDeaths; }
    void onFirstRef() override { ++firstRefs; }

private:
    // Not owned, and written to by the destructor, so the counter must outlive the object. The
    // tests declare it before their strong pointers for that reason.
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
        // A move hands over the reference instead of adding one: the count stays at 2, now held by
        // a and c, and b is null.
        sp<Counted> c = std::move(b);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(a->getStrongCount(), 2);
        c.clear();
        EXPECT_EQ(a->getStrongCount(), 1);
        // At this point a holds the sole reference. An assignment that released the old object
        // before acquiring the new one would drop the count to 0 and delete it.
        a = a;  // self-assignment keeps it alive
        EXPECT_EQ(deaths, 0);
    }
    // Leaving the inner scope destroyed a, the last holder, and the count of 1 rules out a second
    // deletion by b or c.
    EXPECT_EQ(deaths, 1);
}

TEST(StrongPointerTest, ConvertsFromDerivedAndCompares) {
    std::atomic<int> deaths{0};
    sp<Derived> d = new Derived(&deaths);
    sp<Counted> base = d;
    EXPECT_EQ(base, d);
    // Converting from the derived pointer takes a reference of its own, so clearing base below
    // leaves the object alive until d lets go.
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
        // Capturing by value gives each thread its own reference. The 8 threads make 160000 copies
        // in total, and each pass adds one reference, moves it and drops it, so a non-atomic count
        // would drift.
        threads.emplace_back([shared] {
            for (int i = 0; i < 20000; ++i) {
                sp<Counted> copy = shared;
                sp<Counted> moved = std::move(copy);
            }
        });
    }
    // The count is exact only after the joins, because running threads still hold their captured
    // references. Then just the one in this function remains.
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared->getStrongCount(), 1);
    shared.clear();
    EXPECT_EQ(deaths, 1);
}

TEST(StringTest, FormatsAndConvertsBetweenWidths) {
    android::String8 s = android::String8::format("%s_%d", "track", 5);
    // The padding turns 7 into 007, so the 7 characters of track_5 grow by 4 to the 11 checked
    // below.
    s.appendFormat("x%03d", 7);
    EXPECT_STREQ(s.c_str(), "track_5x007");
    EXPECT_EQ(s.length(), 11u);

    const android::String16 wide("imuservice");
    EXPECT_EQ(wide.std(), u"imuservice");
    // The text mixes two-byte and four-byte UTF-8 sequences. The four-byte one needs a surrogate
    // pair in UTF-16, so the round trip covers splitting and rejoining it.
    EXPECT_EQ(android::String8(android::String16("caf\xc3\xa9 \xf0\x9f\x93\xb7")), android::String8("caf\xc3\xa9 \xf0\x9f\x93\xb7"));
    EXPECT_EQ(android::String16("").size(), 0u);
    // A null C string is accepted and yields an empty string. The cast makes the argument a const
    // char*.
    EXPECT_EQ(android::String8(static_cast<const char*>(nullptr)).length(), 0u);
}

// Ill-formed UTF-8: each bad part becomes one U+FFFD and the characters
// after it are kept.
struct Utf8Case {
    // Used as the test name suffix, so it must be unique within the list and hold only characters
    // that googletest accepts in names.
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// Utf8Case. Without it, a failure would print the struct's raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8ToUtf16Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16Test, ReplacesEachIllFormedPartAndKeepsWhatFollows) {
    const Utf8Case& c = GetParam();
    // The length is passed explicitly, because a constructor that stopped at the first NUL would
    // cut the EmbeddedNul input to one character.
    EXPECT_EQ(android::String16(android::String8(c.utf8.data(), c.utf8.size())).std(), c.utf16);
}

// A part is the longest start of a valid sequence, or else a single byte. E2 82 could still become
// a character, so it gives one U+FFFD, while 80 can never follow E0, so E0 80 AE gives three. Some
// literals are split before a letter such as A or b, which the hex escape would otherwise absorb
// as another digit.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Utf8ToUtf16Test,
    ::testing::Values(
        Utf8Case{"OverlongNul", "a\xC0\x80z", u"a\uFFFD\uFFFDz"},
        Utf8Case{"OverlongDot", "\xC0\xAE", u"\uFFFD\uFFFD"},
        Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAE!", u"\uFFFD\uFFFD\uFFFD!"},
        Utf8Case{"EncodedSurrogate", "\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},
        Utf8Case{"AboveU10FFFF", "\xF4\x90\x80\x80y", u"\uFFFD\uFFFD\uFFFD\uFFFDy"},
        Utf8Case{"CutShortBeforeACharacter", "\xE2\x82" "A", u"\uFFFD" "A"},
        Utf8Case{"CutShortAtTheEnd", "ok\xF0\x9F\x93", u"ok\uFFFD"},
        Utf8Case{"LeadByteAlone", "\xC3" "A", u"\uFFFD" "A"},
        Utf8Case{"StrayContinuation", "\x80" "b", u"\uFFFD" "b"},
        Utf8Case{"LargestCodePoint", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        Utf8Case{"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST(StringTest, ALoneUtf16SurrogateBecomesAReplacementCharacter) {
    const char16_t high[] = {u'a', 0xD83D, u'b', 0};
    const char16_t low[] = {0xDCF7, u'c', 0};
    // Both halves are present but in the wrong order, so they do not form a pair and each becomes
    // its own replacement, EF BF BD in UTF-8.
    const char16_t reversed[] = {0xDCF7, 0xD83D, 0};
    EXPECT_EQ(android::String8(android::String16(high)).std(), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(android::String8(android::String16(low)).std(), "\xEF\xBF\xBD" "c");
    EXPECT_EQ(android::String8(android::String16(reversed)).std(), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TimersTest, MonotonicClockMovesForwardAndCanBeReplacedInTests) {
    const nsecs_t a = systemTime(SYSTEM_TIME_MONOTONIC);
    const nsecs_t b = systemTime(SYSTEM_TIME_MONOTONIC);
    EXPECT_LE(a, b);
    android::testing::setSystemTimeSource([](int clock) { return clock == SYSTEM_TIME_MONOTONIC ? 5000000123 : 1; });
    EXPECT_EQ(systemTime(SYSTEM_TIME_MONOTONIC), 5000000123);
    // The replacement source applies beyond this test, so it must be removed, or later readings
    // would stay frozen at the fixed value. The real clock then has to be at or past b again.
    android::testing::setSystemTimeSource(nullptr);
    EXPECT_GE(systemTime(SYSTEM_TIME_MONOTONIC), b);
}

TEST(LogTest, WritesPriorityAndTextToStandardErrorWithoutATag) {
    ::testing::internal::CaptureStderr();
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s reached EOS!", "MediaBufferQueue", "read");
    __android_log_print(ANDROID_LOG_WARN, nullptr, "warn %d", 5);
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "err");
    // Each line is a priority letter, a colon, the text and one added newline. The null tag leaves
    // no trace in the output.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "D: MediaBufferQueue:read reached EOS!\nW: warn 5\nE: err\n");
}

TEST(LogTest, ACaptureCollectsLinesAndLongLinesStayWhole) {
    android::log::LogCapture log;
    const std::string longText(3000, 'x');
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s", longText.c_str());
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "n=%lld", 42LL);
    const auto lines = log.lines();
    // Exactly two lines means the 3000-character message was neither split nor truncated, and it
    // makes indexing lines[0] valid.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].prio, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[0].text, longText);
    EXPECT_EQ(log.count(ANDROID_LOG_DEBUG, "n=42"), 1u);
}

}  // namespace
