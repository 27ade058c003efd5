/*
 * Turns the buffers of one media source into staged samples on a reader thread, and the staged
 * samples into the 'traf' boxes of fragments. readerLoop hands buffers to onBuffer, which frames
 * video without the movie's lock, then settles the times and stages the sample under it. For a
 * fragment, runLength and sliceCounts choose samples, writeTraf describes them and moves the
 * running totals on, and runsWritten then drops them from the stage; discard takes its place after
 * a failed write. mStaged and the bytes in mStage describe the same samples in the same order, so
 * whatever removes entries must remove their bytes too.
 */
#include "Mp4Track.h"

#include <pthread.h>

#include <log/log.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include "Mp4Movie.h"

namespace android {
namespace mp4 {

namespace {

const char* kindName(TrackKind k) {
    switch (k) {
        case TrackKind::kAvc: return "video/avc";
        case TrackKind::kHevc: return "video/hevc";
        case TrackKind::kAac: return "audio/aac";
        case TrackKind::kCamm: return "imu/camm";
    }
    return "?";
}

// A fragment's payload cap and room for a large frame past it: the room a
// frame is framed into is reserved for the worst case, not written.
constexpr size_t kStageReserve = kMaxFragmentBytes + (2u << 20);

// Sample flags of a 'trun' entry: a sync sample depends on no other; any
// other sample depends on others and is not a sync sample.
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kOtherSampleFlags = 0x01010000;

}  // namespace

// Both scales must be above 0. For example 23220 us at 44100 Hz: (23220 * 44100 + 500000) /
// 1000000 gives 1024 ticks. The sign is put back after rounding, so halves go away from zero on
// both sides.
int64_t rescale(int64_t v, int64_t from, int64_t to) {
    if (from == to) return v;
    // Rounded to nearest, split so that the product cannot overflow.
    const bool negative = v < 0;
    // Negated as unsigned, which is defined even for the smallest int64_t, where -v would
    // overflow.
    const uint64_t a = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    const uint64_t f = uint64_t(from), t = uint64_t(to);
    const uint64_t r = (a / f) * t + ((a % f) * t + f / 2) / f;
    return negative ? -int64_t(r) : int64_t(r);
}

// ---- Track: reading ------------------------------------------------------------

Track::Track(size_t number, TrackKind kind, const sp<MediaSource>& source, const sp<MetaData>& format,
             Movie* movie)
    : mNumber(number), mKind(kind), mSource(source), mFormat(format), mMovie(movie) {
    mLabel = "track " + std::to_string(number) + " (" + kindName(kind) + ")";
}

// Destroying a std::thread that is still joinable ends the process. The wait lasts until the
// source ends or fails, or until it runs empty after requestStop.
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

// The values are loaded from left to right, without the lock. runsWritten stores the sample count
// last and it is loaded first here, so the other values are at least as new as the count.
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
        std::lock_guard<std::mutex> l(mMovie->lock());
        // No readerLoop will run to do this, so its closing steps are taken here: settled() and
        // readerDone() turn true for a track without a thread.
        mEnded = true;
        mDone.store(true);
        return NO_MEMORY;
    }
    return OK;
}

void Track::join() {
    // Not joinable when the thread was never started or has been joined already, so a second call
    // returns at once.
    if (mThread.joinable()) mThread.join();
}

void Track::readerLoop() {
    // A thread name holds 16 bytes with its terminating zero on Linux; snprintf cuts a longer one,
    // which would otherwise be refused.
    char name[16];
    std::snprintf(name, sizeof(name), "mp4-track-%zu", mNumber);
    pthread_setname_np(pthread_self(), name);

    bool noDataBefore = false;
    bool stopSeen = false;
    for (;;) {
        MediaBuffer* buffer = nullptr;
        const status_t err = mSource->read(&buffer, nullptr);
        if (err == OK && buffer != nullptr) {
            onBuffer(buffer);
            buffer->release();
            noDataBefore = false;
            continue;
        }
        // A buffer that came along with a status other than OK still has to be given back; its
        // content is not used.
        if (buffer != nullptr) buffer->release();
        if (err == OK || err == NOT_ENOUGH_DATA) {
            // No data yet: read again, unless the writer is stopping. A
            // buffer queued just before the stop may have come after this
            // read looked: only an empty read begun after the stop was seen
            // ends the track.
            if (stopSeen) break;
            if (mStopping.load()) {
                // Stays set while further buffers arrive, so what the source had queued is drained
                // and the first empty read after it ends the track.
                stopSeen = true;
                continue;
            }
            // The first empty read is repeated at once; from the second in a row the thread
            // sleeps, so that a source that returns without waiting does not keep a core busy.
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
    {
        std::lock_guard<std::mutex> l(mMovie->lock());
        mEnded = true;
        mMovie->onTrackChanged();
    }
    // Comes after the lock is released and is the loop's last access to the track: once
    // readerDone() is true, the reader touches neither the track nor the movie.
    mDone.store(true);
}

// Tells whether a sample is kept, logging the first case of each refusal. The check against the
// origin applies only until the track has its first sample: a later frame that is shown before the
// origin because of reordering stays.
bool Track::keepTime(int64_t ptsUs, int64_t dtsUs) {
    // In ticks too, times stay within kMaxTimeUs of 0: sums of two never overflow.
    const uint32_t ts = timescale();
    // A time scale finer than microseconds lowers the limit: at 2000000 ticks a second it is 2^60
    // us, which is 2^61 ticks. The product is formed in double because it does not fit in 64 bits.
    const int64_t limit = ts <= kMicrosecondTimescale ? kMaxTimeUs
                                                      : int64_t(double(kMaxTimeUs) * kMicrosecondTimescale / ts);
    if (ptsUs > limit || ptsUs < -limit || dtsUs > limit || dtsUs < -limit) {
        if (!mLoggedOutOfRange) {
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "MPEG4Writer: %s: sample time %lld us is out of range; the sample is dropped "
                                "(later cases are not logged)",
                                mLabel.c_str(), static_cast<long long>(ptsUs));
            mLoggedOutOfRange = true;
        }
        return false;
    }
    // Motion and video samples before the start of the movie are not kept.
    if (!isAudio() && mInclusion == Inclusion::kIncluded && mCount == 0 && mStaged.empty() && ptsUs < mOriginUs) {
        if (!mLoggedBeforeOrigin) {
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "MPEG4Writer: %s: samples before the start of the movie are dropped",
                                mLabel.c_str());
            mLoggedBeforeOrigin = true;
        }
        return false;
    }
    return true;
}

// Codec configuration goes to onCodecConfig and does not become a sample. The caller releases the
// buffer right after this returns, so the payload has to be copied into the stage before then.
void Track::onBuffer(MediaBuffer* buffer) {
    const uint8_t* data = static_cast<const uint8_t*>(buffer->data()) + buffer->range_offset();
    const size_t size = buffer->range_length();
    const sp<MetaData> meta = buffer->meta_data();

    int32_t isConfig = 0;
    if (meta != nullptr && meta->findInt32(kKeyIsCodecConfig, &isConfig) && isConfig) {
        std::lock_guard<std::mutex> l(mMovie->lock());
        if (mInclusion == Inclusion::kLeftOut || mDiscarding) return;
        onCodecConfig(data, size);
        mMovie->onTrackChanged();
        return;
    }
    const bool empty = size == 0 || data == nullptr;
    int64_t ptsUs = 0, decodingUs = 0;
    const bool timed = meta != nullptr && meta->findInt64(kKeyTime, &ptsUs);
    const bool hasDecodingTime = meta != nullptr && meta->findInt64(kKeyDecodingTime, &decodingUs);
    bool sync = true;
    if (isVideo()) {
        int32_t s = 0;
        // Audio and motion samples count as sync samples. Video needs the flag present and not 0,
        // so a frame without metadata is taken as dependent on others.
        sync = meta != nullptr && meta->findInt32(kKeyIsSyncFrame, &s) && s != 0;
    }
    // The bulk of a video sample's work needs no lock: nobody else looks
    // past the end of the stage.
    const size_t framed = isVideo() && !empty && !mDropping.load(std::memory_order_relaxed) ? frameVideo(data, size) : 0;

    std::lock_guard<std::mutex> l(mMovie->lock());
    // Checked again under the lock, since the track may have been left out while the sample was
    // framed. Framed bytes are not part of the stage until commit, so returning here simply
    // abandons them.
    if (mInclusion == Inclusion::kLeftOut || mDiscarding) {
        // decide and discard can run on another thread while this one writes past the tail, so
        // they only empty the stage. The memory is freed here, by the thread that writes to it.
        if (mStage.size() == 0) mStage.release();
        return;
    }
    if (empty) {
        if (!mLoggedEmpty) {
            __android_log_print(ANDROID_LOG_WARN, nullptr, "MPEG4Writer: %s: empty buffer skipped", mLabel.c_str());
            mLoggedEmpty = true;
        }
        return;
    }
    if (!timed) {
        // The first sample of a track gets time 0 this way. A later one shares the time of the
        // sample before it, which then lasts 0 ticks unless a separate decoding time says
        // otherwise.
        ptsUs = mHaveLastDts ? mLastDtsUs : 0;
        if (!mLoggedNoTime) {
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "MPEG4Writer: %s: buffer without a time, given the previous sample's time",
                                mLabel.c_str());
            mLoggedNoTime = true;
        }
    }
    int64_t dtsUs = hasDecodingTime ? decodingUs : ptsUs;
    if (!keepTime(ptsUs, dtsUs)) return;
    if (mHaveLastDts && dtsUs < mLastDtsUs) {
        if (!mLoggedBackwards) {
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "MPEG4Writer: %s: time %lld us goes back before %lld us; the sample is kept at "
                                "%lld us (later cases are not logged)",
                                mLabel.c_str(), static_cast<long long>(dtsUs), static_cast<long long>(mLastDtsUs),
                                static_cast<long long>(mLastDtsUs));
            mLoggedBackwards = true;
        }
        // Decoding times must not go back: durations are differences of neighbours and sliceCounts
        // relies on the order. After a sample at 2000 us, one at 1500 us is staged at 2000 us.
        dtsUs = mLastDtsUs;
    }
    // Composition offsets are written as unsigned values, so a sample cannot be shown before it is
    // decoded.
    ptsUs = std::max(ptsUs, dtsUs);

    // Video is stored with 4-byte lengths in place of start codes;
    // parameter sets in the stream stand in for a missing configuration.
    if (isVideo()) addFramedSets();
    const size_t stored = isVideo() ? framed : size;
    if (stored == 0) return;
    if (stored > std::numeric_limits<uint32_t>::max()) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "MPEG4Writer: %s: sample of %zu bytes is too large; skipped",
                            mLabel.c_str(), stored);
        return;
    }
    if (isVideo()) {
        // The bytes already lie in room(), so only the tail moves. addFramedSets has to come
        // before this, because room() points past the sample afterwards.
        mStage.commit(stored);
    } else {
        mStage.append(data, size, kStageReserve);
    }
    if (isAudio() && !mHaveLastDts && mEncoderDelay == 0) {
        // The source sets its delay before it hands out its first packet.
        const sp<MetaData> f = mSource->getFormat();
        // A missing or negative delay leaves 0, and the format is not asked again once
        // mHaveLastDts is set below.
        int32_t delay = 0;
        if (f != nullptr && f->findInt32(kKeyEncoderDelay, &delay) && delay > 0) mEncoderDelay = delay;
    }
    mHaveLastDts = true;
    mLastDtsUs = dtsUs;
    // The cast loses nothing, as larger samples were turned away above.
    mStaged.push_back({uint32_t(stored), dtsUs, ptsUs, sync});
    mMovie->onStaged(*this, sync);
    // What a fragment left behind (mostly the one sample kept back) moves
    // to the front.
    mStage.compact();
}

// The result is not committed: the bytes lie past the tail until onBuffer accepts the sample, and
// the next frame overwrites them if it does not.
size_t Track::frameVideo(const uint8_t* data, size_t size) {
    const size_t bound = lengthPrefixedBound(size);
    // The room can be measured without the lock, since this thread alone changes the tail and the
    // capacity. Making room moves bytes that other threads may be reading, which does need it.
    if (!mStage.hasRoom(bound)) {
        std::lock_guard<std::mutex> l(mMovie->lock());
        mStage.makeRoom(bound, kStageReserve);
    }
    // Only this thread changes the parameter sets, so they can be looked
    // at without the lock.
    const bool hevc = mKind == TrackKind::kHevc;
    const bool wanted = !mParams.complete(hevc);
    // Fetched after makeRoom, which may have moved the stage to another block.
    uint8_t* out = mStage.room();
    mFramedSets.clear();
    return toLengthPrefixed(data, size, out, [&](const uint8_t* nal, size_t len) {
        if (wanted && isParameterSet(hevc, nal)) mFramedSets.emplace_back(size_t(nal - out), len);
    });
}

// The noted offsets count from room(), so this must run before anything commits to the stage or
// moves it. Sets that follow once the configuration is complete are passed over.
void Track::addFramedSets() {
    const bool hevc = mKind == TrackKind::kHevc;
    const uint8_t* out = mStage.room();
    for (const auto& set : mFramedSets) {
        if (mParams.complete(hevc)) break;
        const uint8_t* nal = out + set.first;
        if (parameterSetTooShort(hevc, nal, set.second) && !mLoggedShortSet) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr,
                                "MPEG4Writer: %s: parameter set of %zu bytes is too short to describe "
                                "the stream; not written",
                                mLabel.c_str(), set.second);
            mLoggedShortSet = true;
        }
        mParams.add(hevc, nal, set.second);
    }
    mFramedSets.clear();
}

void Track::onCodecConfig(const uint8_t* d, size_t n) {
    if (d == nullptr || n == 0) return;
    // Samples already staged or written may depend on the configuration known so far, so a
    // complete one is not altered after this point. An incomplete one can still be filled in.
    const bool started = mCount > 0 || !mStaged.empty();
    if (isVideo()) {
        const bool hevc = mKind == TrackKind::kHevc;
        const bool wasComplete = mParams.complete(hevc);
        bool found = false, changed = false;
        forEachNal(d, n, [&](const uint8_t* nal, size_t len) {
            if (!isParameterSet(hevc, nal)) return;
            found = true;
            if (parameterSetTooShort(hevc, nal, len)) {
                if (!mLoggedShortSet) {
                    __android_log_print(ANDROID_LOG_ERROR, nullptr,
                                        "MPEG4Writer: %s: parameter set of %zu bytes is too short to describe "
                                        "the stream; not written",
                                        mLabel.c_str(), len);
                    mLoggedShortSet = true;
                }
                return;
            }
            if (started && wasComplete) {
                // The set is added to a throwaway copy just to learn whether it differs; mParams
                // stays as it was.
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
        // Only a configuration that parses fills mAsc. After one that does not, mAsc is still
        // empty and the next configuration buffer is tried in the same way. An identical repeat
        // passes without a log line.
        if (mAsc.empty()) {
            AacConfig c;
            if (!parseAudioSpecificConfig(d, n, &c)) {
                __android_log_print(ANDROID_LOG_WARN, nullptr,
                                    "MPEG4Writer: %s: codec configuration is not an AudioSpecificConfig (or uses "
                                    "reserved values); one is made from the format",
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

// ---- Track: the stage and its runs -------------------------------------------------

const std::deque<Staged>& Track::staged() const { return mStaged; }

// At least one sample must be staged.
int64_t Track::firstStagedPtsUs() const {
    int64_t first = mStaged.front().ptsUs;
    // With reordered frames the first decoded need not be the first shown.
    for (const Staged& s : mStaged) first = std::min(first, s.ptsUs);
    return first;
}

// Runs from the first decoding time to the last and leaves out the last sample's duration: three
// samples 33333 us apart span 66666 us.
int64_t Track::stagedSpanUs() const {
    if (mStaged.empty()) return 0;
    return mStaged.back().dtsUs - mStaged.front().dtsUs;
}

// Settles whether the track is in the file. Leaving it out sets mInclusion, which onBuffer checks
// under the lock, and mDropping, which spares the reader the framing of samples that would be
// thrown away.
void Track::decide(uint32_t id, uint32_t fragmentId, bool include, int64_t originUs) {
    if (!include) {
        mInclusion = Inclusion::kLeftOut;
        mDropping.store(true, std::memory_order_relaxed);
        describable(true);
        mStaged.clear();
        mStage.takeAll();  // its memory goes with the reader's next buffer
        return;
    }
    mInclusion = Inclusion::kIncluded;
    mTrackId = id;
    mFragmentId = fragmentId;
    mOriginUs = originUs;
    // Audio from before the origin stays staged; fragmentedMediaTime gives the part that the edit
    // cuts.
    if (isAudio()) return;
    // Only the leading samples go, up to the first one shown at or after the origin. With times 0,
    // 33 and 66 ms and an origin of 50 ms, two are dropped. Their sizes are summed so that the
    // stage gives up exactly their bytes.
    size_t drop = 0, bytes = 0;
    while (drop < mStaged.size() && mStaged[drop].ptsUs < originUs) bytes += mStaged[drop++].size;
    if (drop == 0) return;
    __android_log_print(ANDROID_LOG_WARN, nullptr, "MPEG4Writer: %s: samples before the start of the movie are dropped",
                        mLabel.c_str());
    mLoggedBeforeOrigin = true;
    mStaged.erase(mStaged.begin(), mStaged.begin() + long(drop));
    mStage.take(bytes);
}

// Both ends are converted from the same reference and then subtracted, so the result matches the
// written ticks. Converting the difference alone could be one off: at 44100 Hz, 10 us rounds to 0
// ticks and 20 us to 1, so this step counts 1, not 0. Before the first run, a staged sample is
// needed as the reference.
int64_t Track::deltaTicks(int64_t fromUs, int64_t toUs) const {
    const int64_t ref = mCount > 0 ? mFirstDtsUs : mStaged.front().dtsUs;
    return ticks(toUs - ref) - ticks(fromUs - ref);
}

// The gap check holds with `all` too, so one call may return fewer samples than are staged. In
// microsecond ticks the longest step is 2147483647, close to 36 minutes.
size_t Track::runLength(int64_t cutUs, bool all) const {
    // A run ends before a gap too long for a sample's duration: the next
    // run's decoding time carries it.
    size_t n = 0;
    while (n < mStaged.size() && (all || mStaged[n].dtsUs < cutUs) &&
           (n == 0 || deltaTicks(mStaged[n - 1].dtsUs, mStaged[n].dtsUs) <= kMaxSampleDelta)) {
        ++n;
    }
    // With samples at 0, 33 and 66 ms, a cut at 100 ms reaches the end of the list and gives 2. A
    // cut at 50 ms also gives 2, but nothing is held back, as the sample at 66 ms already bounds
    // the second one.
    if (!all && n == mStaged.size() && n > 0) --n;
    return n;
}

// `n` must not exceed the number of staged samples. Their bytes lie one after another from
// stagePayload() on.
size_t Track::stagedPayload(size_t n) const {
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) bytes += mStaged[i].size;
    return bytes;
}

// With slices of 100000 us from 0, samples at 0, 40000 and 250000 us give {2, 0, 1}. Samples
// before `fromUs` count in the first slice, the counts add up to `n`, and `sliceUs` must be above
// 0.
std::vector<size_t> Track::sliceCounts(size_t n, int64_t fromUs, int64_t sliceUs) const {
    std::vector<size_t> counts;
    for (size_t i = 0; i < n; ++i) {
        const size_t slice = size_t(std::max<int64_t>(0, mStaged[i].dtsUs - fromUs) / sliceUs);
        // Decoding times do not go back: a sample's slice is the last one so far.
        if (counts.size() <= slice) counts.resize(slice + 1, 0);
        ++counts.back();
    }
    return counts;
}

// Needs a staged sample, and counts that add up to no more than what is staged. The running totals
// advance here while the samples stay staged, so building the same runs twice would count them
// twice; runsWritten must follow with the same counts.
void Track::writeTraf(BoxWriter& b, const std::vector<size_t>& counts, std::vector<RunMarks>* marks) {
    size_t n = 0;
    for (size_t c : counts) n += c;
    if (mCount == 0) {
        mTimescale = timescale();
        mFirstDtsUs = mStaged.front().dtsUs;
        mMinPtsUs = mStaged.front().ptsUs;
        // With the origin at 1000000 us and a first decoding time of 1250000 us, the base is
        // 250000 in microsecond ticks. A track that starts before the origin gets 0 and leaves the
        // rest to the edit.
        mBaseTick = std::max<int64_t>(0, ticks(mFirstDtsUs - mOriginUs));
        mStatFirstUs.store(mMinPtsUs);
    }
    const bool video = isVideo();
    b.begin("traf");
    b.beginFull("tfhd", 0, 0x020000);  // default-base-is-moof
    b.u32(mFragmentId);
    b.end();
    // Media ticks leave out the long gaps (mLost so far); the decoding time
    // of a run's first sample is its true one.
    const int64_t firstTick = mCount == 0 ? 0 : ticks(mStaged.front().dtsUs - mFirstDtsUs) - mLost;
    b.beginFull("tfdt", 1, 0);
    // firstTick has mLost taken off, so it is added back here: the fragment's decoding time
    // includes the earlier long gaps, while the durations do not. Version 1 of the box makes this
    // field 64 bits wide.
    b.u64(uint64_t(mBaseTick + firstTick + mLost));
    b.end();
    mRunBytes = 0;
    // Starts from the end reached by earlier fragments, so the end time cannot move back.
    int64_t runEnd = mStatEndUs.load();
    size_t run = 0, leftInRun = 0;
    for (size_t i = 0; i < n; ++i) {
        // The previous run is used up, so the next count above 0 opens a new 'trun'. Counts of {2,
        // 0, 1} open one at sample 0 and one at sample 2.
        if (leftInRun == 0) {
            if (i > 0) b.end();  // trun
            while (counts[run] == 0) ++run;
            leftInRun = counts[run++];
            // The flags announce the data offset and, per sample, the duration, size, sample flags
            // and, for video, composition offset. They must agree with the fields written below
            // and with entrySize(): 16 bytes for video, 12 otherwise.
            b.beginFull("trun", 0, 0x000001 | 0x000100 | 0x000200 | 0x000400 | (video ? 0x000800 : 0));
            b.u32(uint32_t(leftInRun));
            RunMarks m;
            // Where the payload will lie is not known yet, so the field is written as 0 and its
            // position handed out through `marks`.
            m.dataOffsetAt = b.mark();
            b.u32(0);
            m.entriesAt = b.mark();
            marks->push_back(m);
        }
        --leftInRun;
        const Staged& p = mStaged[i];
        const int64_t tick = mCount == 0 ? 0 : ticks(p.dtsUs - mFirstDtsUs) - mLost;
        // mLastTick outlives the call, so the step from the previous fragment's last sample is
        // measured as well.
        if (mCount > 0) mLastDelta = tick - mLastTick;
        // Its duration: up to the next sample, or for the last one of the
        // track as long as the one before it (or a default).
        int64_t duration;
        // The next sample need not belong to these runs: the one runLength held back supplies the
        // time for the last sample here.
        if (i + 1 < mStaged.size()) {
            duration = ticks(mStaged[i + 1].dtsUs - mFirstDtsUs) - mLost - tick;
            if (duration > kMaxSampleDelta) {
                // Too long for a duration (readers take it as signed): the
                // sample lasts as the one before it, and the next run's
                // decoding time carries the gap.
                const int64_t kept = mCount > 0 && mLastDelta > 0 ? mLastDelta : defaultLastDuration();
                if (!mLoggedLongGap) {
                    __android_log_print(ANDROID_LOG_WARN, nullptr,
                                        "MPEG4Writer: %s: gap of %lld ticks between samples, kept by the fragments "
                                        "(later cases are not logged)",
                                        mLabel.c_str(), static_cast<long long>(duration));
                    mLoggedLongGap = true;
                }
                // The part of the gap that the duration does not cover is remembered and taken off
                // later ticks. A gap of 3000000000 ticks after a step of 33333 adds 2999966667 to
                // mLost and leaves a duration of 33333.
                mLost += duration - kept;
                duration = kept;
            }
        } else {
            duration = mCount > 0 ? mLastDelta : defaultLastDuration();
        }
        mLastDuration = duration;
        const int64_t cts = std::max<int64_t>(0, ticks(p.ptsUs - mFirstDtsUs) - mLost - tick);
        const uint32_t c = uint32_t(std::min<int64_t>(cts, std::numeric_limits<int32_t>::max()));
        mLastCompositionTick = mCount == 0 ? tick + c : std::max(mLastCompositionTick, tick + int64_t(c));
        mAnyCts |= c != 0;
        mLastTick = tick;
        mMinPtsUs = std::min(mMinPtsUs, p.ptsUs);

        b.u32(uint32_t(duration));
        b.u32(p.size);
        b.u32(p.sync ? kSyncSampleFlags : kOtherSampleFlags);
        if (video) b.u32(c);

        if (mCount == 0) {
            mFirstSize = p.size;
        } else if (mUniformSize && p.size != mFirstSize) {
            mUniformSize = false;
        }
        if (p.sync) ++mSyncCount;
        mTotalBytes += p.size;
        mMaxSampleSize = std::max(mMaxSampleSize, p.size);
        // Finds the largest number of bytes in one whole second, counted from the first decoding
        // time. Samples at 0.2 and 0.9 s share second 0, and one at 1.1 s starts a new sum. One
        // sum at a time is enough because decoding times do not go back.
        const int64_t second = (p.dtsUs - mFirstDtsUs) / 1000000;
        if (second != mBitrateSecond) {
            mBitrateSecond = second;
            mBitrateSecondBytes = 0;
        }
        mBitrateSecondBytes += p.size;
        mMaxSecondBytes = std::max(mMaxSecondBytes, mBitrateSecondBytes);
        mRunBytes += p.size;
        // With reordered frames the last one decoded need not be the last to end, hence the
        // maximum.
        runEnd = std::max(runEnd, p.ptsUs + rescale(duration, timescale(), kMicrosecondTimescale));
        // Raised last, because the tests for 0 above recognise the track's first sample by it.
        ++mCount;
    }
    // Held until runsWritten, like mRunBytes, so that stats() counts these runs only once they are
    // in the file.
    mRunEndUs = runEnd;
    if (n > 0) b.end();  // trun
    b.end();             // traf
}

// Takes the same `counts` as writeTraf did. `entriesAt` and `dataAt` hold one offset per run, not
// per slice.
void Track::runsWritten(const std::vector<size_t>& counts, const std::vector<uint64_t>& entriesAt,
                        const std::vector<uint64_t>& dataAt) {
    size_t n = 0;
    for (size_t i = 0, run = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) continue;
        // `run` skips the empty slices: for {2, 0, 1} the third count goes with the offsets at
        // index 1.
        mRuns.push_back({entriesAt[run], dataAt[run], uint32_t(counts[i])});
        ++run;
        n += counts[i];
    }
    ++mFragmentsWith;
    // Summed before the erase, while the sizes of these samples are still in the list.
    const size_t bytes = stagedPayload(n);
    mStaged.erase(mStaged.begin(), mStaged.begin() + long(n));
    mStage.take(bytes);
    if (mStatSamples.load() == 0 || mMinPtsUs < mStatFirstUs.load()) mStatFirstUs.store(mMinPtsUs);
    mStatEndUs.store(mRunEndUs);
    mStatBytes.fetch_add(mRunBytes);
    mStatSamples.store(mCount);
}

// Video at 30 frames a second gives 30 * 24 = 720 bytes, and audio at 48000 Hz, with 1024 samples
// a packet, 562.5. A missing or unusable frame rate counts as 30.
double Track::indexBytesPerSecond() const {
    // Staged samples a second, when they span enough time to tell.
    auto measured = [&](double fallback) {
        const int64_t span = stagedSpanUs();
        // Too few samples or under 10 ms give no usable rate. Otherwise n samples make n - 1
        // steps: 11 samples over 100000 us are 100 a second. The result is capped at 10000.
        if (mStaged.size() < 2 || span < 10000) return fallback;
        return std::min(double(mStaged.size() - 1) * 1e6 / double(span), 10000.0);
    };
    switch (mKind) {
        case TrackKind::kAvc:
        case TrackKind::kHevc: {
            int32_t fps = 0;
            if (mFormat == nullptr || !mFormat->findInt32(kKeyFrameRate, &fps) || fps <= 0) fps = 30;
            return double(fps) * 24;  // size, duration, composition offset, sync entry
        }
        case TrackKind::kAac:
            return double(timescale()) / 1024 * 12;  // size and duration
        case TrackKind::kCamm:
            return measured(1000) * 12;
    }
    return 0;
}

// The format's rate goes first. Otherwise 250000 staged bytes over 1000000 us give 2000000 bits a
// second, and a span under 10 ms gives 0.
double Track::bitRateEstimate() const {
    int32_t rate = 0;
    if (mFormat != nullptr && mFormat->findInt32(kKeyBitRate, &rate) && rate > 0) return rate;
    const int64_t span = stagedSpanUs();
    if (span < 10000) return 0;
    return double(mStage.size()) * 8 * 1e6 / double(span);
}

uint64_t Track::fragmentedEndUs() const {
    const int64_t end = mStatEndUs.load() - mOriginUs;
    return end > 0 ? uint64_t(end) : 0;
}

// Audio that starts 20000 us before the origin at 48000 Hz gives 960 ticks to cut; a track that
// starts later gives 0.
int64_t Track::fragmentedMediaTime() const {
    // The first decoding time sits at the fragments' base (0 when it lies
    // before movie time 0): what precedes time 0 is cut by the edit.
    return std::max<int64_t>(0, ticks(mOriginUs - mFirstDtsUs));
}

// May be called again: once mDiscarding is set, onBuffer stages nothing more, so there is nothing
// left to count or log. The loss is logged before the list is cleared, while its size is still
// known.
void Track::discard() {
    if (!mDiscarding && !mStaged.empty() && !mLoggedWriteLoss) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: %s: %zu samples lost in a failed write",
                            mLabel.c_str(), mStaged.size());
        mLoggedWriteLoss = true;
    }
    mDiscarding = true;
    mDropping.store(true, std::memory_order_relaxed);
    mStaged.clear();
    mStage.takeAll();  // its memory goes with the reader's next buffer
}

}  // namespace mp4
}  // namespace android
