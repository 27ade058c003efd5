// The CAMM source with real threads: a reader blocked in read, samples from
// the IMU service's own thread, and a source destroyed while the service is
// still delivering.
#include <gtest/gtest.h>

#include <camm/CammIMUSource.h>
#include <log/log_capture.h>
#include <media/stagefright/MediaErrors.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CammTestSupport.h"
#include "FakeImuService.h"

namespace vrtest {
namespace {

using android::MediaBuffer;
using android::sp;
using android::status_t;
using android::log::LogCapture;
using tovrel::camm::CammIMUSource;
using tovrel::camm::CammIMUSourceTestPeer;
using namespace std::chrono_literals;

struct ReadResult {
    status_t status = 1;
    MediaBuffer* buffer = nullptr;
};

// One read on a thread of its own; tid() is known once it runs. A reader
// left blocked by a failed check is ended by stopping the source.
class Reader {
public:
    explicit Reader(const sp<CammIMUSource>& s)
        : mSource(s),
          mResult(std::async(std::launch::async, [this] {
              mTid.set_value(currentTid());
              ReadResult r;
              r.status = mSource->read(&r.buffer);
              return r;
          })),
          mTidValue(mTid.get_future().get()) {}
    ~Reader() {
        while (mResult.valid() && mResult.wait_for(100ms) != std::future_status::ready) mSource->stop();
        if (mResult.valid()) {
            ReadResult r = mResult.get();
            if (r.buffer) r.buffer->release();
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    pid_t tid() const { return mTidValue; }
    bool finishedWithin(std::chrono::milliseconds t) { return mResult.wait_for(t) == std::future_status::ready; }
    ReadResult result() { return mResult.get(); }

private:
    sp<CammIMUSource> mSource;
    std::promise<pid_t> mTid;
    std::future<ReadResult> mResult;
    pid_t mTidValue;
};

// Polls `done` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

int64_t timeOf(MediaBuffer* b) {
    int64_t t = -12345;
    b->meta_data()->findInt64(android::kKeyTime, &t);
    return t;
}

class CammThreadTest : public ::testing::Test {
protected:
    void SetUp() override { source = new CammIMUSource(); }
    void TearDown() override {
        source.clear();
        if (imu) imu->uninstall();
    }
    bool readerWaits(const Reader& r) {
        CammIMUSourceTestPeer peer(*source);
        return waitUntilSleepingOn(r.tid(), peer.wakeUpAddress(), peer.wakeUpSize());
    }

    sp<CammIMUSource> source;
    sp<FakeImuService> imu;
};

TEST_F(CammThreadTest, WithoutServiceReaderWaitsForOriginUntilStopEndsIt) {
    // A recording-style run with no IMU service: start, an origin that
    // changes nothing, a waiting reader, stop.
    ASSERT_EQ(source->start(nullptr), android::OK);
    source->setStartBaseTime(0);
    source->setStartBaseTime(-7);
    Reader reader(source);
    ASSERT_TRUE(readerWaits(reader));
    EXPECT_FALSE(reader.finishedWithin(20ms));

    LogCapture log;
    ASSERT_EQ(source->stop(), android::OK);
    ASSERT_TRUE(reader.finishedWithin(5000ms));
    ReadResult r = reader.result();
    EXPECT_EQ(r.status, android::ERROR_END_OF_STREAM);
    EXPECT_EQ(r.buffer, nullptr);
    size_t found = 0;
    for (const auto& line : log.lines()) {
        if (line.text.find("CammIMUSource::read(") == std::string::npos) continue;
        ++found;
        EXPECT_EQ(line.prio, ANDROID_LOG_DEBUG);
        EXPECT_EQ(line.text.rfind("[CammIMUSource]:", 0), 0u) << line.text;
        const std::string tail = ": stopped while waiting for data";
        EXPECT_EQ(line.text.substr(line.text.size() - tail.size()), tail);
    }
    EXPECT_EQ(found, 1u);
}

TEST_F(CammThreadTest, ReaderWaitingWithOriginSetEndsOnStopToo) {
    ASSERT_EQ(source->start(nullptr), android::OK);
    source->setStartBaseTime(10);
    Reader reader(source);
    ASSERT_TRUE(readerWaits(reader));
    LogCapture log;
    source->stop();
    ASSERT_TRUE(reader.finishedWithin(5000ms));
    EXPECT_EQ(reader.result().status, android::ERROR_END_OF_STREAM);
    EXPECT_EQ(log.countContaining(": stopped while waiting for data"), 1u);
}

TEST_F(CammThreadTest, ReaderWaitingForOriginContinuesWithTheNextSample) {
    imu = FakeImuService::install();
    ASSERT_EQ(source->start(nullptr), android::OK);
    Reader reader(source);
    ASSERT_TRUE(readerWaits(reader));

    // Before the origin nothing wakes the reader, and setting it does not either.
    ASSERT_EQ(imu->deliverAndWait(imuSample(0.1, 0, 0, 500e3)), 0);
    ASSERT_EQ(imu->deliverAndWait(imuSample(0.2, 0, 0, 1500e3)), 0);
    source->setStartBaseTime(1000);
    ASSERT_TRUE(readerWaits(reader));
    EXPECT_FALSE(reader.finishedWithin(20ms));

    // The next sample wakes it; it gets the oldest sample kept.
    ASSERT_EQ(imu->deliverAndWait(imuSample(0.3, 0, 0, 2500e3)), 0);
    ASSERT_TRUE(reader.finishedWithin(5000ms));
    ReadResult r = reader.result();
    ASSERT_EQ(r.status, android::OK);
    ASSERT_NE(r.buffer, nullptr);
    EXPECT_EQ(timeOf(r.buffer), 500);
    float x;
    std::memcpy(&x, static_cast<const uint8_t*>(r.buffer->data()) + 4, sizeof(x));
    EXPECT_EQ(x, 0.2f);
    r.buffer->release();

    MediaBuffer* b = nullptr;
    ASSERT_EQ(source->read(&b), android::OK);
    EXPECT_EQ(timeOf(b), 1500);
    b->release();
}

TEST_F(CammThreadTest, WaitThatEndsWithNothingToReadGivesNotEnoughData) {
    ASSERT_EQ(source->start(nullptr), android::OK);
    source->setStartBaseTime(1);
    Reader reader(source);
    ASSERT_TRUE(readerWaits(reader));
    CammIMUSourceTestPeer(*source).wakeReader();  // woken, yet nothing came
    ASSERT_TRUE(reader.finishedWithin(5000ms));
    ReadResult r = reader.result();
    EXPECT_EQ(r.status, android::NOT_ENOUGH_DATA);
    EXPECT_EQ(r.buffer, nullptr);

    // A read again picks up what arrives next.
    Reader again(source);
    ASSERT_TRUE(readerWaits(again));
    source->onCallback(imuSample(0, 0, 0, 9000));
    ASSERT_TRUE(again.finishedWithin(5000ms));
    r = again.result();
    ASSERT_EQ(r.status, android::OK);
    EXPECT_EQ(timeOf(r.buffer), 8);
    r.buffer->release();
}

TEST_F(CammThreadTest, StreamedSamplesReachTheReaderInOrderWithoutLoss) {
    imu = FakeImuService::install();
    ASSERT_EQ(source->start(nullptr), android::OK);
    constexpr int64_t kFirstNs = 1'000'000'000, kStepNs = 1'000'000;  // 1 kHz
    imu->startStreaming(kFirstNs, kStepNs, 50us);
    ASSERT_TRUE(eventually([&] { return imu->streamed() >= 50; }));

    // Reader on the writer's thread, origin from the track's thread (the
    // time of sample 20), samples from the service's thread.
    std::vector<int64_t> times;
    std::thread writer([&] {
        for (;;) {
            MediaBuffer* b = nullptr;
            const status_t s = source->read(&b);
            if (s == android::NOT_ENOUGH_DATA) continue;  // read again
            if (s != android::OK) break;
            times.push_back(timeOf(b));
            b->release();
        }
    });
    std::thread track([&] { source->setStartBaseTime(kFirstNs / 1000 + 20 * kStepNs / 1000); });
    track.join();
    const uint64_t target = imu->streamed() + 200;
    EXPECT_TRUE(eventually([&] { return imu->streamed() >= target; }));
    imu->stopStreaming();
    ASSERT_EQ(imu->streamErrors(), 0u);
    const uint64_t delivered = imu->streamed();
    // Let the reader drain what was delivered, then stop it.
    CammIMUSourceTestPeer peer(*source);
    EXPECT_TRUE(eventually([&] { return peer.queued() == 0; }));
    source->stop();
    writer.join();

    ASSERT_EQ(times.size(), delivered - 20);
    for (size_t i = 0; i < times.size(); ++i) ASSERT_EQ(times[i], static_cast<int64_t>(i) * kStepNs / 1000) << i;
}

// Voluntary context switches of thread `tid` so far.
long voluntarySwitches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

TEST_F(CammThreadTest, AtOneKilohertzTheReaderWakesOncePerBatchAndLosesNothing) {
    imu = FakeImuService::install();
    ASSERT_EQ(source->start(nullptr), android::OK);
    source->setStartBaseTime(1);
    constexpr int kSamples = 400;
    std::vector<int64_t> times;
    std::atomic<long> switchesAtFirst{-1}, switchesAtLast{-1};
    std::thread writer([&] {
        const pid_t tid = currentTid();
        for (;;) {
            MediaBuffer* b = nullptr;
            const status_t s = source->read(&b);
            if (s == android::NOT_ENOUGH_DATA) continue;
            if (s != android::OK) break;
            times.push_back(timeOf(b));
            b->release();
            if (times.size() == 1) switchesAtFirst = voluntarySwitches(tid);
            if (times.size() == kSamples) switchesAtLast = voluntarySwitches(tid);
        }
    });
    imu->startStreaming(1'000'000'000, 1'000'000, 1000us);
    EXPECT_TRUE(eventually([&] { return switchesAtLast.load() >= 0; }));
    imu->stopStreaming();
    CammIMUSourceTestPeer peer(*source);
    EXPECT_TRUE(eventually([&] { return peer.queued() == 0; }));
    source->stop();
    writer.join();

    ASSERT_GE(times.size(), static_cast<size_t>(kSamples));
    for (size_t i = 1; i < times.size(); ++i) ASSERT_EQ(times[i] - times[i - 1], 1000) << i;
    // One wake-up per sample would be about kSamples switches.
    const long switches = switchesAtLast - switchesAtFirst;
    EXPECT_GE(switches, 0);
    EXPECT_LT(switches, kSamples / 3) << "the reader should wake once per batch";
}

TEST_F(CammThreadTest, StopHandsAReaderGatheringABatchWhatIsQueuedBeforeTheStreamEnds) {
    ASSERT_EQ(source->start(nullptr), android::OK);
    source->setStartBaseTime(1);
    std::atomic<int> read{0};
    std::atomic<status_t> end{1};
    std::thread writer([&] {
        for (;;) {
            MediaBuffer* b = nullptr;
            const status_t s = source->read(&b);
            if (s == android::NOT_ENOUGH_DATA) continue;
            if (s != android::OK) {
                end = s;
                return;
            }
            ++read;
            b->release();
        }
    });
    CammIMUSourceTestPeer peer(*source);
    // The first sample wakes the reader at once; it then lets a batch
    // gather, and the next ones wait in the queue.
    int queued = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        source->onCallback(imuSample(0, 0, 0, 1e6 * (++queued)));
        if (!eventually([&] { return read.load() == queued && peer.readerGathersABatch(); }, 2000ms)) continue;
        for (int i = 0; i < 3; ++i) source->onCallback(imuSample(0, 0, 0, 1e6 * (++queued)));
        if (peer.readerGathersABatch() && peer.queued() == 3) break;
        // The batch wait ended meanwhile; try again.
        ASSERT_TRUE(eventually([&] { return read.load() == queued; }));
    }
    source->stop();
    writer.join();
    EXPECT_EQ(read.load(), queued) << "nothing queued before the stop is lost";
    EXPECT_EQ(end.load(), android::ERROR_END_OF_STREAM);
}

TEST_F(CammThreadTest, SourceDestroyedWhileServiceDeliversGetsNoSampleAfterIt) {
    imu = FakeImuService::install();
    for (int round = 0; round < 20; ++round) {
        sp<CammIMUSource> s = new CammIMUSource();
        ASSERT_EQ(s->start(nullptr), android::OK);
        s->setStartBaseTime(1);
        imu->startStreaming(1'000'000, 1'000'000, 0us);  // as fast as it can
        const uint64_t before = imu->streamed();
        ASSERT_TRUE(eventually([&] { return imu->streamed() >= before + 20; }));
        sp<android::Icallback> registered = imu->callback();
        ASSERT_NE(registered, nullptr);

        s.clear();  // while the stream runs; the registration stays

        // The stream goes on into the detached callback.
        const uint64_t atDestroy = imu->streamed();
        ASSERT_TRUE(eventually([&] { return imu->streamed() >= atDestroy + 50; }));
        imu->stopStreaming();
        EXPECT_EQ(imu->callback(), registered);
        EXPECT_EQ(imu->streamErrors(), 0u);
        EXPECT_EQ(registered->notifyCallback(imuSample(0, 0, 0, 5e9)), 0);
    }
}

TEST_F(CammThreadTest, DeliveryInFlightAtStopNeverReachesTheSource) {
    imu = FakeImuService::install();
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "source destroyed" : "source kept");
        sp<CammIMUSource> s = new CammIMUSource();
        ASSERT_EQ(s->start(nullptr), android::OK);
        // The delivery thread takes the callback, then is held before it calls it.
        std::promise<void> taken, go;
        std::shared_future<void> goFuture = go.get_future().share();
        imu->setBeforeNotify([&taken, goFuture] {
            taken.set_value();
            goFuture.wait();
        });
        std::future<int32_t> delivered = imu->deliver(imuSample(0.5, 0.5, 0.5, 3e6));
        taken.get_future().wait();
        imu->setBeforeNotify(nullptr);

        ASSERT_EQ(s->stop(), android::OK);  // unregisters and lets go of its callback
        EXPECT_EQ(imu->callback(), nullptr);
        CammIMUSourceTestPeer peer(*s);
        if (destroy) s.clear();

        go.set_value();
        EXPECT_EQ(delivered.get(), 0);
        if (!destroy) {
            EXPECT_EQ(peer.queued(), 0u);
        }
    }
}

TEST_F(CammThreadTest, StopAndDestroyRacingTheStreamStayClean) {
    // start/stop cycles on one thread while the service streams and a
    // reader reads; the source goes at the end with the stream still on.
    imu = FakeImuService::install();
    imu->startStreaming(1'000'000, 1'000'000, 0us);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done) {
            MediaBuffer* b = nullptr;
            if (source->read(&b) == android::OK) b->release();
            else std::this_thread::yield();
        }
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(source->start(nullptr), android::OK);
        source->setStartBaseTime(1 + i);
        std::this_thread::sleep_for(200us);
        ASSERT_EQ(source->stop(), android::OK);
    }
    done = true;
    writer.join();
    ASSERT_EQ(source->start(nullptr), android::OK);
    source.clear();
    std::this_thread::sleep_for(5ms);
    imu->stopStreaming();
    EXPECT_EQ(imu->streamErrors(), 0u);
}

}  // namespace
}  // namespace vrtest
