// The preview track, the frame-rate settings and the preview-only session.
#include <log/log_capture.h>

#include <string>
#include <thread>
#include <vector>

#include "StreamsFixture.h"

namespace vrtest {
namespace {

using Ops = std::vector<std::string>;
using qmmf::recorder::SurfaceCrop;

using PreviewTest = StreamsFixture;

// These are the recorder calls expected of a successful start. The failure test cuts this list
// with prefix(), so the position of an entry matters: "CreateVideoTrack" at index 1 means that two
// calls are expected when it fails.
const Ops kStartOps = {"CreateSession", "CreateVideoTrack", "GetCameraParam", "SetCameraParam", "StartSession"};
// The retry test splits this list at the failing step: the first stop must make the calls up to
// and including it, the second stop those from it to the end.
const Ops kStopOps = {"StopSession", "DeleteVideoTrack", "DeleteSession"};

// n must not exceed ops.size(), or the end iterator would lie past the vector. prefix(kStopOps, 1)
// is {"StopSession"}.
Ops prefix(const Ops& ops, size_t n) { return Ops(ops.begin(), ops.begin() + static_cast<long>(n)); }

// `base` is taken by value, so the caller's metadata stays as it was and can serve several
// expectations. The two updated tags replace earlier values; other tags in `base` are carried
// over.
android::CameraMetadata fpsSettings(uint8_t intent, int32_t lo, int32_t hi, android::CameraMetadata base) {
    base.update(ANDROID_CONTROL_CAPTURE_INTENT, &intent, 1);
    const int32_t range[2] = {lo, hi};
    base.update(ANDROID_CONTROL_AE_TARGET_FPS_RANGE, range, 2);
    return base;
}

TEST_F(PreviewTest, GuardsAnswerWithoutAskingTheRecorder) {
    // Not started: both answer -19.
    EXPECT_EQ(camera->startPreview(1920, 960), android::NO_INIT);
    EXPECT_EQ(camera->stopPreview(), android::NO_INIT);
    EXPECT_TRUE(service->ops().empty());

    startCamera();
    EXPECT_EQ(camera->stopPreview(), android::INVALID_OPERATION);
    expectRefusedWhileBusy([&] { return camera->startPreview(1920, 960); });
    // A live stream's own preview track is no preview-only session.
    peer->setLiveStreaming(true);
    // The flag has to be set after expectRefusedWhileBusy(), because that helper leaves the
    // live-streaming flag false when it returns.
    EXPECT_EQ(camera->stopPreview(), android::INVALID_OPERATION);
    // The list is not cleared in this test, so this also shows that startCamera() leaves no op in
    // it. Other tests rely on that when they compare ops() right after starting the camera.
    EXPECT_TRUE(service->ops().empty());
    EXPECT_FALSE(peer->previewing());
}

TEST_F(PreviewTest, StartAndStopMakeTheirCallsInOrder) {
    startCamera();
    android::CameraMetadata base;
    const uint8_t awb = ANDROID_CONTROL_AWB_MODE_DAYLIGHT;
    // White balance is a tag the preview settings do not touch. Finding it again in the written
    // metadata proves that start builds on the parameters it read and does not write a fresh set.
    base.update(ANDROID_CONTROL_AWB_MODE, &awb, 1);
    service->setCameraParams(base);

    ASSERT_EQ(camera->startPreview(1920, 960), android::OK);
    EXPECT_EQ(service->ops(), kStartOps);
    EXPECT_TRUE(peer->previewing());
    EXPECT_EQ(peer->sessionId(), kSessionId);
    EXPECT_FALSE(camera->isCameraIdle());

    // The indexes used below match kStartOps: 1 is the track, 2 the parameter read, 3 the
    // parameter write and 4 the session start. `track` refers into this local copy, so clearing
    // the recorder's list later does not affect it.
    const auto calls = service->calls();
    const auto& track = calls[1];
    EXPECT_EQ(track.session_id, kSessionId);
    EXPECT_EQ(track.track_id, 2u);
    EXPECT_EQ(track.video_param.camera_id, kMultiCamId);
    EXPECT_EQ(track.video_param.width, 1920u);
    EXPECT_EQ(track.video_param.height, 960u);
    EXPECT_EQ(track.video_param.format, qmmf::VideoFormat::kAVC);
    // No bit rate was set in this test, so this is the fallback value, the same one that a bit
    // rate of 0 gives in SettersShapeTheNextPreviewTrack.
    EXPECT_EQ(track.video_param.codec_param.bitrate, 45000000u);
    EXPECT_EQ(track.video_param.codec_param.profile, 2u);  // the general builder's H.264 values
    EXPECT_FALSE(track.video_param.shared_session_preview);
    ASSERT_TRUE(track.has_extra);
    EXPECT_EQ(track.extra.Tags(), std::vector<uint32_t>{qmmf::recorder::kSurfaceCrop});
    const auto crop = entryOf<SurfaceCrop>(track.extra, qmmf::recorder::kSurfaceCrop, 0);
    EXPECT_EQ(crop.camera_id, 0u);
    EXPECT_EQ(crop.x + crop.y + crop.width + crop.height, 0u);
    EXPECT_TRUE(service->hasTrack(2));

    EXPECT_EQ(calls[2].camera_id, kMultiCamId);
    EXPECT_EQ(calls[3].camera_id, kMultiCamId);
    // No preview rate was set either, so start is expected to write what updatePreviewFps() writes
    // for 30: a fixed 30 to 30 range with the video-record intent.
    EXPECT_EQ(calls[3].meta, fpsSettings(ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_RECORD, 30, 30, base));
    EXPECT_EQ(calls[4].session_id, kSessionId);

    // Dropping the start calls makes index 0 below the session stop and index 1 the track
    // deletion.
    service->clearCalls();
    ASSERT_EQ(camera->stopPreview(), android::OK);
    EXPECT_EQ(service->ops(), kStopOps);
    for (const auto& c : service->calls()) EXPECT_EQ(c.session_id, kSessionId) << c.op;
    EXPECT_FALSE(service->calls()[0].do_flush);
    EXPECT_EQ(service->calls()[1].track_id, 2u);
    EXPECT_FALSE(peer->previewing());
    EXPECT_TRUE(camera->isCameraIdle());
}

TEST_F(PreviewTest, AFailingStartStepReturnsItsStatusAndLeavesWhatWasDone) {
    struct Step {
        std::string op;
        // The calls expected in this row, with the failing one included, since the recorder notes
        // a call even when it answers with an error.
        Ops made;
        android::status_t expected;
        bool previewing;
    };
    // A failure ends the start without any cleanup call. When "CreateVideoTrack" fails, the list
    // holds two entries and no "DeleteSession" follows. The two parameter steps do not end it: the
    // session still starts and the result is OK.
    const Step steps[] = {
        {"CreateSession", prefix(kStartOps, 1), kRecorderFailure, false},
        {"CreateVideoTrack", prefix(kStartOps, 2), kRecorderFailure, false},
        // Unreadable parameters skip the settings only.
        {"GetCameraParam", {"CreateSession", "CreateVideoTrack", "GetCameraParam", "StartSession"}, android::OK, true},
        {"SetCameraParam", kStartOps, android::OK, true},  // not looked at
        {"StartSession", kStartOps, kRecorderFailure, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.op);
        // Rebuilding the fixture by hand gives each row an idle camera and resets the next session
        // id to 42. The framework has already run SetUp() once and runs TearDown() after the body,
        // so this order keeps the calls paired.
        TearDown();
        SetUp();
        startCamera();
        service->setStatus(s.op, kRecorderFailure);
        EXPECT_EQ(camera->startPreview(1280, 640), s.expected);
        EXPECT_EQ(service->ops(), s.made);
        EXPECT_EQ(peer->previewing(), s.previewing);
        // The session id is written only by a successful creation.
        EXPECT_EQ(peer->sessionId(), s.op == "CreateSession" ? 0u : kSessionId);
    }

    // After a failed start the next one makes a fresh session.
    service->setStatus("StartSession", android::OK);
    service->clearCalls();
    ASSERT_EQ(camera->startPreview(1280, 640), android::OK);
    EXPECT_EQ(service->ops(), kStartOps);
    // The camera is still the one from the last row, whose failed start used up session id 42.
    // Getting 43 shows that the half-made session is not taken up again.
    EXPECT_EQ(peer->sessionId(), kSessionId + 1);
}

TEST_F(PreviewTest, AFailingStopStepKeepsThePreviewRunningAndARetryContinuesFromIt) {
    for (size_t failing = 0; failing < kStopOps.size(); ++failing) {
        SCOPED_TRACE(kStopOps[failing]);
        TearDown();
        SetUp();
        startCamera();
        ASSERT_EQ(camera->startPreview(1920, 960), android::OK);
        service->clearCalls();
        service->setStatus(kStopOps[failing], kRecorderFailure);
        EXPECT_EQ(camera->stopPreview(), kRecorderFailure);
        // With `failing` at 1, the first stop makes "StopSession" and "DeleteVideoTrack" and ends
        // there.
        EXPECT_EQ(service->ops(), prefix(kStopOps, failing + 1));
        // The flag stays set although part of the session may already be gone, so a new start is
        // refused until a stop has run through.
        EXPECT_TRUE(peer->previewing());

        service->setStatus(kStopOps[failing], android::OK);
        service->clearCalls();
        EXPECT_EQ(camera->stopPreview(), android::OK);
        // The retry must not repeat steps that succeeded. With `failing` at 1 it makes
        // "DeleteVideoTrack" and "DeleteSession", so the camera has to remember its progress
        // between two stopPreview() calls.
        EXPECT_EQ(service->ops(), Ops(kStopOps.begin() + static_cast<long>(failing), kStopOps.end()));
        EXPECT_FALSE(peer->previewing());
        EXPECT_EQ(camera->startPreview(1920, 960), android::OK);
    }
}

TEST_F(PreviewTest, FrameRateSettingsFollowThePreviewRate) {
    startCamera();
    android::CameraMetadata base;
    // The old intent and range differ from what the rates 30 and 15 write, so a value left in
    // place cannot pass for a written one. The exposure time must come through unchanged.
    const uint8_t oldIntent = ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE;
    base.update(ANDROID_CONTROL_CAPTURE_INTENT, &oldIntent, 1);
    const int32_t oldRange[2] = {15, 15};
    base.update(ANDROID_CONTROL_AE_TARGET_FPS_RANGE, oldRange, 2);
    const int64_t exposure = 1000000;
    base.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposure, 1);
    service->setCameraParams(base);

    struct Row {
        int32_t fps;
        android::CameraMetadata written;
    };
    // A rate of 30 pins the range, 15 opens it to 7 to 30 with the preview intent, and 24 changes
    // neither tag. The parameters are still written back for 24, which the call list in the loop
    // checks.
    const Row rows[] = {
        {30, fpsSettings(ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_RECORD, 30, 30, base)},
        {15, fpsSettings(ANDROID_CONTROL_CAPTURE_INTENT_PREVIEW, 7, 30, base)},
        {24, base},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fps);
        peer->setPreviewFps(r.fps);
        service->clearCalls();
        camera->updatePreviewFps();
        EXPECT_EQ(service->ops(), (Ops{"GetCameraParam", "SetCameraParam"}));
        const auto set = service->calls("SetCameraParam");
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(set[0].camera_id, kMultiCamId);
        EXPECT_EQ(set[0].meta, r.written);
    }

    service->setStatus("GetCameraParam", kRecorderFailure);
    service->clearCalls();
    camera->updatePreviewFps();
    // Without parameters to build on, nothing is written. startPreview() treats the same failure
    // alike and then goes on to start its session.
    EXPECT_EQ(service->ops(), Ops{"GetCameraParam"});
}

TEST_F(PreviewTest, SettersShapeTheNextPreviewTrack) {
    startCamera();
    EXPECT_EQ(peer->previewVideoFormat(), qmmf::VideoFormat::kAVC);
    camera->setPreviewVideoFormat(qmmf::VideoFormat::kHEVC);
    // Zero is stored as given and replaced when the track is built: the getter returns 0 while the
    // first track gets 45000000.
    camera->setPreviewBitrate(0);
    EXPECT_EQ(peer->previewBitrate(), 0u);
    ASSERT_EQ(camera->addPreviewTrack(3, 640, 320, true), android::OK);
    camera->setPreviewBitrate(12345678);
    ASSERT_EQ(camera->addPreviewTrack(3, 640, 320, false), android::OK);

    const auto tracks = service->calls("CreateVideoTrack");
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].session_id, 3u);
    EXPECT_EQ(tracks[0].track_id, 2u);
    EXPECT_EQ(tracks[0].video_param.format, qmmf::VideoFormat::kHEVC);
    EXPECT_EQ(tracks[0].video_param.codec_param.bitrate, 45000000u);
    EXPECT_EQ(tracks[0].video_param.codec_param.repeat_parameter_sets, false);
    EXPECT_TRUE(tracks[0].video_param.shared_session_preview);
    // The bit rate is read when a track is added, so the second setter call changes the second
    // track and not the first.
    EXPECT_EQ(tracks[1].video_param.codec_param.bitrate, 12345678u);
    EXPECT_FALSE(tracks[1].video_param.shared_session_preview);
    // A track on its own asks nothing else and leaves the session flags.
    EXPECT_EQ(service->ops(), (Ops{"CreateVideoTrack", "CreateVideoTrack"}));
    EXPECT_FALSE(peer->previewing());
}

TEST_F(PreviewTest, DeletePreviewTrackDeletesTrack2OfTheGivenSession) {
    startCamera();
    // Deleting the track is not held back by a running recording, nor does it need the preview
    // flag, which is not set here.
    peer->setRecording(true);
    service->setStatus("DeleteVideoTrack", kRecorderFailure);
    EXPECT_EQ(camera->deletePreviewTrack(7), kRecorderFailure);
    service->setStatus("DeleteVideoTrack", android::OK);
    EXPECT_EQ(camera->deletePreviewTrack(7), android::OK);
    const auto calls = service->calls("DeleteVideoTrack");
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.session_id, 7u);
        EXPECT_EQ(c.track_id, 2u);
    }
}

TEST_F(PreviewTest, AddPreviewTrackOnAStoppedCameraCreatesTheTrackWithoutACrop) {
    android::log::LogCapture log;
    EXPECT_EQ(camera->addPreviewTrack(1, 640, 320, false), android::OK);
    const auto tracks = service->calls("CreateVideoTrack");
    ASSERT_EQ(tracks.size(), 1u);
    // The extra parameters are still handed over, just with no entry in them. The camera was not
    // started, so it has no camera ids to take a crop from.
    EXPECT_TRUE(tracks[0].has_extra);
    EXPECT_TRUE(tracks[0].extra.Empty());
    EXPECT_EQ(log.countContaining("preview crop entry left out"), 1u);
}

TEST_F(PreviewTest, DeliveriesOnTheServiceThreadReachThePreviewCallback) {
    startCamera();
    std::vector<std::pair<std::vector<uint8_t>, std::thread::id>> got;
    // The callback runs on the service's thread and copies the bytes out while the lent buffer is
    // still valid. `got` has no lock, so it must not be read before the deliveries have finished.
    camera->setPreviewCallback([&got](qmmf::BufferDescriptor& b, qmmf::recorder::MetaData&) {
        const auto* p = static_cast<const uint8_t*>(b.data);
        got.emplace_back(std::vector<uint8_t>(p, p + b.size), std::this_thread::get_id());
    });
    ASSERT_EQ(camera->startPreview(1920, 960), android::OK);

    std::vector<std::future<void>> pending;
    for (uint8_t i = 0; i < 5; ++i) {
        // Length and content both depend on i, so a cut, swapped or repeated payload would show.
        // For i = 2 there are 1002 bytes starting 2, 9, 16.
        pending.push_back(service->deliverTrackBuffers(2, {service->lendBuffer(payloadBytes(1000 + i, i), i)},
                                                       {metaNumbered(i)}));
    }
    // Waiting for each future makes it sound to read `got` from the test thread afterwards.
    for (auto& f : pending) f.get();
    // The event callback of the track is there and does nothing.
    service->deliverTrackEventAndWait(2, qmmf::recorder::EventType::kTrackError);

    ASSERT_EQ(got.size(), 5u);
    for (uint8_t i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i].first, payloadBytes(1000 + i, i));
        EXPECT_EQ(got[i].second, service->trackThreadId());
    }
    // Checked before stopPreview(), so the buffers must have gone back as part of the delivery and
    // not through the stop.
    EXPECT_EQ(service->outstandingBuffers(), 0u);
    ASSERT_EQ(camera->stopPreview(), android::OK);
}

}  // namespace
}  // namespace vrtest
