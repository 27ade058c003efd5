// The capture-image library alone: raw pictures to JPEG, and EXIF with
// panorama XMP checked with exiftool.
#include <gtest/gtest.h>

#include <capture/CaptureImage.h>
#include <log/log_capture.h>
#include <utils/Errors.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureTestUtil.h"
#include "TempDir.h"

namespace vrtest {
namespace {

// What the buffer-return callback saw. The count tells a buffer given back once from one never
// returned or returned twice.
struct Returned {
    int calls = 0;
    uint32_t cameraId = 0;
    uint32_t bufId = 0;
};

// The descriptor borrows the payload's memory, so the vector must stay alive and unresized while
// it is in use. An empty payload gives a null pointer with size 0.
qmmf::BufferDescriptor describe(std::vector<uint8_t>& payload, uint32_t id = 42) {
    qmmf::BufferDescriptor d{};
    d.data = payload.empty() ? nullptr : payload.data();
    d.fd = 9;
    d.buf_id = id;
    d.size = static_cast<uint32_t>(payload.size());
    d.capacity = d.size;
    return d;
}

// Runs PostProcessImages as camera 3 and records the return of the buffer. The count is added to,
// not reset, so a Returned used for two calls ends at 2. The callback holds the bare pointer, so
// the Returned must still exist when it runs.
int postProcess(std::vector<uint8_t>& payload, std::ostream* out, Returned* returned) {
    return PostProcessImages(
        3, describe(payload), qmmf::recorder::MetaData{},
        [returned](uint32_t id, qmmf::BufferDescriptor b) {
            ++returned->calls;
            returned->cameraId = id;
            returned->bufId = b.buf_id;
        },
        out);
}

// Makes the JPEG that the pass-through and EXIF tests start from, using the encoder under test.
std::string encode(uint32_t width, uint32_t height) {
    std::vector<uint8_t> raw = makeRawPicture(kCaptureRawI420, width, height);
    std::ostringstream out;
    Returned r;
    // A fatal ASSERT needs a function returning void, so a failure here is recorded and the caller
    // still gets whatever was written.
    EXPECT_EQ(postProcess(raw, &out, &r), android::OK);
    return out.str();
}

// JPEG is lossy, so each component may be off by up to 8 levels.
void expectNear(const Yuv& got, const Yuv& want, const std::string& where) {
    EXPECT_NEAR(got.y, want.y, 8) << where << " Y";
    EXPECT_NEAR(got.cb, want.cb, 8) << where << " Cb";
    EXPECT_NEAR(got.cr, want.cr, 8) << where << " Cr";
}

// Samples the middle of each quadrant, away from the borders where compression and shared chroma
// mix neighbouring colours. A 96 by 48 picture is read at (24,12), (72,12), (24,36) and (72,36).
// Swapped chroma or a misread stride shows up as a wrong colour at one of these points.
void expectQuadrants(const DecodedPicture& pic) {
    const int w = pic.width, h = pic.height;
    expectNear(pic.at(w / 4, h / 4), kQuadrants[0], "top-left");
    expectNear(pic.at(3 * w / 4, h / 4), kQuadrants[1], "top-right");
    expectNear(pic.at(w / 4, 3 * h / 4), kQuadrants[2], "bottom-left");
    expectNear(pic.at(3 * w / 4, 3 * h / 4), kQuadrants[3], "bottom-right");
}

// --- PostProcessImages ---------------------------------------------------------

struct RawCase {
    // Becomes part of the test's name, so it must be unique in the list and use just letters,
    // digits and underscores.
    const char* name;
    uint32_t format;
    // Stride and scanlines describe the memory layout, width and height the visible picture. Cases
    // without padding of their own pass 0 for both to makeRawPicture.
    uint32_t width, height, stride, scanlines;
    // Limited-range pictures are checked against the same colours as the others, so the encoder
    // has to take the range into account.
    bool limited;
};

class RawPictureTest : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawPictureTest, EncodesThePictureAndGivesTheBufferBackOnce) {
    const RawCase& c = GetParam();
    std::vector<uint8_t> raw = makeRawPicture(c.format, c.width, c.height, c.stride, c.scanlines, 0, c.limited);
    // Stops here if the helper made no picture, so that a bad test case is not mistaken for an
    // encoder failure.
    ASSERT_FALSE(raw.empty());
    std::ostringstream out;
    Returned returned;
    ASSERT_EQ(postProcess(raw, &out, &returned), android::OK);
    // The buffer must come back exactly once, with the camera id and buffer id that went in, by
    // the time the call returns.
    EXPECT_EQ(returned.calls, 1);
    EXPECT_EQ(returned.cameraId, 3u);
    EXPECT_EQ(returned.bufId, 42u);

    DecodedPicture pic;
    ASSERT_TRUE(decodeJpeg(out.str(), &pic));
    // The size comes from the visible picture, not the padded layout: 97 by 49 stored with stride
    // 128 and 56 scanlines must decode as 97 by 49.
    EXPECT_EQ(pic.width, static_cast<int>(c.width));
    EXPECT_EQ(pic.height, static_cast<int>(c.height));
    expectQuadrants(pic);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RawPictureTest,
    ::testing::Values(RawCase{"nv12", kCaptureRawNV12, 96, 48, 0, 0, false},
                      RawCase{"nv21", kCaptureRawNV21, 96, 48, 0, 0, false},
                      RawCase{"i420", kCaptureRawI420, 96, 48, 0, 0, false},
                      // odd sizes, padded rows and extra scanlines
                      RawCase{"nv12_odd_padded", kCaptureRawNV12, 97, 49, 128, 56, false},
                      RawCase{"i420_odd_padded", kCaptureRawI420, 97, 49, 113, 53, false},
                      RawCase{"nv21_limited_range", kCaptureRawNV21, 64, 32, 0, 0, true},
                      RawCase{"i420_limited_range", kCaptureRawI420, 64, 32, 80, 40, true}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

TEST(PostProcessImagesTest, PassesAJpegPayloadThroughUnchanged) {
    const std::string jpeg = encode(64, 32);
    std::vector<uint8_t> payload(jpeg.begin(), jpeg.end());
    std::ostringstream out;
    Returned returned;
    ASSERT_EQ(postProcess(payload, &out, &returned), android::OK);
    // Compares bytes, not pixels: decoding and encoding again could look the same and still fail
    // here.
    EXPECT_EQ(out.str(), jpeg);
    EXPECT_EQ(returned.calls, 1);
}

// Owns its bytes, because the descriptor made from it merely points at them.
struct BadPayload {
    const char* name;
    std::vector<uint8_t> payload;
};

// Changes one header field of an otherwise valid picture, so a refusal can be traced to that
// field. The vector comes in by value, which leaves the caller's picture intact, and it must hold
// at least a whole header. Copying the header out and back avoids treating raw bytes as a struct
// in place.
std::vector<uint8_t> withHeader(std::vector<uint8_t> raw, void (*change)(CaptureRawImageHeader&)) {
    CaptureRawImageHeader h;
    std::memcpy(&h, raw.data(), sizeof(h));
    change(h);
    std::memcpy(raw.data(), &h, sizeof(h));
    return raw;
}

std::vector<BadPayload> badPayloads() {
    // The odd size makes the limits tight: a stride of 32 is one below the width, and 16 scanlines
    // are one below the height. A stride of 33 fits the luma row but not the 34 bytes of
    // interleaved chroma.
    const std::vector<uint8_t> good = makeRawPicture(kCaptureRawNV12, 33, 17);
    std::vector<uint8_t> cut = good;
    // The header stays valid and the data ends one byte early, so the size check has to count the
    // last chroma row too.
    cut.pop_back();
    const std::string jpeg = encode(16, 16);
    return {
        // a JPEG start and nothing more, and a JPEG without its end
        {"jpeg_start_only", {0xFF, 0xD8, 0xFF}},
        {"jpeg_without_end_of_image", std::vector<uint8_t>(jpeg.begin(), jpeg.end() - 2)},
        {"empty", {}},
        {"shorter_than_a_header", std::vector<uint8_t>(10, 0x11)},
        {"bad_magic", withHeader(good, [](CaptureRawImageHeader& h) { h.magic = 0x12345678; })},
        {"unknown_format", withHeader(good, [](CaptureRawImageHeader& h) { h.format = 7; })},
        {"zero_width", withHeader(good, [](CaptureRawImageHeader& h) { h.width = 0; })},
        {"too_large", withHeader(good, [](CaptureRawImageHeader& h) { h.width = 70000; })},
        {"stride_below_width", withHeader(good, [](CaptureRawImageHeader& h) { h.stride = 32; })},
        // 33 pixels need 17 chroma pairs: 34 bytes per interleaved row
        {"stride_too_short_for_chroma", withHeader(good, [](CaptureRawImageHeader& h) { h.stride = 33; })},
        {"scanlines_below_height", withHeader(good, [](CaptureRawImageHeader& h) { h.scanlines = 16; })},
        {"quality_out_of_range", withHeader(good, [](CaptureRawImageHeader& h) { h.quality = 101; })},
        {"planes_cut_short", cut},
    };
}

TEST(PostProcessImagesTest, RefusesBadPayloadsWritesNothingAndStillGivesTheBufferBack) {
    // The reference is not const because describe takes a mutable payload. The returned vector
    // lives until the loop ends.
    for (BadPayload& c : badPayloads()) {
        SCOPED_TRACE(c.name);
        android::log::LogCapture log;
        std::ostringstream out;
        Returned returned;
        EXPECT_EQ(postProcess(c.payload, &out, &returned), android::BAD_VALUE);
        // A refusal must come before the first byte is written, or the caller would be left with
        // part of a picture.
        EXPECT_TRUE(out.str().empty());
        EXPECT_EQ(returned.calls, 1);
        // Each refusal must leave at least one log line naming the function. The wording of the
        // reason is left open.
        EXPECT_GE(log.countContaining("PostProcessImages"), 1u);
    }
}

TEST(PostProcessImagesTest, NullStreamAndFailingStreamAreReported) {
    std::vector<uint8_t> raw = makeRawPicture(kCaptureRawI420, 32, 16);
    Returned returned;
    EXPECT_EQ(postProcess(raw, nullptr, &returned), android::BAD_VALUE);
    // A missing stream is no excuse for keeping the buffer.
    EXPECT_EQ(returned.calls, 1);

    // Opening a file in a folder that does not exist puts the stream in a failed state, so every
    // write to it fails.
    std::ofstream broken("/nonexistent-folder/x.jpg");
    ASSERT_FALSE(broken.is_open());
    // Unlike the null stream, this accepts any error code.
    EXPECT_NE(postProcess(raw, &broken, &returned), android::OK);
    // The same record is used for both calls, so 2 means one return for each.
    EXPECT_EQ(returned.calls, 2);
}

// --- AddExifInfoToJpegStream -----------------------------------------------------

android::CameraMetadata frameResult(int64_t timestampNs, int64_t exposureNs, int32_t iso, int32_t compensation,
                                    uint8_t awb) {
    // Holds one value per entry and no compensation step, aperture or focal length. Tests that
    // need those add them afterwards.
    android::CameraMetadata m;
    m.update(ANDROID_SENSOR_TIMESTAMP, &timestampNs, 1);
    m.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposureNs, 1);
    m.update(ANDROID_SENSOR_SENSITIVITY, &iso, 1);
    m.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &compensation, 1);
    m.update(ANDROID_CONTROL_AWB_MODE, &awb, 1);
    return m;
}

class ExifTest : public ::testing::Test {
protected:
    // Runs AddExifInfoToJpegStream from `jpeg` into a file; its status.
    int addExif(const std::string& jpeg, android::CameraMetadata& result, int width, int height,
                const std::string& name = "pano.jpg") {
        std::istringstream in(jpeg);
        // Truncating matters when a test writes the same name twice. Binary mode keeps the JPEG
        // bytes as they are.
        std::ofstream out(dir.file(name), std::ios::binary | std::ios::trunc);
        const int status = AddExifInfoToJpegStream(&in, result, width, height, &out);
        // Closing flushes the file, so the tools that read it by path see all of it.
        out.close();
        return status;
    }
    std::string path(const std::string& name = "pano.jpg") const { return dir.file(name); }

    // Belongs to the fixture, so files from one test cannot be mistaken for those of another.
    TempDir dir;
};

TEST_F(ExifTest, WritesTheFrameResultAsExifAndThePanoramaAsXmp) {
    // A frame some way in the past, so that its time differs from now.
    const int64_t monoNow = monotonicNowNs();
    // Half the monotonic time, capped at one hour and a quarter second, so the sensor time stays
    // positive soon after boot. With 1000 s on the clock the frame is 500 s old; with ten hours it
    // is 3600.25 s old.
    const int64_t ago = std::min<int64_t>(monoNow / 2, 3600LL * 1000000000LL + 250000000LL);
    const int64_t sensorNs = monoNow - ago;
    // The same age taken from the wall clock. The library gets just the monotonic time and must
    // arrive at this value by itself.
    const int64_t expectedWallNs = realtimeNowNs() - ago;

    // The exposure of 10000000 ns is the 0.01 s expected below. No compensation step is given, so
    // the 3 is read in the default step.
    android::CameraMetadata result = frameResult(sensorNs, 10000000, 400, 3, ANDROID_CONTROL_AWB_MODE_DAYLIGHT);
    const float aperture = 2.0f, focal = 1.8f;
    result.update(ANDROID_LENS_APERTURE, &aperture, 1);
    result.update(ANDROID_LENS_FOCAL_LENGTH, &focal, 1);
    const std::string jpeg = encode(96, 48);
    ASSERT_EQ(addExif(jpeg, result, 96, 48), android::OK);

    // Indexing a missing tag yields an empty string, so an absent tag fails its comparison like a
    // wrong one.
    auto tags = exifTags(path());
    EXPECT_EQ(tags["IFD0:Make"], kCaptureDefaultMake);
    EXPECT_EQ(tags["IFD0:Model"], kCaptureDefaultModel);
    EXPECT_EQ(tags["ExifIFD:ExifVersion"], "0231");
    EXPECT_EQ(tags["ExifIFD:ExifImageWidth"], "96");
    EXPECT_EQ(tags["ExifIFD:ExifImageHeight"], "48");
    EXPECT_EQ(tags["ExifIFD:ExposureTime"], "0.01");
    EXPECT_EQ(tags["ExifIFD:ISO"], "400");
    EXPECT_EQ(tags["ExifIFD:ExposureCompensation"], "1");  // 3 steps of 1/3 EV
    EXPECT_EQ(tags["ExifIFD:WhiteBalance"], "1");          // manual (daylight)
    EXPECT_EQ(tags["ExifIFD:LightSource"], "1");           // daylight
    EXPECT_EQ(tags["ExifIFD:FNumber"], "2");
    EXPECT_EQ(tags["ExifIFD:FocalLength"], "1.8");

    const int64_t taken = parseExifDateTime(tags["ExifIFD:DateTimeOriginal"]);
    ASSERT_GT(taken, 0) << tags["ExifIFD:DateTimeOriginal"];
    // The sub-second tag holds three digits of milliseconds: "250" adds 0.25 s to the whole
    // seconds.
    const double takenSec = taken + std::atoi(tags["ExifIFD:SubSecTimeOriginal"].c_str()) / 1000.0;
    // The two clocks are read one after the other and the tag is cut to milliseconds, so an exact
    // match cannot be asked for. A second is still far below the frame's age on a machine that has
    // been up for a while.
    EXPECT_NEAR(takenSec, expectedWallNs / 1e9, 1.0);
    EXPECT_EQ(tags["ExifIFD:SubSecTimeOriginal"].size(), 3u);
    // An offset such as "+02:00" has six characters.
    EXPECT_EQ(tags["ExifIFD:OffsetTimeOriginal"].size(), 6u) << tags["ExifIFD:OffsetTimeOriginal"];
    EXPECT_EQ(tags["IFD0:ModifyDate"], tags["ExifIFD:DateTimeOriginal"]);

    EXPECT_EQ(tags["XMP-GPano:ProjectionType"], "equirectangular");
    EXPECT_EQ(tags["XMP-GPano:UsePanoramaViewer"], "True");
    // A 96 by 48 picture is already 2:1, so the cropped area equals the full panorama and both
    // offsets are 0.
    EXPECT_EQ(tags["XMP-GPano:CroppedAreaImageWidthPixels"], "96");
    EXPECT_EQ(tags["XMP-GPano:CroppedAreaImageHeightPixels"], "48");
    EXPECT_EQ(tags["XMP-GPano:FullPanoWidthPixels"], "96");
    EXPECT_EQ(tags["XMP-GPano:FullPanoHeightPixels"], "48");
    EXPECT_EQ(tags["XMP-GPano:CroppedAreaLeftPixels"], "0");
    EXPECT_EQ(tags["XMP-GPano:CroppedAreaTopPixels"], "0");
    EXPECT_EQ(tags["XMP-GPano:PoseHeadingDegrees"], "0.0");

    EXPECT_EQ(exifValidationWarnings(path()), "");
    EXPECT_TRUE(ffmpegDecodesCleanly(path()));
    // The picture itself is untouched.
    DecodedPicture before, after;
    ASSERT_TRUE(decodeJpeg(jpeg, &before));
    ASSERT_TRUE(decodeJpeg(readFile(path()), &after));
    // Equal decoded samples show that the scan was carried over and not compressed again, which
    // would shift some values.
    EXPECT_EQ(before.ycc, after.ycc);
}

// The first fields go into the frame result; the last three are the values expected back from the
// file.
struct ExposureCase {
    const char* name;
    int64_t exposureNs;
    int32_t compensation;
    int32_t stepNum, stepDen;  // 0/0: no step in the result
    uint8_t awb;
    double exposureSec;
    double biasEv;
    int whiteBalance;
};

// ExifTest already derives from the gtest Test class, so the parameter comes from the plain
// interface. TestWithParam would bring in a second Test base.
class ExposureValuesTest : public ExifTest, public ::testing::WithParamInterface<ExposureCase> {};

TEST_P(ExposureValuesTest, AreWrittenAsTheResultSays) {
    const ExposureCase& c = GetParam();
    android::CameraMetadata result = frameResult(monotonicNowNs(), c.exposureNs, 100, c.compensation, c.awb);
    // Leaves the entry out altogether when the denominator is 0, which exercises the default step
    // instead of passing an invalid fraction.
    if (c.stepDen != 0) {
        const camera_metadata_rational_t step{c.stepNum, c.stepDen};
        result.update(ANDROID_CONTROL_AE_COMPENSATION_STEP, &step, 1);
    }
    ASSERT_EQ(addExif(encode(64, 32), result, 64, 32), android::OK);
    auto tags = exifTags(path());
    // The tolerance scales with the value, so 1/30 s and 12.5 s are held to the same relative
    // accuracy.
    EXPECT_NEAR(std::atof(tags["ExifIFD:ExposureTime"].c_str()), c.exposureSec, c.exposureSec * 1e-6);
    EXPECT_NEAR(std::atof(tags["ExifIFD:ExposureCompensation"].c_str()), c.biasEv, 1e-6);
    EXPECT_EQ(tags["ExifIFD:WhiteBalance"], std::to_string(c.whiteBalance));
}

// The bias is compensation times step: -3 times 1/2 is -1.5 EV, and 6 times 1/6 is 1 EV. The long
// exposure of 12500000000 ns does not fit in 32 bits, so a narrowed value would show. Automatic
// white balance is written as 0, the shade preset as 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExposureValuesTest,
    ::testing::Values(ExposureCase{"thirtieth_auto", 33333333, 0, 0, 0, ANDROID_CONTROL_AWB_MODE_AUTO, 0.033333333, 0, 0},
                      ExposureCase{"negative_half_steps", 2000000, -3, 1, 2, ANDROID_CONTROL_AWB_MODE_SHADE, 0.002,
                                   -1.5, 1},
                      ExposureCase{"long_exposure", 12500000000, 6, 1, 6, ANDROID_CONTROL_AWB_MODE_AUTO, 12.5, 1,
                                   0}),
    [](const ::testing::TestParamInfo<ExposureCase>& info) { return std::string(info.param.name); });

TEST_F(ExifTest, AnEmptyResultStillGivesAValidJpegWithSizeTagsAndXmp) {
    android::CameraMetadata empty;
    ASSERT_EQ(addExif(encode(64, 32), empty, 64, 32), android::OK);
    auto tags = exifTags(path());
    // The size comes from the arguments, so it is there even when the frame result has nothing to
    // give.
    EXPECT_EQ(tags["ExifIFD:ExifImageWidth"], "64");
    EXPECT_EQ(tags["ExifIFD:ExifImageHeight"], "32");
    EXPECT_EQ(tags["ExifIFD:ExifVersion"], "0231");
    EXPECT_EQ(tags["IFD0:Make"], kCaptureDefaultMake);
    EXPECT_EQ(tags["XMP-GPano:ProjectionType"], "equirectangular");
    // Uses count because indexing would return an empty string for an absent tag and could not
    // tell it from an empty one.
    EXPECT_EQ(tags.count("ExifIFD:DateTimeOriginal"), 0u);
    EXPECT_EQ(tags.count("ExifIFD:ExposureTime"), 0u);
    EXPECT_EQ(tags.count("ExifIFD:ISO"), 0u);
    EXPECT_EQ(exifValidationWarnings(path()), "");
    EXPECT_TRUE(ffmpegDecodesCleanly(path()));
}

TEST_F(ExifTest, ATimestampTooLateForTheWallClockGivesNoTimeAndTheRestOfTheExif) {
    // Adding the realtime offset to this sensor time would overflow.
    android::CameraMetadata result = frameResult(9151315413476966271LL, 10000000, 200, 0, ANDROID_CONTROL_AWB_MODE_AUTO);
    ASSERT_EQ(addExif(encode(64, 32), result, 64, 32), android::OK);
    auto tags = exifTags(path());
    // All the time tags go together: a date without its fraction, or a modify date alone, would
    // fail here.
    EXPECT_EQ(tags.count("ExifIFD:DateTimeOriginal"), 0u);
    EXPECT_EQ(tags.count("ExifIFD:SubSecTimeOriginal"), 0u);
    EXPECT_EQ(tags.count("IFD0:ModifyDate"), 0u);
    EXPECT_EQ(tags["ExifIFD:ISO"], "200");
    EXPECT_EQ(tags["ExifIFD:ExposureTime"], "0.01");
    EXPECT_EQ(exifValidationWarnings(path()), "");
    EXPECT_TRUE(ffmpegDecodesCleanly(path()));
}

// The second row holds the expected placement: the size of the full panorama and the picture's
// offset within it.
struct PanoCase {
    int width, height;
    int fullWidth, fullHeight, left, top;
};

class PanoramaXmpTest : public ExifTest, public ::testing::WithParamInterface<PanoCase> {};

TEST_P(PanoramaXmpTest, PlacesThePictureInTheFullPanorama) {
    const PanoCase& c = GetParam();
    android::CameraMetadata empty;
    ASSERT_EQ(addExif(encode(c.width, c.height), empty, c.width, c.height), android::OK);
    auto tags = exifTags(path());
    EXPECT_EQ(tags["XMP-GPano:CroppedAreaImageWidthPixels"], std::to_string(c.width));
    EXPECT_EQ(tags["XMP-GPano:CroppedAreaImageHeightPixels"], std::to_string(c.height));
    EXPECT_EQ(tags["XMP-GPano:FullPanoWidthPixels"], std::to_string(c.fullWidth));
    EXPECT_EQ(tags["XMP-GPano:FullPanoHeightPixels"], std::to_string(c.fullHeight));
    EXPECT_EQ(tags["XMP-GPano:CroppedAreaLeftPixels"], std::to_string(c.left));
    EXPECT_EQ(tags["XMP-GPano:CroppedAreaTopPixels"], std::to_string(c.top));
}

// The expected sphere is the smallest 2:1 area holding the picture, which sits in its centre. For
// 128 by 32 that is 128 by 64 with (64 - 32) / 2 = 16 rows above. For 48 by 48 the height decides:
// 96 by 48, with (96 - 48) / 2 = 24 columns to the left.
INSTANTIATE_TEST_SUITE_P(Sizes, PanoramaXmpTest,
                         ::testing::Values(PanoCase{128, 64, 128, 64, 0, 0},    // full sphere
                                           PanoCase{128, 32, 128, 64, 0, 16},   // band about the horizon
                                           PanoCase{48, 48, 96, 48, 24, 0}));   // narrower than the circle

TEST_F(ExifTest, ReplacesExifAndXmpAlreadyInTheStream) {
    // The two results differ in exposure and ISO, so the tags tell which call wrote them.
    android::CameraMetadata first = frameResult(monotonicNowNs(), 1000000, 100, 0, ANDROID_CONTROL_AWB_MODE_AUTO);
    ASSERT_EQ(addExif(encode(64, 32), first, 64, 32, "first.jpg"), android::OK);
    android::CameraMetadata second = frameResult(monotonicNowNs(), 2000000, 800, 0, ANDROID_CONTROL_AWB_MODE_AUTO);
    ASSERT_EQ(addExif(readFile(path("first.jpg")), second, 64, 32), android::OK);

    const std::string bytes = readFile(path());
    size_t exifBlocks = 0, xmpBlocks = 0;
    // The explicit length of 6 keeps the two zero bytes, at which a plain literal would end.
    // Stepping on by one after a match lets the search find the next block.
    for (size_t at = 0; (at = bytes.find(std::string("Exif\0\0", 6), at)) != std::string::npos; ++at) ++exifBlocks;
    for (size_t at = 0; (at = bytes.find("http://ns.adobe.com/xap/1.0/", at)) != std::string::npos; ++at) ++xmpBlocks;
    EXPECT_EQ(exifBlocks, 1u);
    EXPECT_EQ(xmpBlocks, 1u);
    auto tags = exifTags(path());
    // The count alone could be met by keeping the old block; 800 shows that the second result's
    // block is the one that stayed.
    EXPECT_EQ(tags["ExifIFD:ISO"], "800");
    EXPECT_EQ(exifValidationWarnings(path()), "");
}

TEST_F(ExifTest, MakeAndModelAreTheHostsOnceSet) {
    // The setting outlasts the call and applies to later pictures, not to one stream.
    SetCaptureImageMakeModel("Acme Optics", "Pano One");
    android::CameraMetadata empty;
    ASSERT_EQ(addExif(encode(64, 32), empty, 64, 32), android::OK);
    auto tags = exifTags(path());
    EXPECT_EQ(tags["IFD0:Make"], "Acme Optics");
    EXPECT_EQ(tags["IFD0:Model"], "Pano One");

    // Null brings back the defaults. It also keeps this test's names out of other tests in the
    // same process that expect the default make and model.
    SetCaptureImageMakeModel(nullptr, nullptr);
    ASSERT_EQ(addExif(encode(64, 32), empty, 64, 32), android::OK);
    tags = exifTags(path());
    EXPECT_EQ(tags["IFD0:Make"], kCaptureDefaultMake);
    EXPECT_EQ(tags["IFD0:Model"], kCaptureDefaultModel);
}

TEST_F(ExifTest, RefusesInputThatIsNotACompleteJpegAndWritesNothing) {
    const std::string jpeg = encode(64, 32);
    // FF DA is the JPEG marker that starts the scan. Cutting there leaves the header segments
    // without any picture data.
    const size_t sos = jpeg.find("\xFF\xDA");
    // Must be fatal: cutting at npos would keep the whole JPEG and turn the no_scan case into a
    // valid input.
    ASSERT_NE(sos, std::string::npos);
    struct Case {
        const char* name;
        std::string input;
        int width, height;
    } cases[] = {
        {"empty", "", 64, 32},
        {"text", "this is not a picture", 64, 32},
        {"no_scan", jpeg.substr(0, sos), 64, 32},
        {"truncated_scan", jpeg.substr(0, jpeg.size() - 40), 64, 32},
        {"segment_past_the_end", jpeg.substr(0, 30), 64, 32},
        {"zero_width", jpeg, 0, 32},
        {"negative_height", jpeg, 64, -1},
    };
    // The last two cases pass a good JPEG with an impossible size, so the size has to be checked
    // apart from the stream.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        android::log::LogCapture log;
        android::CameraMetadata empty;
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(AddExifInfoToJpegStream(&in, empty, c.width, c.height, &out), android::BAD_VALUE);
        // Even the JPEG that breaks off inside its scan leaves no output, so the input must be
        // checked to its end before writing starts.
        EXPECT_TRUE(out.str().empty());
        EXPECT_GE(log.countContaining("AddExifInfoToJpegStream"), 1u);
    }
    android::CameraMetadata empty;
    std::istringstream in(jpeg);
    std::ostringstream out;
    // The first call never gets the input stream, so the second has the whole JPEG before it and
    // can fail on the null output alone.
    EXPECT_EQ(AddExifInfoToJpegStream(nullptr, empty, 64, 32, &out), android::BAD_VALUE);
    EXPECT_EQ(AddExifInfoToJpegStream(&in, empty, 64, 32, nullptr), android::BAD_VALUE);
}

TEST_F(ExifTest, AnOutputThatCannotBeWrittenIsReported) {
    android::CameraMetadata empty;
    std::istringstream in(encode(64, 32));
    // The parent folder was never created, so the stream is already in a failed state when it is
    // handed over.
    std::ofstream out(dir.file("missing-folder/pano.jpg"));
    ASSERT_FALSE(out.is_open());
    // The input is valid here, so the error can come from the output alone.
    EXPECT_EQ(AddExifInfoToJpegStream(&in, empty, 64, 32, &out), android::BAD_VALUE);
}

}  // namespace
}  // namespace vrtest
