// Still capture through the camera object: pictures delivered on the
// recorder's capture thread, their frame results on its result thread.
#include <gtest/gtest.h>

#include <VRCamera.h>
#include <capture/CaptureImage.h>
#include <log/log_capture.h>
#include <utils/Errors.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CaptureTestUtil.h"
#include "FakeRecorderService.h"
#include "TempDir.h"

namespace tovrel {
namespace camera {

// Reads the camera object's private members for these tests.
class VRCameraTestPeer {
public:
    // Holds a reference, so the camera has to outlive the peer; TearDown resets the peer first.
    explicit VRCameraTestPeer(VRCamera& c) : cam(c) {}
    uint32_t multiCamId() const { return cam.m_current_mutilcam_id; }
    // Takes the camera's own mutex, since results are stored from another thread. The count shows
    // whether a picture took its frame's result or left it there.
    size_t captureResultCount() {
        std::lock_guard<std::mutex> l(cam.mResultMutex);
        return cam.mCaptureResults.size();
    }

private:
    VRCamera& cam;
};

}  // namespace camera
}  // namespace tovrel

namespace vrtest {
namespace {

using namespace std::chrono_literals;
using tovrel::camera::VRCamera;

constexpr uint32_t kCameraId = 7;
constexpr int kWidth = 96;
constexpr int kHeight = 48;
// About a thirtieth of a second, the distance between a frame and its neighbours in these tests.
constexpr int64_t kFrameNs = 33333333;

// What reached one completion callback.
struct Done {
    std::string path;
    bool ok;
    bool fileClosed;   // no descriptor of this process held the file
    bool fileComplete; // the file ended with the end-of-image marker
};

// Collects what the completion callbacks report. The callback captures `this`, so an instance has
// to outlive each delivery that can still reach it. The file is examined inside the callback, not
// afterwards, because that is the moment at which it has to be complete and closed.
class Completions {
public:
    std::function<void(android::String8, bool)> callback() {
        return [this](android::String8 path, bool ok) {
            const std::string p(path.c_str());
            const std::string bytes = readFile(p);
            // A JPEG stream ends with the bytes FF D9, so a file cut short or still being written
            // fails this.
            const bool complete = bytes.size() > 2 && bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") == 0;
            std::lock_guard<std::mutex> l(mLock);
            // fileOpenInProcess is also false for a path that doesn't exist, so fileClosed says
            // something only about a picture that was written.
            mDone.push_back({p, ok, !fileOpenInProcess(p), complete});
        };
    }
    std::vector<Done> all() const {
        std::lock_guard<std::mutex> l(mLock);
        return mDone;
    }

private:
    mutable std::mutex mLock;
    std::vector<Done> mDone;
};

// Builds one frame's result. The parameter types follow the types of the tags, because
// CameraMetadata::update refuses data of another type. Compensation counts steps, not EV: the 3
// used below is read back from the EXIF block as 1.
android::CameraMetadata stillResult(int64_t timestampNs, int32_t iso, int64_t exposureNs, int32_t compensation,
                                    uint8_t awb, uint8_t intent = ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE) {
    android::CameraMetadata m;
    m.update(ANDROID_SENSOR_TIMESTAMP, &timestampNs, 1);
    m.update(ANDROID_CONTROL_CAPTURE_INTENT, &intent, 1);
    m.update(ANDROID_SENSOR_SENSITIVITY, &iso, 1);
    m.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposureNs, 1);
    m.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &compensation, 1);
    m.update(ANDROID_CONTROL_AWB_MODE, &awb, 1);
    return m;
}

class StillCaptureTest : public ::testing::Test {
protected:
    // The camera id is set before the camera starts, and clearing the calls afterwards leaves just
    // those a test causes itself. No calibration file is written, so the dewarp can't be prepared
    // for 96x48, but the camera keeps the size all the same.
    void SetUp() override {
        service = FakeRecorderService::install();
        service->setMultiCameraId(kCameraId);
        camera = std::make_unique<VRCamera>();
        peer = std::make_unique<tovrel::camera::VRCameraTestPeer>(*camera);
        camera->setCaptureParams(kWidth, kHeight);
        ASSERT_EQ(camera->startCamera(), android::OK);
        service->clearCalls();
        // A frame well in the past on the sensor clock.
        frameNs = monotonicNowNs() / 2;
    }
    // The peer refers to the camera and goes before it, and the camera is destroyed while the fake
    // service is still installed.
    void TearDown() override {
        peer.reset();
        camera.reset();
        service->uninstall();
    }

    // Lends an unpadded full-range I420 picture. The camera has to give the buffer back, which the
    // tests check through outstandingBuffers.
    qmmf::BufferDescriptor picture(int64_t timestampNs) {
        return service->lendBuffer(makeRawPicture(kCaptureRawI420, kWidth, kHeight), static_cast<uint64_t>(timestampNs));
    }
    // sensor_timestamp carries the frame's time in nanoseconds, the same value its result has;
    // fields not set here stay zero.
    qmmf::recorder::MetaData metaFor(int64_t timestampNs) {
        qmmf::recorder::MetaData m{};
        m.camera_id = kCameraId;
        m.sensor_timestamp = timestampNs;
        return m;
    }
    // `request` is the zero-based index among the accepted capture requests. The future becomes
    // ready when the delivery is over, so a test can observe a picture that is still waiting.
    // `cameraId` changes the delivery alone: the metadata keeps kCameraId.
    std::future<void> deliverPicture(size_t request, int64_t timestampNs, uint32_t cameraId = kCameraId) {
        return service->deliverCapture(request, cameraId, picture(timestampNs), metaFor(timestampNs));
    }
    // A whole JPEG that passes through post-processing, delivered while the
    // picture size is wider than JPEG allows, so that adding the EXIF block
    // is refused.
    std::future<void> deliverPictureWhoseExifIsRefused(size_t request, int64_t timestampNs) {
        // JPEG stores width in 16 bits, so 70000 is beyond its maximum of 65535. The size is not
        // put back afterwards, so a test should take its good pictures before calling this.
        camera->setCaptureParams(70000, kHeight);
        std::vector<uint8_t> raw = makeRawPicture(kCaptureRawI420, kWidth, kHeight);
        qmmf::BufferDescriptor rawBuffer{};
        // The descriptor just points into `raw`, which therefore has to live until
        // PostProcessImages has returned.
        rawBuffer.data = raw.data();
        rawBuffer.size = static_cast<uint32_t>(raw.size());
        std::ostringstream jpeg;
        // Runs post-processing directly to get a real JPEG, which is then lent as the capture
        // buffer. The delivery thus gets past encoding and fails at the EXIF step.
        EXPECT_EQ(PostProcessImages(kCameraId, rawBuffer, {}, nullptr, &jpeg), 0);
        const std::string whole = jpeg.str();
        qmmf::BufferDescriptor buffer =
            service->lendBuffer(std::vector<uint8_t>(whole.begin(), whole.end()), static_cast<uint64_t>(timestampNs));
        return service->deliverCapture(request, kCameraId, buffer, metaFor(timestampNs));
    }
    // Sorted because directory_iterator gives no fixed order. Listing the whole folder also
    // reveals temporary files left beside the picture.
    static std::vector<std::string> filesIn(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The frame's own result and those of its neighbours, with other values.
    void deliverResultsAround(int64_t ts, int32_t iso) {
        // The neighbours differ from the middle result in ISO, exposure, compensation and white
        // balance, so a picture matched to the wrong frame fails in expectOwnFrame. The picture
        // takes the middle one, and the other two stay stored.
        service->deliverResultAndWait(stillResult(ts - kFrameNs, 1600, 40000000, -2, ANDROID_CONTROL_AWB_MODE_SHADE));
        service->deliverResultAndWait(stillResult(ts, iso, 10000000, 3, ANDROID_CONTROL_AWB_MODE_DAYLIGHT));
        service->deliverResultAndWait(stillResult(ts + kFrameNs, 3200, 50000000, -1, ANDROID_CONTROL_AWB_MODE_AUTO));
    }
    // Checks a file against the middle result of deliverResultsAround, so it fits just those
    // pictures. The fixed values come from there: 10000000 ns is 0.01 s, 3 steps are 1 EV, and
    // daylight gives manual white balance with light source 1. The ISO is passed in because tests
    // vary it to tell pictures apart.
    void expectOwnFrame(const std::string& path, int64_t ts, int32_t iso) {
        // Not const, because operator[] is used below: a missing tag reads as an empty string and
        // fails its comparison instead of throwing.
        auto tags = exifTags(path);
        EXPECT_EQ(tags["ExifIFD:ISO"], std::to_string(iso));
        EXPECT_EQ(tags["ExifIFD:ExposureTime"], "0.01");
        EXPECT_EQ(tags["ExifIFD:ExposureCompensation"], "1");
        EXPECT_EQ(tags["ExifIFD:WhiteBalance"], "1");
        EXPECT_EQ(tags["ExifIFD:LightSource"], "1");
        EXPECT_EQ(tags["ExifIFD:ExifImageWidth"], std::to_string(kWidth));
        EXPECT_EQ(tags["ExifIFD:ExifImageHeight"], std::to_string(kHeight));
        EXPECT_EQ(tags["XMP-GPano:ProjectionType"], "equirectangular");
        EXPECT_EQ(tags["XMP-GPano:FullPanoWidthPixels"], std::to_string(kWidth));
        // The frame's own time, not the moment of writing.
        const int64_t expected = (realtimeNowNs() - (monotonicNowNs() - ts)) / 1000000000LL;
        // The frame's age on the monotonic clock is taken off the wall clock: with ts at 500 s and
        // the clock at 1000 s, the picture must be dated 500 s ago. One second of tolerance covers
        // the whole seconds of EXIF and the time between clock readings. A missing date parses to
        // -1 and fails.
        EXPECT_NEAR(static_cast<double>(parseExifDateTime(tags["ExifIFD:DateTimeOriginal"])),
                    static_cast<double>(expected), 1.0)
            << tags["ExifIFD:DateTimeOriginal"];
        EXPECT_EQ(exifValidationWarnings(path), "");
    }
    // Counts the buffers given back under one camera id; each matching call adds 1 through the
    // comparison.
    size_t returnedBuffers(uint32_t cameraId = kCameraId) {
        size_t n = 0;
        for (const auto& c : service->calls("ReturnImageCaptureBuffer")) n += c.camera_id == cameraId;
        return n;
    }

    DeviceRoot root;  // the calibration file is looked up in here
    TempDir dir;
    android::sp<FakeRecorderService> service;
    std::unique_ptr<VRCamera> camera;
    std::unique_ptr<tovrel::camera::VRCameraTestPeer> peer;
    // Callbacks hold a pointer to this member. TearDown destroys the camera before it goes.
    Completions completions;
    // Half of the monotonic clock's reading at SetUp. After 1000 s of uptime the frame is 500 s
    // old, so a date taken at the moment of writing can't pass for the frame's own.
    int64_t frameNs = 0;
};

TEST_F(StillCaptureTest, OnACameraThatIsNotStartedNothingIsAsked) {
    // A second camera, because SetUp has already started the fixture's own. The calls are cleared
    // after it is built, so the list must stay empty through takeCapture itself.
    VRCamera idle;
    service->clearCalls();
    android::log::LogCapture log;
    EXPECT_EQ(idle.takeCapture(android::String8(dir.file("a.jpg").c_str()), completions.callback(), 1),
              android::NO_INIT);
    EXPECT_TRUE(service->calls().empty());
    EXPECT_EQ(log.countContaining("not started"), 1u);
}

TEST_F(StillCaptureTest, TheRequestCarriesTheCaptureParamsAndTheDefaultSettings) {
    android::CameraMetadata defaults;
    // 90 differs from the camera's own quality of 95, so the checks can tell the two apart: the
    // image parameters must carry 95 while the default settings are passed on unchanged.
    const uint8_t quality = 90;
    defaults.update(ANDROID_JPEG_QUALITY, &quality, 1);
    service->setDefaultCaptureParams(defaults);

    ASSERT_EQ(camera->takeCapture(android::String8(dir.file("a.jpg").c_str()), completions.callback(), 3),
              android::OK);
    // The defaults have to be fetched first, since they are part of the capture request.
    ASSERT_EQ(service->ops(), (std::vector<std::string>{"GetDefaultCaptureParam", "CaptureImage"}));
    EXPECT_EQ(service->calls()[0].camera_id, kCameraId);
    const RecorderCall capture = service->calls("CaptureImage")[0];
    EXPECT_EQ(capture.camera_id, kCameraId);
    EXPECT_EQ(capture.image_param.width, static_cast<uint32_t>(kWidth));
    EXPECT_EQ(capture.image_param.height, static_cast<uint32_t>(kHeight));
    EXPECT_EQ(capture.image_param.quality, 95u);
    EXPECT_EQ(capture.image_param.image_format, 1u);
    EXPECT_EQ(capture.num_images, 3u);
    ASSERT_EQ(capture.capture_meta.size(), 1u);
    EXPECT_EQ(capture.capture_meta[0], defaults);
    // takeCapture returns once the request is accepted; completions come with the pictures.
    EXPECT_TRUE(completions.all().empty());
}

TEST_F(StillCaptureTest, FailingRecorderStepsAreReturnedAndNoPictureFollows) {
    struct Case {
        const char* op;
        android::status_t status;
        // The calls expected up to the failure. When fetching the defaults fails, CaptureImage
        // must not be reached.
        std::vector<std::string> ops;
    } cases[] = {
        {"GetDefaultCaptureParam", -5, {"GetDefaultCaptureParam"}},
        {"CaptureImage", -32, {"GetDefaultCaptureParam", "CaptureImage"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        service->clearCalls();
        service->setStatus(c.op, c.status);
        EXPECT_EQ(camera->takeCapture(android::String8(dir.file("a.jpg").c_str()), completions.callback(), 1),
                  c.status);
        EXPECT_EQ(service->ops(), c.ops);
        // Without this reset the first step would fail again in the second case and CaptureImage
        // would never be tried.
        service->setStatus(c.op, android::OK);
    }
    EXPECT_EQ(service->captureRequests(), 0u);
    deliverPicture(0, frameNs).get();  // nobody to receive it
    EXPECT_TRUE(completions.all().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.jpg")));
}

TEST_F(StillCaptureTest, APictureCountBelowOneIsRefused) {
    for (int count : {0, -1}) {
        EXPECT_EQ(camera->takeCapture(android::String8(dir.file("a.jpg").c_str()), completions.callback(), count),
                  android::BAD_VALUE);
    }
    // Zero and negative counts are refused before the service is asked for anything, the default
    // settings included.
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(StillCaptureTest, APictureGetsItsOwnFramesResultWhenTheResultCameFirst) {
    const std::string path = dir.file("pano.jpg");
    ASSERT_EQ(camera->takeCapture(android::String8(path.c_str()), completions.callback(), 1), android::OK);
    // The result is already stored when the picture comes, so the delivery below has to finish
    // without using up the result timeout.
    deliverResultsAround(frameNs, 400);
    ASSERT_EQ(deliverPicture(0, frameNs).wait_for(2s), std::future_status::ready);  // no waiting

    const auto done = completions.all();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].path, path);
    EXPECT_TRUE(done[0].ok);
    EXPECT_TRUE(done[0].fileClosed);
    EXPECT_TRUE(done[0].fileComplete);
    expectOwnFrame(path, frameNs, 400);
    EXPECT_TRUE(ffmpegDecodesCleanly(path));
    EXPECT_EQ(returnedBuffers(), 1u);
    EXPECT_EQ(service->outstandingBuffers(), 0u);
    // Three results arrived and the picture took the one with its own timestamp.
    EXPECT_EQ(peer->captureResultCount(), 2u);  // the neighbours stay
}

TEST_F(StillCaptureTest, APictureWaitsForItsFramesResultArrivingLater) {
    const std::string path = dir.file("pano.jpg");
    ASSERT_EQ(camera->takeCapture(android::String8(path.c_str()), completions.callback(), 1), android::OK);
    std::future<void> delivered = deliverPicture(0, frameNs);
    // The timeout has to stay well above these 200 ms, or the picture would be finished without
    // its result and this check would fail.
    EXPECT_EQ(delivered.wait_for(200ms), std::future_status::timeout);  // waiting for the result
    EXPECT_TRUE(completions.all().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    // The buffer goes back before the wait begins, so a late result doesn't keep the recorder
    // short of buffers.
    EXPECT_EQ(returnedBuffers(), 1u);  // the picture is already encoded and given back

    // The earlier neighbour arrives first and must not end the wait; its ISO of 1600 would show up
    // in the file.
    deliverResultsAround(frameNs, 640);
    ASSERT_EQ(delivered.wait_for(2s), std::future_status::ready);
    const auto done = completions.all();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].ok);
    EXPECT_TRUE(done[0].fileClosed);
    EXPECT_TRUE(done[0].fileComplete);
    expectOwnFrame(path, frameNs, 640);
}

// One request for two pictures: both are delivered to request 0 and the callback runs once for
// each, with the same path.
TEST_F(StillCaptureTest, TwoPicturesOfOneRequestReplaceEachOtherAtThePath) {
    const std::string path = dir.file("pano.jpg");
    ASSERT_EQ(camera->takeCapture(android::String8(path.c_str()), completions.callback(), 2), android::OK);
    // Five frames on, so the two groups of results don't overlap: offsets -1, 0, 1 and 4, 5, 6.
    const int64_t second = frameNs + 5 * kFrameNs;
    deliverResultsAround(frameNs, 100);
    deliverPicture(0, frameNs).get();
    // Has to be read now, because the second picture replaces this file.
    EXPECT_EQ(exifTags(path)["ExifIFD:ISO"], "100");
    deliverResultsAround(second, 800);
    deliverPicture(0, second).get();

    const auto done = completions.all();
    ASSERT_EQ(done.size(), 2u);
    for (const Done& d : done) {
        EXPECT_EQ(d.path, path);
        EXPECT_TRUE(d.ok);
    }
    expectOwnFrame(path, second, 800);
    EXPECT_EQ(service->outstandingBuffers(), 0u);
}

TEST_F(StillCaptureTest, SeveralRequestsCanBeOutstanding) {
    const std::string first = dir.file("first.jpg"), second = dir.file("second.jpg");
    // These locals are gone before the camera is, so both deliveries must have finished before the
    // test ends.
    Completions firstDone, secondDone;
    ASSERT_EQ(camera->takeCapture(android::String8(first.c_str()), firstDone.callback(), 1), android::OK);
    ASSERT_EQ(camera->takeCapture(android::String8(second.c_str()), secondDone.callback(), 1), android::OK);
    // Ten frames apart, so no result delivered for one picture carries the other's timestamp.
    const int64_t later = frameNs + 10 * kFrameNs;
    // The second request's picture comes first and waits; the first's
    // result wakes it only for its own frame.
    std::future<void> b = deliverPicture(1, later);
    std::future<void> a = deliverPicture(0, frameNs);
    deliverResultsAround(frameNs, 200);
    deliverResultsAround(later, 1000);
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);

    ASSERT_EQ(firstDone.all().size(), 1u);
    ASSERT_EQ(secondDone.all().size(), 1u);
    EXPECT_EQ(firstDone.all()[0].path, first);
    EXPECT_EQ(secondDone.all()[0].path, second);
    EXPECT_TRUE(firstDone.all()[0].ok);
    EXPECT_TRUE(secondDone.all()[0].ok);
    expectOwnFrame(first, frameNs, 200);
    expectOwnFrame(second, later, 1000);
}

TEST_F(StillCaptureTest, AnEmptyCompletionCallbackIsSkipped) {
    const std::string path = dir.file("pano.jpg");
    // Calling an empty std::function throws std::bad_function_call, so the camera has to test it
    // before the call. The picture is still written.
    ASSERT_EQ(camera->takeCapture(android::String8(path.c_str()), {}, 1), android::OK);
    deliverResultsAround(frameNs, 400);
    deliverPicture(0, frameNs).get();
    expectOwnFrame(path, frameNs, 400);
}

TEST_F(StillCaptureTest, APictureThatCannotBePostProcessedWritesNothing) {
    const std::string path = dir.file("pano.jpg");
    ASSERT_EQ(camera->takeCapture(android::String8(path.c_str()), completions.callback(), 1), android::OK);
    // 64 equal bytes form neither a raw picture header nor a JPEG stream.
    qmmf::BufferDescriptor garbage = service->lendBuffer(std::vector<uint8_t>(64, 0x5A), frameNs);
    const auto start = std::chrono::steady_clock::now();
    service->deliverCapture(0, kCameraId, garbage, metaFor(frameNs)).get();
    // No result was delivered on purpose. Finishing this fast shows that the failure is found
    // before the wait for one; the check means something just while the result timeout is longer
    // than a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // no wait for a result

    const auto done = completions.all();
    // A failed picture still completes once, with its path and false, so the caller isn't left
    // waiting.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].path, path);
    EXPECT_FALSE(done[0].ok);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(service->outstandingBuffers(), 0u);
}

TEST_F(StillCaptureTest, APictureWhoseExifCannotBeAddedLeavesWhatStoodAtThePath) {
    const std::string path = dir.file("pano.jpg");
    writeFile(path, "an older picture");
    ASSERT_EQ(camera->takeCapture(android::String8(path.c_str()), completions.callback(), 1), android::OK);
    // Delivered ahead so that the picture goes straight on to the EXIF step instead of waiting for
    // a result.
    service->deliverResultAndWait(stillResult(frameNs, 400, 10000000, 0, ANDROID_CONTROL_AWB_MODE_AUTO));
    deliverPictureWhoseExifIsRefused(0, frameNs).get();

    const auto done = completions.all();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].ok);
    EXPECT_EQ(readFile(path), "an older picture");
    // The older content must survive and pano.jpg must be the one entry: a picture that fails late
    // may not leave a partial file in the folder.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"pano.jpg"});  // nothing half-written beside it
    EXPECT_EQ(service->outstandingBuffers(), 0u);
}

TEST_F(StillCaptureTest, AFailedSecondPictureKeepsTheFirst) {
    const std::string path = dir.file("pano.jpg");
    ASSERT_EQ(camera->takeCapture(android::String8(path.c_str()), completions.callback(), 2), android::OK);
    deliverResultsAround(frameNs, 100);
    deliverPicture(0, frameNs).get();
    const int64_t second = frameNs + 5 * kFrameNs;
    // The second frame has its own result with ISO 800, so the ISO of 100 checked below proves
    // that the file is still the first picture.
    deliverResultsAround(second, 800);
    deliverPictureWhoseExifIsRefused(0, second).get();

    const auto done = completions.all();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(done[0].ok);
    EXPECT_TRUE(done[0].fileComplete);
    EXPECT_FALSE(done[1].ok);
    expectOwnFrame(path, frameNs, 100);
    EXPECT_TRUE(ffmpegDecodesCleanly(path));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"pano.jpg"});
}

TEST_F(StillCaptureTest, APictureWhoseBufferTimeIsInMicrosecondsGetsItsOwnFramesResult) {
    const std::string path = dir.file("pano.jpg");
    ASSERT_EQ(camera->takeCapture(android::String8(path.c_str()), completions.callback(), 1), android::OK);
    // With frameNs at 1234567890, ts is 1234567777 and the buffer carries 1234567. Scaled back,
    // that is 1234567000, which is 777 ns off, so an exact match needs the metadata's nanosecond
    // value.
    const int64_t ts = frameNs / 1000 * 1000 + 777;  // nanoseconds below the microsecond
    deliverResultsAround(ts, 500);
    service->deliverCapture(0, kCameraId,
                            service->lendBuffer(makeRawPicture(kCaptureRawI420, kWidth, kHeight),
                                                static_cast<uint64_t>(ts / 1000)),
                            metaFor(ts))
        .get();
    ASSERT_EQ(completions.all().size(), 1u);
    EXPECT_TRUE(completions.all()[0].ok);
    expectOwnFrame(path, ts, 500);
    EXPECT_EQ(peer->captureResultCount(), 2u);  // the neighbours stay
}

TEST_F(StillCaptureTest, APictureAtASymbolicLinkReplacesTheFileItNames) {
    const std::string target = dir.file("target.jpg"), link = dir.file("link.jpg");
    writeFile(target, "an older picture");
    // Renaming a new file onto the link's own path would replace the link and leave the target
    // old, so the camera has to write to the file the link leads to.
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(camera->takeCapture(android::String8(link.c_str()), completions.callback(), 1), android::OK);
    deliverResultsAround(frameNs, 400);
    deliverPicture(0, frameNs).get();
    ASSERT_EQ(completions.all().size(), 1u);
    EXPECT_TRUE(completions.all()[0].ok);
    // is_symlink looks at the path itself without following it, so this fails if the link was
    // turned into a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    expectOwnFrame(target, frameNs, 400);
}

TEST_F(StillCaptureTest, APathThatCannotBeOpenedFailsAndDestroysNothing) {
    const std::string folder = dir.makeDir("a-folder");
    const std::string inMissingFolder = dir.file("missing/pano.jpg");
    // Moves on by one frame for each path, so each picture has a result of its own.
    int64_t ts = frameNs;
    for (const std::string& path : {folder, inMissingFolder}) {
        SCOPED_TRACE(path);
        Completions done;
        ASSERT_EQ(camera->takeCapture(android::String8(path.c_str()), done.callback(), 1), android::OK);
        service->deliverResultAndWait(stillResult(ts, 400, 10000000, 0, ANDROID_CONTROL_AWB_MODE_AUTO));
        // captureRequests() - 1 is the index of the request just made, since requests are never
        // removed from the count within this loop.
        deliverPicture(service->captureRequests() - 1, ts).get();
        ASSERT_EQ(done.all().size(), 1u);
        EXPECT_EQ(done.all()[0].path, path);
        EXPECT_FALSE(done.all()[0].ok);
        ts += kFrameNs;
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // The missing parent folder must not be created as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
    EXPECT_EQ(service->outstandingBuffers(), 0u);
}

TEST_F(StillCaptureTest, APictureOfAnotherCameraIsGivenBackAndNotWritten) {
    const std::string path = dir.file("pano.jpg");
    ASSERT_EQ(camera->takeCapture(android::String8(path.c_str()), completions.callback(), 1), android::OK);
    // The result is stored in advance, so the count at the end can show that a picture refused for
    // its camera leaves it alone.
    service->deliverResultAndWait(stillResult(frameNs, 400, 10000000, 0, ANDROID_CONTROL_AWB_MODE_AUTO));
    android::log::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // Delivered as camera 8 while its metadata still says 7, so the refusal has to go by the id of
    // the delivery.
    deliverPicture(0, frameNs, kCameraId + 1).get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    const auto done = completions.all();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].path, path);
    EXPECT_FALSE(done[0].ok);
    EXPECT_FALSE(std::filesystem::exists(path));
    // The buffer has to go back under the id it was delivered with, 8, and not under the camera's
    // own.
    EXPECT_EQ(returnedBuffers(kCameraId + 1), 1u);
    EXPECT_EQ(service->outstandingBuffers(), 0u);
    EXPECT_EQ(peer->captureResultCount(), 1u);  // the frame's result is not taken
    EXPECT_EQ(log.countContaining("picture of camera 8"), 1u);
}

TEST_F(StillCaptureTest, APictureWhoseResultNeverComesIsWrittenWithoutFrameValues) {
    const std::string path = dir.file("pano.jpg");
    ASSERT_EQ(camera->takeCapture(android::String8(path.c_str()), completions.callback(), 1), android::OK);
    const auto start = std::chrono::steady_clock::now();
    deliverPicture(0, frameNs).get();
    // The picture has to wait the whole timeout before it gives up on a result; the 100 ms taken
    // off leave room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(VRCamera::kCaptureResultTimeoutMs - 100));

    const auto done = completions.all();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].ok);
    auto tags = exifTags(path);
    EXPECT_EQ(tags["ExifIFD:ExifImageWidth"], std::to_string(kWidth));
    EXPECT_EQ(tags["XMP-GPano:ProjectionType"], "equirectangular");
    // Uses count because operator[] would insert the tag. ISO and date must be absent rather than
    // filled with made-up values, while the size and panorama tags above don't depend on a result.
    EXPECT_EQ(tags.count("ExifIFD:ISO"), 0u);
    EXPECT_EQ(tags.count("ExifIFD:DateTimeOriginal"), 0u);
}

}  // namespace
}  // namespace vrtest
