#pragma once
// A media source of Camera Motion Metadata samples (type 0, angle-axis
// orientation) made from the IMU service's orientation samples, with times
// counted from the first video frame of the recording.
#include <imu/IIMUManager.h>
#include <imu/Icallback.h>
#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>
#include <utils/RefBase.h>

#include <Eigen/Core>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tovrel {
namespace camm {

// Reverses `size` bytes at `data` in place when size is even and at least 2.
void reversebytes(void* data, int size);
// Has no effect.
void checkByteOrders(void* data, int size, int order);

class CammIMUSource : public android::MediaSource {
public:
    // A media buffer over 16 sample bytes that it owns and frees.
    class CammEntryBuffer : public android::MediaBuffer {
    public:
        CammEntryBuffer(unsigned char* data, int size);
        ~CammEntryBuffer() override;

    private:
        unsigned char* mBytes;
    };

    // Passes the IMU service's samples to its source until detached.
    class ImuCallback : public android::callback {
    public:
        explicit ImuCallback(CammIMUSource* owner);
        ~ImuCallback() override;
        // Hands the sample to the source (when still attached); always 0.
        int32_t notifyCallback(Eigen::Matrix<double, 4, 1, 0, 4, 1> sample) override;
        // Cuts the link to the source and waits until no notifyCallback is
        // still inside it. Later samples are ignored. Never call it from
        // inside notifyCallback.
        void detach();

    private:
        CammIMUSource* mOwner;
        // Guards mOwner and mActive; never held while the source runs.
        std::mutex mLock;
        std::condition_variable mIdle;
        int mActive;  // notifyCallback calls inside the source
    };

    // Samples a reader may wait for before it is woken (at 1 kHz, a batch),
    // and how long a reader that has just read lets samples gather before
    // it looks again: the reader wakes once per batch, not once per sample.
    static constexpr size_t kBatchSamples = 128;
    static constexpr int kBatchWaitMs = 100;
    // The times handed out stay within plus or minus this many
    // microseconds, so that the difference of any two fits in 64 bits.
    static constexpr int64_t kMaxSampleTimeUs = INT64_MAX / 2;

    CammIMUSource();
    ~CammIMUSource() override;

    android::status_t start(android::MetaData* params = nullptr) override;
    android::status_t stop() override;
    android::sp<android::MetaData> getFormat() override;
    android::status_t read(android::MediaBuffer** buffer, const ReadOptions* options = nullptr) override;

    void setStartBaseTime(int64_t time);
    void onCallback(Eigen::Matrix<double, 4, 1, 0, 4, 1> sample);
    CammEntryBuffer* fillAA0(Eigen::Matrix<double, 4, 1, 0, 4, 1> sample);
    android::sp<android::IIMUManager> getImuService();

private:
    friend class CammIMUSourceTestPeer;

    class SamplePool;
    enum class ReaderWait { kNone, kBatch, kIdle };

    // Detaches `cb` from this source and drops the reference.
    static void dropCallback(android::sp<ImuCallback>& cb);
    // Writes the sample's bytes and time into `buffer` (16 bytes).
    static void fillSample(const Eigen::Matrix<double, 4, 1, 0, 4, 1>& sample, android::MediaBuffer* buffer);
    // Waits once on the wake-up, in the way `how` says; mLock is held.
    // True when the wait timed out.
    bool waitForSamples(std::unique_lock<std::mutex>& l, ReaderWait how);

    std::deque<android::MediaBuffer*> mQueue;
    std::mutex mLock;
    std::condition_variable mCond;
    int64_t first_video_frame_time;
    android::sp<ImuCallback> mCallback;
    std::atomic<bool> mStarted;
    // Recycled sample buffers; outlives the source while a reader holds one.
    SamplePool* mPool;
    // How the reader waits now, whether its next wait on an empty queue
    // lets a batch gather, and the samples queued since it was last woken.
    ReaderWait mReaderWait;
    bool mBatchNext;
    size_t mUnsignalled;
    // Set while stop lets a waiting reader take what is queued.
    bool mFlushing;
    std::condition_variable mDrained;
};

}  // namespace camm
}  // namespace tovrel
