// Camera controls: what each operation sends, and the parameter dump.
#include <gtest/gtest.h>

#include <log/log_capture.h>

#include <functional>
#include <string>
#include <vector>

#include "CameraFixture.h"
#include "DevicePaths.h"
#include "TempDir.h"

namespace vrtest {
namespace {

// Both tags lie in the range from 0x80000000 up that Android leaves to vendors, so they have no
// ANDROID_ constant and are spelled out here.
constexpr uint32_t kIsoPriorityTag = 0x80060001;
constexpr uint32_t kIsoModeTag = 0x80060000;

// What the service hands out on GetCameraParam: a set the controls must keep.
android::CameraMetadata serviceParams() {
    android::CameraMetadata m;
    // None of the controls tested here changes the crop region, so finding it in a sent set shows
    // that the set was built on what Get returned.
    const int32_t crop[4] = {0, 0, 4000, 3000};
    m.update(ANDROID_SCALER_CROP_REGION, crop, 4);
    const uint8_t awb = ANDROID_CONTROL_AWB_MODE_AUTO;
    m.update(ANDROID_CONTROL_AWB_MODE, &awb, 1);
    return m;
}

// Each test starts with the service holding serviceParams(), then checks the set a control sends
// back. sentAfter() demands an exact list of calls, so a test that runs several controls has to
// clear the recorded calls before each one it checks this way.
class ControlsTest : public CameraFixture {
protected:
    void SetUp() override {
        // The base has to run first: it installs the service that the next line uses.
        CameraFixture::SetUp();
        service->setCameraParams(serviceParams());
    }
    // The one parameter set sent, after exactly one Get (when `withGet`).
    android::CameraMetadata sentAfter(bool withGet) {
        const auto ops = service->ops();
        if (withGet) {
            // EXPECT and not ASSERT, because gtest's fatal checks can only be used in functions
            // that return void.
            EXPECT_EQ(ops, (std::vector<std::string>{"GetCameraParam", "SetCameraParam"}));
        } else {
            EXPECT_EQ(ops, (std::vector<std::string>{"SetCameraParam"}));
        }
        const auto sets = service->calls("SetCameraParam");
        // With nothing sent, back() on the empty list would be undefined; an empty set makes the
        // caller's checks fail in the ordinary way instead.
        return sets.empty() ? android::CameraMetadata() : sets.back().meta;
    }
};

// Checks count and type before the value, since the entry's data is a union and only the member
// matching the type may be read. A missing tag shows up as count 0. The fatal checks leave only
// this helper, so the calling test goes on to its next line.
void expectSingle(const android::CameraMetadata& m, uint32_t tag, uint8_t type, int64_t value) {
    camera_metadata_ro_entry_t e = m.find(tag);
    ASSERT_EQ(e.count, 1u) << std::hex << tag;
    ASSERT_EQ(e.type, type) << std::hex << tag;
    switch (type) {
        case TYPE_BYTE: EXPECT_EQ(e.data.u8[0], value); break;
        case TYPE_INT32: EXPECT_EQ(e.data.i32[0], value); break;
        case TYPE_INT64: EXPECT_EQ(e.data.i64[0], value); break;
        default: FAIL() << "unexpected type";
    }
}

// The camera has not been started and its working copy is still empty, so the sent set holds the
// white balance entry alone, and no Get comes before it.
TEST_F(ControlsTest, SetCapablitiesRightAfterConstructionSendsOnlyWhiteBalance) {
    camera->setCapablities();
    const auto sent = sentAfter(false);
    EXPECT_EQ(sent.entryCount(), 1u);
    expectSingle(sent, ANDROID_CONTROL_AWB_MODE, TYPE_BYTE, ANDROID_CONTROL_AWB_MODE_INCANDESCENT);
    EXPECT_EQ(service->calls("SetCameraParam")[0].camera_id, 0u);  // before startCamera: camera id 0
}

TEST_F(ControlsTest, ControlsAddressTheCombinedCamera) {
    // Starting clears the recorded calls, so the loop below sees only what the control itself
    // sent; 7 is the id the fixture gave the service.
    startCamera();
    camera->setFDCapablities();
    for (const auto& c : service->calls()) EXPECT_EQ(c.camera_id, 7u) << c.op;
}

// The control is a plain function pointer, so the lambdas in the table cannot capture anything.
// The name becomes part of the test name, where gtest accepts only letters, digits and
// underscores.
struct ByteControlCase {
    const char* name;
    void (*apply)(tovrel::camera::VRCamera&);
    uint32_t tag;
    int value;  // -1: the set is sent as Get returned it
};

class ByteControlTest : public ControlsTest, public ::testing::WithParamInterface<ByteControlCase> {};

// Compares the whole set and not just the changed entry, so a control that loses or adds another
// entry fails as well. For antibanding_off the two service entries become three; for
// awb_4_unchanged the same two come back with white balance still at 1.
TEST_P(ByteControlTest, GetsChangesOneEntryAndSends) {
    const ByteControlCase& c = GetParam();
    c.apply(*camera);
    const auto sent = sentAfter(true);
    android::CameraMetadata expected = serviceParams();
    // For -1 the expected set stays as Get returned it, but sentAfter(true) has already required
    // that it was sent all the same.
    if (c.value >= 0) {
        const uint8_t v = static_cast<uint8_t>(c.value);
        expected.update(c.tag, &v, 1);
        expectSingle(sent, c.tag, TYPE_BYTE, c.value);
    }
    EXPECT_EQ(sent, expected);
}

// White balance values 0, 4 and 7 and antibanding value 4 are the ones the controls do not take
// over: they change no entry, yet the Get and the Set still happen.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteControlTest,
    ::testing::Values(
        ByteControlCase{"awb_auto", [](tovrel::camera::VRCamera& c) { c.setAWBCapablities(1); }, ANDROID_CONTROL_AWB_MODE, 1},
        ByteControlCase{"awb_incandescent", [](tovrel::camera::VRCamera& c) { c.setAWBCapablities(2); }, ANDROID_CONTROL_AWB_MODE, 2},
        ByteControlCase{"awb_fluorescent", [](tovrel::camera::VRCamera& c) { c.setAWBCapablities(3); }, ANDROID_CONTROL_AWB_MODE, 3},
        ByteControlCase{"awb_daylight", [](tovrel::camera::VRCamera& c) { c.setAWBCapablities(5); }, ANDROID_CONTROL_AWB_MODE, 5},
        ByteControlCase{"awb_cloudy", [](tovrel::camera::VRCamera& c) { c.setAWBCapablities(6); }, ANDROID_CONTROL_AWB_MODE, 6},
        ByteControlCase{"awb_0_unchanged", [](tovrel::camera::VRCamera& c) { c.setAWBCapablities(0); }, ANDROID_CONTROL_AWB_MODE, -1},
        ByteControlCase{"awb_4_unchanged", [](tovrel::camera::VRCamera& c) { c.setAWBCapablities(4); }, ANDROID_CONTROL_AWB_MODE, -1},
        ByteControlCase{"awb_7_unchanged", [](tovrel::camera::VRCamera& c) { c.setAWBCapablities(7); }, ANDROID_CONTROL_AWB_MODE, -1},
        ByteControlCase{"antibanding_off", [](tovrel::camera::VRCamera& c) { c.setAEAntiBandingCapablities(0); }, ANDROID_CONTROL_AE_ANTIBANDING_MODE, 0},
        ByteControlCase{"antibanding_auto", [](tovrel::camera::VRCamera& c) { c.setAEAntiBandingCapablities(3); }, ANDROID_CONTROL_AE_ANTIBANDING_MODE, 3},
        ByteControlCase{"antibanding_4_unchanged", [](tovrel::camera::VRCamera& c) { c.setAEAntiBandingCapablities(4); }, ANDROID_CONTROL_AE_ANTIBANDING_MODE, -1},
        ByteControlCase{"face_detect", [](tovrel::camera::VRCamera& c) { c.setFDCapablities(); }, ANDROID_STATISTICS_FACE_DETECT_MODE, 1},
        ByteControlCase{"stabilisation", [](tovrel::camera::VRCamera& c) { c.setVSTABCapablities(); }, ANDROID_CONTROL_VIDEO_STABILIZATION_MODE, 1}),
    [](const ::testing::TestParamInfo<ByteControlCase>& info) { return std::string(info.param.name); });

struct IsoCase {
    uint8_t iso;
    int64_t value;  // -1: no mode written
    const char* message;
};

class IsoTest : public ControlsTest, public ::testing::WithParamInterface<IsoCase> {};

// The message goes to stderr, so the capture must enclose the call and end before the text is
// compared. The text must match in full, so an empty message means that nothing at all may be
// printed.
TEST_P(IsoTest, WritesPriorityThenModeAndPrintsTheMessage) {
    const IsoCase& c = GetParam();
    ::testing::internal::CaptureStderr();
    camera->setISOCapablities(c.iso);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, c.message);
    const auto sent = sentAfter(true);
    // The priority entry is expected for each value in the table, including those that write no
    // mode.
    expectSingle(sent, kIsoPriorityTag, TYPE_INT32, 0);
    if (c.value >= 0) {
        expectSingle(sent, kIsoModeTag, TYPE_INT64, c.value);
    } else {
        EXPECT_FALSE(sent.exists(kIsoModeTag));
    }
    // The service set has two entries, so four are expected when a mode is written and three when
    // only the priority is.
    EXPECT_EQ(sent.entryCount(), serviceParams().entryCount() + (c.value >= 0 ? 2 : 1));
}

// Values 1, 7 and 255 select no mode and print nothing; the others write their own number as a
// 64-bit mode. std::to_string turns the byte into digits, giving names such as iso255.
INSTANTIATE_TEST_SUITE_P(Table, IsoTest,
                         ::testing::Values(IsoCase{0, 0, "ISO mode switched to QCAMERA3_ISO_MODE_AUTO\n"},
                                           IsoCase{1, -1, ""},
                                           IsoCase{2, 2, "ISO mode switched to QCAMERA3_ISO_MODE_100\n"},
                                           IsoCase{3, 3, "ISO mode switched to QCAMERA3_ISO_MODE_200\n"},
                                           IsoCase{4, 4, "ISO mode switched to QCAMERA3_ISO_MODE_400\n"},
                                           IsoCase{5, 5, "ISO mode switched to QCAMERA3_ISO_MODE_800\n"},
                                           IsoCase{6, 6, "ISO mode switched to QCAMERA3_ISO_MODE_1600\n"},
                                           IsoCase{7, -1, ""}, IsoCase{255, -1, ""}),
                         [](const ::testing::TestParamInfo<IsoCase>& info) { return "iso" + std::to_string(info.param.iso); });

TEST_F(ControlsTest, ExposureValueSendsItsOwnSetWithTheLow32Bits) {
    camera->setExposureValue(4294967301LL);  // 2^32 + 5
    const auto sent = sentAfter(true);
    expectSingle(sent, ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, TYPE_INT32, 5);
    EXPECT_TRUE(sent.exists(ANDROID_SCALER_CROP_REGION));  // built on what Get returned
    EXPECT_TRUE(peer->cameraParams().isEmpty());          // the working copy is not touched

    // Without this the second check would find two Gets and two Sets, and sentAfter() accepts one
    // of each.
    service->clearCalls();
    // A small negative value has to keep its sign on the way to 32 bits.
    camera->setExposureValue(-3);
    expectSingle(sentAfter(true), ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, TYPE_INT32, -3);
}

// The sensor takes a manual exposure time only while auto exposure is off, so both entries must
// travel in the same set. The time is in nanoseconds: 20000000 is 20 ms.
TEST_F(ControlsTest, ExposureTimeIsSentWithAutoExposureOff) {
    camera->setExposureTimeCapalities(20000000);
    const auto sent = sentAfter(true);
    const camera_metadata_ro_entry_t time = sent.find(ANDROID_SENSOR_EXPOSURE_TIME);
    ASSERT_EQ(time.count, 1u);
    ASSERT_EQ(time.type, TYPE_INT64);
    EXPECT_EQ(time.data.i64[0], 20000000);
    const camera_metadata_ro_entry_t ae = sent.find(ANDROID_CONTROL_AE_MODE);
    ASSERT_EQ(ae.count, 1u);
    EXPECT_EQ(ae.data.u8[0], ANDROID_CONTROL_AE_MODE_OFF);
    EXPECT_TRUE(sent.exists(ANDROID_SCALER_CROP_REGION));  // built on what Get returned
    EXPECT_TRUE(peer->cameraParams().isEmpty());          // the working copy is not touched
}

// A sequence of control calls run in order on one camera, with the exposure state expected in the
// set sent by the last of them.
struct ExposureModeCase {
    const char* name;
    std::vector<std::function<void(tovrel::camera::VRCamera&)>> calls;
    uint8_t aeMode;       // in the last set sent
    int64_t exposureNs;   // in the last set sent; -1: none
};

// Found by gtest through argument-dependent lookup, so a failing case is reported by its name and
// not as raw bytes.
void PrintTo(const ExposureModeCase& c, std::ostream* os) { *os << c.name; }

class ExposureModeTest : public ControlsTest, public ::testing::WithParamInterface<ExposureModeCase> {};

TEST_P(ExposureModeTest, ZeroReturnsToAutoExposureAndLaterControlsKeepTheLastChoice) {
    // A camera that keeps what it was last given.
    service->keepCameraParamsSet();
    const ExposureModeCase& c = GetParam();
    for (const auto& call : c.calls) call(*camera);
    const auto sets = service->calls("SetCameraParam");
    // One set per control call, so sets.back() is the one sent by the last call of the sequence.
    ASSERT_EQ(sets.size(), c.calls.size());
    const android::CameraMetadata& last = sets.back().meta;
    expectSingle(last, ANDROID_CONTROL_AE_MODE, TYPE_BYTE, c.aeMode);
    // The service hands back what it was last given, so after a manual time the entry must be
    // removed from the set; merely switching auto exposure on would leave the old time in it.
    if (c.exposureNs < 0) {
        EXPECT_FALSE(last.exists(ANDROID_SENSOR_EXPOSURE_TIME));
    } else {
        expectSingle(last, ANDROID_SENSOR_EXPOSURE_TIME, TYPE_INT64, c.exposureNs);
    }
    EXPECT_TRUE(last.exists(ANDROID_SCALER_CROP_REGION));  // the rest of the set stays
}

using Cam = tovrel::camera::VRCamera;
const auto kManual = [](Cam& c) { c.setExposureTimeCapalities(20000000); };
const auto kAuto = [](Cam& c) { c.setExposureTimeCapalities(0); };
const auto kDaylight = [](Cam& c) { c.setAWBCapablities(ANDROID_CONTROL_AWB_MODE_DAYLIGHT); };
const auto kIso200 = [](Cam& c) { c.setISOCapablities(3); };
const auto kCompensation = [](Cam& c) { c.setExposureValue(2); };

// In ZeroThenIso the first set carries OFF and 20000000, the second ON without a time. The service
// keeps the second, so the ISO call gets it back, adds its own entries and must send ON, still
// without a time. ManualThenWhiteBalance shows the reverse: an unrelated control must not bring
// auto exposure back.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ExposureModeTest,
    ::testing::Values(
        ExposureModeCase{"Manual", {kManual}, ANDROID_CONTROL_AE_MODE_OFF, 20000000},
        ExposureModeCase{"ZeroAlone", {kAuto}, ANDROID_CONTROL_AE_MODE_ON, -1},
        ExposureModeCase{"ManualThenZero", {kManual, kAuto}, ANDROID_CONTROL_AE_MODE_ON, -1},
        ExposureModeCase{"ManualThenWhiteBalance", {kManual, kDaylight}, ANDROID_CONTROL_AE_MODE_OFF, 20000000},
        ExposureModeCase{"ManualThenCompensation", {kManual, kCompensation}, ANDROID_CONTROL_AE_MODE_OFF, 20000000},
        ExposureModeCase{"ZeroThenIso", {kManual, kAuto, kIso200}, ANDROID_CONTROL_AE_MODE_ON, -1},
        ExposureModeCase{"ZeroThenManualAgain", {kManual, kAuto, kManual}, ANDROID_CONTROL_AE_MODE_OFF, 20000000}),
    [](const ::testing::TestParamInfo<ExposureModeCase>& info) { return std::string(info.param.name); });

// Three situations in turn: the service set lacks the noise reduction entry, then has it, then the
// Get fails. Only the second may lead to a Set, and the mode then changes from OFF to FAST.
TEST_F(ControlsTest, NoiseReductionIsSentOnlyWhenTheCameraHasIt) {
    camera->setTNRCapablities();
    EXPECT_EQ(service->ops(), (std::vector<std::string>{"GetCameraParam"}));

    android::CameraMetadata withNr = serviceParams();
    const uint8_t off = ANDROID_NOISE_REDUCTION_MODE_OFF;
    withNr.update(ANDROID_NOISE_REDUCTION_MODE, &off, 1);
    service->setCameraParams(withNr);
    service->clearCalls();
    camera->setTNRCapablities();
    expectSingle(sentAfter(true), ANDROID_NOISE_REDUCTION_MODE, TYPE_BYTE, ANDROID_NOISE_REDUCTION_MODE_FAST);

    // Here a failing Get ends the control without a Set, unlike the face detection control in the
    // next test, which still sends.
    service->setStatus("GetCameraParam", -5);
    service->clearCalls();
    camera->setTNRCapablities();
    EXPECT_EQ(service->ops(), (std::vector<std::string>{"GetCameraParam"}));
}

// The white balance tells the sources apart: the working copy holds 2 while the service holds 1.
// Seeing 2 together with the missing crop region shows that nothing of the service's set got in.
TEST_F(ControlsTest, AFailingGetStillSendsTheWorkingCopy) {
    camera->setCapablities();  // the working copy now holds AWB 2
    service->setStatus("GetCameraParam", -5);
    service->clearCalls();
    camera->setFDCapablities();
    const auto sent = sentAfter(true);
    expectSingle(sent, ANDROID_CONTROL_AWB_MODE, TYPE_BYTE, 2);
    expectSingle(sent, ANDROID_STATISTICS_FACE_DETECT_MODE, TYPE_BYTE, 1);
    EXPECT_FALSE(sent.exists(ANDROID_SCALER_CROP_REGION));
}

TEST_F(ControlsTest, ParameterDumpReplacesAnEarlierLongerDump) {
    DeviceRoot root;
    const std::string dumpPath = root.path("/sdcard/qmmf/param.dump");

    // Three entries now and one later: the second dump is shorter, so a file that was not emptied
    // on opening would keep the end of the first.
    android::CameraMetadata big = serviceParams();
    const int64_t exposure = 123456789;
    big.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposure, 1);
    service->setCameraParams(big);
    camera->getCapablities();
    const std::string longDump = readFile(dumpPath);
    EXPECT_NE(longDump.find("android.sensor.exposureTime"), std::string::npos);
    EXPECT_NE(longDump.find("123456789"), std::string::npos);

    android::CameraMetadata small;
    const uint8_t awb = ANDROID_CONTROL_AWB_MODE_DAYLIGHT;
    small.update(ANDROID_CONTROL_AWB_MODE, &awb, 1);
    service->setCameraParams(small);
    camera->getCapablities();
    const std::string shortDump = readFile(dumpPath);

    // Exactly the dump of the second set, nothing of the first one's tail.
    TempDir scratch;
    // The expected text comes from the same metadata dump function, so the comparison does not
    // depend on how the platform formats an entry. The inner block closes the file before it is
    // read back.
    const std::string expectedPath = scratch.file("expected");
    {
        FILE* f = fopen(expectedPath.c_str(), "w");
        ASSERT_NE(f, nullptr);
        small.dump(fileno(f), 2, 0);
        fclose(f);
    }
    EXPECT_EQ(shortDump, readFile(expectedPath));
    EXPECT_LT(shortDump.size(), longDump.size());
    EXPECT_NE(shortDump.find("android.control.awbMode"), std::string::npos);
    EXPECT_EQ(shortDump.find("exposureTime"), std::string::npos);
}

TEST_F(ControlsTest, ADumpFileThatCannotBeOpenedIsLoggedAndNothingIsRead) {
    TempDir empty;  // no sdcard/qmmf folder below it
    tovrel::camera::testing::setDeviceRootForTesting(empty.path());
    // Made before the call, because the error line is written during it.
    android::log::LogCapture log;
    camera->getCapablities();
    tovrel::camera::testing::setDeviceRootForTesting("");
    // The dump file has to be opened before the parameters are fetched, so a failed open costs no
    // call to the service.
    EXPECT_TRUE(service->ops().empty());
    bool logged = false;
    for (const auto& line : log.lines()) {
        // One matching line is enough; other lines may be logged around it. It must have error
        // priority and name the file.
        logged |= line.prio == ANDROID_LOG_ERROR && line.text.find("param.dump") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vrtest
