// The live-stream session: video track 5, audio track 6 and preview track 2.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "StreamsFixture.h"

namespace vrtest {
namespace {

using Ops = std::vector<std::string>;
using qmmf::recorder::SourceSurfaceDesc;
using qmmf::recorder::SurfaceCrop;
using qmmf::recorder::VideoWaitAECMode;

using LiveStreamTest = StreamsFixture;

// The first CreateVideoTrack is the live track 5, the second the preview track 2. The camera's
// settings are read and written back before the session starts.
const Ops kStartOps = {"CreateSession",  "CreateVideoTrack", "CreateAudioTrack", "CreateVideoTrack",
                       "GetCameraParam", "SetCameraParam",   "StartSession"};
// Audio track 6 goes first, then video track 5, then preview track 2. The session must be stopped
// before its tracks go and is deleted last.
const Ops kStopOps = {"StopSession", "DeleteAudioTrack", "DeleteVideoTrack", "DeleteVideoTrack", "DeleteSession"};

// The first n calls, for a sequence that broke off at step n; n must not exceed the length of ops.
Ops prefix(const Ops& ops, size_t n) { return Ops(ops.begin(), ops.begin() + static_cast<long>(n)); }

// The value travels as raw bytes, so it is copied out rather than read through a cast pointer.
// With a wrong length the expectation fails, nothing is copied and 0 comes back; a fatal assertion
// is not possible in a function that returns a value.
uint32_t bitrateSent(const RecorderCall& c) {
    uint32_t v = 0;
    EXPECT_EQ(c.codec_value.size(), sizeof(v));
    if (c.codec_value.size() == sizeof(v)) std::memcpy(&v, c.codec_value.data(), sizeof(v));
    return v;
}

// The status tells the two refusals apart: NO_INIT while the camera is not started,
// INVALID_OPERATION when it is started but no live stream runs. Neither may reach the recorder.
TEST_F(LiveStreamTest, GuardsAnswerWithoutAskingTheRecorder) {
    EXPECT_EQ(camera->startLiveStream(3840, 1920, 1280, 640), android::NO_INIT);
    EXPECT_EQ(camera->startLiveStreamInternal(3840, 1920, 1280, 640, nullptr), android::NO_INIT);
    EXPECT_EQ(camera->stopLiveStream(), android::NO_INIT);
    EXPECT_TRUE(service->ops().empty());

    startCamera();
    EXPECT_EQ(camera->stopLiveStream(), android::INVALID_OPERATION);
    expectRefusedWhileBusy([&] { return camera->startLiveStream(3840, 1920, 1280, 640); });
    // A running preview is not a live stream, so stopLiveStream must refuse it as well.
    peer->setPreviewing(true);
    EXPECT_EQ(camera->stopLiveStream(), android::INVALID_OPERATION);
    EXPECT_TRUE(service->ops().empty());
    EXPECT_FALSE(peer->liveStreaming());
}

TEST_F(LiveStreamTest, StartCreatesTheThreeTracksInOrderThenStopTearsThemDown) {
    startCamera();
    ASSERT_EQ(camera->startLiveStream(3840, 1920, 1280, 640), android::OK);
    EXPECT_EQ(service->ops(), kStartOps);
    EXPECT_TRUE(peer->liveStreaming());
    EXPECT_FALSE(peer->previewing());
    EXPECT_EQ(peer->sessionId(), kSessionId);

    // The indices follow kStartOps: 1 is the live video track, 2 audio, 3 preview, 5
    // SetCameraParam and 6 StartSession.
    const auto calls = service->calls();
    const auto& video = calls[1];
    EXPECT_EQ(video.session_id, kSessionId);
    EXPECT_EQ(video.track_id, 5u);
    EXPECT_EQ(video.video_param.camera_id, kMultiCamId);
    EXPECT_EQ(video.video_param.width, 3840u);
    EXPECT_EQ(video.video_param.height, 1920u);
    EXPECT_EQ(video.video_param.format, qmmf::VideoFormat::kAVC);
    // No live bit rate was set in this test, so this is the default.
    EXPECT_EQ(video.video_param.codec_param.bitrate, 45000000u);
    EXPECT_EQ(video.video_param.codec_param.profile, 0u);     // the live builder's values
    EXPECT_EQ(video.video_param.codec_param.ltr_frames, 0u);
    EXPECT_FALSE(video.video_param.shared_session_preview);
    ASSERT_TRUE(video.has_extra);
    EXPECT_EQ(video.extra.Tags(),
              (std::vector<uint32_t>{qmmf::recorder::kSourceSurfaceDesc, qmmf::recorder::kVideoWaitAECMode}));
    // One source surface for each of the cameras 0 and 1, both 2160 square whatever the size of
    // the track.
    ASSERT_EQ(video.extra.Size(qmmf::recorder::kSourceSurfaceDesc), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        const auto s = entryOf<SourceSurfaceDesc>(video.extra, qmmf::recorder::kSourceSurfaceDesc, i);
        EXPECT_EQ(s.camera_id, i);
        EXPECT_EQ(s.width, 2160u);
        EXPECT_EQ(s.height, 2160u);
        EXPECT_EQ(s.reserved, 0u);
    }
    EXPECT_TRUE(entryOf<VideoWaitAECMode>(video.extra, qmmf::recorder::kVideoWaitAECMode, 0).enable);

    const auto& audio = calls[2];
    EXPECT_EQ(audio.session_id, kSessionId);
    EXPECT_EQ(audio.track_id, 6u);
    EXPECT_EQ(audio.audio_param.sample_rate, 48000u);
    EXPECT_EQ(audio.audio_param.channels, 2u);
    EXPECT_EQ(audio.audio_param.bit_depth, 16u);
    EXPECT_EQ(audio.audio_param.format, qmmf::AudioFormat::kAAC);
    EXPECT_EQ(audio.audio_param.bitrate, 156000u);

    const auto& preview = calls[3];
    EXPECT_EQ(preview.session_id, kSessionId);
    EXPECT_EQ(preview.track_id, 2u);
    EXPECT_EQ(preview.video_param.width, 1280u);
    EXPECT_EQ(preview.video_param.height, 640u);
    // Set on the preview track and clear on the live track above; the two builders also attach
    // different extras.
    EXPECT_TRUE(preview.video_param.shared_session_preview);
    EXPECT_EQ(preview.extra.Tags(), std::vector<uint32_t>{qmmf::recorder::kSurfaceCrop});
    EXPECT_EQ(entryOf<SurfaceCrop>(preview.extra, qmmf::recorder::kSurfaceCrop, 0).camera_id, 0u);

    // The settings as written back to the camera, which must ask for video recording at a fixed 30
    // frames per second, hence the same lower and upper bound.
    const auto& settings = calls[5];
    const auto intent = settings.meta.find(ANDROID_CONTROL_CAPTURE_INTENT);
    ASSERT_EQ(intent.count, 1u);
    EXPECT_EQ(intent.data.u8[0], ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_RECORD);
    const auto range = settings.meta.find(ANDROID_CONTROL_AE_TARGET_FPS_RANGE);
    ASSERT_EQ(range.count, 2u);
    EXPECT_EQ(range.data.i32[0], 30);
    EXPECT_EQ(range.data.i32[1], 30);
    EXPECT_EQ(calls[6].session_id, kSessionId);

    service->clearCalls();
    ASSERT_EQ(camera->stopLiveStream(), android::OK);
    EXPECT_EQ(service->ops(), kStopOps);
    const auto stops = service->calls();
    // The session id has to stay in place until DeleteSession has been sent, since each of the
    // five calls carries it.
    for (const auto& c : stops) EXPECT_EQ(c.session_id, kSessionId) << c.op;
    EXPECT_FALSE(stops[0].do_flush);
    EXPECT_EQ(stops[1].track_id, 6u);
    EXPECT_EQ(stops[2].track_id, 5u);
    EXPECT_EQ(stops[3].track_id, 2u);
    EXPECT_FALSE(peer->liveStreaming());
    EXPECT_TRUE(camera->isCameraIdle());
}

// The start without extras, run once for each bit rate in a single camera session; each round
// stops its stream so that the next start is not refused.
TEST_F(LiveStreamTest, InternalStartWithoutContainerAndTheLiveBitRate) {
    startCamera();
    struct Row {
        unsigned int set;
        uint32_t sent;
    };
    // Only 0 is replaced, by 45000000. Even 1 is sent as it stands, so no lower limit is applied.
    for (const Row& r : {Row{0, 45000000}, Row{1, 1}, Row{6000000, 6000000}}) {
        SCOPED_TRACE(r.set);
        camera->setLiveBitrate(r.set);
        // The field keeps the 0 that was set; the default takes its place only when the track's
        // parameters are built.
        EXPECT_EQ(peer->liveBitrate(), r.set);
        service->clearCalls();
        ASSERT_EQ(camera->startLiveStreamInternal(1920, 960, 640, 320, nullptr), android::OK);
        // The calls were cleared for this round and the live track is created before the preview
        // track, so the first entry is track 5.
        const auto video = service->calls("CreateVideoTrack")[0];
        EXPECT_EQ(video.track_id, 5u);
        EXPECT_FALSE(video.has_extra);
        EXPECT_EQ(video.video_param.codec_param.bitrate, r.sent);
        ASSERT_EQ(camera->stopLiveStream(), android::OK);
    }
}

// A failing step ends the start where it stands, and no call follows to undo the earlier ones. The
// exceptions are the two settings steps: a failed GetCameraParam skips SetCameraParam, a failed
// SetCameraParam is passed over, and in both cases the session still starts and the result is OK.
TEST_F(LiveStreamTest, AFailingStartStepReturnsItsStatusAndLeavesWhatWasDone) {
    struct Step {
        std::string op;
        // Which call of that name fails, needed because CreateVideoTrack occurs twice: 1 is the
        // live track, 2 the preview track.
        int nth;
        Ops made;
        android::status_t expected;
        bool streaming;
    };
    const Step steps[] = {
        {"CreateSession", 1, prefix(kStartOps, 1), kRecorderFailure, false},
        {"CreateVideoTrack", 1, prefix(kStartOps, 2), kRecorderFailure, false},
        {"CreateAudioTrack", 1, prefix(kStartOps, 3), kRecorderFailure, false},
        {"CreateVideoTrack", 2, prefix(kStartOps, 4), kRecorderFailure, false},
        {"GetCameraParam", 1,
         {"CreateSession", "CreateVideoTrack", "CreateAudioTrack", "CreateVideoTrack", "GetCameraParam", "StartSession"},
         android::OK, true},
        {"SetCameraParam", 1, kStartOps, android::OK, true},
        {"StartSession", 1, kStartOps, kRecorderFailure, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.op + " #" + std::to_string(s.nth));
        // A failed start leaves its session id and tracks behind, so each step gets a fresh
        // fixture. The framework's own SetUp and TearDown around the test keep these pairs
        // balanced.
        TearDown();
        SetUp();
        startCamera();
        service->setStatusForCall(s.op, s.nth, kRecorderFailure);
        EXPECT_EQ(camera->startLiveStream(3840, 1920, 1280, 640), s.expected);
        EXPECT_EQ(service->ops(), s.made);
        EXPECT_EQ(peer->liveStreaming(), s.streaming);
        // Once CreateSession has succeeded, the id stays even though the start failed later.
        EXPECT_EQ(peer->sessionId(), s.op == "CreateSession" ? 0u : kSessionId);
    }
}

// Fails each of the five stop steps in turn. The camera has to remember how far it came, because
// the retry must begin at the failed step and not repeat the ones that succeeded.
TEST_F(LiveStreamTest, AFailingStopStepKeepsTheStreamRunningAndARetryContinuesFromIt) {
    for (size_t failing = 0; failing < kStopOps.size(); ++failing) {
        SCOPED_TRACE(failing);
        TearDown();
        SetUp();
        startCamera();
        ASSERT_EQ(camera->startLiveStream(3840, 1920, 1280, 640), android::OK);
        service->clearCalls();
        // The two DeleteVideoTrack calls are told apart by their number.
        const int nth = failing == 3 ? 2 : 1;
        service->setStatusForCall(kStopOps[failing], nth, kRecorderFailure);
        EXPECT_EQ(camera->stopLiveStream(), kRecorderFailure);
        EXPECT_EQ(service->ops(), prefix(kStopOps, failing + 1));
        // The stream counts as running until its last step has succeeded; otherwise the retry
        // would be refused with INVALID_OPERATION.
        EXPECT_TRUE(peer->liveStreaming());

        service->setStatusForCall(kStopOps[failing], nth, android::OK);
        service->clearCalls();
        EXPECT_EQ(camera->stopLiveStream(), android::OK);
        const Ops rest(kStopOps.begin() + static_cast<long>(failing), kStopOps.end());
        EXPECT_EQ(service->ops(), rest);
        // The name alone cannot show which track the retry deletes; it must be 2, since 5 is
        // already gone.
        if (failing == 3) {
            EXPECT_EQ(service->calls("DeleteVideoTrack")[0].track_id, 2u);
        }
        EXPECT_FALSE(peer->liveStreaming());
        // After a stop completed in two attempts a new start is accepted, so no progress of the
        // old stop is left over.
        EXPECT_EQ(camera->startLiveStream(3840, 1920, 1280, 640), android::OK);
    }
}

TEST_F(LiveStreamTest, DynamicBitRateAsksTrack5WhateverRuns) {
    startCamera();
    // No stream: asked all the same, for the current session id.
    camera->setDynamicLiveBitrate(0);
    ASSERT_EQ(camera->startLiveStream(3840, 1920, 1280, 640), android::OK);
    // The method reports no status, so the effects of this failure are checked further down: the
    // stream goes on and the stored bit rate is unchanged.
    service->setStatus("SetVideoTrackParam", kRecorderFailure);
    camera->setDynamicLiveBitrate(8000000);

    const auto sets = service->calls("SetVideoTrackParam");
    ASSERT_EQ(sets.size(), 2u);
    // Session id 0, because none had been created when the first request was made.
    EXPECT_EQ(sets[0].session_id, 0u);
    EXPECT_EQ(sets[0].track_id, 5u);
    EXPECT_EQ(sets[0].codec_type, qmmf::CodecParamType::kBitRateType);
    // Here 0 is sent as it is; the replacement by the default belongs to the start alone.
    EXPECT_EQ(bitrateSent(sets[0]), 0u);
    EXPECT_EQ(sets[1].session_id, kSessionId);
    EXPECT_EQ(sets[1].track_id, 5u);
    EXPECT_EQ(sets[1].codec_type, qmmf::CodecParamType::kBitRateType);
    EXPECT_EQ(bitrateSent(sets[1]), 8000000u);
    // A dynamic change goes to the running track only and does not alter the value a later start
    // uses.
    EXPECT_EQ(peer->liveBitrate(), 45000000u);
    EXPECT_TRUE(peer->liveStreaming());
}

TEST_F(LiveStreamTest, DeliveriesReachTheLiveAndPreviewCallbacksOnTheServiceThread) {
    startCamera();
    struct Got {
        uint32_t size = 0;
        uint32_t frame = 0;
        std::thread::id thread;
    };
    std::vector<Got> video, audio, preview;
    // Builds a callback that appends to the given vector, held by reference, so the vectors must
    // outlive the deliveries. They need no lock because the callbacks run on the service's single
    // track thread.
    auto into = [](std::vector<Got>& v) {
        return [&v](qmmf::BufferDescriptor& b, qmmf::recorder::MetaData& m) {
            v.push_back({b.size, m.frame_number, std::this_thread::get_id()});
        };
    };
    camera->setLiveStreamCallback(into(video), into(audio));
    camera->setPreviewCallback(into(preview));
    ASSERT_EQ(camera->startLiveStream(3840, 1920, 1280, 640), android::OK);

    std::vector<std::future<void>> pending;
    // Twelve deliveries are queued without waiting, with the three tracks interleaved. Size and
    // frame number encode track and round: track 5 in round 2 has 502 bytes and frame 52, so a
    // buffer that reaches the wrong callback shows.
    for (uint32_t i = 0; i < 4; ++i) {
        for (uint32_t track : {5u, 6u, 2u}) {
            pending.push_back(service->deliverTrackBuffers(
                track, {service->lendBuffer(payloadBytes(track * 100 + i, 1), i)}, {metaNumbered(track * 10 + i)}));
        }
    }
    // Waits for each delivery before the vectors are read.
    for (auto& f : pending) f.get();
    // Error events on the live tracks: they must neither call the buffer callbacks, as the counts
    // of four below show, nor end the stream, which can still be stopped normally.
    service->deliverTrackEventAndWait(5, qmmf::recorder::EventType::kTrackError);
    service->deliverTrackEventAndWait(6, qmmf::recorder::EventType::kTrackError);

    for (auto* got : {&video, &audio, &preview}) ASSERT_EQ(got->size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(video[i].size, 500 + i);
        EXPECT_EQ(video[i].frame, 50 + i);
        EXPECT_EQ(audio[i].size, 600 + i);
        EXPECT_EQ(audio[i].frame, 60 + i);
        EXPECT_EQ(preview[i].size, 200 + i);
        EXPECT_EQ(preview[i].frame, 20 + i);
        for (auto* got : {&video, &audio, &preview}) EXPECT_EQ((*got)[i].thread, service->trackThreadId());
    }
    EXPECT_EQ(service->outstandingBuffers(), 0u);
    // The preview callback received its frames although no preview session runs; track 2 belongs
    // to the live stream here.
    EXPECT_FALSE(peer->previewing());
    ASSERT_EQ(camera->stopLiveStream(), android::OK);
}

// The two live slots are independent: leaving out the audio callback must not hold back video, and
// audio buffers still have to be returned.
TEST_F(LiveStreamTest, AnEmptyAudioSlotGivesAudioBackUncopiedWhileVideoFlows) {
    startCamera();
    std::vector<uint32_t> videoSizes;
    camera->setLiveStreamCallback([&videoSizes](qmmf::BufferDescriptor& b, qmmf::recorder::MetaData&) {
        videoSizes.push_back(b.size);
    }, tovrel::camera::BufferCallback());
    ASSERT_EQ(camera->startLiveStream(3840, 1920, 1280, 640), android::OK);
    service->clearCalls();

    // The audio buffer claims far more than its block: a copy would crash.
    qmmf::BufferDescriptor audio = service->lendBuffer(payloadBytes(8, 3), 1);
    audio.size = 1u << 30;
    // Audio comes first, so the video that follows also shows that the track thread survived the
    // audio buffer.
    service->deliverTrackBuffersAndWait(6, {audio}, {metaNumbered(1)});
    service->deliverTrackBuffersAndWait(5, {service->lendBuffer(payloadBytes(321, 4), 2)}, {metaNumbered(2)});

    EXPECT_EQ(videoSizes, std::vector<uint32_t>{321});
    const auto returns = service->calls("ReturnTrackBuffer");
    // One give-back for each delivery, the uncopied audio buffer included, in the order of
    // delivery.
    ASSERT_EQ(returns.size(), 2u);
    EXPECT_EQ(returns[0].track_id, 6u);
    EXPECT_EQ(returns[1].track_id, 5u);
    EXPECT_EQ(service->outstandingBuffers(), 0u);
    ASSERT_EQ(camera->stopLiveStream(), android::OK);
}

}  // namespace
}  // namespace vrtest
