// The OSC API of a running `vrcam serve`, over HTTP with libcurl: the shapes
// of every endpoint and command, the error codes of bad requests, the state
// fingerprint and its long poll, pictures with their EXIF, listing, deleting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "ServeProcess.h"

namespace {

using nlohmann::json;
using vrtest::execute;
using vrtest::postJson;

// Google Test builds a new fixture for each test, so every TEST_F here gets its own server process
// and starts from the defaults: image mode, no files, no last error. Several checks below rely on
// that, and no test may count on what another one left behind.
class OscApiTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes Google Test skip the test body but still run TearDown. The
    // server's log goes into the message, since it is the best hint at why the start failed.
    void SetUp() override { ASSERT_TRUE(serve.start()) << serve.log(); }
    void TearDown() override {
        // 130 is the shell's convention for an end by Ctrl-C, 128 plus signal number 2. A crash or
        // a hang on shutdown would give another value, so each test also checks an orderly exit.
        EXPECT_EQ(serve.stop(), 130) << serve.log();
        // Searched after the stop, so that reports printed during shutdown count too. A data race
        // fails the test even if all its answers were right.
        EXPECT_EQ(serve.log().find("ThreadSanitizer"), std::string::npos) << serve.log();
    }
    // The whole reply: the fingerprint at the top level, the camera's values under "state". Each
    // call is a new request, so two calls can differ.
    json state() { return postJson(serve.url("/osc/state"), nullptr).json(); }
    // Asks for all names in one command, so the values come from a single reply. The result maps
    // each name to its value.
    json options(const std::vector<std::string>& names) {
        return execute(serve, "camera.getOptions", {{"optionNames", names}}).json()["results"]["options"];
    }
    // A picture taken through the API; its fileUrl.
    std::string takePicture() {
        // Taking a picture has two steps: the command answers at once with an id and "inProgress",
        // then waitDone follows that id until the end, and the fileUrl comes with the final reply.
        // The checks are EXPECT because ASSERT can't be used in a function that returns a value.
        // After a failure the caller may therefore get an empty URL.
        const auto started = execute(serve, "camera.takePicture");
        EXPECT_EQ(started.status, 200) << started.body;
        const json a = started.json();
        EXPECT_EQ(a["state"], "inProgress");
        const auto done = vrtest::waitDone(serve, a.value("id", ""));
        EXPECT_EQ(done.json()["state"], "done") << done.body;
        return done.json()["results"].value("fileUrl", "");
    }

    vrtest::ServeProcess serve;
};

// Looks at a server that has done nothing yet, which is why exact values such as "idle", 0 viewers
// and 0 recorded seconds can be expected.
TEST_F(OscApiTest, InfoAndStateHaveTheirDocumentedShape) {
    const auto info = vrtest::get(serve.url("/osc/info"));
    ASSERT_EQ(info.status, 200);
    // Header names are looked up in lower case. at() throws when the header is absent, which also
    // fails the test.
    EXPECT_EQ(info.headers.at("content-type"), "application/json;charset=utf-8");
    const json i = info.json();
    for (const char* key : {"manufacturer", "model", "serialNumber", "firmwareVersion", "supportUrl"})
        EXPECT_TRUE(i[key].is_string()) << key;
    EXPECT_EQ(i["gps"], false);
    EXPECT_EQ(i["gyro"], true);
    EXPECT_TRUE(i["uptime"].is_number_integer());
    EXPECT_EQ(i["apiLevel"], json::array({2}));
    // Compared as a whole array, so a new, missing or reordered endpoint fails here. A braced list
    // of plain strings becomes a JSON array; it would become an object if each element were a pair
    // that begins with a string, as in the fileFormat comparison further down.
    EXPECT_EQ(i["api"], json({"/osc/info", "/osc/state", "/osc/checkForUpdates", "/osc/commands/execute",
                              "/osc/commands/status"}));
    // The port that the server reports must be the one this process was reached on, not a fixed
    // default.
    EXPECT_EQ(i["endpoints"]["httpPort"], serve.port());
    EXPECT_EQ(i["firmwareVersion"], VRCAMERA_VERSION);

    const json s = state();
    EXPECT_TRUE(s["fingerprint"].is_string());
    const json& st = s["state"];
    // get<double>() throws for a value that isn't a number, so the range checks cover the type as
    // well. The battery level is a fraction from 0 to 1, not a percentage.
    EXPECT_GE(st["batteryLevel"].get<double>(), 0.0);
    EXPECT_LE(st["batteryLevel"].get<double>(), 1.0);
    EXPECT_EQ(st["storageUri"], serve.base() + "/files/");
    EXPECT_EQ(st["_captureStatus"], "idle");
    EXPECT_EQ(st["_recordedSeconds"], 0);
    // The free space depends on the machine that runs the test, so just being above zero is
    // required.
    EXPECT_GT(st["_remainingSpace"].get<uint64_t>(), 0u);
    EXPECT_GT(st["_remainingVideoSeconds"].get<uint64_t>(), 0u);
    EXPECT_EQ(st["_previewViewers"], 0);
    // These two keys are absent, not null, until there is something to report: the first appears
    // after a failed recording, the second after a picture or a recording.
    EXPECT_FALSE(st.contains("_lastError"));
    EXPECT_FALSE(st.contains("_latestFileUrl"));
}

// Goes from reading to writing to resetting: the defaults must lie in their support lists, then
// the listed values are set and read back, then the options that influence each other are tried,
// and a reset brings the defaults back.
TEST_F(OscApiTest, OptionsHoldValuesOfTheirSupportListsAndKeepWhatIsSet) {
    // Each option with the name of the option that lists its permitted values. captureMode stands
    // last, so the values of the others are tried before the loop below leaves the camera in
    // another mode.
    const std::vector<std::pair<std::string, std::string>> supported = {
        {"exposureProgram", "exposureProgramSupport"},
        {"iso", "isoSupport"},                     {"shutterSpeed", "shutterSpeedSupport"},
        {"exposureCompensation", "exposureCompensationSupport"}, {"whiteBalance", "whiteBalanceSupport"},
        {"fileFormat", "fileFormatSupport"},       {"previewFormat", "previewFormatSupport"},
        {"_antiBanding", "_antiBandingSupport"},   {"_recordingMode", "_recordingModeSupport"},
        {"_projection", "_projectionSupport"},     {"captureMode", "captureModeSupport"}};
    std::vector<std::string> names;
    for (const auto& p : supported) {
        names.push_back(p.first);
        names.push_back(p.second);
    }
    for (const char* n : {"captureStatus", "remainingSpace", "totalSpace", "remainingPictures", "remainingVideoSeconds",
                          "dateTimeZone", "_faceDetection", "_stabilization", "_noiseReduction"})
        names.push_back(n);
    json all = options(names);
    // 11 pairs make 22 names, and the 9 added above bring them to 31. The reply is an object keyed
    // by name, so a dropped name shows as a smaller size, and so would a name put into the list
    // twice.
    ASSERT_EQ(all.size(), names.size()) << all;
    for (const auto& p : supported) {
        const json& list = all[p.second];
        // The elements are compared as JSON values, so this works for numbers, strings and whole
        // objects such as a fileFormat alike. Numbers match by value, whether written as integer
        // or as floating point.
        EXPECT_NE(std::find(list.begin(), list.end(), all[p.first]), list.end()) << p.first << " " << all[p.first];
    }
    EXPECT_EQ(all["captureStatus"], "idle");
    EXPECT_EQ(all["fileFormat"], json({{"type", "jpeg"}, {"width", 6032}, {"height", 3016}}));
    EXPECT_GE(all["totalSpace"].get<uint64_t>(), all["remainingSpace"].get<uint64_t>());
    EXPECT_GT(all["remainingPictures"].get<uint64_t>(), 0u);
    // The form is "YYYY:MM:DD hh:mm:ss+hh:mm": 10 characters of date, a space, 8 of time and 6 of
    // offset make 25.
    EXPECT_EQ(all["dateTimeZone"].get<std::string>().size(), 25u);

    // Every value of every Support list is taken and read back.
    for (const auto& p : supported) {
        if (p.first == "exposureProgram") continue;  // follows shutterSpeed, below
        // Walks the lists read at the start, not fresh ones, so changing options during the loop
        // doesn't alter what is tried.
        for (const json& v : all[p.second]) {
            const auto r = execute(serve, "camera.setOptions", {{"options", {{p.first, v}}}});
            ASSERT_EQ(r.status, 200) << p.first << "=" << v << ": " << r.body;
            json back = options({p.first})[p.first];
            // An mp4 format is accepted in image mode, but it is read back in video mode. So the
            // mode is switched, the value read again in place of the first reading, and the mode
            // switched back, or the formats after it would be tried in the wrong mode.
            if (p.first == "fileFormat" && v["type"] == "mp4") {
                ASSERT_EQ(execute(serve, "camera.setOptions", {{"options", {{"captureMode", "video"}}}}).status, 200);
                back = options({p.first})[p.first];
                ASSERT_EQ(execute(serve, "camera.setOptions", {{"options", {{"captureMode", "image"}}}}).status, 200);
            }
            EXPECT_EQ(back, v) << p.first;
        }
    }
    // The two options are coupled in both directions. A fixed shutter speed of 0.002 turns the
    // exposure program to 1, and setting the program to 2 puts the shutter speed back to 0. In the
    // loop above, one would have overwritten the other.
    ASSERT_EQ(execute(serve, "camera.setOptions", {{"options", {{"shutterSpeed", 0.002}}}}).status, 200);
    EXPECT_EQ(options({"exposureProgram"})["exposureProgram"], 1);
    ASSERT_EQ(execute(serve, "camera.setOptions", {{"options", {{"exposureProgram", 2}}}}).status, 200);
    EXPECT_EQ(options({"shutterSpeed"})["shutterSpeed"], 0.0);
    ASSERT_EQ(execute(serve, "camera.setOptions", {{"options", {{"dateTimeZone", "2030:01:02 03:04:05+02:00"}}}}).status,
              200);
    // The clock may go on after it is set, so minutes and seconds are left out. Set to 03:04:05,
    // it has almost 56 minutes before the hour changes. The first 14 characters are the date and
    // the hour, and the offset begins at position 19.
    EXPECT_EQ(options({"dateTimeZone"})["dateTimeZone"].get<std::string>().substr(0, 14), "2030:01:02 03:");
    EXPECT_EQ(options({"dateTimeZone"})["dateTimeZone"].get<std::string>().substr(19), "+02:00");

    // By now the loop and the lines above have changed most options, so the values below come from
    // the reset and aren't simply untouched defaults.
    ASSERT_EQ(execute(serve, "camera.reset").status, 200);
    const json reset = options({"iso", "captureMode", "shutterSpeed", "_projection", "previewFormat"});
    EXPECT_EQ(reset["iso"], 0);
    EXPECT_EQ(reset["captureMode"], "image");
    EXPECT_EQ(reset["_projection"], "equirectangular");
    EXPECT_EQ(reset["previewFormat"], json({{"width", 1024}, {"height", 512}, {"framerate", 30}}));
}

// A table of single requests comes first, then the refusals that need a running recording. The
// table expects 400 for requests that are wrong in themselves and 403 for commands that are well
// formed but don't fit the camera's present state.
TEST_F(OscApiTest, BadRequestsGetTheReferencesErrorCodes) {
    // One request and its expected refusal. `what` goes into the failure messages and tells which
    // row failed.
    struct Case {
        const char* what;
        std::string endpoint;
        std::string body;
        long status;
        const char* code;
    };
    // 100 opening and 100 closing brackets: balanced and well-formed JSON, so bad syntax isn't
    // what gets it refused.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // Each row is to be refused and so leaves the camera unchanged, which lets the rows stand in
    // any order. Some lean on the fresh server: "stop without a recording" needs an idle camera,
    // "record in image mode" the default mode, and the missing picture an empty media folder.
    const std::vector<Case> cases = {
        {"unknown command", "/osc/commands/execute", R"({"name":"camera.fly"})", 400, "unknownCommand"},
        {"no name", "/osc/commands/execute", R"({"parameters":{}})", 400, "missingParameter"},
        {"name not a string", "/osc/commands/execute", R"({"name":5})", 400, "invalidParameterValue"},
        {"parameters not an object", "/osc/commands/execute", R"({"name":"camera.reset","parameters":[1]})", 400,
         "invalidParameterValue"},
        {"unknown parameter", "/osc/commands/execute", R"({"name":"camera.takePicture","parameters":{"x":1}})", 400,
         "invalidParameterName"},
        {"setOptions without options", "/osc/commands/execute", R"({"name":"camera.setOptions","parameters":{}})", 400,
         "missingParameter"},
        {"options not an object", "/osc/commands/execute",
         R"({"name":"camera.setOptions","parameters":{"options":"iso"}})", 400, "invalidParameterValue"},
        {"unknown option set", "/osc/commands/execute",
         R"({"name":"camera.setOptions","parameters":{"options":{"warpDrive":1}}})", 400, "invalidParameterName"},
        {"unknown option read", "/osc/commands/execute",
         R"({"name":"camera.getOptions","parameters":{"optionNames":["iso","warpDrive"]}})", 400,
         "invalidParameterName"},
        {"option names not strings", "/osc/commands/execute",
         R"({"name":"camera.getOptions","parameters":{"optionNames":[1]}})", 400, "invalidParameterValue"},
        {"no option names", "/osc/commands/execute", R"({"name":"camera.getOptions"})", 400, "missingParameter"},
        {"iso out of range", "/osc/commands/execute",
         R"({"name":"camera.setOptions","parameters":{"options":{"iso":12800}}})", 400, "invalidParameterValue"},
        {"iso wrong type", "/osc/commands/execute",
         R"({"name":"camera.setOptions","parameters":{"options":{"iso":"auto"}}})", 400, "invalidParameterValue"},
        {"compensation out of range", "/osc/commands/execute",
         R"({"name":"camera.setOptions","parameters":{"options":{"exposureCompensation":3}}})", 400,
         "invalidParameterValue"},
        {"read-only option", "/osc/commands/execute",
         R"({"name":"camera.setOptions","parameters":{"options":{"totalSpace":1}}})", 400, "invalidParameterValue"},
        {"listFiles without fileType", "/osc/commands/execute",
         R"({"name":"camera.listFiles","parameters":{"entryCount":1}})", 400, "missingParameter"},
        {"listFiles without entryCount", "/osc/commands/execute",
         R"({"name":"camera.listFiles","parameters":{"fileType":"all"}})", 400, "missingParameter"},
        {"listFiles bad fileType", "/osc/commands/execute",
         R"({"name":"camera.listFiles","parameters":{"fileType":"gif","entryCount":1}})", 400,
         "invalidParameterValue"},
        {"listFiles negative entryCount", "/osc/commands/execute",
         R"({"name":"camera.listFiles","parameters":{"fileType":"all","entryCount":-1}})", 400,
         "invalidParameterValue"},
        {"listFiles entryCount a string", "/osc/commands/execute",
         R"({"name":"camera.listFiles","parameters":{"fileType":"all","entryCount":"5"}})", 400,
         "invalidParameterValue"},
        {"delete nothing named", "/osc/commands/execute", R"({"name":"camera.delete","parameters":{}})", 400,
         "missingParameter"},
        {"delete a file that is not there", "/osc/commands/execute",
         R"({"name":"camera.delete","parameters":{"fileUrls":["/files/IMG_000099.jpg"]}})", 400,
         "invalidParameterValue"},
        {"delete outside the files", "/osc/commands/execute",
         R"({"name":"camera.delete","parameters":{"fileUrls":["/etc/passwd"]}})", 400, "invalidParameterValue"},
        {"stop without a recording", "/osc/commands/execute", R"({"name":"camera.stopCapture"})", 403,
         "disabledCommand"},
        {"record in image mode", "/osc/commands/execute", R"({"name":"camera.startCapture"})", 403,
         "disabledCommand"},
        {"status of an unknown id", "/osc/commands/status", R"({"id":"12345"})", 400, "invalidParameterValue"},
        {"status without id", "/osc/commands/status", R"({})", 400, "missingParameter"},
        {"checkForUpdates without fingerprint", "/osc/checkForUpdates", R"({"waitTimeout":1})", 400,
         "missingParameter"},
        {"negative waitTimeout", "/osc/checkForUpdates", R"({"stateFingerprint":"x","waitTimeout":-1})", 400,
         "invalidParameterValue"},
        {"not JSON", "/osc/commands/execute", "{\"name\":", 400, "invalidParameterValue"},
        {"not an object", "/osc/commands/execute", "[1,2]", 400, "invalidParameterValue"},
        {"nested too deeply", "/osc/commands/execute", deep, 400, "invalidParameterValue"},
    };
    for (const Case& c : cases) {
        // The request is put together by hand because some bodies aren't valid JSON and couldn't
        // be passed as a json value. The headers are those of a proper client, so that a refusal
        // is about the body and not about them.
        vrtest::HttpRequest r;
        r.method = "POST";
        r.url = serve.url(c.endpoint);
        r.body = c.body;
        r.headers = {"X-XSRF-Protected: 1", "Content-Type: application/json;charset=utf-8"};
        const auto a = vrtest::http(r);
        // EXPECT rather than ASSERT, so that one wrong row doesn't hide the results of those after
        // it.
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        const json j = a.json();
        EXPECT_EQ(j["state"], "error") << c.what;
        EXPECT_EQ(j["error"]["code"], c.code) << c.what << ": " << a.body;
        EXPECT_FALSE(j["error"].value("message", "").empty()) << c.what;
    }
    // A second recording, once one runs.
    ASSERT_EQ(execute(serve, "camera.setOptions", {{"options", {{"captureMode", "video"}}}}).status, 200);
    // Succeeds now because the mode was switched to video first. The same command in image mode is
    // one of the refused rows above.
    ASSERT_EQ(execute(serve, "camera.startCapture").status, 200);
    const auto second = execute(serve, "camera.startCapture");
    EXPECT_EQ(second.status, 403);
    EXPECT_EQ(second.json()["error"]["code"], "disabledCommand");
    // The mode can't change under a running recording. The refusal must also leave the recording
    // intact, which the successful stop after it shows.
    EXPECT_EQ(execute(serve, "camera.setOptions", {{"options", {{"captureMode", "image"}}}}).json()["error"]["code"],
              "disabledCommand");
    EXPECT_EQ(execute(serve, "camera.stopCapture").status, 200);
}

// Covers three polls: one with an unknown fingerprint, one that runs into its timeout and one that
// a change ends. The time limits tell them apart, as the replies have the same shape.
TEST_F(OscApiTest, FingerprintChangesAndLongPollsReturnOnAChangeOrAfterTheirTimeout) {
    const std::string first = state()["fingerprint"];
    // Reading the state must not itself change the fingerprint, or clients that poll would wake
    // each other without end.
    EXPECT_EQ(state()["fingerprint"], first) << "nothing changed";

    // A fingerprint the client does not hold: at once.
    auto at = std::chrono::steady_clock::now();
    auto r = postJson(serve.url("/osc/checkForUpdates"), {{"stateFingerprint", "old"}, {"waitTimeout", 30}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["stateFingerprint"], first);
    EXPECT_TRUE(r.json()["throttleTimeout"].is_number());
    // The request allowed a wait of 30 seconds. An answer within 2 shows that the server compared
    // the fingerprint before it began to wait.
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(2));

    // Nothing changes: held for the wait, then the same fingerprint.
    at = std::chrono::steady_clock::now();
    r = postJson(serve.url("/osc/checkForUpdates"), {{"stateFingerprint", first}, {"waitTimeout", 1.5}});
    const auto held = std::chrono::steady_clock::now() - at;
    EXPECT_EQ(r.json()["stateFingerprint"], first);
    // 1.5 seconds were asked for, and 1.4 leaves a little room for timer differences. The upper
    // bound catches a poll that outlives its timeout.
    EXPECT_GE(held, std::chrono::milliseconds(1400));
    EXPECT_LT(held, std::chrono::seconds(5));

    // A change while a poll waits: it returns with the new fingerprint.
    auto poll = std::async(std::launch::async, [&] {
        return postJson(serve.url("/osc/checkForUpdates"), {{"stateFingerprint", first}, {"waitTimeout", 30}});
    });
    // Gives the poll time to reach the server. If the picture came first, the fingerprint would
    // already differ and the poll would return at once, without testing the wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    at = std::chrono::steady_clock::now();
    const std::string url = takePicture();
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto changed = poll.get();
    // Compared with the old fingerprint, not with the one read afterwards: the poll may have ended
    // on an earlier change than the finished picture.
    EXPECT_NE(changed.json()["stateFingerprint"], first);
    // Counted from before the picture. Below 10 seconds, the poll can't have ended by its own
    // 30-second timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(10));
    const json after = state();
    EXPECT_NE(after["fingerprint"], first);
    EXPECT_EQ(after["state"]["_latestFileUrl"], url);
}

// Each row runs one command while a second client waits in a long poll, and checks whether that
// client is woken.
TEST_F(OscApiTest, OptionChangesWakeOtherClientsLongPolls) {
    // `changes` tells whether the command really alters an option, and so whether the poll should
    // return early with a new fingerprint.
    struct Case {
        const char* what;
        const char* command;
        json params;
        bool changes;
    };
    // The order matters, since each row builds on the state that the one before it left. "the same
    // ISO again" needs the 800 of the first row, "reset" changes something because ISO and mode
    // were set, and "reset again" finds the defaults already in place.
    const std::vector<Case> cases = {
        {"a new ISO", "camera.setOptions", {{"options", {{"iso", 800}}}}, true},
        {"the same ISO again", "camera.setOptions", {{"options", {{"iso", 800}}}}, false},
        {"a refused value", "camera.setOptions", {{"options", {{"iso", 123}}}}, false},
        {"video mode", "camera.setOptions", {{"options", {{"captureMode", "video"}}}}, true},
        {"reset", "camera.reset", json::object(), true},
        {"reset again", "camera.reset", json::object(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read anew for each row, so that a change by an earlier row doesn't end this poll at
        // once.
        const std::string before = state()["fingerprint"];
        // Another client holds a long poll; it gets an answer within its wait
        // only when the options really changed.
        const double wait = c.changes ? 20 : 1;
        auto poll = std::async(std::launch::async, [&] {
            return postJson(serve.url("/osc/checkForUpdates"), {{"stateFingerprint", before}, {"waitTimeout", wait}});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The reply isn't checked, because one row is meant to be refused. What counts here is the
        // effect on the fingerprint.
        execute(serve, c.command, c.params);
        ASSERT_EQ(poll.wait_for(std::chrono::seconds(c.changes ? 5 : 10)), std::future_status::ready);
        const json answer = poll.get().json();
        if (c.changes) {
            EXPECT_NE(answer["stateFingerprint"], before);
        } else {
            EXPECT_EQ(answer["stateFingerprint"], before);
        }
        // The answer must hold the current fingerprint. For the rows with a change this also shows
        // that the command altered it once and not in several steps, of which the poll would have
        // seen the first.
        EXPECT_EQ(state()["fingerprint"], answer["stateFingerprint"]);
    }
}

// Checks the server's own list against its behaviour in both directions: what is listed must be
// refused during a recording, and what isn't listed must be accepted.
TEST_F(OscApiTest, FixedWhileRecordingNamesExactlyTheOptionsARecordingRefuses) {
    // The options this test tries. An option that the server lists as fixed but that is missing
    // here fails the second loop below, so a new one has to be added to this array.
    const std::vector<std::string> settable = {
        "captureMode", "exposureProgram", "iso", "shutterSpeed", "exposureCompensation", "whiteBalance",
        "fileFormat", "previewFormat", "dateTimeZone", "_antiBanding", "_faceDetection", "_stabilization",
        "_noiseReduction", "_recordingMode", "_projection"};
    const json fixed = options({"_fixedWhileRecording"})["_fixedWhileRecording"];
    ASSERT_TRUE(fixed.is_array()) << fixed;
    // The least the list must hold. Without this an empty list would pass, as long as the server
    // refused nothing.
    for (const char* n : {"captureMode", "fileFormat", "_recordingMode"})
        EXPECT_NE(std::find(fixed.begin(), fixed.end(), n), fixed.end()) << n << " in " << fixed;
    for (const json& n : fixed)
        EXPECT_NE(std::find(settable.begin(), settable.end(), n.get<std::string>()), settable.end()) << n;

    ASSERT_EQ(execute(serve, "camera.setOptions", {{"options", {{"captureMode", "video"}}}}).status, 200);
    // Read after the switch to video mode, because fileFormat depends on the mode, and before the
    // start, so that the values are those the recording runs with.
    const json current = options(settable);
    ASSERT_EQ(execute(serve, "camera.startCapture").status, 200);
    // Even its own value again: refused for a listed option, taken for any other.
    for (const std::string& n : settable) {
        const bool listed = std::find(fixed.begin(), fixed.end(), n) != fixed.end();
        // Sends the unchanged value, so a refusal can't be due to the value itself, and an
        // accepted one doesn't disturb the options still to come.
        const auto r = execute(serve, "camera.setOptions", {{"options", {{n, current[n]}}}});
        if (listed) {
            EXPECT_EQ(r.json()["error"]["code"], "disabledCommand") << n << ": " << r.body;
        } else {
            EXPECT_EQ(r.status, 200) << n << ": " << r.body;
        }
    }
    EXPECT_EQ(execute(serve, "camera.stopCapture").status, 200);
}

// Follows one picture from the options through its EXIF data and its file on disk to the listing,
// then tries two pictures at once.
TEST_F(OscApiTest, PictureGoesInProgressThenDoneWithTheOptionsInItsExif) {
    ASSERT_EQ(execute(serve, "camera.setOptions",
                      {{"options", {{"iso", 400}, {"shutterSpeed", 0.01}, {"whiteBalance", "daylight"}}}})
                  .status,
              200);
    const std::string url = takePicture();
    // rfind with start position 0 can match at the very beginning only, so this is a "starts with"
    // test. The URL must be absolute.
    ASSERT_EQ(url.rfind(serve.base() + "/files/IMG_", 0), 0u) << url;
    const auto file = vrtest::get(url);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.headers.at("content-type"), "image/jpeg");
    const std::string path = serve.dir().file("download.jpg");
    vrtest::writeFile(path, file.body);
    // Three times -s makes exiftool print bare values, one per line in the order asked for. So the
    // expected text is the ISO of 400, the shutter speed of 0.01 as 1/100, the white balance as a
    // light source, and the width of the default format.
    const auto exif = vrtest::runCommand("exiftool -s -s -s -ISO -ExposureTime -LightSource -ImageWidth '" + path + "'");
    EXPECT_EQ(exif.output, "400\n1/100\nDaylight\n6032\n");
    // The same bytes as in the media folder, listed as processed.
    EXPECT_EQ(file.body, vrtest::readFile(serve.mediaDir() + "/" + url.substr(url.rfind('/') + 1)));
    const json list = execute(serve, "camera.listFiles", {{"fileType", "image"}, {"entryCount", 10}}).json();
    ASSERT_EQ(list["results"]["entries"].size(), 1u);
    EXPECT_EQ(list["results"]["entries"][0]["isProcessed"], true);
    // One picture at a time.
    const auto first = execute(serve, "camera.takePicture");
    // Sent right after the first reply, while that picture is still in progress; with a wait
    // between the two, both would be accepted.
    const auto second = execute(serve, "camera.takePicture");
    EXPECT_EQ(second.status, 403) << second.body;
    EXPECT_EQ(second.json()["error"]["code"], "disabledCommand");
    // Waits for the first picture so that the server isn't stopped in the middle of it. It also
    // shows that the refused second command did it no harm.
    EXPECT_EQ(vrtest::waitDone(serve, first.json()["id"]).json()["state"], "done");
}

// Five pictures are listed in pages and with odd limits, then deleted one by one and all together.
// The expected totals go from 5 to 4 to 0.
TEST_F(OscApiTest, ListFilesPagesClampsAndDeletes) {
    const std::string url = takePicture();
    const std::string name = url.substr(url.rfind('/') + 1);
    // More pictures of the camera's pattern, copies of the real one.
    const std::string media = serve.mediaDir();
    // Makes IMG_000102.jpg to IMG_000105.jpg, five files with the real one. copy_file throws if
    // the target exists. The listing must pick up files that the server didn't write itself.
    for (int i = 2; i <= 5; ++i)
        std::filesystem::copy_file(media + "/" + name, media + "/IMG_00010" + std::to_string(i) + ".jpg");
    auto list = [&](json params) {
        const auto r = execute(serve, "camera.listFiles", params);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["results"];
    };
    // Collects the names over all pages. Five different ones at the end mean that no page repeats
    // or skips an entry.
    std::set<std::string> seen;
    // Five files in pages of two: positions 0 and 2 give two entries each, and position 4 gives
    // the one that is left. totalEntries stays 5, as it counts the matching files and not those of
    // the page.
    for (int start : {0, 2, 4}) {
        const json page = list({{"fileType", "all"}, {"startPosition", start}, {"entryCount", 2}});
        EXPECT_EQ(page["totalEntries"], 5);
        EXPECT_EQ(page["entries"].size(), start == 4 ? 1u : 2u);
        for (const json& e : page["entries"]) {
            seen.insert(e["name"]);
            EXPECT_EQ(e["fileUrl"], serve.base() + "/files/" + e["name"].get<std::string>());
            EXPECT_EQ(e["width"], 6032);
            EXPECT_EQ(e["height"], 3016);
            EXPECT_GT(e["size"].get<uint64_t>(), 100000u);
            EXPECT_EQ(e["dateTimeZone"].get<std::string>().size(), 25u);
            EXPECT_TRUE(e["previewUrl"].is_string());
            // Thumbnails are left out unless the request has maxThumbSize, as the one further down
            // does.
            EXPECT_FALSE(e.contains("thumbnail"));
        }
    }
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(list({{"fileType", "all"}, {"entryCount", 100000}})["entries"].size(), 5u) << "clamped, not refused";
    // A start beyond the last file is an empty page with status 200, not an error.
    EXPECT_EQ(list({{"fileType", "all"}, {"startPosition", 99}, {"entryCount", 3}})["entries"].size(), 0u);
    EXPECT_EQ(list({{"fileType", "video"}, {"entryCount", 3}})["totalEntries"], 0);

    const json thumbs = list({{"fileType", "image"}, {"entryCount", 1}, {"maxThumbSize", 64}});
    ASSERT_TRUE(thumbs["entries"][0].contains("thumbnail"));
    const std::string b64 = serve.dir().file("thumb.b64");
    vrtest::writeFile(b64, thumbs["entries"][0]["thumbnail"].get<std::string>());
    // The thumbnail comes as base64 text inside the JSON, so it is decoded to a file before
    // ffprobe can measure it. maxThumbSize bounds the longer side: 6032 by 3016 is two to one, so
    // 64 gives 64 by 32.
    const auto dims = vrtest::runCommand("base64 -d '" + b64 + "' > '" + b64 + ".jpg' && ffprobe -v error -show_entries "
                                         "stream=width,height -of csv=p=0 '" + b64 + ".jpg'");
    EXPECT_EQ(dims.output, "64,32\n");
    const auto preview = vrtest::get(thumbs["entries"][0]["previewUrl"].get<std::string>());
    EXPECT_EQ(preview.status, 200);
    EXPECT_EQ(preview.headers.at("content-type"), "image/jpeg");

    ASSERT_EQ(execute(serve, "camera.delete", {{"fileUrls", {url}}}).status, 200);
    EXPECT_EQ(vrtest::get(url).status, 404);
    EXPECT_EQ(list({{"fileType", "all"}, {"entryCount", 10}})["totalEntries"], 4);
    // One missing file refuses the whole request.
    const auto refused = execute(serve, "camera.delete", {{"fileUrls", {"/files/IMG_000102.jpg", url}}});
    EXPECT_EQ(refused.json()["error"]["code"], "invalidParameterValue");
    // IMG_000102.jpg exists and is named before the missing file. A total that is still 4 shows
    // that the server checks all names before it deletes the first.
    EXPECT_EQ(list({{"fileType", "all"}, {"entryCount", 10}})["totalEntries"], 4);
    // The word "image" in place of a URL stands for all pictures, so the remaining four go at
    // once.
    ASSERT_EQ(execute(serve, "camera.delete", {{"fileUrls", {"image"}}}).status, 200);
    EXPECT_EQ(list({{"fileType", "all"}, {"entryCount", 10}})["totalEntries"], 0);
}

}  // namespace
