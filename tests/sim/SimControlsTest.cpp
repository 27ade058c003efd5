// The simulated camera's results and pictures follow its controls: ISO,
// exposure time and white balance in the result, the picture and its EXIF.
#include <gtest/gtest.h>

#include <capture/CaptureImage.h>

#include <chrono>
#include <thread>
#include <algorithm>
#include <future>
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

// One picture of the camera with its still-capture result and raw payload.
struct TakenPicture {
    // Stays lent by the camera after the capture; whoever takes the picture has to hand it back
    // with ReturnImageCaptureBuffer.
    BufferDescriptor buffer{};
    MetaData meta{};
    std::vector<uint8_t> bytes;
    // Stays empty if no result with the picture's timestamp was found.
    CameraMetadata result;
    double meanY = 0, meanU = 0, meanV = 0;
};

// Sets the controls, takes one picture and waits for both the picture and its result. Problems are
// reported with EXPECT, as ASSERT can't be used in a function that returns a value.
TakenPicture takePicture(SimCamera& cam, int64_t isoMode, int64_t exposureNs, uint8_t awb) {
    constexpr uint32_t kW = 640, kH = 320;
    Recorder& rec = cam.recorder();
    CameraMetadata params;
    // Starts from the current parameters, so that only the four controls below change from one
    // picture to the next.
    EXPECT_EQ(android::OK, rec.GetCameraParam(cam.cameraId(), params));
    const uint8_t aeOff = ANDROID_CONTROL_AE_MODE_OFF;
    params.update(0x80060000u, &isoMode, 1);
    // With automatic exposure on, the camera would choose its own exposure time and ignore the one
    // set below.
    params.update(ANDROID_CONTROL_AE_MODE, &aeOff, 1);
    params.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposureNs, 1);
    params.update(ANDROID_CONTROL_AWB_MODE, &awb, 1);
    EXPECT_EQ(android::OK, rec.SetCameraParam(cam.cameraId(), params));
    std::promise<TakenPicture> taken;
    EXPECT_EQ(android::OK, rec.CaptureImage(cam.cameraId(), ImageParam{kW, kH, 90, 1}, 1, {params},
                                            [&](uint32_t, uint32_t, BufferDescriptor buffer, MetaData meta) {
                                                // The bytes are copied inside the callback, so the
                                                // means and later comparisons don't depend on the
                                                // buffer once it has been returned.
                                                const auto* p = static_cast<const uint8_t*>(buffer.data);
                                                // A promise takes one value only, which fits the
                                                // single image requested.
                                                taken.set_value({buffer, meta, {p, p + buffer.size}, {}, 0, 0, 0});
                                            }));
    auto future = taken.get_future();
    EXPECT_EQ(std::future_status::ready, future.wait_for(5s));
    TakenPicture pic = future.get();
    // The result arrives separately from the picture and may come later. The sensor timestamp in
    // nanoseconds is what links the two.
    EXPECT_TRUE(cam.results().waitFor(
        [&](const auto& e) {
            return std::any_of(e.begin(), e.end(), [&](const auto& r) {
                return r.timeNs == static_cast<int64_t>(pic.buffer.timestamp);
            });
        },
        2s));
    for (const auto& r : cam.results().snapshot()) {
        if (r.timeNs == static_cast<int64_t>(pic.buffer.timestamp)) pic.result = r.meta;
    }
    // After the header come a full Y plane and quarter-size U and V planes: 640 * 320 = 204800
    // bytes, then 51200 and 51200.
    const size_t header = sizeof(CaptureRawImageHeader), luma = kW * kH, chroma = luma / 4;
    const uint8_t* y = pic.bytes.data() + header;
    for (size_t i = 0; i < luma; ++i) pic.meanY += y[i];
    for (size_t i = 0; i < chroma; ++i) {
        pic.meanU += y[luma + i];
        pic.meanV += y[luma + chroma + i];
    }
    pic.meanY /= luma;
    pic.meanU /= chroma;
    pic.meanV /= chroma;
    return pic;
}

TEST(SimCapture, PicturesFollowIsoExposureTimeAndWhiteBalanceIntoTheirExif) {
    SimCamera cam;
    vrtest::TempDir dir;
    // ISO 800 (vendor mode 5), 1/100 s, daylight.
    TakenPicture pic = takePicture(cam, 5, 10000000, ANDROID_CONTROL_AWB_MODE_DAYLIGHT);
    EXPECT_EQ(800, i32(pic.result, ANDROID_SENSOR_SENSITIVITY));
    EXPECT_EQ(10000000, i64(pic.result, ANDROID_SENSOR_EXPOSURE_TIME));
    EXPECT_EQ(ANDROID_CONTROL_AWB_MODE_DAYLIGHT, u8(pic.result, ANDROID_CONTROL_AWB_MODE));
    std::stringstream jpeg, withExif;
    // The callback hands the buffer back to the camera, which is why pic is not among the pictures
    // returned at the end.
    ASSERT_EQ(0, PostProcessImages(
                     cam.cameraId(), pic.buffer, pic.meta,
                     [&](uint32_t id, BufferDescriptor b) { cam.recorder().ReturnImageCaptureBuffer(id, b); }, &jpeg));
    // Needs the finished JPEG from the step before, and takes the exposure values from the capture
    // result, not from the requested parameters.
    ASSERT_EQ(0, AddExifInfoToJpegStream(&jpeg, pic.result, 640, 320, &withExif));
    const std::string path = dir.file("pano.jpg");
    vrtest::writeFile(path, withExif.str());
    // The three -s options leave bare values, one a line in the order asked for. The 10000000 ns
    // set above must read as 1/100.
    const auto exif = vrtest::runCommand("exiftool -s -s -s -ISO -ExposureTime -WhiteBalance -LightSource '" + path + "'");
    EXPECT_EQ("800\n1/100\nManual\nDaylight\n", exif.output);

    // Brightness follows ISO x exposure time; the white balance tints.
    TakenPicture dim = takePicture(cam, 2, 10000000, ANDROID_CONTROL_AWB_MODE_DAYLIGHT);         // ISO 100
    // Differs from the first picture in white balance alone, so a change of colour can only come
    // from that.
    TakenPicture warmLight = takePicture(cam, 5, 10000000, ANDROID_CONTROL_AWB_MODE_INCANDESCENT);  // ISO 800
    EXPECT_GT(pic.meanY, dim.meanY + 40) << "ISO 800 " << pic.meanY << ", ISO 100 " << dim.meanY;
    // Correcting for warm lamp light pushes daylight towards blue, which means U rises and V
    // falls.
    EXPECT_GT(warmLight.meanU, pic.meanU + 8) << "incandescent turns a daylight scene blue";
    EXPECT_LT(warmLight.meanV, pic.meanV - 8);
    // White balance may move the colour but has to leave the brightness nearly as it was.
    EXPECT_NEAR(warmLight.meanY, pic.meanY, 2.0);
    for (TakenPicture* p : {&dim, &warmLight}) cam.recorder().ReturnImageCaptureBuffer(cam.cameraId(), p->buffer);
}

}  // namespace
