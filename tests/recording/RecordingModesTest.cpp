// The recording workers, their guards and failures, and stopRecording.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <log/log_capture.h>
#include <utils/Timers.h>

#include <mutex>
#include <string>
#include <vector>

#include "FakeImuService.h"
#include "RecordingFixture.h"
#include "RecordingModes.h"
#include "WriterProbe.h"

namespace vrtest {
namespace {

using android::String8;
using Ops = std::vector<std::string>;

using RecordingModesTest = RecordingFixture;

// Checks the first track of a session, which carries the recording itself. The 9 is the id the
// fixture hands out through setNextSessionId. Only size and bitrate differ between callers, so the
// other values must hold for plain and FOV recordings alike.
void expectRecordTrackParams(const RecorderCall& call, uint32_t width, uint32_t height, uint32_t bitrate) {
    EXPECT_EQ(call.session_id, 9u);
    EXPECT_EQ(call.track_id, 1u);
    const auto& p = call.video_param;
    EXPECT_EQ(p.camera_id, 7u);
    EXPECT_EQ(p.width, width);
    EXPECT_EQ(p.height, height);
    EXPECT_FLOAT_EQ(p.frame_rate, 30.0f);
    EXPECT_EQ(p.format, qmmf::VideoFormat::kAVC);
    EXPECT_EQ(p.codec_param.bitrate, bitrate);
    EXPECT_EQ(p.codec_param.profile, 2u);  // the general builder's H.264 words
    EXPECT_EQ(p.codec_param.ltr_frames, 4u);
    // This flag tells the record track from the preview track, which is expected to have it set.
    EXPECT_FALSE(p.shared_session_preview);
}

// Checks the extra parameters that FOV and PPD recordings attach to their record track; a plain
// recording is expected to attach none. An ASSERT that fails here leaves only this helper, and the
// calling test carries on.
void expectSourceSurfaceEntries(const RecorderCall& call) {
    ASSERT_TRUE(call.has_extra);
    // The count is settled first, so that the loop fetches just the indexes 0 and 1, each of which
    // must name the camera with the same number.
    ASSERT_EQ(call.extra.Size(qmmf::recorder::kSourceSurfaceDesc), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        qmmf::recorder::SourceSurfaceDesc d;
        ASSERT_EQ(call.extra.Fetch(qmmf::recorder::kSourceSurfaceDesc, d, i), android::OK);
        EXPECT_EQ(d.camera_id, i);
        EXPECT_EQ(d.width, 2160u);
        EXPECT_EQ(d.height, 2160u);
        EXPECT_EQ(d.reserved, 0u);
    }
    qmmf::recorder::VideoWaitAECMode wait;
    ASSERT_EQ(call.extra.Fetch(qmmf::recorder::kVideoWaitAECMode, wait, 0), android::OK);
    EXPECT_TRUE(wait.enable);
}

// Expects the parameters written before the session starts to ask for video recording at a fixed
// 30 frames per second, with the lower and upper limit equal.
void expectFrameRateSettings(const RecorderCall& set) {
    const auto intent = set.meta.find(ANDROID_CONTROL_CAPTURE_INTENT);
    // A tag that is absent is found with a count of 0, so the count has to be asserted before the
    // data pointer is read.
    ASSERT_EQ(intent.count, 1u);
    EXPECT_EQ(intent.data.u8[0], ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_RECORD);
    const auto range = set.meta.find(ANDROID_CONTROL_AE_TARGET_FPS_RANGE);
    ASSERT_EQ(range.count, 2u);
    EXPECT_EQ(range.data.i32[0], 30);
    EXPECT_EQ(range.data.i32[1], 30);
}

TEST_F(RecordingModesTest, PlainRecordingWithPreviewMakesTheCallsInOrder) {
    ASSERT_EQ(camera->startRecording(String8(mp4().c_str()), 1920, 960, 640, 320, true), android::OK);
    // The record track comes before the preview track, and the camera parameters are read and
    // written back once both exist but before the session starts.
    EXPECT_EQ(service->ops(), (Ops{"CreateSession", "CreateVideoTrack", "CreateVideoTrack", "GetCameraParam",
                                   "SetCameraParam", "StartSession"}));
    const auto tracks = service->calls("CreateVideoTrack");
    expectRecordTrackParams(tracks[0], 1920, 960, 45000000);
    EXPECT_FALSE(tracks[0].has_extra);
    EXPECT_EQ(tracks[1].track_id, 2u);
    EXPECT_EQ(tracks[1].video_param.width, 640u);
    EXPECT_TRUE(tracks[1].video_param.shared_session_preview);
    // Index 0 is right because this mode writes the parameters once. In PPD mode the first write
    // is the crop region instead.
    expectFrameRateSettings(service->calls("SetCameraParam")[0]);
    EXPECT_TRUE(peer->recording());
    EXPECT_FALSE(camera->isCameraIdle());
    EXPECT_TRUE(peer->hasCammSource());
    EXPECT_TRUE(peer->hasRecordVideoSource());
    EXPECT_TRUE(peer->recordWithPreview());
    EXPECT_NE(peer->mp4Writer(), nullptr);

    // Forgets the calls of the start, so that the list below and the indexes into it belong to the
    // stop alone.
    service->clearCalls();
    ASSERT_EQ(camera->stopRecording(), android::OK);
    EXPECT_EQ(service->ops(), (Ops{"StopSession", "DeleteVideoTrack", "DeleteVideoTrack", "DeleteSession"}));
    const auto calls = service->calls();
    // The indexes follow the order just checked: 0 is the session's stop, 1 and 2 are the track
    // deletions in the order the tracks were made.
    EXPECT_FALSE(calls[0].do_flush);
    EXPECT_EQ(calls[1].track_id, 1u);
    EXPECT_EQ(calls[2].track_id, 2u);
    for (const auto& c : calls) EXPECT_EQ(c.session_id, 9u) << c.op;
    EXPECT_FALSE(peer->recording());
    EXPECT_FALSE(peer->hasAudioSource());
    // The objects of the last recording stay until the next one.
    EXPECT_NE(peer->mp4Writer(), nullptr);
    EXPECT_TRUE(peer->hasCammSource());
    EXPECT_TRUE(peer->hasRecordVideoSource());
}

TEST_F(RecordingModesTest, WithoutPreviewOnlyTheRecordTrackIsMadeAndDeleted) {
    // Has to come before the start, since the bitrate is read when the record track is created.
    // The value must arrive there unchanged.
    camera->setMp4Bitrate(20000000);
    ASSERT_EQ(camera->startFovRecording(String8(mp4().c_str()), 3840, 1920, 0, 0, false), android::OK);
    EXPECT_EQ(service->ops(), (Ops{"CreateSession", "CreateVideoTrack", "GetCameraParam", "SetCameraParam",
                                   "StartSession"}));
    const auto track = service->calls("CreateVideoTrack")[0];
    expectRecordTrackParams(track, 3840, 1920, 20000000);
    expectSourceSurfaceEntries(track);
    EXPECT_FALSE(peer->recordWithPreview());
    service->clearCalls();
    ASSERT_EQ(camera->stopRecording(), android::OK);
    EXPECT_EQ(service->ops(), (Ops{"StopSession", "DeleteVideoTrack", "DeleteSession"}));
}

// Zero is not passed on to the encoder. It selects the same 45000000 that a recording gets when no
// bitrate was ever set.
TEST_F(RecordingModesTest, ABitrateOfZeroRecordsAt45Megabits) {
    camera->setMp4Bitrate(0);
    ASSERT_EQ(camera->startRecording(String8(mp4().c_str()), 1920, 960, 0, 0, false), android::OK);
    EXPECT_EQ(service->calls("CreateVideoTrack")[0].video_param.codec_param.bitrate, 45000000u);
}

// PPD reads and writes the camera parameters twice. The first read falls between the two track
// creations and its write, the crop, follows the second track; the next pair comes just before the
// session starts.
TEST_F(RecordingModesTest, PpdNarrowsTheCropRegionAroundTheTracks) {
    ASSERT_EQ(camera->startPPDRecording(String8(mp4().c_str()), 3840, 1920, 1280, 640, true), android::OK);
    EXPECT_EQ(service->ops(), (Ops{"CreateSession", "CreateVideoTrack", "GetCameraParam", "CreateVideoTrack",
                                   "SetCameraParam", "GetCameraParam", "SetCameraParam", "StartSession"}));
    expectSourceSurfaceEntries(service->calls("CreateVideoTrack")[0]);
    const RecorderCall cropSet = service->calls("SetCameraParam")[0];
    const auto crop = cropSet.meta.find(ANDROID_SCALER_CROP_REGION);
    ASSERT_EQ(crop.count, 4u);
    // The values are left, top, width and height within the fixture's 4000 by 3000 active array.
    // The region is centred: (4000 - 3387) / 2 gives 306 in whole pixels and (3000 - 2540) / 2
    // gives 230.
    EXPECT_EQ(std::vector<int32_t>(crop.data.i32, crop.data.i32 + 4), (std::vector<int32_t>{306, 230, 3387, 2540}));
    EXPECT_TRUE(peer->recording());
}

TEST_F(RecordingModesTest, GuardsRefuseWithoutAnyRecorderCall) {
    const String8 path(mp4().c_str());
    // The flags are set directly through the peer, so each guard is met on its own without a real
    // preview or live stream session.
    peer->setPreviewing(true);
    EXPECT_EQ(camera->startRecording(path, 640, 320, 0, 0, false), android::INVALID_OPERATION);
    peer->setPreviewing(false);
    peer->setLiveStreaming(true);
    EXPECT_EQ(camera->startPPDRecording(path, 640, 320, 0, 0, false), android::INVALID_OPERATION);
    peer->setLiveStreaming(false);
    EXPECT_EQ(camera->stopRecording(), android::INVALID_OPERATION);
    ASSERT_EQ(camera->startRecording(path, 640, 320, 0, 0, false), android::OK);
    // Drops the calls of the recording that is now running, which leaves the empty list below to
    // speak for the two refused starts.
    service->clearCalls();
    EXPECT_EQ(camera->startRecording(path, 640, 320, 0, 0, false), android::INVALID_OPERATION);
    EXPECT_EQ(camera->startFovRecording(path, 640, 320, 0, 0, false), android::INVALID_OPERATION);
    EXPECT_TRUE(service->ops().empty());
    ASSERT_EQ(camera->stopRecording(), android::OK);

    // With the camera stopped the answer becomes NO_INIT, even for a stop with nothing recording,
    // which gave INVALID_OPERATION above. The check for a started camera therefore comes before
    // the check of the recording state.
    ASSERT_EQ(camera->stopCamera(), android::OK);
    service->clearCalls();
    EXPECT_EQ(camera->startRecording(path, 640, 320, 0, 0, false), android::NO_INIT);
    EXPECT_EQ(camera->stopRecording(), android::NO_INIT);
    EXPECT_TRUE(service->ops().empty());
}

// One recorder call that fails during a start, with nth counted from 1, and which sources must
// exist afterwards. The table shows when they are made: the CAMM source after the session, the
// video source after the record track.
struct StartFailure {
    const char* op;
    int nth;
    bool cammSource;
    bool videoSource;
};

class RecordingStartFailureTest : public RecordingFixture, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(RecordingStartFailureTest, ReturnsTheStatusAndKeepsWhatWasMade) {
    const StartFailure& f = GetParam();
    // Only the chosen call gets this status, and the start must return the same number rather than
    // one of its own.
    service->setStatusForCall(f.op, f.nth, -71);
    EXPECT_EQ(camera->startRecording(String8(mp4().c_str()), 640, 320, 320, 160, true), -71);
    EXPECT_FALSE(peer->recording());
    EXPECT_EQ(peer->hasCammSource(), f.cammSource);
    EXPECT_EQ(peer->hasRecordVideoSource(), f.videoSource);
    // The failing call must be the last one made, so the start neither goes on past a failure nor
    // begins a teardown.
    EXPECT_EQ(service->ops().back(), f.op);
    // Nothing done before is undone.
    EXPECT_EQ(service->count("DeleteSession"), 0u);
    EXPECT_EQ(service->count("DeleteVideoTrack"), 0u);
    // Idleness follows the recording state and not what is left in the recorder: the camera counts
    // as idle although the session and tracks were not deleted.
    EXPECT_TRUE(camera->isCameraIdle());
}

INSTANTIATE_TEST_SUITE_P(EachStep, RecordingStartFailureTest,
                         ::testing::Values(StartFailure{"CreateSession", 1, false, false},
                                           StartFailure{"CreateVideoTrack", 1, true, false},
                                           StartFailure{"CreateVideoTrack", 2, true, true},
                                           StartFailure{"StartSession", 1, true, true}),
                         [](const ::testing::TestParamInfo<StartFailure>& info) {
                             // The number keeps the test names unique, since CreateVideoTrack
                             // appears twice and becomes CreateVideoTrack1 and CreateVideoTrack2.
                             return std::string(info.param.op) + std::to_string(info.param.nth);
                         });

// One way for a recording to end: a failing recorder call, a file that cannot be opened, or, with
// neither set, a normal start followed by a stop.
struct ExposureRecordsCase {
    const char* name;
    const char* failingOp;  // null: the start succeeds
    int nth;
    bool unopenableFile;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of the struct.
// Failures then show the case's name instead of its raw bytes.
void PrintTo(const ExposureRecordsCase& c, std::ostream* os) { *os << c.name; }

class RecordingExposureRecordsTest : public RecordingFixture,
                                     public ::testing::WithParamInterface<ExposureRecordsCase> {
protected:
    // Results of frames at 40 ms apart, all with exposure data.
    void deliverResults(int64_t firstUs, int count) {
        for (int i = 0; i < count; ++i) {
            // Times are given in microseconds and delivered in nanoseconds. A first time of
            // 1000000 with a count of 5 yields results at 1.00, 1.04, 1.08, 1.12 and 1.16 seconds.
            service->deliverResultAndWait(makeResult((firstUs + 40000 * i) * 1000, 10000000, 5000000));
        }
    }
};

// Ends a recording in the given way, then sends results with no session, during a preview and
// during a live stream. The exposure queue must stay empty throughout, so records are gathered for
// a running recording and not for just any session.
TEST_P(RecordingExposureRecordsTest, NoneAreKeptOnceTheStartFailedOrTheRecordingStopped) {
    const ExposureRecordsCase& c = GetParam();
    // The status stays set, but it applies to the nth call alone. The later starts make further
    // calls of the same operation and succeed.
    if (c.failingOp) service->setStatusForCall(c.failingOp, c.nth, -71);
    const String8 path((c.unopenableFile ? dir.file("missing/dir/out.mp4") : mp4()).c_str());
    const android::status_t started = camera->startRecording(path, 640, 320, 320, 160, true);
    if (c.failingOp || c.unopenableFile) {
        EXPECT_NE(started, android::OK);
    } else {
        ASSERT_EQ(started, android::OK);
        ASSERT_EQ(camera->stopRecording(), android::OK);
    }
    ASSERT_FALSE(peer->recording());

    // Each batch starts a second after the one before, so timestamps keep rising through the whole
    // test as they would from a camera.
    deliverResults(1000000, 5);
    EXPECT_EQ(peer->exposureQueueSize(), 0u) << "with no session";
    ASSERT_EQ(camera->startPreview(640, 320), android::OK);
    deliverResults(2000000, 5);
    EXPECT_EQ(peer->exposureQueueSize(), 0u) << "during a preview";
    ASSERT_EQ(camera->stopPreview(), android::OK);
    ASSERT_EQ(camera->startLiveStream(640, 320, 320, 160), android::OK);
    deliverResults(3000000, 5);
    EXPECT_EQ(peer->exposureQueueSize(), 0u) << "during a live stream";
    ASSERT_EQ(camera->stopLiveStream(), android::OK);

    // The next recording keeps its records again.
    ASSERT_EQ(camera->startRecording(String8(mp4("next.mp4").c_str()), 640, 320, 0, 0, false), android::OK);
    deliverResults(4000000, 3);
    // Exactly 3 shows two things: the queue does fill while recording, so the zeros above mean
    // something, and none of the 15 earlier results was held back and added late.
    EXPECT_EQ(peer->exposureQueueSize(), 3u);
    ASSERT_EQ(camera->stopRecording(), android::OK);
}

INSTANTIATE_TEST_SUITE_P(
    EachEnd, RecordingExposureRecordsTest,
    ::testing::Values(ExposureRecordsCase{"SessionCreation", "CreateSession", 1, false},
                      ExposureRecordsCase{"RecordTrack", "CreateVideoTrack", 1, false},
                      ExposureRecordsCase{"PreviewTrack", "CreateVideoTrack", 2, false},
                      ExposureRecordsCase{"SessionStart", "StartSession", 1, false},
                      ExposureRecordsCase{"UnopenableFile", nullptr, 0, true},
                      ExposureRecordsCase{"StoppedBeforeAnyResult", nullptr, 0, false}),
    [](const ::testing::TestParamInfo<ExposureRecordsCase>& info) { return std::string(info.param.name); });

// The file is opened only after the session has started, so this failure has a running session to
// undo. Unlike a failing recorder call during the start, it leads to the full stop sequence before
// BAD_VALUE is returned.
TEST_F(RecordingModesTest, AnUnopenableFileTearsTheSessionDownAndReportsIt) {
    const String8 path(dir.file("missing/dir/out.mp4").c_str());
    EXPECT_EQ(camera->startRecording(path, 640, 320, 320, 160, true), android::BAD_VALUE);
    EXPECT_EQ(service->ops(), (Ops{"CreateSession", "CreateVideoTrack", "CreateVideoTrack", "GetCameraParam",
                                   "SetCameraParam", "StartSession", "StopSession", "DeleteVideoTrack",
                                   "DeleteVideoTrack", "DeleteSession"}));
    EXPECT_FALSE(peer->recording());
    EXPECT_FALSE(peer->hasAudioSource());
    // No writer existed before this start, so none is there now. After an earlier recording the
    // previous writer would have remained.
    EXPECT_EQ(peer->mp4Writer(), nullptr);
    EXPECT_TRUE(camera->isCameraIdle());
    // A later recording works.
    EXPECT_EQ(camera->startRecording(String8(mp4().c_str()), 640, 320, 0, 0, false), android::OK);
}

// One recorder call that fails during a stop. The position is stored separately because nth counts
// calls of one operation, while failingStep counts all of them: the second DeleteVideoTrack is
// step 2.
struct StopFailure {
    const char* op;
    int nth;
    size_t failingStep;  // index in the stop's calls
};

class RecordingStopFailureTest : public RecordingFixture, public ::testing::WithParamInterface<StopFailure> {};

TEST_P(RecordingStopFailureTest, ARetryContinuesFromTheFailedStep) {
    const StopFailure& f = GetParam();
    const Ops stopOps{"StopSession", "DeleteVideoTrack", "DeleteVideoTrack", "DeleteSession"};
    // The probe goes in before the start, because that is when the writer it has to observe is
    // created.
    const auto writers = probeWriters(*peer);
    ASSERT_EQ(camera->startRecording(String8(mp4().c_str()), 640, 320, 320, 160, true), android::OK);
    service->clearCalls();
    service->setStatusForCall(f.op, f.nth, -33);
    EXPECT_EQ(camera->stopRecording(), -33);
    // The recording must still count as running, otherwise the guard in stopRecording would turn
    // the retry away.
    EXPECT_TRUE(peer->recording());
    // The end of the range is exclusive, hence the added 1. For failingStep 2 the first attempt
    // makes StopSession and both DeleteVideoTrack calls, and DeleteSession is not reached.
    EXPECT_EQ(service->ops(), Ops(stopOps.begin(), stopOps.begin() + static_cast<long>(f.failingStep) + 1));

    // Clearing the calls restarts the count, so a status left in place could hit the retry as
    // well.
    service->setStatusForCall(f.op, f.nth, android::OK);
    service->clearCalls();
    EXPECT_EQ(camera->stopRecording(), android::OK);
    // The retry repeats the failed step and leaves out those that succeeded. For failingStep 2
    // that is one DeleteVideoTrack followed by DeleteSession.
    EXPECT_EQ(service->ops(), Ops(stopOps.begin() + static_cast<long>(f.failingStep), stopOps.end()));
    if (f.failingStep == 2) {
        // Both deletions have the same operation name, so only the id proves that the retry
        // deletes the preview track and not the record track again.
        EXPECT_EQ(service->calls("DeleteVideoTrack")[0].track_id, 2u);
    }
    EXPECT_EQ(writers->stops.load(), 1);  // stopped once, by the first attempt
    EXPECT_FALSE(peer->recording());
    EXPECT_FALSE(peer->hasAudioSource());
    EXPECT_TRUE(camera->isCameraIdle());
    // The camera records again.
    ASSERT_EQ(camera->startRecording(String8(mp4("again.mp4").c_str()), 640, 320, 0, 0, false), android::OK);
    EXPECT_EQ(camera->stopRecording(), android::OK);
}

INSTANTIATE_TEST_SUITE_P(EachStep, RecordingStopFailureTest,
                         ::testing::Values(StopFailure{"StopSession", 1, 0}, StopFailure{"DeleteVideoTrack", 1, 1},
                                           StopFailure{"DeleteVideoTrack", 2, 2}, StopFailure{"DeleteSession", 1, 3}),
                         [](const ::testing::TestParamInfo<StopFailure>& info) {
                             return std::string(info.param.op) + std::to_string(info.param.nth);
                         });

// A writer's error is treated differently from a recorder's. It does not halt the stop, which runs
// through every recorder call, ends the recording and only then returns the error, so there is
// nothing left to retry.
TEST_F(RecordingModesTest, AWriterFailureIsReturnedAfterTheWholeTeardown) {
    const auto writers = probeWriters(*peer);
    writers->stopStatus = android::ERROR_IO;
    ASSERT_EQ(camera->startRecording(String8(mp4().c_str()), 640, 320, 320, 160, true), android::OK);
    service->clearCalls();
    // Capturing begins after the start, so the single message counted below comes from the stop.
    android::log::LogCapture log;
    EXPECT_EQ(camera->stopRecording(), android::ERROR_IO);
    EXPECT_EQ(service->ops(), (Ops{"StopSession", "DeleteVideoTrack", "DeleteVideoTrack", "DeleteSession"}));
    EXPECT_FALSE(peer->recording());
    EXPECT_FALSE(peer->hasAudioSource());
    EXPECT_EQ(log.countContaining("the recording's file is incomplete"), 1u);
    // A recording that fails in its file stops being a recording all the same.
    EXPECT_EQ(camera->stopRecording(), android::INVALID_OPERATION);
    writers->stopStatus = android::OK;
    ASSERT_EQ(camera->startRecording(String8(mp4("again.mp4").c_str()), 640, 320, 0, 0, false), android::OK);
    EXPECT_EQ(camera->stopRecording(), android::OK);
}

TEST_F(RecordingModesTest, TheProjectionReachesTheWriterInEveryMode) {
    const auto writers = probeWriters(*peer);
    // Gains one entry for each recording in the order they are made: three projection settings
    // times three modes, then one more at the end, ten in all.
    std::vector<int32_t> expected;
    for (auto projection : {-1, static_cast<int>(tovrel::camera::kProjectionNone),
                            static_cast<int>(tovrel::camera::kProjectionEquirectangular)}) {
        // -1: the default, never set.
        if (projection >= 0) camera->setRecordingProjection(static_cast<tovrel::camera::Projection>(projection));
        for (const RecordingMode& m : kRecordingModes) {
            SCOPED_TRACE(m.name);
            // The pointer to member has to be applied inside its own parentheses before the call.
            // The three modes write to files of their own, which the next projection setting
            // overwrites.
            ASSERT_EQ(((*camera).*(m.start))(String8(mp4(std::string(m.name) + ".mp4").c_str()), 640, 320, 0, 0,
                                             false),
                      android::OK);
            ASSERT_EQ(camera->stopRecording(), android::OK);
            // Only the explicit choice of no projection gives none. The untouched default and the
            // explicit equirectangular setting must reach the writer as the same value.
            expected.push_back(projection == 0 ? android::kVrProjectionNone : android::kVrProjectionEquirectangular);
        }
    }
    // An unknown value is refused and the last choice kept.
    android::log::LogCapture log;
    camera->setRecordingProjection(static_cast<tovrel::camera::Projection>(7));
    EXPECT_EQ(log.countContaining("unknown projection 7"), 1u);
    ASSERT_EQ(camera->startRecording(String8(mp4().c_str()), 640, 320, 0, 0, false), android::OK);
    ASSERT_EQ(camera->stopRecording(), android::OK);
    expected.push_back(android::kVrProjectionEquirectangular);
    // The probe's list is guarded by this mutex, so it is held while the list is compared with the
    // expected one.
    std::lock_guard<std::mutex> l(writers->lock);
    EXPECT_EQ(writers->projections, expected);
}

TEST_F(RecordingModesTest, AFovStartThatFailsSwitchesTheImuOffAgain) {
    const android::sp<FakeImuService> imu = FakeImuService::install();
    // Returns the IMU switches since the last call of this helper and then clears them, so each
    // check below sees only the steps directly before it. Other operations of the IMU service are
    // left out.
    const auto imuSwitches = [&] {
        std::vector<std::string> out;
        for (const auto& op : imu->ops()) {
            if (op == "enableImu" || op == "disableImu") out.push_back(op);
        }
        imu->clearCalls();
        return out;
    };
    // A file that cannot be opened, then a session that does not start.
    EXPECT_EQ(camera->startFovRecording(String8(dir.file("missing/out.mp4").c_str()), 640, 320, 0, 0, false),
              android::BAD_VALUE);
    // The IMU is switched on before the file is opened, so the failure has to switch it off again.
    EXPECT_EQ(imuSwitches(), (Ops{"enableImu", "disableImu"}));
    EXPECT_FALSE(peer->hasImuManager());
    // The second call is the one to fail because the start above already reached StartSession
    // once, before its file could not be opened.
    service->setStatusForCall("StartSession", 2, -71);
    EXPECT_EQ(camera->startFovRecording(String8(mp4().c_str()), 640, 320, 0, 0, false), -71);
    EXPECT_EQ(imuSwitches(), (Ops{"enableImu", "disableImu"}));

    // Refused while a FOV recording runs: the running one keeps its IMU.
    ASSERT_EQ(camera->startFovRecording(String8(mp4().c_str()), 640, 320, 0, 0, false), android::OK);
    EXPECT_EQ(camera->startFovRecording(String8(mp4("second.mp4").c_str()), 640, 320, 0, 0, false),
              android::INVALID_OPERATION);
    // One switch-on belongs to the running recording and one to the refused start, which adds no
    // switch-off. A single disableImu at the stop is then enough for both.
    EXPECT_EQ(imuSwitches(), (Ops{"enableImu", "enableImu"}));
    ASSERT_EQ(camera->stopRecording(), android::OK);
    EXPECT_EQ(imuSwitches(), (Ops{"disableImu"}));
    // The camera is let go while the fake IMU service is still installed, so its cleanup does not
    // run against a service already removed.
    camera.reset();
    imu->uninstall();
}

TEST_F(RecordingModesTest, TheStartTimeIsTakenFromTheMonotonicClockAfterTheSessionStarts) {
    android::log::LogCapture log;
    // The source returns a fixed time whichever clock is asked for. 5000000123 nanoseconds become
    // 5000000 microseconds, with the last 123 cut off.
    android::testing::setSystemTimeSource([](int) { return nsecs_t{5000000123}; });
    const android::status_t ret = camera->startRecording(String8(mp4().c_str()), 640, 320, 0, 0, false);
    // Restored before the assertion, because a failed ASSERT leaves the test at once and the fixed
    // time would stay in force for later tests.
    android::testing::setSystemTimeSource(nullptr);
    ASSERT_EQ(ret, android::OK);
    // The writer hands the start time to the video source it starts.
    EXPECT_EQ(log.countContaining("mStartTimeUs:5000000"), 1u);
    ASSERT_EQ(camera->stopRecording(), android::OK);
}

TEST_F(RecordingModesTest, TheFileIsTruncatedAndCreatedWithMode0655) {
    const std::string path = mp4();
    // The old file is filled with 100000 letters so that a remainder behind the new content would
    // show up as a run of x if the file were not truncated.
    writeFile(path, std::string(100000, 'x'));
    ASSERT_EQ(camera->startRecording(String8(path.c_str()), 640, 320, 0, 0, false), android::OK);
    ASSERT_EQ(camera->stopRecording(), android::OK);
    const std::string contents = readFile(path);
    EXPECT_EQ(contents.find("xxxxxxxx"), std::string::npos);

    // The umask removes bits from the mode of a new file; 077, for instance, would turn 0655 into
    // 0600. It is cleared for the start and put back right after, since it applies to the whole
    // process.
    const mode_t old = umask(0);
    // A new name is needed, because the mode is applied only when a file is created and an
    // existing one keeps its own.
    const std::string fresh = mp4("fresh.mp4");
    ASSERT_EQ(camera->startRecording(String8(fresh.c_str()), 640, 320, 0, 0, false), android::OK);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type, which st_mode holds
    // as well.
    EXPECT_EQ(st.st_mode & 07777, 0655u);
    ASSERT_EQ(camera->stopRecording(), android::OK);
}

TEST_F(RecordingModesTest, StartRecordMp4KeepsThePreviousWriterForAnUnopenablePath) {
    ASSERT_EQ(camera->startRecording(String8(mp4().c_str()), 640, 320, 0, 0, false), android::OK);
    ASSERT_EQ(camera->stopRecording(), android::OK);
    // Holding a reference keeps the old writer alive, so a different writer could not appear at
    // the same address and pass the comparison.
    const android::sp<android::MediaWriter> previous = peer->mp4Writer();
    // The null sources are never needed here: the path is rejected with BAD_VALUE, and the stored
    // writer is replaced only once a file has been opened.
    EXPECT_EQ(camera->startRecordMP4(String8(dir.file("nope/x.mp4").c_str()), 0, nullptr, nullptr, nullptr),
              android::BAD_VALUE);
    EXPECT_EQ(peer->mp4Writer(), previous);
    camera->stopRecordMP4();  // a second stop of a stopped writer is harmless
}

}  // namespace
}  // namespace vrtest
