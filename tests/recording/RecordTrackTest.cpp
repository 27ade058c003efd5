// The record video track: its source, the mid-exposure times and the crop.
#include <gtest/gtest.h>

#include <camm/CammIMUSource.h>
#include <log/log_capture.h>
#include <media/QmmfMediaSource.h>
#include <media/stagefright/MediaDefs.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "RecordingFixture.h"

namespace vrtest {
namespace {

using android::sp;
using qmmf::recorder::QmmfVideoSource;

class RecordTrackTest : public RecordingFixture {
protected:
    qmmf::recorder::VideoTrackCreateParam params(qmmf::VideoFormat format = qmmf::VideoFormat::kAVC) {
        return camera->getVideoTrackCreateParam(format, 1920, 960, 0, false);
    }
    // Creates the record track in session 9 and starts its source, as the writer would.
    sp<QmmfVideoSource> createStartedTrack() {
        peer->setSessionId(9);
        sp<QmmfVideoSource> source;
        EXPECT_EQ(camera->CreateRecordVideoTrack(params(), nullptr, &source), android::OK);
        EXPECT_NE(source, nullptr);
        if (source) source->start(nullptr);
        return source;
    }
    static qmmf::recorder::MetaData frameMeta(uint8_t frameType) {
        qmmf::recorder::MetaData m{};
        m.frame_type = frameType;
        return m;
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
    EXPECT_EQ(peer->recordBaseTimeUs(), -1);
}

TEST_F(RecordTrackTest, AnotherVideoFormatIsRefusedWithoutATrack) {
    android::log::LogCapture log;
    sp<QmmfVideoSource> source;
    EXPECT_EQ(camera->CreateRecordVideoTrack(params(qmmf::VideoFormat::kJPEG), nullptr, &source), android::BAD_VALUE);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(service->count("CreateVideoTrack"), 0u);
    size_t errors = 0;
    for (const auto& l : log.lines()) errors += l.prio == ANDROID_LOG_ERROR;
    EXPECT_EQ(errors, 1u);
}

TEST_F(RecordTrackTest, ARecorderFailureStillHandsOutTheSource) {
    service->setStatus("CreateVideoTrack", -8);
    sp<QmmfVideoSource> source;
    qmmf::recorder::VideoTrackExtraParam extra;
    camera->addSourceSurfaceEntries(extra);
    EXPECT_EQ(camera->CreateRecordVideoTrack(params(), &extra, &source), -8);
    EXPECT_NE(source, nullptr);
    EXPECT_TRUE(service->calls("CreateVideoTrack")[0].has_extra);
    EXPECT_EQ(camera->CreateRecordVideoTrack(params(), nullptr, nullptr), -8);  // a null out-pointer is fine
}

struct Frame {
    uint64_t timestamp;
    uint8_t frameType;
};

TEST_F(RecordTrackTest, FramesGetMidExposureTimesCountedFromTheFirstFrame) {
    sp<QmmfVideoSource> source = createStartedTrack();
    // Exposure records: T1 matched (skew 10000, exposure 5001), T2 missing
    // (the next later record, T3's, is used and kept), T3 with a negative sum.
    const uint64_t t1 = 1000000, t2 = 1033333, t3 = 1066666;
    peer->pushExposure({static_cast<int64_t>(t1), 10000, 5001});
    peer->pushExposure({static_cast<int64_t>(t3), -3, 0});

    std::vector<qmmf::BufferDescriptor> buffers;
    std::vector<qmmf::recorder::MetaData> metas;
    const std::vector<Frame> frames = {{0, 0x08}, {t1, 0x08}, {t2, 0x02}, {t3, 0x10}};
    for (size_t i = 0; i < frames.size(); ++i) {
        buffers.push_back(service->lendBuffer(std::vector<uint8_t>(64, static_cast<uint8_t>(i + 1)), frames[i].timestamp));
        metas.push_back(frameMeta(frames[i].frameType));
    }
    service->deliverTrackBuffersAndWait(1, buffers, metas);
    EXPECT_EQ(service->outstandingBuffers(), 0u);
    const auto returned = service->calls("ReturnTrackBuffer");
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].session_id, 9u);
    EXPECT_EQ(returned[0].track_id, 1u);
    EXPECT_EQ(returned[0].buffers.size(), 4u);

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
        if (i > 0) {
            EXPECT_EQ(time, expected[i]) << i;
        }
        EXPECT_EQ(decode, time);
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
    EXPECT_EQ(source->read(&mb), android::ERROR_END_OF_STREAM);
}

TEST_F(RecordTrackTest, TrackCallbacksHoldTheSourceTheirEventsGoToUntilTheTrackIsDeleted) {
    sp<QmmfVideoSource> source = createStartedTrack();
    ASSERT_NE(source, nullptr);
    EXPECT_GT(source->getStrongCount(), 1);  // the track's callbacks hold it
    // An event reaches the source the callback holds (whose postEvent ignores it).
    service->deliverTrackEventAndWait(1, qmmf::recorder::EventType::kTrackError);
    ASSERT_EQ(service->DeleteVideoTrack(9, 1), android::OK);
    EXPECT_EQ(source->getStrongCount(), 1);  // only this test's reference is left
    service->deliverTrackEventAndWait(1, qmmf::recorder::EventType::kTrackError);  // reaches nothing
    EXPECT_EQ(source->getStrongCount(), 1);
}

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
    const int32_t active[4] = {8, 8, c.activeW, c.activeH};
    params.update(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, active, 4);
    const int32_t old[4] = {1, 1, 1, 1};
    params.update(ANDROID_SCALER_CROP_REGION, old, 4);
    camera->FillCropMetadata(params, c.refW, c.refH, c.left, c.top, c.width, c.height);
    const auto e = params.find(ANDROID_SCALER_CROP_REGION);
    ASSERT_EQ(e.count, 4u);
    ASSERT_EQ(e.type, TYPE_INT32);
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
    const android::CameraMetadata before = params;
    camera->FillCropMetadata(params, 3016, 3016, 231, 231, 2554, 2554);
    EXPECT_EQ(params, before);
    size_t warnings = 0;
    for (const auto& l : log.lines()) warnings += l.prio == ANDROID_LOG_WARN;
    EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace vrtest
