// Picture size and quality of the camera object, and the dewarp library it
// prepares for that size.
#include <gtest/gtest.h>

#include <VRCamera.h>
#include <dewarp/Dewarp.h>
#include <log/log_capture.h>
#include <utils/Errors.h>

#include <memory>
#include <mutex>
#include <vector>

#include "DevicePaths.h"
#include "FakeRecorderService.h"
#include "TempDir.h"

namespace vrtest {
namespace {

using tovrel::camera::CaptureParams;
using tovrel::camera::VRCamera;
namespace paths = tovrel::camera::paths;

// Records every dewarp call through the library's test seam.
class DewarpRecorder {
public:
    // The hook captures `this`, so the recorder has to stay at one address while it is installed.
    // The mutex lets calls be recorded and read from different threads.
    DewarpRecorder() {
        DewrapSetCallHookForTesting([this](const DewrapCall& c) {
            std::lock_guard<std::mutex> l(mLock);
            mCalls.push_back(c);
        });
    }
    // Puts an empty hook in place before mCalls is destroyed; otherwise the next DewrapInit or
    // DewrapDeinit would call through a dangling `this`.
    ~DewarpRecorder() { DewrapSetCallHookForTesting({}); }
    // Returns a copy made under the lock. It doesn't grow with later calls, so a test has to ask
    // again after each further step.
    std::vector<DewrapCall> calls() const {
        std::lock_guard<std::mutex> l(mLock);
        return mCalls;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mLock);
        mCalls.clear();
    }

private:
    mutable std::mutex mLock;
    std::vector<DewrapCall> mCalls;
};

void expectParams(const CaptureParams& p, int width, int height, int quality) {
    EXPECT_EQ(p.width, width);
    EXPECT_EQ(p.height, height);
    EXPECT_EQ(p.quality, quality);
}

class DewarpLibraryTest : public ::testing::Test {
protected:
    // The library's state belongs to the process, not to this fixture, so whatever an earlier test
    // prepared has to go first. The status is ignored because a release with nothing prepared
    // answers INVALID_OPERATION.
    void SetUp() override { DewrapDeinit(); }
    void TearDown() override { DewrapDeinit(); }
    TempDir dir;
};

TEST_F(DewarpLibraryTest, InitialisesForOneSizeFromTheCalibrationFile) {
    const std::string calibration = dir.file("calibration.txt");
    writeFile(calibration, "lens0 1.0 0.0\nlens1 1.0 0.0\n");
    EXPECT_FALSE(DewrapGetState().initialized);

    ASSERT_EQ(DewrapInit(calibration.c_str(), 4000, 2000), android::OK);
    DewrapState s = DewrapGetState();
    EXPECT_TRUE(s.initialized);
    EXPECT_EQ(s.width, 4000);
    EXPECT_EQ(s.height, 2000);
    EXPECT_EQ(s.calibrationPath, calibration);
    // Each of the two lines is 14 bytes with its newline, 28 together.
    EXPECT_EQ(s.calibrationBytes, 28u);

    // A file of the largest size taken is read whole.
    const std::string largest = dir.file("largest.txt");
    // The limit is inclusive: exactly kDewrapMaxCalibrationBytes is accepted here, and one byte
    // more is refused in the next test.
    writeFile(largest, std::string(kDewrapMaxCalibrationBytes, 'c'));
    ASSERT_EQ(DewrapInit(largest.c_str(), 4000, 2000), android::OK);
    EXPECT_EQ(DewrapGetState().calibrationBytes, kDewrapMaxCalibrationBytes);

    // A second preparation replaces the first.
    ASSERT_EQ(DewrapInit(calibration.c_str(), 6032, 3016), android::OK);
    EXPECT_EQ(DewrapGetState().width, 6032);

    EXPECT_EQ(DewrapDeinit(), android::OK);
    EXPECT_FALSE(DewrapGetState().initialized);
    // A second release reports an error instead of OK, so callers can tell that nothing was
    // prepared.
    EXPECT_EQ(DewrapDeinit(), android::INVALID_OPERATION);
}

TEST_F(DewarpLibraryTest, RefusesWhatItCannotUseAndKeepsTheEarlierState) {
    const std::string calibration = dir.file("calibration.txt");
    writeFile(calibration, "lens0 1.0\n");
    writeFile(dir.file("empty.txt"), "");
    // 4000x2000 differs from the sizes in the cases below, so a refused call that still overwrote
    // the state would show.
    ASSERT_EQ(DewrapInit(calibration.c_str(), 4000, 2000), android::OK);

    const std::string missing = dir.file("missing.txt");
    const std::string empty = dir.file("empty.txt");
    const std::string tooLarge = dir.file("too-large.txt");
    writeFile(tooLarge, std::string(kDewrapMaxCalibrationBytes + 1, 'c'));
    // The size cases spell the limit out in the expected log text, so they have to change together
    // with kDewrapMaxCalibrationBytes. /dev/zero has no end, so reading has to stop at the limit
    // and can't wait for the end of the file.
    struct Case {
        const char* name;
        const char* path;
        int width, height;
        const char* logged;
    } cases[] = {
        {"missing_file", missing.c_str(), 100, 50, "cannot read calibration file"},
        {"a_directory", dir.path().c_str(), 100, 50, "cannot read calibration file"},
        {"empty_file", empty.c_str(), 100, 50, "is empty"},
        {"one_byte_too_large", tooLarge.c_str(), 100, 50, "is larger than 1048576 bytes"},
        {"endless_file", "/dev/zero", 100, 50, "is larger than 1048576 bytes"},
        {"null_path", nullptr, 100, 50, "bad arguments"},
        {"zero_width", calibration.c_str(), 0, 50, "bad arguments"},
        {"negative_height", calibration.c_str(), 100, -2, "bad arguments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps the count of 1 from including messages of the cases
        // before it.
        android::log::LogCapture log;
        EXPECT_EQ(DewrapInit(c.path, c.width, c.height), android::BAD_VALUE);
        EXPECT_EQ(log.countContaining(c.logged), 1u);
        const DewrapState s = DewrapGetState();
        EXPECT_TRUE(s.initialized);
        EXPECT_EQ(s.width, 4000);
        EXPECT_EQ(s.height, 2000);
    }
}

TEST_F(DewarpLibraryTest, TheSeamReportsEveryCallWithItsResult) {
    DewarpRecorder recorder;
    const std::string missing = dir.file("missing.txt");
    // Both calls fail on purpose, the first for lack of a file and the second because nothing was
    // prepared. The hook has to report failures as well as successes, with the arguments as they
    // were passed.
    DewrapInit(missing.c_str(), 640, 320);
    DewrapDeinit();
    const auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, DewrapCall::kInit);
    EXPECT_EQ(calls[0].calibrationPath, missing);
    EXPECT_EQ(calls[0].width, 640);
    EXPECT_EQ(calls[0].height, 320);
    EXPECT_EQ(calls[0].status, android::BAD_VALUE);
    EXPECT_EQ(calls[1].kind, DewrapCall::kDeinit);
    EXPECT_EQ(calls[1].status, android::INVALID_OPERATION);
}

class CaptureParamsTest : public ::testing::Test {
protected:
    // The recorder is made last, so neither the clean-up release nor the construction of the
    // camera appears among its calls. The fake service is installed before the camera exists.
    void SetUp() override {
        DewrapDeinit();
        service = FakeRecorderService::install();
        camera = std::make_unique<VRCamera>();
        recorder = std::make_unique<DewarpRecorder>();
    }
    // Takes SetUp apart with the recorder first, so the release here isn't recorded, and destroys
    // the camera while the fake service is still installed.
    void TearDown() override {
        recorder.reset();
        DewrapDeinit();
        camera.reset();
        service->uninstall();
    }
    std::string calibrationPath() const { return root.path(paths::kCalibrationFile); }
    // SetUp doesn't write this file. A test that skips this call sees DewrapInit fail with
    // BAD_VALUE.
    void writeCalibration() { writeFile(calibrationPath(), "lens0 1.0 0.0\n"); }

    DeviceRoot root;
    android::sp<FakeRecorderService> service;
    std::unique_ptr<VRCamera> camera;
    std::unique_ptr<DewarpRecorder> recorder;
};

TEST_F(CaptureParamsTest, ANewCameraHoldsThePanoramaSizeAndTouchesNoDewarp) {
    expectParams(camera->getCaptureParams(), 6032, 3016, 95);
    ASSERT_EQ(camera->startCamera(), android::OK);
    // Setting the size the camera already holds is no change, so the dewarp is neither released
    // nor prepared.
    camera->setCaptureParams(6032, 3016);
    EXPECT_TRUE(recorder->calls().empty());
    expectParams(camera->getCaptureParams(), 6032, 3016, 95);
    EXPECT_EQ(camera->stopCamera(), android::OK);
    EXPECT_TRUE(recorder->calls().empty());
}

TEST_F(CaptureParamsTest, ANewSizeReleasesAndPreparesTheDewarpAgain) {
    writeCalibration();
    // The release comes first even though nothing is prepared yet. Its INVALID_OPERATION must not
    // stop the DewrapInit that follows.
    camera->setCaptureParams(4000, 2000);
    auto calls = recorder->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, DewrapCall::kDeinit);
    EXPECT_EQ(calls[1].kind, DewrapCall::kInit);
    EXPECT_EQ(calls[1].calibrationPath, calibrationPath());
    EXPECT_EQ(calls[1].width, 4000);
    EXPECT_EQ(calls[1].height, 2000);
    EXPECT_EQ(calls[1].status, android::OK);
    expectParams(camera->getCaptureParams(), 4000, 2000, 95);
    EXPECT_EQ(DewrapGetState().width, 4000);

    // Only the width changing is a new size too.
    recorder->clear();
    // 4000x2000 becomes 3000x2000. A check that compared just the heights would miss this and
    // leave the dewarp prepared for the old width.
    camera->setCaptureParams(3000, 2000);
    EXPECT_EQ(recorder->calls().size(), 2u);
    expectParams(camera->getCaptureParams(), 3000, 2000, 95);
}

TEST_F(CaptureParamsTest, ANewSizeIsKeptWhenTheDewarpCannotBePrepared) {
    // The failure shows in the recorded status, while the camera keeps the new size.
    // StillCaptureTest builds on this: it sets its picture size without ever writing a calibration
    // file.
    camera->setCaptureParams(4000, 2000);  // no calibration file
    auto calls = recorder->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].status, android::BAD_VALUE);
    expectParams(camera->getCaptureParams(), 4000, 2000, 95);
}

// Unlike setCaptureParams, dewrapinit neither skips the current size nor releases first: three
// calls give three kInit records and no kDeinit.
TEST_F(CaptureParamsTest, DewrapinitPreparesEvenForTheCurrentSizeAndPassesTheStatusOn) {
    EXPECT_EQ(camera->dewrapinit(6032, 3016), android::BAD_VALUE);  // no calibration file yet
    writeCalibration();
    EXPECT_EQ(camera->dewrapinit(6032, 3016), android::OK);
    EXPECT_EQ(camera->dewrapinit(2000, 1000), android::OK);
    auto calls = recorder->calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const DewrapCall& c : calls) {
        EXPECT_EQ(c.kind, DewrapCall::kInit);
        EXPECT_EQ(c.calibrationPath, calibrationPath());
    }
    EXPECT_EQ(calls[1].width, 6032);
    EXPECT_EQ(calls[2].width, 2000);
    expectParams(camera->getCaptureParams(), 2000, 1000, 95);

    // Releasing the dewarp leaves the picture size as it was, and the second release passes the
    // library's INVALID_OPERATION on.
    EXPECT_EQ(camera->dewrapdeinit(), android::OK);
    EXPECT_EQ(camera->dewrapdeinit(), android::INVALID_OPERATION);
    expectParams(camera->getCaptureParams(), 2000, 1000, 95);
    // A new snapshot is needed here: the three preparations from before plus the two releases make
    // five.
    calls = recorder->calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].kind, DewrapCall::kDeinit);
    EXPECT_EQ(calls[4].kind, DewrapCall::kDeinit);
}

TEST_F(CaptureParamsTest, ASizeThatIsNotPositiveIsRefused) {
    android::log::LogCapture log;
    camera->setCaptureParams(0, 2000);
    camera->setCaptureParams(4000, -1);
    // A negative width, after a zero width and a negative height above. Each is turned away before
    // the library is reached and logs one message, hence the count of 3.
    EXPECT_EQ(camera->dewrapinit(-4, 2), android::BAD_VALUE);
    EXPECT_TRUE(recorder->calls().empty());
    expectParams(camera->getCaptureParams(), 6032, 3016, 95);
    EXPECT_EQ(log.countContaining("bad picture size"), 3u);
}

}  // namespace
}  // namespace vrtest
