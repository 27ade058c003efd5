#pragma once
// One track of the MP4 writer: reads its source on a thread of its own and
// stages what it reads until the next fragment takes it. Of the samples
// already in the file it keeps only running totals and, per fragment, where
// its run of sample entries and payload lie; the full sample tables are read
// back from the fragments when the file is completed.
#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Mp4Box.h"
#include "Mp4Codec.h"
#include "Mp4Stage.h"

namespace android {
namespace mp4 {

class FileSink;
class Movie;

enum class TrackKind { kAvc, kHevc, kAac, kCamm };

// Values shared by every track of the movie when its boxes are written.
struct MovieInfo {
    int64_t originUs = 0;        // source time that becomes movie time 0
    uint64_t creationTime = 0;   // seconds since 1904
    bool force64 = false;        // 64-bit chunk offsets asked for
    int32_t projection = 0;      // a VrProjection value
};

// Every track's and the movie's time scale, except audio (its sample rate).
constexpr uint32_t kMicrosecondTimescale = 1000000;
// Sample times further than this from 0 cannot be told apart safely.
constexpr int64_t kMaxTimeUs = int64_t(1) << 61;
// The longest sample duration: readers take the field as signed.
constexpr int64_t kMaxSampleDelta = std::numeric_limits<int32_t>::max();

int64_t rescale(int64_t v, int64_t from, int64_t to);

// A sample read but not yet in a fragment.
struct Staged {
    uint32_t size;
    int64_t dtsUs;
    int64_t ptsUs;
    bool sync;
};


class Track {
public:
    Track(size_t number, TrackKind kind, const sp<MediaSource>& source, const sp<MetaData>& format, Movie* movie);
    ~Track();
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    const sp<MediaSource>& source() const { return mSource; }
    TrackKind kind() const { return mKind; }
    const char* mime() const;
    const std::string& label() const { return mLabel; }
    bool isVideo() const { return mKind == TrackKind::kAvc || mKind == TrackKind::kHevc; }
    bool isAudio() const { return mKind == TrackKind::kAac; }

    status_t startSource(int64_t startTimeUs);
    status_t stopSource();
    status_t startReader();
    // From now on a read that finds no data ends the track.
    void requestStop() { mStopping.store(true); }
    void join();
    bool readerDone() const { return mDone.load(); }

    // What the track has written so far; any thread.
    struct Stats {
        uint64_t samples;
        uint64_t bytes;
        int64_t firstTimeUs;
        int64_t endTimeUs;
    };
    Stats stats() const;

    // ---- Under the movie's lock ----------------------------------------------
    enum class Inclusion { kUndecided, kIncluded, kLeftOut };
    Inclusion inclusion() const { return mInclusion; }
    // Puts the track in the file as track `id` (`fragmentId` in the
    // fragmented movie), or leaves it out (with a log line) when it cannot be
    // described; drops staged samples before `originUs` (not for audio).
    void decide(uint32_t id, uint32_t fragmentId, bool include, int64_t originUs);
    uint32_t trackId() const { return mTrackId; }
    // Its sample entry can be written (codec configuration known).
    bool describable(bool log) const;
    // Has staged a sample, or its reader has finished.
    bool settled() const { return !mStaged.empty() || mCount > 0 || mEnded; }
    bool ended() const { return mEnded; }
    const std::deque<Staged>& staged() const;
    size_t stagedCount() const { return mStaged.size(); }
    size_t stagedBytes() const { return mStage.size(); }
    int64_t firstStagedPtsUs() const;
    int64_t stagedSpanUs() const;
    // Samples of the next run: those decoded before `cutUs` (all when `all`),
    // keeping the last staged one back unless `all`: its duration needs the
    // next sample's time.
    size_t runLength(int64_t cutUs, bool all) const;
    // How the next `n` staged samples fall into slices of `sliceUs` from
    // `fromUs` on (by decoding time): a count per slice, zeros included.
    std::vector<size_t> sliceCounts(size_t n, int64_t fromUs, int64_t sliceUs) const;
    // Writes the 'traf' of the next staged samples into `moof`, one 'trun'
    // of `counts[i]` samples each (counts above 0); `marks` receives, per
    // run, where its data offset field and its first entry lie. The payload
    // is stagedPayload(sum of counts) bytes at stagePayload().
    struct RunMarks {
        uint64_t dataOffsetAt;
        uint64_t entriesAt;
    };
    void writeTraf(BoxWriter& moof, const std::vector<size_t>& counts, std::vector<RunMarks>* marks);
    const uint8_t* stagePayload() const { return mStage.data(); }
    size_t stagedPayload(size_t n) const;
    // The runs were written, their entries and payload at these file
    // offsets: their samples leave the stage.
    void runsWritten(const std::vector<size_t>& counts, const std::vector<uint64_t>& entriesAt,
                     const std::vector<uint64_t>& dataAt);
    // After a failed write: staged samples are dropped, later ones are not kept.
    void discard();

    // For the room kept for the final 'moov': the bytes its sample tables
    // take per second of this track (at worst), and its bit rate (the
    // format's, or else what is staged; 0 when unknown).
    double indexBytesPerSecond() const;
    double bitRateEstimate() const;
    // Where the fragmented 'trak' keeps the fields that grow with the
    // recording (file offsets of 64-bit fields).
    struct LiveFields {
        uint64_t tkhdDurationAt = 0;
        uint64_t editDurationAt = 0;
        uint64_t editMediaTimeAt = 0;
    };
    const LiveFields& liveFields() const { return mLive; }
    // Of the fragmented movie, once a run is written: the presentation end in
    // movie time and the edit's media time (what lies before movie time 0).
    uint64_t fragmentedEndUs() const;
    int64_t fragmentedMediaTime() const;
    // Its first runs went into the file with the last fragment.
    bool firstRunJustWritten() const { return mFragmentsWith == 1; }

    // ---- Boxes (Mp4TrackBoxes.cpp) ---------------------------------------------
    // The 'trak' of the fragmented movie: sample entry, empty tables, and an
    // edit whose fields liveFields() finds (the box is placed at `fileAt`).
    void writeFragmentedTrak(BoxWriter& b, const MovieInfo& movie, uint64_t fileAt);
    // For the fragments' track id.
    void writeTrex(BoxWriter& b) const;
    // The 'trak' of the completed movie, its tables read back from the file.
    bool writeTrak(BoxWriter& b, const MovieInfo& movie, FileSink* sink) const;
    // Completes the timing of the last sample; call once the last run is written.
    void finalize();
    bool hasSamples() const { return mCount > 0; }
    // A gap between samples too long for the sample tables of a regular file.
    bool hasLongGap() const { return mLost > 0; }
    int64_t firstPresentationUs() const { return mMinPtsUs; }
    // Track duration in the movie time scale, including a leading gap.
    uint64_t movieDuration(const MovieInfo& movie) const;

private:
    struct Run {
        uint64_t entriesAt;  // first sample entry of its 'trun'
        uint64_t dataAt;     // first payload byte
        uint32_t count;
    };
    // Where the track's presentation starts in the movie and what is cut.
    struct Edit {
        uint64_t gapUs;      // empty edit before the media
        uint64_t mediaTime;  // track time scale
        uint64_t shown;      // track time scale
    };

    void readerLoop();
    // Takes the movie's lock itself: a video sample is framed past the end
    // of the stage before it.
    void onBuffer(MediaBuffer* buffer);
    // Without the lock: writes the NAL units of a video sample past the end
    // of the stage, noting the parameter sets among them; the bytes written.
    size_t frameVideo(const uint8_t* data, size_t size);
    // Under the lock: takes the parameter sets frameVideo noted.
    void addFramedSets();
    void onCodecConfig(const uint8_t* d, size_t n);
    bool keepTime(int64_t ptsUs, int64_t dtsUs);
    uint32_t timescale() const;
    int64_t ticks(int64_t us) const;
    uint32_t defaultLastDuration() const;
    // Ticks from one decoding time to another, as the sample tables count them.
    int64_t deltaTicks(int64_t fromUs, int64_t toUs) const;
    uint32_t entrySize() const { return isVideo() ? 16 : 12; }
    // Audio rate and channel count, from the format or else the config.
    bool audioParams(int* rate, int* channels) const;
    Bytes audioConfig() const;
    Edit edit(const MovieInfo& movie) const;

    void writeSampleEntry(BoxWriter& b, const MovieInfo& movie) const;
    // `live`: the fragmented form, whose growing fields are noted there.
    void writeTrakHead(BoxWriter& b, const MovieInfo& movie, LiveFields* live, uint64_t fileAt) const;
    bool writeSampleTables(BoxWriter& b, const MovieInfo& movie, FileSink* sink) const;

    const size_t mNumber;
    const TrackKind mKind;
    const sp<MediaSource> mSource;
    const sp<MetaData> mFormat;
    Movie* const mMovie;
    std::string mLabel;

    std::thread mThread;
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mDone{false};
    // Left out or discarding: set under the lock, read by the reader before
    // it frames a sample without it.
    std::atomic<bool> mDropping{false};

    // Guarded by the movie's lock.
    Inclusion mInclusion = Inclusion::kUndecided;
    uint32_t mTrackId = 0;
    uint32_t mFragmentId = 0;
    LiveFields mLive;
    bool mEnded = false;
    bool mDiscarding = false;
    int64_t mOriginUs = 0;
    ParameterSets mParams;
    Bytes mAsc;
    int32_t mEncoderDelay = 0;  // audio samples not to be presented
    Stage mStage;
    std::deque<Staged> mStaged;
    // Reader only: parameter sets of the sample last framed (offset in the
    // stage's room, length).
    std::vector<std::pair<size_t, size_t>> mFramedSets;
    bool mHaveLastDts = false;
    int64_t mLastDtsUs = 0;
    bool mLoggedBackwards = false;
    bool mLoggedNoTime = false;
    bool mLoggedEmpty = false;
    bool mLoggedConfigChange = false;
    bool mLoggedWriteLoss = false;
    bool mLoggedLongGap = false;
    bool mLoggedShortSet = false;
    bool mLoggedOutOfRange = false;
    bool mLoggedBeforeOrigin = false;

    // Running totals of the samples in the file.
    uint32_t mTimescale = 0;
    uint32_t mCount = 0;
    int64_t mFirstDtsUs = 0;
    int64_t mMinPtsUs = 0;
    int64_t mLastTick = 0;
    int64_t mLastDelta = 0;
    int64_t mLastDuration = 0;  // of the last sample written
    int64_t mLastCompositionTick = 0;  // latest presentation, track time scale
    bool mAnyCts = false;
    bool mUniformSize = true;
    uint32_t mFirstSize = 0;
    uint64_t mSyncCount = 0;
    uint64_t mTotalBytes = 0;
    uint32_t mMaxSampleSize = 0;
    int64_t mBitrateSecond = -1;
    uint64_t mBitrateSecondBytes = 0;
    uint64_t mMaxSecondBytes = 0;
    int64_t mBaseTick = 0;  // where the track's first decoding time lies in the fragmented movie
    // Ticks of the gaps too long for a sample duration, left out of the
    // sample durations (the fragments' decoding times carry them).
    int64_t mLost = 0;
    std::vector<Run> mRuns;
    uint32_t mFragmentsWith = 0;  // fragments holding a run of this track
    // Of the runs last built by writeTraf, for runsWritten.
    uint64_t mRunBytes = 0;
    int64_t mRunEndUs = 0;

    // For stats().
    std::atomic<uint64_t> mStatSamples{0};
    std::atomic<uint64_t> mStatBytes{0};
    std::atomic<int64_t> mStatFirstUs{0};
    std::atomic<int64_t> mStatEndUs{0};

    // From finalize().
    uint64_t mMediaDuration = 0;  // track time scale
    uint64_t mMediaTime = 0;      // first presentation, track time scale
    uint64_t mShown = 0;          // from the first presentation to the end of the last
};

}  // namespace mp4
}  // namespace android
