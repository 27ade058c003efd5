#pragma once
// The file as it is written: 'ftyp', room for the header, then fragments.
//
// While recording, the file is a fragmented movie: a 'moov' with every
// track's sample entry and 'mvex', then one 'moof' + 'mdat' for at most about
// a second of media, cut at video sync frames. A fragment is written with its
// 'moof' typed 'free', made durable with fdatasync, and only then typed
// 'moof': a torn fragment is never one a reader follows, and the next
// fragment's sync makes that type durable before the next one is typed in
// turn. The sync runs on a thread of its own, so the readers keep draining
// their sources meanwhile.
//
// The header waits for the codec configuration of every track: it is written
// with the first fragment once every track has staged its first sample (or
// has ended), or at the latest kHeaderWaitUs after the first sample was
// staged (or once the staged payload passes kMaxFragmentBytes), or at
// stop. A track that still cannot be described then is left out of the
// file (logged), and what it delivers later is read and released.
//
// A clean stop appends a regular 'moov' whose sample tables are read back
// from the fragments (chunk = one track's run of one fragment), makes it
// durable, and then turns every 'moof' and the fragmented 'moov' into 'free'.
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
// kMaxFragmentBytes.
constexpr int64_t kMinFragmentUs = 500000;
constexpr int64_t kMaxFragmentUs = 1000000;
constexpr size_t kMaxFragmentBytes = 4u << 20;
constexpr int64_t kHeaderWaitUs = 2000000;
// Room kept after 'ftyp' for the fragmented 'moov'.
constexpr uint32_t kHeaderReserve = 8192;

class Movie {
public:
    explicit Movie(int fd) : mSink(fd) {}
    ~Movie() { stopSyncer(); }
    Movie(const Movie&) = delete;
    Movie& operator=(const Movie&) = delete;
    FileSink& sink() { return mSink; }
    std::mutex& lock() { return mLock; }
    void addTrack(Track* t) { mTracks.push_back(t); }

    // Writes 'ftyp' and the room for the header from offset 0.
    status_t begin(bool use64, uint64_t creationTime, int32_t projection);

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
    // After the header: what was staged meanwhile, in fragments of at most kMaxFragmentUs.
    void writeBacklog();
    bool writeFragment(int64_t cutUs, bool all);
    void fail();
    // Makes the fragments written whole so far durable and types them
    // 'moof' (after a failure, when no more will come).
    void typeWrittenFragments();
    status_t complete();

    FileSink mSink;
    std::mutex mLock;
    std::vector<Track*> mTracks;
    MovieInfo mInfo;
    bool mUse64 = false;
    bool mHeaderWritten = false;
    bool mFailed = false;
    uint64_t mReserveAt = 0;
    uint64_t mHeaderAt = 0;           // the fragmented 'moov'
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
