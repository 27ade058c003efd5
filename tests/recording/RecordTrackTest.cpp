// The record video track: its source, the mid-exposure times and the crop.
#include <gtest/gtest.h>

#include <camm/CammIMUSource.h>
#include <log/log_capture.h>
#include <media/QmmfMediaSource.h>
#include <media/stagefright/MediaCodecSource.h>
#include <media/stagefright/MediaDefs.h>
#include <utils/Timers.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mp4TestSupport.h"
#include "RecordingFixture.h"
#include "SyntheticMicrophone.h"

namespace vrtest {
namespace {

using android::sp;
using qmmf::recorder::QmmfVideoSource;

// Drives the record video track from both ends: encoded buffers are lent to the scripted recorder
// service and delivered on track 1, and the track's source is then read back as a writer would
// read it. Each frame's time is moved to the middle of its exposure with a record taken from the
// peer's queue, then counted from a base set by the first frame with a nonzero timestamp. Records
// therefore have to be queued before the frames that use them. Later tests run whole recordings
// and compare the counters with the file. The crop tests at the end need no track at all.
class RecordTrackTest : public RecordingFixture {
protected:
    // The format test expects exactly this 1920 x 960 back from the source, so a change of size
    // here has to be made there too.
    qmmf::recorder::VideoTrackCreateParam params(qmmf::VideoFormat format = qmmf::VideoFormat::kAVC) {
        return camera->getVideoTrackCreateParam(format, 1920, 960, 0, false);
    }
    // Creates the record track in session 9 and starts its source, as the writer would.
    sp<QmmfVideoSource> createStartedTrack() {
        // The same 9 is expected as the session of the returned buffers and is passed to
        // DeleteVideoTrack, so those tests depend on this number.
        peer->setSessionId(9);
        sp<QmmfVideoSource> source;
        // A function that returns a value cannot use ASSERT_*, so a failure is recorded here and
        // the method goes on; the null check below keeps start() from being called on nothing, and
        // the caller may receive a null source.
        EXPECT_EQ(camera->CreateRecordVideoTrack(params(), nullptr, &source), android::OK);
        EXPECT_NE(source, nullptr);
        if (source) source->start(nullptr);
        return source;
    }
    // Types 0x08 and 0x10 stand for sync frames and 0x02 for a frame that is not one, matching the
    // mask 0x18 in the timing test. What is not set here stays zero, and so does the frame number
    // in tests that do not look at gaps.
    static qmmf::recorder::MetaData frameMeta(uint8_t frameType, uint32_t frameNumber = 0) {
        qmmf::recorder::MetaData m{};
        m.frame_type = frameType;
        m.frame_number = frameNumber;
        return m;
    }
    // Reads the next buffer's kKeyTime from `source`.
    static int64_t nextTime(const sp<android::MediaSource>& source, bool* config = nullptr) {
        android::MediaBuffer* mb = nullptr;
        // A failed read gives INT64_MIN and leaves *config as it was. A buffer without kKeyTime
        // gives INT64_MIN as well, a value none of the expected times equals, so both cases fail
        // the caller's comparison.
        if (source->read(&mb) != android::OK) return INT64_MIN;
        int64_t time = INT64_MIN;
        int32_t isConfig = 0;
        mb->meta_data()->findInt64(android::kKeyTime, &time);
        mb->meta_data()->findInt32(android::kKeyIsCodecConfig, &isConfig);
        if (config) *config = isConfig != 0;
        // Time and flag have been copied out by now; mb must not be used after it is released.
        mb->release();
        return time;
    }
};

TEST_F(RecordTrackTest, TheSourceFormatFollowsTheTrackParameters) {
    for (auto [format, mime] : {std::pair<qmmf::VideoFormat, const char*>{qmmf::VideoFormat::kAVC, android::MEDIA_MIMETYPE_VIDEO_AVC},
                                {qmmf::VideoFormat::kHEVC, android::MEDIA_MIMETYPE_VIDEO_HEVC}}) {
        auto p = params(format);
        p.frame_rate = 29.97f;
        sp<QmmfVideoSource> source;
        ASSERT_EQ(camera->CreateRecordVideoTrack(p, nullptr, &source), android::OK);
        sp<android::MetaData> f = source->getFormat();
        int32_t w = 0, h = 0, rate = 0;
        const char* m = nullptr;
        EXPECT_TRUE(f->findInt32(android::kKeyWidth, &w));
        EXPECT_TRUE(f->findInt32(android::kKeyHeight, &h));
        EXPECT_TRUE(f->findInt32(android::kKeyFrameRate, &rate));
        EXPECT_TRUE(f->findCString(android::kKeyMIMEType, &m));
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(h, 960);
        EXPECT_EQ(rate, 29);  // truncated
        EXPECT_STREQ(m, mime);
    }
    // -1 means that no base is set yet: creating tracks leaves it alone, and it takes a delivered
    // frame to change it.
    EXPECT_EQ(peer->recordBaseTimeUs(), -1);
}

TEST_F(RecordTrackTest, AnotherVideoFormatIsRefusedWithoutATrack) {
    android::log::LogCapture log;
    sp<QmmfVideoSource> source;
    EXPECT_EQ(camera->CreateRecordVideoTrack(params(qmmf::VideoFormat::kJPEG), nullptr, &source), android::BAD_VALUE);
    EXPECT_EQ(source, nullptr);
    // The format is turned down before the service is asked, so a refusal leaves no track behind
    // that would have to be deleted.
    EXPECT_EQ(service->count("CreateVideoTrack"), 0u);
    size_t errors = 0;
    // The comparison adds 0 or 1 per line, and error lines count whatever their tag or text, so a
    // refusal reported twice would fail the test.
    for (const auto& l : log.lines()) errors += l.prio == ANDROID_LOG_ERROR;
    EXPECT_EQ(errors, 1u);
}

// The service's status comes back unchanged while the out-pointer is filled all the same. A caller
// must go by the status, since a source that is not null does not prove that a track exists.
TEST_F(RecordTrackTest, ARecorderFailureStillHandsOutTheSource) {
    service->setStatus("CreateVideoTrack", -8);
    sp<QmmfVideoSource> source;
    qmmf::recorder::VideoTrackExtraParam extra;
    camera->addSourceSurfaceEntries(extra);
    EXPECT_EQ(camera->CreateRecordVideoTrack(params(), &extra, &source), -8);
    EXPECT_NE(source, nullptr);
    // Entry 0 is the call just made with `extra`; the call further down passes none.
    EXPECT_TRUE(service->calls("CreateVideoTrack")[0].has_extra);
    EXPECT_EQ(camera->CreateRecordVideoTrack(params(), nullptr, nullptr), -8);  // a null out-pointer is fine
}

// One input frame: its timestamp in microseconds, where 0 stands for a frame without one, and the
// type that decides whether it is a sync frame.
struct Frame {
    uint64_t timestamp;
    uint8_t frameType;
};

TEST_F(RecordTrackTest, FramesGetMidExposureTimesCountedFromTheFirstFrame) {
    sp<QmmfVideoSource> source = createStartedTrack();
    // Exposure records: T1 matched (skew 10000, exposure 5001), T2 missing
    // (the next later record, T3's, is used and kept), T3 with a negative sum.
    const uint64_t t1 = 1000000, t2 = 1033333, t3 = 1066666;
    // A record holds the frame's time, the skew and the exposure, and the frame is moved by half
    // the sum of the last two.
    peer->pushExposure({static_cast<int64_t>(t1), 10000, 5001});
    // The sum is -3, and integer division cuts -3 / 2 toward zero to -1; rounding down, as a shift
    // would, gives -2 and the expected times below would be off by one.
    peer->pushExposure({static_cast<int64_t>(t3), -3, 0});

    std::vector<qmmf::BufferDescriptor> buffers;
    std::vector<qmmf::recorder::MetaData> metas;
    const std::vector<Frame> frames = {{0, 0x08}, {t1, 0x08}, {t2, 0x02}, {t3, 0x10}};
    for (size_t i = 0; i < frames.size(); ++i) {
        // Each payload is filled with its own number, 1 to 4, so that the reading loop can tell
        // that the buffers come out in the order they went in.
        buffers.push_back(service->lendBuffer(std::vector<uint8_t>(64, static_cast<uint8_t>(i + 1)), frames[i].timestamp));
        metas.push_back(frameMeta(frames[i].frameType));
    }
    // One delivery of four buffers must lead to one ReturnTrackBuffer call that carries all four,
    // not to a call for each buffer.
    service->deliverTrackBuffersAndWait(1, buffers, metas);
    EXPECT_EQ(service->outstandingBuffers(), 0u);
    const auto returned = service->calls("ReturnTrackBuffer");
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].session_id, 9u);
    EXPECT_EQ(returned[0].track_id, 1u);
    EXPECT_EQ(returned[0].buffers.size(), 4u);

    // (10000 + 5001) / 2 is cut to 7500, so the base is 1007500. Counted from it, the second frame
    // is at 0, the third at 1033333 - 1 - 1007500 = 25832 and the fourth at 1066666 - 1 - 1007500
    // = 59165.
    const int64_t first = static_cast<int64_t>(t1) + 7500;
    EXPECT_EQ(peer->recordBaseTimeUs(), first);
    // adjusted: 0 stays 0, t1+7500, t2 with t3's record -> t2-1, t3-1
    const std::vector<int64_t> expected = {0 - 0, 0, static_cast<int64_t>(t2) - 1 - first,
                                           static_cast<int64_t>(t3) - 1 - first};
    for (size_t i = 0; i < frames.size(); ++i) {
        android::MediaBuffer* mb = nullptr;
        ASSERT_EQ(source->read(&mb), android::OK) << i;
        int64_t time = -1, decode = -1;
        int32_t sync = -1;
        EXPECT_TRUE(mb->meta_data()->findInt64(android::kKeyTime, &time));
        EXPECT_TRUE(mb->meta_data()->findInt64(android::kKeyDecodingTime, &decode));
        EXPECT_TRUE(mb->meta_data()->findInt32(android::kKeyIsSyncFrame, &sync));
        // The frame with timestamp 0 is handled before there is a base, so the value of its time
        // is left open; its decoding time, sync flag and bytes are still checked.
        if (i > 0) {
            EXPECT_EQ(time, expected[i]) << i;
        }
        EXPECT_EQ(decode, time);
        // The mask binds before the conditional: 0x08 & 0x18 and 0x10 & 0x18 are nonzero and give
        // 1, while 0x02 & 0x18 is 0.
        EXPECT_EQ(sync, frames[i].frameType & 0x18 ? 1 : 0) << i;
        ASSERT_EQ(mb->range_length(), 64u);
        EXPECT_EQ(static_cast<const uint8_t*>(mb->data())[0], i + 1);
        mb->release();
    }
    source->stop();
}

TEST_F(RecordTrackTest, OnlyTheFirstTimestampedFrameSetsTheBaseAndTheMotionOrigin) {
    android::log::LogCapture log;
    sp<tovrel::camm::CammIMUSource> camm = new tovrel::camm::CammIMUSource();
    camm->start(nullptr);
    peer->setCammSource(camm);
    sp<QmmfVideoSource> source = createStartedTrack();
    // No exposure record is queued, so timestamps are used as they are. The 0 must set nothing,
    // 2000000 sets the base, and 2033333 must leave it alone. Three separate deliveries show that
    // the base lasts from one to the next.
    for (uint64_t t : {uint64_t{0}, uint64_t{2000000}, uint64_t{2033333}}) {
        service->deliverTrackBuffersAndWait(1, {service->lendBuffer({1, 2, 3}, t)}, {frameMeta(0x08)});
    }
    EXPECT_EQ(peer->recordBaseTimeUs(), 2000000);
    EXPECT_EQ(log.countContaining("set first_video_frame_time to 2000000, done"), 1u);
    EXPECT_EQ(log.countContaining("set first_video_frame_time to"), 2u);  // the line before and after, once
    camm->stop();
    source->stop();
}

TEST_F(RecordTrackTest, UnusableBuffersAreReturnedButNotPosted) {
    sp<QmmfVideoSource> source = createStartedTrack();
    qmmf::BufferDescriptor empty = service->lendBuffer({}, 5);
    qmmf::BufferDescriptor good = service->lendBuffer({9, 9}, 6);
    // Buffers and metadata are paired by index. If the empty buffer were dropped without passing
    // over its record, the good one would get type 0 and its sync flag would be 0 instead of 1.
    service->deliverTrackBuffersAndWait(1, {empty, good}, {frameMeta(0), frameMeta(0x10)});
    EXPECT_EQ(service->outstandingBuffers(), 0u);
    android::MediaBuffer* mb = nullptr;
    ASSERT_EQ(source->read(&mb), android::OK);
    int32_t sync = 0;
    mb->meta_data()->findInt32(android::kKeyIsSyncFrame, &sync);
    EXPECT_EQ(sync, 1);  // the good buffer kept its own metadata record
    EXPECT_EQ(mb->range_length(), 2u);
    mb->release();
    source->stop();
    // Once stopped, the source reports the end of the stream, which tells a reading loop to
    // finish.
    EXPECT_EQ(source->read(&mb), android::ERROR_END_OF_STREAM);
}

TEST_F(RecordTrackTest, TrackCallbacksHoldTheSourceTheirEventsGoToUntilTheTrackIsDeleted) {
    sp<QmmfVideoSource> source = createStartedTrack();
    ASSERT_NE(source, nullptr);
    EXPECT_GT(source->getStrongCount(), 1);  // the track's callbacks hold it
    // An event reaches the source the callback holds (whose postEvent ignores it).
    service->deliverTrackEventAndWait(1, qmmf::recorder::EventType::kTrackError);
    // Session 9 comes from createStartedTrack and 1 is the record track. Deleting it has to drop
    // the callbacks, or they would keep the source alive after its last user has let go.
    ASSERT_EQ(service->DeleteVideoTrack(9, 1), android::OK);
    EXPECT_EQ(source->getStrongCount(), 1);  // only this test's reference is left
    service->deliverTrackEventAndWait(1, qmmf::recorder::EventType::kTrackError);  // reaches nothing
    EXPECT_EQ(source->getStrongCount(), 1);
}

TEST_F(RecordTrackTest, TheOriginOfMotionAndAudioIsTheFirstFrameNotTheCodecConfiguration) {
    android::log::LogCapture log;
    SyntheticMicrophone::Options mic;
    // The samples come without real-time waits, which keeps the test short; the 8192 frames below
    // are about 171 ms of sound at 48000 Hz.
    mic.pacing = SyntheticMicrophone::Pacing::kAsFastAsAsked;
    mic.totalFrames = 8192;
    MicrophoneInstall install(mic);
    sp<tovrel::camm::CammIMUSource> camm = new tovrel::camm::CammIMUSource();
    camm->start(nullptr);
    peer->setCammSource(camm);
    sp<QmmfVideoSource> source = createStartedTrack();
    sp<android::MediaSource> audio = camera->createAudioSource();  // made after the track, as a recording does
    ASSERT_TRUE(audio);

    // Config at 990000 us and the first frame at 1000000 us of a clock that
    // is the microphone's (the monotonic one), counted from `base`.
    const int64_t base = systemTime(SYSTEM_TIME_MONOTONIC) / 1000 - 1000000;
    // `base` lies one second before the moment the clock was read, so at(1000000) is that moment
    // itself. The microphone is started later in the test, hence after the first frame, and the
    // gap filled with silence is not negative.
    const auto at = [base](int64_t us) { return static_cast<uint64_t>(base + us); };
    // The configuration buffer comes first and has a nonzero timestamp, so its flag alone keeps it
    // from setting the origin.
    service->deliverTrackBuffersAndWait(1,
                                        {service->lendBuffer({0, 0, 0, 1}, at(990000), qmmf::kFlagCodecConfig),
                                         service->lendBuffer({1}, at(1000000)), service->lendBuffer({2}, at(1033333))},
                                        {qmmf::recorder::MetaData{}, frameMeta(0x08), frameMeta(0x02)});
    const int64_t origin = base + 1000000;
    EXPECT_EQ(peer->recordBaseTimeUs(), origin);
    EXPECT_EQ(log.countContaining("set first_video_frame_time to " + std::to_string(origin) + ", done"), 1u);
    EXPECT_EQ(log.countContaining("set first_video_frame_time to " + std::to_string(base + 990000)), 0u);
    bool config = false;
    // Counted from the origin this would be -10000; a configuration buffer keeps its timestamp
    // instead, and it must be read before the frames because it was delivered before them.
    EXPECT_EQ(nextTime(source, &config), base + 990000);  // configuration: its own time
    EXPECT_TRUE(config);
    EXPECT_EQ(nextTime(source), 0);
    EXPECT_EQ(nextTime(source), 33333);

    // The encoder counts from the same origin: its first frame (the
    // priming) starts a frame before the first captured sample, which is
    // after the origin, so silence fills the time between.
    sp<android::MetaData> params = new android::MetaData();
    params->setInt64(android::kKeyTime, origin - 500000);  // a start time that must not be used
    ASSERT_EQ(audio->start(params.get()), android::OK);
    EXPECT_EQ(nextTime(audio, &config), 0);
    EXPECT_TRUE(config);
    const int64_t t0 = install.mic->lastStartTimeUs();
    // Adding 500000 before the division rounds to the nearest sample. With a gap of 10000 us,
    // (10000 * 48000 + 500000) / 1000000 gives 480 samples of silence.
    const int64_t silence = ((t0 - origin) * 48000 + 500000) / 1000000;
    // The 1024 priming samples last 21333 us. With 480 samples of silence the start is 10000 -
    // 1504 * 1000000 / 48000 = -21333 us from the origin. A longer gap adds as much silence, so
    // the result stays near that value, and the tolerance of 1 us covers the rounding.
    EXPECT_NEAR(static_cast<double>(nextTime(audio)),
                static_cast<double>(t0 - (1024 + silence) * 1000000 / 48000 - origin), 1.0);
    audio->stop();
    camm->stop();
    source->stop();
}

TEST_F(RecordTrackTest, TheFirstFramesGetTheirExposureRecordsAndTheQueueStaysBounded) {
    const int64_t t1 = 3000000, t2 = 3033333;
    // makeResult takes nanoseconds, hence us * 1000. Skew and exposure give a shift of (10000 +
    // 5000) / 2 = 7500 us, the amount in the base expected below.
    auto result = [](int64_t us) { return makeResult(us * 1000, 10000000, 5000000); };  // skew 10 ms, exposure 5 ms
    service->deliverResultAndWait(result(t1 - 33333));  // no record track yet: not kept
    EXPECT_EQ(peer->exposureQueueSize(), 0u);

    sp<QmmfVideoSource> source = createStartedTrack();
    ASSERT_FALSE(peer->recording());  // the recording does not count as running yet
    service->deliverResultAndWait(result(t1));
    service->deliverResultAndWait(result(t2));
    EXPECT_EQ(peer->exposureQueueSize(), 2u);
    service->deliverTrackBuffersAndWait(1, {service->lendBuffer({1}, t1), service->lendBuffer({2}, t2)},
                                        {frameMeta(0x08), frameMeta(0x02)});
    EXPECT_EQ(peer->recordBaseTimeUs(), t1 + 7500);
    EXPECT_EQ(nextTime(source), 0);
    // Both frames are shifted by the same 7500 us, so the distance between their timestamps, 33333
    // us, is left unchanged.
    EXPECT_EQ(nextTime(source), t2 - t1);
    // A record leaves the queue when a frame takes it, so two frames empty a queue of two.
    EXPECT_EQ(peer->exposureQueueSize(), 0u);

    // Records nobody picks go once they are more than 5 s older than the
    // newest.
    for (int64_t s = 0; s <= 8; ++s) service->deliverResultAndWait(result(t2 + s * 1000000));
    // Nine records came in, from t2 to t2 + 8 s. Against the newest, those at +0, +1 and +2 s are
    // more than 5 s older and go; the one at +3 s is exactly 5 s older and stays, which leaves
    // six.
    const auto queue = peer->exposureQueue();
    ASSERT_EQ(queue.size(), 6u);
    EXPECT_EQ(queue.front().timestampUs, t2 + 3000000);
    EXPECT_EQ(queue.back().timestampUs, t2 + 8000000);

    // Once the recording has run and stopped, results add nothing again.
    peer->setRecording(true);
    // This result arrives while the recording counts as running and is kept. It is the newest
    // entry that the check after the stop still has to find.
    service->deliverResultAndWait(result(t2 + 8100000));
    ASSERT_EQ(camera->stopRecording(), android::OK);
    service->deliverResultAndWait(result(t2 + 8200000));
    EXPECT_EQ(peer->exposureQueue().back().timestampUs, t2 + 8100000);
    source->stop();
}

TEST_F(RecordTrackTest, CountersFollowTheDeliveriesAndTheListenerSeesEveryPostedFrame) {
    android::log::LogCapture log;
    // The failing return must not hold up the frames: they are still posted and timed, and the
    // failure is counted once per delivery rather than once per buffer.
    service->setStatus("ReturnTrackBuffer", -32);
    std::vector<tovrel::camera::RecordFrameTiming> seen;
    camera->setRecordFrameListener([&](const tovrel::camera::RecordFrameTiming& t) { seen.push_back(t); });
    sp<QmmfVideoSource> source = createStartedTrack();
    // The single record shifts frame 10 by (10000 + 5000) / 2 = 7500 us. The later frames find no
    // record at or after their own times and keep their timestamps, which is why centred and
    // sensor time are equal for them.
    peer->pushExposure({1000000, 10000, 5000});

    struct Buffer {
        uint64_t timestamp;
        uint32_t frameNumber;
        uint32_t size;  // 0: unusable
        uint32_t flags;
        uint8_t frameType;
    };
    const std::vector<std::vector<Buffer>> deliveries = {
        {{999999, 0, 4, qmmf::kFlagCodecConfig, 0}},
        {{1000000, 10, 8, 0, 0x08}},
        {{1033333, 11, 5, 0, 0x02}, {1066666, 14, 6, 0, 0x02}},  // 12 and 13 skipped
        {{1100000, 15, 7, 0, 0x10}, {1133333, 16, 0, 0, 0x02}},  // 16 cannot be copied
        {{1266666, 20, 9, 0, 0x02}},                              // 17 to 19 skipped
    };
    for (const auto& d : deliveries) {
        std::vector<qmmf::BufferDescriptor> buffers;
        std::vector<qmmf::recorder::MetaData> metas;
        for (const Buffer& b : d) {
            // A size of 0 makes an empty buffer, the kind that cannot be copied into the source.
            buffers.push_back(service->lendBuffer(std::vector<uint8_t>(b.size, 1), b.timestamp, b.flags));
            metas.push_back(frameMeta(b.frameType, b.frameNumber));
        }
        service->deliverTrackBuffersAndWait(1, buffers, metas);
    }
    tovrel::camera::RecordingStats stats = camera->getRecordingStats();
    // Frames 10, 11, 14, 15, 16 and 20 count as delivered: the configuration is left out, while 16
    // counts even though its buffer was unusable.
    EXPECT_EQ(stats.framesDelivered, 6u);
    // The gaps in the frame numbers add up to 2 (12 and 13) plus 3 (17 to 19). Frame 16 did
    // arrive, so it is counted as refused and not as skipped.
    EXPECT_EQ(stats.framesSkipped, 5u);
    EXPECT_EQ(stats.buffersRefused, 1u);
    EXPECT_EQ(stats.failures, deliveries.size());
    EXPECT_EQ(log.countContaining("ReturnTrackBuffer failed (-32)"), deliveries.size());
    EXPECT_EQ(stats.framesWritten, 0u);  // no writer
    EXPECT_EQ(stats.bytesWritten, 0u);

    struct Expected {
        uint32_t frameNumber;
        int64_t sensorUs, centredUs, fileUs;
        uint32_t size;
        bool key;
    };
    // Frame 10's 1000000 plus its shift of 7500; the file times below are centred times minus this
    // value, for instance 1033333 - 1007500 = 25833 for frame 11.
    const int64_t base = 1007500;
    const std::vector<Expected> expected = {{10, 1000000, base, 0, 8, true},
                                            {11, 1033333, 1033333, 1033333 - base, 5, false},
                                            {14, 1066666, 1066666, 1066666 - base, 6, false},
                                            {15, 1100000, 1100000, 1100000 - base, 7, true},
                                            {20, 1266666, 1266666, 1266666 - base, 9, false}};
    // Five and not six, since frame 16 was never posted. The check must end the test on a mismatch
    // because the loop indexes both vectors.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].frameNumber, expected[i].frameNumber);
        EXPECT_EQ(seen[i].sensorTimestampUs, expected[i].sensorUs);
        EXPECT_EQ(seen[i].exposureCentredUs, expected[i].centredUs);
        EXPECT_EQ(seen[i].fileTimeUs, expected[i].fileUs);
        EXPECT_EQ(seen[i].size, expected[i].size);
        EXPECT_EQ(seen[i].keyFrame, expected[i].key);
        // Starting from true makes a failed read visible: nextTime leaves the flag alone then, and
        // the EXPECT_FALSE below fails.
        bool config = true;
        if (i == 0) {
            // The configuration first, at its own time: it takes no record.
            EXPECT_EQ(nextTime(source, &config), 999999);
        }
        EXPECT_EQ(nextTime(source, &config), expected[i].fileUs);  // the file gets the time the listener saw
        EXPECT_FALSE(config);
    }

    // A new record track starts a new count; the listener stays.
    source->stop();
    service->setStatus("ReturnTrackBuffer", android::OK);
    source = createStartedTrack();
    // The counters belong to the track, so both must be back at zero before the new track has had
    // its first delivery.
    EXPECT_EQ(camera->getRecordingStats().framesDelivered, 0u);
    EXPECT_EQ(camera->getRecordingStats().failures, 0u);
    service->deliverTrackBuffersAndWait(1, {service->lendBuffer({1}, 5000000)}, {frameMeta(0x08, 1)});
    EXPECT_EQ(seen.size(), expected.size() + 1);
    source->stop();
}

TEST_F(RecordTrackTest, FailuresLetPassAreLoggedWithTheirStatusAndCounted) {
    // `op` is the service call made to fail and `run` the camera call that leads to it. The name
    // of `op` is also the start of the expected log line.
    struct Case {
        const char* name;
        const char* op;
        std::function<void(tovrel::camera::VRCamera&)> run;
    };
    const Case cases[] = {
        {"crop read", "GetCameraParam",
         [this](tovrel::camera::VRCamera& c) {
             ASSERT_EQ(c.startPPDRecording(android::String8(mp4().c_str()), 320, 160, 0, 0, false), android::OK);
         }},
        {"crop write", "SetCameraParam",
         [this](tovrel::camera::VRCamera& c) {
             ASSERT_EQ(c.startPPDRecording(android::String8(mp4().c_str()), 320, 160, 0, 0, false), android::OK);
         }},
        {"live bit rate", "SetVideoTrackParam", [](tovrel::camera::VRCamera& c) { c.setDynamicLiveBitrate(1000000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        android::log::LogCapture log;
        service->setStatus(c.op, -5);
        const uint64_t before = camera->getRecordingStats().failures;
        c.run(*camera);
        // The status is put back at once so that neither the stop below nor the next case meets
        // the failure.
        service->setStatus(c.op, android::OK);
        EXPECT_EQ(log.countContaining(std::string(c.op) + " failed (-5)"), 1u);
        const uint64_t now = camera->getRecordingStats().failures;
        // A recording counts from its own start; the bit rate adds to the last.
        EXPECT_EQ(now, std::string(c.op) == "SetVideoTrackParam" ? before + 1 : 1u);
        // The two crop cases leave a recording running, which has to end before the next case; the
        // bit rate case starts none.
        if (peer->recording()) {
            ASSERT_EQ(camera->stopRecording(), android::OK);
        }
    }
}

TEST_F(RecordTrackTest, StatsJoinTheWrittenFileAndCanBeReadFromAnyThreadMeanwhile) {
    mp4test::VideoSettings settings{"libx264"};
    settings.width = 320;
    settings.height = 160;
    settings.frames = 45;
    const mp4test::Stream stream = mp4test::encodeVideo(settings);
    ASSERT_EQ(stream.frames.size(), 45u);
    SyntheticMicrophone::Options mic;  // real time, like a device
    MicrophoneInstall install(mic);

    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> backwards{0};
    // Reads the counters without pause while the recording starts, runs and stops, to show that a
    // snapshot can be taken at any of these moments and that the delivered count does not fall.
    std::thread reader([&] {
        uint64_t last = 0;
        while (!done.load()) {
            const tovrel::camera::RecordingStats s = camera->getRecordingStats();
            if (s.framesDelivered < last) backwards.fetch_add(1);
            last = s.framesDelivered;
            reads.fetch_add(1);
            std::this_thread::yield();
        }
    });
    const std::string path = mp4();
    ASSERT_EQ(camera->startRecording(android::String8(path.c_str()), 320, 160, 0, 0, false), android::OK);
    // The listener may run on another thread than the test, so both sides take this lock to touch
    // `seen`.
    std::mutex seenLock;
    std::vector<uint32_t> seen;
    camera->setRecordFrameListener([&](const tovrel::camera::RecordFrameTiming& t) {
        std::lock_guard<std::mutex> l(seenLock);
        seen.push_back(t.frameNumber);
    });
    // Frames on the monotonic clock, as the device stamps them, with a gap
    // of two frame numbers after the tenth.
    const int64_t t0 = systemTime(SYSTEM_TIME_MONOTONIC) / 1000;
    service->deliverTrackBuffersAndWait(
        1, {service->lendBuffer(stream.config, static_cast<uint64_t>(t0 - 1), qmmf::kFlagCodecConfig)},
        {qmmf::recorder::MetaData{}});
    for (size_t i = 0; i < stream.frames.size(); ++i) {
        // Frame 9 keeps its number and frame 10 becomes 12, so 10 and 11 are missing and
        // framesSkipped has to be 2.
        const uint32_t number = static_cast<uint32_t>(i < 10 ? i : i + 2);
        service->deliverTrackBuffersAndWait(
            1, {service->lendBuffer(stream.frames[i].data, static_cast<uint64_t>(t0 + stream.frames[i].ptsUs))},
            {frameMeta(stream.frames[i].key ? 0x08 : 0x02, number)});
        // Frames are sent about 5 ms apart though their timestamps are some 33 ms apart; the
        // duration checked below has to come from the timestamps and not from the arrival times.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(camera->stopRecording(), android::OK);
    // Set only after the stop has returned, so the reader's calls overlap the whole teardown. The
    // join that follows lets the test look at the reader's results when it has finished.
    done.store(true);
    reader.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(backwards.load(), 0u);

    const tovrel::camera::RecordingStats s = camera->getRecordingStats();
    EXPECT_EQ(s.framesDelivered, 45u);
    EXPECT_EQ(s.framesSkipped, 2u);
    EXPECT_EQ(s.framesWritten, 45u);
    EXPECT_EQ(s.writerErrors, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The counter is compared with the size of the whole file, so it covers what the writer adds
    // around the samples as well as the samples.
    EXPECT_EQ(s.bytesWritten, static_cast<uint64_t>(st.st_size));
    // 45 frames of 33333 us make 1499985 us; the tolerance of one frame allows for the last
    // frame's length being counted or not.
    EXPECT_NEAR(static_cast<double>(s.videoDurationUs), 45 * 33333.0, 33334.0);
    EXPECT_GT(s.audioDurationUs, 0);
    // The microphone ran from the writer's start, before the first frame:
    // the audio presented begins with the first frame.
    EXPECT_NEAR(static_cast<double>(s.audioOffsetUs), 0.0, 50.0);
    {
        std::lock_guard<std::mutex> l(seenLock);
        // The configuration buffer was delivered too, but the listener is told of frames only, so
        // it does not make a 46th entry.
        EXPECT_EQ(seen.size(), 45u);
    }
    // ffprobe finds as many video packets as the counters say were written.
    const std::vector<mp4test::Packet> packets = mp4test::probePackets(path, 0, false);
    EXPECT_EQ(packets.size(), s.framesWritten);
}

TEST_F(RecordTrackTest, BuffersAfterTheWritersStopAreRefusedAndNotTimed) {
    const std::string path = mp4();
    ASSERT_EQ(camera->startRecording(android::String8(path.c_str()), 320, 160, 0, 0, false), android::OK);
    size_t timed = 0;
    camera->setRecordFrameListener([&](const tovrel::camera::RecordFrameTiming&) { ++timed; });
    // A failing StopSession leaves the stop half done: the writer is finished, yet the track and
    // its callbacks are still there to receive the deliveries below.
    service->setStatus("StopSession", -1);
    EXPECT_EQ(camera->stopRecording(), -1);  // the writer has stopped; the track still delivers
    for (uint32_t n = 0; n < 3; ++n) {
        service->deliverTrackBuffersAndWait(1, {service->lendBuffer({0, 0, 0, 1, 0x65}, 1000000 + n * 33333)},
                                            {frameMeta(0x08, n)});
    }
    const tovrel::camera::RecordingStats s = camera->getRecordingStats();
    EXPECT_EQ(s.framesDelivered, 3u);
    // The same three buffers appear in several counters: each was delivered, refused by the
    // stopped source and counted as after the stop. None was timed, so the listener stays silent.
    EXPECT_EQ(s.buffersRefused, 3u);
    EXPECT_EQ(s.framesAfterStop, 3u);
    EXPECT_EQ(s.framesWritten, 0u);
    EXPECT_EQ(timed, 0u);
    service->setStatus("StopSession", android::OK);
    // With the service working again a second stop completes the teardown, and the counters must
    // survive it.
    EXPECT_EQ(camera->stopRecording(), android::OK);
    EXPECT_EQ(camera->getRecordingStats().buffersRefused, 3u);  // still readable after the stop
}

// Frames that keep coming while the writer stops are each either in the file
// or counted as delivered after the stop began, never neither (a lost frame)
// nor both; several rounds, since the stop lands at a different point of a
// delivery each time.
TEST_F(RecordTrackTest, FramesDeliveredDuringTheWritersStopAreWrittenOrCountedAfterIt) {
    mp4test::VideoSettings settings{"libx264"};
    settings.width = 320;
    settings.height = 160;
    settings.frames = 30;
    settings.gop = 1;  // every frame a key frame: any cut leaves a decodable file
    const mp4test::Stream stream = mp4test::encodeVideo(settings);
    ASSERT_EQ(stream.frames.size(), 30u);
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        // Each round gets a file of its own, so the packets counted at the end cannot come from an
        // earlier round.
        const std::string path = mp4("round" + std::to_string(round) + ".mp4");
        ASSERT_EQ(camera->startRecording(android::String8(path.c_str()), 320, 160, 0, 0, false), android::OK);
        const int64_t t0 = systemTime(SYSTEM_TIME_MONOTONIC) / 1000;
        service->deliverTrackBuffersAndWait(
            1, {service->lendBuffer(stream.config, static_cast<uint64_t>(t0 - 1), qmmf::kFlagCodecConfig)},
            {qmmf::recorder::MetaData{}});
        std::atomic<bool> stopped{false};
        std::atomic<uint32_t> sent{0};
        std::thread feeder([&] {
            // The thirty encoded frames are used again in a circle, while the timestamp goes on
            // from n, so time keeps rising when n = 30 sends the first frame a second time.
            for (uint32_t n = 0; !stopped.load(); ++n) {
                const auto& f = stream.frames[n % stream.frames.size()];
                service->deliverTrackBuffersAndWait(
                    1, {service->lendBuffer(f.data, static_cast<uint64_t>(t0 + int64_t(n) * 33333))},
                    {frameMeta(0x08, n)});
                // Raised only after the delivery has returned, so a count of 5 means that five
                // frames have been taken in completely.
                sent.store(n + 1);
            }
        });
        while (sent.load() < 5u + static_cast<uint32_t>(round)) std::this_thread::yield();
        // The wait above lets 5 frames through in round 0 and 28 in round 23 before the stop,
        // while the feeder goes on delivering during it.
        EXPECT_EQ(camera->stopRecording(), android::OK);
        stopped.store(true);
        // The counters are read after the join; a delivery still under way could otherwise change
        // them between the comparisons.
        feeder.join();

        const tovrel::camera::RecordingStats s = camera->getRecordingStats();
        // With 12 frames delivered and 9 written, 3 must be counted after the stop. A lost frame
        // makes the sum too small, and one counted twice makes it too large.
        EXPECT_EQ(s.framesWritten + s.framesAfterStop, s.framesDelivered);
        EXPECT_EQ(s.buffersRefused, s.framesAfterStop);
        // At least five frames were in before the stop began, so these may not end up among the
        // refused ones.
        EXPECT_GE(s.framesWritten, 5u);
        EXPECT_EQ(mp4test::probePackets(path, 0, false).size(), s.framesWritten);
    }
}

// The crop is given as left, top, width and height in a reference size of refW x refH; `region` is
// the same rectangle expected in the active array, in the same order.
struct CropCase {
    const char* name;
    int activeW, activeH;
    int refW, refH, left, top, width, height;
    std::vector<int32_t> region;
};

class CropTest : public RecordingFixture, public ::testing::WithParamInterface<CropCase> {};

TEST_P(CropTest, ScalesTheCropIntoTheActiveArray) {
    const CropCase& c = GetParam();
    android::CameraMetadata params;
    // The array starts at 8, 8 and not at the origin to show that its offset is not added: with
    // equal sizes a left edge of 231 stays 231.
    const int32_t active[4] = {8, 8, c.activeW, c.activeH};
    params.update(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, active, 4);
    // An earlier region is in place so that the test sees it replaced and not extended; the count
    // must still be 4 afterwards.
    const int32_t old[4] = {1, 1, 1, 1};
    params.update(ANDROID_SCALER_CROP_REGION, old, 4);
    // Horizontal values are scaled by activeW / refW and vertical ones by activeH / refH, then
    // rounded: 231 * 4000 / 3016 = 306.4 gives 306, and 231 * 3000 / 3016 = 229.8 gives 230.
    camera->FillCropMetadata(params, c.refW, c.refH, c.left, c.top, c.width, c.height);
    const auto e = params.find(ANDROID_SCALER_CROP_REGION);
    ASSERT_EQ(e.count, 4u);
    ASSERT_EQ(e.type, TYPE_INT32);
    // In the case of halves, 1 * 3 / 2 = 1.5 becomes 2 and -1 * 5 / 2 = -2.5 becomes -3. The
    // result is not clipped: a width of 5 is expected in an array 3 wide.
    EXPECT_EQ(std::vector<int32_t>(e.data.i32, e.data.i32 + 4), c.region);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CropTest,
    ::testing::Values(CropCase{"ppd_4000x3000", 4000, 3000, 3016, 3016, 231, 231, 2554, 2554, {306, 230, 3387, 2540}},
                      CropCase{"ppd_same_size", 3016, 3016, 3016, 3016, 231, 231, 2554, 2554, {231, 231, 2554, 2554}},
                      CropCase{"halves_away_from_zero", 3, 5, 2, 2, 1, -1, 3, 1, {2, -3, 5, 3}}),
    [](const ::testing::TestParamInfo<CropCase>& info) { return std::string(info.param.name); });

TEST_F(RecordTrackTest, CropWithoutAnActiveArrayLeavesTheParametersAndWarns) {
    android::log::LogCapture log;
    android::CameraMetadata params;
    const int32_t old[4] = {1, 2, 3, 4};
    params.update(ANDROID_SCALER_CROP_REGION, old, 4);
    // A copy taken before the call lets the whole set be compared, so an entry that was added
    // would be noticed as well as a changed region.
    const android::CameraMetadata before = params;
    camera->FillCropMetadata(params, 3016, 3016, 231, 231, 2554, 2554);
    EXPECT_EQ(params, before);
    size_t warnings = 0;
    for (const auto& l : log.lines()) warnings += l.prio == ANDROID_LOG_WARN;
    EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace vrtest
