// The command model on a recording stand-in of the camera: which controls
// and sessions each request reaches, and what is refused without a change.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "FakeCameraDevice.h"
#include "TempDir.h"
#include "server/CameraStateMachine.h"
#include "server/CommandModel.h"

namespace {

using nlohmann::json;
using vrserver::OscAnswer;

// Runs a real CommandModel and CameraStateMachine over a fake device, so each test sends a request
// as JSON and then compares the device calls and the state it left. The members are declared in
// the order they depend on each other: destruction runs backwards, so the model goes before the
// camera machine it refers to, and that before the device, preview and media folder.
class CommandModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        media = vrserver::MediaFolder::open(dir.file("media"), &error);
        ASSERT_TRUE(media) << error;
        vrserver::CameraStateMachine::Timing timing;
        // Short times keep the waits testable. The 300 ms for a first frame must stay well above
        // the 100 ms after which AStopWaitsForTheFirstFrameAndFailsWithoutOne delivers one, and
        // well below the model's maxWait of 3000 ms.
        timing.tick = std::chrono::milliseconds(10);
        timing.firstFrameWait = std::chrono::milliseconds(300);
        camera = std::make_unique<vrserver::CameraStateMachine>(device, *media, preview, timing);
        // Without this link a viewer added to the preview would never start a session on the
        // device. The listener captures the fixture, which is why TearDown takes it away first.
        preview.setViewerListener([this](int) { camera->onViewersChanged(); });
        vrserver::ModelConfig config;
        config.maxWait = std::chrono::milliseconds(3000);
        model = std::make_unique<vrserver::CommandModel>(*camera, *media, config);
        // Drops whatever building the machine and the model sent to the device, so a test's
        // expected list starts with its own requests.
        device.clear();
    }
    void TearDown() override {
        // Comes before the shutdown, so that a viewer leaving late no longer calls into a machine
        // that is going down.
        preview.setViewerListener({});
        camera->shutdown();
    }
    OscAnswer exec(const std::string& name, const json& params = json::object()) {
        return model->handle("/osc/commands/execute", json{{"name", name}, {"parameters", params}}.dump(), "");
    }
    // Reads one option back through camera.getOptions, the way a client would, so the tests see
    // the model's answer and not its internals.
    json option(const std::string& name) {
        return exec("camera.getOptions", {{"optionNames", {name}}}).body["results"]["options"][name];
    }
    json state() { return model->handle("/osc/state", "", "").body["state"]; }

    vrtest::TempDir dir;
    std::unique_ptr<vrserver::MediaFolder> media;
    vrserver::LivePreview preview;
    vrtest::FakeCameraDevice device;
    std::unique_ptr<vrserver::CameraStateMachine> camera;
    std::unique_ptr<vrserver::CommandModel> model;
};

TEST_F(CommandModelTest, OptionsReachTheCameraControls) {
    struct Case {
        json options;
        std::vector<std::string> calls;
    };
    // The cases run in this order on one camera, and some build on earlier ones: the second
    // _faceDetection expects no call because it is already on. Shutter times reach the device in
    // nanoseconds, so 0.01 s is 10000000 and program 1 starts at 16666667, a sixtieth of a second.
    // Compensation goes out in sixths of a stop: 0.5 is 3, and -1.67 * 6 = -10.02 is rounded to
    // -10.
    const std::vector<Case> cases = {
        {{{"iso", 1600}}, {"iso 6"}},
        {{{"iso", 0}}, {"iso 0"}},
        {{{"whiteBalance", "cloudy-daylight"}}, {"awb 6"}},
        {{{"whiteBalance", "incandescent"}}, {"awb 2"}},
        {{{"shutterSpeed", 0.01}}, {"exposure 10000000"}},
        {{{"exposureProgram", 2}}, {"exposure 0"}},
        {{{"exposureProgram", 1}}, {"exposure 16666667"}},
        {{{"shutterSpeed", 0}}, {"exposure 0"}},
        {{{"exposureCompensation", 0.5}}, {"ev 3"}},
        {{{"exposureCompensation", -1.67}}, {"ev -10"}},
        {{{"exposureCompensation", 2}}, {"ev 12"}},
        {{{"_antiBanding", "50Hz"}}, {"antibanding 1"}},
        {{{"_antiBanding", "off"}}, {"antibanding 0"}},
        {{{"_faceDetection", true}}, {"fd"}},
        {{{"_faceDetection", true}}, {}},
        {{{"_stabilization", true}, {"_noiseReduction", true}}, {"vstab", "tnr"}},
        {{{"fileFormat", {{"type", "jpeg"}, {"width", 3840}, {"height", 1920}}}}, {"still 3840x1920"}},
        {{{"_projection", "none"}}, {"projection none"}},
        {{{"captureMode", "video"}, {"_recordingMode", "plain"}}, {}},
    };
    for (const Case& c : cases) {
        // Each case is compared with its own calls only, while the options set by earlier cases
        // stay in force.
        device.clear();
        const OscAnswer a = exec("camera.setOptions", {{"options", c.options}});
        EXPECT_EQ(a.status, 200) << c.options << " " << a.body;
        EXPECT_EQ(device.calls(), c.calls) << c.options;
        for (auto it = c.options.begin(); it != c.options.end(); ++it) {
            const json back = option(it.key());
            // A float may come back as the step it was rounded to: -1.67 is sent as -10 sixths,
            // which is -1.6667, so 0.01 of difference is allowed. Other values must return
            // exactly.
            if (it.value().is_number_float()) {
                EXPECT_NEAR(back.get<double>(), it.value().get<double>(), 0.01) << it.key();
            } else {
                EXPECT_EQ(back, it.value()) << it.key();
            }
        }
    }
    // Program 1 was set after program 2, but the later shutterSpeed 0 sent "exposure 0" and put
    // the program back to 2.
    EXPECT_EQ(option("exposureProgram"), 2);
    // The jpeg format set earlier belongs to still pictures. The last case switched captureMode to
    // video, so the format read here is the video one.
    EXPECT_EQ(option("fileFormat"), json({{"type", "mp4"}, {"width", 1920}, {"height", 960}}));
}

TEST_F(CommandModelTest, RefusedOptionsChangeNothing) {
    // Face detection has to be on beforehand, since one case below asks to switch it off and must
    // be refused.
    ASSERT_EQ(exec("camera.setOptions", {{"options", {{"_faceDetection", true}}}}).status, 200);
    device.clear();
    struct Case {
        json options;
        const char* code;
    };
    // The first cases pair a valid iso 400 with one bad entry. A JSON object is walked in key
    // order, so iso comes before whiteBalance; a model that applied options one by one would
    // already have sent the iso call when it met "purple". All entries therefore have to be
    // checked before the first is applied. In the compensation cases, 0.1 is 0.6 of a sixth and so
    // no whole step, and 2.5 lies beyond the accepted 2.
    const std::vector<Case> cases = {
        {{{"iso", 400}, {"whiteBalance", "purple"}}, "invalidParameterValue"},
        {{{"iso", 400}, {"noSuchOption", 1}}, "invalidParameterName"},
        {{{"iso", 400}, {"remainingSpace", 5}}, "invalidParameterValue"},
        {{{"iso", 400}, {"_faceDetection", false}}, "invalidParameterValue"},
        {{{"exposureProgram", 2}, {"shutterSpeed", 0.01}}, "invalidParameterValue"},
        {{{"shutterSpeed", 0.5}}, "invalidParameterValue"},
        {{{"exposureCompensation", 0.1}}, "invalidParameterValue"},
        {{{"exposureCompensation", 2.5}}, "invalidParameterValue"},
        {{{"iso", 300}}, "invalidParameterValue"},
        {{{"iso", "400"}}, "invalidParameterValue"},
        {{{"fileFormat", {{"type", "jpeg"}, {"width", 6032}, {"height", 3015}}}}, "invalidParameterValue"},
        {{{"fileFormat", {{"type", "png"}, {"width", 6032}, {"height", 3016}}}}, "invalidParameterValue"},
        {{{"previewFormat", {{"width", 1024}, {"height", 512}, {"framerate", 60}}}}, "invalidParameterValue"},
        {{{"dateTimeZone", "2026-12-25 10:00:00"}}, "invalidParameterValue"},
    };
    for (const Case& c : cases) {
        const OscAnswer a = exec("camera.setOptions", {{"options", c.options}});
        EXPECT_EQ(a.body["error"]["code"], c.code) << c.options << " " << a.body;
        EXPECT_FALSE(a.body["error"]["message"].get<std::string>().empty());
    }
    EXPECT_TRUE(device.calls().empty());
    // The iso 400 that came with the bad entries must not show up in the model's own values
    // either.
    EXPECT_EQ(option("iso"), 0);
    EXPECT_EQ(option("_faceDetection"), true);
}

TEST_F(CommandModelTest, PreviewSessionFollowsViewersAndRecordingKeepsItsTrack) {
    ASSERT_EQ(exec("camera.setOptions", {{"options",
                                          {{"captureMode", "video"},
                                           {"fileFormat", {{"type", "mp4"}, {"width", 2880}, {"height", 1440}}},
                                           {"_recordingMode", "ppd"},
                                           {"previewFormat", {{"width", 640}, {"height", 320}, {"framerate", 30}}}}}})
                  .status,
              200);
    device.clear();
    // The viewer counts for as long as this handle lives. Adding it starts the preview session
    // through the listener set in SetUp.
    auto viewer = preview.addViewer();
    EXPECT_EQ(state()["_previewViewers"], 1);
    ASSERT_EQ(exec("camera.startCapture").status, 200);
    EXPECT_EQ(exec("camera.startCapture").body["error"]["code"], "disabledCommand");
    // The recording mode belongs to the running session and cannot change under it, whereas iso is
    // a plain control and still goes through below.
    const OscAnswer refused = exec("camera.setOptions", {{"options", {{"_recordingMode", "fov"}}}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body["error"]["code"], "disabledCommand");
    EXPECT_EQ(exec("camera.setOptions", {{"options", {{"iso", 200}}}}).status, 200);  // controls go on
    EXPECT_EQ(state()["_captureStatus"], "shooting");
    const OscAnswer stopped = exec("camera.stopCapture");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(stopped.body["results"]["fileUrls"][0], "/files/VID_000001.mp4");
    viewer.reset();
    // The preview session is stopped before the recording starts, because the recording carries
    // the 640x320 preview itself. It starts again after the stop, as the viewer is still there,
    // and ends when the handle is reset. The second start and the refused mode change leave no
    // entry. The list is read right after the reset, so the preview must have stopped by the time
    // the reset returns.
    EXPECT_EQ(device.calls(),
              (std::vector<std::string>{"startPreview 640x320", "stopPreview",
                                        "startRecording ppd 2880x1440 preview 640x320", "iso 3", "stopRecording",
                                        "startPreview 640x320", "stopPreview"}));
    EXPECT_EQ(exec("camera.stopCapture").body["error"]["code"], "disabledCommand");
    EXPECT_EQ(state()["_latestFileUrl"], "/files/VID_000001.mp4");
}

TEST_F(CommandModelTest, AFailedRecordingIsReportedInTheStateAndByItsStop) {
    ASSERT_EQ(exec("camera.setOptions", {{"options", {{"captureMode", "video"}}}}).status, 200);
    // Fails one start only: the fake clears the value when it uses it, so the next startCapture
    // succeeds without further setup.
    device.failNextStart = -22;
    const OscAnswer refused = exec("camera.startCapture");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body["error"]["code"], "unexpected");
    EXPECT_TRUE(media->list().empty()) << "the refused recording's file stays";

    ASSERT_EQ(exec("camera.startCapture").status, 200);
    device.raiseRecordingError();
    json s;
    // The error is handled apart from this thread's call, so the state is polled, for at most 200
    // * 10 ms = 2 s of sleep.
    for (int i = 0; i < 200 && !(s = state()).contains("_lastError"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(s.contains("_lastError")) << s;
    EXPECT_EQ(s["_captureStatus"], "idle");
    EXPECT_NE(s["_lastError"]["message"].get<std::string>().find("could not be written"), std::string::npos);
    // The first stop after the failure delivers its error, although the state is already idle.
    // After that there is nothing left to stop, and the next one is a disabledCommand.
    const OscAnswer stop = exec("camera.stopCapture");
    EXPECT_EQ(stop.status, 503);
    EXPECT_EQ(stop.body["state"], "error");
    EXPECT_EQ(stop.body["error"]["code"], "unexpected");
    EXPECT_EQ(exec("camera.stopCapture").body["error"]["code"], "disabledCommand");
    // Unlike the refused start, a recording that broke off keeps its file, and the file must not
    // stay marked as unfinished.
    const auto files = media->list();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].processed);
}

// A stop right after the start waits for the camera's first frame to reach
// the file; when none comes, the stop says so instead of handing out a file
// without a picture as a recording.
TEST_F(CommandModelTest, AStopWaitsForTheFirstFrameAndFailsWithoutOne) {
    ASSERT_EQ(exec("camera.setOptions", {{"options", {{"captureMode", "video"}}}}).status, 200);
    ASSERT_EQ(exec("camera.startCapture").status, 200);
    // Set after the start, so the recording is running but has no frame yet when the stop arrives.
    device.setCounters({0, 0, 0, 0, 0});
    // This local thread hides the fixture's member of the same name for the rest of the test. It
    // plays the camera whose first frame comes 100 ms late.
    std::thread camera([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        device.setCounters({1, 1, 0, 0, 0});
    });
    const auto asked = std::chrono::steady_clock::now();
    const OscAnswer late = exec("camera.stopCapture");
    const auto waited = std::chrono::steady_clock::now() - asked;
    camera.join();
    EXPECT_EQ(late.status, 200) << late.body;
    // The thread starts its sleep before the clock is read, so the measured wait may fall a little
    // short of 100 ms; 90 leaves room for that.
    EXPECT_GE(waited, std::chrono::milliseconds(90));

    ASSERT_EQ(exec("camera.startCapture").status, 200);
    device.setCounters({3, 0, 0, 0, 3});  // every frame came after the stop
    const OscAnswer none = exec("camera.stopCapture");
    EXPECT_EQ(none.status, 503) << none.body;
    EXPECT_EQ(none.body["error"]["code"], "unexpected");
    EXPECT_NE(none.body["error"]["message"].get<std::string>().find("holds no video frame"), std::string::npos)
        << none.body;
    const json s = state();
    EXPECT_EQ(s["_captureStatus"], "idle");
    EXPECT_NE(s["_lastError"]["message"].get<std::string>().find("holds no video frame"), std::string::npos) << s;
    // The next recording is not held back by it.
    device.setCounters({5, 5, 0, 0, 0});
    ASSERT_EQ(exec("camera.startCapture").status, 200);
    EXPECT_EQ(exec("camera.stopCapture").status, 200);
}

TEST_F(CommandModelTest, ResetSendsTheDefaultsAndKeepsWhatCannotBeSwitchedOff) {
    ASSERT_EQ(exec("camera.setOptions",
                   {{"options", {{"iso", 800}, {"_faceDetection", true}, {"exposureCompensation", -1}}}})
                  .status,
              200);
    device.clear();
    ASSERT_EQ(exec("camera.reset").status, 200);
    // Every default is sent, also for controls the test never touched, such as the white balance.
    // Face detection has no call here because the device interface can only enable it, so the
    // option must go on reading true.
    EXPECT_EQ(device.calls(), (std::vector<std::string>{"awb 1", "iso 0", "exposure 0", "ev 0", "antibanding 3",
                                                        "still 6032x3016", "projection equirect"}));
    EXPECT_EQ(option("iso"), 0);
    EXPECT_EQ(option("exposureCompensation"), 0.0);
    EXPECT_EQ(option("_faceDetection"), true);
}

}  // namespace
