// Track buffers turned into media buffers: marks, times from the first frame,
// end of stream, start and stop, and the reader on a thread of its own.
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <media/PayloadPool.h>
#include <media/QmmfMediaSource.h>
#include <media/stagefright/MediaErrors.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaTestUtil.h"

namespace {

using android::MediaBuffer;
using android::MetaData;
using android::sp;
using qmmf::recorder::FillMetaDataCb;
using qmmf::recorder::PayloadPool;
using qmmf::recorder::QmmfMediaSource;
using qmmf::recorder::QmmfVideoSource;

// Posts hand-built track buffers to a plain or a video source and checks the media buffers that
// read returns, the sources' counters and the captured log lines. TrackBuffer supplies a payload,
// its descriptor and the recorder metadata; postData copies the payload and stamps keys, and
// readOne fetches the result, which the test then has to release. Peek opens up the counter,
// origin and start time that the keys and log lines depend on. The order of calls matters: start
// makes posted buffers readable, and stop lets what is queued drain before the end of the stream.
// The later tests put the reader on a second thread to pin down how waiting, posting and stopping
// interleave.
constexpr uint32_t kKeyDrel = android::FOURCC('d', 'r', 'e', 'l');

// Lets a test see the counters the sources keep to themselves.
template <typename Base>
class Peek : public Base {
public:
    // The format is passed as a raw pointer, and many tests pass one from a temporary sp that dies
    // at the end of the statement. That works because the base takes its own reference while
    // constructing.
    explicit Peek(MetaData* format) : Base(format) {}
    // The members come from a base that is a template parameter, so they need this-> to be looked
    // up at instantiation; without it the name would not compile.
    int64_t received() const { return this->mNumFramesReceived; }
    int64_t origin() const { return this->mFirstFrameTimeUs; }
    int64_t startTime() const { return this->mStartTimeUs; }
};

// One track buffer with its payload and recorder metadata.
struct TrackBuffer {
    // Fills the payload with bytes counting up from the low byte of the timestamp, so buffers with
    // different timestamps usually differ in content too. For timestamp 1000 (0x3e8) the bytes run
    // 0xe8, 0xe9 and so on, wrapping at 0xff.
    TrackBuffer(uint64_t timestamp, uint32_t flag, uint8_t frameType, size_t size = 24) : payload(size) {
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(timestamp + i);
        desc = qmmf::BufferDescriptor{};
        desc.data = payload.data();
        desc.size = static_cast<uint32_t>(size);
        desc.capacity = static_cast<uint32_t>(size);
        desc.timestamp = timestamp;
        desc.flag = flag;
        meta = qmmf::recorder::MetaData{};
        reinterpret_cast<uint8_t*>(&meta)[60] = frameType;  // the frame-type byte
    }
    // Owns the bytes that desc.data points at, so a TrackBuffer has to live until postData has
    // returned. Moving one keeps the pointer good because a moved vector hands over its heap
    // block; the desc of a copy would still point into the original's payload.
    std::vector<uint8_t> payload;
    qmmf::BufferDescriptor desc;
    qmmf::recorder::MetaData meta;
};

// Builds a new object on each call, so two sources made with it never share a format.
sp<MetaData> videoFormat() {
    sp<MetaData> f = new MetaData();
    f->setInt32(android::kKeyWidth, 3840);
    f->setInt32(android::kKeyHeight, 1920);
    f->setInt32(android::kKeyFrameRate, 30);
    f->setCString(android::kKeyMIMEType, "video/avc");
    return f;
}

// Records a failure and carries on when the key is missing. The -1 it then returns matches none of
// the times expected here, so the caller's comparison fails as well.
int64_t int64Of(MediaBuffer* b, uint32_t key) {
    int64_t v = -1;
    EXPECT_TRUE(b->meta_data()->findInt64(key, &v)) << std::hex << key;
    return v;
}
int32_t int32Of(MediaBuffer* b, uint32_t key) {
    int32_t v = -1;
    EXPECT_TRUE(b->meta_data()->findInt32(key, &v)) << std::hex << key;
    return v;
}

// Retries while the source reports NOT_ENOUGH_DATA, which a wait can end with even though the
// stream goes on. There is no time limit, so call it only when a buffer is queued or on its way.
// The caller owns the returned buffer and has to release it; any other status records a failure
// and gives null.
MediaBuffer* readOne(android::MediaSource& source) {
    MediaBuffer* b = nullptr;
    android::status_t s;
    while ((s = source.read(&b)) == android::NOT_ENOUGH_DATA) {
    }
    EXPECT_EQ(s, android::OK);
    return s == android::OK ? b : nullptr;
}

// In these patterns * stands for the parts of a log line that vary; countMatching compares them
// with the captured lines.
const char* const kCodecConfigLine = "QmmfMediaSource:*QmmfMediaSource::postData(*) kFlagCodecConfig!";
const char* const kLastBufferLine = "QmmfMediaSource:*QmmfMediaSource::postData(*) EOS Last buffer!";
const char* const kSyncLine = "QmmfVideoSource:*QmmfVideoSource::postData(*) find sync frame!";
// The first argument is the counter as it stood before the current buffer was counted. With one
// configuration buffer ahead of the first frame the line says 1, and with none it says 0.
std::string originLine(long long before, long long origin) {
    return "QmmfMediaSource:*QmmfMediaSource::postData(*): mNumFramesReceived(" + std::to_string(before) +
           ") mFirstFrameTimeUs:" + std::to_string(origin);
}

TEST(QmmfVideoSourceTest, MarksAndTimesOfConfigurationBuffersAndFrames) {
    struct Row {
        uint64_t timestamp;
        uint32_t flag;
        uint8_t frameType;
        int64_t time;  // kKeyTime and kKeyDecodingTime
        int32_t config;
        int32_t sync;
    };
    // Times are the timestamp minus the first frame's 1000000, so the last row gives 1150000 -
    // 1000000 = 150000. A frame is a sync frame when its type byte has either bit of 0x18 set:
    // 0x08, 0x10 and 0x18 qualify, while 0x02 and 0xe7 have neither.
    const Row rows[] = {
        {990000, qmmf::kFlagCodecConfig, 0x00, 990000, 1, 0},  // before the first frame: raw time
        {1000000, 0, 0x08, 0, 0, 1},                           // first frame: the origin
        {1033333, 0, 0x02, 33333, 0, 0},
        {1066666, 0, 0x10, 66666, 0, 1},
        {1100000, 0, 0x18, 100000, 0, 1},
        {1133333, 0, 0xe7, 133333, 0, 0},  // every bit but 0x18
        {1150000, qmmf::kFlagCodecConfig, 0x00, 150000, 1, 0},  // after the first frame: relative
    };
    android::log::LogCapture log;
    sp<MetaData> format = videoFormat();
    sp<Peek<QmmfVideoSource>> source = new Peek<QmmfVideoSource>(format.get());
    sp<MetaData> params = new MetaData();
    // A start time that differs from the origin: if it leaked into the buffer times, each expected
    // value below would be off.
    params->setInt64(android::kKeyTime, 5);
    ASSERT_EQ(source->start(params.get()), android::OK);

    std::vector<TrackBuffer> posted;
    // The vector is filled completely before the first post, so no reallocation can move a
    // descriptor after its address has been passed on.
    for (const Row& row : rows) posted.emplace_back(row.timestamp, row.flag, row.frameType);
    for (TrackBuffer& tb : posted) source->postData(&tb.desc, &tb.meta, FillMetaDataCb());
    // The configuration buffer at 990000 came first, yet the origin is the first real frame's
    // timestamp.
    EXPECT_EQ(source->origin(), 1000000);

    for (size_t i = 0; i < posted.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "buffer " << i << " at " << rows[i].timestamp);
        MediaBuffer* b = readOne(*source);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(int64Of(b, android::kKeyTime), rows[i].time);
        EXPECT_EQ(int64Of(b, android::kKeyDecodingTime), rows[i].time);
        EXPECT_EQ(int32Of(b, android::kKeyIsCodecConfig), rows[i].config);
        EXPECT_EQ(int32Of(b, android::kKeyIsSyncFrame), rows[i].sync);
        EXPECT_EQ(int32Of(b, kKeyDrel), 1);
        // Has to be an ASSERT: with a shorter buffer the memcmp below would read past its end.
        ASSERT_EQ(b->range_length(), posted[i].payload.size());
        EXPECT_NE(b->data(), posted[i].desc.data) << "the payload is copied";
        EXPECT_EQ(std::memcmp(b->data(), posted[i].payload.data(), posted[i].payload.size()), 0);
        b->release();
    }
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_DEBUG, kCodecConfigLine), 2u);
    // Three rows carry a bit of 0x18, so three sync lines are due.
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_DEBUG, kSyncLine), 3u);
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_DEBUG, originLine(1, 1000000)), 1u);
    // The origin is logged when it is taken, not per buffer, so six further posts add no such
    // line.
    EXPECT_EQ(log.countContaining("mFirstFrameTimeUs:"), 1u);
    source->stop();
}

// Zero doubles as the mark for an origin not yet taken. The frame at 0 gets time 0 - 0 = 0 and
// leaves the mark in place, so the frame at 40000 becomes the origin and is also stamped 0; the
// one at 80000 then gets 40000. The origin is therefore logged twice.
TEST(QmmfVideoSourceTest, FirstFrameAtTimestampZeroLeavesTheOriginUnset) {
    android::log::LogCapture log;
    sp<Peek<QmmfVideoSource>> source = new Peek<QmmfVideoSource>(videoFormat().get());
    source->start(nullptr);
    TrackBuffer zero(0, 0, 0x08), next(40000, 0, 0x02), after(80000, 0, 0x02);
    source->postData(&zero.desc, &zero.meta, FillMetaDataCb());
    EXPECT_EQ(source->origin(), 0);
    source->postData(&next.desc, &next.meta, FillMetaDataCb());
    EXPECT_EQ(source->origin(), 40000);
    source->postData(&after.desc, &after.meta, FillMetaDataCb());
    EXPECT_EQ(source->origin(), 40000);

    const int64_t expected[] = {0, 0, 40000};
    for (int64_t t : expected) {
        MediaBuffer* b = readOne(*source);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(int64Of(b, android::kKeyTime), t);
        EXPECT_EQ(int64Of(b, android::kKeyDecodingTime), t);
        b->release();
    }
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_DEBUG, originLine(0, 0)), 1u);
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_DEBUG, originLine(1, 40000)), 1u);
}

TEST(QmmfVideoSourceTest, LastBufferIsDeliveredThenEndOfStream) {
    android::log::LogCapture log;
    sp<QmmfVideoSource> source = new QmmfVideoSource(videoFormat().get());
    source->start(nullptr);
    // The first frame sets the origin to 1000, so the last one comes out at 34333 - 1000 = 33333.
    TrackBuffer frame(1000, 0, 0x08), last(34333, qmmf::kFlagEOS, 0x02);
    source->postData(&frame.desc, &frame.meta, FillMetaDataCb());
    source->postData(&last.desc, &last.meta, FillMetaDataCb());
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_DEBUG, kLastBufferLine), 1u);

    for (int64_t t : {0, 33333}) {
        MediaBuffer* b = readOne(*source);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(int64Of(b, android::kKeyTime), t);
        b->release();
    }
    MediaBuffer* b = nullptr;
    // Read twice because the end of the stream has to be a lasting state: a reader that asks again
    // gets the same answer instead of waiting, even though stop has not been called yet.
    EXPECT_EQ(source->read(&b), android::ERROR_END_OF_STREAM);
    EXPECT_EQ(source->read(&b), android::ERROR_END_OF_STREAM);
    source->stop();
}

TEST(QmmfMediaSourceTest, ReadBeforeStartEndsTheStreamAndStopDrainsWhatWasPosted) {
    sp<Peek<QmmfVideoSource>> source = new Peek<QmmfVideoSource>(videoFormat().get());
    TrackBuffer a(1000, 0, 0x08), b(2000, 0, 0), c(3000, 0, 0);
    // Posting ahead of start queues the buffer. The early read reports the end of the stream
    // without consuming it, and the first read after start delivers it.
    source->postData(&a.desc, &a.meta, FillMetaDataCb());
    MediaBuffer* out = nullptr;
    EXPECT_EQ(source->read(&out), android::ERROR_END_OF_STREAM) << "not started yet";
    EXPECT_EQ(out, nullptr);

    source->start(nullptr);
    out = readOne(*source);
    ASSERT_NE(out, nullptr);
    out->release();

    // Posted before the stop: both reach the reader, then the stream ends.
    source->postData(&b.desc, &b.meta, FillMetaDataCb());
    source->postData(&c.desc, &c.meta, FillMetaDataCb());
    EXPECT_EQ(source->stop(), android::OK);
    // Read directly and not through readOne: with the source stopped, queued buffers have to come
    // at once, with no NOT_ENOUGH_DATA in between. The origin is 1000, so the buffers posted at
    // 2000 and 3000 read as 1000 and 2000.
    for (int64_t t : {1000, 2000}) {
        out = nullptr;
        ASSERT_EQ(source->read(&out), android::OK) << "queued before the stop";
        EXPECT_EQ(int64Of(out, android::kKeyTime), t);
        out->release();
    }
    out = nullptr;
    EXPECT_EQ(source->read(&out), android::ERROR_END_OF_STREAM);
    EXPECT_EQ(out, nullptr);

    // Posted after the stop (a recording whose stop failed): refused, kept
    // nowhere, one warning for the lot.
    android::log::LogCapture log;
    // Refused buffers must not be counted either, so the counter is compared with its value from
    // before the three posts.
    const int64_t received = source->received();
    for (int i = 0; i < 3; ++i) source->postData(&a.desc, &a.meta, FillMetaDataCb());
    EXPECT_EQ(source->read(&out), android::ERROR_END_OF_STREAM);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(source->received(), received);
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_WARN,
                                       "QmmfMediaSource:*: stopped, buffers posted from now on are dropped"),
              1u);
}

// The counter goes up by one per accepted buffer whatever its flags, and a buffer with both flags
// still counts once.
TEST(QmmfMediaSourceTest, CounterCountsEveryKindOfBuffer) {
    sp<Peek<QmmfVideoSource>> source = new Peek<QmmfVideoSource>(videoFormat().get());
    TrackBuffer config(900, qmmf::kFlagCodecConfig, 0), frame(1000, 0, 0x08), last(2000, qmmf::kFlagEOS, 0),
        both(3000, qmmf::kFlagEOS | qmmf::kFlagCodecConfig, 0);
    int64_t expected = 0;
    for (TrackBuffer* tb : {&config, &frame, &last, &both}) {
        source->postData(&tb->desc, &tb->meta, FillMetaDataCb());
        EXPECT_EQ(source->received(), ++expected);
    }
    // Before start, too: counting does not depend on the reader.
    sp<Peek<QmmfMediaSource>> plain = new Peek<QmmfMediaSource>(videoFormat().get());
    // Origin tracking sits in the base source as well: the configuration buffer at 900 is counted
    // but skipped as origin, and the frame at 1000 is taken.
    plain->postData(&config.desc, &config.meta, FillMetaDataCb());
    plain->postData(&frame.desc, &frame.meta, FillMetaDataCb());
    EXPECT_EQ(plain->received(), 2);
    EXPECT_EQ(plain->origin(), 1000);
}

TEST(QmmfMediaSourceTest, GetFormatReturnsTheSameObject) {
    sp<MetaData> format = videoFormat();
    sp<QmmfVideoSource> source = new QmmfVideoSource(format.get());
    sp<MetaData> first = source->getFormat();
    sp<MetaData> second = source->getFormat();
    EXPECT_EQ(first.get(), format.get());
    EXPECT_EQ(second.get(), format.get());
    // It keeps its own reference: the format outlives the caller's.
    MetaData* raw = format.get();
    format.clear();
    first.clear();
    second.clear();
    int32_t width = 0;
    EXPECT_TRUE(source->getFormat()->findInt32(android::kKeyWidth, &width));
    EXPECT_EQ(width, 3840);
    EXPECT_EQ(source->getFormat().get(), raw);
}

TEST(QmmfMediaSourceTest, StartTimeFromTheStartParameters) {
    android::log::LogCapture log;
    sp<Peek<QmmfMediaSource>> source = new Peek<QmmfMediaSource>(videoFormat().get());
    sp<MetaData> params = new MetaData();
    params->setInt64(android::kKeyTime, 123456789);
    params->setInt32(android::kKey64BitFileOffset, 1);
    EXPECT_EQ(source->start(params.get()), android::OK);
    EXPECT_EQ(source->startTime(), 123456789);
    EXPECT_EQ(mediatest::countMatching(
                  log, ANDROID_LOG_DEBUG,
                  "QmmfMediaSource:*QmmfMediaSource::start(*): mStartTimeUs:123456789"),
              1u);
    source->stop();

    // No kKeyTime, or no parameters at all: the start time stays.
    sp<MetaData> empty = new MetaData();
    // Starting again after a stop is allowed, and so is starting while already started, as the
    // next call does. Neither resets the earlier start time.
    EXPECT_EQ(source->start(empty.get()), android::OK);
    EXPECT_EQ(source->startTime(), 123456789);
    EXPECT_EQ(source->start(nullptr), android::OK);
    EXPECT_EQ(source->startTime(), 123456789);
    // Three starts, three lines: the value is logged even when the parameters did not change it.
    EXPECT_EQ(log.countContaining("mStartTimeUs:123456789"), 3u);
}

TEST(QmmfMediaSourceTest, HooksFillTheMetaData) {
    sp<QmmfMediaSource> plain = new QmmfMediaSource(videoFormat().get());
    sp<QmmfVideoSource> video = new QmmfVideoSource(videoFormat().get());
    plain->start(nullptr);
    video->start(nullptr);
    TrackBuffer frame(5000, 0, 0x08), second(6000, 0, 0x02);

    // The plain source stamps no time and no sync mark of its own.
    plain->postData(&frame.desc, &frame.meta, FillMetaDataCb());
    MediaBuffer* b = readOne(*plain);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->meta_data()->hasData(android::kKeyTime));
    EXPECT_FALSE(b->meta_data()->hasData(android::kKeyDecodingTime));
    EXPECT_FALSE(b->meta_data()->hasData(android::kKeyIsSyncFrame));
    EXPECT_EQ(int32Of(b, android::kKeyIsCodecConfig), 0);
    EXPECT_EQ(int32Of(b, kKeyDrel), 1);
    b->release();

    // The caller's hook gets the buffer's own metadata and the two records,
    // after the video source's own marks.
    int calls = 0;
    const MetaData* hookedMeta = nullptr;
    // Captures by reference, which is fine because postData runs the hook before it returns; calls
    // is checked right after the post, before any read.
    FillMetaDataCb fill = [&](sp<MetaData> meta, const qmmf::BufferDescriptor* desc,
                              const qmmf::recorder::MetaData* rec) {
        ++calls;
        hookedMeta = meta.get();
        EXPECT_EQ(desc, &second.desc);
        EXPECT_EQ(rec, &second.meta);
        int64_t t = -1;
        EXPECT_TRUE(meta->findInt64(android::kKeyTime, &t));
        // The first frame, posted at 5000, set the origin, so this one at 6000 is already stamped
        // 1000 when the hook runs.
        EXPECT_EQ(t, 1000);
        meta->setInt64(android::kKeyDuration, 33333);
    };
    video->postData(&frame.desc, &frame.meta, FillMetaDataCb());
    video->postData(&second.desc, &second.meta, fill);
    EXPECT_EQ(calls, 1);
    b = readOne(*video);
    ASSERT_NE(b, nullptr);
    b->release();
    b = readOne(*video);
    ASSERT_NE(b, nullptr);
    // The hook was given the buffer's own metadata object and not a copy, which is why the
    // duration it set reaches the reader.
    EXPECT_EQ(b->meta_data().get(), hookedMeta);
    EXPECT_EQ(int64Of(b, android::kKeyDuration), 33333);
    b->release();

    // The plain source passes its hook straight through.
    calls = 0;
    plain->postData(&second.desc, &second.meta, [&](sp<MetaData> meta, const qmmf::BufferDescriptor* desc,
                                                    const qmmf::recorder::MetaData* rec) {
        ++calls;
        EXPECT_EQ(desc, &second.desc);
        EXPECT_EQ(rec, &second.meta);
        // The plain source sets no kKeyTime, so the hook's 42 is neither preceded nor overwritten
        // by a time of the source's own.
        meta->setInt64(android::kKeyTime, 42);
    });
    EXPECT_EQ(calls, 1);
    b = readOne(*plain);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(int64Of(b, android::kKeyTime), 42);
    b->release();
}

TEST(QmmfMediaSourceTest, PayloadIsCopiedAtPostTime) {
    sp<QmmfVideoSource> source = new QmmfVideoSource(videoFormat().get());
    source->start(nullptr);
    TrackBuffer frame(1000, 0, 0x08, 4096);
    // A separate copy to compare with, since the payload itself is zeroed before the buffer is
    // read.
    const std::vector<uint8_t> original = frame.payload;
    source->postData(&frame.desc, &frame.meta, FillMetaDataCb());
    std::fill(frame.payload.begin(), frame.payload.end(), 0);  // the recorder reuses its buffer
    // An empty vector may return a null data pointer. An empty buffer still has to be queued and
    // delivered with length 0, unlike a null pointer that comes with a nonzero size.
    TrackBuffer empty(2000, 0, 0, 0);
    source->postData(&empty.desc, &empty.meta, FillMetaDataCb());

    MediaBuffer* b = readOne(*source);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->range_length(), original.size());
    EXPECT_EQ(std::memcmp(b->data(), original.data(), original.size()), 0);
    b->release();
    b = readOne(*source);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->range_length(), 0u);
    b->release();
}

// Released media buffers come back for later posts: the same objects, with
// none of the earlier buffer's keys, and metadata somebody kept is left alone.
TEST(QmmfMediaSourceTest, ReleasedBuffersAreReusedWithFreshMetaData) {
    sp<QmmfVideoSource> source = new QmmfVideoSource(videoFormat().get());
    source->start(nullptr);
    // A key the source does not set itself, so finding it on a later buffer would mean metadata
    // was carried over.
    constexpr uint32_t kExtra = android::FOURCC('x', 't', 'r', 'a');
    const FillMetaDataCb addExtra = [](sp<MetaData> m, const qmmf::BufferDescriptor*,
                                       const qmmf::recorder::MetaData*) { m->setInt32(kExtra, 7); };

    TrackBuffer first(1000000, 0, 0x08, 512);
    source->postData(&first.desc, &first.meta, addExtra);
    MediaBuffer* a = readOne(*source);
    ASSERT_NE(a, nullptr);
    // Kept for its address; after the release below the object belongs to the source again and
    // must not be read through this pointer.
    const MediaBuffer* reused = a;
    a->release();

    // Twice the size of the first payload, so the reused buffer also has to cope with content
    // larger than it held before.
    TrackBuffer second(1033333, 0, 0x02, 1024);
    source->postData(&second.desc, &second.meta, FillMetaDataCb());
    MediaBuffer* b = readOne(*source);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, reused) << "the released buffer is taken again";
    EXPECT_FALSE(b->meta_data()->hasData(kExtra)) << "no key of the earlier buffer";
    // The five keys are the time, the decoding time, the configuration mark, the sync mark and
    // kKeyDrel. A sixth would be a leftover, and a new key stamped by the source means changing
    // this count.
    EXPECT_EQ(b->meta_data()->count(), 5u);
    EXPECT_EQ(int64Of(b, android::kKeyTime), 33333);
    EXPECT_EQ(int32Of(b, android::kKeyIsSyncFrame), 0);
    ASSERT_EQ(b->range_length(), second.payload.size());
    EXPECT_EQ(std::memcmp(b->data(), second.payload.data(), second.payload.size()), 0);

    // The reader keeps this buffer's metadata past its release.
    sp<MetaData> kept = b->meta_data();
    b->release();
    TrackBuffer third(1066666, 0, 0x08, 256);
    source->postData(&third.desc, &third.meta, FillMetaDataCb());
    MediaBuffer* c = readOne(*source);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->meta_data().get(), kept.get());
    int64_t t = 0;
    EXPECT_TRUE(kept->findInt64(android::kKeyTime, &t));
    EXPECT_EQ(t, 33333) << "kept metadata is not reused";
    EXPECT_EQ(int64Of(c, android::kKeyTime), 66666);

    // Idle buffers and a buffer still queued when the source goes are
    // deleted with it (ASan: nothing leaks).
    c->release();
    // Posted and never read, so that one buffer is still queued and at least one is idle when the
    // last reference to the source goes.
    TrackBuffer fourth(1100000, 0, 0x02, 128);
    source->postData(&fourth.desc, &fourth.meta, FillMetaDataCb());
    source->stop();
    source.clear();
}

TEST(QmmfMediaSourceTest, BadTrackBuffersAreLoggedAndDropped) {
    android::log::LogCapture log;
    sp<Peek<QmmfVideoSource>> source = new Peek<QmmfVideoSource>(videoFormat().get());
    source->start(nullptr);
    TrackBuffer frame(1000, 0, 0x08);
    source->postData(nullptr, &frame.meta, FillMetaDataCb());
    // A valid descriptor except for its data pointer, so the refusal can only come from that.
    qmmf::BufferDescriptor noData = frame.desc;
    noData.data = nullptr;
    source->postData(&noData, &frame.meta, FillMetaDataCb());
    // Refused buffers leave no trace in the state: were the origin taken from one of them, later
    // times would be measured from a frame nobody received.
    EXPECT_EQ(source->received(), 0);
    EXPECT_EQ(source->origin(), 0);
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_ERROR, "QmmfMediaSource:*postData*"), 2u);

    // Without recorder metadata a frame is simply not a sync frame.
    source->postData(&frame.desc, nullptr, FillMetaDataCb());
    MediaBuffer* b = readOne(*source);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(int32Of(b, android::kKeyIsSyncFrame), 0);
    EXPECT_EQ(int64Of(b, android::kKeyTime), 0);
    b->release();
    // The queue is empty and the source still running, so this also shows that the output pointer
    // is checked without waiting for a buffer.
    EXPECT_EQ(source->read(nullptr), android::BAD_VALUE);
}

// One combination of capacity and offset for a 24-byte payload, and whether the source should
// accept it.
struct CapacityCase {
    const char* name;
    uint32_t capacity;  // 0: not set by the service
    uint32_t offset;
    bool queued;
};

TEST(QmmfMediaSourceTest, SizesAreCheckedAgainstTheCapacityOnlyWhenItIsSet) {
    const size_t kSize = 24;
    // The limit is inclusive: 8 + 24 = 32 fills a capacity of 32 and passes, while 9 + 24 = 33 is
    // refused although the size alone would fit. With capacity 0 there is nothing to compare with,
    // so even an offset of 4096 passes.
    const CapacityCase cases[] = {
        {"capacity not set", 0, 0, true},
        {"capacity not set, with offset", 0, 4096, true},
        {"filling its capacity", kSize + 8, 8, true},
        {"size over capacity", kSize - 1, 0, false},
        {"offset + size over capacity", kSize + 8, 9, false},
    };
    // The same cases run through both entry points, postData and postPooledData, so the two checks
    // cannot drift apart.
    for (bool pooled : {false, true}) {
        for (const CapacityCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pooled ? ", pooled" : ""));
            android::log::LogCapture log;
            sp<QmmfVideoSource> source = new QmmfVideoSource(videoFormat().get());
            source->start(nullptr);
            TrackBuffer frame(1000, 0, 0x08, kSize);
            frame.desc.capacity = c.capacity;
            frame.desc.offset = c.offset;
            if (pooled) {
                auto pool = std::make_shared<PayloadPool>();
                // The block is posted together with the pool it came from, and the test never
                // gives it back itself, not even in the refused cases.
                void* block = pool->take(kSize);
                std::memcpy(block, frame.payload.data(), kSize);
                frame.desc.data = block;
                source->postPooledData(&frame.desc, &frame.meta, FillMetaDataCb(), pool);
            } else {
                source->postData(&frame.desc, &frame.meta, FillMetaDataCb());
            }
            EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_ERROR, "*exceeds the capacity*"), c.queued ? 0u : 1u);
            // Stopping first also keeps the refused cases from waiting: with an empty queue the
            // read below reports the end of the stream at once.
            source->stop();  // what was queued stays readable
            MediaBuffer* b = nullptr;
            const android::status_t read = source->read(&b);
            EXPECT_EQ(read == android::OK, c.queued);
            if (read == android::OK) {
                // The payload is expected from its first byte whatever the offset was. The offset
                // counts towards the capacity check but does not move the data pointer, which
                // already points at the payload.
                EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(b->data()) + b->range_offset(),
                                               static_cast<const uint8_t*>(b->data()) + b->range_offset() +
                                                   b->range_length()),
                          frame.payload);
                b->release();
            }
        }
    }
}

// --- with the reader on a thread of its own ---

TEST(QmmfMediaSourceConcurrencyTest, StopWakesABlockedReader) {
    sp<QmmfVideoSource> source = new QmmfVideoSource(videoFormat().get());
    source->start(nullptr);
    // Zero means the reader has not started yet; no running thread has that id.
    std::atomic<pid_t> tid{0};
    std::vector<android::status_t> results;
    std::thread reader([&] {
        tid.store(mediatest::currentTid());
        MediaBuffer* b = nullptr;
        // The read that stop interrupts returns NOT_ENOUGH_DATA, and the next one reports the end
        // of the stream. A reader therefore has to loop on NOT_ENOUGH_DATA, as readOne does.
        results.push_back(source->read(&b));
        results.push_back(source->read(&b));
    });
    while (tid.load() == 0) std::this_thread::yield();
    // Without this wait the stop could come before the reader blocks. The first read would then
    // meet a stopped source and the wake-up would go untested.
    EXPECT_TRUE(mediatest::waitUntilBlocked(tid.load()));
    source->stop();
    reader.join();
    // The vector has no lock of its own; join orders the reader's writes before these checks.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], android::NOT_ENOUGH_DATA);
    EXPECT_EQ(results[1], android::ERROR_END_OF_STREAM);
}

// A reader that looks while the last buffer is being posted must get the
// buffer, not an end of stream that overtook it.
TEST(QmmfMediaSourceConcurrencyTest, EndOfStreamNeverOvertakesTheLastBuffer) {
    sp<QmmfMediaSource> source = new QmmfMediaSource(videoFormat().get());
    source->start(nullptr);
    std::mutex lock;
    std::condition_variable cond;
    // go and answered are guarded by lock. go holds the reader back until the hook runs; answered
    // tells the hook that a read has finished.
    bool go = false;
    bool answered = false;
    android::status_t first = android::OK;
    MediaBuffer* got = nullptr;
    std::thread reader([&] {
        {
            std::unique_lock<std::mutex> l(lock);
            cond.wait(l, [&] { return go; });
        }
        android::status_t s;
        MediaBuffer* b = nullptr;
        // Waiting in vain is a correct answer while the buffer is not queued, so the reader asks
        // again. A different status ends the loop and becomes the verdict.
        while ((s = source->read(&b)) == android::NOT_ENOUGH_DATA) {
        }
        std::lock_guard<std::mutex> l(lock);
        first = s;
        got = s == android::OK ? b : nullptr;
        answered = true;
        cond.notify_all();
    });
    TrackBuffer last(1000, qmmf::kFlagEOS, 0);
    // The hook runs inside postData, before the buffer is queued: let the
    // reader look now and give it time to answer.
    source->postData(&last.desc, &last.meta,
                     [&](sp<MetaData>, const qmmf::BufferDescriptor*, const qmmf::recorder::MetaData*) {
                         std::unique_lock<std::mutex> l(lock);
                         go = true;
                         cond.notify_all();
                         // The wait gives up the lock, so the reader can run. If the end of the
                         // stream were flagged before the buffer is queued, the reader would
                         // answer within this time and first would not be OK. When the order is
                         // right no answer can come yet, so the wait runs its full 200 ms and
                         // postData goes on to queue the buffer.
                         cond.wait_for(l, std::chrono::milliseconds(200), [&] { return answered; });
                     });
    reader.join();
    EXPECT_EQ(first, android::OK);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got->data(), last.payload.data(), last.payload.size()), 0);
    got->release();
    MediaBuffer* b = nullptr;
    EXPECT_EQ(source->read(&b), android::ERROR_END_OF_STREAM);
}

// The recording's shape: the recorder posts on its thread, the writer reads
// on its own until the source is stopped.
TEST(QmmfMediaSourceConcurrencyTest, RecorderThreadAndWriterThread) {
    constexpr int kFrames = 300;
    sp<QmmfVideoSource> source = new QmmfVideoSource(videoFormat().get());
    sp<MetaData> params = new MetaData();
    params->setInt64(android::kKeyTime, 1);
    source->start(params.get());

    std::atomic<int> readCount{0};
    // times, configs and end belong to the writer thread until it is joined; readCount is what the
    // main thread polls meanwhile, hence the atomic.
    std::vector<int64_t> times;
    std::vector<int32_t> configs;
    android::status_t end = android::OK;
    std::thread writer([&] {
        for (;;) {
            MediaBuffer* b = nullptr;
            const android::status_t s = source->read(&b);
            if (s == android::NOT_ENOUGH_DATA) continue;
            if (s != android::OK) {
                end = s;
                return;
            }
            // The two lookups are not checked here; a missing key leaves -1, which the comparisons
            // after the join catch.
            int64_t t = -1;
            int32_t conf = -1;
            b->meta_data()->findInt64(android::kKeyDecodingTime, &t);
            b->meta_data()->findInt32(android::kKeyIsCodecConfig, &conf);
            times.push_back(t);
            configs.push_back(conf);
            b->release();
            readCount.fetch_add(1);
        }
    });
    std::thread recorder([&] {
        TrackBuffer config(10, qmmf::kFlagCodecConfig, 0);
        source->postData(&config.desc, &config.meta, FillMetaDataCb());
        for (int i = 0; i < kFrames; ++i) {
            // Each buffer is destroyed at the end of its round, possibly before the writer has
            // read it, so this relies on postData having copied the payload.
            TrackBuffer frame(1000000 + 33333u * static_cast<uint64_t>(i), 0, i % 30 == 0 ? 0x08 : 0x02, 512);
            source->postData(&frame.desc, &frame.meta, FillMetaDataCb());
        }
    });
    recorder.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the 300 frames plus the configuration buffer. The deadline keeps a lost buffer
    // from hanging the test: the stop then ends the writer, and the size check below reports the
    // shortage.
    while (readCount.load() < kFrames + 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    source->stop();
    writer.join();
    EXPECT_EQ(end, android::ERROR_END_OF_STREAM);
    ASSERT_EQ(times.size(), static_cast<size_t>(kFrames + 1));
    EXPECT_EQ(configs[0], 1);
    // The configuration buffer came before the first frame, so it keeps its raw timestamp.
    EXPECT_EQ(times[0], 10);
    // Index 0 is the configuration buffer, so frame i sits at i + 1: frame 2 was posted at 1066666
    // and reads as 66666 in times[3]. Any reordering between the threads would show up here.
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(times[i + 1], 33333 * i) << "frame " << i;
        ASSERT_EQ(configs[i + 1], 0);
    }
}

}  // namespace
