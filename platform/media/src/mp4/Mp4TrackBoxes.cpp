// The boxes of one track: its sample entry, its 'trak' in the fragmented
// movie and in the completed one, whose sample tables are read back from the
// fragments' sample entries.
#include <log/log.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "Mp4FileSink.h"
#include "Mp4Spherical.h"
#include "Mp4Track.h"

namespace android {
namespace mp4 {

namespace {

// Writes a tag, then the length in groups of 7 bits. The loop collects the groups lowest first, so
// they are written out in reverse. A length of 200 gives 0x48 and then 1, and goes out as 0x81
// 0x48. Four groups hold lengths below 2^28.
void descriptor(BoxWriter& b, uint8_t tag, size_t length) {
    b.u8(tag);
    // Expandable size, 7 bits a byte, high bit set on all but the last.
    uint8_t bytes[4];
    int n = 0;
    do {
        bytes[n++] = uint8_t(length & 0x7f);
        length >>= 7;
    } while (length > 0 && n < 4);
    for (int i = n - 1; i >= 0; --i) b.u8(bytes[i] | (i > 0 ? 0x80 : 0));
}

// Bytes of a descriptor's tag and size fields.
size_t descriptorSize(size_t length) {
    // Must count exactly the bytes descriptor() writes, because enclosing lengths are computed
    // from it: 127 gives 2 bytes, 128 gives 3.
    size_t n = 1;
    while (length >= 0x80 && n < 4) {
        length >>= 7;
        ++n;
    }
    return 1 + n;
}

bool fits32(uint64_t v) { return v <= std::numeric_limits<uint32_t>::max(); }

// Big-endian, the byte order of the sample entries read back from the file.
uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Run-length entries (count, value) of 'stts' and 'ctts', written as they come.
class RunLengthTable {
public:
    explicit RunLengthTable(BoxWriter& b) : mB(b) {}
    void add(uint32_t v) {
        if (mCount > 0 && v == mValue) {
            ++mCount;
            return;
        }
        // A changed value closes the run before it. Durations 1024, 1024, 1000 come out as (2,
        // 1024) and (1, 1000), and finish() returns 2.
        put();
        mValue = v;
        mCount = 1;
    }
    // Writes the run still pending and returns the number of entries for the table's count field.
    // Call it once, after the last add(): put() does not clear mCount, so a second call would
    // write the last run again.
    uint32_t finish() {
        put();
        return mEntries;
    }

private:
    void put() {
        // No value has been added yet, so there is no run to write. This covers the first add()
        // and a track without samples.
        if (mCount == 0) return;
        mB.u32(mCount);
        mB.u32(mValue);
        ++mEntries;
    }
    BoxWriter& mB;
    uint32_t mCount = 0;
    uint32_t mValue = 0;
    uint32_t mEntries = 0;
};

}  // namespace

// ---- Parameters ------------------------------------------------------------------

bool Track::audioParams(int* rate, int* channels) const {
    // Starting from 0 makes a key absent from the format look like an unusable value, which the
    // AAC configuration may then fill in.
    int32_t r = 0, c = 0;
    if (mFormat != nullptr) {
        mFormat->findInt32(kKeySampleRate, &r);
        mFormat->findInt32(kKeyChannelCount, &c);
    }
    AacConfig asc;
    // The configuration replaces only what the format left out. Both outputs are set even when the
    // result is false, and timescale() relies on that to use a known rate without a channel count.
    if ((r <= 0 || c <= 0) && !mAsc.empty() && parseAudioSpecificConfig(mAsc.data(), mAsc.size(), &asc)) {
        if (r <= 0) r = asc.sampleRate;
        if (c <= 0) c = asc.channels;
    }
    *rate = r;
    *channels = c;
    return r > 0 && c > 0;
}

Bytes Track::audioConfig() const {
    // A stored configuration wins over one built from rate and channels. With neither available
    // the result is empty.
    if (!mAsc.empty()) return mAsc;
    int rate = 0, channels = 0;
    if (!audioParams(&rate, &channels)) return {};
    return makeAudioSpecificConfig(rate, channels);
}

uint32_t Track::timescale() const {
    // A timescale already set takes priority. Otherwise AAC counts in samples when its rate is
    // known, and the rest counts in microseconds.
    if (mTimescale != 0) return mTimescale;
    if (mKind == TrackKind::kAac) {
        int rate = 0, channels = 0;
        audioParams(&rate, &channels);
        if (rate > 0) return uint32_t(rate);
    }
    return kMicrosecondTimescale;
}

int64_t Track::ticks(int64_t us) const { return rescale(us, kMicrosecondTimescale, timescale()); }

uint32_t Track::defaultLastDuration() const {
    const uint32_t ts = timescale();
    switch (mKind) {
        case TrackKind::kAvc:
        case TrackKind::kHevc: {
            int32_t fps = 0;
            // Falling back to 30 also keeps the division below away from zero. With a microsecond
            // timescale that gives 33333 ticks.
            if (mFormat == nullptr || !mFormat->findInt32(kKeyFrameRate, &fps) || fps <= 0) fps = 30;
            return ts / uint32_t(fps);
        }
        case TrackKind::kAac:
            // One AAC frame of 1024 samples.
            return ts == kMicrosecondTimescale ? uint32_t(1024LL * 1000000 / 48000) : 1024;
        case TrackKind::kCamm:
            return uint32_t(ticks(1000));
    }
    return 0;
}

bool Track::describable(bool log) const {
    // Tests whether writeSampleEntry() would have what it needs for this kind of track. A 'camm'
    // entry carries no parameters, so that kind passes.
    const char* missing = nullptr;
    switch (mKind) {
        case TrackKind::kAvc:
        case TrackKind::kHevc:
            if (!mParams.complete(mKind == TrackKind::kHevc)) missing = "no parameter sets";
            break;
        case TrackKind::kAac: {
            int rate = 0, channels = 0;
            if (!audioParams(&rate, &channels)) missing = "no sample rate or channel count";
            break;
        }
        case TrackKind::kCamm:
            break;
    }
    if (missing == nullptr) return true;
    if (log) {
        const size_t samples = mStaged.size();
        // An error if staged samples are lost with the track, only a warning if there were none.
        __android_log_print(samples > 0 ? ANDROID_LOG_ERROR : ANDROID_LOG_WARN, nullptr,
                            "MPEG4Writer: %s: %s, left out of the file (%zu samples)", mLabel.c_str(), missing,
                            samples);
    }
    return false;
}

void Track::finalize() {
    // Sets the totals that edit(), movieDuration() and the completed 'trak' read, so it has to run
    // before them. The source's format is asked for the encoder delay only while none is known.
    if (isAudio() && mEncoderDelay == 0) {
        const sp<MetaData> f = mSource->getFormat();
        int32_t delay = 0;
        if (f != nullptr && f->findInt32(kKeyEncoderDelay, &delay) && delay > 0) mEncoderDelay = delay;
    }
    if (mCount == 0) return;
    // The media ends where the last decoded sample ends, in track ticks.
    mMediaDuration = uint64_t(mLastTick + mLastDuration);
    // The distance from the first decode time to the earliest presentation time, which is where
    // the edit starts in the media. A negative distance counts as 0.
    mMediaTime = uint64_t(std::max<int64_t>(0, ticks(mMinPtsUs - mFirstDtsUs)));
    // With reordered frames the last one shown need not be the last decoded.
    const uint64_t shownEnd = std::max<uint64_t>(uint64_t(mLastCompositionTick + mLastDuration), mMediaDuration);
    // If decoding ends at tick 100000, the last shown frame at 133000 and the media time is 33000,
    // 100000 ticks are shown.
    mShown = shownEnd > mMediaTime ? shownEnd - mMediaTime : 0;
}

Track::Edit Track::edit(const MovieInfo& movie) const {
    // Units differ within an Edit: the gap is in microseconds on the movie's timeline, while media
    // time and shown length are in track ticks.
    Edit e{0, mMediaTime, mShown};
    if (mCount == 0) return e;
    // Positive when the track starts after the movie's origin, which becomes a gap, and negative
    // when it starts before it, which becomes a cut.
    int64_t startUs = mMinPtsUs - movie.originUs;
    int rate = 0, channels = 0;
    if (isAudio() && mEncoderDelay > 0 && audioParams(&rate, &channels)) {
        // Priming samples at the start of the first packet are not presented.
        const uint64_t delay = std::min<uint64_t>(uint64_t(rescale(mEncoderDelay, rate, timescale())), e.shown);
        // Skipping 2112 priming samples at 48 kHz moves the media time on by 2112 ticks and the
        // start by 44000 microseconds. Both must move, or the remaining sound would slip against
        // the other tracks.
        e.mediaTime += delay;
        e.shown -= delay;
        startUs += rescale(mEncoderDelay, rate, kMicrosecondTimescale);
    }
    if (startUs < 0) {
        // What lies before movie time 0 is cut.
        const uint64_t cut = std::min<uint64_t>(uint64_t(ticks(-startUs)), e.shown);
        // With 48 kHz ticks and a start of -16000 microseconds, 768 more ticks are skipped.
        // Capping the cut at what is shown keeps the unsigned length from wrapping.
        e.mediaTime += cut;
        e.shown -= cut;
        startUs = 0;
    }
    e.gapUs = uint64_t(startUs);
    return e;
}

uint64_t Track::movieDuration(const MovieInfo& movie) const {
    if (mCount == 0) return 0;
    // Measures to the track's end on the movie's timeline, so the gap before its start counts too.
    const Edit e = edit(movie);
    return e.gapUs + uint64_t(rescale(int64_t(e.shown), timescale(), kMicrosecondTimescale));
}

// ---- Boxes -----------------------------------------------------------------------

void Track::writeSampleEntry(BoxWriter& b, const MovieInfo& movie) const {
    b.beginFull("stsd", 0, 0);
    // One description serves the whole track, which is why writeTrex() and the 'stsc' table both
    // use index 1.
    b.u32(1);
    switch (mKind) {
        case TrackKind::kAvc:
        case TrackKind::kHevc: {
            const bool hevc = mKind == TrackKind::kHevc;
            int32_t w = 0, h = 0;
            // A video track must have its format by now, since it is used here without a null
            // check.
            mFormat->findInt32(kKeyWidth, &w);
            mFormat->findInt32(kKeyHeight, &h);
            // These two types place the parameter sets in the configuration record below, so that
            // record has to be complete; describable() tests for it.
            b.begin(hevc ? "hvc1" : "avc1");
            b.zeros(6);
            b.u16(1);        // data_reference_index
            b.zeros(16);     // pre_defined, reserved
            b.u16(uint32_t(w));
            b.u16(uint32_t(h));
            b.u32(0x00480000);  // 72 dpi
            b.u32(0x00480000);
            b.u32(0);
            b.u16(1);        // frame_count
            b.zeros(32);     // compressorname
            b.u16(0x0018);   // depth
            b.u16(0xffff);   // pre_defined -1
            const Bytes rec = hevc ? buildHvcC(mParams) : buildAvcC(mParams);
            b.begin(hevc ? "hvcC" : "avcC");
            b.bytes(rec.data(), rec.size());
            b.end();
            // Written before the entry is closed, so that these boxes become children of the
            // sample entry.
            writeSphericalSampleBoxes(b, movie.projection);
            b.end();
            break;
        }
        case TrackKind::kAac: {
            int rate = 0, channels = 0;
            audioParams(&rate, &channels);
            const Bytes asc = audioConfig();
            b.begin("mp4a");
            b.zeros(6);
            b.u16(1);
            b.zeros(8);
            b.u16(uint32_t(channels));
            b.u16(16);   // samplesize
            b.u32(0);    // pre_defined, reserved
            // The rate is 16.16 fixed point: 48000 becomes 0xBB800000. A rate such as 96000 does
            // not fit and is written as 0; the decoder configuration carries the real one.
            b.u32(rate < 65536 ? uint32_t(rate) << 16 : 0);

            const uint64_t durUs = uint64_t(rescale(int64_t(mMediaDuration), timescale(), kMicrosecondTimescale));
            // Average bits per second: 160000 bytes over 10 seconds give 128000. Without a
            // duration it is 0, which avoids dividing by zero.
            const uint32_t avg = durUs > 0 ? uint32_t(std::min<uint64_t>(mTotalBytes * 8 * 1000000 / durUs,
                                                                          std::numeric_limits<uint32_t>::max()))
                                           : 0;
            // The peak is raised to the average where it would be lower.
            const uint32_t max = uint32_t(std::min<uint64_t>(std::max<uint64_t>(mMaxSecondBytes * 8, avg),
                                                             std::numeric_limits<uint32_t>::max()));
            const size_t dsi = asc.size();
            // Lengths come before contents, so they are worked out from the innermost descriptor
            // outwards. The 13 bytes are object type 1, stream type 1, buffer size 3 and two rates
            // of 4 each. A 2-byte configuration gives 17 here and 25 for the outer one.
            const size_t dcd = 13 + descriptorSize(dsi) + dsi;
            const size_t esd = 3 + descriptorSize(dcd) + dcd + descriptorSize(1) + 1;
            b.beginFull("esds", 0, 0);
            descriptor(b, 0x03, esd);           // ES_Descriptor
            b.u16(0);                           // ES_ID
            b.u8(0);                            // no dependency, URL or OCR stream
            descriptor(b, 0x04, dcd);           // DecoderConfigDescriptor
            b.u8(0x40);                         // Audio ISO/IEC 14496-3
            b.u8((0x05 << 2) | 1);              // audio stream
            b.u24(std::min<uint32_t>(mMaxSampleSize, 0xffffff));
            b.u32(max);
            b.u32(avg);
            descriptor(b, 0x05, dsi);           // DecoderSpecificInfo
            b.bytes(asc.data(), asc.size());
            descriptor(b, 0x06, 1);             // SLConfigDescriptor
            // The predefined sync layer setting for MP4 files.
            b.u8(0x02);
            b.end();
            b.end();
            break;
        }
        case TrackKind::kCamm:
            b.begin("camm");
            b.zeros(6);
            b.u16(1);
            b.end();
            break;
    }
    b.end();
}

void Track::writeTrakHead(BoxWriter& b, const MovieInfo& movie, LiveFields* live, uint64_t fileAt) const {
    // A non-null `live` selects the fragmented form and receives the file offsets of fields to be
    // patched later; `fileAt` is added to the writer's position to get them. On return 'trak',
    // 'mdia', 'minf' and 'stbl' are still open, and the caller adds the sample tables and closes
    // all four.
    const bool fragmented = live != nullptr;
    const uint32_t ts = timescale();
    const Edit e = edit(movie);
    const uint64_t shownUs = uint64_t(rescale(int64_t(e.shown), ts, kMicrosecondTimescale));
    const uint64_t trackDuration = fragmented ? 0 : e.gapUs + shownUs;
    const uint64_t mediaDuration = fragmented ? 0 : mMediaDuration;
    const bool audio = isAudio();

    b.begin("trak");

    // The fragmented form's duration grows in place: 64-bit from the start.
    const bool tkhd64 = fragmented || !fits32(trackDuration) || !fits32(movie.creationTime);
    b.beginFull("tkhd", tkhd64 ? 1 : 0, 0x3);  // enabled, in movie
    if (tkhd64) {
        b.u64(movie.creationTime);
        b.u64(movie.creationTime);
        // The fragmented form has its own track number, which must agree with the one in
        // writeTrex().
        b.u32(fragmented ? mFragmentId : mTrackId);
        b.u32(0);
        // Taken right before the duration is written, so the offset points at its first byte.
        if (fragmented) live->tkhdDurationAt = fileAt + b.mark();
        b.u64(trackDuration);
    } else {
        b.u32(uint32_t(movie.creationTime));
        b.u32(uint32_t(movie.creationTime));
        b.u32(mTrackId);
        b.u32(0);
        b.u32(uint32_t(trackDuration));
    }
    b.zeros(8);
    b.u16(0);                      // layer
    b.u16(0);                      // alternate_group
    b.u16(audio ? 0x0100 : 0);     // volume
    b.u16(0);
    b.matrix();
    int32_t w = 0, h = 0;
    if (isVideo()) {
        mFormat->findInt32(kKeyWidth, &w);
        mFormat->findInt32(kKeyHeight, &h);
    }
    // 16.16 fixed point: a width of 1920 is written as 0x07800000.
    b.u32(uint32_t(w) << 16);
    b.u32(uint32_t(h) << 16);
    b.end();

    if (fragmented) {
        // One edit from movie time 0, its length and media time filled in as
        // the fragments come: what a track decoded before time 0 is cut.
        b.begin("edts");
        // Version 1 gives both fields 64 bits, so later values can overwrite the zeros without
        // moving anything.
        b.beginFull("elst", 1, 0);
        b.u32(1);
        live->editDurationAt = fileAt + b.mark();
        b.u64(0);
        live->editMediaTimeAt = fileAt + b.mark();
        b.u64(0);
        b.u16(1);  // media_rate 1.0
        b.u16(0);
        b.end();
        b.end();
    } else if (mCount > 0 && (e.gapUs > 0 || e.mediaTime > 0)) {
        // Version 0 stores the media time as a signed number, so its limit is half that of the
        // durations. One value too large moves the whole list to version 1.
        const bool elst64 = !fits32(e.gapUs) || !fits32(shownUs) ||
                            e.mediaTime > uint64_t(std::numeric_limits<int32_t>::max());
        b.begin("edts");
        b.beginFull("elst", elst64 ? 1 : 0, 0);
        b.u32(e.gapUs > 0 ? 2 : 1);
        // Durations are in microseconds and the media time is in track ticks. A start 500000
        // microseconds late gives the entries (500000, -1) and (shown length, media time).
        auto entry = [&](uint64_t duration, int64_t mediaTime) {
            if (elst64) {
                b.u64(duration);
                b.u64(uint64_t(mediaTime));
            } else {
                b.u32(uint32_t(duration));
                b.u32(uint32_t(int32_t(mediaTime)));
            }
            b.u16(1);  // media_rate 1.0
            b.u16(0);
        };
        if (e.gapUs > 0) entry(e.gapUs, -1);  // nothing shown before the track starts
        entry(shownUs, int64_t(e.mediaTime));
        b.end();
        b.end();
    }

    b.begin("mdia");
    // Chosen apart from the 'tkhd' version. In the fragmented form the duration is 0, so only the
    // creation time can require 64 bits.
    const bool mdhd64 = !fits32(mediaDuration) || !fits32(movie.creationTime);
    b.beginFull("mdhd", mdhd64 ? 1 : 0, 0);
    if (mdhd64) {
        b.u64(movie.creationTime);
        b.u64(movie.creationTime);
        b.u32(ts);
        b.u64(mediaDuration);
    } else {
        b.u32(uint32_t(movie.creationTime));
        b.u32(uint32_t(movie.creationTime));
        b.u32(ts);
        b.u32(uint32_t(mediaDuration));
    }
    b.u16(0x55c4);  // language "und"
    b.u16(0);
    b.end();

    const char* handler = isVideo() ? "vide" : audio ? "soun" : "meta";
    const char* handlerName = isVideo() ? "VideoHandler" : audio ? "SoundHandler" : "CameraMotionMetadataHandler";
    b.beginFull("hdlr", 0, 0);
    b.u32(0);
    b.fourcc(handler);
    b.zeros(12);
    // The extra byte is the terminating zero, which the name field needs.
    b.bytes(handlerName, std::strlen(handlerName) + 1);
    b.end();

    b.begin("minf");
    if (isVideo()) {
        b.beginFull("vmhd", 0, 1);
        b.zeros(8);
        b.end();
    } else if (audio) {
        b.beginFull("smhd", 0, 0);
        b.zeros(4);
        b.end();
    } else {
        b.beginFull("nmhd", 0, 0);
        b.end();
    }
    b.begin("dinf");
    b.beginFull("dref", 0, 0);
    b.u32(1);
    b.beginFull("url ", 0, 1);  // media in this file
    b.end();
    b.end();
    b.end();
    b.begin("stbl");
    writeSampleEntry(b, movie);
}

void Track::writeFragmentedTrak(BoxWriter& b, const MovieInfo& movie, uint64_t fileAt) {
    // Fills mLive with the offsets of the duration and edit fields, and leaves four boxes open
    // that are closed below.
    writeTrakHead(b, movie, &mLive, fileAt);
    // These tables are required even though the samples are described by the fragments, so each is
    // written with no entries.
    for (const char* empty : {"stts", "stsc", "stsz", "stco"}) {
        b.beginFull(empty, 0, 0);
        // Only 'stsz' has a field ahead of its entry count.
        if (std::strcmp(empty, "stsz") == 0) b.u32(0);  // sample_size
        b.u32(0);
        b.end();
    }
    b.end();  // stbl
    b.end();  // minf
    b.end();  // mdia
    // Belongs directly under 'trak', hence after 'mdia' is closed.
    if (isVideo()) writeSphericalTrackBox(b, movie.projection);
    b.end();  // trak
}

void Track::writeTrex(BoxWriter& b) const {
    b.beginFull("trex", 0, 0);
    b.u32(mFragmentId);
    b.u32(1);  // default_sample_description_index
    // Default duration, size and flags are all 0, so the fragments have to state them for their
    // samples.
    b.u32(0);
    b.u32(0);
    b.u32(0);
    b.end();
}

bool Track::writeSampleTables(BoxWriter& b, const MovieInfo& movie, FileSink* sink) const {
    // Each table makes its own pass over the entries in the file, holding one run in memory at a
    // time. Entries are 12 bytes, or longer when they carry a composition offset.
    const size_t es = entrySize();
    std::vector<uint8_t> buf;
    // Calls fn(duration, size, flags, composition offset) for every sample, in order.
    auto eachSample = [&](auto&& fn) {
        for (const Run& r : mRuns) {
            buf.resize(size_t(r.count) * es);
            // A failed read ends this pass early. The callers keep writing, so the boxes stay
            // properly nested, and the failure is reported through `ok`.
            if (!sink->readAt(buf.data(), buf.size(), r.entriesAt)) return false;
            for (uint32_t i = 0; i < r.count; ++i) {
                const uint8_t* p = buf.data() + size_t(i) * es;
                fn(get32(p), get32(p + 4), get32(p + 8), es > 12 ? get32(p + 12) : 0u);
            }
        }
        return true;
    };
    bool ok = true;

    b.beginFull("stts", 0, 0);
    // The number of entries is known only after the pass, so the place of the count is kept and
    // patched afterwards.
    uint64_t countAt = b.mark();
    b.u32(0);
    {
        RunLengthTable t(b);
        ok &= eachSample([&](uint32_t d, uint32_t, uint32_t, uint32_t) { t.add(d); });
        b.patch32(countAt, t.finish());
    }
    b.end();

    // Without this table, composition times equal decode times.
    if (mAnyCts) {
        b.beginFull("ctts", 0, 0);
        countAt = b.mark();
        b.u32(0);
        RunLengthTable t(b);
        ok &= eachSample([&](uint32_t, uint32_t, uint32_t, uint32_t c) { t.add(c); });
        b.patch32(countAt, t.finish());
        b.end();
    }

    if (isVideo()) {
        b.beginFull("stss", 0, 0);
        // Written ahead of the pass, so mSyncCount must equal the number of entries the flag test
        // below lets through.
        b.u32(uint32_t(mSyncCount));
        uint32_t n = 0;
        ok &= eachSample([&](uint32_t, uint32_t, uint32_t flags, uint32_t) {
            ++n;
            // This exact flags value marks a sync sample. Sample numbers in the table start at 1,
            // hence the increment before the test.
            if (flags == 0x02000000) b.u32(n);
        });
        b.end();
    }

    b.beginFull("stsc", 0, 0);
    countAt = b.mark();
    b.u32(0);
    uint32_t entries = 0, last = 0, chunk = 0;
    for (const Run& r : mRuns) {
        ++chunk;
        // Each run is one chunk, and a row is needed only where the samples per chunk change. Runs
        // of 30, 30 and 12 give the rows (1, 30) and (3, 12).
        if (entries > 0 && r.count == last) continue;
        b.u32(chunk);
        b.u32(r.count);
        b.u32(1);  // sample_description_index
        last = r.count;
        ++entries;
    }
    b.patch32(countAt, entries);
    b.end();

    b.beginFull("stsz", 0, 0);
    // When all samples share one size it is stored once and no table follows. A zero in that field
    // announces a size per sample.
    if (mUniformSize) {
        b.u32(mCount > 0 ? mFirstSize : 0);
        b.u32(mCount);
    } else {
        b.u32(0);
        b.u32(mCount);
        ok &= eachSample([&](uint32_t, uint32_t size, uint32_t, uint32_t) { b.u32(size); });
    }
    b.end();

    bool wide = movie.force64;
    // A single chunk beyond 32 bits switches the whole table to 64-bit offsets, as the box type
    // applies to all its entries.
    for (const Run& r : mRuns) wide |= !fits32(r.dataAt);
    b.beginFull(wide ? "co64" : "stco", 0, 0);
    b.u32(uint32_t(mRuns.size()));
    for (const Run& r : mRuns) {
        if (wide) {
            b.u64(r.dataAt);
        } else {
            b.u32(uint32_t(r.dataAt));
        }
    }
    b.end();
    return ok;
}

bool Track::writeTrak(BoxWriter& b, const MovieInfo& movie, FileSink* sink) const {
    // No live fields, so this is the completed form with its final durations; finalize() must have
    // set them.
    writeTrakHead(b, movie, nullptr, 0);
    const bool ok = writeSampleTables(b, movie, sink);
    b.end();  // stbl
    b.end();  // minf
    b.end();  // mdia
    if (isVideo()) writeSphericalTrackBox(b, movie.projection);
    b.end();  // trak
    // The boxes are all closed by now, but tables may lack entries, so the caller must check the
    // result before using them.
    if (!ok) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: %s: reading back the sample tables failed",
                            mLabel.c_str());
    }
    return ok;
}

}  // namespace mp4
}  // namespace android
