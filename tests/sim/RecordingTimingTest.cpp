// The timing of a recording, measured in the decoded file: the camera on the
// simulated device, whose pictures carry their exposure-centred time (the
// frame stamp), whose flashes the microphone hears as clicks at the same
// instants, and whose IMU turns with the picture. One case per recording mode.
#include <gtest/gtest.h>

#include <VRCamera.h>
#include <sim/FlashSchedule.h>
#include <sim/FrameStamp.h>
#include <sim/SimDevice.h>
#include <sim/SimImuService.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimTestSupport.h"
#include "TempDir.h"

namespace {

using tovrel::camera::VRCamera;

// The recorded picture size. decodeVideo also cuts the raw stream by it, 960 x 480 = 460800 bytes
// a picture, so every mode has to record at exactly this size.
constexpr int kWidth = 960;
constexpr int kHeight = 480;
constexpr int kPreviewWidth = 320;
constexpr int kPreviewHeight = 160;
// About 33333 us at 30 frames a second: the unit in which lost frames are counted, and the time
// the last picture is taken to stay on screen.
constexpr double kFramePeriodUs = 1e6 / 30.0;
constexpr int kAacFrame = 1024;
constexpr double kTwoPi = 6.283185307179586;

// Empty lines are dropped, so for ffprobe's one-line-per-frame output the size of the result is
// the number of frames.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// The exit code is not passed on. A failed probe shows up as missing lines, which the callers
// catch by comparing counts.
std::string sh(const std::string& command) { return vrtest::runCommand(command).output; }

// --- what the file holds, decoded ---------------------------------------------------

struct Frame {
    // Microseconds on the file's own clock, while stampUs is on the device's clock, reduced modulo
    // FrameStamp::kModulo. The test works out the offset between the two.
    double ptsUs = 0;
    double luma = 0;  // mean
    bool stamped = false;
    int64_t stampUs = 0;
};

// Every video frame in presentation order, with its time in the file.
bool decodeVideo(const std::string& file, const vrtest::TempDir& dir, std::vector<Frame>* frames, std::string* why) {
    const std::string raw = dir.file("video.y");
    // Passthrough keeps ffmpeg from repeating or dropping pictures to even out the rate; otherwise
    // picture i would no longer belong to frame time i. Gray output leaves one byte per pixel.
    const auto dec = vrtest::runCommand("ffmpeg -nostdin -v error -y -i '" + file +
                                        "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt gray '" + raw + "'");
    const std::string pixels = vrtest::readFile(raw);
    const auto pts = lines(sh("ffprobe -v error -select_streams v:0 -show_frames -show_entries frame=pts_time "
                              "-of csv=p=0 '" + file + "'"));
    const size_t frameBytes = static_cast<size_t>(kWidth) * kHeight;
    // Pictures and times are paired by index alone, so the byte count must fit the number of times
    // exactly. The empty check is needed because zero pictures and zero times would also agree.
    if (dec.exitCode != 0 || pixels.size() != pts.size() * frameBytes || pts.empty()) {
        *why = "video: " + std::to_string(pixels.size() / frameBytes) + " pictures decoded, " +
               std::to_string(pts.size()) + " frame times; " + dec.output;
        return false;
    }
    for (size_t i = 0; i < pts.size(); ++i) {
        const auto* y = reinterpret_cast<const uint8_t*>(pixels.data()) + i * frameBytes;
        Frame f;
        f.ptsUs = std::atof(pts[i].c_str()) * 1e6;
        double sum = 0;
        for (size_t k = 0; k < frameBytes; ++k) sum += y[k];
        f.luma = sum / static_cast<double>(frameBytes);
        uint64_t stamp = 0;
        // The rows are packed, so the stride equals the width. A stamp that can't be read does not
        // fail the decoding; it is left for the test to count.
        f.stamped = vrsim::FrameStamp::read(y, kWidth, kWidth, kHeight, &stamp);
        f.stampUs = static_cast<int64_t>(stamp);
        frames->push_back(f);
    }
    return true;
}

// Only the first channel is kept. Sample i lies at firstPtsUs + i * 1e6 / rate, which assumes that
// the audio runs on without gaps after its first frame.
struct Audio {
    double firstPtsUs = 0;
    int rate = 48000;
    std::vector<int16_t> left;
};

bool decodeAudio(const std::string& file, const vrtest::TempDir& dir, Audio* audio, std::string* why) {
    const std::string raw = dir.file("audio.pcm");
    const auto dec = vrtest::runCommand("ffmpeg -nostdin -v error -y -i '" + file +
                                        "' -map 0:a:0 -f s16le -c:a pcm_s16le '" + raw + "'");
    const std::string pcm = vrtest::readFile(raw);
    const auto frames = lines(sh("ffprobe -v error -select_streams a:0 -show_frames -show_entries "
                                 "frame=pts_time,nb_samples,channels -of csv=p=0 '" + file + "'"));
    audio->rate = std::atoi(sh("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate "
                               "-of csv=p=0 '" + file + "'").c_str());
    // Counted per channel, as ffprobe reports nb_samples, so the size check and the copy below
    // multiply by the channel count.
    long samples = 0;
    int channels = 2;
    for (const auto& l : frames) {
        double pts = 0;
        int n = 0;
        // A line needs at least a time and a sample count. If the third field is missing, the
        // channel count stays at its previous value, at first 2.
        if (std::sscanf(l.c_str(), "%lf,%d,%d", &pts, &n, &channels) < 2) continue;
        if (samples == 0) audio->firstPtsUs = pts * 1e6;
        samples += n;
    }
    // One stereo frame of 1024 samples must give 1024 * 2 * 2 = 4096 bytes. This check also keeps
    // the copy loop below inside the buffer.
    if (dec.exitCode != 0 || frames.empty() || audio->rate <= 0 ||
        pcm.size() != static_cast<size_t>(samples) * channels * sizeof(int16_t)) {
        *why = "audio: " + std::to_string(pcm.size()) + " bytes decoded for " + std::to_string(samples) +
               " samples in " + std::to_string(frames.size()) + " frames; " + dec.output;
        return false;
    }
    for (long i = 0; i < samples; ++i) {
        int16_t left = 0;
        // Steps over whole interleaved sample groups and takes the first value of each. memcpy
        // avoids reading an int16_t through a pointer into character data.
        std::memcpy(&left, pcm.data() + static_cast<size_t>(i) * channels * sizeof(int16_t), sizeof(left));
        audio->left.push_back(left);
    }
    return true;
}

struct Motion {
    double ptsUs = 0;
    double yaw = 0;  // radians, from the angle-axis sample
};

// Puts the four bytes together lowest first, whatever the host's byte order, then copies the bits
// into a float. The caller must make sure that at + 3 is inside the vector.
float floatLe(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
                 (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
    float f;
    std::memcpy(&f, &v, sizeof(f));
    return f;
}

// CAMM type 0 samples (angle axis) with their times in the file.
std::vector<Motion> decodeMotion(const std::string& file) {
    std::vector<Motion> out;
    const auto text = lines(sh("ffprobe -v error -select_streams d:0 -show_packets -show_data "
                               "-show_entries packet=pts_time,data '" + file + "'"));
    double pts = 0;
    std::vector<uint8_t> bytes;
    // Runs at the end of a packet, when its time and bytes are both known. Bytes 2 and 3 hold the
    // type and the three floats start at 4, 8 and 12, hence the minimum of 16 bytes. Other types
    // are skipped.
    auto finish = [&] {
        if (bytes.size() < 16 || bytes[2] != 0 || bytes[3] != 0) return;  // type 0 only
        out.push_back({pts, simtest::yawOf(floatLe(bytes, 4), floatLe(bytes, 8), floatLe(bytes, 12))});
    };
    for (const auto& l : text) {
        if (l == "[PACKET]") {
            bytes.clear();
        } else if (l.rfind("pts_time=", 0) == 0) {
            pts = std::atof(l.c_str() + 9) * 1e6;
        } else if (l == "[/PACKET]") {
            finish();
        } else if (l.size() > 10 && l[8] == ':') {
            // "00000000: 0000 0000 ...  ascii"
            const std::string hex = l.substr(10, 39);
            // The dump has eight offset digits, a colon and a space, so the bytes start at column
            // 10. Sixteen bytes in eight groups of four digits with seven spaces between them take
            // 39 columns, which keeps the text column at the right from being read as hex.
            for (size_t i = 0; i + 1 < hex.size();) {
                if (hex[i] == ' ') {
                    ++i;
                    continue;
                }
                bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
                i += 2;
            }
        }
    }
    return out;
}

// Onsets of the clicks: the first sample beyond half of full scale after
// 100 ms below it (the tone stays at a quarter).
std::vector<double> clickTimesUs(const Audio& a) {
    std::vector<double> out;
    // Index of the last loud sample. It starts far enough below zero that a click at the very
    // start of the track still counts as an onset.
    long quietSince = -1000000;
    for (long i = 0; i < static_cast<long>(a.left.size()); ++i) {
        // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
        if (std::abs(static_cast<int>(a.left[i])) < 16384) continue;
        // At 48 kHz the gap must exceed 4800 samples: after a loud sample at 1000, one at 5800
        // still belongs to the same click and one at 5801 starts a new one.
        if (i - quietSince > a.rate / 10) out.push_back(a.firstPtsUs + i * 1e6 / a.rate);
        // Moved on by every loud sample, so a click that swings through many peaks is reported
        // once, at its first.
        quietSince = i;
    }
    return out;
}

// Sorts its own copy, so the caller's order survives; origins.front() is still the first frame
// afterwards. An even count gives the upper middle value, 3 for {1, 2, 3, 4}. Empty input gives
// NAN, which fails every limit it is later compared with.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// --- the recording ----------------------------------------------------------------

struct Mode {
    // Becomes both the file name and the test name, so it should hold only letters and digits.
    const char* name;
    std::function<android::status_t(VRCamera&, const android::String8&)> start;
};

// Found by GoogleTest through the argument's type, so that a failing case prints the mode's name
// instead of the raw bytes of the struct.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class RecordingTiming : public ::testing::TestWithParam<Mode> {};

// Records about three seconds, then measures from the file alone, apart from the track statistics
// taken just before the stop. The frame stamps tie file time to device time first; the motion
// check depends on that origin.
TEST_P(RecordingTiming, ClicksFlashesMotionAndEndsAgreeInTheDecodedFile) {
    const Mode mode = GetParam();
    vrtest::TempDir dir;
    const std::string file = dir.file(std::string(mode.name) + ".mp4");
    vrsim::SimDevice device;
    ASSERT_EQ(android::OK, device.install());
    vrsim::TrackStats beforeStop;
    {
        VRCamera camera;
        camera.setPreviewCallback([](qmmf::BufferDescriptor&, qmmf::recorder::MetaData&) {});
        ASSERT_EQ(android::OK, camera.startCamera());
        ASSERT_EQ(android::OK, mode.start(camera, android::String8(file.c_str())));
        // About 90 frames at 30 a second, well above the 45 required below, and long enough for
        // several flashes.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        const auto sessions = device.recorder()->sessionIds();
        ASSERT_EQ(1u, sessions.size());
        // Read while the session still runs, so the last timestamp in it belongs to a frame handed
        // over before the stop was asked for. The recording must hold at least that frame.
        ASSERT_TRUE(device.recorder()->trackStats(sessions[0], 1, &beforeStop));
        ASSERT_EQ(android::OK, camera.stopRecording());
        EXPECT_EQ(android::OK, camera.stopCamera());
    }
    // Comes after the inner scope has destroyed the camera, so the camera never outlives the
    // device it runs on.
    device.uninstall();

    std::string why;
    std::vector<Frame> frames;
    Audio audio;
    ASSERT_TRUE(decodeVideo(file, dir, &frames, &why)) << why;
    ASSERT_TRUE(decodeAudio(file, dir, &audio, &why)) << why;
    const std::vector<Motion> motion = decodeMotion(file);
    ASSERT_GT(frames.size(), 45u);
    ASSERT_GT(motion.size(), 300u);

    // Every picture tells its exposure-centred time; in the file it sits at
    // that time less one origin shared by all frames.
    std::vector<double> origins;
    size_t unstamped = 0;
    for (const auto& f : frames) {
        if (f.stamped) {
            // A picture stamped 5033333 us that sits at 33333 us in the file gives an origin of
            // 5000000 us. With correct timing all frames give the same value.
            origins.push_back(static_cast<double>(f.stampUs) - f.ptsUs);
        } else {
            ++unstamped;
        }
    }
    // The gap count below subtracts neighbouring stamps, so a single unreadable one would spoil
    // two steps.
    ASSERT_EQ(0u, unstamped) << "pictures whose stamp did not decode";
    // With the median, one misplaced frame shows up in the spread instead of shifting the
    // reference for all the others.
    const double origin = median(origins);
    double spread = 0;
    for (double o : origins) spread = std::max(spread, std::fabs(o - origin));
    const double firstOffset = origins.front() - origin;

    // Frames lost: gaps in the stamps beyond what the device itself dropped.
    long missing = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        const double step = static_cast<double>(frames[i].stampUs - frames[i - 1].stampUs);
        // A step of 33333 us rounds to one period and adds 0; a step of 100000 us rounds to three
        // and adds 2. Rounding absorbs small jitter in the stamps.
        missing += std::lround(step / kFramePeriodUs) - 1;
    }
    const int64_t lastStampUs = frames.back().stampUs;

    // Clicks against flashes: the one offset that lines the click sequence
    // up with the (unevenly spaced) flash frames.
    std::vector<double> flashes;
    for (const auto& f : frames) {
        if (f.luma > 200) flashes.push_back(f.ptsUs);
    }
    const std::vector<double> clicks = clickTimesUs(audio);
    double bestOffset = NAN;
    size_t bestMatches = 0;
    // Each click paired with each flash proposes an offset, and the offset that brings the most
    // pairs within 5 ms wins. As the flashes are unevenly spaced, shifting the sequence by one
    // flash lines up only few pairs. Without clicks or flashes the offset stays NAN and the limits
    // below fail.
    for (double c : clicks) {
        for (double fl : flashes) {
            const double candidate = c - fl;
            size_t matches = 0;
            for (double c2 : clicks) {
                for (double f2 : flashes) matches += std::fabs(c2 - f2 - candidate) < 5000;
            }
            if (matches > bestMatches) {
                bestMatches = matches;
                bestOffset = candidate;
            }
        }
    }
    // The winning offset comes from a single pair. Taking the median over all pairs near it evens
    // out the error of that one pair.
    std::vector<double> residuals;
    for (double c : clicks) {
        for (double fl : flashes) {
            if (std::fabs(c - fl - bestOffset) < 5000) residuals.push_back(c - fl);
        }
    }
    const double avOffset = median(residuals);

    // Motion: each sample's yaw says when the device was turned so; on the
    // video's clock that instant is origin + its time in the file.
    double motionWorst = 0, motionSum = 0;
    const double turnUs = vrsim::SimImuService::kTurnSeconds * 1e6;
    for (const auto& m : motion) {
        const double estimate = origin + m.ptsUs;
        // The yaw gives only the position within one turn. The next line adds the whole turns that
        // bring it closest to the estimate: if a turn took 10 s, a position of 3.0 s and an
        // estimate of 23.1 s would give 23.0 s, 0.1 s off.
        double t = std::fmod(m.yaw / kTwoPi, 1.0) * turnUs;
        t += std::round((estimate - t) / turnUs) * turnUs;
        const double off = estimate - t;
        motionSum += off;
        // Compared by magnitude but stored with its sign, so the report tells whether the motion
        // runs early or late.
        if (std::fabs(off) > std::fabs(motionWorst)) motionWorst = off;
    }
    const double motionMean = motionSum / static_cast<double>(motion.size());

    // Durations: the decoded audio against the video's frames.
    const double videoSpan = frames.back().ptsUs - frames.front().ptsUs + kFramePeriodUs;
    // The left channel alone gives the length: 144000 samples at 48 kHz are 3 s.
    const double audioSpan = static_cast<double>(audio.left.size()) * 1e6 / audio.rate;
    const double aacFrameUs = kAacFrame * 1e6 / audio.rate;

    char report[1024];
    // Built before the checks and attached to each of them, so any failure shows all the
    // measurements together.
    std::snprintf(report, sizeof(report),
                  "%s: click - flash %.1f ms (%zu of %zu clicks on %zu flashes); motion - video mean %.2f ms, "
                  "worst %.2f ms (%zu samples); first frame %.2f ms off its mid-exposure time, spread %.2f ms; "
                  "first video pts %.2f ms, first audio pts %.2f ms; %ld frames missing (device dropped %llu); "
                  "last frame stamp %lld us vs last delivered before stop %llu us; audio %.1f ms vs video %.1f ms",
                  mode.name, avOffset / 1000, residuals.size(), clicks.size(), flashes.size(), motionMean / 1000,
                  motionWorst / 1000, motion.size(), firstOffset / 1000, spread / 1000, frames.front().ptsUs / 1000,
                  audio.firstPtsUs / 1000, missing, static_cast<unsigned long long>(beforeStop.framesDropped),
                  static_cast<long long>(lastStampUs),
                  static_cast<unsigned long long>(beforeStop.lastHandedTimestampUs),
                  audioSpan / 1000, videoSpan / 1000);
    std::cout << report << std::endl;
    RecordProperty("timing", report);

    EXPECT_GE(flashes.size(), 6u) << report;
    // Integer arithmetic rounds the four fifths down: 9 flashes ask for 72 / 10 = 7 matches. A few
    // clicks may be missing, for instance at the ends of the recording.
    EXPECT_GE(residuals.size(), flashes.size() * 8 / 10) << report;
    EXPECT_LE(std::fabs(avOffset), 10000.0) << report;
    EXPECT_LE(std::fabs(motionWorst), 1000.0) << report;
    EXPECT_LE(std::fabs(frames.front().ptsUs), 1000.0) << report;
    EXPECT_LE(std::fabs(firstOffset), 1000.0) << report;
    EXPECT_LE(spread, 1000.0) << report;
    // Frames the device itself dropped are allowed for; the recording may not lose more on top of
    // them.
    EXPECT_LE(missing, static_cast<long>(beforeStop.framesDropped)) << report;
    // The last frame whose delivery had ended before the stop is in the file.
    EXPECT_GE(lastStampUs, static_cast<int64_t>(beforeStop.lastHandedTimestampUs % vrsim::FrameStamp::kModulo))
        << report;
    // Audio ends on a whole AAC frame and video on a whole picture, so the lengths may differ by
    // one of each: 21.3 + 33.3 = 54.6 ms at 48 kHz.
    EXPECT_LE(std::fabs(audioSpan - videoSpan), aacFrameUs + kFramePeriodUs) << report;
}

// Runs the same measurements once per way of starting a recording. The sizes are the same in each,
// since the decoding relies on them.
INSTANTIATE_TEST_SUITE_P(
    Modes, RecordingTiming,
    ::testing::Values(
        Mode{"plain",
             [](VRCamera& c, const android::String8& p) {
                 return c.startRecording(p, kWidth, kHeight, kPreviewWidth, kPreviewHeight, true);
             }},
        Mode{"fov",
             [](VRCamera& c, const android::String8& p) {
                 return c.startFovRecording(p, kWidth, kHeight, kPreviewWidth, kPreviewHeight, true);
             }},
        Mode{"ppd",
             [](VRCamera& c, const android::String8& p) {
                 return c.startPPDRecording(p, kWidth, kHeight, kPreviewWidth, kPreviewHeight, true);
             }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
