// A real `vrcam record` killed with SIGKILL while it records: the file it
// leaves opens in ffprobe, decodes without a word from ffmpeg and holds
// video, audio and motion up to within about a second of the kill; the
// simulated device's clicks sound with its flashes in ffmpeg and in
// GStreamer, and every reader tells its length to within a fragment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "Mp4TestSupport.h"
#include "TempDir.h"

namespace {

const std::string kVrcam = VRCAM_EXE;

// Latest presentation time (seconds) of the packets of one stream.
double lastPacketTime(const std::string& file, const char* stream) {
    const auto r = vrtest::runCommand(std::string("ffprobe -v error -select_streams ") + stream +
                                      " -show_entries packet=pts_time -of csv=p=0 '" + file + "'");
    std::istringstream in(r.output);
    std::string line;
    double last = -1;
    while (std::getline(in, line)) {
        if (!line.empty() && line != "N/A") last = std::max(last, std::atof(line.c_str()));
    }
    return last;
}

class VrcamKillTest : public ::testing::TestWithParam<int> {};

TEST_P(VrcamKillTest, FileOpensWithEveryTrackUpToTheKill) {
    const int killMs = GetParam();
    vrtest::TempDir dir;
    const std::string file = dir.file("out.mp4");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string log = dir.file("vrcam.log");
        FILE* out = std::freopen(log.c_str(), "w", stdout);
        (void)out;
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        ::execl(kVrcam.c_str(), kVrcam.c_str(), "record", "--mode", "fov", "--seconds", "8", "--size", "1280x640",
                file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The clock starts once the writer has begun the file.
    struct stat st;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((::stat(file.c_str(), &st) != 0 || st.st_size == 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(st.st_size, 0) << vrtest::readFile(dir.file("vrcam.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(killMs));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "vrcam ended before the kill: " << vrtest::readFile(dir.file("vrcam.log"));

    EXPECT_EQ(vrtest::runCommand("ffmpeg -nostdin -v error -i '" + file + "' -f null -").output, "");
    const auto streams = vrtest::runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name,"
                                            "codec_tag_string -of compact=p=0 '" + file + "'");
    EXPECT_NE(streams.output.find("codec_name=h264"), std::string::npos) << streams.output;
    EXPECT_NE(streams.output.find("codec_name=aac"), std::string::npos) << streams.output;
    EXPECT_NE(streams.output.find("codec_tag_string=camm"), std::string::npos) << streams.output;
    const double kill = killMs / 1000.0;
    for (const char* s : {"v:0", "a:0", "d:0"}) {
        const double last = lastPacketTime(file, s);
        EXPECT_GT(last, kill - 1.5) << s << " killed at " << kill << " s";
        EXPECT_LT(last, kill + 0.5) << s << " killed at " << kill << " s";
    }

    // Sound and picture: the offset the decoded file shows between each
    // click and its flash.
    const struct {
        const char* reader;
        mp4test::FlashesAndClicks seen;
    } decoders[] = {{"ffmpeg", mp4test::flashesAndClicksInFfmpeg(file)},
                    {"GStreamer", mp4test::flashesAndClicksInGstreamer(file)}};
    for (const auto& d : decoders) {
        size_t pairs = 0;
        const double offset = d.seen.offsetMs(&pairs);
        std::printf("killed at %.1f s, %s: click - flash %.2f ms over %zu clicks (%zu flashes)\n", kill, d.reader,
                    offset, pairs, d.seen.flashes.size());
        EXPECT_GE(pairs, 2u) << d.reader;
        EXPECT_LT(std::fabs(offset), 10.0) << d.reader;
    }
    // The length: what ffmpeg decodes of the video, and what the others say.
    const double decoded = lastPacketTime(file, "v:0") + 1.0 / 30;
    const double discovered = mp4test::discover(file).duration, exif = mp4test::exifDuration(file);
    std::printf("killed at %.1f s: ffmpeg decodes %.3f s, gst-discoverer says %.3f s, exiftool %.3f s\n", kill,
                decoded, discovered, exif);
    EXPECT_NEAR(discovered, decoded, 1.0);
    EXPECT_NEAR(exif, decoded, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Vrcam, VrcamKillTest, ::testing::Values(2000, 3500, 5000),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "ms"; });

}  // namespace
