#include "Mp4Track.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <log/log.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace android {
namespace mp4 {

namespace {

// A chunk is closed once it spans this much decoding time or holds this many
// bytes, whichever comes first.
constexpr int64_t kChunkDurationUs = 500000;
constexpr size_t kChunkMaxBytes = 8u << 20;

bool pwriteAll(int fd, const uint8_t* p, size_t n, uint64_t offset) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, off_t(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= size_t(w);
        offset += uint64_t(w);
    }
    return true;
}

const char* kindName(TrackKind k) {
    switch (k) {
        case TrackKind::kAvc: return "video/avc";
        case TrackKind::kHevc: return "video/hevc";
        case TrackKind::kAac: return "audio/aac";
        case TrackKind::kCamm: return "imu/camm";
    }
    return "?";
}

int64_t rescale(int64_t v, int64_t from, int64_t to) {
    if (from == to) return v;
    // Rounded to nearest, split so that the product cannot overflow.
    const bool negative = v < 0;
    const uint64_t a = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    const uint64_t f = uint64_t(from), t = uint64_t(to);
    const uint64_t r = (a / f) * t + ((a % f) * t + f / 2) / f;
    return negative ? -int64_t(r) : int64_t(r);
}

}  // namespace

// ---- FileSink ------------------------------------------------------------------

void FileSink::onFailure() {
    if (!mFailed.exchange(true) && mListener) mListener(ERROR_IO);
}

bool FileSink::append(const void* d, size_t n, uint64_t* at) {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (pwriteAll(mFd, static_cast<const uint8_t*>(d), n, mEnd)) {
            *at = mEnd;
            mEnd += n;
            mEndSeen.store(mEnd);
            return true;
        }
        if (!mFailed.load()) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr,
                                "MPEG4Writer: writing %zu bytes at offset %llu failed: %s", n,
                                static_cast<unsigned long long>(mEnd), std::strerror(errno));
        }
    }
    onFailure();
    return false;
}

bool FileSink::writeAt(const void* d, size_t n, uint64_t offset) {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (pwriteAll(mFd, static_cast<const uint8_t*>(d), n, offset)) return true;
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: writing %zu bytes at offset %llu failed: %s",
                            n, static_cast<unsigned long long>(offset), std::strerror(errno));
    }
    onFailure();
    return false;
}

void FileSink::setEnd(uint64_t end) {
    std::lock_guard<std::mutex> l(mLock);
    mEnd = end;
    mEndSeen.store(end);
}

// ---- Track: reading ------------------------------------------------------------

Track::Track(size_t number, TrackKind kind, const sp<MediaSource>& source, const sp<MetaData>& format,
             FileSink* sink)
    : mNumber(number), mKind(kind), mSource(source), mFormat(format), mSink(sink) {
    mLabel = "track " + std::to_string(number) + " (" + kindName(kind) + ")";
}

Track::~Track() { join(); }

const char* Track::mime() const {
    switch (mKind) {
        case TrackKind::kAvc: return MEDIA_MIMETYPE_VIDEO_AVC;
        case TrackKind::kHevc: return MEDIA_MIMETYPE_VIDEO_HEVC;
        case TrackKind::kAac: return MEDIA_MIMETYPE_AUDIO_AAC;
        case TrackKind::kCamm: return MEDIA_MIMETYPE_IMU_CAMM;
    }
    return "";
}

Track::Stats Track::stats() const {
    return {mStatSamples.load(), mStatBytes.load(), mStatFirstUs.load(), mStatEndUs.load()};
}

status_t Track::startSource(int64_t startTimeUs) {
    sp<MetaData> params = new MetaData();
    params->setInt64(kKeyTime, startTimeUs);
    const status_t err = mSource->start(params.get());
    if (err != OK) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: %s: the source did not start (%d)",
                            mLabel.c_str(), err);
    }
    return err;
}

status_t Track::stopSource() {
    const status_t err = mSource->stop();
    if (err != OK) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "MPEG4Writer: %s: stopping the source returned %d",
                            mLabel.c_str(), err);
    }
    return err;
}

status_t Track::startReader() {
    try {
        mThread = std::thread(&Track::readerLoop, this);
    } catch (const std::exception&) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: %s: no reader thread", mLabel.c_str());
        mDone.store(true);
        return NO_MEMORY;
    }
    return OK;
}

void Track::join() {
    if (mThread.joinable()) mThread.join();
}

void Track::readerLoop() {
    char name[16];
    std::snprintf(name, sizeof(name), "mp4-track-%zu", mNumber);
    pthread_setname_np(pthread_self(), name);

    // Room for a whole chunk up front: no copying as it grows, and pages that
    // are never written cost no memory.
    mChunk.reserve(kChunkMaxBytes);
    bool noDataBefore = false;
    for (;;) {
        MediaBuffer* buffer = nullptr;
        const status_t err = mSource->read(&buffer, nullptr);
        if (err == OK && buffer != nullptr) {
            onBuffer(buffer);
            buffer->release();
            noDataBefore = false;
            continue;
        }
        if (buffer != nullptr) buffer->release();
        if (err == OK || err == NOT_ENOUGH_DATA) {
            // No data yet: read again, unless the writer is stopping.
            if (mStopping.load()) break;
            if (noDataBefore) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            noDataBefore = true;
            continue;
        }
        if (err != ERROR_END_OF_STREAM) {
            __android_log_print(ANDROID_LOG_WARN, nullptr, "MPEG4Writer: %s: read returned %d; the track ends",
                                mLabel.c_str(), err);
        }
        break;
    }
    flushChunk();
    mDone.store(true);
}

void Track::onBuffer(MediaBuffer* buffer) {
    const uint8_t* data = static_cast<const uint8_t*>(buffer->data()) + buffer->range_offset();
    const size_t size = buffer->range_length();
    const sp<MetaData> meta = buffer->meta_data();

    int32_t isConfig = 0;
    if (meta != nullptr && meta->findInt32(kKeyIsCodecConfig, &isConfig) && isConfig) {
        onCodecConfig(data, size);
        return;
    }
    if (size == 0 || data == nullptr) {
        if (!mLoggedEmpty) {
            __android_log_print(ANDROID_LOG_WARN, nullptr, "MPEG4Writer: %s: empty buffer skipped", mLabel.c_str());
            mLoggedEmpty = true;
        }
        return;
    }

    int64_t ptsUs = 0;
    if (meta == nullptr || !meta->findInt64(kKeyTime, &ptsUs)) {
        ptsUs = mHaveLastDts ? mLastDtsUs : 0;
        if (!mLoggedNoTime) {
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "MPEG4Writer: %s: buffer without a time, given the previous sample's time",
                                mLabel.c_str());
            mLoggedNoTime = true;
        }
    }
    int64_t dtsUs = ptsUs;
    if (meta != nullptr) meta->findInt64(kKeyDecodingTime, &dtsUs);
    if (mHaveLastDts && dtsUs < mLastDtsUs) {
        if (!mLoggedBackwards) {
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "MPEG4Writer: %s: time %lld us goes back before %lld us; the sample is kept at "
                                "%lld us (later cases are not logged)",
                                mLabel.c_str(), static_cast<long long>(dtsUs), static_cast<long long>(mLastDtsUs),
                                static_cast<long long>(mLastDtsUs));
            mLoggedBackwards = true;
        }
        dtsUs = mLastDtsUs;
    }
    ptsUs = std::max(ptsUs, dtsUs);
    mHaveLastDts = true;
    mLastDtsUs = dtsUs;

    bool sync = true;
    if (isVideo()) {
        int32_t s = 0;
        sync = meta != nullptr && meta->findInt32(kKeyIsSyncFrame, &s) && s != 0;
    }

    if (!mPending.empty() &&
        (dtsUs - mPending.front().dtsUs >= kChunkDurationUs || mChunk.size() + size > kChunkMaxBytes)) {
        flushChunk();
    }

    const size_t before = mChunk.size();
    if (isVideo()) {
        // Stored with 4-byte lengths in place of start codes. Parameter sets
        // in the stream stand in for a missing configuration buffer.
        const bool hevc = mKind == TrackKind::kHevc;
        forEachNal(data, size, [&](const uint8_t* nal, size_t len) {
            if (!mParams.complete(hevc)) mParams.add(hevc, nal, len);
            const uint8_t prefix[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
            mChunk.insert(mChunk.end(), prefix, prefix + 4);
            mChunk.insert(mChunk.end(), nal, nal + len);
        });
    } else {
        mChunk.insert(mChunk.end(), data, data + size);
    }
    const size_t stored = mChunk.size() - before;
    if (stored == 0) return;
    if (stored > std::numeric_limits<uint32_t>::max()) {
        mChunk.resize(before);
        __android_log_print(ANDROID_LOG_WARN, nullptr, "MPEG4Writer: %s: sample of %zu bytes is too large; skipped",
                            mLabel.c_str(), stored);
        return;
    }
    mPending.push_back({uint32_t(stored), dtsUs, ptsUs, sync});
}

void Track::onCodecConfig(const uint8_t* d, size_t n) {
    if (d == nullptr || n == 0) return;
    const bool started = mCount > 0 || !mPending.empty();
    if (isVideo()) {
        const bool hevc = mKind == TrackKind::kHevc;
        const bool wasComplete = mParams.complete(hevc);
        bool found = false, changed = false;
        forEachNal(d, n, [&](const uint8_t* nal, size_t len) {
            const int type = hevc ? hevcNalType(nal) : avcNalType(nal);
            const bool paramSet = hevc ? (type == kHevcNalVps || type == kHevcNalSps || type == kHevcNalPps)
                                       : (type == kAvcNalSps || type == kAvcNalPps || type == kAvcNalSpsExt);
            if (!paramSet) return;
            found = true;
            if (started && wasComplete) {
                ParameterSets probe = mParams;
                changed |= probe.add(hevc, nal, len);
            } else {
                mParams.add(hevc, nal, len);
            }
        });
        if (!found) {
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "MPEG4Writer: %s: codec configuration of %zu bytes holds no parameter set",
                                mLabel.c_str(), n);
        } else if (changed && !mLoggedConfigChange) {
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "MPEG4Writer: %s: codec configuration changed after the first sample; the first "
                                "is kept",
                                mLabel.c_str());
            mLoggedConfigChange = true;
        }
        return;
    }
    if (mKind == TrackKind::kAac) {
        if (mAsc.empty()) {
            AacConfig c;
            if (!parseAudioSpecificConfig(d, n, &c)) {
                __android_log_print(ANDROID_LOG_WARN, nullptr,
                                    "MPEG4Writer: %s: codec configuration is not an AudioSpecificConfig",
                                    mLabel.c_str());
                return;
            }
            mAsc.assign(d, d + n);
        } else if (!mLoggedConfigChange && (mAsc.size() != n || std::memcmp(mAsc.data(), d, n) != 0)) {
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "MPEG4Writer: %s: a second, different codec configuration is ignored",
                                mLabel.c_str());
            mLoggedConfigChange = true;
        }
    }
    // A motion track has no codec configuration; such buffers are not samples.
}

void Track::flushChunk() {
    if (mPending.empty()) return;
    uint64_t at = 0;
    if (mSink->append(mChunk.data(), mChunk.size(), &at)) {
        mChunkOffsets.push_back(at);
        const uint32_t n = uint32_t(mPending.size());
        if (mStsc.empty() || mStsc.back().second != n) mStsc.emplace_back(uint32_t(mChunkOffsets.size()), n);
        for (const Pending& p : mPending) commit(p);
    } else if (!mLoggedWriteLoss) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: %s: %zu samples lost in a failed write",
                            mLabel.c_str(), mPending.size());
        mLoggedWriteLoss = true;
    }
    mPending.clear();
    mChunk.clear();
}

// ---- Track: tables -------------------------------------------------------------

bool Track::audioParams(int* rate, int* channels) const {
    int32_t r = 0, c = 0;
    if (mFormat != nullptr) {
        mFormat->findInt32(kKeySampleRate, &r);
        mFormat->findInt32(kKeyChannelCount, &c);
    }
    AacConfig asc;
    if ((r <= 0 || c <= 0) && !mAsc.empty() && parseAudioSpecificConfig(mAsc.data(), mAsc.size(), &asc)) {
        if (r <= 0) r = asc.sampleRate;
        if (c <= 0) c = asc.channels;
    }
    *rate = r;
    *channels = c;
    return r > 0 && c > 0;
}

Bytes Track::audioConfig() const {
    if (!mAsc.empty()) return mAsc;
    int rate = 0, channels = 0;
    if (!audioParams(&rate, &channels)) return {};
    return makeAudioSpecificConfig(rate, channels);
}

uint32_t Track::timescale() const {
    if (mTimescale != 0) return mTimescale;
    if (mKind == TrackKind::kAac) {
        int rate = 0, channels = 0;
        audioParams(&rate, &channels);
        if (rate > 0) return uint32_t(rate);
    }
    return kMicrosecondTimescale;
}

int64_t Track::ticks(int64_t us) const { return rescale(us, kMicrosecondTimescale, timescale()); }

void Track::commit(const Pending& p) {
    int64_t tick = 0;
    if (mCount == 0) {
        mTimescale = timescale();
        mFirstDtsUs = p.dtsUs;
        mMinPtsUs = p.ptsUs;
    } else {
        tick = ticks(p.dtsUs - mFirstDtsUs);
        int64_t delta = tick - mLastTick;
        if (delta > int64_t(std::numeric_limits<uint32_t>::max())) {
            if (!mLoggedLongGap) {
                __android_log_print(ANDROID_LOG_WARN, nullptr,
                                    "MPEG4Writer: %s: gap of %lld ticks between samples shortened", mLabel.c_str(),
                                    static_cast<long long>(delta));
                mLoggedLongGap = true;
            }
            delta = std::numeric_limits<uint32_t>::max();
            tick = mLastTick + delta;
        }
        const uint32_t d = uint32_t(delta);
        if (!mStts.empty() && mStts.back().second == d) {
            ++mStts.back().first;
        } else {
            mStts.emplace_back(1, d);
        }
    }
    mLastTick = tick;
    mMinPtsUs = std::min(mMinPtsUs, p.ptsUs);

    const int64_t cts = std::max<int64_t>(0, ticks(p.ptsUs - mFirstDtsUs) - tick);
    const uint32_t c = uint32_t(std::min<int64_t>(cts, std::numeric_limits<int32_t>::max()));
    mLastCompositionTick = mCount == 0 ? tick + c : std::max(mLastCompositionTick, tick + int64_t(c));
    if (mCtts.empty() && c == 0) {
        ++mLeadingZeroCtts;
    } else {
        if (mCtts.empty() && mLeadingZeroCtts > 0) mCtts.emplace_back(mLeadingZeroCtts, 0);
        if (!mCtts.empty() && mCtts.back().second == c) {
            ++mCtts.back().first;
        } else {
            mCtts.emplace_back(1, c);
        }
    }

    if (mCount == 0) {
        mFirstSize = p.size;
    } else if (mUniformSize && p.size != mFirstSize) {
        mUniformSize = false;
        mSizes.assign(mCount, mFirstSize);
    }
    if (!mUniformSize) mSizes.push_back(p.size);
    if (p.sync) mSyncSamples.push_back(mCount + 1);

    mTotalBytes += p.size;
    mMaxSampleSize = std::max(mMaxSampleSize, p.size);
    const int64_t second = (p.dtsUs - mFirstDtsUs) / 1000000;
    if (second != mBitrateSecond) {
        mBitrateSecond = second;
        mBitrateSecondBytes = 0;
    }
    mBitrateSecondBytes += p.size;
    mMaxSecondBytes = std::max(mMaxSecondBytes, mBitrateSecondBytes);

    // The last sample lasts as long as the one before it, or a default.
    const int64_t lastUs = mCount == 0 ? rescale(defaultLastDuration(), timescale(), kMicrosecondTimescale)
                                       : p.dtsUs - mLastCommitDtsUs;
    const int64_t end = p.ptsUs + lastUs;
    if (mCount == 0) mStatFirstUs.store(p.ptsUs);
    else if (p.ptsUs < mStatFirstUs.load()) mStatFirstUs.store(p.ptsUs);
    if (mCount == 0 || end > mStatEndUs.load()) mStatEndUs.store(end);
    mLastCommitDtsUs = p.dtsUs;
    ++mCount;
    mStatSamples.store(mCount);
    mStatBytes.fetch_add(p.size);
}

uint32_t Track::defaultLastDuration() const {
    const uint32_t ts = timescale();
    switch (mKind) {
        case TrackKind::kAvc:
        case TrackKind::kHevc: {
            int32_t fps = 0;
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

void Track::finalize() {
    if (mCount == 0) return;
    const uint32_t last = mCount >= 2 ? mStts.back().second : defaultLastDuration();
    if (!mStts.empty() && mStts.back().second == last) {
        ++mStts.back().first;
    } else {
        mStts.emplace_back(1, last);
    }
    mMediaDuration = uint64_t(mLastTick) + last;
    mMediaTime = uint64_t(std::max<int64_t>(0, ticks(mMinPtsUs - mFirstDtsUs)));
    // With reordered frames the last one shown need not be the last decoded.
    const uint64_t shownEnd = std::max<uint64_t>(uint64_t(mLastCompositionTick) + last, mMediaDuration);
    mShown = shownEnd > mMediaTime ? shownEnd - mMediaTime : 0;
}

bool Track::describable() const {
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
    __android_log_print(mCount > 0 ? ANDROID_LOG_ERROR : ANDROID_LOG_WARN, nullptr,
                        "MPEG4Writer: %s: %s, left out of the file (%u samples)", mLabel.c_str(), missing, mCount);
    return false;
}

uint64_t Track::movieDuration(const MovieInfo& movie) const {
    if (mCount == 0) return 0;
    const uint64_t gap = uint64_t(std::max<int64_t>(0, mMinPtsUs - movie.originUs));
    return gap + uint64_t(rescale(int64_t(mShown), timescale(), kMicrosecondTimescale));
}

// ---- Track: boxes --------------------------------------------------------------

namespace {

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
    size_t n = 1;
    while (length >= 0x80 && n < 4) {
        length >>= 7;
        ++n;
    }
    return 1 + n;
}

bool fits32(uint64_t v) { return v <= std::numeric_limits<uint32_t>::max(); }

}  // namespace

void Track::writeSampleEntry(BoxWriter& b) const {
    b.beginFull("stsd", 0, 0);
    b.u32(1);
    switch (mKind) {
        case TrackKind::kAvc:
        case TrackKind::kHevc: {
            const bool hevc = mKind == TrackKind::kHevc;
            int32_t w = 0, h = 0;
            mFormat->findInt32(kKeyWidth, &w);
            mFormat->findInt32(kKeyHeight, &h);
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
            b.u32(rate < 65536 ? uint32_t(rate) << 16 : 0);

            const uint64_t durUs = uint64_t(rescale(int64_t(mMediaDuration), timescale(), kMicrosecondTimescale));
            const uint32_t avg = durUs > 0 ? uint32_t(std::min<uint64_t>(mTotalBytes * 8 * 1000000 / durUs,
                                                                          std::numeric_limits<uint32_t>::max()))
                                           : 0;
            const uint32_t max = uint32_t(std::min<uint64_t>(std::max<uint64_t>(mMaxSecondBytes * 8, avg),
                                                             std::numeric_limits<uint32_t>::max()));
            const size_t dsi = asc.size();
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

void Track::writeSampleTables(BoxWriter& b, const MovieInfo& movie) const {
    b.begin("stbl");
    writeSampleEntry(b);

    b.beginFull("stts", 0, 0);
    b.u32(uint32_t(mStts.size()));
    for (const auto& e : mStts) {
        b.u32(e.first);
        b.u32(e.second);
    }
    b.end();

    if (!mCtts.empty()) {
        b.beginFull("ctts", 0, 0);
        b.u32(uint32_t(mCtts.size()));
        for (const auto& e : mCtts) {
            b.u32(e.first);
            b.u32(e.second);
        }
        b.end();
    }

    if (isVideo()) {
        b.beginFull("stss", 0, 0);
        b.u32(uint32_t(mSyncSamples.size()));
        for (uint32_t s : mSyncSamples) b.u32(s);
        b.end();
    }

    b.beginFull("stsc", 0, 0);
    b.u32(uint32_t(mStsc.size()));
    for (const auto& e : mStsc) {
        b.u32(e.first);
        b.u32(e.second);
        b.u32(1);  // sample_description_index
    }
    b.end();

    b.beginFull("stsz", 0, 0);
    if (mUniformSize) {
        b.u32(mCount > 0 ? mFirstSize : 0);
        b.u32(mCount);
    } else {
        b.u32(0);
        b.u32(mCount);
        for (uint32_t s : mSizes) b.u32(s);
    }
    b.end();

    bool wide = movie.force64;
    for (uint64_t o : mChunkOffsets) wide |= !fits32(o);
    b.beginFull(wide ? "co64" : "stco", 0, 0);
    b.u32(uint32_t(mChunkOffsets.size()));
    for (uint64_t o : mChunkOffsets) {
        if (wide) {
            b.u64(o);
        } else {
            b.u32(uint32_t(o));
        }
    }
    b.end();

    b.end();
}

void Track::writeTrak(BoxWriter& b, uint32_t trackId, const MovieInfo& movie) const {
    const uint32_t ts = timescale();
    const uint64_t gapUs = mCount > 0 ? uint64_t(std::max<int64_t>(0, mMinPtsUs - movie.originUs)) : 0;
    const uint64_t shownUs = uint64_t(rescale(int64_t(mShown), ts, kMicrosecondTimescale));
    const uint64_t trackDuration = gapUs + shownUs;
    const bool audio = mKind == TrackKind::kAac;

    b.begin("trak");

    const bool tkhd64 = !fits32(trackDuration) || !fits32(movie.creationTime);
    b.beginFull("tkhd", tkhd64 ? 1 : 0, 0x3);  // enabled, in movie
    if (tkhd64) {
        b.u64(movie.creationTime);
        b.u64(movie.creationTime);
        b.u32(trackId);
        b.u32(0);
        b.u64(trackDuration);
    } else {
        b.u32(uint32_t(movie.creationTime));
        b.u32(uint32_t(movie.creationTime));
        b.u32(trackId);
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
    b.u32(uint32_t(w) << 16);
    b.u32(uint32_t(h) << 16);
    b.end();

    if (mCount > 0 && (gapUs > 0 || mMediaTime > 0)) {
        const bool elst64 = !fits32(gapUs) || !fits32(shownUs) || mMediaTime > uint64_t(std::numeric_limits<int32_t>::max());
        b.begin("edts");
        b.beginFull("elst", elst64 ? 1 : 0, 0);
        b.u32(gapUs > 0 ? 2 : 1);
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
        if (gapUs > 0) entry(gapUs, -1);  // nothing shown before the track starts
        entry(shownUs, int64_t(mMediaTime));
        b.end();
        b.end();
    }

    b.begin("mdia");
    const bool mdhd64 = !fits32(mMediaDuration) || !fits32(movie.creationTime);
    b.beginFull("mdhd", mdhd64 ? 1 : 0, 0);
    if (mdhd64) {
        b.u64(movie.creationTime);
        b.u64(movie.creationTime);
        b.u32(ts);
        b.u64(mMediaDuration);
    } else {
        b.u32(uint32_t(movie.creationTime));
        b.u32(uint32_t(movie.creationTime));
        b.u32(ts);
        b.u32(uint32_t(mMediaDuration));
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
    writeSampleTables(b, movie);
    b.end();  // minf
    b.end();  // mdia
    b.end();  // trak
}

}  // namespace mp4
}  // namespace android
