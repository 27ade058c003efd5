#pragma once
// One track of the MP4 writer: reads its source on a thread of its own,
// writes the payload in chunks of about half a second and keeps only the
// sample tables, which become its 'trak' box when the file is completed.
#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Mp4Box.h"
#include "Mp4Codec.h"

namespace android {
namespace mp4 {

// The writer's descriptor: payload is appended at its end under one lock.
class FileSink {
public:
    explicit FileSink(int fd) : mFd(fd) {}
    // Called once, on the thread whose write failed first, with ERROR_IO.
    void setErrorListener(std::function<void(status_t)> listener) { mListener = std::move(listener); }
    // Appends `n` bytes; `*at` receives their file offset. On failure nothing
    // is counted as written and the next append goes to the same place.
    bool append(const void* d, size_t n, uint64_t* at);
    bool writeAt(const void* d, size_t n, uint64_t offset);
    uint64_t end() const { return mEndSeen.load(); }
    void setEnd(uint64_t end);
    // True once any write has failed.
    bool failed() const { return mFailed.load(); }
    int fd() const { return mFd; }

private:
    // Marks the sink failed; the first failure tells the listener.
    void onFailure();

    int mFd;
    mutable std::mutex mLock;
    uint64_t mEnd = 0;
    std::atomic<uint64_t> mEndSeen{0};  // mEnd, for readers that take no lock
    std::atomic<bool> mFailed{false};
    std::function<void(status_t)> mListener;
};

enum class TrackKind { kAvc, kHevc, kAac, kCamm };

// Values shared by every track of the movie when the file is completed.
struct MovieInfo {
    int64_t originUs = 0;        // presentation time that becomes movie time 0
    uint64_t creationTime = 0;   // seconds since 1904
    bool force64 = false;        // 64-bit chunk offsets asked for
};

// Every track's and the movie's time scale, except audio (its sample rate).
constexpr uint32_t kMicrosecondTimescale = 1000000;

class Track {
public:
    Track(size_t number, TrackKind kind, const sp<MediaSource>& source, const sp<MetaData>& format,
          FileSink* sink);
    ~Track();
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    const sp<MediaSource>& source() const { return mSource; }
    // What the track has written so far; any thread.
    struct Stats {
        uint64_t samples;
        uint64_t bytes;
        int64_t firstTimeUs;
        int64_t endTimeUs;
    };
    Stats stats() const;
    const char* mime() const;
    TrackKind kind() const { return mKind; }
    status_t startSource(int64_t startTimeUs);
    status_t stopSource();
    status_t startReader();
    // From now on a read that finds no data ends the track.
    void requestStop() { mStopping.store(true); }
    void join();
    bool readerDone() const { return mDone.load(); }

    // The rest is called once the reader has been joined.
    // Completes the timing of the last sample.
    void finalize();
    // False (with a log line) when the track cannot be described in the file.
    bool describable() const;
    bool hasSamples() const { return mCount > 0; }
    int64_t firstPresentationUs() const { return mMinPtsUs; }
    // Track duration in the movie time scale, including a leading gap.
    uint64_t movieDuration(const MovieInfo& movie) const;
    void writeTrak(BoxWriter& b, uint32_t trackId, const MovieInfo& movie) const;

private:
    struct Pending {
        uint32_t size;
        int64_t dtsUs;
        int64_t ptsUs;
        bool sync;
    };

    void readerLoop();
    void onBuffer(MediaBuffer* buffer);
    void onCodecConfig(const uint8_t* d, size_t n);
    void flushChunk();
    void commit(const Pending& p);
    uint32_t timescale() const;
    int64_t ticks(int64_t us) const;
    uint32_t defaultLastDuration() const;
    bool isVideo() const { return mKind == TrackKind::kAvc || mKind == TrackKind::kHevc; }
    // Audio rate and channel count, from the format or else the config.
    bool audioParams(int* rate, int* channels) const;
    Bytes audioConfig() const;

    void writeSampleEntry(BoxWriter& b) const;
    void writeSampleTables(BoxWriter& b, const MovieInfo& movie) const;

    const size_t mNumber;
    const TrackKind mKind;
    const sp<MediaSource> mSource;
    const sp<MetaData> mFormat;
    FileSink* const mSink;
    std::string mLabel;

    std::thread mThread;
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mDone{false};

    // Reader thread only, until joined.
    ParameterSets mParams;
    Bytes mAsc;
    std::vector<uint8_t> mChunk;
    std::vector<Pending> mPending;
    bool mHaveLastDts = false;
    int64_t mLastDtsUs = 0;
    bool mLoggedBackwards = false;
    bool mLoggedNoTime = false;
    bool mLoggedEmpty = false;
    bool mLoggedConfigChange = false;
    bool mLoggedWriteLoss = false;
    bool mLoggedLongGap = false;

    // Sample tables, as the boxes hold them.
    uint32_t mTimescale = 0;
    uint32_t mCount = 0;
    int64_t mFirstDtsUs = 0;
    int64_t mMinPtsUs = 0;
    int64_t mLastTick = 0;
    int64_t mLastCompositionTick = 0;  // latest presentation, track time scale
    std::vector<std::pair<uint32_t, uint32_t>> mStts;  // count, delta
    uint32_t mLeadingZeroCtts = 0;
    std::vector<std::pair<uint32_t, uint32_t>> mCtts;  // count, offset
    bool mUniformSize = true;
    uint32_t mFirstSize = 0;
    std::vector<uint32_t> mSizes;
    std::vector<uint32_t> mSyncSamples;  // 1-based
    std::vector<uint64_t> mChunkOffsets;
    std::vector<std::pair<uint32_t, uint32_t>> mStsc;  // first chunk (1-based), samples per chunk
    uint64_t mTotalBytes = 0;
    uint32_t mMaxSampleSize = 0;
    int64_t mBitrateSecond = -1;
    uint64_t mBitrateSecondBytes = 0;
    uint64_t mMaxSecondBytes = 0;

    // Mirrors of the tables for stats(), written by the reader thread only.
    std::atomic<uint64_t> mStatSamples{0};
    std::atomic<uint64_t> mStatBytes{0};
    std::atomic<int64_t> mStatFirstUs{0};
    std::atomic<int64_t> mStatEndUs{0};
    int64_t mLastCommitDtsUs = 0;

    // From finalize().
    uint64_t mMediaDuration = 0;  // track time scale
    uint64_t mMediaTime = 0;      // first presentation, track time scale
    uint64_t mShown = 0;          // from the first presentation to the end of the last
};

}  // namespace mp4
}  // namespace android
