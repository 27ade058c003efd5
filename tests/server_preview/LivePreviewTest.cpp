// The live preview fed with real H.264 and HEVC streams: the JPEGs it
// publishes decode, at the stream's size, and show the stream's picture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>

#include "LivePreview.h"
#include "PreviewTestSupport.h"
#include "TempDir.h"

using namespace servertest;
using vrserver::LivePreview;
using vrserver::PreviewFrame;

namespace {

constexpr int kWaitMs = 5000;

void push(LivePreview& p, const EncodedUnit& u, bool hevc) {
    p.pushEncoded(u.data.data(), u.data.size(), u.ptsUs, hevc);
}

// Pushes one unit and waits for the JPEG it makes.
std::shared_ptr<const PreviewFrame> pushAndWait(LivePreview& p, const EncodedUnit& u, bool hevc, uint64_t afterSeq) {
    push(p, u, hevc);
    return p.waitFrame(afterSeq, kWaitMs);
}

// Waits (boundedly) until the transcoder has dealt with `buffers` pushed
// buffers and published what it encoded of them.
void waitIdle(LivePreview& p, uint64_t buffers) {
    for (int i = 0; i < 1000; ++i) {
        auto s = p.stats();
        bool taken = s.framesDecoded + s.buffersDropped + s.decodeErrors >= buffers;
        if (taken && s.framesEncoded + s.framesSkipped == s.framesDecoded) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The frame shows `left` on its left half and `right` on its right half
// (away from the edge, where the halves blur into each other).
void expectHalves(const PreviewFrame& f, Rgb left, Rgb right, int width, int height) {
    DecodedJpeg img;
    std::string error;
    ASSERT_TRUE(decodeJpeg(f.jpeg, &img, &error)) << error;
    EXPECT_EQ(img.width, width);
    EXPECT_EQ(img.height, height);
    EXPECT_EQ(f.width, width);
    EXPECT_EQ(f.height, height);
    int m = width / 16;
    EXPECT_LT(colourDistance(meanColour(img, m, m, width / 2 - m, height - m), left), 6.0);
    EXPECT_LT(colourDistance(meanColour(img, width / 2 + m, m, width - m, height - m), right), 6.0);
}

struct CodecCase {
    const char* encoder;
    bool hevc;
    int width, height;  // rows of any length, not only multiples of 16
};

class LivePreviewCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(LivePreviewCodec, EveryBufferBecomesAJpegOfTheStreamsPicture) {
    StreamRecipe recipe;
    recipe.encoder = GetParam().encoder;
    recipe.width = GetParam().width;
    recipe.height = GetParam().height;
    recipe.frames = 12;
    recipe.gop = 6;
    recipe.left = {yuvOf(220, 40, 40), yuvOf(40, 200, 40), yuvOf(16, 16, 16)};
    recipe.right = yuvOf(40, 40, 220);
    auto units = encodeStream(recipe);
    ASSERT_EQ(units.size(), 12u);
    ASSERT_TRUE(units[0].key);

    LivePreview preview;
    EXPECT_EQ(preview.latest(), nullptr);
    uint64_t seq = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        auto f = pushAndWait(preview, units[i], GetParam().hevc, seq);
        ASSERT_NE(f, nullptr) << "no JPEG for buffer " << i;
        EXPECT_EQ(f->seq, seq + 1);
        seq = f->seq;
        EXPECT_EQ(f->timestampUs, units[i].ptsUs);
        EXPECT_GT(f->arrivedUs, 0);
        expectHalves(*f, rgbOf(recipe.left[i % recipe.left.size()]), rgbOf(recipe.right), recipe.width, recipe.height);
    }
    auto s = preview.stats();
    EXPECT_EQ(s.buffersIn, 12u);
    EXPECT_EQ(s.framesDecoded, 12u);
    EXPECT_EQ(s.framesEncoded, 12u);
    EXPECT_EQ(s.decodeErrors, 0u);
    EXPECT_EQ(preview.latest()->seq, seq);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LivePreviewCodec,
                         ::testing::Values(CodecCase{"libx264", false, 320, 160}, CodecCase{"libx265", true, 320, 160},
                                           CodecCase{"libx264", false, 328, 202}),
                         [](const auto& info) {
                             return std::string(info.param.hevc ? "Hevc" : "H264") + "_" +
                                    std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// What other tools make of a published JPEG.
TEST(LivePreview, ToolsReadTheJpegAtThePreviewSize) {
    StreamRecipe recipe;
    recipe.width = 1024;
    recipe.height = 512;
    recipe.frames = 1;
    auto units = encodeStream(recipe);
    LivePreview preview;
    auto f = pushAndWait(preview, units[0], false, 0);
    ASSERT_NE(f, nullptr);
    vrtest::TempDir dir;
    std::string file = dir.file("frame.jpg");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(f->jpeg.data()),
                                                static_cast<std::streamsize>(f->jpeg.size()));
    auto exif = vrtest::runCommand("exiftool -s3 -ImageWidth -ImageHeight -FileType '" + file + "'");
    EXPECT_EQ(exif.exitCode, 0);
    EXPECT_EQ(exif.output, "1024\n512\nJPEG\n");
    auto probe = vrtest::runCommand("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                                    file + "'");
    EXPECT_EQ(probe.exitCode, 0);
    EXPECT_EQ(probe.output, "mjpeg,1024,512\n");
}

// Buffers pushed with nobody reading and faster than they can be transcoded:
// every push returns, what lags is skipped or dropped (so the pushes did not
// wait for the transcoder), and the picture shown ends up a recent one.
TEST(LivePreview, ABurstIsSkippedNotQueuedAndThePushesNeverWait) {
    StreamRecipe recipe;
    recipe.frames = 120;
    recipe.gop = 10;
    recipe.left.clear();
    for (int i = 0; i < 12; ++i) recipe.left.push_back(yuvOf(20 * i + 10, 128, 255 - 20 * i));
    auto units = encodeStream(recipe);
    ASSERT_EQ(units.size(), 120u);

    LivePreview preview;
    auto viewer = preview.addViewer();  // one who never reads
    for (const auto& u : units) push(preview, u, false);
    // The pushes are done; the transcoder still works through what it kept.
    auto s = preview.stats();
    EXPECT_EQ(s.buffersIn, 120u);
    EXPECT_LT(s.framesEncoded, 120u) << "every push waited for its JPEG";

    int64_t lastKeyPts = 0;
    for (const auto& u : units)
        if (u.key) lastKeyPts = u.ptsUs;
    // Once the transcoder is through, the last key frame's picture or a
    // later one is shown.
    waitIdle(preview, 120);
    auto f = preview.latest();
    ASSERT_NE(f, nullptr);
    EXPECT_GE(f->timestampUs, lastKeyPts);
    size_t shown = static_cast<size_t>(std::llround(f->timestampUs * recipe.fps / 1e6));
    expectHalves(*f, rgbOf(recipe.left[shown % recipe.left.size()]), rgbOf(recipe.right), recipe.width, recipe.height);
    s = preview.stats();
    EXPECT_EQ(s.framesDecoded + s.buffersDropped, 120u);
    EXPECT_EQ(s.framesEncoded + s.framesSkipped, s.framesDecoded);
    EXPECT_GT(s.framesSkipped + s.buffersDropped, 0u);
    EXPECT_EQ(s.decodeErrors, 0u);
}

// A new stream after reset(): what comes before its first key frame is
// dropped, and its pictures decode cleanly at its own size, in either codec.
TEST(LivePreview, ResetMidStreamResumesCleanlyAtTheNextKeyFrame) {
    StreamRecipe a;
    a.frames = 8;
    a.gop = 30;
    a.left = {yuvOf(230, 30, 30)};
    auto first = encodeStream(a);

    struct Next {
        const char* encoder;
        bool hevc;
        int width, height;
    };
    for (Next n : {Next{"libx264", false, 256, 128}, Next{"libx265", true, 192, 96}}) {
        SCOPED_TRACE(n.encoder);
        StreamRecipe b;
        b.encoder = n.encoder;
        b.width = n.width;
        b.height = n.height;
        b.frames = 14;
        b.gop = 7;
        b.left = {yuvOf(30, 230, 30)};
        b.right = yuvOf(250, 250, 250);
        auto second = encodeStream(b);
        ASSERT_TRUE(second[7].key);

        LivePreview preview;
        uint64_t seq = 0;
        for (size_t i = 0; i < 4; ++i) {
            auto f = pushAndWait(preview, first[i], false, seq);
            ASSERT_NE(f, nullptr);
            seq = f->seq;
        }
        preview.reset();
        // The new stream joined mid-GOP: its non-key buffers make nothing.
        for (size_t i = 3; i < 7; ++i) push(preview, second[i], n.hevc);
        EXPECT_EQ(preview.waitFrame(seq, 300), nullptr);
        for (size_t i = 7; i < second.size(); ++i) {
            auto f = pushAndWait(preview, second[i], n.hevc, seq);
            ASSERT_NE(f, nullptr) << i;
            seq = f->seq;
            expectHalves(*f, rgbOf(b.left[0]), rgbOf(b.right), b.width, b.height);
        }
        auto s = preview.stats();
        EXPECT_EQ(s.decodeErrors, 0u);
        EXPECT_EQ(s.buffersDropped, 4u);
    }
}

// The camera sends its parameter sets once, just before the first key frame
// (which does not repeat them). Pushed back to back with the frames, through a
// burst and a reset, they are never lost: every picture decodes.
TEST(LivePreview, ParameterSetsSentOnceSurviveBurstsAndResets) {
    for (CodecCase c : {CodecCase{"libx264", false, 320, 160}, CodecCase{"libx265", true, 320, 160}}) {
        SCOPED_TRACE(c.encoder);
        StreamRecipe recipe;
        recipe.encoder = c.encoder;
        recipe.separateConfig = true;
        recipe.frames = 40;
        recipe.gop = 10;
        recipe.left = {yuvOf(200, 200, 40)};
        auto units = encodeStream(recipe);
        ASSERT_EQ(units.size(), 41u);
        ASSERT_FALSE(units[1].data.empty());

        LivePreview preview;
        // The parameter sets, then the frames as fast as they come.
        for (const auto& u : units) push(preview, u, c.hevc);
        waitIdle(preview, 40);
        auto f = preview.latest();
        ASSERT_NE(f, nullptr);
        EXPECT_GE(f->timestampUs, units[31].ptsUs);  // the last key frame's or later
        expectHalves(*f, rgbOf(recipe.left[0]), rgbOf(recipe.right), recipe.width, recipe.height);
        EXPECT_EQ(preview.stats().decodeErrors, 0u);

        // A new session of the same stream: its parameter sets again.
        preview.reset();
        uint64_t seq = f->seq;
        for (const auto& u : units) push(preview, u, c.hevc);
        waitIdle(preview, 80);
        f = preview.waitFrame(seq, kWaitMs);
        ASSERT_NE(f, nullptr);
        // And one that does not send them again: the decoder still has them.
        preview.reset();
        seq = f->seq;
        f = pushAndWait(preview, units[1], c.hevc, seq);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->timestampUs, units[1].ptsUs);
        EXPECT_EQ(preview.stats().decodeErrors, 0u);
    }
}

// Garbage of every kind is counted and does not stop the decoder: a good
// stream after it is shown as it should be.
TEST(LivePreview, GarbageIsCountedAndTheStreamAfterItDecodes) {
    StreamRecipe recipe;
    recipe.frames = 10;
    recipe.gop = 5;
    auto units = encodeStream(recipe);

    LivePreview preview;
    std::mt19937 rng(7);
    Bytes noise(4000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    Bytes fakeNal = {0, 0, 0, 1, 0x65};  // an IDR slice header and then noise
    fakeNal.insert(fakeNal.end(), noise.begin(), noise.begin() + 500);
    Bytes truncated(units[0].data.begin(), units[0].data.begin() + units[0].data.size() / 3);
    for (const Bytes& g : {noise, fakeNal, truncated, Bytes{0, 0, 1}, Bytes{0xff}}) {
        preview.pushEncoded(g.data(), g.size(), 0, false);
    }
    preview.pushEncoded(nullptr, 0, 0, false);
    preview.pushEncoded(noise.data(), noise.size(), 0, true);  // and as HEVC

    // Everything above was taken in; give the transcoder time to chew on it.
    for (int i = 0; i < 100 && preview.stats().decodeErrors == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(preview.stats().decodeErrors, 0u);

    preview.reset();
    uint64_t seq = preview.latest() ? preview.latest()->seq : 0;
    for (const auto& u : units) {
        auto f = pushAndWait(preview, u, false, seq);
        ASSERT_NE(f, nullptr);
        seq = f->seq;
        EXPECT_EQ(f->timestampUs, u.ptsUs);
        expectHalves(*f, rgbOf(recipe.left[0]), rgbOf(recipe.right), recipe.width, recipe.height);
    }
}

TEST(LivePreview, WaitTimesOutAndCloseWakesEveryWaiter) {
    LivePreview preview;
    EXPECT_EQ(preview.waitFrame(0, 20), nullptr);
    EXPECT_EQ(preview.waitFrame(0, 0), nullptr);

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (preview.waitFrame(0, 60000) == nullptr) ++woken;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    preview.close();
    for (auto& t : waiters) t.join();  // a missed wake-up hangs here for a minute
    EXPECT_EQ(woken.load(), 3);

    // Closed: even a frame already there is no longer handed out.
    StreamRecipe recipe;
    recipe.frames = 1;
    auto units = encodeStream(recipe);
    push(preview, units[0], false);
    EXPECT_EQ(preview.waitFrame(0, 300), nullptr);
}

}  // namespace
