// The blocking hand-over of media buffers: order, end of stream, the null
// head entry, and who deletes a buffer when.
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <media/MediaBufferQueue.h>
#include <media/stagefright/MediaErrors.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "MediaTestUtil.h"

namespace {

using android::MediaBuffer;
using mediatest::CountedBuffer;
using qmmf::recorder::MediaBufferQueue;

// countMatching compares whole lines, so the stars stand for the parts these tests leave open, and
// a line with anything after the '!' is not counted.
const char* const kReachedEOS = "MediaBufferQueue:*qmmf::recorder::MediaBufferQueue::read(*) reached EOS!";

// The number travels in the metadata under kKeyTime, so order can be checked without looking at
// the 8 payload bytes. The buffer starts without a reference and belongs to whatever queue it is
// written to. `deaths` must outlive it, because the destructor still counts there.
MediaBuffer* numbered(int64_t n, std::atomic<int>* deaths) {
    MediaBuffer* b = new CountedBuffer(8, deaths);
    b->meta_data()->setInt64(android::kKeyTime, n);
    return b;
}

// A buffer without the key gives -1, a number no test here writes, so a lost timestamp fails the
// comparison instead of passing for buffer 0.
int64_t numberOf(MediaBuffer* b) {
    int64_t n = -1;
    b->meta_data()->findInt64(android::kKeyTime, &n);
    return n;
}

// Runs reads on a thread of its own; the test waits until it blocks.
class Reader {
public:
    // Does `reads` reads; each result and buffer is kept.
    Reader(MediaBufferQueue& queue, int reads)
        : mThread([this, &queue, reads] {
              // Stored before the first read, so that a nonzero mTid means the thread is running
              // and its scheduler state can be looked up.
              mTid.store(mediatest::currentTid());
              for (int i = 0; i < reads; ++i) {
                  MediaBuffer* b = nullptr;
                  const android::status_t s = queue.read(&b);
                  mStatuses.push_back(s);
                  // A failed read still takes a place, as a null, so index i in both vectors
                  // belongs to the same read.
                  mBuffers.push_back(s == android::OK ? b : nullptr);
              }
          }) {}
    // Destroying a joinable std::thread ends the program, hence the join for tests that leave
    // early. It waits for the remaining reads, so the queue must still exist: declare it before
    // the Reader, as locals are destroyed in reverse order.
    ~Reader() {
        if (mThread.joinable()) mThread.join();
    }
    // Tells whether the thread has gone to sleep, presumably in read(). It first spins until the
    // thread has stored its id, then asks for state 'S' twice, 20 ms apart, and gives up with
    // false after the default 10 seconds.
    bool blocked() {
        while (mTid.load() == 0) std::this_thread::yield();
        return mediatest::waitUntilBlocked(mTid.load());
    }
    void join() { mThread.join(); }
    // Both vectors are filled by the reader thread without a lock, so they may be looked at only
    // after join().
    const std::vector<android::status_t>& statuses() const { return mStatuses; }
    const std::vector<MediaBuffer*>& buffers() const { return mBuffers; }

private:
    std::atomic<pid_t> mTid{0};
    std::vector<android::status_t> mStatuses;
    std::vector<MediaBuffer*> mBuffers;
    // Declared last on purpose: members are built in declaration order, and the thread uses mTid
    // and both vectors as soon as it starts.
    std::thread mThread;
};

TEST(MediaBufferQueueTest, WriteOrderKeptAndTheMarkHidesNoBuffer) {
    android::log::LogCapture log;
    std::atomic<int> deaths{0};
    MediaBufferQueue queue;
    for (int64_t n = 1; n <= 3; ++n) EXPECT_EQ(queue.write(numbered(n, &deaths)), android::OK);
    // The mark is set while three buffers are still queued. The reads below must hand out 1, 2 and
    // 3 before the mark has any effect.
    queue.setReachedEOS(true);
    EXPECT_TRUE(queue.reachedEOS());

    for (int64_t n = 1; n <= 3; ++n) {
        MediaBuffer* b = nullptr;
        ASSERT_EQ(queue.read(&b), android::OK);
        EXPECT_EQ(numberOf(b), n);
        b->release();
    }
    // Still no line after three successful reads: it belongs to a read that finds the queue empty
    // and marked, not to setting the mark.
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_DEBUG, kReachedEOS), 0u);
    // Every read of the empty marked queue ends at once, each with its line.
    for (int i = 0; i < 3; ++i) {
        MediaBuffer* b = nullptr;
        EXPECT_EQ(queue.read(&b), android::ERROR_END_OF_STREAM);
        EXPECT_EQ(b, nullptr);
    }
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_DEBUG, kReachedEOS), 3u);
    EXPECT_EQ(deaths.load(), 3);
}

TEST(MediaBufferQueueTest, BlockedReaderWokenByWriteEOSGetsNoDataThenEndOfStream) {
    android::log::LogCapture log;
    MediaBufferQueue queue;
    Reader reader(queue, 2);
    // The reader has to be asleep before writeEOS(). If it came late, its first read would find
    // the mark already set and return ERROR_END_OF_STREAM, and the status checks below would fail.
    EXPECT_TRUE(reader.blocked());
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_DEBUG, kReachedEOS), 0u);
    queue.writeEOS();
    reader.join();
    ASSERT_EQ(reader.statuses().size(), 2u);
    // A wait broken off by the mark reports NOT_ENOUGH_DATA, which means try again; the end itself
    // is reported by the next read. Callers that loop must not take the first status for the end.
    EXPECT_EQ(reader.statuses()[0], android::NOT_ENOUGH_DATA);
    EXPECT_EQ(reader.statuses()[1], android::ERROR_END_OF_STREAM);
    // Only the second read logs: the woken wait ends silently.
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_DEBUG, kReachedEOS), 1u);
}

TEST(MediaBufferQueueTest, BlockedReaderGetsTheBufferWrittenLater) {
    std::atomic<int> deaths{0};
    MediaBufferQueue queue;
    Reader reader(queue, 1);
    EXPECT_TRUE(reader.blocked());
    MediaBuffer* written = numbered(7, &deaths);
    queue.write(written);
    reader.join();
    ASSERT_EQ(reader.statuses()[0], android::OK);
    // The very pointer that was written comes out, so the hand-over makes no copy and the reader
    // now has the buffer to release.
    EXPECT_EQ(reader.buffers()[0], written);
    reader.buffers()[0]->release();
    EXPECT_EQ(deaths.load(), 1);
}

TEST(MediaBufferQueueTest, LastBufferAndMarkArriveTogether) {
    std::atomic<int> deaths{0};
    MediaBufferQueue queue;
    Reader reader(queue, 2);
    EXPECT_TRUE(reader.blocked());
    // Buffer and mark go in as one step, so the statuses are exactly OK, then end of stream. With
    // write() followed by writeEOS(), the second read could already be waiting when the mark came
    // and would give NOT_ENOUGH_DATA instead.
    queue.writeLast(numbered(9, &deaths));
    reader.join();
    ASSERT_EQ(reader.statuses()[0], android::OK);
    EXPECT_EQ(numberOf(reader.buffers()[0]), 9);
    EXPECT_EQ(reader.statuses()[1], android::ERROR_END_OF_STREAM);
    EXPECT_TRUE(queue.reachedEOS());
    reader.buffers()[0]->release();
    EXPECT_EQ(deaths.load(), 1);
}

TEST(MediaBufferQueueTest, NullHeadEntryGivesUnknownErrorAndStaysInPlace) {
    android::log::LogCapture log;
    std::atomic<int> deaths{0};
    {
        MediaBufferQueue queue;
        EXPECT_EQ(queue.write(nullptr), android::OK);
        EXPECT_EQ(log.countContaining("MediaBufferQueue:"), 1u) << "a null buffer is worth a warning";
        queue.write(numbered(1, &deaths));
        // Two reads with the same result show that the null entry is not taken out. Buffer 1
        // behind it therefore cannot be reached by reading, and a caller that simply retried would
        // loop forever.
        for (int i = 0; i < 2; ++i) {
            MediaBuffer* b = nullptr;
            EXPECT_EQ(queue.read(&b), INT32_MIN);
            EXPECT_EQ(b, nullptr);
        }
        queue.writeEOS();
        MediaBuffer* b = nullptr;
        EXPECT_EQ(queue.read(&b), INT32_MIN) << "the mark does not skip the null entry";
    }
    // The queue went with a null entry in it and freed the buffer behind it.
    EXPECT_EQ(deaths.load(), 1);
}

TEST(MediaBufferQueueTest, ReleasedBufferIsDeletedThroughTheQueue) {
    std::atomic<int> deaths{0};
    MediaBufferQueue queue;
    queue.write(numbered(1, &deaths));
    queue.write(numbered(2, &deaths));
    MediaBuffer* b = nullptr;
    ASSERT_EQ(queue.read(&b), android::OK);
    // The queue makes itself the observer and hands the buffer out with one reference. The release
    // below drops that to 0, which returns the buffer to the queue, and the queue deletes it. So a
    // buffer must be released while its queue still exists.
    EXPECT_EQ(b->observer(), &queue);
    EXPECT_EQ(b->refcount(), 1);
    b->release();
    EXPECT_EQ(deaths.load(), 1);

    // A reader that shares the buffer: deleted when the last holder lets go.
    ASSERT_EQ(queue.read(&b), android::OK);
    // The count goes from 1 to 2 here; the first release leaves 1 and deletes nothing, the second
    // reaches 0.
    b->add_ref();
    b->release();
    EXPECT_EQ(deaths.load(), 1);
    b->release();
    EXPECT_EQ(deaths.load(), 2);
}

TEST(MediaBufferQueueTest, DestroyedQueueDeletesWhatItStillHolds) {
    std::atomic<int> deaths{0};
    {
        MediaBufferQueue queue;
        for (int64_t n = 0; n < 4; ++n) queue.write(numbered(n, &deaths));
        MediaBuffer* b = nullptr;
        ASSERT_EQ(queue.read(&b), android::OK);
        b->release();
        queue.writeEOS();
        // Of four buffers one was read and released, and the end mark discards none. The other
        // three go with the queue at the closing brace, which makes 4.
        EXPECT_EQ(deaths.load(), 1);
    }
    EXPECT_EQ(deaths.load(), 4);
}

TEST(MediaBufferQueueTest, ReadWithoutPlaceForTheBufferIsRefused) {
    android::log::LogCapture log;
    std::atomic<int> deaths{0};
    MediaBufferQueue queue;
    queue.write(numbered(5, &deaths));
    // The null pointer is refused before the queue is touched, so buffer 5 is still at the head
    // for the next read.
    EXPECT_EQ(queue.read(nullptr), android::BAD_VALUE);
    EXPECT_EQ(log.countContaining("MediaBufferQueue:"), 1u);
    MediaBuffer* b = nullptr;
    ASSERT_EQ(queue.read(&b), android::OK);
    EXPECT_EQ(numberOf(b), 5) << "the refused read took nothing";
    b->release();
}

// A producer and a reader on threads of their own, as in a recording: every
// buffer arrives once, in order, and every one is deleted.
TEST(MediaBufferQueueTest, ProducerAndReaderThreads) {
    constexpr int64_t kCount = 3000;
    std::atomic<int> deaths{0};
    MediaBufferQueue queue;
    std::vector<int64_t> seen;
    // Neither `last` nor `seen` needs a lock: the reader alone writes them, and the test looks
    // only after join().
    android::status_t last = android::OK;
    std::thread reader([&] {
        for (;;) {
            MediaBuffer* b = nullptr;
            const android::status_t s = queue.read(&b);
            // Comes up when writeEOS() finds the reader waiting. It is no failure, and the next
            // read then gives the end of stream.
            if (s == android::NOT_ENOUGH_DATA) continue;
            if (s != android::OK) {
                last = s;
                return;
            }
            // The number has to be taken first, since release() drops the last reference and the
            // buffer is deleted.
            seen.push_back(numberOf(b));
            b->release();
        }
    });
    std::thread producer([&] {
        for (int64_t n = 0; n < kCount; ++n) {
            queue.write(numbered(n, &deaths));
            // Yields at n = 0, 512, 1024 and so on, which gives the reader a chance to catch up
            // and meet an empty queue in the middle of the run.
            if (n % 512 == 0) std::this_thread::yield();
        }
        queue.writeEOS();
    });
    producer.join();
    reader.join();
    EXPECT_EQ(last, android::ERROR_END_OF_STREAM);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
    for (int64_t n = 0; n < kCount; ++n) ASSERT_EQ(seen[n], n);
    EXPECT_EQ(deaths.load(), kCount);
}

// Buffers written back to back let the reader wait by spinning a little
// instead of sleeping; once they stop coming it sleeps (its CPU time stays
// near nothing over an idle spell) and is still woken by the end mark.
TEST(MediaBufferQueueTest, AReaderAfterABurstSleepsOnceTheBufferStops) {
    constexpr int64_t kBurst = 2000;
    std::atomic<int> deaths{0};
    MediaBufferQueue queue;
    // Serves both as the count the test thread polls and as the number expected next, which is why
    // it is atomic.
    std::atomic<int64_t> read{0};
    std::vector<android::status_t> endStatuses;
    std::thread reader([&] {
        for (;;) {
            MediaBuffer* b = nullptr;
            const android::status_t s = queue.read(&b);
            if (s == android::OK) {
                EXPECT_EQ(numberOf(b), read.load());
                b->release();
                // Raised only after the release, so when the test sees kBurst, the burst's buffers
                // have been deleted as well and the reader is on its way into an idle wait.
                read.fetch_add(1);
                continue;
            }
            endStatuses.push_back(s);
            if (s != android::NOT_ENOUGH_DATA) return;
        }
    });
    for (int64_t n = 0; n < kBurst; ++n) {
        queue.write(numbered(n, &deaths));
        // A few microseconds between buffers, as a burst from an encoder.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
        // A busy loop, because a sleep of 3 microseconds would usually last much longer and the
        // buffers would no longer come back to back.
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    while (read.load() < kBurst) std::this_thread::yield();

    clockid_t clock;
    // This clock counts only the CPU time of the reader thread. It has to be fetched and read
    // before the join, while the thread still exists.
    ASSERT_EQ(pthread_getcpuclockid(reader.native_handle(), &clock), 0);
    auto cpuNs = [clock] {
        timespec ts{};
        clock_gettime(clock, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    const int64_t idleFrom = cpuNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t idleCpuNs = cpuNs() - idleFrom;
    // A tenth of the 300 ms spell. A reader that kept spinning would use close to the whole spell,
    // while a sleeping one uses next to nothing, so the limit leaves room for a slow machine.
    EXPECT_LT(idleCpuNs, 30 * 1000 * 1000) << "the reader spins through an idle spell";

    queue.writeEOS();
    reader.join();
    ASSERT_FALSE(endStatuses.empty());
    EXPECT_EQ(endStatuses.back(), android::ERROR_END_OF_STREAM);
    // Any number of broken-off waits may come before the end, including none. Writing i + 1 on the
    // left keeps the bound from wrapping below zero, and with a single status the loop does not
    // run.
    for (size_t i = 0; i + 1 < endStatuses.size(); ++i) EXPECT_EQ(endStatuses[i], android::NOT_ENOUGH_DATA);
    EXPECT_EQ(deaths.load(), kBurst);
}

}  // namespace
