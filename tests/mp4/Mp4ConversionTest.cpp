// The clean stop's turn from the fragmented form to a regular MP4, under a
// file that fails, or stops for good, at each of its writes and syncs in
// turn: whatever is left plays in full in ffmpeg and GStreamer. And the
// finished file: its index before the media, so that a copy cut short plays
// up to the cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <media/stagefright/MPEG4Writer.h>
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/MetaData.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "Mp4TestSupport.h"
#include "TempDir.h"

namespace {

using android::MPEG4Writer;
using android::MetaData;
using android::sp;
using android::status_t;
using mp4test::Item;
using mp4test::Stream;
using mp4test::TestSource;
using FileOp = MPEG4Writer::FileOp;
using FileFault = MPEG4Writer::FileFault;

constexpr int kFps = 30;
constexpr int kFrames = 60;
constexpr double kSeconds = 2.0;

const Stream& video() {
    static const Stream s = [] {
        mp4test::VideoSettings v{"libx264"};
        v.frames = kFrames;
        v.fps = kFps;
        v.gop = 15;
        return mp4test::encodeVideo(v);
    }();
    return s;
}
const Stream& audio() {
    static const Stream s = mp4test::encodeAac(48000, 2, kSeconds);
    return s;
}
std::vector<Item> motion() {
    std::vector<Item> all;
    for (int k = 0; k < 2000; ++k) {
        Item it;
        it.data = mp4test::cammSample(0.001f * float(k), 0.5f, -0.25f);
        it.timeUs = int64_t(k) * 1000;
        all.push_back(it);
    }
    return all;
}

// Records the two seconds of video, audio and motion; `reserve` as the room
// for the final index (-1: the writer's own sizing).
// `speed`: paced as live sources deliver, that many times faster (0: at once).
status_t record(const std::string& file, int64_t reserve, std::function<FileFault(FileOp)> fault, double speed = 0) {
    video();
    audio();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    sp<MPEG4Writer> w = new MPEG4Writer(fd);
    ::close(fd);
    std::vector<sp<TestSource>> sources = {
        new TestSource(mp4test::videoFormat("video/avc", 320, 240, kFps), mp4test::itemsForVideo(video(), false)),
        new TestSource(mp4test::audioFormat(48000, 2), mp4test::itemsForAudio(audio())),
        new TestSource(mp4test::cammFormat(), motion()),
    };
    for (const auto& s : sources) {
        s->speed = speed;
        w->addSource(s);
    }
    if (reserve >= 0) w->setMoovReserveForTest(reserve);
    if (fault) w->setConversionFaultForTest(std::move(fault));
    sp<MetaData> params = new MetaData();
    params->setInt32(android::kKey64BitFileOffset, 1);
    if (w->start(params.get()) != android::OK) return android::UNKNOWN_ERROR;
    for (const auto& s : sources) s->waitDrained(20000);
    return w->stop();
}

// What the readers make of a file.
struct Played {
    int ffVideo = -1, ffAudio = -1;
    double ffDuration = 0;
    mp4test::Demuxed gst;
    std::string describe() const {
        char b[160];
        std::snprintf(b, sizeof(b), "ffmpeg %d video / %d audio frames, %.3f s; GStreamer %d / %d, %.3f s", ffVideo,
                      ffAudio, ffDuration, gst.video, gst.audio, gst.videoEnd);
        return b;
    }
};

Played play(const std::string& file) {
    Played p;
    for (const auto& s : mp4test::probeStreams(file)) {
        const std::string type = s.count("codec_type") ? s.at("codec_type") : "";
        const int frames = s.count("nb_read_frames") && s.at("nb_read_frames") != "N/A"
                               ? std::stoi(s.at("nb_read_frames"))
                               : -1;
        if (type == "video") {
            p.ffVideo = frames;
            if (s.count("duration") && s.at("duration") != "N/A") p.ffDuration = std::stod(s.at("duration"));
        }
        if (type == "audio") p.ffAudio = frames;
    }
    p.gst = mp4test::demuxWithGstreamer(file);
    return p;
}

void expectFull(const Played& p, const std::string& what) {
    const int audioFrames = int(audio().frames.size());
    EXPECT_EQ(p.ffVideo, kFrames) << what << ": " << p.describe();
    EXPECT_EQ(p.ffAudio, audioFrames) << what << ": " << p.describe();
    EXPECT_NEAR(p.ffDuration, kSeconds, 0.05) << what << ": " << p.describe();
    EXPECT_EQ(p.gst.video, kFrames) << what << ": " << p.describe();
    EXPECT_EQ(p.gst.audio, audioFrames) << what << ": " << p.describe();
    EXPECT_NEAR(p.gst.videoEnd, kSeconds, 0.05) << what << ": " << p.describe();
}

// Offsets of the top-level 'moov' and of the first 'mdat'.
std::pair<uint64_t, uint64_t> moovAndMedia(const std::string& file) {
    bool torn = false;
    uint64_t moov = UINT64_MAX, mdat = UINT64_MAX;
    for (const auto& b : mp4test::wholeTopLevelBoxes(file, &torn)) {
        if (b.path == "moov" && moov == UINT64_MAX) moov = b.offset;
        if (b.path == "mdat" && mdat == UINT64_MAX) mdat = b.offset;
    }
    return {moov, mdat};
}

struct Placement {
    const char* name;
    int64_t reserve;  // -1: sized by the writer
    bool moovFirst;
};

class ConversionFaultTest : public ::testing::TestWithParam<Placement> {};

// For every write and every sync of the conversion in turn, the file fails
// there (the writer sees the error) or stops for good there (nothing from
// then on reaches it): every file left plays all 60 frames and all the
// audio, two seconds long, in ffmpeg and in GStreamer.
TEST_P(ConversionFaultTest, EveryStepLeavesAFileThatPlaysInFull) {
    const Placement& place = GetParam();
    vrtest::TempDir dir;
    int writes = 0, syncs = 0;
    const std::string whole = dir.file("whole.mp4");
    ASSERT_EQ(record(whole, place.reserve,
                     [&](FileOp op) {
                         ++(op == FileOp::kWrite ? writes : syncs);
                         return FileFault::kNone;
                     }),
              android::OK);
    expectFull(play(whole), "no fault");
    const auto [moov, mdat] = moovAndMedia(whole);
    EXPECT_EQ(moov < mdat, place.moovFirst) << "moov at " << moov << ", media at " << mdat;
    EXPECT_EQ(mp4test::discover(whole).raw.find("fMP4"), std::string::npos);
    ASSERT_GE(writes, 6);
    ASSERT_GE(syncs, 4);

    struct Step {
        std::string name, file;
        status_t status;
        bool fired;  // the run had that many writes or syncs (fragments vary a little)
    };
    std::vector<Step> steps;
    for (const FileOp kind : {FileOp::kWrite, FileOp::kSync}) {
        const int count = kind == FileOp::kWrite ? writes : syncs;
        for (int n = 0; n < count; ++n) {
            for (const FileFault mode : {FileFault::kFail, FileFault::kDrop}) {
                const std::string name = std::string(mode == FileFault::kFail ? "fails at " : "stops at ") +
                                         (kind == FileOp::kWrite ? "write " : "sync ") + std::to_string(n + 1);
                const std::string file = dir.file("step" + std::to_string(steps.size()) + ".mp4");
                int seen = 0;
                bool fired = false, stopped = false;
                const status_t st = record(file, place.reserve, [&](FileOp op) {
                    if (stopped) return FileFault::kDrop;
                    if (op != kind || seen++ != n) return FileFault::kNone;
                    fired = true;
                    stopped = mode == FileFault::kDrop;
                    return mode;
                });
                steps.push_back({name, file, st, fired});
            }
        }
    }
    // The readers run side by side.
    std::vector<std::future<Played>> played;
    for (const Step& s : steps) played.push_back(std::async(std::launch::async, play, s.file));
    for (size_t i = 0; i < steps.size(); ++i) {
        const Played p = played[i].get();
        const bool failed = steps[i].fired && steps[i].name.rfind("fails", 0) == 0;
        EXPECT_EQ(steps[i].status, failed ? status_t(android::ERROR_IO) : status_t(android::OK)) << steps[i].name;
        expectFull(p, steps[i].name);
        std::printf("%s, %s: %s\n", place.name, steps[i].name.c_str(), p.describe().c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Mp4Writer, ConversionFaultTest,
                         ::testing::Values(Placement{"IndexBeforeTheMedia", -1, true},
                                           Placement{"IndexAfterTheMedia", 0, false}),
                         [](const ::testing::TestParamInfo<Placement>& i) { return std::string(i.param.name); });

// A finished file copied only in part (an interrupted download or card
// copy): its index comes first, so a cut anywhere in the media plays up to
// where it falls, in ffmpeg and in GStreamer: every frame shown before the
// first sample (of any track) that the cut leaves out, which is within a
// quarter second of the cut.
TEST(Mp4FinishedFileTest, ACopyCutShortPlaysUpToTheCut) {
    vrtest::TempDir dir;
    const std::string whole = dir.file("whole.mp4");
    ASSERT_EQ(record(whole, -1, nullptr, 4), android::OK);
    const auto [moov, mdat] = moovAndMedia(whole);
    ASSERT_LT(moov, mdat);
    const std::string bytes = vrtest::readFile(whole);
    struct Sample {
        int stream;
        double time;
        uint64_t end;  // of its bytes in the file
    };
    std::vector<Sample> samples;
    {
        const auto r = vrtest::runCommand("ffprobe -v error -show_entries packet=stream_index,pts_time,pos,size -of "
                                          "csv=p=0 '" + whole + "'");
        std::istringstream in(r.output);
        std::string line;
        while (std::getline(in, line)) {
            int stream = 0;
            double time = 0;
            uint64_t size = 0, pos = 0;
            if (std::sscanf(line.c_str(), "%d,%lf,%" SCNu64 ",%" SCNu64, &stream, &time, &size, &pos) == 4) {
                samples.push_back({stream, time, pos + size});
            }
        }
    }
    ASSERT_GT(samples.size(), size_t(kFrames));
    for (const int percent : {13, 33, 53, 73, 93}) {
        SCOPED_TRACE(std::to_string(percent) + " %");
        // Of the media: the room kept for the index is most of the start of
        // a file this short.
        const uint64_t cut = mdat + (bytes.size() - mdat) * uint64_t(percent) / 100;
        const std::string file = dir.file("cut" + std::to_string(percent) + ".mp4");
        vrtest::writeFile(file, bytes.substr(0, size_t(cut)));
        double missing = 1e9;
        for (const Sample& s : samples) {
            if (s.end > cut) missing = std::min(missing, s.time);
        }
        int shown = 0, inFile = 0;
        double lastInFile = 0;
        for (const Sample& s : samples) {
            shown += s.stream == 0 && s.time < missing ? 1 : 0;
            if (s.stream == 0 && s.end <= cut) {
                ++inFile;
                lastInFile = std::max(lastInFile, s.time);
            }
        }
        const Played p = play(file);
        std::printf("cut at %d %% of the media: %d frames in it, %d before the first sample missing; %s\n", percent,
                    inFile, shown, p.describe().c_str());
        // Within a fragment the tracks take turns every quarter second.
        EXPECT_LE(lastInFile - missing, 0.3) << "more than a quarter second of the copy unplayable";
        EXPECT_GT(shown, 0);
        EXPECT_GE(p.ffVideo, shown) << p.describe();
        EXPECT_LE(p.ffVideo, inFile + 1) << p.describe();
        EXPECT_GE(p.gst.video, shown) << p.describe();
        EXPECT_LE(p.gst.video, inFile + 1) << p.describe();
        EXPECT_GT(p.ffAudio, 0) << p.describe();
        EXPECT_GT(p.gst.audio, 0) << p.describe();
    }
}

}  // namespace
