#include "Mp4Movie.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <log/log.h>
#include <media/stagefright/MediaErrors.h>

#include <algorithm>
#include <limits>

namespace android {
namespace mp4 {

namespace {

void writeFtyp(BoxWriter& b, bool avc) {
    b.begin("ftyp");
    b.fourcc("isom");
    b.u32(0x200);
    b.fourcc("isom");
    b.fourcc("iso2");
    b.fourcc("mp41");
    if (avc) b.fourcc("avc1");
    b.end();
}

}  // namespace

// `durationAt` (the fragmented form's, which grows in place): the duration
// is 64-bit and its position is noted there.
void writeMvhd(BoxWriter& b, uint64_t creationTime, uint64_t duration, uint32_t nextTrackId,
               uint64_t* durationAt) {
    const bool v1 = durationAt != nullptr || duration > std::numeric_limits<uint32_t>::max() ||
                    creationTime > std::numeric_limits<uint32_t>::max();
    b.beginFull("mvhd", v1 ? 1 : 0, 0);
    if (v1) {
        b.u64(creationTime);
        b.u64(creationTime);
        b.u32(kMicrosecondTimescale);
        if (durationAt != nullptr) *durationAt = b.mark();
        b.u64(duration);
    } else {
        b.u32(uint32_t(creationTime));
        b.u32(uint32_t(creationTime));
        b.u32(kMicrosecondTimescale);
        b.u32(uint32_t(duration));
    }
    b.u32(0x00010000);  // rate 1.0
    b.u16(0x0100);      // volume 1.0
    b.zeros(10);
    b.matrix();
    b.zeros(24);        // pre_defined
    b.u32(nextTrackId);
    b.end();
}


status_t Movie::begin(bool use64, uint64_t creationTime, int32_t projection) {
    mUse64 = use64;
    mInfo.creationTime = creationTime;
    mInfo.force64 = use64;
    mInfo.projection = projection;
    bool avc = false;
    for (const Track* t : mTracks) avc |= t->kind() == TrackKind::kAvc;
    BoxWriter b;
    writeFtyp(b, avc);
    // An empty box with a 64-bit size: at the stop one write makes it span
    // the fragmented form.
    mPreAt = b.size();
    b.u32(1);
    b.fourcc("free");
    b.u64(16);
    // Whatever an old file held past our end goes now, not at the end.
    mSink.truncate(0);
    if (!mSink.writeAt(b.data().data(), b.size(), 0)) return ERROR_IO;
    mSink.setEnd(b.size());
    // No sync here: the first fragment's sync makes the header durable too,
    // and the sources start without waiting for the disk.
    try {
        mSyncer = std::thread(&Movie::syncerLoop, this);
    } catch (const std::exception&) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: no sync thread");
        return NO_MEMORY;
    }
    return OK;
}

uint64_t Movie::reserveBytes() const {
    if (mReserveOverride >= 0) return mReserveOverride >= 8 ? uint64_t(mReserveOverride) : 0;
    // Fragments per second: at least one, more when the video's bytes pass
    // the fragment cap sooner.
    double bitRate = 0, mediaRate = 0;
    for (const Track* t : mTracks) {
        if (t->inclusion() != Track::Inclusion::kIncluded) continue;
        if (t->isVideo()) bitRate += t->bitRateEstimate();
        mediaRate += t->bitRateEstimate();
    }
    // Chunks per second: a track's slices of each fragment.
    const double fragments = std::max(1.0, bitRate / 8 / double(kMaxFragmentBytes)) + 1e6 / double(kInterleaveUs);
    double perSecond = 0;
    for (const Track* t : mTracks) {
        // A chunk: its offset and at most one 'stsc' entry.
        if (t->inclusion() == Track::Inclusion::kIncluded) perSecond += t->indexBytesPerSecond() + fragments * 20;
    }
    uint64_t bytes = uint64_t(std::min(perSecond * double(kReserveSeconds), double(kMaxReserve)));
    // No more than two seconds of media, when its rate is known.
    if (mediaRate > 0) bytes = std::min(bytes, uint64_t(mediaRate / 8 * 2));
    bytes = std::max(bytes, kMinReserve);
    // Never more than a sixteenth of what the file can still take.
    uint64_t room = std::numeric_limits<uint64_t>::max();
    struct statvfs vfs;
    if (::fstatvfs(mSink.fd(), &vfs) == 0) room = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        room = std::min<uint64_t>(room, limit.rlim_cur);
    }
    bytes = std::min(bytes, room / 16);
    return bytes >= 1024 ? bytes : 0;
}

bool Movie::put64(uint64_t at, uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
    return mSink.writeAt(b, 8, at);
}

bool Movie::updateLiveFields() {
    uint64_t movieEnd = 0;
    bool ok = true;
    for (const Track* t : mTracks) {
        if (t->inclusion() != Track::Inclusion::kIncluded || !t->hasSamples()) continue;
        const uint64_t end = t->fragmentedEndUs();
        movieEnd = std::max(movieEnd, end);
        const Track::LiveFields& f = t->liveFields();
        ok = ok && put64(f.tkhdDurationAt, end) && put64(f.editDurationAt, end);
        if (t->firstRunJustWritten()) ok = ok && put64(f.editMediaTimeAt, uint64_t(t->fragmentedMediaTime()));
    }
    return ok && put64(mMvhdDurationAt, movieEnd) && put64(mMehdAt, movieEnd);
}

bool Movie::headerDue() const {
    bool allSettled = true;
    size_t bytes = 0;
    for (const Track* t : mTracks) {
        allSettled &= t->settled() && (t->describable(false) || t->ended());
        bytes += t->stagedBytes();
    }
    const bool waited = mAnyStaged && std::chrono::steady_clock::now() - mFirstStaged >=
                                          std::chrono::microseconds(kHeaderWaitUs);
    return allSettled || waited || bytes >= kMaxFragmentBytes;
}

bool Movie::writeHeader() {
    // Time 0 of the movie: the earliest first sample of the video tracks, or
    // of any track when there is no video.
    bool haveVideo = false, haveAny = false;
    int64_t videoOrigin = 0, anyOrigin = 0;
    for (const Track* t : mTracks) {
        if (!t->describable(false) || t->stagedCount() == 0) continue;
        const int64_t first = t->firstStagedPtsUs();
        anyOrigin = haveAny ? std::min(anyOrigin, first) : first;
        haveAny = true;
        if (t->isVideo()) {
            videoOrigin = haveVideo ? std::min(videoOrigin, first) : first;
            haveVideo = true;
        }
    }
    mInfo.originUs = haveVideo ? videoOrigin : anyOrigin;

    uint32_t count = 0;
    for (const Track* t : mTracks) count += t->describable(false) ? 1 : 0;
    uint32_t id = 0;
    for (Track* t : mTracks) {
        const bool include = t->describable(false);
        if (include) ++id;
        t->decide(include ? id : 0, include ? id + count : 0, include, mInfo.originUs);
        if (include && t->isVideo() && mLead == nullptr) mLead = t;
    }
    mTracksIncluded = count;

    mHeaderAt = mSink.end();
    BoxWriter b;
    b.begin("moov");
    writeMvhd(b, mInfo.creationTime, 0, 2 * count + 1, &mMvhdDurationAt);
    mMvhdDurationAt += mHeaderAt;
    for (Track* t : mTracks) {
        if (t->inclusion() == Track::Inclusion::kIncluded) t->writeFragmentedTrak(b, mInfo, mHeaderAt);
    }
    b.begin("mvex");
    b.beginFull("mehd", 1, 0);
    mMehdAt = mHeaderAt + b.mark();
    b.u64(0);
    b.end();
    for (const Track* t : mTracks) {
        if (t->inclusion() == Track::Inclusion::kIncluded) t->writeTrex(b);
    }
    b.end();
    b.end();

    mHeaderWritten = true;
    mReserveAt = mHeaderAt + b.size();
    mReserveSize = reserveBytes();
    // The room stays a hole in the file until the final 'moov' goes there.
    BoxWriter room;
    if (mReserveSize > 0) {
        room.u32(uint32_t(mReserveSize));
        room.fourcc("free");
    }
    // Made durable by the first fragment's sync, which comes after it.
    const bool ok = mSink.writeAt(b.data().data(), b.size(), mHeaderAt) &&
                    (mReserveSize == 0 || mSink.writeAt(room.data().data(), room.size(), mReserveAt));
    if (!ok) {
        fail();
        return false;
    }
    mSink.setEnd(mReserveAt + mReserveSize);
    return true;
}

void Movie::onTrackChanged() {
    if (!mHeaderWritten && !mFailed && headerDue() && writeHeader()) writeBacklog();
}

void Movie::writeBacklog() {
    // What was staged while the header waited goes out a second at a time.
    for (;;) {
        bool any = false;
        int64_t oldest = 0, newest = 0;
        size_t staged = 0;
        for (const Track* t : mTracks) {
            if (t->inclusion() != Track::Inclusion::kIncluded || t->stagedCount() == 0) continue;
            const int64_t front = t->staged().front().dtsUs, back = t->staged().back().dtsUs;
            oldest = any ? std::min(oldest, front) : front;
            newest = any ? std::max(newest, back) : back;
            staged += t->stagedCount();
            any = true;
        }
        if (!any || newest - oldest < kMaxFragmentUs || mFailed) return;
        if (!writeFragment(oldest + kMaxFragmentUs, false)) return;
        size_t left = 0;
        for (const Track* t : mTracks) {
            if (t->inclusion() == Track::Inclusion::kIncluded) left += t->stagedCount();
        }
        if (left == staged) return;  // nothing could go
    }
}

void Movie::onStaged(Track& t, bool sync) {
    if (mFailed) {
        t.discard();
        return;
    }
    if (!mHeaderWritten) {
        if (!mAnyStaged) {
            mAnyStaged = true;
            mFirstStaged = std::chrono::steady_clock::now();
        }
        if (!headerDue() || !writeHeader()) return;
        writeBacklog();
    }
    if (t.inclusion() != Track::Inclusion::kIncluded) return;
    // The first fragment goes out as soon as the video has a frame to give
    // (its last one waits for the next one's time): the first second is
    // safe early.
    if (mSequence == 0 && (mLead == nullptr || mLead->stagedCount() >= 2)) {
        writeFragment(mLead != nullptr ? mLead->staged().back().dtsUs : std::numeric_limits<int64_t>::max(), false);
        return;
    }
    // A sync frame of the lead video track closes a fragment of half a
    // second or more; any track holding a second closes one regardless.
    if (&t == mLead && sync && t.stagedSpanUs() >= kMinFragmentUs) {
        writeFragment(t.staged().back().dtsUs, false);
        return;
    }
    size_t bytes = 0;
    for (const Track* o : mTracks) bytes += o->stagedBytes();
    // The first fragments are smaller: a disk with little room keeps more.
    const size_t cap = mSequence < kEarlyFragments ? kEarlyFragmentBytes : kMaxFragmentBytes;
    if (t.stagedSpanUs() >= kMaxFragmentUs || bytes >= cap) {
        writeFragment(bytes >= cap ? std::numeric_limits<int64_t>::max() : t.staged().back().dtsUs,
                      false);
    }
}

bool Movie::writeFragment(int64_t cutUs, bool all) {
    // The tracks' samples of a fragment, in slices of kInterleaveUs: the
    // payload holds slice after slice, each slice's tracks one after the
    // other (one 'trun' each), so that a copy cut short lacks nothing from
    // well before the cut.
    struct Piece {
        size_t track;   // in `parts`
        size_t slice;
        size_t stageAt;  // first byte in the track's stage
        size_t bytes;
        Track::RunMarks marks;
    };
    struct Part {
        Track* track;
        std::vector<size_t> counts;  // per slice
        std::vector<uint64_t> entriesAt, dataAt;
    };
    std::vector<Part> parts;
    int64_t from = std::numeric_limits<int64_t>::max();
    for (Track* t : mTracks) {
        if (t->inclusion() != Track::Inclusion::kIncluded) continue;
        const size_t n = t->runLength(cutUs, all);
        if (n == 0) continue;
        parts.push_back({t, {}, {}, {}});
        from = std::min(from, t->staged().front().dtsUs);
    }
    if (parts.empty()) return true;

    BoxWriter moof;
    moof.begin("moof");
    moof.beginFull("mfhd", 0, 0);
    moof.u32(mSequence + 1);
    moof.end();
    std::vector<Piece> pieces;
    uint64_t payload = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
        Part& p = parts[k];
        p.counts = p.track->sliceCounts(p.track->runLength(cutUs, all), from, kInterleaveUs);
        std::vector<Track::RunMarks> marks;
        p.track->writeTraf(moof, p.counts, &marks);
        size_t sample = 0, stageAt = 0, run = 0;
        for (size_t slice = 0; slice < p.counts.size(); ++slice) {
            if (p.counts[slice] == 0) continue;
            const size_t bytes = p.track->stagedPayload(sample + p.counts[slice]) - stageAt;
            pieces.push_back({k, slice, stageAt, bytes, marks[run++]});
            sample += p.counts[slice];
            stageAt += bytes;
            payload += bytes;
        }
    }
    moof.end();
    ++mSequence;
    // The smaller pieces of a slice first: a cut in a slice's video then
    // leaves its sound and motion whole.
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
        return a.slice != b.slice ? a.slice < b.slice : a.bytes < b.bytes;
    });

    BoxWriter mdat;
    if (mUse64 || payload + 8 > std::numeric_limits<uint32_t>::max()) {
        mdat.u32(1);
        mdat.fourcc("mdat");
        mdat.u64(payload + 16);
    } else {
        mdat.u32(uint32_t(payload + 8));
        mdat.fourcc("mdat");
    }
    uint64_t offset = moof.size() + mdat.size();
    for (const Piece& p : pieces) {
        moof.patch32(p.marks.dataOffsetAt, uint32_t(offset));
        offset += p.bytes;
    }
    // Typed 'free' until it is durable.
    std::vector<uint8_t> head = moof.data();
    std::copy_n("free", 4, head.begin() + 4);

    const uint64_t at = mSink.end();
    uint64_t ignored = 0;
    bool ok = mSink.append(head.data(), head.size(), &ignored) &&
              mSink.append(mdat.data().data(), mdat.size(), &ignored);
    for (size_t i = 0; ok && i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        uint64_t dataAt = 0;
        ok = mSink.append(parts[p.track].track->stagePayload() + p.stageAt, p.bytes, &dataAt);
        parts[p.track].dataAt.push_back(dataAt);
        parts[p.track].entriesAt.push_back(at + p.marks.entriesAt);
    }
    if (!ok) {
        mSink.truncate(at);
        fail();
        return false;
    }
    for (Part& p : parts) {
        // In the order of their samples, which is the order of the slices.
        p.track->runsWritten(p.counts, p.entriesAt, p.dataAt);
    }
    mFragments.push_back(at);
    if (!updateLiveFields()) {
        fail();
        return false;
    }
    mSyncWake.notify_one();
    return true;
}

void Movie::syncerLoop() {
    pthread_setname_np(pthread_self(), "mp4-sync");
    std::unique_lock<std::mutex> l(mLock);
    for (;;) {
        mSyncWake.wait(l, [&] { return mStopSyncing || syncWanted(); });
        if (!syncWanted()) return;  // stopping, nothing left
        const size_t upTo = mFragments.size();
        mSyncing = true;
        l.unlock();
        const bool ok = mSink.sync();
        l.lock();
        mSyncing = false;
        if (!ok) {
            fail();
            continue;
        }
        for (; mTyped < upTo; ++mTyped) {
            if (!mSink.writeAt("moof", 4, mFragments[mTyped] + 4)) {
                fail();
                break;
            }
        }
        // A failure while this sync ran left the fragments written since
        // for this thread to keep.
        if (mFailed) typeWrittenFragments();
    }
}

void Movie::stopSyncer() {
    {
        std::lock_guard<std::mutex> l(mLock);
        mStopSyncing = true;
    }
    mSyncWake.notify_one();
    if (mSyncer.joinable()) mSyncer.join();
}

void Movie::fail() {
    if (mFailed) return;
    mFailed = true;
    for (Track* t : mTracks) t->discard();
    // Fragments written whole before the failure are kept when they can
    // still be made durable; a sync under way does it when it is done.
    if (!mSyncing) typeWrittenFragments();
}

void Movie::typeWrittenFragments() {
    if (mTyped >= mFragments.size() || !mSink.sync()) return;
    for (; mTyped < mFragments.size(); ++mTyped) {
        if (!mSink.writeAt("moof", 4, mFragments[mTyped] + 4)) break;
    }
}

status_t Movie::finish() {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (!mFailed && !mHeaderWritten) writeHeader();
        // All that is staged; a long gap makes it two fragments or more.
        for (size_t left = 1; !mFailed && left > 0;) {
            const uint32_t before = mSequence;
            writeFragment(std::numeric_limits<int64_t>::max(), true);
            left = 0;
            for (const Track* t : mTracks) {
                if (t->inclusion() == Track::Inclusion::kIncluded) left += t->stagedCount();
            }
            if (mSequence == before) break;
        }
    }
    stopSyncer();
    std::lock_guard<std::mutex> l(mLock);
    if (mFailed) return ERROR_IO;
    if (mTracksIncluded == 0) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: stop: no track could be written");
        return ERROR_UNSUPPORTED;
    }
    return complete();
}

}  // namespace mp4
}  // namespace android
