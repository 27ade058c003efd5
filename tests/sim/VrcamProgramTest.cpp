// The vrcam program end to end on the simulated device: its files checked
// with ffprobe and exiftool, and its answers to bad command lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "TempDir.h"

namespace {

const std::string kVrcam = VRCAM_EXE;

std::string streamsOf(const std::string& path) {
    return vrtest::runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,"
                              "sample_rate,channels -of compact=p=0:nk=0 '" + path + "'")
        .output;
}

// One run of the demo shared by the checks of its files.
class VrcamDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sDir = new vrtest::TempDir();
        sOut = sDir->file("demo");
        sRun = new vrtest::CommandResult(
            vrtest::runCommand("'" + kVrcam + "' demo --out '" + sOut + "' --seconds 2"));
    }
    static void TearDownTestSuite() {
        delete sRun;
        delete sDir;
    }
    void SetUp() override { ASSERT_EQ(0, sRun->exitCode) << sRun->output; }

    static double probeNumber(const std::string& path, const std::string& select, const std::string& entry) {
        const auto r = vrtest::runCommand("ffprobe -v error -select_streams " + select + " -show_entries stream=" +
                                          entry + " -of default=nw=1:nk=1 '" + path + "'");
        return std::atof(r.output.c_str());
    }

    static vrtest::TempDir* sDir;
    static std::string sOut;
    static vrtest::CommandResult* sRun;
};
vrtest::TempDir* VrcamDemo::sDir = nullptr;
std::string VrcamDemo::sOut;
vrtest::CommandResult* VrcamDemo::sRun = nullptr;

TEST_F(VrcamDemo, ReportsEveryStepDone) {
    EXPECT_NE(std::string::npos, sRun->output.find("summary")) << sRun->output;
    EXPECT_EQ(std::string::npos, sRun->output.find("FAILED")) << sRun->output;
}

TEST_F(VrcamDemo, RecordingsHoldH264AacAndMotionTracksThatDecode) {
    for (const char* name : {"fov.mp4", "plain.mp4", "ppd.mp4"}) {
        const std::string path = sOut + "/" + name;
        const std::string streams = streamsOf(path);
        EXPECT_NE(std::string::npos, streams.find("codec_name=h264|codec_type=video|width=1920|height=960"))
            << name << "\n" << streams;
        EXPECT_NE(std::string::npos, streams.find("codec_name=aac|codec_type=audio|sample_rate=48000|channels=2"))
            << name << "\n" << streams;
        EXPECT_NE(std::string::npos, streams.find("codec_type=data")) << name << "\n" << streams;
        const auto decode = vrtest::runCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null -");
        EXPECT_EQ(0, decode.exitCode) << name << "\n" << decode.output;
        EXPECT_EQ("", decode.output) << name;
        // Most of the time asked for, less the camera's start-up (and the
        // frames a loaded machine's software encoder falls behind on).
        const double seconds = probeNumber(path, "v:0", "duration");
        EXPECT_GT(seconds, std::string(name) == "fov.mp4" ? 0.9 : 0.3) << name;
        EXPECT_LT(seconds, 3.0) << name;
        // Motion samples at the IMU's rate for as long as the video runs.
        const double samples = probeNumber(path, "d:0", "nb_frames");
        EXPECT_GT(samples, 300.0 * seconds) << name;
    }
}

TEST_F(VrcamDemo, TracksOfARecordingShareOneTimeline) {
    for (const char* name : {"fov.mp4", "plain.mp4", "ppd.mp4"}) {
        const std::string path = sOut + "/" + name;
        const double video = probeNumber(path, "v:0", "start_time");
        EXPECT_LT(std::fabs(probeNumber(path, "a:0", "start_time") - video), 1.0) << name;
        EXPECT_LT(std::fabs(probeNumber(path, "d:0", "start_time") - video), 1.0) << name;
    }
}

TEST_F(VrcamDemo, PictureIsAPanoramaWithExif) {
    const auto exif = vrtest::runCommand("exiftool -s -s -s -ImageWidth -ImageHeight -ProjectionType -ExposureTime "
                                         "-ISO '" + sOut + "/pano.jpg'");
    ASSERT_EQ(0, exif.exitCode) << exif.output;
    EXPECT_EQ(0u, exif.output.find("6032\n3016\nequirectangular\n")) << exif.output;
    // Exposure time and ISO come from the picture's own frame result.
    EXPECT_NE(std::string::npos, exif.output.find("1/")) << exif.output;
    EXPECT_NE(std::string::npos, exif.output.find("\n200\n")) << exif.output;
}

TEST(VrcamProgram, BadCommandLinesAndPathsFailWithAReason) {
    vrtest::TempDir dir;
    struct Case {
        std::string args;
        int exitCode;
        std::string says;
    };
    const Case cases[] = {
        {"", 2, "usage: vrcam"},
        {"frobnicate", 2, "unknown command"},
        {"demo", 2, "--out"},
        {"record --mode sideways x.mp4", 2, "--mode must be"},
        {"record --size 641x320 x.mp4", 2, "--size must be"},
        {"record --seconds 0 x.mp4", 2, "--seconds must be"},
        {"live --bitrate fast", 2, "--bitrate must be"},
        {"capture '" + dir.file("missing/pano.jpg") + "'", 1, "does not exist"},
    };
    for (const auto& c : cases) {
        const auto run = vrtest::runCommand("'" + kVrcam + "' " + c.args);
        EXPECT_EQ(c.exitCode, run.exitCode) << c.args << "\n" << run.output;
        EXPECT_NE(std::string::npos, run.output.find(c.says)) << c.args << "\n" << run.output;
    }
    const auto help = vrtest::runCommand("'" + kVrcam + "' help");
    EXPECT_EQ(0, help.exitCode);
}

}  // namespace
