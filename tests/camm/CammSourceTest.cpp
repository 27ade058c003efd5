// The CAMM source on one thread: sample bytes and times, the time origin,
// read statuses that need no waiting, ownership of the sample buffers, the
// IMU service registrations and the byte-order helpers.
#include <gtest/gtest.h>

#include <binder/IServiceManager.h>
#include <camm/CammIMUSource.h>
#include <log/log_capture.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>
#include <utils/String16.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "CammTestSupport.h"
#include "FakeImuService.h"

// Counts the live array allocations of 16 bytes (the sample payloads). Each
// block carries its size in a header so that delete[] knows it.
namespace {
// Atomic because the replaced operators below serve the whole program, whichever thread allocates.
// Other 16-byte arrays are counted too, so a reading means something only as a difference from an
// earlier one.
std::atomic<long> gLiveSampleArrays{0};
// A whole multiple of max_align_t, so the address handed out, p + kHeader, is as well aligned as
// the one malloc gave. The size_t stored at the front fits in it with room to spare.
constexpr size_t kHeader = 2 * sizeof(std::max_align_t);
}  // namespace

// Replaces array new for the whole program; single-object new is untouched. The caller gets an
// address kHeader bytes into the malloc block, so array delete must be replaced along with it:
// passing that address straight to free would corrupt the heap.
void* operator new[](std::size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, &n, sizeof(n));
    if (n == 16) ++gLiveSampleArrays;
    return p + kHeader;
}
void operator delete[](void* q) noexcept {
    // Deleting a null array is legal and has no header to step back to, so it must leave before
    // the subtraction.
    if (q == nullptr) return;
    auto* p = static_cast<unsigned char*>(q) - kHeader;
    std::size_t n;
    std::memcpy(&n, p, sizeof(n));
    if (n == 16) --gLiveSampleArrays;
    std::free(p);
}
// The compiler may call this sized form instead. It ignores the size given and forwards, so that
// both forms read the header and keep the count in step.
void operator delete[](void* q, std::size_t) noexcept { operator delete[](q); }

namespace vrtest {
namespace {

using android::MediaBuffer;
using android::sp;
using android::log::LogCapture;
using tovrel::camm::CammIMUSource;
using tovrel::camm::CammIMUSourceTestPeer;

constexpr int kDebug = ANDROID_LOG_DEBUG;

// Starts from the lowest int64, a time no test here expects, so a buffer without kKeyTime fails
// the lookup and also any comparison that follows.
int64_t timeOf(MediaBuffer* b) {
    int64_t t = std::numeric_limits<int64_t>::min();
    EXPECT_TRUE(b->meta_data()->findInt64(android::kKeyTime, &t));
    return t;
}

// Copies the bytes out, so the result stays valid after the buffer is released or reused.
std::vector<uint8_t> bytesOf(MediaBuffer* b) {
    const auto* p = static_cast<const uint8_t*>(b->data());
    return {p, p + b->range_length()};
}

// Log lines whose text names `function` (e.g. "CammIMUSource::start(").
std::vector<LogCapture::Line> linesOf(const LogCapture& log, const std::string& function) {
    std::vector<LogCapture::Line> out;
    for (const auto& line : log.lines())
        if (line.text.find(function) != std::string::npos) out.push_back(line);
    return out;
}

// "[CammIMUSource]:<signature of function>: <message>" at debug level.
void expectLogLine(const LogCapture::Line& line, const std::string& function, const std::string& message) {
    EXPECT_EQ(line.prio, kDebug) << line.text;
    const std::string prefix = "[CammIMUSource]:";
    const std::string suffix = ": " + message;
    // Must stop here when the line is too short: the sizes are unsigned, so the subtractions below
    // would wrap. ASSERT leaves only this helper; the calling test goes on.
    ASSERT_GE(line.text.size(), prefix.size() + suffix.size()) << line.text;
    EXPECT_EQ(line.text.compare(0, prefix.size(), prefix), 0) << line.text;
    EXPECT_EQ(line.text.compare(line.text.size() - suffix.size(), suffix.size(), suffix), 0) << line.text;
    // What remains between prefix and message is the signature. In "[CammIMUSource]:<signature>:
    // entry" the first 16 and the last 7 characters are cut off. It is searched for the qualified
    // name rather than compared whole, so return type and parameters may be spelled in any way.
    const std::string signature = line.text.substr(prefix.size(), line.text.size() - prefix.size() - suffix.size());
    EXPECT_NE(signature.find("tovrel::camm::CammIMUSource::" + function), std::string::npos) << line.text;
}

class CammSourceTest : public ::testing::Test {
protected:
    void SetUp() override { source = new CammIMUSource(); }
    // The source goes first, so its destructor runs while an installed service is still there. The
    // null check covers tests that never install one or have already let go of it.
    void TearDown() override {
        source.clear();
        if (imu) imu->uninstall();
    }
    // Call it before start: a start that finds no service still succeeds but registers no
    // callback.
    void installImu() { imu = FakeImuService::install(); }
    // Queues samples at the given microsecond times (orientation 0).
    void queueAt(std::initializer_list<int64_t> us) {
        // Goes straight to onCallback, past the service and its registered callback, so samples
        // can be queued even while the source is stopped. The factor turns microseconds into the
        // nanoseconds a sample carries: 10 becomes 10000.0.
        for (int64_t t : us) source->onCallback(imuSample(0, 0, 0, static_cast<double>(t) * 1000.0));
    }
    // Reads on the test's own thread, so the source must be started, with an origin set and a
    // sample queued; otherwise read would wait with nobody left to wake it. The caller owns the
    // returned buffer and must release it.
    MediaBuffer* readOne() {
        MediaBuffer* b = nullptr;
        EXPECT_EQ(source->read(&b), android::OK);
        return b;
    }

    sp<CammIMUSource> source;
    sp<FakeImuService> imu;
};

// --- the sample -------------------------------------------------------------

TEST_F(CammSourceTest, SampleIsSixteenLittleEndianBytesOfTypeZero) {
    struct Case {
        double x, y, z;
        std::vector<uint8_t> bytes;
    };
    // Four zero bytes come first, then x, y and z as 32-bit floats, lowest byte first. 1.0 is
    // 0x3f800000 and so appears as 00 00 80 3f. The second case shows that negative zero keeps its
    // sign bit, 0x80000000.
    const Case cases[] = {
        {1.0, -0.5, 0.25, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xbf, 0x00, 0x00, 0x80, 0x3e}},
        {0.0, -0.0, 0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}},
        // 0.1 rounds to the nearest float 0x3dcccccd; 1e300 is beyond float: +inf.
        {0.1, 3.14159265358979, 1e300, {0, 0, 0, 0, 0xcd, 0xcc, 0xcc, 0x3d, 0xdb, 0x0f, 0x49, 0x40, 0x00, 0x00, 0x80, 0x7f}},
    };
    for (const auto& c : cases) {
        MediaBuffer* b = source->fillAA0(imuSample(c.x, c.y, c.z, 0));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->size(), 16u);
        EXPECT_EQ(bytesOf(b), c.bytes) << c.x << " " << c.y << " " << c.z;
        // With no references and no observer the buffer belongs to the caller alone, and release
        // deletes it instead of handing it back to a source.
        EXPECT_EQ(b->refcount(), 0);
        EXPECT_EQ(b->observer(), nullptr);
        b->release();
    }
}

TEST_F(CammSourceTest, SampleTimeIsMicrosecondsTruncatedTowardZero) {
    // Nanoseconds are divided by 1000 and the fraction cut off: 1999999999 gives 1999999.999,
    // hence 1999999. The case -1999 tells truncation from rounding down: -1.999 becomes -1, not
    // -2.
    const std::pair<double, int64_t> cases[] = {
        {1999999999.0, 1999999}, {1000.0, 1},   {999.999, 0},
        {-1999.0, -1},           {0.0, 0},      {1.5e18, 1500000000000000},
    };
    for (const auto& [ns, us] : cases) {
        MediaBuffer* b = source->fillAA0(imuSample(0, 0, 0, ns));
        EXPECT_EQ(timeOf(b), us) << ns;
        b->release();
    }
}

TEST_F(CammSourceTest, SampleBuffersFreeTheirBytesWhenReleased) {
    // A baseline, since other 16-byte arrays may be alive already; the checks below compare
    // against it.
    const long before = gLiveSampleArrays;
    MediaBuffer* b = source->fillAA0(imuSample(1, 2, 3, 4000));
    EXPECT_EQ(gLiveSampleArrays, before + 1);
    b->release();
    EXPECT_EQ(gLiveSampleArrays, before);

    // Handed out by read: the reader's release brings it back to the
    // source, whose next sample reuses it (no new bytes).
    ASSERT_EQ(source->start(nullptr), android::OK);
    // The smallest origin that takes effect, as zero and below are ignored. It takes 1 off the
    // times read: the sample at 20 comes out as 19, the one at 30 as 29.
    source->setStartBaseTime(1);
    queueAt({10, 20});
    EXPECT_EQ(gLiveSampleArrays, before + 2);
    MediaBuffer* first = readOne();
    first->release();
    EXPECT_EQ(gLiveSampleArrays, before + 2);
    queueAt({30});
    EXPECT_EQ(gLiveSampleArrays, before + 2);
    MediaBuffer* second = readOne();
    EXPECT_EQ(timeOf(second), 19);
    MediaBuffer* third = readOne();
    EXPECT_EQ(third, first) << "the released buffer carries the next sample";
    EXPECT_EQ(timeOf(third), 29);
    EXPECT_EQ(bytesOf(third), std::vector<uint8_t>(16, 0));

    // Held by the reader, kept for reuse, or still queued: all freed once
    // the source and the reader are done with them.
    queueAt({40});
    source->stop();
    source.clear();
    // The sample at 40 found no returned buffer to reuse and took a third array. It stayed queued
    // through stop and was freed with the source, which brings before + 3 down to before + 2.
    EXPECT_EQ(gLiveSampleArrays, before + 2) << "two still held by the reader";
    // The reader may outlive the source: a buffer released now has no source to return to and must
    // free itself.
    second->release();
    third->release();
    EXPECT_EQ(gLiveSampleArrays, before);
}

TEST_F(CammSourceTest, SampleTimesNearTheInt64LimitsAreHeldWithinHalfTheRange) {
    // Times far from the origin are held at +-(2^62 - 1) us, so that the distance
    // between any two handed-out times fits in 64 bits.
    ASSERT_EQ(source->start(nullptr), android::OK);
    source->setStartBaseTime(1000);
    // In microseconds the three times are -9e18, 1e18 and 9.2e18. All fit in int64, but the first
    // and last lie beyond 2^62 - 1, about 4.6e18. The first is far older than the origin, yet it
    // is kept because it arrives after the origin was set.
    source->onCallback(imuSample(0, 0, 0, -9e21));
    source->onCallback(imuSample(0, 0, 0, 1e21));
    source->onCallback(imuSample(0, 0, 0, 9.2e21));
    std::vector<int64_t> times;
    for (int i = 0; i < 3; ++i) {
        MediaBuffer* b = readOne();
        ASSERT_NE(b, nullptr);
        times.push_back(timeOf(b));
        b->release();
    }
    const int64_t limit = CammIMUSource::kMaxSampleTimeUs;
    // The outer times are exactly the limit, not 1000 less, so the bound holds for the time handed
    // out, with the origin already taken off. The middle one is within range and just loses the
    // 1000.
    EXPECT_EQ(times, (std::vector<int64_t>{-limit, 1'000'000'000'000'000'000 - 1000, limit}));
    int64_t distance = 0;
    EXPECT_FALSE(__builtin_sub_overflow(times[1], times[0], &distance));
    // The widest case: from -(2^62 - 1) to 2^62 - 1 is 2^63 - 2, one below the largest int64.
    EXPECT_FALSE(__builtin_sub_overflow(times[2], times[0], &distance));
}

TEST_F(CammSourceTest, SampleWithoutUsableTimeIsDroppedWithWarning) {
    ASSERT_EQ(source->start(nullptr), android::OK);
    LogCapture log;
    CammIMUSourceTestPeer peer(*source);
    // Not a number, infinite, or -1e37 microseconds, which no int64 can hold. Such times are
    // dropped, whereas those that fit in int64 but lie far out are held at the limit.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -1e40})
        source->onCallback(imuSample(0.1, 0.2, 0.3, bad));
    EXPECT_EQ(peer.queued(), 0u);
    const auto lines = linesOf(log, "CammIMUSource::onCallback(");
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.prio, ANDROID_LOG_WARN);
        EXPECT_NE(l.text.find("out of range, dropped"), std::string::npos) << l.text;
    }
    // A dropped sample leaves the source usable: the next good one is queued as usual.
    queueAt({5});
    EXPECT_EQ(peer.queued(), 1u);
}

// --- the time origin ---------------------------------------------------------

TEST_F(CammSourceTest, OriginDropsOlderSamplesKeepsEqualOnesAndTimesReadsFromIt) {
    ASSERT_EQ(source->start(nullptr), android::OK);
    CammIMUSourceTestPeer peer(*source);
    queueAt({10, 20, 30});
    LogCapture log;
    source->setStartBaseTime(20);
    // The queue keeps absolute times; the origin is subtracted when a sample is read. The sample
    // at 10 is dropped, while the one at 20 stays because it equals the origin.
    EXPECT_EQ(peer.queuedTimes(), (std::vector<int64_t>{20, 30}));
    EXPECT_EQ(peer.origin(), 20);
    const auto lines = linesOf(log, "CammIMUSource::setStartBaseTime(");
    ASSERT_EQ(lines.size(), 2u);
    expectLogLine(lines[0], "setStartBaseTime(", "set first_video_frame_time to 20");
    expectLogLine(lines[1], "setStartBaseTime(", "set first_video_frame_time to 20, done");

    // One sample per read, oldest first; a late sample older than the
    // origin comes out with a negative time.
    queueAt({15});
    ASSERT_EQ(peer.queued(), 3u);  // so that no read below waits
    std::vector<int64_t> times;
    for (int i = 0; i < 3; ++i) {
        MediaBuffer* b = readOne();
        ASSERT_NE(b, nullptr);
        times.push_back(timeOf(b));
        EXPECT_EQ(b->size(), 16u);
        b->release();
    }
    // 20 - 20, 30 - 20 and 15 - 20. The queue is in order of arrival and is not sorted, so the
    // late sample comes last although its time is the smallest.
    EXPECT_EQ(times, (std::vector<int64_t>{0, 10, -5}));
    EXPECT_EQ(peer.queued(), 0u);
}

TEST_F(CammSourceTest, OriginAtOrBelowZeroChangesNothingSilently) {
    ASSERT_EQ(source->start(nullptr), android::OK);
    CammIMUSourceTestPeer peer(*source);
    queueAt({10, 20});
    LogCapture log;
    for (int64_t t : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) source->setStartBaseTime(t);
    // -1 stands for no origin. Because values at or below zero are refused, it can't be confused
    // with a real one.
    EXPECT_EQ(peer.origin(), -1);
    EXPECT_EQ(peer.queuedTimes(), (std::vector<int64_t>{10, 20}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CammSourceTest, OriginIgnoredWithLogWhenNotStarted) {
    CammIMUSourceTestPeer peer(*source);
    queueAt({10, 20});
    // Runs twice against the same queue, since neither start nor stop drops samples. The capture
    // is made anew in each run, so the single expected line is not added to one from the run
    // before.
    auto check = [&] {
        LogCapture log;
        source->setStartBaseTime(15);
        EXPECT_EQ(peer.origin(), -1);
        EXPECT_EQ(peer.queuedTimes(), (std::vector<int64_t>{10, 20}));
        const auto lines = linesOf(log, "CammIMUSource::setStartBaseTime(");
        ASSERT_EQ(lines.size(), 1u);
        expectLogLine(lines[0], "setStartBaseTime(", "setStartBaseTime ignored when stopped");
    };
    check();  // before start
    ASSERT_EQ(source->start(nullptr), android::OK);
    ASSERT_EQ(source->stop(), android::OK);
    check();  // after stop
}

TEST_F(CammSourceTest, StopUnsetsOriginAndRestartWaitsForANewOne) {
    ASSERT_EQ(source->start(nullptr), android::OK);
    CammIMUSourceTestPeer peer(*source);
    source->setStartBaseTime(100);
    queueAt({150, 160});
    ASSERT_EQ(source->stop(), android::OK);
    EXPECT_EQ(peer.origin(), -1);
    EXPECT_FALSE(peer.started());
    EXPECT_EQ(peer.queued(), 2u);  // kept until destruction

    ASSERT_EQ(source->start(nullptr), android::OK);
    EXPECT_EQ(peer.queued(), 2u);
    // Samples left from the first run are measured against the new origin: 150 is older and
    // dropped, 160 is kept and read as 160 - 155 = 5.
    source->setStartBaseTime(155);
    ASSERT_EQ(peer.queuedTimes(), (std::vector<int64_t>{160}));
    MediaBuffer* b = readOne();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(timeOf(b), 5);
    b->release();
}

// --- read without waiting -------------------------------------------------

TEST_F(CammSourceTest, ReadEndsAtOnceWhenNotStartedEvenWithSamplesQueued) {
    CammIMUSourceTestPeer peer(*source);
    LogCapture log;
    MediaBuffer* b = nullptr;
    EXPECT_EQ(source->read(&b), android::ERROR_END_OF_STREAM);  // never started

    ASSERT_EQ(source->start(nullptr), android::OK);
    source->setStartBaseTime(1);
    queueAt({10, 20});
    ASSERT_EQ(source->stop(), android::OK);
    // Discards what start, setStartBaseTime and stop logged, so the empty log below speaks for the
    // second read alone.
    log.clear();
    EXPECT_EQ(source->read(&b), android::ERROR_END_OF_STREAM);
    EXPECT_EQ(peer.queued(), 2u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CammSourceTest, ReadWithoutPlaceForTheBufferIsRefused) {
    ASSERT_EQ(source->start(nullptr), android::OK);
    source->setStartBaseTime(1);
    queueAt({10});
    LogCapture log;
    // The source is started, has an origin and holds a sample, so the null pointer is the one
    // reason to refuse. The sample stays queued for a later read.
    EXPECT_EQ(source->read(nullptr), android::BAD_VALUE);
    EXPECT_EQ(log.countContaining("no place for the buffer"), 1u);
    CammIMUSourceTestPeer peer(*source);
    EXPECT_EQ(peer.queued(), 1u);
}

// --- format and logs --------------------------------------------------------

TEST_F(CammSourceTest, FormatHoldsOnlyTheCammMimeType) {
    LogCapture log;
    sp<android::MetaData> format = source->getFormat();
    ASSERT_NE(format, nullptr);
    const char* mime = nullptr;
    ASSERT_TRUE(format->findCString(android::kKeyMIMEType, &mime));
    EXPECT_STREQ(mime, "imu/camm");
    EXPECT_STREQ(android::MEDIA_MIMETYPE_IMU_CAMM, "imu/camm");
    EXPECT_EQ(format->count(), 1u);
    EXPECT_NE(format, source->getFormat());  // a new object each time
    const auto lines = linesOf(log, "CammIMUSource::getFormat(");
    // getFormat ran twice, the second time inside the comparison above, and logs two lines per
    // call.
    ASSERT_EQ(lines.size(), 4u);
    expectLogLine(lines[0], "getFormat(", "Enter");
    expectLogLine(lines[1], "getFormat(", "Exit");
}

TEST_F(CammSourceTest, StartAndStopLogEntryAndExitAndDestructorItsFixedText) {
    LogCapture log;
    EXPECT_EQ(source->start(nullptr), android::OK);
    EXPECT_EQ(source->stop(), android::OK);
    // Drops the last reference, so the destructor runs here, while the capture is still listening.
    source.clear();
    const auto starts = linesOf(log, "CammIMUSource::start(");
    ASSERT_EQ(starts.size(), 2u);
    expectLogLine(starts[0], "start(", "entry");
    expectLogLine(starts[1], "start(", "exit");
    const auto stops = linesOf(log, "CammIMUSource::stop(");
    ASSERT_EQ(stops.size(), 2u);
    expectLogLine(stops[0], "stop(", "entry");
    expectLogLine(stops[1], "stop(", "exit");
    EXPECT_EQ(log.count(kDebug, "CammIMUSource::~CammIMUSource"), 1u);
    // This line has no "[CammIMUSource]:" prefix, so it is compared whole and not through
    // expectLogLine.
    EXPECT_EQ(log.lines().back().text, "CammIMUSource::~CammIMUSource");
}

// --- the IMU service ----------------------------------------------------------

TEST_F(CammSourceTest, StartRegistersAFreshCallbackAndStopRemovesIt) {
    installImu();
    CammIMUSourceTestPeer peer(*source);
    ASSERT_EQ(source->start(nullptr), android::OK);
    EXPECT_TRUE(peer.started());
    ASSERT_NE(peer.callback(), nullptr);
    std::vector<ImuCall> calls = imu->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "registerCallback");
    // Compared by address: the service must hold the very object the source keeps.
    EXPECT_EQ(calls[0].callback, static_cast<const void*>(peer.callback().get()));
    EXPECT_EQ(imu->count("enableImu"), 0u);  // start does not switch the IMU on

    // The service's samples reach the queue through it.
    EXPECT_EQ(imu->deliverAndWait(imuSample(1.0, -0.5, 0.25, 2500000.0)), 0);
    EXPECT_EQ(peer.queuedTimes(), (std::vector<int64_t>{2500}));

    ASSERT_EQ(source->stop(), android::OK);
    calls = imu->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].op, "registerCallback");
    // Unregistering is a registerCallback call with null; stop has no separate operation for it.
    EXPECT_EQ(calls[1].callback, nullptr);
    EXPECT_EQ(peer.callback(), nullptr);
    EXPECT_EQ(imu->callback(), nullptr);
    EXPECT_EQ(imu->deliverAndWait(imuSample(0, 0, 0, 1e6)), FakeImuService::kNoCallback);
}

TEST_F(CammSourceTest, SecondStartReplacesTheCallbackAndTheOldOneIgnoresSamples) {
    installImu();
    CammIMUSourceTestPeer peer(*source);
    ASSERT_EQ(source->start(nullptr), android::OK);
    // A strong reference keeps the first callback alive after the source and the service let go of
    // it, so that it can still be called below.
    sp<android::Icallback> first = imu->callback();
    ASSERT_EQ(source->start(nullptr), android::OK);
    sp<android::Icallback> second = imu->callback();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(second, peer.callback());
    EXPECT_EQ(imu->ops(), (std::vector<std::string>{"registerCallback", "registerCallback"}));

    // A replaced callback reports success as before but passes nothing on, so samples can't arrive
    // twice.
    EXPECT_EQ(first->notifyCallback(imuSample(0, 0, 0, 1000)), 0);
    EXPECT_EQ(peer.queued(), 0u);
    EXPECT_EQ(second->notifyCallback(imuSample(0, 0, 0, 2000)), 0);
    EXPECT_EQ(peer.queuedTimes(), (std::vector<int64_t>{2}));
    EXPECT_EQ(first->getStrongCount(), 1);  // only ours is left
}

TEST_F(CammSourceTest, CallbackReleasedByStopIgnoresLateSamples) {
    installImu();
    CammIMUSourceTestPeer peer(*source);
    ASSERT_EQ(source->start(nullptr), android::OK);
    sp<android::Icallback> cb = imu->callback();
    ASSERT_EQ(source->stop(), android::OK);
    // Stands for a delivery that picked up the callback just before stop: it returns 0 and leaves
    // the queue alone.
    EXPECT_EQ(cb->notifyCallback(imuSample(0, 0, 0, 1000)), 0);
    EXPECT_EQ(peer.queued(), 0u);
}

TEST_F(CammSourceTest, WithoutServiceStartAndStopSucceedWithNoCallback) {
    CammIMUSourceTestPeer peer(*source);
    EXPECT_EQ(source->getImuService(), nullptr);
    EXPECT_EQ(source->start(nullptr), android::OK);
    EXPECT_TRUE(peer.started());
    EXPECT_EQ(peer.callback(), nullptr);
    source->setStartBaseTime(100);
    // The origin is accepted, which shows the source counts as started even with no callback
    // registered.
    EXPECT_EQ(peer.origin(), 100);
    EXPECT_EQ(source->stop(), android::OK);
    EXPECT_FALSE(peer.started());
}

TEST_F(CammSourceTest, ServiceGoneAtStopLeavesTheCallbackRegisteredAndKept) {
    installImu();
    CammIMUSourceTestPeer peer(*source);
    ASSERT_EQ(source->start(nullptr), android::OK);
    // Takes the service away from lookup only. The test's own reference keeps the object and its
    // registration alive, so it can still deliver below.
    imu->uninstall();
    ASSERT_EQ(source->stop(), android::OK);
    // stop found no service to unregister from, so the call made by start is the only one. The
    // source then keeps its callback, unlike after a normal stop.
    EXPECT_EQ(imu->ops(), (std::vector<std::string>{"registerCallback"}));
    ASSERT_NE(peer.callback(), nullptr);
    sp<android::Icallback> cb = imu->callback();
    EXPECT_EQ(cb, peer.callback());

    // Still linked: its samples are queued, started or not.
    EXPECT_EQ(imu->deliverAndWait(imuSample(0, 0, 0, 7000)), 0);
    EXPECT_EQ(peer.queuedTimes(), (std::vector<int64_t>{7}));

    // Destroying the source cuts the link but leaves the registration.
    source.clear();
    // The peer refers to the source just destroyed and must not be used from here on; the checks
    // go through the service instead.
    EXPECT_EQ(imu->callback(), cb);
    EXPECT_EQ(imu->deliverAndWait(imuSample(0, 0, 0, 8000)), 0);
    // Leaves nothing for TearDown to uninstall a second time.
    imu.clear();
}

TEST_F(CammSourceTest, ServiceOfAnotherInterfaceCountsAsNone) {
    class NotImu : public android::BnInterface<android::Icallback> {
    public:
        int32_t notifyCallback(android::ImuSample) override { return 0; }
    };
    sp<NotImu> other = new NotImu();
    // Puts a binder of the callback interface under the IMU service's name, so the lookup by name
    // succeeds and the interface check has to turn it down.
    android::defaultServiceManager()->addService(android::String16("imuservice"), sp<android::IBinder>(other.get()));
    EXPECT_EQ(source->getImuService(), nullptr);
    EXPECT_EQ(source->start(nullptr), android::OK);
    CammIMUSourceTestPeer peer(*source);
    EXPECT_EQ(peer.callback(), nullptr);
    EXPECT_EQ(source->stop(), android::OK);
    // TearDown only uninstalls the fake IMU service, so this entry must be removed by hand, or
    // later tests in the same process would find it.
    android::defaultServiceManager()->removeService(android::String16("imuservice"));
}

// --- byte order helpers --------------------------------------------------------

TEST(CammByteOrder, ReverseBytesReversesOnlyEvenSizesOfTwoOrMore) {
    struct Case {
        std::vector<uint8_t> in;
        // Signed, as in the call it feeds, so that a negative size can be tried as well.
        int size;
        std::vector<uint8_t> out;
    };
    const Case cases[] = {
        {{1, 2}, 2, {2, 1}},
        {{1, 2, 3, 4}, 4, {4, 3, 2, 1}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 8, {8, 7, 6, 5, 4, 3, 2, 1}},
        {{1, 2, 3, 4, 9}, 4, {4, 3, 2, 1, 9}},  // only the first `size` bytes
        {{1, 2, 3}, 3, {1, 2, 3}},              // odd
        {{1, 2, 3, 4, 5}, 5, {1, 2, 3, 4, 5}},
        {{1}, 1, {1}},                          // short
        {{1, 2}, 0, {1, 2}},
        {{1, 2}, -2, {1, 2}},
    };
    for (const auto& c : cases) {
        // Works on a copy, because the cases are const and reversebytes changes its buffer in
        // place.
        std::vector<uint8_t> v = c.in;
        tovrel::camm::reversebytes(v.data(), c.size);
        EXPECT_EQ(v, c.out) << "size " << c.size;
    }
    tovrel::camm::reversebytes(nullptr, 4);  // no crash
}

TEST(CammByteOrder, CheckByteOrdersChangesNothing) {
    std::vector<uint8_t> v{1, 2, 3, 4};
    // Four is a size that reversebytes would swap; here the bytes must stay as they are, whichever
    // order value is passed.
    for (int order : {0, 1, -1}) tovrel::camm::checkByteOrders(v.data(), 4, order);
    EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace vrtest
