#pragma once
// The file as it is written: 'ftyp', a small 'free' box, the fragmented
// 'moov', room kept for the final one, then fragments.
//
// While recording, the file is a fragmented movie: a 'moov' with every
// track's sample entry and 'mvex', then one 'moof' + 'mdat' for at most about
// a second of media, cut at video sync frames, its tracks taking turns every
// kInterleaveUs (a 'trun' each, chunks of the final index). A fragment is
// written with its
// 'moof' typed 'free', made durable with fdatasync, and only then typed
// 'moof': a torn fragment is never one a reader follows, and the next
// fragment's sync makes that type durable before the next one is typed in
// turn. The sync runs on a thread of its own, so the readers keep draining
// their sources meanwhile. The durations of the fragmented 'moov' (movie,
// 'mehd', each track and its edit) are rewritten in place with every
// fragment, before its sync, and each track's edit cuts what it decoded
// before movie time 0: a file left by a crash plays in sync and tells its
// length to within a fragment. Its track ids are the final ones plus the
// track count, so that the fragments name no track of the final 'moov'.
//
// The header waits for the codec configuration of every track: it is written
// once every track has staged its first sample (or has ended), or at the
// latest kHeaderWaitUs after the first sample was staged (or once the staged
// payload passes kMaxFragmentBytes), or at stop; what is staged then goes
// out at once as the first fragment. A track that still cannot be described
// then is left out of the file (logged), and what it delivers later is read
// and released.
//
// The room for the final 'moov' (a 'free' box after the fragmented one, a
// hole in the file until it is used) is sized when the header is written:
// the sample tables' bytes per second estimated from the tracks' rates and
// the video bit rate (the fragments per second), for kReserveSeconds of
// recording, at most kMaxReserve and two seconds of the media's bytes, at
// least kMinReserve, and at most a sixteenth of the room the file has (free
// space, file size limit).
//
// A clean stop writes a regular 'moov', its sample tables read back from the
// fragments (chunk = one track's run of one fragment), so that at every step a
// file cut there, or left by a failed write, plays in full:
// - When it fits the room at the start, it goes there (before the media, so
//   that a copy cut short plays up to the cut), with an 'mvex' whose 'trex'
//   entries name the fragments' track ids only: durable and typed 'moov'
//   after the fragmented one (which readers take first), then the fragmented
//   one typed 'free' (the full one in force; the fragments it does not name
//   are passed over), the fragment headers typed 'free', and last its
//   'mvex'.
// - Otherwise (logged) it is appended: durable and typed 'moov' after the
//   fragments (a second 'moov', passed over), then in one 8-byte write the
//   'free' box before the fragmented 'moov' grows over everything up to the
//   full one; the fragmented 'moov' and the fragment headers are typed
//   'free' beneath it, and the box shrinks back.
// A track with a gap between samples too long for a sample duration (2^31
// ticks) keeps the file fragmented: the fragments' decoding times carry it.
// After a failed write the fragmented form is kept as it stands, cut back to
// its last complete fragment.
#include <utils/Errors.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "Mp4FileSink.h"
#include "Mp4Track.h"

namespace android {
namespace mp4 {

// A fragment is cut at a video sync frame once it holds this much video, and
// in any case once a track holds kMaxFragmentUs or the staged payload passes
// kMaxFragmentBytes (kEarlyFragmentBytes for the first kEarlyFragments).
constexpr int64_t kMinFragmentUs = 500000;
constexpr int64_t kMaxFragmentUs = 1000000;
constexpr size_t kMaxFragmentBytes = 4u << 20;
// Within a fragment the tracks take turns every kInterleaveUs of media.
constexpr int64_t kInterleaveUs = 250000;
// The first few fragments close at fewer bytes.
constexpr uint32_t kEarlyFragments = 4;
constexpr size_t kEarlyFragmentBytes = 1u << 20;
constexpr int64_t kHeaderWaitUs = 2000000;
// The room kept for the final 'moov'.
constexpr int64_t kReserveSeconds = 300;
constexpr uint64_t kMinReserve = 16u << 10;
constexpr uint64_t kMaxReserve = 4u << 20;

// The movie header; with `durationAt`, the duration is 64-bit and its
// position in `b` is noted there (the fragmented form's grows in place).
void writeMvhd(BoxWriter& b, uint64_t creationTime, uint64_t duration, uint32_t nextTrackId,
               uint64_t* durationAt = nullptr);

class Movie {
public:
    explicit Movie(int fd) : mSink(fd) {}
    ~Movie() { stopSyncer(); }
    Movie(const Movie&) = delete;
    Movie& operator=(const Movie&) = delete;
    FileSink& sink() { return mSink; }
    std::mutex& lock() { return mLock; }
    void addTrack(Track* t) { mTracks.push_back(t); }

    // Writes 'ftyp' and the box before the header from offset 0.
    status_t begin(bool use64, uint64_t creationTime, int32_t projection);
    // Test seam: the room kept for the final 'moov' (0: none), in place of the sized one.
    void setReserveForTest(int64_t bytes) { mReserveOverride = bytes; }

    // Under lock(): a track staged a sample; may write fragments.
    void onStaged(Track& t, bool sync);
    // Under lock(): a track's configuration or end changed the picture.
    void onTrackChanged();


    // Once every reader has ended: the last fragment and the regular 'moov'.
    status_t finish();

private:
    // Under lock(): fragments wait to be made durable and typed.
    bool syncWanted() const { return !mFailed && mTyped < mFragments.size(); }
    // The sync thread: makes the fragments written so far durable without
    // the lock, then types them 'moof'.
    void syncerLoop();
    // Lets the sync thread finish what is pending and end.
    void stopSyncer();
    bool headerDue() const;
    bool writeHeader();
    uint64_t reserveBytes() const;
    // After a fragment: the growing fields of the fragmented 'moov'.
    bool updateLiveFields();
    bool put64(uint64_t at, uint64_t v);
    bool retype(uint64_t at, const char* type) { return mSink.writeAt(type, 4, at + 4); }
    // After the header: what was staged meanwhile, in fragments of at most kMaxFragmentUs.
    void writeBacklog();
    bool writeFragment(int64_t cutUs, bool all);
    void fail();
    // Makes the fragments written whole so far durable and types them
    // 'moof' (after a failure, when no more will come).
    void typeWrittenFragments();

    // ---- The final 'moov' (Mp4FinalMoov.cpp) -----------------------------------
    status_t complete();
    // With `fragmentsNamed`, an 'mvex' for the fragments' track ids follows
    // the tracks; `*mvexAt` gets its position in the box.
    bool writeFinalMoov(BoxWriter& b, bool fragmentsNamed, uint64_t* mvexAt);
    bool placeFirst(uint64_t size, uint64_t mvexAt);
    bool placeLast(uint64_t end);

    FileSink mSink;
    std::mutex mLock;
    std::vector<Track*> mTracks;
    MovieInfo mInfo;
    bool mUse64 = false;
    bool mHeaderWritten = false;
    bool mFailed = false;
    uint64_t mPreAt = 0;              // the 'free' box before the fragmented 'moov' (64-bit size)
    uint64_t mHeaderAt = 0;           // the fragmented 'moov'
    uint64_t mReserveAt = 0;          // the room for the final 'moov'
    uint64_t mReserveSize = 0;        // 0: none
    int64_t mReserveOverride = -1;
    uint64_t mMvhdDurationAt = 0;     // growing fields of the fragmented 'moov'
    uint64_t mMehdAt = 0;
    uint32_t mTracksIncluded = 0;
    std::vector<uint64_t> mFragments; // offsets of the 'moof's
    size_t mTyped = 0;                // the first mTyped fragments are durable and typed 'moof'
    bool mSyncing = false;
    bool mStopSyncing = false;
    std::condition_variable mSyncWake;
    std::thread mSyncer;
    uint32_t mSequence = 0;
    Track* mLead = nullptr;           // the video track whose sync frames cut fragments
    bool mAnyStaged = false;
    std::chrono::steady_clock::time_point mFirstStaged;
};

}  // namespace mp4
}  // namespace android
