// What a crash, a power cut or a full disk leaves of a recording, read with
// ffprobe and ffmpeg: a child process records with paced sources and is
// killed with SIGKILL; copies of its file cut at chosen offsets stand for a
// power cut; a file size limit stands for a full disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <log/log_capture.h>
#include <media/stagefright/MPEG4Writer.h>
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/MetaData.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "FileSizeLimit.h"
#include "Mp4TestSupport.h"
#include "TempDir.h"

namespace {

using android::MPEG4Writer;
using android::MetaData;
using android::sp;
using android::status_t;
using mp4test::Fields;
using mp4test::Item;
using mp4test::Stream;
using mp4test::TestSource;

constexpr int kFps = 30;
constexpr int kSeconds = 8;

const Stream& video() {
    static const Stream s = [] {
        mp4test::VideoSettings v{"libx264"};
        v.frames = kFps * kSeconds;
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
std::vector<Item> cammItems(int count) {
    std::vector<Item> all;
    for (int k = 0; k < count; ++k) {
        Item it;
        it.data = mp4test::cammSample(0.001f * float(k), -0.5f, 0.25f);
        it.timeUs = int64_t(k) * 1000;
        all.push_back(it);
    }
    return all;
}

sp<MetaData> startParams() {
    sp<MetaData> p = new MetaData();
    p->setInt64(android::kKeyTime, 1000);
    p->setInt32(android::kKey64BitFileOffset, 1);
    return p;
}

// Records video, audio and motion in real time in a child process, which is
// killed `killMs` after its writer started.
void recordAndKill(const std::string& file, int killMs) {
    video();
    audio();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        sp<MPEG4Writer> w = new MPEG4Writer(fd);
        ::close(fd);
        sp<TestSource> vs = new TestSource(mp4test::videoFormat("video/avc", 320, 240, kFps),
                                           mp4test::itemsForVideo(video(), false));
        sp<TestSource> as = new TestSource(mp4test::audioFormat(48000, 2), mp4test::itemsForAudio(audio()));
        sp<TestSource> cs = new TestSource(mp4test::cammFormat(), cammItems(kSeconds * 1000));
        for (const sp<TestSource>& s : {vs, as, cs}) {
            s->speed = 1;
            w->addSource(s);
        }
        w->start(startParams().get());
        const char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(2);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        ::_exit(1);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(killMs));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
}

// Last presentation time (seconds) and packet count of each stream.
struct Reach {
    size_t packets = 0;
    double last = -1;
};
Reach reach(const std::string& file, int stream) {
    Reach r;
    const auto packets = mp4test::probePackets(file, stream, false);
    r.packets = packets.size();
    for (const auto& p : packets) r.last = std::max(r.last, double(p.pts));
    return r;
}

class KillTest : public ::testing::TestWithParam<int> {};

// Killed at any moment, the file opens, decodes without a word from ffmpeg
// and holds video, audio and motion up to within about a second of the kill.
TEST_P(KillTest, FileOpensWithMediaUpToTheKill) {
    const int killMs = GetParam();
    vrtest::TempDir dir;
    const std::string file = dir.file("killed.mp4");
    recordAndKill(file, killMs);

    EXPECT_EQ(mp4test::decodeErrors(file), "");
    const auto streams = mp4test::probeStreams(file);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[1].at("codec_name"), "aac");
    EXPECT_EQ(streams[2].at("codec_tag_string"), "camm");
    const double kill = killMs / 1000.0;
    const Reach v = reach(file, 0), a = reach(file, 1), m = reach(file, 2);
    // Video and motion count in microseconds, audio in samples at 48 kHz.
    const double vEnd = v.last / 1e6, aEnd = a.last / 48000, mEnd = m.last / 1e6;
    for (double end : {vEnd, aEnd, mEnd}) {
        EXPECT_GT(end, kill - 1.2) << "killed at " << kill << " s";
        EXPECT_LT(end, kill + 0.2) << "killed at " << kill << " s";
    }
    EXPECT_EQ(std::to_string(v.packets), streams[0].at("nb_read_frames"));
    // A second reader: GStreamer opens the fragmented file with its streams.
    const auto g = mp4test::discover(file);
    EXPECT_NE(g.raw.find("container format: ISO fMP4"), std::string::npos) << g.raw;
    EXPECT_NE(g.raw.find("video codec: H.264"), std::string::npos) << g.raw;
    EXPECT_NE(g.raw.find("audio codec: MPEG-4 AAC audio"), std::string::npos) << g.raw;
}

INSTANTIATE_TEST_SUITE_P(Mp4Writer, KillTest, ::testing::Values(1500, 3000, 4500),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "ms"; });

// ---- Power cut --------------------------------------------------------------------

// The first `size` bytes of `file`; with `untypeAt`, the box there typed
// 'free' as the writer leaves a fragment header until its fragment is durable.
std::string cutCopy(const vrtest::TempDir& dir, const std::string& file, uint64_t size, const std::string& name,
                    uint64_t untypeAt = 0) {
    const std::string out = dir.file(name);
    std::string bytes = vrtest::readFile(file);
    bytes.resize(size_t(std::min<uint64_t>(size, bytes.size())));
    if (untypeAt > 0) bytes.replace(size_t(untypeAt + 4), 4, "free");
    vrtest::writeFile(out, bytes);
    return out;
}

size_t videoFrames(const std::string& file) {
    const auto streams = mp4test::probeStreams(file);
    for (const Fields& s : streams) {
        if (s.count("codec_type") && s.at("codec_type") == "video") return std::stoul(s.at("nb_read_frames"));
    }
    return 0;
}

// A file as a killed recording left it, cut as a power cut would leave it:
// inside the header, inside the fragment being written (its header then
// still typed 'free': the writer types it 'moof' only once the fragment is
// durable; in its 'moof' or its 'mdat'), inside media data of a fragment
// already typed, and at fragment boundaries. Every cut past the first
// fragment opens and decodes up to its last complete fragment; cuts at
// boundaries decode without a word from ffmpeg.
TEST(Mp4PowerCutTest, CutsOpenUpToTheirLastCompleteFragment) {
    vrtest::TempDir dir;
    const std::string file = dir.file("killed.mp4");
    recordAndKill(file, 3500);
    bool torn = false;
    const auto boxes = mp4test::wholeTopLevelBoxes(file, &torn);
    std::vector<const mp4test::Box*> moofs;
    const mp4test::Box* moov = nullptr;
    for (const auto& b : boxes) {
        if (b.path == "moof") moofs.push_back(&b);
        if (b.path == "moov") moov = &b;
    }
    ASSERT_NE(moov, nullptr);
    ASSERT_GE(moofs.size(), 5u);
    // Fragment i ends where fragment i+1 begins.
    auto boundary = [&](size_t i) { return moofs[i]->offset; };
    const mp4test::Box& mdat2 = boxes[size_t(moofs[2] - boxes.data()) + 1];
    ASSERT_EQ(mdat2.path, "mdat");

    struct Cut {
        const char* name;
        uint64_t at;
        uint64_t untype;        // the fragment header still typed 'free', or 0
        uint64_t lastBoundary;  // end of the last complete fragment before it
    };
    const Cut cuts[] = {
        {"after-first-fragment", boundary(1), 0, boundary(1)},
        {"inside-moof-being-written", moofs[2]->offset + moofs[2]->size / 2, moofs[2]->offset, boundary(2)},
        {"inside-mdat-being-written", mdat2.offset + mdat2.size / 2, moofs[2]->offset, boundary(2)},
        {"inside-mdat-of-a-typed-fragment", mdat2.offset + mdat2.size / 2, 0, boundary(2)},
        {"at-boundary", boundary(4), 0, boundary(4)},
        {"whole-file", vrtest::readFile(file).size(), 0, boundary(moofs.size() - 1)},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.name);
        const std::string atBoundary = cutCopy(dir, file, c.lastBoundary, std::string(c.name) + "-b.mp4");
        EXPECT_EQ(mp4test::decodeErrors(atBoundary), "");
        const size_t expected = videoFrames(atBoundary);
        EXPECT_GT(expected, 0u);
        const std::string cut = cutCopy(dir, file, c.at, std::string(c.name) + ".mp4", c.untype);
        EXPECT_EQ(mp4test::probeStreams(cut).size(), 3u);
        EXPECT_GE(videoFrames(cut), expected);
        if (c.untype != 0) {
            EXPECT_EQ(mp4test::decodeErrors(cut), "");
        }
    }
    // Inside the header: no reader is promised anything, and none crashes.
    const std::string head = cutCopy(dir, file, moov->offset + moov->size / 2, "header.mp4");
    EXPECT_LT(vrtest::runCommand("ffprobe -v error -count_frames -show_streams '" + head + "'").exitCode, 128);
}

// ---- Full disk ----------------------------------------------------------------------

class FullDiskTest : public ::testing::TestWithParam<int> {};

// A file size limit that a recording passes after its first fragments (a
// fragment here holds up to about 100 KiB): no crash, the listener is told
// once, stop() returns ERROR_IO, every buffer goes back to its source, and
// the file opens and decodes up to the failure.
TEST_P(FullDiskTest, FileOpensUpToTheFailure) {
    const int limitKb = GetParam();
    vrtest::TempDir dir;
    const std::string file = dir.file("full.mp4");
    sp<TestSource> vs = new TestSource(mp4test::videoFormat("video/avc", 320, 240, kFps),
                                       mp4test::itemsForVideo(video(), false));
    sp<TestSource> cs = new TestSource(mp4test::cammFormat(), cammItems(kSeconds * 1000));
    std::atomic<int> calls{0};
    vrtest::FileSizeLimit limit(rlim_t(limitKb) * 1024);
    ASSERT_TRUE(limit.set());
    status_t stopped;
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        sp<MPEG4Writer> w = new MPEG4Writer(fd);
        ::close(fd);
        w->setErrorListener([&](status_t) { ++calls; });
        w->addSource(vs);
        w->addSource(cs);
        EXPECT_EQ(w->start(startParams().get()), android::OK);
        EXPECT_TRUE(vs->waitDrained(20000));
        EXPECT_TRUE(cs->waitDrained(20000));
        EXPECT_EQ(calls.load(), 1);
        stopped = w->stop();
    }
    limit.lift();
    EXPECT_EQ(stopped, android::ERROR_IO);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(vs->handedOut(), vs->returned());
    EXPECT_EQ(cs->handedOut(), cs->returned());
    EXPECT_EQ(vs->handedOut(), int(video().frames.size()) + 1);
    EXPECT_LE(vrtest::readFile(file).size(), size_t(limitKb) * 1024);
    EXPECT_EQ(mp4test::decodeErrors(file), "");
    const size_t frames = videoFrames(file);
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, video().frames.size());
}

// Room for 3 MB at 45 Mbit/s (every frame padded to 187.5 KB with filler
// data), less than a fragment of a second: the first fragment goes out as
// soon as the header can, so the file keeps the first frames and plays them.
TEST(Mp4FullDiskTest, ThreeMegabytesAt45MbitsKeepTheFirstFrames) {
    vrtest::TempDir dir;
    const std::string file = dir.file("full45.mp4");
    std::vector<Item> padded = mp4test::itemsForVideo(video(), false);
    for (Item& it : padded) {
        if (it.config || it.data.size() >= 187500) continue;
        const size_t filler = 187500 - it.data.size() - 6;
        it.data.insert(it.data.end(), {0, 0, 0, 1, 0x0c});  // filler data NAL unit
        it.data.insert(it.data.end(), filler, 0xff);
        it.data.push_back(0x80);
    }
    sp<TestSource> vs = new TestSource(mp4test::videoFormat("video/avc", 320, 240, kFps), padded);
    sp<TestSource> as = new TestSource(mp4test::audioFormat(48000, 2), mp4test::itemsForAudio(audio()));
    for (const sp<TestSource>& s : {vs, as}) s->speed = 4;
    vrtest::FileSizeLimit limit(3000000);
    ASSERT_TRUE(limit.set());
    status_t stopped;
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        sp<MPEG4Writer> w = new MPEG4Writer(fd);
        ::close(fd);
        w->addSource(vs);
        w->addSource(as);
        EXPECT_EQ(w->start(startParams().get()), android::OK);
        // A second of recording is enough to fill the room.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        stopped = w->stop();
    }
    limit.lift();
    EXPECT_EQ(stopped, android::ERROR_IO);
    EXPECT_EQ(mp4test::decodeErrors(file), "");
    const size_t frames = videoFrames(file);
    std::printf("3 MB at 45 Mbit/s: %zu frames kept\n", frames);
    EXPECT_GT(frames, 0u);
    EXPECT_NE(mp4test::discover(file).raw.find("video codec: H.264"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Mp4Writer, FullDiskTest, ::testing::Values(200, 400),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "KiB"; });

}  // namespace
