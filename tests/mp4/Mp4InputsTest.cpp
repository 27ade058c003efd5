// What the writer does with particular inputs: malformed codec
// configurations and extreme times found by fuzzing, the 360 projection asked
// for at start, and the audio encoder's delay on the shared time line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <log/log_capture.h>
#include <media/stagefright/MPEG4Writer.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/MetaData.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "Mp4TestSupport.h"
#include "TempDir.h"

namespace {

using android::MPEG4Writer;
using android::MetaData;
using android::sp;
using android::status_t;
using mp4test::Item;
using mp4test::Stream;
using mp4test::TestSource;

constexpr int kFps = 30;

const Stream& encoded(const char* encoder) {
    static std::map<std::string, Stream> cache;
    auto it = cache.find(encoder);
    if (it == cache.end()) {
        mp4test::VideoSettings v{encoder};
        v.frames = 60;
        v.fps = kFps;
        v.gop = 15;
        it = cache.emplace(encoder, mp4test::encodeVideo(v)).first;
    }
    return it->second;
}
const Stream& aac() {
    static const Stream s = mp4test::encodeAac(48000, 2, 2.0);
    return s;
}

// Writes the sources into `file` and stops once every source is drained.
status_t record(const std::string& file, const std::vector<sp<TestSource>>& sources, int32_t projection = -1) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    sp<MPEG4Writer> w = new MPEG4Writer(fd);
    ::close(fd);
    for (const auto& s : sources) EXPECT_EQ(w->addSource(s), android::OK);
    sp<MetaData> p = new MetaData();
    p->setInt64(android::kKeyTime, 1000);
    if (projection >= 0) p->setInt32(android::kKeyVrProjection, projection);
    EXPECT_EQ(w->start(p.get()), android::OK);
    for (const auto& s : sources) EXPECT_TRUE(s->waitDrained(20000));
    return w->stop();
}

sp<TestSource> aacSource(std::vector<Item> items = mp4test::itemsForAudio(aac())) {
    return new TestSource(mp4test::audioFormat(48000, 2), std::move(items));
}

// ---- Inputs found by fuzzing ------------------------------------------------------------

// An H.264 configuration whose SPS is 2 bytes long cannot describe the
// stream: the video track is left out (logged) and never written with it; the
// AAC track beside it stays readable.
TEST(Mp4FuzzInputTest, ATwoByteSpsLeavesTheVideoOutAndKeepsTheAudio) {
    vrtest::TempDir dir;
    const std::string file = dir.file("short-sps.mp4");
    std::vector<Item> video = mp4test::itemsForVideo(encoded("libx264"), false);
    video[0].data = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x38, 0x80};
    // The key frames carry no parameter sets of their own.
    sp<TestSource> vs = new TestSource(mp4test::videoFormat("video/avc", 320, 240, kFps), video);
    sp<TestSource> as = aacSource();
    android::log::LogCapture log;
    EXPECT_EQ(record(file, {vs, as}), android::OK);
    EXPECT_EQ(log.countContaining("parameter set of 2 bytes is too short to describe the stream"), 1u);
    EXPECT_EQ(log.countContaining("track 1 (video/avc): no parameter sets, left out of the file"), 1u);
    EXPECT_EQ(vs->handedOut(), vs->returned());
    EXPECT_EQ(mp4test::decodeErrors(file), "");
    const auto streams = mp4test::probeStreams(file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "aac");
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(aac().frames.size()));
    EXPECT_TRUE(mp4test::findBoxes(mp4test::readBoxes(file), "moov/trak/mdia/minf/stbl/stsd/avc1").empty());
}

// AudioSpecificConfig 11 F8 says channel configuration 15 (reserved): it is
// refused, and the configuration written is made from the format's rate and
// channel count.
TEST(Mp4FuzzInputTest, AReservedChannelConfigurationIsReplacedFromTheFormat) {
    vrtest::TempDir dir;
    const std::string file = dir.file("reserved-asc.mp4");
    std::vector<Item> items = mp4test::itemsForAudio(aac());
    items[0].data = {0x11, 0xF8};
    sp<TestSource> as = aacSource(items);
    android::log::LogCapture log;
    EXPECT_EQ(record(file, {as}), android::OK);
    EXPECT_EQ(log.countContaining("codec configuration is not an AudioSpecificConfig"), 1u);
    EXPECT_EQ(mp4test::decodeErrors(file), "");
    const auto streams = mp4test::probeStreams(file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("channels"), "2");
    EXPECT_EQ(streams[0].at("sample_rate"), "48000");
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(aac().frames.size()));
}

// Motion samples near the ends of int64 (a time of -9e21 ns after an origin
// of 1000 us, then 1e21 ns) cause no signed overflow (the suite runs under
// UBSan): the unrepresentable one is dropped with a log line, the far one is
// kept, and the file stays readable.
TEST(Mp4FuzzInputTest, ExtremeTimesDoNotOverflow) {
    vrtest::TempDir dir;
    const std::string file = dir.file("extreme.mp4");
    const int64_t times[] = {0, 1000, -9000000000000000000LL - 1000, 1000000000000000000LL - 1000};
    std::vector<Item> items;
    for (int64_t t : times) {
        Item it;
        it.data = mp4test::cammSample(1, 0, 0);
        it.timeUs = t;
        items.push_back(it);
    }
    sp<TestSource> cs = new TestSource(mp4test::cammFormat(), items);
    android::log::LogCapture log;
    EXPECT_EQ(record(file, {cs}), android::OK);
    EXPECT_EQ(log.countContaining("sample time -9000000000000001000 us is out of range"), 1u);
    const auto packets = mp4test::probePackets(file, 0, false);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].pts, 0);
    EXPECT_EQ(packets[1].pts, 1000);
}

// ---- What the file cannot describe -------------------------------------------------------

struct RefusedAac {
    const char* name;
    int32_t rate;
    int32_t channels;
    const char* log;
};

class RefusedAacTest : public ::testing::TestWithParam<RefusedAac> {};

// AAC the file cannot describe (channel counts that need a program config
// element, rates the AudioSpecificConfig and the time scale cannot both
// carry) is refused at addSource with a log line; beside a video track the
// rest is written, and alone the writer neither starts nor stops with OK.
TEST_P(RefusedAacTest, IsRefusedWithALogLineAndAWriterWithNothingLeftFails) {
    const RefusedAac& c = GetParam();
    vrtest::TempDir dir;
    for (const bool withVideo : {true, false}) {
        SCOPED_TRACE(withVideo ? "beside video" : "alone");
        const std::string file = dir.file(withVideo ? "with-video.mp4" : "alone.mp4");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        sp<MPEG4Writer> w = new MPEG4Writer(fd);
        ::close(fd);
        sp<TestSource> as = new TestSource(mp4test::audioFormat(c.rate, c.channels), mp4test::itemsForAudio(aac()));
        sp<TestSource> vs = new TestSource(mp4test::videoFormat("video/avc", 320, 240, kFps),
                                           mp4test::itemsForVideo(encoded("libx264"), false));
        android::log::LogCapture log;
        EXPECT_EQ(w->addSource(as), android::ERROR_UNSUPPORTED);
        EXPECT_EQ(log.countContaining(c.log), 1u);
        if (withVideo) {
            ASSERT_EQ(w->addSource(vs), android::OK);
            ASSERT_EQ(w->start(), android::OK);
            EXPECT_TRUE(vs->waitDrained(20000));
            EXPECT_EQ(w->stop(), android::OK);
            const auto streams = mp4test::probeStreams(file);
            ASSERT_EQ(streams.size(), 1u);
            EXPECT_EQ(streams[0].at("codec_type"), "video");
        } else {
            EXPECT_EQ(w->start(), android::ERROR_UNSUPPORTED);
            EXPECT_EQ(w->stop(), android::ERROR_UNSUPPORTED);
            EXPECT_EQ(as->startCalls(), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mp4Writer, RefusedAacTest,
    ::testing::Values(RefusedAac{"SevenChannels", 48000, 7, "AAC with 7 channels cannot be described"},
                      RefusedAac{"NineChannels", 48000, 9, "AAC with 9 channels cannot be described"},
                      RefusedAac{"RateAbove24Bits", 16777216, 2, "AAC at 16777216 Hz cannot be described"},
                      RefusedAac{"RateOfGigahertz", 1600000000, 2, "AAC at 1600000000 Hz cannot be described"}),
    [](const ::testing::TestParamInfo<RefusedAac>& i) { return std::string(i.param.name); });

// A writer whose every track is left out when the header is written (here a
// video stream without parameter sets) stops with a failure, not OK.
TEST(Mp4FuzzInputTest, AFileWithNoTrackIsAFailure) {
    vrtest::TempDir dir;
    const std::string file = dir.file("no-track.mp4");
    std::vector<Item> video;
    for (int i = 0; i < 40; ++i) {
        Item it;
        it.data = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x10};  // a slice, no parameter sets
        it.timeUs = int64_t(i) * 33333;
        it.sync = i % 15 == 0;
        video.push_back(it);
    }
    sp<TestSource> vs = new TestSource(mp4test::videoFormat("video/avc", 320, 240, kFps), video);
    android::log::LogCapture log;
    EXPECT_EQ(record(file, {vs}), android::ERROR_UNSUPPORTED);
    EXPECT_EQ(log.countContaining("no track could be written"), 1u);
}

// A motion track whose samples stop for 36 minutes (more than 2^31 ticks of
// its microsecond time scale): no sample duration above INT32_MAX, which
// readers take as negative; ffmpeg and GStreamer give every sample after the
// gap its own time.
TEST(Mp4FuzzInputTest, AGapLongerThanASampleDurationKeepsTheTimesAfterIt) {
    vrtest::TempDir dir;
    const std::string file = dir.file("gap.mp4");
    constexpr int64_t kGapUs = 36LL * 60 * 1000000;
    std::vector<Item> items;
    for (int i = 0; i < 100; ++i) {
        Item it;
        it.data = mp4test::cammSample(0.01f * float(i), 0, 0);
        it.timeUs = int64_t(i) * 10000 + (i >= 50 ? kGapUs : 0);
        items.push_back(it);
    }
    sp<TestSource> cs = new TestSource(mp4test::cammFormat(), items);
    android::log::LogCapture log;
    EXPECT_EQ(record(file, {cs}), android::OK);
    EXPECT_EQ(log.countContaining("gap of 2160010000 ticks between samples"), 1u);
    const auto packets = mp4test::probePackets(file, 0, false);
    ASSERT_EQ(packets.size(), items.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pts, items[i].timeUs) << "sample " << i;
        EXPECT_TRUE(packets[i].duration == INT64_MIN || packets[i].duration >= 0) << "sample " << i;  // or N/A
    }
    const auto r = vrtest::runCommand("gst-launch-1.0 -v filesrc location='" + file +
                                      "' ! qtdemux name=d d.meta_0 ! fakesink silent=false 2>&1");
    std::vector<double> times;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("pts: ");
        int h = 0, m = 0;
        double sec = 0;
        if (line.find("last-message = chain") != std::string::npos && at != std::string::npos &&
            std::sscanf(line.c_str() + at + 5, "%d:%d:%lf", &h, &m, &sec) == 3) {
            times.push_back(h * 3600 + m * 60 + sec);
        }
    }
    ASSERT_EQ(times.size(), items.size());
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], double(items[i].timeUs) / 1e6, 1e-6) << i;
}

// ---- 360 metadata -----------------------------------------------------------------------

struct ProjectionCase {
    const char* name;
    const char* encoder;
    const char* mime;
    int32_t projection;  // -1: the key absent
    bool spherical;
};

class ProjectionTest : public ::testing::TestWithParam<ProjectionCase> {};

// Equirectangular: ffprobe reports the spherical mapping and exiftool the
// GSpherical tags; none (or no key) writes neither. Both codecs.
TEST_P(ProjectionTest, SphericalMetadataAsAsked) {
    const ProjectionCase& c = GetParam();
    vrtest::TempDir dir;
    const std::string file = dir.file("360.mp4");
    sp<TestSource> vs = new TestSource(mp4test::videoFormat(c.mime, 320, 240, kFps),
                                       mp4test::itemsForVideo(encoded(c.encoder), false));
    EXPECT_EQ(record(file, {vs}, c.projection), android::OK);
    EXPECT_EQ(mp4test::decodeErrors(file), "");
    const auto probe = vrtest::runCommand("ffprobe -v error -show_streams -show_entries stream_side_data '" + file + "'");
    const auto exif = vrtest::runCommand("exiftool -a -s '" + file + "'");
    if (c.spherical) {
        EXPECT_NE(probe.output.find("side_data_type=Spherical Mapping"), std::string::npos) << probe.output;
        EXPECT_NE(probe.output.find("projection=equirectangular"), std::string::npos) << probe.output;
        EXPECT_NE(exif.output.find("Spherical                       : true"), std::string::npos) << exif.output;
        EXPECT_NE(exif.output.find("Stitched                        : true"), std::string::npos) << exif.output;
        EXPECT_NE(exif.output.find("ProjectionType                  : equirectangular"), std::string::npos)
            << exif.output;
    } else {
        EXPECT_EQ(probe.output.find("Spherical"), std::string::npos) << probe.output;
        EXPECT_EQ(exif.output.find("ProjectionType"), std::string::npos) << exif.output;
        EXPECT_EQ(exif.output.find("Spherical"), std::string::npos) << exif.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mp4Writer, ProjectionTest,
    ::testing::Values(
        ProjectionCase{"H264Equirectangular", "libx264", "video/avc", android::kVrProjectionEquirectangular, true},
        ProjectionCase{"HevcEquirectangular", "libx265", "video/hevc", android::kVrProjectionEquirectangular, true},
        ProjectionCase{"H264None", "libx264", "video/avc", android::kVrProjectionNone, false},
        ProjectionCase{"HevcNoKey", "libx265", "video/hevc", -1, false}),
    [](const ::testing::TestParamInfo<ProjectionCase>& i) { return std::string(i.param.name); });

// ---- The audio encoder's delay ---------------------------------------------------------

struct DelayCase {
    const char* name;
    int64_t firstPacketUs;  // the audio's first packet, on the video's clock
    int32_t delay;          // kKeyEncoderDelay; 0: absent
    double firstSoundS;     // where the first presented audio sample lies
};

class EncoderDelayTest : public ::testing::TestWithParam<DelayCase> {};

// Video starts at 0. Decoded with ffmpeg, the first audio sample presented
// lies where the sources say: the first packet's time plus the delay, or 0
// when that is earlier (the part before 0 is cut).
TEST_P(EncoderDelayTest, FirstAudioSampleWhereTheSourcesSayIt) {
    const DelayCase& c = GetParam();
    vrtest::TempDir dir;
    const std::string file = dir.file("delay.mp4");
    sp<TestSource> vs = new TestSource(mp4test::videoFormat("video/avc", 320, 240, kFps),
                                       mp4test::itemsForVideo(encoded("libx264"), false));
    std::vector<Item> items = mp4test::itemsForAudio(aac());
    for (Item& it : items) it.timeUs += c.firstPacketUs;
    sp<MetaData> format = mp4test::audioFormat(48000, 2);
    if (c.delay > 0) format->setInt32(android::kKeyEncoderDelay, c.delay);
    sp<TestSource> as = new TestSource(format, items);
    EXPECT_EQ(record(file, {vs, as}), android::OK);
    EXPECT_EQ(mp4test::decodeErrors(file), "");

    // The first decoded audio frame as ffmpeg presents it.
    const auto r = vrtest::runCommand("ffprobe -v error -select_streams a:0 -show_frames "
                                      "-show_entries frame=best_effort_timestamp_time,nb_samples -of flat '" +
                                      file + "'");
    double first = NAN;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find("best_effort_timestamp_time=");
        if (eq != std::string::npos) {
            first = std::stod(line.substr(line.find('"') + 1));
            break;
        }
    }
    EXPECT_NEAR(first, c.firstSoundS, 0.0005) << r.output;
    const auto vp = mp4test::probePackets(file, 0, false);
    ASSERT_FALSE(vp.empty());
    EXPECT_EQ(vp[0].pts, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Mp4Writer, EncoderDelayTest,
    ::testing::Values(DelayCase{"PrimingBeforeTheFirstFrame", -21333, 1024, 0.0},
                      DelayCase{"AudioBeforeTheOriginIsCut", -100000, 1024, 0.0},
                      DelayCase{"PrimedAudioStartingLater", 200000, 1024, 0.2 + 1024.0 / 48000},
                      DelayCase{"NoDelayKeyStartingLater", 100000, 0, 0.1}),
    [](const ::testing::TestParamInfo<DelayCase>& i) { return std::string(i.param.name); });

}  // namespace
