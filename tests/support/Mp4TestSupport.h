#pragma once
// Inputs and checks for the MP4 writer suites: real encoded streams made with
// libavcodec, a source that behaves like the library's sources, and readers
// of the written file (ffprobe, exiftool and a small box walker).
#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>
#include <utils/RefBase.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mp4test {

using Bytes = std::vector<uint8_t>;

// ---- Encoded inputs ------------------------------------------------------------

struct Frame {
    Bytes data;
    int64_t ptsUs = 0;
    int64_t dtsUs = 0;
    bool key = false;
};

struct Stream {
    Bytes config;  // Annex-B parameter sets or the AudioSpecificConfig; empty when in-band
    std::vector<Frame> frames;
};

struct VideoSettings {
    const char* encoder;  // "libx264" or "libx265"
    int width = 320;
    int height = 240;
    int fps = 30;
    int frames = 60;
    int gop = 15;
    int bFrames = 0;
    bool globalHeader = true;  // false: parameter sets in the key frames
    const char* x264Params = "";  // more encoder settings, ":"-separated
};

// Encodes a moving test pattern. Times count from 0 in microseconds.
Stream encodeVideo(const VideoSettings& settings);
// Encodes `seconds` of a tone with libavcodec's "aac" encoder (AAC-LC).
// Times count from 0 in microseconds.
Stream encodeAac(int sampleRate, int channels, double seconds);

// One 16-byte CAMM sample of type 0 (angle-axis orientation).
Bytes cammSample(float x, float y, float z);

// The NAL units of an Annex-B buffer that begins with a start code, read one
// byte at a time: each runs to the next "00 00 01" (or the end), less its
// trailing zero bytes; empty ones are left out.
std::vector<Bytes> annexBUnits(const Bytes& b);
// The units each behind a 4-byte big-endian length, as an MP4 sample holds them.
Bytes lengthPrefixed(const std::vector<Bytes>& units);

// ---- A source like the library's ---------------------------------------------

struct Item {
    Bytes data;
    bool hasTime = true;
    int64_t timeUs = 0;
    bool hasDecodingTime = false;
    int64_t decodingTimeUs = 0;
    bool sync = false;
    bool config = false;
};

std::vector<Item> itemsForVideo(const Stream& s, bool withDecodingTime);
std::vector<Item> itemsForAudio(const Stream& s);

// A media buffer (no observer) holding `item` with the marks of the
// library's sources.
android::MediaBuffer* bufferOf(const Item& item);

// Hands out its items as owned media buffers with the marks of the library's
// sources. Optionally answers NOT_ENOUGH_DATA every `noDataEvery` reads, paces
// the items, and after the last item either ends at once or (`live`) waits,
// as a live source does, until stop() and then ends.
class TestSource : public android::MediaSource, public android::MediaBufferObserver {
public:
    TestSource(android::sp<android::MetaData> format, std::vector<Item> items);

    int noDataEvery = 0;
    // When above 0, a sample is handed out no sooner than its time divided by
    // `speed` after start(), as a live source delivers them.
    double speed = 0;
    bool live = true;
    android::status_t startStatus = android::OK;

    android::status_t start(android::MetaData* params) override;
    android::status_t stop() override;
    android::sp<android::MetaData> getFormat() override { return mFormat; }
    android::status_t read(android::MediaBuffer** out, const ReadOptions* options) override;
    void signalBufferReturned(android::MediaBuffer* buffer) override;

    int startCalls() const { return mStartCalls.load(); }
    int stopCalls() const { return mStopCalls.load(); }
    int64_t startTimeUs() const { return mStartTimeUs.load(); }
    int handedOut() const { return mHandedOut.load(); }
    int returned() const { return mReturned.load(); }
    int noDataAnswers() const { return mNoData.load(); }
    // Blocks until every item was handed out (or the timeout passes).
    bool waitDrained(int timeoutMs);

private:
    android::sp<android::MetaData> mFormat;
    std::vector<Item> mItems;
    std::mutex mLock;
    std::condition_variable mCond;
    size_t mNext = 0;
    int mReads = 0;
    bool mStarted = false;
    bool mStopped = false;
    std::chrono::steady_clock::time_point mStartedAt;
    std::atomic<int> mStartCalls{0};
    std::atomic<int> mStopCalls{0};
    std::atomic<int64_t> mStartTimeUs{-1};
    std::atomic<int> mHandedOut{0};
    std::atomic<int> mReturned{0};
    std::atomic<int> mNoData{0};
};

android::sp<android::MetaData> videoFormat(const char* mime, int width, int height, int fps);
android::sp<android::MetaData> audioFormat(int sampleRate, int channels);
android::sp<android::MetaData> cammFormat();

// ---- Reading the file ----------------------------------------------------------

using Fields = std::map<std::string, std::string>;

// ffprobe's [STREAM] sections, with decoded frame counts (nb_read_frames).
std::vector<Fields> probeStreams(const std::string& file);

struct Packet {
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    bool key = false;
    Bytes data;
};
// ffprobe's packets of one stream, in its own time base; with their bytes
// when `withData`.
std::vector<Packet> probePackets(const std::string& file, int streamIndex, bool withData);

// What `ffmpeg -v error -i FILE -f null -` prints (empty when all decodes).
std::string decodeErrors(const std::string& file);

// What GStreamer's gst-discoverer-1.0 -v says of the file, and the duration
// (seconds) it gives (NAN when none).
struct Discovered {
    std::string raw;
    double duration = 0;
};
Discovered discover(const std::string& file);

// Buffers GStreamer's qtdemux hands out on its first video and first audio
// pad (-1 for a pad it does not make), and the end of the last video buffer
// in seconds.
struct Demuxed {
    int video = -1;
    int audio = -1;
    double videoEnd = 0;
};
Demuxed demuxWithGstreamer(const std::string& file);

// The simulated device's bright frames and the clicks heard with them, as
// a decoder presents them (seconds): frames of mean luma above 70 % and the
// onsets of sound above half of full scale after 100 ms below it.
struct FlashesAndClicks {
    std::vector<double> flashes;
    std::vector<double> clicks;
    // Median of each click's distance from the nearest flash, in ms, over the
    // clicks within 100 ms of one (NAN when none is); `pairs` gets their count.
    double offsetMs(size_t* pairs) const;
};
FlashesAndClicks flashesAndClicksInFfmpeg(const std::string& file);
FlashesAndClicks flashesAndClicksInGstreamer(const std::string& file);

// What exiftool gives as the duration, in seconds (NAN when none).
double exifDuration(const std::string& file);

// exiftool -ee: the sample times (seconds) it lists and its warnings.
struct ExifSamples {
    std::vector<double> times;
    std::vector<std::string> warnings;
    std::string raw;
};
ExifSamples exifSamples(const std::string& file);

// Boxes of the file, with their paths ("moov/trak/mdia/minf/stbl/stco").
struct Box {
    std::string path;
    uint64_t offset = 0;   // of the header
    uint64_t size = 0;     // whole box
    uint64_t header = 0;   // 8 or 16
    Bytes payload;         // for boxes inside 'moov' only
};
std::vector<Box> readBoxes(const std::string& file);
// The top-level boxes as far as they are whole (no payloads): what a file
// left by a crash holds. `torn` is set when the last bytes are a partial box.
std::vector<Box> wholeTopLevelBoxes(const std::string& file, bool* torn);
std::vector<const Box*> findBoxes(const std::vector<Box>& boxes, const std::string& path);

// Per track of the moov: the chunks (file offset, first sample, sample count)
// and each sample's decoding time in the track's time scale.
struct ChunkInfo {
    uint64_t offset;
    uint32_t firstSample;
    uint32_t samples;
};
struct TrackLayout {
    std::string handler;
    uint32_t timescale = 0;
    std::vector<ChunkInfo> chunks;
    std::vector<uint64_t> sampleTimes;
    std::vector<uint32_t> syncSamples;  // 1-based; empty when there is no stss
    bool hasStss = false;
    bool co64 = false;
};
std::vector<TrackLayout> trackLayouts(const std::vector<Box>& boxes);

uint32_t be32(const uint8_t* p);
uint64_t be64(const uint8_t* p);

}  // namespace mp4test
