// The MP4 writer, checked on real encoded streams with ffprobe, ffmpeg and
// exiftool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <log/log_capture.h>
#include <media/stagefright/MPEG4Writer.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/MetaData.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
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
constexpr int kFrames = 60;        // two seconds of video
constexpr int kGop = 15;
constexpr int kCammRate = 1000;    // samples per second
constexpr int kCammSamples = 2000;
constexpr int64_t kStartTimeUs = 123456789;

mp4test::VideoSettings videoSettings(const char* encoder) {
    mp4test::VideoSettings v{encoder};
    v.frames = kFrames;
    v.fps = kFps;
    v.gop = kGop;
    return v;
}

// Each input is made on first use, so that a test encodes only what it needs.
const Stream& h264() {
    static const Stream s = mp4test::encodeVideo(videoSettings("libx264"));
    return s;
}
const Stream& hevc() {
    static const Stream s = mp4test::encodeVideo(videoSettings("libx265"));
    return s;
}
const Stream& h264BFrames() {
    static const Stream s = [] {
        mp4test::VideoSettings v = videoSettings("libx264");
        v.bFrames = 2;
        v.globalHeader = false;
        v.x264Params = "8x8dct=1:cabac=1";  // High profile
        return mp4test::encodeVideo(v);
    }();
    return s;
}
const Stream& aac() {
    static const Stream s = mp4test::encodeAac(48000, 2, 2.0);
    return s;
}
const std::vector<Item>& cammItems() {
    static const std::vector<Item> items = [] {
        std::vector<Item> all;
        for (int k = 0; k < kCammSamples; ++k) {
            Item it;
            it.data = mp4test::cammSample(0.001f * float(k), -0.5f, 0.25f + 0.0001f * float(k));
            it.timeUs = int64_t(k) * 1000000 / kCammRate;
            all.push_back(it);
        }
        return all;
    }();
    return items;
}

// Opens `path` as a recording does, makes the writer and closes the
// descriptor at once: the writer must work on its own copy.
sp<MPEG4Writer> makeWriter(const std::string& path, int extraFlags = O_TRUNC) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | extraFlags, 0644);
    EXPECT_GE(fd, 0);
    sp<MPEG4Writer> w = new MPEG4Writer(fd);
    ::close(fd);
    return w;
}

sp<MetaData> startParams(bool use64) {
    sp<MetaData> p = new MetaData();
    p->setInt64(android::kKeyTime, kStartTimeUs);
    if (use64) p->setInt32(android::kKey64BitFileOffset, 1);
    return p;
}

const Fields* streamOfType(const std::vector<Fields>& streams, const std::string& type) {
    for (const Fields& s : streams) {
        if (s.count("codec_type") && s.at("codec_type") == type) return &s;
    }
    return nullptr;
}

double num(const Fields& f, const std::string& key) {
    auto it = f.find(key);
    return it == f.end() || it->second == "N/A" ? NAN : std::stod(it->second);
}

// ffprobe's "num/den".
double rate(const std::string& fraction) {
    const size_t slash = fraction.find('/');
    if (slash == std::string::npos) return NAN;
    return std::stod(fraction.substr(0, slash)) / std::stod(fraction.substr(slash + 1));
}

std::vector<bool> keyFlags(const Stream& s) {
    std::vector<bool> k;
    for (const auto& f : s.frames) k.push_back(f.key);
    return k;
}

// ---- Complete recordings ------------------------------------------------------------

struct RecordingCase {
    const char* name;
    const Stream& (*video)();
    const char* mime;
    const char* codecName;
    bool use64;
    bool decodingTimes;  // kKeyDecodingTime from the encoder (B-frames)
};


class RecordingTest : public ::testing::TestWithParam<RecordingCase> {};

// Video, AAC and CAMM as a recording writes them, with sources that sometimes
// have no data yet: every stream is there, decodes, and carries exactly what
// was fed.
TEST_P(RecordingTest, EveryTrackCarriesWhatWasFed) {
    const RecordingCase& c = GetParam();
    const Stream& video = c.video();
    vrtest::TempDir dir;
    const std::string file = dir.file("rec.mp4");

    sp<TestSource> vs = new TestSource(mp4test::videoFormat(c.mime, 320, 240, kFps),
                                       mp4test::itemsForVideo(video, c.decodingTimes));
    sp<TestSource> as = new TestSource(mp4test::audioFormat(48000, 2), mp4test::itemsForAudio(aac()));
    sp<TestSource> cs = new TestSource(mp4test::cammFormat(), cammItems());
    vs->noDataEvery = 3;
    as->noDataEvery = 4;
    cs->noDataEvery = 5;

    {
        sp<MPEG4Writer> w = makeWriter(file);
        ASSERT_EQ(w->addSource(vs), android::OK);
        ASSERT_EQ(w->addSource(as), android::OK);
        ASSERT_EQ(w->addSource(cs), android::OK);
        ASSERT_EQ(w->start(startParams(c.use64).get()), android::OK);
        ASSERT_TRUE(vs->waitDrained(20000));
        ASSERT_TRUE(as->waitDrained(20000));
        ASSERT_TRUE(cs->waitDrained(20000));
        EXPECT_FALSE(w->reachedEOS());  // live sources still wait for data
        EXPECT_EQ(w->stop(), android::OK);
        EXPECT_TRUE(w->reachedEOS());

        // The statistics after the stop: what each track put in the file.
        const MPEG4Writer::Stats st = w->getStats();
        EXPECT_EQ(st.error, android::OK);
        EXPECT_EQ(st.fileBytes, vrtest::readFile(file).size());
        ASSERT_EQ(st.tracks.size(), 3u);
        EXPECT_STREQ(st.tracks[0].mime, c.mime);
        EXPECT_STREQ(st.tracks[1].mime, android::MEDIA_MIMETYPE_AUDIO_AAC);
        EXPECT_STREQ(st.tracks[2].mime, android::MEDIA_MIMETYPE_IMU_CAMM);
        EXPECT_EQ(st.tracks[0].samples, uint64_t(kFrames));
        EXPECT_EQ(st.tracks[1].samples, aac().frames.size());
        EXPECT_EQ(st.tracks[2].samples, uint64_t(kCammSamples));
        EXPECT_EQ(st.tracks[2].bytes, uint64_t(kCammSamples) * 16);
        EXPECT_EQ(st.tracks[0].firstTimeUs, 0);
        EXPECT_NEAR(double(st.tracks[0].endTimeUs), double(kFrames) * 1e6 / kFps, 2.0);
        EXPECT_EQ(st.tracks[2].firstTimeUs, 0);
        EXPECT_EQ(st.tracks[2].endTimeUs, int64_t(kCammSamples) * 1000000 / kCammRate);
        EXPECT_NEAR(double(st.tracks[1].endTimeUs), double(aac().frames.size()) * 1024 * 1e6 / 48000, 1.0);
    }

    for (const sp<TestSource>& s : {vs, as, cs}) {
        EXPECT_EQ(s->startCalls(), 1);
        EXPECT_EQ(s->startTimeUs(), kStartTimeUs);
        EXPECT_EQ(s->stopCalls(), 1);
        EXPECT_GT(s->noDataAnswers(), 0);
        EXPECT_EQ(s->handedOut(), s->returned());
    }

    EXPECT_EQ(mp4test::decodeErrors(file), "");

    const auto streams = mp4test::probeStreams(file);
    ASSERT_EQ(streams.size(), 3u);
    const Fields* v = streamOfType(streams, "video");
    const Fields* a = streamOfType(streams, "audio");
    const Fields* d = streamOfType(streams, "data");
    ASSERT_TRUE(v && a && d);
    EXPECT_EQ(v->at("codec_name"), c.codecName);
    EXPECT_EQ(v->at("width"), "320");
    EXPECT_EQ(v->at("height"), "240");
    EXPECT_EQ(v->at("nb_frames"), std::to_string(kFrames));
    EXPECT_EQ(v->at("nb_read_frames"), std::to_string(kFrames));
    EXPECT_NEAR(rate(v->at("avg_frame_rate")), kFps, 0.01);
    EXPECT_EQ(v->at("r_frame_rate"), "30/1");
    EXPECT_NEAR(num(*v, "duration"), double(kFrames) / kFps, 1.0 / kFps);

    EXPECT_EQ(a->at("codec_name"), "aac");
    EXPECT_EQ(a->at("sample_rate"), "48000");
    EXPECT_EQ(a->at("channels"), "2");
    EXPECT_EQ(a->at("nb_frames"), std::to_string(aac().frames.size()));
    EXPECT_NEAR(num(*a, "duration"), double(aac().frames.size()) * 1024 / 48000, 1024.0 / 48000);

    EXPECT_EQ(d->at("codec_tag_string"), "camm");
    EXPECT_EQ(d->at("nb_frames"), std::to_string(kCammSamples));

    // Sync samples are exactly the key frames; presentation times as fed.
    const auto vp = mp4test::probePackets(file, std::stoi(v->at("index")), false);
    ASSERT_EQ(vp.size(), size_t(kFrames));
    std::vector<bool> keys;
    for (const auto& p : vp) keys.push_back(p.key);
    EXPECT_EQ(keys, keyFlags(video));
    for (size_t i = 0; i < vp.size(); ++i) EXPECT_EQ(vp[i].pts, video.frames[i].ptsUs) << "frame " << i;

    // Every motion sample: its bytes and its time.
    const auto cp = mp4test::probePackets(file, std::stoi(d->at("index")), true);
    ASSERT_EQ(cp.size(), size_t(kCammSamples));
    for (size_t i = 0; i < cp.size(); ++i) {
        ASSERT_EQ(cp[i].data, cammItems()[i].data) << "sample " << i;
        ASSERT_EQ(cp[i].pts, cammItems()[i].timeUs) << "sample " << i;
    }
    const auto ex = mp4test::exifSamples(file);
    ASSERT_EQ(ex.times.size(), size_t(kCammSamples)) << ex.raw.substr(0, 2000);
    for (size_t i = 0; i < ex.times.size(); ++i) {
        ASSERT_NEAR(ex.times[i], double(cammItems()[i].timeUs) / 1e6, 1e-6) << "sample " << i;
    }
    for (const auto& wmsg : ex.warnings) EXPECT_EQ(wmsg, "Unknown camm record type 0");

    // Offsets and media data header as asked.
    const auto boxes = mp4test::readBoxes(file);
    const auto layouts = mp4test::trackLayouts(boxes);
    ASSERT_EQ(layouts.size(), 3u);
    for (const auto& t : layouts) EXPECT_EQ(t.co64, c.use64) << t.handler;
    // One media data box per fragment, each with the header asked for; no
    // fragment header is left for a reader to follow.
    const auto mdat = mp4test::findBoxes(boxes, "mdat");
    ASSERT_GE(mdat.size(), 2u);
    for (const auto* m : mdat) EXPECT_EQ(m->header, c.use64 ? 16u : 8u);
    EXPECT_TRUE(mp4test::findBoxes(boxes, "moof").empty());
    EXPECT_EQ(mp4test::findBoxes(boxes, "moov").size(), 1u);
    EXPECT_TRUE(mp4test::findBoxes(boxes, "moov/mvex").empty());
    std::vector<uint32_t> fedKeys;
    for (size_t i = 0; i < video.frames.size(); ++i) {
        if (video.frames[i].key) fedKeys.push_back(uint32_t(i + 1));
    }
    EXPECT_EQ(layouts[0].handler, "vide");
    EXPECT_TRUE(layouts[0].hasStss);
    EXPECT_EQ(layouts[0].syncSamples, fedKeys);
    EXPECT_EQ(layouts[2].handler, "meta");

    // GStreamer sees one regular movie with its three streams.
    const auto g = mp4test::discover(file);
    EXPECT_NE(g.raw.find("container format: ISO MP4/M4A"), std::string::npos) << g.raw;
    EXPECT_EQ(g.raw.find("fMP4"), std::string::npos) << g.raw;
    EXPECT_NE(g.raw.find(std::string("video codec: ") + (c.codecName == std::string("h264") ? "H.264" : "H.265")),
              std::string::npos) << g.raw;
    EXPECT_NE(g.raw.find("audio codec: MPEG-4 AAC audio"), std::string::npos) << g.raw;
    EXPECT_NE(g.raw.find("meta/x-gst-fourcc-camm"), std::string::npos) << g.raw;
    EXPECT_NEAR(g.duration, double(kFrames) / kFps, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Mp4Writer, RecordingTest,
    ::testing::Values(RecordingCase{"H264With64BitOffsets", h264, "video/avc", "h264", true, false},
                      RecordingCase{"HevcWith32BitOffsets", hevc, "video/hevc", "hevc", false, false},
                      RecordingCase{"H264BFramesParameterSetsInBand", h264BFrames, "video/avc", "h264", false, true}),
    [](const ::testing::TestParamInfo<RecordingCase>& i) { return std::string(i.param.name); });

// ---- Interleaving ---------------------------------------------------------------------

// Sources that deliver as a live recording does (here four times faster than
// real time): each track's chunks (its run of one fragment) span less than a
// second and the chunks of the tracks follow each other in time order.
TEST(Mp4WriterLayoutTest, ChunksOfHalfASecondInterleavedByTime) {
    vrtest::TempDir dir;
    const std::string file = dir.file("interleaved.mp4");
    sp<TestSource> vs = new TestSource(mp4test::videoFormat("video/avc", 320, 240, kFps),
                                       mp4test::itemsForVideo(h264(), false));
    sp<TestSource> as = new TestSource(mp4test::audioFormat(48000, 2), mp4test::itemsForAudio(aac()));
    sp<TestSource> cs = new TestSource(mp4test::cammFormat(), cammItems());
    for (const sp<TestSource>& s : {vs, as, cs}) s->speed = 4;
    {
        sp<MPEG4Writer> w = makeWriter(file);
        for (const sp<TestSource>& s : {vs, as, cs}) ASSERT_EQ(w->addSource(s), android::OK);
        ASSERT_EQ(w->start(startParams(false).get()), android::OK);
        for (const sp<TestSource>& s : {vs, as, cs}) ASSERT_TRUE(s->waitDrained(20000));
        ASSERT_EQ(w->stop(), android::OK);
    }
    EXPECT_EQ(mp4test::decodeErrors(file), "");

    struct Chunk {
        uint64_t offset;
        double start;
        size_t track;
    };
    std::vector<Chunk> chunks;
    const auto layouts = mp4test::trackLayouts(mp4test::readBoxes(file));
    ASSERT_EQ(layouts.size(), 3u);
    for (size_t t = 0; t < layouts.size(); ++t) {
        const auto& l = layouts[t];
        EXPECT_GE(l.chunks.size(), 4u) << l.handler;
        size_t samples = 0;
        for (const auto& ch : l.chunks) {
            ASSERT_GT(ch.samples, 0u);
            const double first = double(l.sampleTimes[ch.firstSample]) / l.timescale;
            const double last = double(l.sampleTimes[ch.firstSample + ch.samples - 1]) / l.timescale;
            EXPECT_LT(last - first, 1.0) << l.handler;
            chunks.push_back({ch.offset, first, t});
            samples += ch.samples;
        }
        EXPECT_EQ(samples, l.sampleTimes.size());
    }
    std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
    double latest = 0;
    size_t switches = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_GT(chunks[i].start, latest - 0.75) << "chunk " << i << " is far behind the others";
        latest = std::max(latest, chunks[i].start);
        if (i > 0 && chunks[i].track != chunks[i - 1].track) ++switches;
    }
    EXPECT_GE(switches, chunks.size() / 2);
}

// ---- Starting and stopping -------------------------------------------------------------

sp<TestSource> cammSource(size_t samples = kCammSamples) {
    const auto& all = cammItems();
    return new TestSource(mp4test::cammFormat(), std::vector<Item>(all.begin(), all.begin() + long(samples)));
}

sp<TestSource> h264Source() {
    return new TestSource(mp4test::videoFormat("video/avc", 320, 240, kFps),
                          mp4test::itemsForVideo(h264(), false));
}

// A stop before start writes nothing and leaves the writer usable; a second
// stop repeats the first one's status without touching the sources again.
// Frames of a hundred kilobytes and more with their parameter sets in band,
// while the motion track's thread cuts fragments of its own (and the
// payload cap cuts others): the video reader frames its samples without the
// movie's lock, and every frame is still in the file byte for byte, its
// units behind 4-byte lengths.
TEST(Mp4WriterLayoutTest, LargeFramesAreStoredByteForByteWhileOtherTracksCutFragments) {
    static const Stream big = [] {
        mp4test::VideoSettings v = videoSettings("libx264");
        v.width = 1280;
        v.height = 640;
        v.globalHeader = false;
        v.x264Params = "qp=0";  // lossless: large frames
        return mp4test::encodeVideo(v);
    }();
    size_t total = 0;
    for (const auto& f : big.frames) total += f.data.size();
    ASSERT_GT(total, size_t(8) << 20) << "frames too small to fill fragments";

    vrtest::TempDir dir;
    const std::string file = dir.file("large.mp4");
    sp<TestSource> vs = new TestSource(mp4test::videoFormat("video/avc", 1280, 640, kFps),
                                       mp4test::itemsForVideo(big, false));
    sp<TestSource> cs = new TestSource(mp4test::cammFormat(), cammItems());
    for (const sp<TestSource>& s : {vs, cs}) s->speed = 4;
    {
        sp<MPEG4Writer> w = makeWriter(file);
        for (const sp<TestSource>& s : {vs, cs}) ASSERT_EQ(w->addSource(s), android::OK);
        ASSERT_EQ(w->start(startParams(false).get()), android::OK);
        for (const sp<TestSource>& s : {vs, cs}) ASSERT_TRUE(s->waitDrained(60000));
        ASSERT_EQ(w->stop(), android::OK);
    }
    const auto vp = mp4test::probePackets(file, 0, true);
    ASSERT_EQ(vp.size(), big.frames.size());
    for (size_t i = 0; i < vp.size(); ++i) {
        ASSERT_EQ(vp[i].data, mp4test::lengthPrefixed(mp4test::annexBUnits(big.frames[i].data))) << "frame " << i;
        EXPECT_EQ(vp[i].key, big.frames[i].key) << "frame " << i;
    }
    EXPECT_EQ(mp4test::probePackets(file, 1, false).size(), size_t(kCammSamples));
}

TEST(Mp4WriterLifecycleTest, EarlyAndRepeatedStopAreHarmless) {
    vrtest::TempDir dir;
    const std::string file = dir.file("early.mp4");
    sp<TestSource> vs = h264Source();
    sp<MPEG4Writer> w = makeWriter(file);
    ASSERT_EQ(w->addSource(vs), android::OK);
    EXPECT_EQ(w->stop(), android::OK);
    EXPECT_EQ(vs->startCalls(), 0);
    EXPECT_EQ(vs->stopCalls(), 0);
    EXPECT_EQ(vrtest::readFile(file).size(), 0u);
    EXPECT_FALSE(w->reachedEOS());

    ASSERT_EQ(w->start(startParams(false).get()), android::OK);
    ASSERT_TRUE(vs->waitDrained(20000));
    EXPECT_EQ(w->stop(), android::OK);
    EXPECT_EQ(w->stop(), android::OK);
    EXPECT_EQ(vs->startCalls(), 1);
    EXPECT_EQ(vs->stopCalls(), 1);
    EXPECT_EQ(w->start(startParams(false).get()), android::INVALID_OPERATION);
    EXPECT_EQ(w->addSource(cammSource()), android::INVALID_OPERATION);
    EXPECT_EQ(w->pause(), android::INVALID_OPERATION);
    EXPECT_EQ(mp4test::decodeErrors(file), "");
    const auto streams = mp4test::probeStreams(file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(kFrames));
}

// The service-death path: stop() from other threads, two at once, while the
// sources are still delivering. Everything handed out before the stop is in
// the file, which is complete.
TEST(Mp4WriterLifecycleTest, StopFromOtherThreadsWhileSourcesDeliver) {
    vrtest::TempDir dir;
    const std::string file = dir.file("death.mp4");
    sp<TestSource> vs = h264Source();
    sp<TestSource> cs = cammSource();
    vs->speed = 2;
    cs->speed = 2;
    sp<MPEG4Writer> w = makeWriter(file);
    ASSERT_EQ(w->addSource(vs), android::OK);
    ASSERT_EQ(w->addSource(cs), android::OK);
    ASSERT_EQ(w->start(startParams(true).get()), android::OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));

    status_t r1 = -1, r2 = -1;
    std::thread t1([&] { r1 = w->stop(); });
    std::thread t2([&] { r2 = w->stop(); });
    t1.join();
    t2.join();
    EXPECT_EQ(r1, android::OK);
    EXPECT_EQ(r2, android::OK);
    EXPECT_TRUE(w->reachedEOS());
    EXPECT_EQ(vs->stopCalls(), 1);
    EXPECT_EQ(cs->stopCalls(), 1);
    EXPECT_EQ(vs->handedOut(), vs->returned());
    EXPECT_EQ(cs->handedOut(), cs->returned());
    ASSERT_LT(vs->handedOut(), kFrames);  // stopped mid-stream

    EXPECT_EQ(mp4test::decodeErrors(file), "");
    const auto streams = mp4test::probeStreams(file);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(vs->handedOut() - 1));  // less the config buffer
    EXPECT_EQ(streams[1].at("nb_frames"), std::to_string(cs->handedOut()));
}

// A source whose read finds nothing just as the writer's stop begins, while
// a frame was queued right after that read looked (a live source's race):
// the frame is still written. Reads: the items but the last, then one empty
// read that returns once the writer has stopped the source, then the last
// item, then the end.
class QueuedAtTheStopSource : public android::MediaSource {
public:
    explicit QueuedAtTheStopSource(std::vector<Item> items) : mItems(std::move(items)) {}
    status_t start(MetaData*) override { return android::OK; }
    status_t stop() override {
        std::lock_guard<std::mutex> l(mLock);
        mStopped = true;
        mCond.notify_all();
        return android::OK;
    }
    sp<MetaData> getFormat() override { return mp4test::videoFormat("video/avc", 320, 240, kFps); }
    status_t read(android::MediaBuffer** out, const ReadOptions*) override {
        std::unique_lock<std::mutex> l(mLock);
        if (mNext + 1 == mItems.size() && !mRaced) {
            mRaced = true;
            mCond.wait(l, [this] { return mStopped; });
            return android::NOT_ENOUGH_DATA;
        }
        if (mNext == mItems.size()) return android::ERROR_END_OF_STREAM;
        *out = mp4test::bufferOf(mItems[mNext++]);
        return android::OK;
    }

private:
    std::vector<Item> mItems;
    std::mutex mLock;
    std::condition_variable mCond;
    size_t mNext = 0;
    bool mRaced = false;
    bool mStopped = false;
};

TEST(Mp4WriterLifecycleTest, AFrameQueuedAsTheStopBeginsIsWritten) {
    vrtest::TempDir dir;
    const std::string file = dir.file("queued.mp4");
    std::vector<Item> items = mp4test::itemsForVideo(h264(), false);
    items.resize(1 + kGop);  // the parameter sets, then one group of pictures
    sp<QueuedAtTheStopSource> vs = new QueuedAtTheStopSource(items);
    sp<MPEG4Writer> w = makeWriter(file);
    ASSERT_EQ(w->addSource(vs), android::OK);
    ASSERT_EQ(w->start(startParams(false).get()), android::OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(w->stop(), android::OK);
    EXPECT_EQ(mp4test::decodeErrors(file), "");
    EXPECT_EQ(mp4test::probeStreams(file).at(0).at("nb_read_frames"), std::to_string(kGop));
}

// Dropping the last reference to a running writer completes the file.
TEST(Mp4WriterLifecycleTest, ReleasingARunningWriterCompletesTheFile) {
    vrtest::TempDir dir;
    const std::string file = dir.file("released.mp4");
    sp<TestSource> vs = h264Source();
    {
        sp<MPEG4Writer> w = makeWriter(file);
        ASSERT_EQ(w->addSource(vs), android::OK);
        ASSERT_EQ(w->start(startParams(false).get()), android::OK);
        ASSERT_TRUE(vs->waitDrained(20000));
    }
    EXPECT_EQ(vs->stopCalls(), 1);
    EXPECT_EQ(vs->handedOut(), vs->returned());
    EXPECT_EQ(mp4test::decodeErrors(file), "");
    EXPECT_EQ(mp4test::probeStreams(file).at(0).at("nb_read_frames"), std::to_string(kFrames));
}

// Sources that end at once leave empty but valid tracks where the format
// describes them; a video track without any parameter set is left out.
TEST(Mp4WriterLifecycleTest, SourcesThatEndAtOnce) {
    vrtest::TempDir dir;
    const std::string file = dir.file("empty-tracks.mp4");
    sp<TestSource> vs = h264Source();
    sp<TestSource> as = new TestSource(mp4test::audioFormat(48000, 2), {});
    sp<TestSource> cs = new TestSource(mp4test::cammFormat(), {});
    sp<TestSource> hs = new TestSource(mp4test::videoFormat("video/hevc", 320, 240, kFps), {});
    for (const sp<TestSource>& s : {as, cs, hs}) s->live = false;
    android::log::LogCapture log;
    {
        sp<MPEG4Writer> w = makeWriter(file);
        for (const sp<TestSource>& s : {vs, as, cs, hs}) ASSERT_EQ(w->addSource(s), android::OK);
        ASSERT_EQ(w->start(startParams(false).get()), android::OK);
        ASSERT_TRUE(vs->waitDrained(20000));
        EXPECT_EQ(w->stop(), android::OK);
    }
    EXPECT_EQ(log.countContaining("track 4 (video/hevc): no parameter sets, left out of the file (0 samples)"), 1u);
    EXPECT_EQ(mp4test::decodeErrors(file), "");
    const auto streams = mp4test::probeStreams(file);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(kFrames));
    EXPECT_EQ(streams[1].at("codec_name"), "aac");
    EXPECT_EQ(streams[1].at("sample_rate"), "48000");
    EXPECT_EQ(streams[1].at("channels"), "2");
    EXPECT_EQ(mp4test::probePackets(file, 1, false).size(), 0u);
    EXPECT_EQ(streams[2].at("codec_tag_string"), "camm");
    EXPECT_EQ(mp4test::probePackets(file, 2, false).size(), 0u);
    EXPECT_EQ(mp4test::trackLayouts(mp4test::readBoxes(file)).size(), 3u);
}

// ---- Refused sources -------------------------------------------------------------------

struct Refusal {
    const char* name;
    sp<android::MediaSource> (*make)();
    status_t status;
    const char* log;
};

sp<android::MediaSource> unknownMime() {
    sp<MetaData> f = new MetaData();
    f->setCString(android::kKeyMIMEType, "video/x-vnd.on2.vp8");
    return new TestSource(f, {});
}
sp<android::MediaSource> noMime() { return new TestSource(new MetaData(), {}); }
sp<android::MediaSource> noFormat() { return new TestSource(nullptr, {}); }
sp<android::MediaSource> videoWithoutSize() {
    sp<MetaData> f = new MetaData();
    f->setCString(android::kKeyMIMEType, "video/avc");
    return new TestSource(f, {});
}
sp<android::MediaSource> noSource() { return nullptr; }

class RefusedSourceTest : public ::testing::TestWithParam<Refusal> {};

// A source the writer cannot take is refused with a status and a log line,
// never started, and the other tracks are written as usual.
TEST_P(RefusedSourceTest, IsRefusedAndTheRestIsWritten) {
    const Refusal& r = GetParam();
    vrtest::TempDir dir;
    const std::string file = dir.file("refused.mp4");
    sp<TestSource> good = cammSource(100);
    const sp<android::MediaSource> bad = r.make();
    android::log::LogCapture log;
    {
        sp<MPEG4Writer> w = makeWriter(file);
        ASSERT_EQ(w->addSource(good), android::OK);
        EXPECT_EQ(w->addSource(bad), r.status);
        ASSERT_EQ(w->start(startParams(false).get()), android::OK);
        ASSERT_TRUE(good->waitDrained(20000));
        EXPECT_EQ(w->stop(), android::OK);
    }
    EXPECT_EQ(log.countContaining(r.log), 1u);
    if (auto* t = dynamic_cast<TestSource*>(bad.get())) {
        EXPECT_EQ(t->startCalls(), 0);
    }
    const auto streams = mp4test::probeStreams(file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("nb_frames"), "100");
}

INSTANTIATE_TEST_SUITE_P(
    Mp4Writer, RefusedSourceTest,
    ::testing::Values(
        Refusal{"UnknownMime", unknownMime, android::ERROR_UNSUPPORTED,
                "MPEG4Writer: addSource: unsupported MIME type \"video/x-vnd.on2.vp8\""},
        Refusal{"NoMime", noMime, android::BAD_VALUE, "the source has no MIME type"},
        Refusal{"NoFormat", noFormat, android::BAD_VALUE, "the source has no MIME type"},
        Refusal{"VideoWithoutSize", videoWithoutSize, android::BAD_VALUE, "without a valid width and height"},
        Refusal{"NullSource", noSource, android::BAD_VALUE, "addSource with no source"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST(Mp4WriterLifecycleTest, TheSameSourceTwiceIsRefused) {
    vrtest::TempDir dir;
    sp<TestSource> s = cammSource(10);
    sp<MPEG4Writer> w = makeWriter(dir.file("twice.mp4"));
    ASSERT_EQ(w->addSource(s), android::OK);
    EXPECT_EQ(w->addSource(s), android::BAD_VALUE);
    ASSERT_EQ(w->start(startParams(false).get()), android::OK);
    ASSERT_TRUE(s->waitDrained(20000));
    EXPECT_EQ(w->stop(), android::OK);
    EXPECT_EQ(s->startCalls(), 1);
}

// ---- Times that go back ----------------------------------------------------------------

// A sample whose time goes back is kept at the previous time, logged once per
// track; the samples around it keep their own times.
TEST(Mp4WriterTimingTest, TimesGoingBackAreHeldAtThePreviousTime) {
    vrtest::TempDir dir;
    const std::string file = dir.file("backwards.mp4");
    const std::vector<int64_t> fed = {0, 1000, 2000, 1500, 1200, 3000, 4000};
    const std::vector<int64_t> kept = {0, 1000, 2000, 2000, 2000, 3000, 4000};
    std::vector<Item> camm;
    for (size_t i = 0; i < fed.size(); ++i) {
        Item it;
        it.data = mp4test::cammSample(float(i), 0, 0);
        it.timeUs = fed[i];
        camm.push_back(it);
    }
    std::vector<Item> video = mp4test::itemsForVideo(h264(), false);
    // Frame 10 (item 11, after the config) claims frame 8's time.
    video[11].timeUs = video[11].decodingTimeUs = video[9].timeUs;
    sp<TestSource> vs = new TestSource(mp4test::videoFormat("video/avc", 320, 240, kFps), video);
    sp<TestSource> cs = new TestSource(mp4test::cammFormat(), camm);
    android::log::LogCapture log;
    {
        sp<MPEG4Writer> w = makeWriter(file);
        ASSERT_EQ(w->addSource(vs), android::OK);
        ASSERT_EQ(w->addSource(cs), android::OK);
        ASSERT_EQ(w->start(startParams(false).get()), android::OK);
        ASSERT_TRUE(vs->waitDrained(20000));
        ASSERT_TRUE(cs->waitDrained(20000));
        EXPECT_EQ(w->stop(), android::OK);
    }
    EXPECT_EQ(log.countContaining("track 1 (video/avc): time 266666 us goes back before 300000 us"), 1u);
    EXPECT_EQ(log.countContaining("track 2 (imu/camm): time 1500 us goes back before 2000 us"), 1u);
    EXPECT_EQ(log.countContaining("goes back"), 2u);

    const auto cp = mp4test::probePackets(file, 1, true);
    ASSERT_EQ(cp.size(), fed.size());
    for (size_t i = 0; i < cp.size(); ++i) {
        EXPECT_EQ(cp[i].pts, kept[i]) << "sample " << i;
        EXPECT_EQ(cp[i].data, camm[i].data) << "sample " << i;
    }
    const auto vp = mp4test::probePackets(file, 0, false);
    ASSERT_EQ(vp.size(), size_t(kFrames));
    EXPECT_EQ(vp[10].dts, vp[9].dts);
    EXPECT_EQ(vp[10].pts, vp[9].pts);
    for (size_t i = 1; i < vp.size(); ++i) EXPECT_GE(vp[i].dts, vp[i - 1].dts);
    // Every frame decodes. (ffmpeg's null output would object to the two
    // equal times when it re-times the frames, which is what was asked for.)
    EXPECT_EQ(mp4test::probeStreams(file).at(0).at("nb_read_frames"), std::to_string(kFrames));
}

struct StartOffsetCase {
    const char* name;
    int64_t cammStartUs;  // the motion track's first time; video starts at 0
};

class StartOffsetTest : public ::testing::TestWithParam<StartOffsetCase> {};

// Tracks share one time line whose 0 is the first video frame: a track that
// starts later starts later in the movie, and motion samples before 0 are
// dropped (the video does not move).
TEST_P(StartOffsetTest, TracksKeepTheirDistance) {
    const int64_t offset = GetParam().cammStartUs;
    vrtest::TempDir dir;
    const std::string file = dir.file("offset.mp4");
    std::vector<Item> camm(cammItems().begin(), cammItems().begin() + 300);
    for (Item& it : camm) it.timeUs += offset;
    sp<TestSource> vs = h264Source();
    sp<TestSource> cs = new TestSource(mp4test::cammFormat(), camm);
    {
        sp<MPEG4Writer> w = makeWriter(file);
        ASSERT_EQ(w->addSource(vs), android::OK);
        ASSERT_EQ(w->addSource(cs), android::OK);
        ASSERT_EQ(w->start(startParams(false).get()), android::OK);
        ASSERT_TRUE(vs->waitDrained(20000));
        ASSERT_TRUE(cs->waitDrained(20000));
        ASSERT_EQ(w->stop(), android::OK);
    }
    const auto vp = mp4test::probePackets(file, 0, false);
    ASSERT_EQ(vp.size(), size_t(kFrames));
    for (size_t i = 0; i < vp.size(); ++i) EXPECT_EQ(vp[i].pts, h264().frames[i].ptsUs);
    std::vector<Item> kept;
    for (const Item& it : camm) {
        if (it.timeUs >= 0) kept.push_back(it);
    }
    const auto cp = mp4test::probePackets(file, 1, true);
    ASSERT_EQ(cp.size(), kept.size());
    for (size_t i = 0; i < cp.size(); ++i) {
        EXPECT_EQ(cp[i].pts, kept[i].timeUs) << "sample " << i;
        EXPECT_EQ(cp[i].data, kept[i].data) << "sample " << i;
    }
    EXPECT_EQ(mp4test::decodeErrors(file), "");
}

INSTANTIATE_TEST_SUITE_P(Mp4Writer, StartOffsetTest,
                         ::testing::Values(StartOffsetCase{"MotionStartsLater", 250000},
                                           StartOffsetCase{"MotionStartsBeforeZero", -2000}),
                         [](const ::testing::TestParamInfo<StartOffsetCase>& i) { return std::string(i.param.name); });

// ---- The file ------------------------------------------------------------------------

struct StartFailure {
    const char* name;
    const char* path;  // nullptr: an invalid descriptor
    status_t status;
    const char* log;
};

class StartFailureTest : public ::testing::TestWithParam<StartFailure> {};

// A writer that cannot write its file refuses to start, starts no source,
// and its stop reports the same failure.
TEST_P(StartFailureTest, RefusesToStart) {
    const StartFailure& f = GetParam();
    android::log::LogCapture log;
    sp<MPEG4Writer> w;
    if (f.path == nullptr) {
        w = new MPEG4Writer(-1);
    } else {
        const int fd = ::open(f.path, O_WRONLY);
        ASSERT_GE(fd, 0);
        w = new MPEG4Writer(fd);
        ::close(fd);
    }
    sp<TestSource> s = cammSource(10);
    ASSERT_EQ(w->addSource(s), android::OK);
    EXPECT_EQ(w->start(startParams(false).get()), f.status);
    EXPECT_EQ(w->stop(), f.status);
    EXPECT_EQ(s->startCalls(), 0);
    EXPECT_GE(log.countContaining(f.log), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Mp4Writer, StartFailureTest,
    ::testing::Values(StartFailure{"InvalidDescriptor", nullptr, android::BAD_VALUE, "no usable file descriptor"},
                      StartFailure{"FullDevice", "/dev/full", android::ERROR_IO, "No space left on device"}),
    [](const ::testing::TestParamInfo<StartFailure>& i) { return std::string(i.param.name); });

// Writes that fail in mid-recording are reported by stop(), the sources are
// still drained and every buffer is released.
TEST(Mp4WriterFileTest, AFailedWriteIsReportedByStop) {
    vrtest::TempDir dir;
    const std::string file = dir.file("limited.mp4");
    sp<TestSource> vs = h264Source();
    android::log::LogCapture log;
    vrtest::FileSizeLimit limit(32 * 1024);
    ASSERT_TRUE(limit.set());
    status_t started, stopped;
    std::atomic<int> calls{0};
    std::atomic<status_t> heard{android::OK};
    std::atomic<bool> onCallerThread{false};
    const std::thread::id caller = std::this_thread::get_id();
    MPEG4Writer::Stats stats;
    {
        sp<MPEG4Writer> w = makeWriter(file);
        w->addSource(vs);
        w->setErrorListener([&](status_t e) {
            heard = e;
            if (std::this_thread::get_id() == caller) onCallerThread = true;
            ++calls;
        });
        started = w->start(startParams(false).get());
        vs->waitDrained(20000);
        // Told at the failure, before stop.
        for (int i = 0; i < 2000 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(calls.load(), 1);
        stopped = w->stop();
        stats = w->getStats();
    }
    limit.lift();
    EXPECT_EQ(started, android::OK);
    EXPECT_EQ(stopped, android::ERROR_IO);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(heard.load(), android::ERROR_IO);
    EXPECT_FALSE(onCallerThread.load());
    EXPECT_EQ(stats.error, android::ERROR_IO);
    EXPECT_LE(stats.fileBytes, 32u * 1024);
    ASSERT_EQ(stats.tracks.size(), 1u);
    EXPECT_LT(stats.tracks[0].samples, uint64_t(kFrames));
    EXPECT_EQ(vs->handedOut(), kFrames + 1);
    EXPECT_EQ(vs->handedOut(), vs->returned());
    EXPECT_GE(log.countContaining("failed: File too large"), 1u);
    EXPECT_EQ(log.countContaining("samples lost in a failed write"), 1u);
}

// A longer file opened without truncation keeps nothing of its old tail.
TEST(Mp4WriterFileTest, AnOldLongerFileIsCutToTheNewEnd) {
    vrtest::TempDir dir;
    const std::string file = dir.file("old.mp4");
    vrtest::writeFile(file, std::string(1 << 20, 'x'));
    sp<TestSource> cs = cammSource(50);
    {
        sp<MPEG4Writer> w = makeWriter(file, 0);
        ASSERT_EQ(w->addSource(cs), android::OK);
        ASSERT_EQ(w->start(startParams(false).get()), android::OK);
        ASSERT_TRUE(cs->waitDrained(20000));
        ASSERT_EQ(w->stop(), android::OK);
    }
    const auto boxes = mp4test::readBoxes(file);  // throws on trailing bytes
    EXPECT_EQ(mp4test::findBoxes(boxes, "moov").size(), 1u);
    EXPECT_EQ(vrtest::readFile(file).find("xxxxxxxx"), std::string::npos);
    EXPECT_EQ(mp4test::probeStreams(file).at(0).at("nb_frames"), "50");
}

// An AAC format without rate and channel count takes them from the
// AudioSpecificConfig of the stream.
TEST(Mp4WriterFileTest, AudioParametersFromTheConfigWhenTheFormatHasNone) {
    vrtest::TempDir dir;
    const std::string file = dir.file("asc.mp4");
    sp<TestSource> as = new TestSource(mp4test::audioFormat(0, 0), mp4test::itemsForAudio(aac()));
    {
        sp<MPEG4Writer> w = makeWriter(file);
        ASSERT_EQ(w->addSource(as), android::OK);
        ASSERT_EQ(w->start(startParams(false).get()), android::OK);
        ASSERT_TRUE(as->waitDrained(20000));
        ASSERT_EQ(w->stop(), android::OK);
    }
    EXPECT_EQ(mp4test::decodeErrors(file), "");
    const auto streams = mp4test::probeStreams(file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("sample_rate"), "48000");
    EXPECT_EQ(streams[0].at("channels"), "2");
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(aac().frames.size()));
}

// Hands out the same large block again and again, as motion samples.
class LargeSampleSource : public android::MediaSource {
public:
    LargeSampleSource(size_t size, int count) : mBlock(size, 0x5a), mCount(count) {
        mFormat = mp4test::cammFormat();
    }
    status_t start(MetaData*) override { return android::OK; }
    status_t stop() override { return android::OK; }
    sp<MetaData> getFormat() override { return mFormat; }
    status_t read(android::MediaBuffer** out, const ReadOptions*) override {
        if (mNext >= mCount) return android::ERROR_END_OF_STREAM;
        auto* b = new android::MediaBuffer(mBlock.data(), mBlock.size());
        b->meta_data()->setInt64(android::kKeyTime, int64_t(mNext++) * 1000);
        *out = b;
        return android::OK;
    }

private:
    std::vector<uint8_t> mBlock;
    int mCount;
    int mNext = 0;
    sp<MetaData> mFormat;
};

// Writes 4.5 GB (so it does not run by default): without the 64-bit request
// the file still switches to 64-bit chunk offsets once it passes 4 GiB (each
// fragment's media data box is far smaller than 4 GiB and keeps its 32-bit
// size).
TEST(Mp4WriterFileTest, DISABLED_PassingFourGiBSwitchesTo64BitOffsets) {
    vrtest::TempDir dir;
    const std::string file = dir.file("large.mp4");
    constexpr size_t kBlock = 64u << 20;
    constexpr int kBlocks = 68;  // 4.25 GiB
    {
        sp<MPEG4Writer> w = makeWriter(file);
        ASSERT_EQ(w->addSource(new LargeSampleSource(kBlock, kBlocks)), android::OK);
        ASSERT_EQ(w->start(startParams(false).get()), android::OK);
        while (!w->reachedEOS()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(w->stop(), android::OK);
    }
    const auto boxes = mp4test::readBoxes(file);
    const auto mdat = mp4test::findBoxes(boxes, "mdat");
    ASSERT_EQ(mdat.size(), size_t(kBlocks));
    EXPECT_GT(mdat.back()->offset, uint64_t(1) << 32);
    EXPECT_TRUE(mp4test::findBoxes(boxes, "moof").empty());
    const auto layouts = mp4test::trackLayouts(boxes);
    ASSERT_EQ(layouts.size(), 1u);
    EXPECT_TRUE(layouts[0].co64);
    ASSERT_EQ(layouts[0].chunks.size(), size_t(kBlocks));
    EXPECT_GT(layouts[0].chunks.back().offset, uint64_t(1) << 32);
    const auto packets = mp4test::probePackets(file, 0, false);
    EXPECT_EQ(packets.size(), size_t(kBlocks));
}

}  // namespace
