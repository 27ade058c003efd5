// Track creation records, the fixed extra-entry sets and the container's
// refusals.
#include <log/log_capture.h>

#include <functional>
#include <string>
#include <vector>

#include "StreamsFixture.h"

namespace vrtest {
namespace {

using qmmf::AudioFormat;
using qmmf::VideoFormat;
using qmmf::recorder::AudioTrackCreateParam;
using qmmf::recorder::SourceSurfaceDesc;
using qmmf::recorder::SurfaceCrop;
using qmmf::recorder::VideoTrackCreateParam;
using qmmf::recorder::VideoTrackExtraParam;
using qmmf::recorder::VideoWaitAECMode;

using TrackParamsTest = StreamsFixture;

enum class Builder { kGeneral, kPreview, kLive };

// Gives the three builders one signature so that a single table can drive them. `rate` is the bit
// rate in bits per second, with 0 asking for the default, and `flag` ends up in
// shared_session_preview.
VideoTrackCreateParam build(tovrel::camera::VRCamera& cam, Builder b, VideoFormat f, int w, int h, int rate,
                            bool flag) {
    switch (b) {
        case Builder::kGeneral: return cam.getVideoTrackCreateParam(f, w, h, rate, flag);
        case Builder::kPreview: return cam.getPreviewTrackCreateParam(f, w, h, rate, flag);
        case Builder::kLive: return cam.getLiveStreamVideoTrackCreateParam(f, w, h, rate, flag);
    }
    // Reached when `b` holds none of the listed values. The empty record would then fail the field
    // checks.
    return {};
}

// One column of the encoder-block table.
struct EncoderRow {
    const char* name;
    Builder builder;
    // A plain number that the test casts to VideoFormat, so that rows can also hold values with no
    // special handling, such as 7. In this table 1 is H.264 and 0 is HEVC.
    uint32_t format;
    int bitrateIn;
    // Compared in this order with idr_interval, bitrate, profile, level and rate_control.
    uint32_t first, bitrate, third, fourth, fifth;
    bool qp;  // all three QP switches with 27/28/28/7 and 10..51 ranges; zeros otherwise
    // Compared with ltr_frames.
    uint32_t afterQp;
    // Compared with repeat_parameter_sets, which is true for the H.264 rows and false for the
    // others.
    bool secondFlag;
};

TEST_F(TrackParamsTest, VideoBuildersFillEveryFieldPerFormat) {
    // H.264 live differs from H.264 general in two places: profile 0 instead of 2, and ltr_frames
    // 0 instead of 4. For HEVC the three builders agree. An input bit rate of 0 becomes 45000000
    // for these two formats, and any other input in the table passes unchanged, even 1. Formats 2
    // and 7 ignore the input: 5000 and 3 both end as 0.
    const EncoderRow rows[] = {
        {"H.264 general", Builder::kGeneral, 1, 0, 1, 45000000, 2, 5, 5, true, 4, true},
        {"H.264 preview", Builder::kPreview, 1, 0, 1, 45000000, 2, 5, 5, true, 4, true},
        {"H.264 live", Builder::kLive, 1, 0, 1, 45000000, 0, 5, 5, true, 0, true},
        {"H.264 bit rate 1 passes", Builder::kGeneral, 1, 1, 1, 1, 2, 5, 5, true, 4, true},
        {"H.264 live bit rate passes", Builder::kLive, 1, 8000000, 1, 8000000, 0, 5, 5, true, 0, true},
        {"HEVC general", Builder::kGeneral, 0, 0, 1, 45000000, 0, 0, 5, true, 4, false},
        {"HEVC preview", Builder::kPreview, 0, 20000000, 1, 20000000, 0, 0, 5, true, 4, false},
        {"HEVC live", Builder::kLive, 0, 0, 1, 45000000, 0, 0, 5, true, 4, false},
        {"format 2 general", Builder::kGeneral, 2, 0, 0, 0, 2, 8, 0, false, 0, false},
        {"format 2 live", Builder::kLive, 2, 5000, 0, 0, 2, 8, 0, false, 0, false},
        {"format 7 general", Builder::kGeneral, 7, 0, 0, 0, 0, 0, 0, false, 0, false},
        {"format 7 live", Builder::kLive, 7, 3, 0, 0, 0, 0, 0, false, 0, false},
    };
    // The builders take the camera id from the object's state, so setting it through the peer is
    // enough and the camera need not be started.
    peer->setMultiCamId(kMultiCamId);
    for (const auto& r : rows) {
        // Running each row with both values shows that the flag reaches its own field and leaves
        // the encoder values alone.
        for (bool flag : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (flag ? ", flag true" : ", flag false"));
            const auto p = build(*camera, r.builder, static_cast<VideoFormat>(r.format), 3840, 1920, r.bitrateIn, flag);
            EXPECT_EQ(p.camera_id, kMultiCamId);
            EXPECT_EQ(p.width, 3840u);
            EXPECT_EQ(p.height, 1920u);
            EXPECT_EQ(p.frame_rate, 30.0f);
            EXPECT_EQ(static_cast<uint32_t>(p.format), r.format);
            EXPECT_EQ(p.shared_session_preview, flag);

            const auto& e = p.codec_param;
            EXPECT_EQ(e.idr_interval, r.first);
            EXPECT_EQ(e.bitrate, r.bitrate);
            EXPECT_EQ(e.profile, r.third);
            EXPECT_EQ(e.level, r.fourth);
            EXPECT_EQ(e.rate_control, r.fifth);
            const uint32_t qpI = r.qp ? 27 : 0, qpPB = r.qp ? 28 : 0, mode = r.qp ? 7 : 0;
            const uint32_t lo = r.qp ? 10 : 0, hi = r.qp ? 51 : 0;
            EXPECT_EQ(e.qp.init_qp_enable, r.qp);
            EXPECT_EQ(e.qp.init_qp_i, qpI);
            EXPECT_EQ(e.qp.init_qp_p, qpPB);
            EXPECT_EQ(e.qp.init_qp_b, qpPB);
            EXPECT_EQ(e.qp.init_qp_mode, mode);
            EXPECT_EQ(e.qp.qp_range_enable, r.qp);
            EXPECT_EQ(e.qp.qp_range.min_qp, lo);
            EXPECT_EQ(e.qp.qp_range.max_qp, hi);
            EXPECT_EQ(e.qp.frame_qp_range_enable, r.qp);
            // The ranges per frame type are expected to equal the overall one, 10 to 51 with QP on
            // and 0 to 0 without.
            for (const auto* range : {&e.qp.i_qp_range, &e.qp.p_qp_range, &e.qp.b_qp_range}) {
                EXPECT_EQ(range->min_qp, lo);
                EXPECT_EQ(range->max_qp, hi);
            }
            EXPECT_EQ(e.ltr_frames, r.afterQp);
            EXPECT_EQ(e.layers, 0u);
            EXPECT_FALSE(e.access_unit_delimiter);
            EXPECT_EQ(e.repeat_parameter_sets, r.secondFlag);
        }
    }
}

struct AudioRow {
    uint32_t format;
    uint32_t sampleRate;
    // The codec parameters are compared as two raw words, so bytes belonging to no field in use
    // are checked as well.
    uint32_t word0, word1;
};

TEST_F(TrackParamsTest, LiveAudioBuilderPerFormat) {
    // Formats 2 and 3 lower the sample rate to 8000. The rows for 0 and 9 keep 48000 with empty
    // codec words, which is how a format without its own settings comes out.
    const AudioRow rows[] = {
        {1, 48000, 3, 0},  // AAC
        {2, 8000, 0, 0},   // first byte false
        {3, 8000, 0, 0},
        {0, 48000, 0, 0},
        {9, 48000, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.format);
        const AudioTrackCreateParam p = camera->getLiveStreamAudioTrackCreateParam(static_cast<AudioFormat>(r.format));
        // One input device is announced, so slot 0 holds its id and the remaining slots must stay
        // zero.
        EXPECT_EQ(p.in_devices_num, 1u);
        EXPECT_EQ(p.in_devices[0], 3u);
        EXPECT_EQ(p.in_devices[1], 0u);
        EXPECT_EQ(p.in_devices[2], 0u);
        EXPECT_EQ(p.in_devices[3], 0u);
        EXPECT_EQ(p.sample_rate, r.sampleRate);
        EXPECT_EQ(p.channels, 2u);
        EXPECT_EQ(p.bit_depth, 16u);
        EXPECT_EQ(static_cast<uint32_t>(p.format), r.format);
        EXPECT_EQ(p.codec_params.words[0], r.word0);
        EXPECT_EQ(p.codec_params.words[1], r.word1);
        // The bit rate does not follow the format or the sample rate: the 8000 Hz rows expect
        // 156000 too.
        EXPECT_EQ(p.bitrate, 156000u);
        EXPECT_EQ(p.out_device, 0u);
        EXPECT_EQ(p.flags, 0u);
    }
}

TEST_F(TrackParamsTest, SourceSurfaceSetHasOneEntryPerCameraThenTheWaitEntry) {
    struct Case {
        std::vector<uint32_t> ids;
    };
    // The second list is deliberately unsorted, so sorting the ids would be noticed. The third has
    // no camera at all.
    for (const auto& c : {Case{{0, 1}}, Case{{4, 9, 2}}, Case{{}}}) {
        SCOPED_TRACE(testing::PrintToString(c.ids));
        peer->setCameraIds(c.ids);
        VideoTrackExtraParam extra;
        camera->addSourceSurfaceEntries(extra);

        ASSERT_EQ(extra.Size(qmmf::recorder::kSourceSurfaceDesc), c.ids.size());
        for (uint32_t i = 0; i < c.ids.size(); ++i) {
            // The entry index is the position in the id list, not the camera id: for {4, 9, 2},
            // entry 1 must carry camera 9.
            const auto s = entryOf<SourceSurfaceDesc>(extra, qmmf::recorder::kSourceSurfaceDesc, i);
            EXPECT_EQ(s.tag, 0x10000u);
            EXPECT_EQ(s.camera_id, c.ids[i]);
            EXPECT_EQ(s.width, 2160u);
            EXPECT_EQ(s.height, 2160u);
            EXPECT_EQ(s.reserved, 0u);
        }
        // The wait entry does not depend on the cameras, so it is expected once even for the empty
        // list.
        ASSERT_EQ(extra.Size(qmmf::recorder::kVideoWaitAECMode), 1u);
        const auto w = entryOf<VideoWaitAECMode>(extra, qmmf::recorder::kVideoWaitAECMode, 0);
        EXPECT_EQ(w.tag, 0x10004u);
        EXPECT_TRUE(w.enable);
        // Tags() counts distinct tags and not entries. Three cameras plus the wait entry make four
        // entries but two tags; without cameras the wait tag is left alone.
        EXPECT_EQ(extra.Tags().size(), c.ids.empty() ? 1u : 2u);
    }
}

TEST_F(TrackParamsTest, PreviewCropTakesTheFirstCameraAndAZeroRectangle) {
    // The first id is the larger one, so the check for 3 below tells "first in the list" from
    // "lowest id".
    peer->setCameraIds({3, 1});
    VideoTrackExtraParam extra;
    camera->addPreviewCropEntry(extra);
    ASSERT_EQ(extra.Tags(), std::vector<uint32_t>{qmmf::recorder::kSurfaceCrop});
    ASSERT_EQ(extra.Size(qmmf::recorder::kSurfaceCrop), 1u);
    const auto crop = entryOf<SurfaceCrop>(extra, qmmf::recorder::kSurfaceCrop, 0);
    EXPECT_EQ(crop.tag, 0x10001u);
    EXPECT_EQ(crop.camera_id, 3u);
    EXPECT_EQ(crop.x, 0u);
    EXPECT_EQ(crop.y, 0u);
    EXPECT_EQ(crop.width, 0u);
    EXPECT_EQ(crop.height, 0u);
}

TEST_F(TrackParamsTest, PreviewCropWithoutCamerasIsLeftOutAndLogged) {
    android::log::LogCapture log;
    VideoTrackExtraParam extra;
    camera->addPreviewCropEntry(extra);
    EXPECT_TRUE(extra.Empty());
    // Leaving the entry out is no error to the caller, as the function returns no status here; the
    // log line is the trace of it.
    EXPECT_EQ(log.countContaining("no camera ids, preview crop entry left out"), 1u);
}

// --- the container's Update ---------------------------------------------------

// Lines at error priority whose text is the signature followed by `suffix`.
size_t updateErrors(const android::log::LogCapture& log, const std::string& suffix) {
    size_t n = 0;
    for (const auto& line : log.lines()) {
        // The strict size comparison comes first because the subtraction on the next line is
        // unsigned and would wrap for a text shorter than the suffix. It also demands some text in
        // front of the suffix.
        const bool ends = line.text.size() > suffix.size() &&
                          line.text.compare(line.text.size() - suffix.size(), suffix.size(), suffix) == 0;
        const bool signed_ = line.text.find("VideoTrackExtraParam::Update") != std::string::npos;
        // The bool adds 1 when priority, ending and signature all match, and 0 otherwise.
        n += line.prio == ANDROID_LOG_ERROR && ends && signed_;
    }
    return n;
}

// The tag comes from SurfaceCrop's own defaults, which is why Update() accepts the record under
// kSurfaceCrop. The camera id serves to tell records apart.
SurfaceCrop cropFor(uint32_t camera) {
    SurfaceCrop c;
    c.camera_id = camera;
    return c;
}

TEST(ExtraParamUpdateTest, RefusalsKeepTheContainerAndLogTheirReason) {
    struct Refusal {
        const char* name;
        std::function<android::status_t(VideoTrackExtraParam&)> update;
        android::status_t status;
        const char* reason;
        // Whether a second, general error line follows the specific reason. A record of the wrong
        // tag is turned down without it.
        bool failedToFill;
    };
    // Each update runs on a container that already holds crop entry 0. The first row also asks for
    // index 1 of an absent tag, yet the tag mismatch is what gets reported, so that check comes
    // before the one on the index. In the gap row the next free index is 1, and 2 would leave a
    // hole.
    const Refusal refusals[] = {
        {"record of another tag", [](VideoTrackExtraParam& e) { return e.Update(qmmf::recorder::kSourceSurfaceDesc, cropFor(1), 1); },
         android::BAD_VALUE, ": This data does not belong to tag 65536!", false},
        {"locked container",
         [](VideoTrackExtraParam& e) {
             // The status is kept in `s` so that the container can be unlocked before returning.
             // The comparisons after the call then see it unlocked, as it was when `before` was
             // copied.
             e.Lock();
             const android::status_t s = e.Update(qmmf::recorder::kSurfaceCrop, cropFor(1), 1);
             e.Unlock();
             return s;
         },
         -1, ": Can't add tag entry to a locked Container!", true},
        {"gap after entry 0", [](VideoTrackExtraParam& e) { return e.Update(qmmf::recorder::kSurfaceCrop, cropFor(1), 2); },
         android::BAD_VALUE, ": Invalid entry number! Entries must be subsequent!", true},
        {"index 1 of an absent tag",
         [](VideoTrackExtraParam& e) {
             // The record fits the tag here, so the index is the sole reason for the refusal: the
             // first entry of a tag has to be number 0.
             VideoWaitAECMode w;
             return e.Update(qmmf::recorder::kVideoWaitAECMode, w, 1);
         },
         android::BAD_VALUE, ": Invalid entry number! Entries must be subsequent!", true},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        VideoTrackExtraParam extra;
        ASSERT_EQ(extra.Update(qmmf::recorder::kSurfaceCrop, cropFor(0), 0), android::OK);
        // Both the snapshot and the log capture come after the seeding update, so the checks below
        // cover the refused call alone.
        const VideoTrackExtraParam before = extra;
        android::log::LogCapture log;

        EXPECT_EQ(r.update(extra), r.status);
        EXPECT_TRUE(extra == before);
        EXPECT_EQ(extra.Tags(), std::vector<uint32_t>{qmmf::recorder::kSurfaceCrop});
        EXPECT_EQ(updateErrors(log, r.reason), 1u);
        EXPECT_EQ(updateErrors(log, ": Failed to fill data entry!"), r.failedToFill ? 1u : 0u);
        // The total catches additional lines that the two searches by suffix would miss.
        EXPECT_EQ(log.lines().size(), r.failedToFill ? 2u : 1u);
    }
}

TEST(ExtraParamUpdateTest, AnExistingIndexIsReplacedAndTheNextOneAppended) {
    VideoTrackExtraParam extra;
    android::log::LogCapture log;
    ASSERT_EQ(extra.Update(qmmf::recorder::kSurfaceCrop, cropFor(0), 0), android::OK);
    // Index 0 exists, so camera 5 takes the place of camera 0 and the size stays 1.
    ASSERT_EQ(extra.Update(qmmf::recorder::kSurfaceCrop, cropFor(5), 0), android::OK);
    EXPECT_EQ(extra.Size(qmmf::recorder::kSurfaceCrop), 1u);
    EXPECT_EQ(entryOf<SurfaceCrop>(extra, qmmf::recorder::kSurfaceCrop, 0).camera_id, 5u);
    // An index equal to the current size appends: with one entry present, index 1 makes it two.
    ASSERT_EQ(extra.Update(qmmf::recorder::kSurfaceCrop, cropFor(6), 1), android::OK);
    EXPECT_EQ(extra.Size(qmmf::recorder::kSurfaceCrop), 2u);
    EXPECT_EQ(entryOf<SurfaceCrop>(extra, qmmf::recorder::kSurfaceCrop, 1).camera_id, 6u);
    // Replacing and appending both succeed without a log line.
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace vrtest
