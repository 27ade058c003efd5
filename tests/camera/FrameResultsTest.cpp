// Exposure records of recorded frames and results of still-capture frames.
#include <gtest/gtest.h>

#include <log/log_capture.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CameraFixture.h"

namespace vrtest {
namespace {

using Exposure = tovrel::camera::VRCamera::TimestampExposureData;

// Works on the exposure queue through the peer. The fields of a queued record are t, t + 1 and t +
// 2, so each value handed out shows which record and which field it came from.
class FrameResultsTest : public CameraFixture {
protected:
    void queue(std::initializer_list<int64_t> timestamps) {
        for (int64_t t : timestamps) peer->pushExposure({t, t + 1, t + 2});
    }
    std::vector<int64_t> queuedTimestamps() {
        std::vector<int64_t> out;
        for (const auto& e : peer->exposureQueue()) out.push_back(e.timestampUs);
        return out;
    }
};

// One lookup on a prepared queue, with both the record handed out and the records that must
// remain, since a pick also removes older ones.
struct PickCase {
    const char* name;
    std::vector<int64_t> queued;
    int64_t lookup;
    bool found;
    int64_t recordTimestamp;     // the record handed out, when found
    std::vector<int64_t> left;   // what stays queued
};

class PickTest : public FrameResultsTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(PickTest, HandsOutTheOwnOrNextLaterRecord) {
    const PickCase& c = GetParam();
    for (int64_t t : c.queued) peer->pushExposure({t, t + 1, t + 2});
    // The value -9 occurs in no queued record, so finding it afterwards shows that a failed pick
    // wrote nothing.
    Exposure out{-9, -9, -9};
    EXPECT_EQ(camera->pickTimestampExposureData(c.lookup, out), c.found);
    if (c.found) {
        EXPECT_EQ(out.timestampUs, c.recordTimestamp);
        EXPECT_EQ(out.rollingShutterSkewUs, c.recordTimestamp + 1);
        EXPECT_EQ(out.exposureTimeUs, c.recordTimestamp + 2);
    } else {
        EXPECT_EQ(out.timestampUs, -9);  // untouched
    }
    EXPECT_EQ(queuedTimestamps(), c.left);
}

// Looking up 200 in 100, 200, 300 drops 100, hands out and removes 200 and leaves 300. Looking up
// 150 in 100, 200 drops 100 and hands out 200 but keeps it, as it belongs to a later frame.
// Looking up 400 finds nothing and still empties the queue, because all its records are older.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickTest,
    ::testing::Values(PickCase{"exact", {100, 200, 300}, 200, true, 200, {300}},
                      PickCase{"missing_takes_next_and_keeps_it", {100, 200}, 150, true, 200, {200}},
                      PickCase{"past_the_end", {100, 200, 300}, 400, false, 0, {}},
                      PickCase{"empty", {}, 5, false, 0, {}},
                      PickCase{"before_the_front", {100, 200}, 50, true, 100, {100, 200}},
                      PickCase{"negative_times", {-300, -100}, -200, true, -100, {-100}}),
    [](const ::testing::TestParamInfo<PickCase>& info) { return std::string(info.param.name); });

// The first pick borrows the record of 200 for the frame at 150; the second finds it as its own
// and only then removes it.
TEST_F(FrameResultsTest, AKeptLaterRecordServesTheFollowingFrame) {
    queue({100, 200});
    Exposure out{};
    ASSERT_TRUE(camera->pickTimestampExposureData(150, out));
    ASSERT_TRUE(camera->pickTimestampExposureData(200, out));
    EXPECT_EQ(out.timestampUs, 200);
    EXPECT_TRUE(queuedTimestamps().empty());
}

struct AdjustCase {
    int64_t skew;
    int64_t exposure;
    int64_t shift;
};

class AdjustTest : public FrameResultsTest, public ::testing::WithParamInterface<AdjustCase> {};

// The shift is half the sum of skew and exposure: (10000 + 5001) / 2 gives 7500. The case -4 and 1
// pins down both the order and the rounding: -3 / 2 is -1, whereas halving each value first would
// give -2, and so would rounding down.
TEST_P(AdjustTest, MovesToTheMiddleOfTheExposureHalvingTowardZero) {
    const AdjustCase& c = GetParam();
    const int64_t t = 5000000;
    peer->pushExposure({t, c.skew, c.exposure});
    EXPECT_EQ(camera->adjustVideoTimeStamp(t), static_cast<uint64_t>(t + c.shift));
}

INSTANTIATE_TEST_SUITE_P(Cases, AdjustTest,
                         ::testing::Values(AdjustCase{10000, 5001, 7500}, AdjustCase{-2, -1, -1},
                                           AdjustCase{-4, 1, -1}, AdjustCase{3, 0, 1}, AdjustCase{0, 0, 0}),
                         [](const ::testing::TestParamInfo<AdjustCase>& info) { return "case" + std::to_string(info.index); });

// With an empty queue there is nothing to shift by, so the time comes back as it went in.
TEST_F(FrameResultsTest, AdjustWithoutARecordLeavesTheTime) {
    EXPECT_EQ(camera->adjustVideoTimeStamp(1234), 1234u);
}

TEST_F(FrameResultsTest, RecordsAreQueuedOnlyWhileRecording) {
    startCamera();
    service->deliverResultAndWait(makeResult(1000000, 2000000, 3000000));
    EXPECT_EQ(peer->exposureQueueSize(), 0u);

    // Only the flag is set; no real recording runs, which is enough for results to be queued.
    peer->setRecording(true);
    service->deliverResultAndWait(makeResult(33999999, 10999, -1));   // no exposure tag
    // A result lacking a tag is still queued, with 0 in that field, even when the missing one is
    // the timestamp.
    service->deliverResultAndWait(makeResult(-1, -1, 5001000));        // no timestamp tag
    const auto q = peer->exposureQueue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].timestampUs, 33999);  // truncated, not rounded
    EXPECT_EQ(q[0].rollingShutterSkewUs, 10);
    EXPECT_EQ(q[0].exposureTimeUs, 0);
    EXPECT_EQ(q[1].timestampUs, 0);
    EXPECT_EQ(q[1].exposureTimeUs, 5001);

    // Leaving the recording does not empty the queue.
    peer->setRecording(false);
    service->deliverResultAndWait(makeResult(1, 1, 1));
    EXPECT_EQ(peer->exposureQueueSize(), 2u);
}

// Built by hand because makeResult() leaves negative values out. Integer division gives -1999 /
// 1000 = -1 and -999 / 1000 = 0, where rounding down would give -2 and -1.
TEST_F(FrameResultsTest, NegativeNanosecondsTruncateTowardZero) {
    startCamera();
    peer->setRecording(true);
    android::CameraMetadata m;
    const int64_t ts = -1999, skew = -1000, exposure = -999;
    m.update(ANDROID_SENSOR_TIMESTAMP, &ts, 1);
    m.update(ANDROID_SENSOR_ROLLING_SHUTTER_SKEW, &skew, 1);
    m.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposure, 1);
    service->deliverResultAndWait(m);
    const auto q = peer->exposureQueue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].timestampUs, -1);
    EXPECT_EQ(q[0].rollingShutterSkewUs, -1);
    EXPECT_EQ(q[0].exposureTimeUs, 0);
}

// The two results at 777 differ in exposure time, so the last check shows that the first is kept
// and the repeat ignored. The others store nothing: one has preview intent, one has no timestamp
// and one has no intent.
TEST_F(FrameResultsTest, StillCaptureResultsAreStoredOncePerTimestamp) {
    startCamera();
    android::CameraMetadata first = makeResult(777, -1, 100, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE);
    android::CameraMetadata second = makeResult(777, -1, 200, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE);
    service->deliverResultAndWait(first);
    service->deliverResultAndWait(second);
    service->deliverResultAndWait(makeResult(888, -1, 1, ANDROID_CONTROL_CAPTURE_INTENT_PREVIEW));
    service->deliverResultAndWait(makeResult(-1, -1, 1, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE));
    service->deliverResultAndWait(makeResult(999, -1, 1));  // no intent at all
    ASSERT_EQ(peer->captureResultCount(), 1u);
    EXPECT_EQ(peer->captureResult(777), first);
}

// The two stores are independent: the intent decides about the capture results and the recording
// flag about the exposure queue, so one result can enter both.
TEST_F(FrameResultsTest, AStillFrameDuringARecordingFeedsBoth) {
    startCamera();
    peer->setRecording(true);
    service->deliverResultAndWait(makeResult(5000, 0, 0, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE));
    EXPECT_EQ(peer->captureResultCount(), 1u);
    EXPECT_EQ(peer->exposureQueueSize(), 1u);
}

// Only the timestamp is filled in, the field that ties a picture to its result; the rest is zero.
qmmf::BufferDescriptor pictureAt(uint64_t timestamp) {
    qmmf::BufferDescriptor b{};
    b.timestamp = timestamp;
    return b;
}

TEST_F(FrameResultsTest, AResultThatArrivedEarlierIsTakenAtOnce) {
    startCamera();
    const android::CameraMetadata result = makeResult(4242, -1, 10, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE);
    service->deliverResultAndWait(result);
    android::CameraMetadata exif;
    const auto begin = std::chrono::steady_clock::now();
    camera->TovrelGetExifInfo(7, pictureAt(4242), {}, exif);
    // A generous bound for a loaded machine that still shows the call did not sit waiting for a
    // new result.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    EXPECT_EQ(exif, result);
    EXPECT_EQ(peer->captureResultCount(), 0u);  // taken out
}

TEST_F(FrameResultsTest, AWaiterIsWokenByItsResultFromTheResultThread) {
    startCamera();
    // A neighbour's result first: it must not satisfy the waiter.
    service->deliverResultAndWait(makeResult(1000, -1, 1, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE));
    const android::CameraMetadata own = makeResult(2000, -1, 2, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE);
    std::thread later([&] {
        // Gives the main thread time to be waiting already when the result arrives, so that the
        // wake-up is tested and not the lookup of a stored result.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        service->deliverResult(own).get();
    });
    android::CameraMetadata exif;
    camera->TovrelGetExifInfo(7, pictureAt(2000), {}, exif);
    // The thread uses locals of this test by reference, so it has to end before they go.
    later.join();
    EXPECT_EQ(exif, own);
    EXPECT_EQ(peer->captureResultCount(), 1u);  // the neighbour stays
}

TEST_F(FrameResultsTest, TheWaitIsBoundedAndLeavesExifUntouched) {
    startCamera();
    android::log::LogCapture log;
    android::CameraMetadata exif;
    // An entry put in beforehand, so that clearing the set on timeout would show up just as much
    // as writing to it.
    const int32_t marker = 5;
    exif.update(0x80000001u, &marker, 1);
    const android::CameraMetadata before = exif;
    const auto begin = std::chrono::steady_clock::now();
    camera->TovrelGetExifInfo(7, pictureAt(31337), {}, exif);
    const auto waited = std::chrono::steady_clock::now() - begin;
    // The lower bound shows that the full time was waited; the upper one allows two seconds for
    // slow scheduling.
    EXPECT_GE(waited, std::chrono::milliseconds(tovrel::camera::VRCamera::kCaptureResultTimeoutMs));
    EXPECT_LT(waited, std::chrono::milliseconds(tovrel::camera::VRCamera::kCaptureResultTimeoutMs + 2000));
    EXPECT_EQ(exif, before);
    EXPECT_EQ(log.countContaining("no result for the frame at 31337"), 1u);
}

// startCamera() is left out on purpose: the lookup has to give up without waiting, although a
// result with the same timestamp was delivered.
TEST_F(FrameResultsTest, AnUnconfiguredCameraReturnsAtOnceWithoutAResult) {
    service->deliverResultAndWait(makeResult(1, -1, 1, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE));
    android::CameraMetadata exif;
    const auto begin = std::chrono::steady_clock::now();
    camera->TovrelGetExifInfo(7, pictureAt(1), {}, exif);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    EXPECT_TRUE(exif.isEmpty());
}

TEST_F(FrameResultsTest, DestroyingARunningCameraStopsResultDeliveries) {
    auto reached = std::make_shared<std::atomic<int>>(0);
    // Has to come before startCamera(), or the start would use the callback without the counter.
    peer->countResultDeliveries(reached);
    startCamera();
    peer->setRecording(true);
    std::atomic<bool> stop{false};
    // The service keeps delivering from its result thread while the camera goes.
    std::thread feeder([&] {
        int64_t t = 0;
        while (!stop) service->deliverResult(makeResult(t += 33333, 10, 10, 2)).wait();
    });
    // The deadline keeps the test from spinning forever if no delivery arrives; the check for at
    // least ten then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (*reached < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    peer.reset();
    camera.reset();
    // Read after the destructor has returned, so a later rise means that a delivery still got
    // through to a camera that no longer exists.
    const int atDestruction = *reached;
    // The feeder goes on delivering during this pause, which gives a late delivery the chance to
    // show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    feeder.join();
    service->deliverResultAndWait(makeResult(1, 1, 1, 2));
    EXPECT_GE(atDestruction, 10);
    // Deliveries after the camera is gone reach nothing.
    EXPECT_EQ(reached->load(), atDestruction);
}

// Age is measured against the newest stored result. Once base + maxAge + 1000 arrives, base is
// 1000 ns over the limit and goes, while base + 1000 is exactly at the limit and stays, so the
// count remains 3.
TEST_F(FrameResultsTest, ResultsNobodyTookAreDroppedOnceMuchOlderThanTheNewest) {
    startCamera();
    const int64_t maxAge = tovrel::camera::VRCamera::kCaptureResultMaxAgeNs;
    const int64_t base = 100000000000;  // 100 s
    for (int64_t t : {base, base + 1000, base + maxAge}) {
        service->deliverResultAndWait(makeResult(t, -1, 1, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE));
    }
    EXPECT_EQ(peer->captureResultCount(), 3u);  // exactly the age limit stays
    service->deliverResultAndWait(makeResult(base + maxAge + 1000, -1, 1, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE));
    EXPECT_EQ(peer->captureResultCount(), 3u);  // the oldest went
    EXPECT_THROW(peer->captureResult(base), std::out_of_range);
    // An older result arriving late goes at once; a newer one keeps only its neighbours.
    service->deliverResultAndWait(makeResult(base, -1, 1, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE));
    EXPECT_EQ(peer->captureResultCount(), 3u);
    // The newest result left from before is 2 * maxAge - 1000 older than this one, so all the
    // earlier ones go and only this one remains.
    service->deliverResultAndWait(makeResult(base + 3 * maxAge, -1, 1, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE));
    EXPECT_EQ(peer->captureResultCount(), 1u);
}

struct UnitCase {
    const char* name;
    std::vector<int64_t> resultsNs;
    uint64_t bufferTimestamp;
    int64_t takenNs;  // -1: none (the bounded wait runs out)
};

class ResultUnitTest : public FrameResultsTest, public ::testing::WithParamInterface<UnitCase> {};

// The exposure time is derived from the timestamp, 7033333456 giving 457 and 7000000123 giving
// 124, so comparing the whole set shows which result was taken.
TEST_P(ResultUnitTest, APictureFindsItsResultByNanosecondsOrMicroseconds) {
    const UnitCase& c = GetParam();
    startCamera();
    for (int64_t t : c.resultsNs) {
        service->deliverResultAndWait(makeResult(t, -1, t % 1000 + 1, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE));
    }
    android::CameraMetadata exif;
    camera->TovrelGetExifInfo(7, pictureAt(c.bufferTimestamp), {}, exif);
    // When nothing matches, the picture gets no data and the stored results must all still be
    // there for their own pictures.
    if (c.takenNs < 0) {
        EXPECT_TRUE(exif.isEmpty());
        EXPECT_EQ(peer->captureResultCount(), c.resultsNs.size());
        return;
    }
    EXPECT_EQ(exif, makeResult(c.takenNs, -1, c.takenNs % 1000 + 1, ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE));
    EXPECT_EQ(peer->captureResultCount(), c.resultsNs.size() - 1);
}

// A buffer time of 7033333 matches 7033333456 because that divided by 1000 and cut off is 7033333.
// The result at 7033334000 gives 7033334, so it belongs to another frame and the wait runs out.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultUnitTest,
    ::testing::Values(UnitCase{"nanoseconds", {7000000123, 7033333456}, 7033333456, 7033333456},
                      UnitCase{"microseconds_of_uneven_nanoseconds", {7000000123, 7033333456}, 7033333, 7033333456},
                      UnitCase{"microseconds_times_1000", {7000000000, 7033333000}, 7000000, 7000000000},
                      // 2000000 us is also 2000000 ns: the exact match wins.
                      UnitCase{"exact_nanoseconds_first", {2000000, 2000000000}, 2000000, 2000000},
                      UnitCase{"a_microsecond_off_is_another_frame", {7033334000}, 7033333, -1}),
    [](const ::testing::TestParamInfo<UnitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrtest
