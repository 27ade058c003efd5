// The simulated recorder service on its own, through the recorder client.
#include <gtest/gtest.h>

#include <capture/CaptureImage.h>
#include <log/log_capture.h>
#include <utils/Timers.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>

#include "SimTestSupport.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using android::CameraMetadata;
using qmmf::BufferDescriptor;
using namespace qmmf::recorder;
using simtest::SimCamera;
using simtest::TrackLog;

using simtest::i32;
using simtest::i64;
using simtest::u8;

TEST(SimCameraResults, ThirtyPerSecondWithRisingTimesOnAThreadOfTheirOwn) {
    SimCamera cam;
    // 31 results give 30 steps between them, about one second at 30 fps.
    ASSERT_TRUE(cam.results().waitFor([](const auto& e) { return e.size() >= 31; }, 3s));
    const auto entries = cam.results().snapshot();
    // Frames one sensor period apart (a loaded machine may skip one now and
    // then, never less than a period).
    const int64_t period = vrsim::SimRecorderService::kFrameDurationNs;
    size_t onePeriod = 0;
    for (size_t i = 1; i < entries.size(); ++i) {
        const int64_t step = entries[i].timeNs - entries[i - 1].timeNs;
        EXPECT_GE(step, period);
        // A skipped frame leaves a step of two or more whole periods. That passes here but is not
        // counted in onePeriod.
        EXPECT_EQ(0, step % period);
        onePeriod += step == period;
    }
    // At least nine steps in ten must be a single period: with 31 results, 30 * 9 / 10 = 27 of the
    // 30.
    EXPECT_GE(onePeriod, (entries.size() - 1) * 9 / 10);
    // On the monotonic clock the library reads.
    EXPECT_LT(std::llabs(systemTime(SYSTEM_TIME_MONOTONIC) - entries.back().timeNs), 500000000LL);
    for (const auto& e : entries) {
        EXPECT_NE(std::this_thread::get_id(), e.thread);
        // All results come on one thread, and the check before shows that it is not the test's
        // own.
        EXPECT_EQ(entries[0].thread, e.thread);
        // Plain running frames carry the video intent; a still request changes it for its own
        // frames, which SimCapture uses to find them.
        EXPECT_EQ(ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_RECORD, e.intent);
        EXPECT_EQ(vrsim::SimRecorderService::kRollingShutterSkewNs, i64(e.meta, ANDROID_SENSOR_ROLLING_SHUTTER_SKEW));
        EXPECT_GT(i64(e.meta, ANDROID_SENSOR_EXPOSURE_TIME), 0);
        EXPECT_GT(i32(e.meta, ANDROID_SENSOR_SENSITIVITY), 0);
        EXPECT_EQ(0, i32(e.meta, ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION));
        EXPECT_EQ(ANDROID_CONTROL_AWB_MODE_AUTO, u8(e.meta, ANDROID_CONTROL_AWB_MODE));
    }

    // Nothing after StopCamera has returned.
    ASSERT_EQ(android::OK, cam.recorder().StopCamera(cam.cameraId()));
    // The count is taken after StopCamera has returned. The wait of 150 ms would hold four more
    // frames at 30 fps, so a late result would show.
    const size_t atStop = cam.results().size();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(atStop, cam.results().size());
    // Stopping a camera that is already stopped is refused as a wrong state, not taken as a
    // harmless repeat.
    EXPECT_EQ(android::INVALID_OPERATION, cam.recorder().StopCamera(cam.cameraId()));
}

TEST(SimCameraResults, ParametersAreKeptPerCameraAndShowInTheResults) {
    SimCamera cam;
    Recorder& rec = cam.recorder();
    CameraMetadata params;
    // This first reading is also the baseline for the check further down that entries missing from
    // the change keep their values.
    ASSERT_EQ(android::OK, rec.GetCameraParam(cam.cameraId(), params));
    auto array = params.find(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE);
    ASSERT_EQ(4u, array.count);
    EXPECT_EQ((std::vector<int32_t>{0, 0, 4000, 3000}), std::vector<int32_t>(array.data.i32, array.data.i32 + 4));

    // A partial set changes only its own entries; the active array stays.
    CameraMetadata change;
    const uint8_t daylight = ANDROID_CONTROL_AWB_MODE_DAYLIGHT;
    const int32_t comp = 6;
    const int32_t otherArray[4] = {0, 0, 10, 10};
    change.update(ANDROID_CONTROL_AWB_MODE, &daylight, 1);
    change.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &comp, 1);
    // The active array is passed along with two entries that can be set. The call still returns OK
    // and applies those two, while the array is ignored.
    change.update(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, otherArray, 4);
    ASSERT_EQ(android::OK, rec.SetCameraParam(cam.cameraId(), change));
    CameraMetadata after;
    ASSERT_EQ(android::OK, rec.GetCameraParam(cam.cameraId(), after));
    EXPECT_EQ(daylight, u8(after, ANDROID_CONTROL_AWB_MODE));
    // Element 2 is the width: still 4000, not the 10 that was passed in.
    EXPECT_EQ(4000, after.find(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE).data.i32[2]);
    EXPECT_EQ(u8(params, ANDROID_NOISE_REDUCTION_MODE), u8(after, ANDROID_NOISE_REDUCTION_MODE));

    // Physical camera 0 keeps its own set.
    CameraMetadata physical;
    ASSERT_EQ(android::OK, rec.GetCameraParam(0, physical));
    // The change was made on the camera under test, so camera 0 must still report automatic white
    // balance.
    EXPECT_EQ(ANDROID_CONTROL_AWB_MODE_AUTO, u8(physical, ANDROID_CONTROL_AWB_MODE));

    const size_t seen = cam.results().size();
    // Waits for three further results and looks at the newest, so a frame already under way when
    // the parameters changed is not the one checked.
    ASSERT_TRUE(cam.results().waitFor([&](const auto& e) { return e.size() >= seen + 3; }, 2s));
    const auto last = cam.results().snapshot().back();
    EXPECT_EQ(daylight, u8(last.meta, ANDROID_CONTROL_AWB_MODE));
    EXPECT_EQ(comp, i32(last.meta, ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION));
    // Six steps are one stop: the result says so, so that EXIF reads +1 EV.
    const auto step = last.meta.find(ANDROID_CONTROL_AE_COMPENSATION_STEP);
    ASSERT_EQ(1u, step.count);
    EXPECT_EQ(1, step.data.r[0].numerator);
    EXPECT_EQ(6, step.data.r[0].denominator);

    // Manual exposure with auto exposure off.
    CameraMetadata manual;
    const uint8_t aeOff = ANDROID_CONTROL_AE_MODE_OFF;
    const int64_t exposure = 5000000;
    // Both entries go in with one call: auto exposure off, and an exposure of 5000000 ns, which is
    // 5 ms or 1/200 s. The results must then repeat exactly that time.
    manual.update(ANDROID_CONTROL_AE_MODE, &aeOff, 1);
    manual.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposure, 1);
    ASSERT_EQ(android::OK, rec.SetCameraParam(cam.cameraId(), manual));
    const size_t seen2 = cam.results().size();
    ASSERT_TRUE(cam.results().waitFor([&](const auto& e) { return e.size() >= seen2 + 3; }, 2s));
    EXPECT_EQ(exposure, i64(cam.results().snapshot().back().meta, ANDROID_SENSOR_EXPOSURE_TIME));

    CameraMetadata defaults;
    ASSERT_EQ(android::OK, rec.GetDefaultCaptureParam(cam.cameraId(), defaults));
    // The default set for a picture differs from the running parameters in its intent; SimCapture
    // passes this set on as its capture settings.
    EXPECT_EQ(ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE, u8(defaults, ANDROID_CONTROL_CAPTURE_INTENT));
}

// Checks the shape every track run must have: the codec configuration first
// (flag 4), rising times, unique ids, a descriptor of the service's own
// memory, and the end flag (2) on the last buffer only.
void expectTrackRun(const std::vector<TrackLog::Buffer>& buffers, bool expectConfig) {
    // Three buffers are the least that show a start, a middle and an end. A failed ASSERT leaves
    // only this helper, and the calling test goes on.
    ASSERT_GE(buffers.size(), 3u);
    std::set<uint32_t> ids;
    for (size_t i = 0; i < buffers.size(); ++i) {
        const auto& b = buffers[i];
        EXPECT_GE(b.desc.fd, 0);
        EXPECT_GT(b.desc.size, 0u);
        EXPECT_GE(b.desc.capacity, b.desc.size);
        // insert() reports false in second when the id is already in the set, so a repeated id
        // within one run fails.
        EXPECT_TRUE(ids.insert(b.desc.buf_id).second) << "buffer id " << b.desc.buf_id << " lent twice";
        const bool last = i + 1 == buffers.size();
        // Comparing the two truth values catches both mistakes: an end flag missing from the last
        // buffer and one set too early.
        EXPECT_EQ(last, (b.desc.flag & qmmf::kFlagEOS) != 0) << "buffer " << i;
        // With expectConfig false, no buffer at all may carry the configuration flag, the first
        // included.
        EXPECT_EQ(expectConfig && i == 0, (b.desc.flag & qmmf::kFlagCodecConfig) != 0) << "buffer " << i;
        if (i > 0) {
            // Equal times pass here, so the configuration buffer may share the time of the first
            // frame. The video test adds a strict rise from the second frame on.
            EXPECT_GE(b.desc.timestamp, buffers[i - 1].desc.timestamp) << "buffer " << i;
        }
        EXPECT_EQ(buffers[0].thread, b.thread);
    }
}

TEST(SimSessions, TracksDeliverOnlyWhileTheSessionRuns) {
    // The logs are declared before the camera and are therefore destroyed after it, so a track
    // callback that still runs during teardown finds its log alive.
    TrackLog video, audio;
    SimCamera cam;
    Recorder& rec = cam.recorder();
    uint32_t session = 0;
    ASSERT_EQ(android::OK, rec.CreateSession(SessionCb{}, &session));
    ASSERT_EQ(android::OK, rec.CreateVideoTrack(session, 1, cam.videoParam(qmmf::VideoFormat::kAVC, 320, 160),
                                                cam.trackCb(session, video)));
    ASSERT_EQ(android::OK, rec.CreateAudioTrack(session, 6, SimCamera::aacParam(), cam.trackCb(session, audio)));
    // At 30 fps, 200 ms would bring about six video frames, so tracks that deliver before
    // StartSession would be noticed.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(0u, video.size());
    EXPECT_EQ(0u, audio.size());

    ASSERT_EQ(android::OK, rec.StartSession(session));
    EXPECT_EQ(android::INVALID_OPERATION, rec.StartSession(session));
    ASSERT_TRUE(video.waitForCount(20, 5s));
    ASSERT_TRUE(audio.waitForCount(20, 5s));
    ASSERT_EQ(android::OK, rec.StopSession(session, false));
    // Both counts are read once StopSession has returned; from then on neither track may deliver,
    // the buffer with the end flag included.
    const size_t videoAtStop = video.size(), audioAtStop = audio.size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(videoAtStop, video.size());
    EXPECT_EQ(audioAtStop, audio.size());
    // TrackLog gives buffers back unless giveBack is cleared, so nothing may remain lent after the
    // stop.
    EXPECT_EQ(0u, cam.service().outstandingTrackBuffers());

    const auto v = video.snapshot();
    const auto a = audio.snapshot();
    expectTrackRun(v, true);
    expectTrackRun(a, true);
    // Each track keeps to one thread, and the two tracks do not share theirs.
    EXPECT_NE(v[0].thread, a[0].thread);

    // Every video frame carries its own frame's sensor time (in µs) and the
    // frame type; the first frame is an IDR.
    std::set<int64_t> resultTimesUs;
    // Result times are cut from nanoseconds to microseconds, the unit of track timestamps, so that
    // the two can be matched exactly. Reading the results after the stop makes sure that those of
    // all delivered frames had time to come in.
    for (const auto& r : cam.results().snapshot()) resultTimesUs.insert(r.timeNs / 1000);
    // Index 0 is the configuration buffer, which belongs to no frame, so the comparison starts at
    // 1.
    for (size_t i = 1; i < v.size(); ++i) {
        EXPECT_EQ(1u, resultTimesUs.count(static_cast<int64_t>(v[i].desc.timestamp))) << "frame " << i;
        // The metadata keeps the sensor time in nanoseconds while the descriptor has microseconds,
        // hence the division.
        EXPECT_EQ(static_cast<int64_t>(v[i].desc.timestamp), v[i].meta.sensor_timestamp / 1000);
        EXPECT_TRUE(v[i].meta.frame_type == kFrameIDR || v[i].meta.frame_type == kFramePFrame);
        if (i > 1) {
            EXPECT_GT(v[i].desc.timestamp, v[i - 1].desc.timestamp);
        }
    }
    // After the configuration buffer, index 1 is the first real frame and must be a key frame;
    // index 2 then depends on it.
    EXPECT_EQ(kFrameIDR, v[1].meta.frame_type);
    EXPECT_EQ(kFramePFrame, v[2].meta.frame_type);
    // AAC frames of 1024 samples at 48 kHz.
    EXPECT_NEAR(static_cast<double>(a.back().desc.timestamp - a[a.size() - 2].desc.timestamp), 21333.0, 1.0);

    // A second run starts over with its own configuration buffer.
    const size_t before = video.size();
    ASSERT_EQ(android::OK, rec.StartSession(session));
    ASSERT_TRUE(video.waitForCount(before + 5, 5s));
    ASSERT_EQ(android::OK, rec.StopSession(session, true));
    const auto second = video.snapshot();
    // Only the buffers from the mark on are checked: the second run needs a configuration buffer
    // and an end flag of its own, and its buffer ids are compared among themselves only.
    expectTrackRun(std::vector<TrackLog::Buffer>(second.begin() + static_cast<long>(before), second.end()), true);

    // The session is stopped at this point, which deletion requires: SimBadInput shows the same
    // calls refused while a session runs.
    EXPECT_EQ(android::OK, rec.DeleteAudioTrack(session, 6));
    EXPECT_EQ(android::OK, rec.DeleteVideoTrack(session, 1));
    EXPECT_EQ(android::OK, rec.DeleteSession(session));
}

TEST(SimSessions, LentBuffersStayUntilTheyAreReturned) {
    TrackLog video;
    // The log now keeps what it is lent, and the test returns the buffers by hand below.
    video.giveBack = false;
    SimCamera cam;
    Recorder& rec = cam.recorder();
    uint32_t session = 0;
    ASSERT_EQ(android::OK, rec.CreateSession(SessionCb{}, &session));
    ASSERT_EQ(android::OK, rec.CreateVideoTrack(session, 2, cam.videoParam(qmmf::VideoFormat::kAVC, 160, 80),
                                                cam.trackCb(session, video)));
    ASSERT_EQ(android::OK, rec.StartSession(session));
    ASSERT_TRUE(video.waitForCount(6, 5s));
    ASSERT_EQ(android::OK, rec.StopSession(session, false));
    const auto kept = video.snapshot();
    // Each delivered buffer counts as lent, the configuration and end buffers included, and
    // stopping the session takes none of them back.
    EXPECT_EQ(kept.size(), cam.service().outstandingTrackBuffers());
    // The payload is still the service's and still intact.
    for (const auto& b : kept) {
        // b.bytes is the copy made at delivery and b.desc.data the service's memory. Equality
        // shows that a buffer still lent was not reused for a later frame.
        EXPECT_EQ(0, std::memcmp(b.desc.data, b.bytes.data(), b.bytes.size()));
    }

    std::vector<BufferDescriptor> first{kept[0].desc};
    // Buffers can be returned after the session has stopped, and each return lowers the count by
    // exactly the buffers named in it.
    EXPECT_EQ(android::OK, rec.ReturnTrackBuffer(session, 2, first));
    EXPECT_EQ(kept.size() - 1, cam.service().outstandingTrackBuffers());
    {
        android::log::LogCapture logs;
        EXPECT_EQ(android::BAD_VALUE, rec.ReturnTrackBuffer(session, 2, first));  // not lent any more
        EXPECT_EQ(1u, logs.countContaining("was not lent"));
    }
    std::vector<BufferDescriptor> rest;
    // Starts at 1 because the first buffer has already gone back; including it would repeat the
    // refused return.
    for (size_t i = 1; i < kept.size(); ++i) rest.push_back(kept[i].desc);
    EXPECT_EQ(android::OK, rec.ReturnTrackBuffer(session, 2, rest));
    EXPECT_EQ(0u, cam.service().outstandingTrackBuffers());
    // No track 9 was created in this session, so the return is refused whatever buffers it names.
    EXPECT_EQ(android::BAD_VALUE, rec.ReturnTrackBuffer(session, 9, rest));
}

// One codec under test: the format asked of the service, the name ffprobe must report and the file
// for the raw stream. codecName also names the test instance, so it has to be unique and made of
// letters, digits or underscores.
struct CodecCase {
    qmmf::VideoFormat format;
    const char* codecName;
    const char* file;
};

class SimVideoStreams : public ::testing::TestWithParam<CodecCase> {};

// Records a track, writes its buffers one after another to a file and lets the ffmpeg tools judge
// it: codec and size, number of frames, decoding without errors and the spacing of key frames.
TEST_P(SimVideoStreams, BuffersFormAStreamTheToolsDecode) {
    const CodecCase c = GetParam();
    TrackLog video;
    vrtest::TempDir dir;
    SimCamera cam;
    Recorder& rec = cam.recorder();
    uint32_t session = 0;
    ASSERT_EQ(android::OK, rec.CreateSession(SessionCb{}, &session));
    ASSERT_EQ(android::OK,
              rec.CreateVideoTrack(session, 1, cam.videoParam(c.format, 320, 160), cam.trackCb(session, video)));
    ASSERT_EQ(android::OK, rec.StartSession(session));
    // 40 buffers are the configuration and 39 frames, more than a second at 30 fps, so at least
    // two key frames fall into the run.
    ASSERT_TRUE(video.waitForCount(40, 10s));
    ASSERT_EQ(android::OK, rec.StopSession(session, false));
    const size_t frames = video.size() - 1;  // less the configuration buffer

    const std::string path = dir.file(c.file);
    // The configuration buffer comes first in the log, so the file opens with the parameter sets
    // that a decoder needs before the first key frame.
    vrtest::writeFile(path, video.concatenated());
    EXPECT_EQ(std::string("codec_name=") + c.codecName + "\nwidth=320\nheight=160\n",
              simtest::probe(path, "stream=codec_name,width,height"));
    // With -count_frames ffprobe decodes the whole file to count. The number must equal the
    // delivered frames, so a buffer holding half a frame or two frames would show.
    EXPECT_EQ("nb_read_frames=" + std::to_string(frames) + "\n",
              simtest::probe(path, "stream=nb_read_frames", "-count_frames"));
    std::string log;
    EXPECT_TRUE(simtest::decodesCleanly(path, &log)) << log;
    // Key frames where the metadata says IDR: one per second at 30 fps.
    const auto v = video.snapshot();
    size_t idr = 0;
    for (size_t i = 1; i < v.size(); ++i) idr += v[i].meta.frame_type == kFrameIDR;
    // Rounds up, because each second that has begun opens with a key frame: 30 frames give 59 / 30
    // = 1 and 31 give 60 / 30 = 2.
    EXPECT_EQ((frames + 29) / 30, idr);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SimVideoStreams,
                         ::testing::Values(CodecCase{qmmf::VideoFormat::kAVC, "h264", "track.h264"},
                                           CodecCase{qmmf::VideoFormat::kHEVC, "hevc", "track.hevc"}),
                         [](const auto& info) { return std::string(info.param.codecName); });

TEST(SimAudioStream, AacFramesDecodeAsAStereoToneAt48k) {
    TrackLog audio;
    vrtest::TempDir dir;
    SimCamera cam;
    Recorder& rec = cam.recorder();
    uint32_t session = 0;
    ASSERT_EQ(android::OK, rec.CreateSession(SessionCb{}, &session));
    ASSERT_EQ(android::OK, rec.CreateAudioTrack(session, 6, SimCamera::aacParam(), cam.trackCb(session, audio)));
    // Read before StartSession, so the measured time covers the whole run up to the 48th buffer.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(android::OK, rec.StartSession(session));
    // The configuration buffer and 47 frames of 21.33 ms come to about 1003 ms of sound. That is
    // why anything under 800 ms below would mean the track is not paced.
    ASSERT_TRUE(audio.waitForCount(48, 5s));  // about one second
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(android::OK, rec.StopSession(session, false));
    // Paced in real time, not as fast as it encodes.
    EXPECT_GT(elapsed, 800ms);

    const auto a = audio.snapshot();
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 1; i < a.size(); ++i) frames.push_back(a[i].bytes);
    const std::string path = dir.file("track.aac");
    // Raw AAC frames do not tell their rate or channel count. toAdts() gets the configuration from
    // the first buffer along with the frames, so that the file can be read without a container.
    vrtest::writeFile(path, simtest::toAdts(a[0].bytes, frames));
    EXPECT_EQ("codec_name=aac\nprofile=LC\nsample_rate=48000\nchannels=2\n",
              simtest::probe(path, "stream=codec_name,profile,sample_rate,channels"));
    std::string log;
    EXPECT_TRUE(simtest::decodesCleanly(path, &log)) << log;
    // The tone is there: a sine of a quarter of full scale is -15 dB RMS.
    const auto r = vrtest::runCommand("ffmpeg -nostdin -v info -i '" + path +
                                      "' -af volumedetect -f null - 2>&1 | grep -o 'mean_volume: [-0-9.]*'");
    double mean = 0;
    // volumedetect logs its figure to stderr at info level, which is why the command sets -v info
    // and joins stderr to the pipe. Without a match sscanf does not return 1, and the raw output
    // is shown.
    ASSERT_EQ(1, std::sscanf(r.output.c_str(), "mean_volume: %lf", &mean)) << r.output;
    // A quarter of full scale is 20 * log10(0.25) = -12.04 dB, and the RMS of a sine lies 3.01 dB
    // below its peak, which makes -15.05 dB.
    EXPECT_NEAR(-15.0, mean, 1.0);
}

class SimVideoBitrate : public ::testing::TestWithParam<CodecCase> {};

// Runs a track at 50 kbit/s, raises it to 4 Mbit/s without a stop, and compares the bytes of one
// second before the change with one second after it.
TEST_P(SimVideoBitrate, ABitRateChangeTakesEffectWhileTheTrackRuns) {
    const CodecCase c = GetParam();
    TrackLog video;
    vrtest::TempDir dir;
    SimCamera cam;
    Recorder& rec = cam.recorder();
    uint32_t session = 0;
    ASSERT_EQ(android::OK, rec.CreateSession(SessionCb{}, &session));
    ASSERT_EQ(android::OK, rec.CreateVideoTrack(session, 5, cam.videoParam(c.format, 320, 160, 50000),
                                                cam.trackCb(session, video)));
    ASSERT_EQ(android::OK, rec.StartSession(session));
    // The configuration buffer and 30 frames: one full second at the low rate before the change.
    ASSERT_TRUE(video.waitForCount(31, 5s));
    const uint32_t high = 4000000;
    // The value travels as a pointer and a size, and the size has to match the parameter:
    // SimBadInput passes 2 bytes for a bit rate and is refused.
    ASSERT_EQ(android::OK, rec.SetVideoTrackParam(session, 5, qmmf::CodecParamType::kBitRateType, &high, sizeof(high)));
    // Read after the call has returned. The buffers that follow may still include some encoded at
    // the old rate.
    const size_t mark = video.size();
    ASSERT_TRUE(video.waitForCount(mark + 40, 5s));
    ASSERT_EQ(android::OK, rec.StopSession(session, false));
    vrsim::TrackStats stats;
    // The figures of a track can still be read after the session has stopped, as long as the track
    // has not been deleted.
    ASSERT_TRUE(cam.service().trackStats(session, 5, &stats));
    EXPECT_EQ(high, stats.bitrate);

    const auto v = video.snapshot();
    // Sums the payload of the buffers from the first index up to, but not including, the second.
    auto bytes = [&](size_t from, size_t to) {
        size_t n = 0;
        for (size_t i = from; i < to; ++i) n += v[i].bytes.size();
        return n;
    };
    // Buffers 1 to 30, so the configuration buffer at index 0 is left out of the sum.
    const size_t low = bytes(1, 31);
    // Skips ten buffers after the mark, which gives frames already in the encoder and its rate
    // control time to settle. The 30 that follow make the window as long as the low one, and the
    // wait for mark + 40 guarantees that they exist.
    const size_t raised = bytes(mark + 10, mark + 40);
    // The rates asked for are 80 to 1. A factor of three is plenty to prove the change without
    // relying on how closely an encoder meets its target.
    EXPECT_GT(raised, 3 * low) << "bytes per second before " << low << ", after " << raised;
    // The stream stays one decodable stream across the change.
    const std::string path = dir.file(c.file);
    vrtest::writeFile(path, video.concatenated());
    std::string log;
    EXPECT_TRUE(simtest::decodesCleanly(path, &log)) << log;

    {
        android::log::LogCapture logs;
        const uint32_t zero = 0;
        EXPECT_EQ(android::BAD_VALUE,
                  rec.SetVideoTrackParam(session, 5, qmmf::CodecParamType::kBitRateType, &zero, sizeof(zero)));
        EXPECT_EQ(android::BAD_VALUE,
                  rec.SetVideoTrackParam(session, 7, qmmf::CodecParamType::kBitRateType, &high, sizeof(high)));
        // One refusal is for a bit rate of zero, the other for track 7, which does not exist. Each
        // must log exactly one line.
        EXPECT_EQ(2u, logs.lines().size());
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, SimVideoBitrate,
                         ::testing::Values(CodecCase{qmmf::VideoFormat::kAVC, "h264", "track.h264"},
                                           CodecCase{qmmf::VideoFormat::kHEVC, "hevc", "track.hevc"}),
                         [](const auto& info) { return std::string(info.param.codecName); });

TEST(SimCapture, PicturesComeFromTheMarkedFramesAndGoBackWhenReturned) {
    SimCamera cam;
    Recorder& rec = cam.recorder();
    // Keeps the descriptor, needed to return the buffer, and also a copy of the bytes, so that the
    // contents can be checked apart from the lent memory.
    struct Picture {
        uint32_t camera;
        uint32_t index;
        BufferDescriptor buffer;
        MetaData meta;
        std::vector<uint8_t> bytes;
        std::thread::id thread;
    };
    std::mutex lock;
    std::condition_variable cond;
    std::vector<Picture> pictures;
    ImageParam param{640, 320, 90, 1};
    CameraMetadata settings;
    ASSERT_EQ(android::OK, rec.GetDefaultCaptureParam(cam.cameraId(), settings));
    // One settings entry serves both pictures of the request: two results with the still intent
    // are expected below.
    ASSERT_EQ(android::OK,
              rec.CaptureImage(cam.cameraId(), param, 2, {settings},
                               [&](uint32_t camera, uint32_t index, BufferDescriptor buffer, MetaData meta) {
                                   // The callback runs on a thread of the service, so the list is
                                   // filled under the lock, and the notification wakes the test
                                   // waiting below.
                                   const auto* p = static_cast<const uint8_t*>(buffer.data);
                                   std::lock_guard<std::mutex> l(lock);
                                   pictures.push_back({camera, index, buffer, meta,
                                                       std::vector<uint8_t>(p, p + buffer.size),
                                                       std::this_thread::get_id()});
                                   cond.notify_all();
                               }));
    {
        std::unique_lock<std::mutex> l(lock);
        // The predicate is checked under the lock before and after each wait, so pictures that
        // arrive before the wait starts are not missed.
        ASSERT_TRUE(cond.wait_for(l, 5s, [&] { return pictures.size() == 2; }));
    }
    // Results and pictures come on different threads. Three more frame periods let the results of
    // the marked frames arrive before the snapshot is taken.
    std::this_thread::sleep_for(100ms);
    const auto results = cam.results().snapshot();
    std::vector<int64_t> stillTimes;
    for (const auto& r : results) {
        if (r.intent == ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE) stillTimes.push_back(r.timeNs);
    }
    ASSERT_EQ(2u, stillTimes.size());
    EXPECT_EQ(vrsim::SimRecorderService::kFrameDurationNs, stillTimes[1] - stillTimes[0]);  // consecutive frames
    // Both requested pictures are in, so the list is read here without the lock.
    for (size_t i = 0; i < 2; ++i) {
        const Picture& p = pictures[i];
        EXPECT_EQ(cam.cameraId(), p.camera);
        EXPECT_EQ(i, p.index);
        // The i-th picture must carry the time of the i-th still result. Picture timestamps are in
        // nanoseconds, unlike those of track buffers, which are in microseconds.
        EXPECT_EQ(static_cast<uint64_t>(stillTimes[i]), p.buffer.timestamp);
        EXPECT_EQ(stillTimes[i], p.meta.sensor_timestamp);
        EXPECT_GE(p.buffer.fd, 0);
        EXPECT_NE(results[0].thread, p.thread);
        CaptureRawImageHeader h;
        // Must hold before the header is copied out, or memcpy would read past the end of the
        // bytes.
        ASSERT_GE(p.bytes.size(), sizeof(h));
        std::memcpy(&h, p.bytes.data(), sizeof(h));
        EXPECT_EQ(kCaptureRawImageMagic, h.magic);
        EXPECT_EQ(kCaptureRawI420, h.format);
        EXPECT_EQ(640u, h.width);
        EXPECT_EQ(320u, h.height);
        EXPECT_EQ(90u, h.quality);
        // I420 has a full luma plane and two chroma planes of a quarter each: 640 * 320 * 3 / 2 =
        // 307200 bytes after the header.
        EXPECT_EQ(sizeof(h) + 640u * 320u * 3 / 2, p.bytes.size());
    }
    // The still-capture results carry the request's quality.
    for (const auto& r : results) {
        if (r.intent == ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE) {
            EXPECT_EQ(90, u8(r.meta, ANDROID_JPEG_QUALITY));
        }
    }

    // The capture library turns the picture into a JPEG and gives it back.
    EXPECT_EQ(2u, cam.service().outstandingCaptureBuffers());
    std::ostringstream jpeg;
    // The return function passed in is how the picture goes back. PostProcessImages has to call it
    // itself, which the drop from two lent buffers to one confirms.
    const int status = PostProcessImages(
        cam.cameraId(), pictures[0].buffer, pictures[0].meta,
        [&](uint32_t id, BufferDescriptor b) { rec.ReturnImageCaptureBuffer(id, b); }, &jpeg);
    EXPECT_EQ(0, status);
    ASSERT_GT(jpeg.str().size(), 3u);
    // A JPEG stream opens with the start-of-image marker FF D8, followed by the FF of the next
    // marker.
    EXPECT_EQ(std::string("\xFF\xD8\xFF", 3), jpeg.str().substr(0, 3));
    EXPECT_EQ(1u, cam.service().outstandingCaptureBuffers());
    EXPECT_EQ(android::OK, rec.ReturnImageCaptureBuffer(cam.cameraId(), pictures[1].buffer));
    EXPECT_EQ(0u, cam.service().outstandingCaptureBuffers());
    // This picture went back two lines up, so a second return is refused, as with track buffers.
    EXPECT_EQ(android::BAD_VALUE, rec.ReturnImageCaptureBuffer(cam.cameraId(), pictures[1].buffer));
}

TEST(SimBadInput, RefusedCallsSayWhyAndChangeNothing) {
    TrackLog log;
    SimCamera cam;
    Recorder& rec = cam.recorder();
    uint32_t session = 0;
    ASSERT_EQ(android::OK, rec.CreateSession(SessionCb{}, &session));
    // The one valid track of this test. The cases for a taken id, for deleting it as audio and for
    // its frame rate all rely on id 1 being this video track.
    ASSERT_EQ(android::OK, rec.CreateVideoTrack(session, 1, cam.videoParam(qmmf::VideoFormat::kAVC, 160, 80),
                                                cam.trackCb(session, log)));

    // Each of these starts from parameters that are accepted and spoils one of them, so the
    // refusal can have only one cause.
    auto odd = cam.videoParam(qmmf::VideoFormat::kAVC, 161, 80);
    auto jpegTrack = cam.videoParam(qmmf::VideoFormat::kJPEG, 160, 80);
    auto fast = cam.videoParam(qmmf::VideoFormat::kAVC, 160, 80);
    fast.frame_rate = 60.0f;
    auto noCamera = cam.videoParam(qmmf::VideoFormat::kAVC, 160, 80);
    noCamera.camera_id = 77;
    auto pcm8bit = SimCamera::aacParam();
    pcm8bit.bit_depth = 8;
    const uint32_t rate = 1000000;
    // The call is stored, not made, so that the loop can run each one inside its own log capture.
    // The lambdas refer to the locals of this test and must not outlive it.
    struct Case {
        const char* what;
        std::function<android::status_t()> call;
        android::status_t expected;
    };
    // The cases run in order against one idle session. Track id 3 stays free throughout because
    // each attempt to create it fails. BAD_VALUE stands for a wrong argument, INVALID_OPERATION
    // for a call that does not fit the present state or is not supported.
    const std::vector<Case> cases = {
        {"odd width", [&] { return rec.CreateVideoTrack(session, 3, odd, cam.trackCb(session, log)); },
         android::BAD_VALUE},
        {"format 2", [&] { return rec.CreateVideoTrack(session, 3, jpegTrack, cam.trackCb(session, log)); },
         android::BAD_VALUE},
        {"60 fps", [&] { return rec.CreateVideoTrack(session, 3, fast, cam.trackCb(session, log)); },
         android::BAD_VALUE},
        {"unknown camera", [&] { return rec.CreateVideoTrack(session, 3, noCamera, cam.trackCb(session, log)); },
         android::BAD_VALUE},
        {"track id taken",
         [&] {
             return rec.CreateVideoTrack(session, 1, cam.videoParam(qmmf::VideoFormat::kAVC, 160, 80),
                                         cam.trackCb(session, log));
         },
         android::ALREADY_EXISTS},
        {"8-bit audio", [&] { return rec.CreateAudioTrack(session, 6, pcm8bit, cam.trackCb(session, log)); },
         android::BAD_VALUE},
        {"no session", [&] { return rec.StartSession(99); }, android::BAD_VALUE},
        {"stop idle session", [&] { return rec.StopSession(session, false); }, android::INVALID_OPERATION},
        {"audio delete of a video track", [&] { return rec.DeleteAudioTrack(session, 1); }, android::BAD_VALUE},
        {"frame-rate change", [&] {
             // The size passed is correct, so the refusal is about the kind of parameter: a bit
             // rate can be changed on a track, a frame rate cannot.
             return rec.SetVideoTrackParam(session, 1, qmmf::CodecParamType::kFrameRateType, &rate, sizeof(rate));
         }, android::INVALID_OPERATION},
        {"bit rate of the wrong size",
         [&] { return rec.SetVideoTrackParam(session, 1, qmmf::CodecParamType::kBitRateType, &rate, 2); },
         android::BAD_VALUE},
        {"odd picture", [&] {
             return rec.CaptureImage(cam.cameraId(), ImageParam{641, 320, 90, 1}, 1, {},
                                     [](uint32_t, uint32_t, BufferDescriptor, MetaData) {});
         }, android::BAD_VALUE},
        {"no pictures", [&] {
             return rec.CaptureImage(cam.cameraId(), ImageParam{640, 320, 90, 1}, 0, {},
                                     [](uint32_t, uint32_t, BufferDescriptor, MetaData) {});
         }, android::BAD_VALUE},
        {"stopped camera", [&] {
             // Camera 0 is known to the service, as GetCameraParam shows in an earlier test, but
             // not started. That makes it an error of state and not of argument.
             return rec.CaptureImage(0, ImageParam{640, 320, 90, 1}, 1, {},
                                     [](uint32_t, uint32_t, BufferDescriptor, MetaData) {});
         }, android::INVALID_OPERATION},
        {"start the started camera", [&] { return rec.StartCamera(cam.cameraId(), CameraStartParam{}, nullptr); },
         android::INVALID_OPERATION},
        {"combine one camera", [&] {
             uint32_t id;
             return rec.CreateMultiCamera({0}, &id);
         }, android::BAD_VALUE},
    };
    for (const auto& c : cases) {
        // A new capture for each case starts with no lines, so the count below belongs to this one
        // call.
        android::log::LogCapture logs;
        EXPECT_EQ(c.expected, c.call()) << c.what;
        const auto lines = logs.lines();
        // Exactly one line per refusal. This has to be an ASSERT because the next checks index
        // lines[0].
        ASSERT_EQ(1u, lines.size()) << c.what;
        EXPECT_EQ(ANDROID_LOG_ERROR, lines[0].prio) << c.what;
        // find() returns 0 only when the text begins with the prefix, so a mention further along
        // the line does not pass.
        EXPECT_EQ(0u, lines[0].text.find("SimRecorderService:")) << lines[0].text;
    }

    // A running session keeps its tracks.
    ASSERT_EQ(android::OK, rec.StartSession(session));
    EXPECT_EQ(android::INVALID_OPERATION, rec.DeleteVideoTrack(session, 1));
    EXPECT_EQ(android::INVALID_OPERATION, rec.DeleteSession(session));
    EXPECT_EQ(android::INVALID_OPERATION,
              rec.CreateAudioTrack(session, 6, SimCamera::aacParam(), cam.trackCb(session, log)));
    // Once stopped, the same deletions that were just refused must succeed, so the refusals
    // depended only on the running state.
    ASSERT_EQ(android::OK, rec.StopSession(session, false));
    EXPECT_EQ(android::OK, rec.DeleteVideoTrack(session, 1));
    EXPECT_EQ(android::OK, rec.DeleteSession(session));
}

TEST(SimService, DeathReachesTheConnectedClientOnce) {
    SimCamera cam(false);
    cam.service().simulateDeath();
    // Read straight after simulateDeath() with no wait, so the event has to be delivered before
    // that call returns, and only once.
    ASSERT_EQ(1u, cam.events().size());
    EXPECT_EQ(EventType::kServerDied, cam.events()[0]);
}

// Disconnects with both the session and the camera still running, and checks that the service
// stops the two by itself and closes the track properly.
TEST(SimService, DisconnectEndsWhatTheClientLeftRunning) {
    TrackLog video;
    SimCamera cam;
    Recorder& rec = cam.recorder();
    uint32_t session = 0;
    ASSERT_EQ(android::OK, rec.CreateSession(SessionCb{}, &session));
    ASSERT_EQ(android::OK, rec.CreateVideoTrack(session, 1, cam.videoParam(qmmf::VideoFormat::kAVC, 160, 80),
                                                cam.trackCb(session, video)));
    ASSERT_EQ(android::OK, rec.StartSession(session));
    ASSERT_TRUE(video.waitForCount(3, 5s));
    {
        android::log::LogCapture logs;
        ASSERT_EQ(android::OK, rec.Disconnect());
        // One line is expected in all that mentions what was left running, although a session and
        // a camera both were.
        EXPECT_EQ(1u, logs.countContaining("still running"));
    }
    // Counted after Disconnect has returned; neither track buffers nor camera results may follow.
    const size_t n = video.size();
    const size_t results = cam.results().size();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(n, video.size());
    EXPECT_EQ(results, cam.results().size());
    EXPECT_FALSE(cam.service().cameraStarted(cam.cameraId()));
    // Compared for equality and not masked, so the last buffer must carry the end flag and no
    // other.
    EXPECT_EQ(qmmf::kFlagEOS, video.snapshot().back().desc.flag);
    // The client is no longer connected, so a second Disconnect is refused.
    EXPECT_EQ(android::INVALID_OPERATION, rec.Disconnect());
}

}  // namespace
