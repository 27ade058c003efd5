// The vrcam program end to end on the simulated device: its files checked
// with ffprobe and exiftool, and its answers to bad command lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "TempDir.h"
#include "Controls.h"
#include "RecordingRoom.h"

#include <CLI/CLI.hpp>
#include <VRCamera.h>
#include <camera/CameraMetadata.h>
#include <sim/SimDevice.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

namespace {

const std::string kVrcam = VRCAM_EXE;

// Helpers of both suites below (inline: each suite uses some of them).

inline std::string streamsOf(const std::string& path) {
    return vrtest::runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,"
                              "sample_rate,channels -of compact=p=0:nk=0 '" + path + "'")
        .output;
}

// One number ffprobe reports for the first stream `select` (v:0, a:0, d:0).
inline double probeNumber(const std::string& path, const std::string& select, const std::string& entry) {
    const auto r = vrtest::runCommand("ffprobe -v error -count_packets -select_streams " + select +
                                      " -show_entries stream=" + entry + " -of default=nw=1:nk=1 '" + path + "'");
    return std::atof(r.output.c_str());
}

inline bool hasSphericalMetadata(const std::string& path) {
    const auto r = vrtest::runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                      "stream_side_data=side_data_type,projection -of compact '" + path + "'");
    return r.output.find("side_data_type=Spherical Mapping|projection=equirectangular") != std::string::npos;
}

// What vrcam's summary of a recording says, from the first summary after
// `from` in its output.
struct Summary {
    bool found = false;
    double videoSeconds = 0, audioSeconds = 0, audioOffsetMs = 0, motionOffsetMs = 0;
    long written = 0, delivered = 0, dropped = 0, skipped = 0, refused = 0, afterStop = 0;
};
inline Summary summaryOf(const std::string& output, size_t from = 0) {
    Summary s;
    const size_t at = output.find("  video ", from);
    if (at == std::string::npos) return s;
    s.found = std::sscanf(output.c_str() + at,
                          "  video %lf s (%ld frames written of %ld delivered), audio %lf s; audio starts %lf ms and "
                          "motion %lf ms from the video\nvrcam:   %ld frames dropped (%ld skipped by the camera, "
                          "%ld refused); %ld arrived after the stop",
                          &s.videoSeconds, &s.written, &s.delivered, &s.audioSeconds, &s.audioOffsetMs,
                          &s.motionOffsetMs, &s.dropped, &s.skipped, &s.refused, &s.afterStop) == 10;
    return s;
}

#if VRCAM_LIVE_SUITE
// The live stream and record timing suite runs in the ThreadSanitizer
// build too (its vrcam is built with it): the muxer is fed from two
// delivery threads, the timing file from the recorder's thread.
// A loopback port that was free a moment ago.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

const char* kLiveStreams = "codec_name=h264|codec_type=video|width=640|height=320|r_frame_rate=30/1";
const char* kLiveAudio = "codec_name=aac|codec_type=audio|sample_rate=48000|channels=2";
std::string probeLive(const std::string& input) {
    return "ffprobe -v error -show_entries stream=codec_name,codec_type,width,height,r_frame_rate,sample_rate,"
           "channels -of compact=p=0:nk=0 " + input;
}

// ffprobe reads the live stream while it runs: from a UDP socket it
// listens on, and as the client of vrcam's TCP listener (to the end of the
// stream).
TEST(VrcamLive, PlayersOpenTheStreamOverUdpAndTcp) {
    const std::string live = "'" + kVrcam + "' live -t 4s --size 640x320 --preview 320x160 -o ";
    const int udp = freePort();
    ASSERT_NE(0, udp);
    const std::string udpUrl = "udp://127.0.0.1:" + std::to_string(udp);
    const auto overUdp = vrtest::runCommand("(" + probeLive("-timeout 8000000 '" + udpUrl + "'") +
                                            " & probe=$!; sleep 0.3; " + live + udpUrl +
                                            " >/dev/null 2>&1; echo \"vrcam=$?\"; wait $probe)");
    EXPECT_NE(std::string::npos, overUdp.output.find("vrcam=0")) << overUdp.output;
    EXPECT_NE(std::string::npos, overUdp.output.find(kLiveStreams)) << overUdp.output;
    EXPECT_NE(std::string::npos, overUdp.output.find(kLiveAudio)) << overUdp.output;

    const int tcp = freePort();
    ASSERT_NE(0, tcp);
    const std::string tcpUrl = "tcp://127.0.0.1:" + std::to_string(tcp);
    const auto overTcp = vrtest::runCommand("(" + live + tcpUrl + " >/dev/null 2>&1 & cam=$!; "
                                            "for i in $(seq 50); do " + probeLive("-count_packets '" + tcpUrl + "'") +
                                            " && break; sleep 0.2; done; wait $cam; echo \"vrcam=$?\")");
    EXPECT_NE(std::string::npos, overTcp.output.find("vrcam=0")) << overTcp.output;
    EXPECT_NE(std::string::npos, overTcp.output.find(kLiveStreams)) << overTcp.output;
    EXPECT_NE(std::string::npos, overTcp.output.find(kLiveAudio)) << overTcp.output;
}

// The stream in a .ts file: both streams decode, times come from the
// buffers, and the bit-rate change shows in the video's bytes per second.
TEST(VrcamLive, TsFileShowsTheBitRateChange) {
    vrtest::TempDir dir;
    const std::string ts = dir.file("live.ts");
    const auto run = vrtest::runCommand("'" + kVrcam + "' live -t 6s --size 640x320 --preview 320x160 "
                                        "--bitrate 2000000 --new-bitrate 200000 -o '" + ts + "'");
    ASSERT_EQ(0, run.exitCode) << run.output;
    const std::string streams = vrtest::runCommand(probeLive("'" + ts + "'")).output;
    EXPECT_NE(std::string::npos, streams.find(kLiveStreams)) << streams;
    EXPECT_NE(std::string::npos, streams.find(kLiveAudio)) << streams;
    const auto decode = vrtest::runCommand("ffmpeg -nostdin -v error -i '" + ts + "' -f null -");
    EXPECT_EQ(0, decode.exitCode) << decode.output;
    EXPECT_EQ("", decode.output);

    // Video bytes per second in the first and the last second and a half
    // (the change comes at 3 s; the encoder's one-second buffer drains).
    const auto packets = vrtest::runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size "
                                            "-of csv=p=0 '" + ts + "'");
    std::istringstream in(packets.output);
    std::string line;
    std::vector<std::pair<double, double>> timeAndSize;
    while (std::getline(in, line)) {
        double t = 0, size = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &t, &size) == 2) timeAndSize.emplace_back(t, size);
    }
    ASSERT_GT(timeAndSize.size(), 100u) << packets.output;
    const double first = timeAndSize.front().first, last = timeAndSize.back().first;
    EXPECT_GT(last - first, 4.5);  // frame times span the stream
    double early = 0, late = 0;
    for (const auto& p : timeAndSize) {
        if (p.first < first + 1.5) early += p.second;
        if (p.first > last - 1.5) late += p.second;
    }
    EXPECT_GT(early / 1.5 * 8, 1000000.0) << early;
    EXPECT_LT(late / 1.5 * 8, 400000.0) << late;
    EXPECT_GT(early, 4 * late);
}

// -o -: standard output carries the stream alone (progress goes to
// standard error), so that it can be piped into a player.
TEST(VrcamLive, StandardOutputCarriesOnlyTheStream) {
    vrtest::TempDir dir;
    const std::string ts = dir.file("piped.ts");
    const auto run = vrtest::runCommand("('" + kVrcam + "' live -t 2s --size 640x320 --preview 320x160 -o - > '" +
                                        ts + "')");
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("MPEG-TS: ")) << run.output;  // the progress, on stderr
    const std::string bytes = vrtest::readFile(ts);
    ASSERT_GT(bytes.size(), 188u * 100);
    EXPECT_EQ(0u, bytes.size() % 188);
    EXPECT_EQ('\x47', bytes[0]);  // the first TS packet's sync byte
    const std::string streams = vrtest::runCommand(probeLive("'" + ts + "'")).output;
    EXPECT_NE(std::string::npos, streams.find(kLiveStreams)) << streams;
    EXPECT_NE(std::string::npos, streams.find(kLiveAudio)) << streams;
}

// The recording of a timing file: its lines come from the recorder's thread.
// Video packets of a file as ffprobe reads them: time in microseconds,
// whether it is a key frame.
struct Packet {
    double timeUs;
    bool key;
};
std::vector<Packet> videoPacketsOf(const std::string& path) {
    const auto base = vrtest::runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=time_base "
                                         "-of default=nw=1:nk=1 '" + path + "'");
    long num = 0, den = 0;
    if (std::sscanf(base.output.c_str(), "%ld/%ld", &num, &den) != 2 || num <= 0 || den <= 0) return {};
    const auto r = vrtest::runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts,flags "
                                      "-of csv=p=0 '" + path + "'");
    std::vector<Packet> packets;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        long long pts = 0;
        char flags[8] = {};
        if (std::sscanf(line.c_str(), "%lld,%7s", &pts, flags) != 2) continue;
        packets.push_back({static_cast<double>(pts) * 1e6 * num / den, flags[0] == 'K'});
    }
    return packets;
}

// A recording's summary and its --timing file against what ffprobe reads
// in the file; the projection option decides the 360 metadata.
TEST(VrcamRecord, SummaryAndTimingFileAgreeWithTheFile) {
    vrtest::TempDir dir;
    const struct {
        std::string options;
        bool spherical;
    } cases[] = {
        {"--mode plain --nopreview", true},
        {"--mode fov --projection none", false},
        {"--mode ppd --projection equirect", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string out = dir.file("clip.mp4"), timing = dir.file("clip.csv");
        const auto run = vrtest::runCommand("'" + kVrcam + "' record " + c.options + " -t 2s --size 640x320 --timing '" +
                                            timing + "' '" + out + "'");
        ASSERT_EQ(0, run.exitCode) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("kbit/s")) << "a progress line without a terminal";
        EXPECT_EQ(c.spherical, hasSphericalMetadata(out));

        const Summary said = summaryOf(run.output);
        ASSERT_TRUE(said.found) << run.output;
        const double frame = 1.0 / 30, aacFrame = 1024.0 / 48000;
        EXPECT_NEAR(probeNumber(out, "v:0", "duration"), said.videoSeconds, frame);
        EXPECT_NEAR(probeNumber(out, "a:0", "duration"), said.audioSeconds, aacFrame);
        EXPECT_NEAR(probeNumber(out, "a:0", "start_time") * 1e3, said.audioOffsetMs, 1.0);
        const std::vector<Packet> packets = videoPacketsOf(out);
        ASSERT_GT(packets.size(), 20u);
        EXPECT_EQ(said.written, static_cast<long>(packets.size()));
        EXPECT_EQ(said.delivered, said.written + said.refused + said.afterStop);

        // One line per frame in the file: its time there and its key flag.
        std::istringstream csv(vrtest::readFile(timing));
        std::string line;
        std::getline(csv, line);
        EXPECT_EQ("frame,sensor_us,exposure_centre_us,file_us,size,key", line);
        size_t i = 0;
        long previousFrame = -1;
        for (; std::getline(csv, line); ++i) {
            long frameNumber = 0, size = 0;
            long long sensorUs = 0, centreUs = 0, fileUs = 0;
            int key = -1;
            ASSERT_EQ(6, std::sscanf(line.c_str(), "%ld,%lld,%lld,%lld,%ld,%d", &frameNumber, &sensorUs, &centreUs,
                                     &fileUs, &size, &key))
                << line;
            ASSERT_LT(i, packets.size()) << "more lines than frames in the file: " << line;
            EXPECT_NEAR(packets[i].timeUs, static_cast<double>(fileUs), 1.0) << line;
            EXPECT_EQ(packets[i].key, key == 1) << line;
            EXPECT_GT(frameNumber, previousFrame) << line;
            EXPECT_GE(centreUs, sensorUs) << line;
            EXPECT_GT(size, 0) << line;
            previousFrame = frameNumber;
        }
        EXPECT_EQ(packets.size(), i) << "lines in " << timing;
    }
}

// On a terminal the recording shows a progress line refreshed in place,
// with how long the room left lasts (util-linux `script` gives vrcam one).
TEST(VrcamRecord, ShowsAProgressLineOnATerminal) {
    vrtest::TempDir dir;
    const auto run = vrtest::runCommand("script -qec \"'" + kVrcam + "' record --mode plain --nopreview -t 2s "
                                        "--size 640x320 '" + dir.file("clip.mp4") + "'\" /dev/null");
    ASSERT_EQ(0, run.exitCode) << run.output;
    size_t refreshes = 0;
    for (size_t at = run.output.find("\rvrcam: "); at != std::string::npos; at = run.output.find("\rvrcam: ", at + 1)) {
        const std::string line = run.output.substr(at + 1, run.output.find('\033', at) - at - 1);
        if (line.find(" frames ") != std::string::npos && line.find(" dropped ") != std::string::npos &&
            line.find(" MB ") != std::string::npos && line.find(" kbit/s  room for ") != std::string::npos) {
            ++refreshes;
        }
    }
    EXPECT_GE(refreshes, 2u) << run.output;
    EXPECT_TRUE(summaryOf(run.output).found) << run.output;
}

// A file that cannot be written (its size limit reached): vrcam says so
// once, stops, exits 1, and its summary still tells what the file holds.
TEST(VrcamRecord, AFileThatCannotBeWrittenFailsTheRecording) {
    vrtest::TempDir dir;
    const std::string out = dir.file("full.mp4");
    // SIGXFSZ ignored: the write fails instead (EFBIG). 1200 blocks are
    // 600 KiB or 1.2 MiB, depending on the shell: a few fragments, and
    // room for the first seconds at 1 Mbit/s (so that the recording starts).
    const std::string timing = dir.file("full.csv");
    const auto run = vrtest::runCommand("(trap '' XFSZ; ulimit -f 1200; '" + kVrcam + "' record --size 640x320 "
                                        "--bitrate 1000000 -t 12s --timing '" + timing + "' '" + out + "')");
    EXPECT_EQ(1, run.exitCode) << run.output;
    const std::string said = "recording error: the file " + out + " could not be written";
    const size_t at = run.output.find(said);
    EXPECT_NE(std::string::npos, at) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find(said, at + 1)) << "said once\n" << run.output;
    EXPECT_NE(std::string::npos, run.output.find("(status -1004)")) << run.output;
    const auto decode = vrtest::runCommand("ffmpeg -nostdin -v error -i '" + out + "' -f null -");
    EXPECT_EQ(0, decode.exitCode) << decode.output;
    const Summary summary = summaryOf(run.output);
    ASSERT_TRUE(summary.found) << run.output;
    EXPECT_GT(summary.written, 0);
    EXPECT_EQ(summary.written, static_cast<long>(videoPacketsOf(out).size()));
    // The timing file lists the frames the file holds, not those lost.
    const std::string lines = vrtest::readFile(timing);
    EXPECT_EQ(summary.written + 1, std::count(lines.begin(), lines.end(), '\n'));
}

#else
#if VRCAM_DEMO_SUITE
// One run of the demo shared by the checks of its files (this suite is one
// process: the demo encodes its four recordings once).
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

    // The summary vrcam gave for the recording into `name`.
    static Summary summaryFor(const std::string& name) {
        const size_t at = sRun->output.find("-> " + sOut + "/" + name);
        return at == std::string::npos ? Summary{} : summaryOf(sRun->output, at);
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

// The files hold what the recording's own counters say was written: every
// frame delivered reached the file but those that arrived after the
// writer's stop, and the video spans the frames written plus those the camera
// skipped. (How long the device takes to deliver its first frame depends
// on the machine's load, so the wall time is no measure of the file.)
TEST_F(VrcamDemo, RecordingsHoldH264AacAndMotionTracksThatDecode) {
    for (const char* name : {"fov.mp4", "plain.mp4", "ppd.mp4"}) {
        const std::string path = sOut + "/" + name;
        const std::string streams = streamsOf(path);
        EXPECT_NE(std::string::npos, streams.find("codec_name=h264|codec_type=video|width=1920|height=960"))
            << name << "\n" << streams;
        EXPECT_NE(std::string::npos, streams.find("codec_name=aac|codec_type=audio|sample_rate=48000|channels=2"))
            << name << "\n" << streams;
        EXPECT_NE(std::string::npos, streams.find("codec_type=data")) << name << "\n" << streams;
        EXPECT_TRUE(hasSphericalMetadata(path)) << name;  // the default projection
        const auto decode = vrtest::runCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null -");
        EXPECT_EQ(0, decode.exitCode) << name << "\n" << decode.output;
        EXPECT_EQ("", decode.output) << name;

        const Summary said = summaryFor(name);
        ASSERT_TRUE(said.found) << name << "\n" << sRun->output;
        const double packets = probeNumber(path, "v:0", "nb_read_packets");
        EXPECT_EQ(said.written, static_cast<long>(packets)) << name;
        EXPECT_EQ(said.delivered, said.written + said.refused + said.afterStop) << name;
        EXPECT_EQ(said.dropped, said.skipped + said.refused) << name;
        EXPECT_EQ(said.refused, 0) << name;  // the device's buffers are all usable
        EXPECT_GE(said.written, 10) << name;
        const double seconds = probeNumber(path, "v:0", "duration");
        EXPECT_NEAR(2.0, seconds, 1.0 / 30) << name;  // --seconds 2, for each of the three
        // 30 fps: one frame period per frame written or skipped.
        EXPECT_GE(seconds * 30, said.written - 1.0) << name;
        EXPECT_LE(seconds * 30, said.written + said.skipped + 1.0) << name;
        // Motion samples at the IMU's rate for as long as the video runs.
        const double samples = probeNumber(path, "d:0", "nb_frames");
        EXPECT_GT(samples, 300.0 * seconds) << name;
    }
}

// Audio, video and motion share one origin: the audio starts with the
// first frame (within 10 ms), the motion within one IMU period (3 ms).
TEST_F(VrcamDemo, TracksOfARecordingShareOneTimeline) {
    for (const char* name : {"fov.mp4", "plain.mp4", "ppd.mp4"}) {
        const std::string path = sOut + "/" + name;
        const double video = probeNumber(path, "v:0", "start_time");
        EXPECT_LE(std::fabs(probeNumber(path, "a:0", "start_time") - video), 0.010) << name;
        EXPECT_LE(std::fabs(probeNumber(path, "d:0", "start_time") - video), 0.003) << name;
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

#else

// Every command line below is refused before the camera starts, with the
// exit code and the reason given.
TEST(VrcamProgram, CommandLinesAndPathsGetTheirExitCodeAndReason) {
    vrtest::TempDir dir;
    const std::string folder = dir.makeDir("taken.mp4");
    const std::string linkToFolder = dir.file("link.mp4");
    const std::string fifo = dir.file("fifo.jpg");
    const std::string dangling = dir.file("dangling.jpg");
    const std::string fifoH264 = dir.file("fifo.h264");
    ASSERT_EQ(0, ::mkfifo(fifoH264.c_str(), 0600));
    ASSERT_EQ(0, ::symlink(folder.c_str(), linkToFolder.c_str()));
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, ::symlink(dir.file("nothing").c_str(), dangling.c_str()));
    const std::string mp4 = "'" + dir.file("x.mp4") + "'";
    struct Case {
        std::string args;
        int exitCode;
        std::string says;
    };
    const Case cases[] = {
        {"help", 0, "exit codes: 0 done, 1 the camera or a file failed, 2 usage, 130 interrupted"},
        {"record --help", 0, "--preview-out"},
        {"help live", 0, "udp://HOST:PORT"},
        {"", 2, "Usage: vrcam"},
        {"frobnicate", 2, "unknown command \"frobnicate\""},
        {"help frobnicate", 2, "unknown command"},
        {"demo", 2, "--out is required"},
        {"record", 2, "record needs exactly one OUT.mp4"},
        {"record -o " + mp4 + " " + mp4, 2, "exactly one OUT.mp4"},
        {"record " + mp4 + " extra.mp4", 2, "extra.mp4"},
        {"record --mode sideways " + mp4, 2, "--mode"},
        {"record --size 641x320 " + mp4, 2, "--size: must be WxH with even numbers from 16 to 8192"},
        {"record --width 641 " + mp4, 2, "--width: must be an even number"},
        {"record --size 8194x4096 " + mp4, 2, "--size: must be WxH"},
        {"record --seconds 0 " + mp4, 2, "--seconds: must be a whole number from 1 to 3600"},
        {"record -t 5parsecs " + mp4, 2, "--timeout: must be milliseconds or a number with a unit"},
        {"record -t 2s --seconds 2 " + mp4, 2, "excludes"},
        {"record --framerate 60 " + mp4, 2, "--framerate: must be a whole number from 30 to 30"},
        {"record --bitrate 999 " + mp4, 2, "--bitrate: must be a whole number from 1000"},
        {"record --nopreview --preview 640x320 " + mp4, 2, "excludes"},
        {"record --preview-out p.hevc " + mp4, 2, "goes to a .h264 file"},
        {"record --preview 0x0 --preview-out p.h264 " + mp4, 2, "needs a preview track"},
        {"record --iso 300 " + mp4, 2, "--iso"},
        {"record --awb purple " + mp4, 2, "--awb"},
        {"record --shutter 50 " + mp4, 2, "--shutter: must be a whole number from 100 to 33333 us"},
        {"record --ev 5 " + mp4, 2, "--ev"},
        {"record --antibanding 70 " + mp4, 2, "--antibanding"},
        {"record '" + dir.file("a.jpg") + "'", 2, "does not end in .mp4"},
        {"record --projection cube " + mp4, 2, "--projection"},
        {"record --timing " + mp4 + " " + mp4, 2, "the timing file cannot be the recording itself"},
        {"record --timing '" + folder + "' " + mp4, 1, "is a folder"},
        {"capture '" + dir.file("a.mp4") + "'", 2, "does not end in .jpg or .jpeg"},
        {"live --bitrate fast", 2, "--bitrate: must be a whole number from 1000 to 200000000 bit/s"},
        {"live --new-bitrate 500", 2, "--new-bitrate: must be a whole number from 1000"},
        {"live -o http://127.0.0.1:1", 2, "must be udp://HOST:PORT, tcp://HOST:PORT, a .ts file or -"},
        {"live -o udp://127.0.0.1:70000", 2, "must be udp://"},
        {"live -o out.mp4", 2, "must be udp://"},
        {"capture '" + dir.file("missing/pano.jpg") + "'", 1, "does not exist"},
        {"record '" + folder + "'", 1, "is a folder; vrcam writes only to a new path or over a regular file"},
        {"record -o '" + linkToFolder + "'", 1, "is a link to a folder"},
        {"capture '" + fifo + "'", 1, "is a fifo"},
        {"capture '" + dangling + "'", 1, "is a link to nothing"},
        {"record --preview-out '" + fifoH264 + "' " + mp4, 1, "is a fifo"},
        {"live -o '" + dir.makeDir("folder.ts") + "'", 1, "is a folder"},
    };
    for (const auto& c : cases) {
        const auto run = vrtest::runCommand("'" + kVrcam + "' " + c.args);
        EXPECT_EQ(c.exitCode, run.exitCode) << c.args << "\n" << run.output;
        EXPECT_NE(std::string::npos, run.output.find(c.says)) << c.args << "\n" << run.output;
        if (c.exitCode != 0) {
            EXPECT_EQ(std::string::npos, run.output.find("camera started")) << c.args;
        }
    }
    // What stood at the refused paths is still there, untouched.
    struct stat st {};
    EXPECT_TRUE(::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_TRUE(::lstat(linkToFolder.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_TRUE(::stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_TRUE(::lstat(dangling.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists(dir.file("nothing")));
}

// What a user types and what comes of it: the exit code, what vrcam says
// and must not say, and for a recording the length of its video in the
// file (ffprobe's duration and its decoded frames at 30 fps), within one
// frame of what was asked.
TEST(VrcamProgram, InvocationsAndWhatTheyGive) {
    vrtest::TempDir dir;
    const auto vrcam = [](const std::string& args) { return "'" + kVrcam + "' " + args; };
    const auto out = [&](const std::string& name) { return "'" + dir.file(name) + "'"; };
    const std::string log = dir.file("log.txt");
    struct Case {
        std::string name;     // the recording's file in the folder, when there is one
        std::string command;  // a shell line
        int exitCode;
        std::vector<std::string> says;
        std::string neverSays;
        double videoSeconds;  // asked; < 0: no video in the file (or no file)
    };
    const std::string small = "--size 640x320 --nopreview ";
    const Case cases[] = {
        {"", vrcam("help"), 0, {"Usage: vrcam [OPTIONS] [SUBCOMMAND]", "\n  record ", "\n  capture ", "\n  live "},
         "Usage: vrcam help", -1},
        {"", vrcam("help record"), 0, {"Usage: vrcam record [OPTIONS] [OUTPUT]", "--shutter"}, "Usage: record", -1},
        {"", vrcam("record --help"), 0, {"0: automatic exposure again", "steps of 1/6"}, "", -1},
        // Without -v the library's routine lines stay out of the way.
        {"plain1s.mp4", vrcam("record --mode plain -t 1s " + small + out("plain1s.mp4")), 0, {"written"}, "log: ", 1.0},
        {"fov300ms.mp4", vrcam("record --mode fov -t 300ms --size 640x320 --preview 320x160 " + out("fov300ms.mp4")),
         0, {"preview callback got"}, "log: ", 0.3},
        {"ppd2s.mp4", vrcam("record --mode ppd --seconds 2 " + small + out("ppd2s.mp4")), 0, {}, "log: ", 2.0},
        {"one.mp4", vrcam("record -t 10ms " + small + out("one.mp4")), 0, {}, "", 0.01},
        {"verbose.mp4", vrcam("-v record -t 1s " + small + out("verbose.mp4")), 0,
         {"log: MPEG4Writer: track 1: video/avc"}, "", 1.0},
        // The compensation goes in steps of 1/6 stop; 0 hands the exposure back.
        {"controls.mp4", vrcam("record --ev 0.1 --shutter 0 -t 300ms " + small + out("controls.mp4")), 0,
         {"exposure: automatic", "exposure compensation: +0.17 stops (+1/6; +0.10 asked)"}, "", 0.3},
        {"evsteps.mp4", vrcam("record --ev -1.5 -t 300ms " + small + out("evsteps.mp4")), 0,
         {"exposure compensation: -1.50 stops (-9/6)"}, "asked", 0.3},
        // A file size limit far below the first seconds at 45 Mbit/s: refused
        // before the recording starts.
        {"", "(ulimit -f 2000; " + vrcam("record -t 1s --size 640x320 --timing " + out("nospace.csv") + " " + out("nospace.mp4")) + ")", 1,
         {"not enough room for " + dir.file("nospace.mp4") + ": the file size limit leaves ",
          "3 s at 45.0 Mbit/s take 16.97 MB (raise the limit or lower --bitrate)"},
         " -> ", -1},
        // Interrupted as the camera starts, before the recording's first
        // frame: no video, a failure.
        {"noframe.mp4",
         "(" + vrcam("record -t 5s " + small + out("noframe.mp4")) + " >'" + log + "' 2>&1 & pid=$!; " +
             "while ! grep -q 'camera started' '" + log + "'; do sleep 0.005; done; kill -INT $pid; wait $pid; s=$?; "
             "cat '" + log + "'; exit $s)",
         1, {"interrupted", "no video frame reached " + dir.file("noframe.mp4") + ": the recording failed"}, "", -1},
    };
    // One frame, and ffprobe's rounding of the times.
    const double frame = 1.0 / 30, withinAFrame = frame + 0.002;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto run = vrtest::runCommand(c.command);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.output;
        for (const std::string& said : c.says) {
            EXPECT_NE(std::string::npos, run.output.find(said)) << said << "\n" << run.output;
        }
        if (!c.neverSays.empty()) {
            EXPECT_EQ(std::string::npos, run.output.find(c.neverSays)) << run.output;
        }
        if (c.name.empty()) continue;
        const std::string path = dir.file(c.name);
        const std::string video = vrtest::runCommand("ffprobe -v error -select_streams v -show_entries stream=index "
                                                     "-of csv=p=0 '" + path + "'").output;
        if (c.videoSeconds < 0) {
            EXPECT_EQ("", video) << "no video stream in " << c.name;
            continue;
        }
        EXPECT_NEAR(c.videoSeconds, probeNumber(path, "v:0", "duration"), withinAFrame) << c.name;
        const auto decoded = vrtest::runCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                                "stream=nb_read_frames -of default=nw=1:nk=1 '" + path + "'");
        EXPECT_NEAR(c.videoSeconds, std::atof(decoded.output.c_str()) * frame, withinAFrame) << c.name;
    }
    // The refused recording left no file, nor a timing file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("nospace.mp4")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("nospace.csv")));
}

// The free space the room check counts on is what df reports for the
// folder (what an unprivileged writer may still use, not the reserved blocks).
TEST(VrcamProgram, FreeSpaceIsWhatDfReports) {
    vrtest::TempDir dir;
    uint64_t bytes = 0;
    ASSERT_TRUE(vrcam::freeSpaceOf(dir.path(), &bytes));
    const auto df = vrtest::runCommand("df -B1 --output=avail '" + dir.path() + "' | tail -n 1");
    ASSERT_EQ(0, df.exitCode) << df.output;
    // Other programs write meanwhile: 1% or 64 MiB apart at most.
    const double reported = std::atof(df.output.c_str());
    EXPECT_NEAR(reported, static_cast<double>(bytes), std::max(reported * 0.01, 64.0 * (1 << 20))) << df.output;
    EXPECT_FALSE(vrcam::freeSpaceOf(dir.file("missing"), &bytes));
}

TEST(VrcamProgram, ListsTheCamera) {
    const auto run = vrtest::runCommand("'" + kVrcam + "' --list-cameras");
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("0: 360 camera combining 2 fisheye lenses")) << run.output;
}

// The parameter dump goes to the device's fixed path; where that folder is
// missing (an ordinary machine) the command says so and fails.
TEST(VrcamProgram, ParamsSaysWhereTheDumpWent) {
    const bool folder = std::filesystem::is_directory("/sdcard/qmmf");
    const auto run = vrtest::runCommand("'" + kVrcam + "' params --awb daylight");
    EXPECT_EQ(folder ? 0 : 1, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(folder ? "camera parameters dumped to /sdcard/qmmf/param.dump"
                                                        : "could not be written to /sdcard/qmmf/param.dump"))
        << run.output;
    if (folder) {
        EXPECT_NE(std::string::npos, vrtest::readFile("/sdcard/qmmf/param.dump").find("android.control.awbMode"));
    }
}

// The short camera-tool spellings record what they say: -o, -t with a unit,
// --width/--height, --nopreview; a regular file at the path is replaced.
TEST(VrcamProgram, RecordsWithShortOptionsOverAnOldFile) {
    vrtest::TempDir dir;
    const std::string out = dir.file("clip.mp4");
    vrtest::writeFile(out, "an older file");
    const auto run = vrtest::runCommand("'" + kVrcam + "' record --mode plain -o '" + out +
                                        "' -t 1500ms --width 640 --height 320 --nopreview");
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, streamsOf(out).find("codec_name=h264|codec_type=video|width=640|height=320"));
    const auto d = vrtest::runCommand("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" +
                                      out + "'");
    EXPECT_GT(std::atof(d.output.c_str()), 0.5) << d.output;
    EXPECT_LT(std::atof(d.output.c_str()), 2.0) << d.output;
}

// The preview track's stream as a raw file that ffmpeg decodes, beside the
// recording, in the codec asked for.
TEST(VrcamProgram, WritesThePreviewStream) {
    vrtest::TempDir dir;
    for (const std::string codec : {"h264", "hevc"}) {
        const std::string preview = dir.file("preview." + codec);
        const auto run = vrtest::runCommand("'" + kVrcam + "' record --mode plain --seconds 1 --size 640x320 "
                                            "--preview 320x160 --codec " + codec + " --preview-out '" + preview +
                                            "' '" + dir.file("clip.mp4") + "'");
        ASSERT_EQ(0, run.exitCode) << run.output;
        EXPECT_NE(std::string::npos,
                  streamsOf(preview).find("codec_name=" + codec + "|codec_type=video|width=320|height=160"))
            << streamsOf(preview);
        const auto frames = vrtest::runCommand("ffprobe -v error -count_frames -show_entries stream=nb_read_frames "
                                               "-of default=nw=1:nk=1 '" + preview + "'");
        EXPECT_GT(std::atoi(frames.output.c_str()), 15) << codec << frames.output;
    }
}

// A picture taken with manual controls carries them in its EXIF data (the
// simulated device's results follow the controls). 20 ms is an exposure the
// automatic one (6 to 10 ms) never gives.
TEST(VrcamProgram, PictureExifFollowsTheControls) {
    vrtest::TempDir dir;
    const std::string out = dir.file("manual.jpg");
    const struct {
        std::string controls;
        std::string exif;  // ISO, exposure time in s, EXIF light source
    } cases[] = {
        {"--iso 800 --shutter 10000 --awb daylight", "800\n0.01\n1\n"},
        {"--iso 100 --shutter 20000 --awb incandescent", "100\n0.02\n3\n"},
    };
    for (const auto& c : cases) {
        const auto run =
            vrtest::runCommand("'" + kVrcam + "' capture --size 1024x512 " + c.controls + " '" + out + "'");
        ASSERT_EQ(0, run.exitCode) << run.output;
        const auto exif = vrtest::runCommand("exiftool -n -s -s -s -ISO -ExposureTime -LightSource '" + out + "'");
        EXPECT_EQ(c.exif, exif.output) << c.controls;
    }
}

// The controls given on the command line reach the device's camera
// parameters through the library's control operations.
TEST(VrcamControls, OptionsReachTheCameraParameters) {
    vrsim::SimDevice device;
    ASSERT_EQ(android::OK, device.install());
    tovrel::camera::VRCamera camera;
    ASSERT_EQ(android::OK, camera.startCamera());
    CLI::App app;
    vrcam::Controls controls;
    controls.add(&app);
    std::vector<std::string> args = {"--tnr", "--vstab", "--face-detect", "--antibanding", "50",
                                     "--ev",  "-1.5",    "--iso",         "1600",          "--awb", "cloudy"};
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    app.parse(args);
    controls.apply(camera);

    android::CameraMetadata p;
    ASSERT_EQ(android::OK, device.recorder()->GetCameraParam(vrsim::SimRecorderService::kFirstMultiCameraId, p));
    auto u8 = [&](uint32_t tag) { return p.exists(tag) ? int(p.find(tag).data.u8[0]) : -1; };
    EXPECT_EQ(ANDROID_CONTROL_AWB_MODE_CLOUDY_DAYLIGHT, u8(ANDROID_CONTROL_AWB_MODE));
    EXPECT_EQ(ANDROID_CONTROL_AE_ANTIBANDING_MODE_50HZ, u8(ANDROID_CONTROL_AE_ANTIBANDING_MODE));
    EXPECT_EQ(ANDROID_STATISTICS_FACE_DETECT_MODE_SIMPLE, u8(ANDROID_STATISTICS_FACE_DETECT_MODE));
    EXPECT_EQ(ANDROID_CONTROL_VIDEO_STABILIZATION_MODE_ON, u8(ANDROID_CONTROL_VIDEO_STABILIZATION_MODE));
    ASSERT_TRUE(p.exists(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION));
    EXPECT_EQ(-9, p.find(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION).data.i32[0]);  // 1/6-stop steps
    ASSERT_TRUE(p.exists(0x80060000));
    EXPECT_EQ(6, p.find(0x80060000).data.i64[0]);  // the ISO 1600 mode
    EXPECT_EQ(android::OK, camera.stopCamera());
}

// --shutter 0 after a manual exposure on the same camera hands the
// exposure back to it: auto exposure is on again.
TEST(VrcamControls, ShutterZeroTurnsAutoExposureBackOn) {
    vrsim::SimDevice device;
    ASSERT_EQ(android::OK, device.install());
    tovrel::camera::VRCamera camera;
    ASSERT_EQ(android::OK, camera.startCamera());
    auto aeMode = [&](const std::string& shutter) {
        CLI::App app;
        vrcam::Controls controls;
        controls.add(&app);
        app.parse(std::vector<std::string>{shutter, "--shutter"});  // CLI11 takes them last first
        controls.apply(camera);
        android::CameraMetadata p;
        EXPECT_EQ(android::OK, device.recorder()->GetCameraParam(vrsim::SimRecorderService::kFirstMultiCameraId, p));
        return p.exists(ANDROID_CONTROL_AE_MODE) ? int(p.find(ANDROID_CONTROL_AE_MODE).data.u8[0]) : -1;
    };
    EXPECT_EQ(ANDROID_CONTROL_AE_MODE_OFF, aeMode("10000"));
    EXPECT_EQ(ANDROID_CONTROL_AE_MODE_ON, aeMode("0"));
    EXPECT_EQ(android::OK, camera.stopCamera());
}

// Ctrl-C during the demo's first recording: that file is finished, the
// steps not run are listed as skipped, and the exit code says interrupted.
TEST(VrcamProgram, AnInterruptedDemoSkipsTheStepsNotRun) {
    vrtest::TempDir dir;
    const std::string out = dir.file("demo");
    const auto run = vrtest::runCommand("('" + kVrcam + "' demo --seconds 20 --out '" + out +
                                        "' & pid=$!; sleep 3; kill -INT $pid; wait $pid; echo \"exit=$?\")");
    EXPECT_NE(std::string::npos, run.output.find("exit=130")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("FOV recording with preview   interrupted")) << run.output;
    for (const char* step : {"plain recording", "PPD recording", "still capture", "live stream"}) {
        EXPECT_NE(std::string::npos, run.output.find(std::string(step) + " ")) << step;
    }
    EXPECT_EQ(std::string::npos, run.output.find("FAILED")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("live stream                  skipped")) << run.output;
    const auto decode = vrtest::runCommand("ffmpeg -nostdin -v error -i '" + out + "/fov.mp4' -f null -");
    EXPECT_EQ(0, decode.exitCode) << decode.output;
    EXPECT_EQ("", decode.output);
}

#endif  // VRCAM_DEMO_SUITE
#endif  // VRCAM_LIVE_SUITE

}  // namespace
