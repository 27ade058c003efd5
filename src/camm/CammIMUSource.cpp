// CAMM motion source: IMU orientation samples become 16-byte angle-axis
// samples (type 0) timed from the first video frame of the recording.
#include <camm/CammIMUSource.h>

#include <binder/IServiceManager.h>
#include <log/log.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>
#include <utils/String16.h>

#include <cfloat>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tovrel {
namespace camm {

using android::MediaBuffer;
using android::MetaData;
using android::sp;
using android::status_t;

namespace {

const char* const kLabel = "[CammIMUSource]";

constexpr int kSampleSize = 16;

// One line "<label>:<signature>: <message>".
__attribute__((format(printf, 3, 4))) void logLine(int prio, const char* signature, const char* fmt, ...) {
    char message[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    __android_log_print(prio, nullptr, "%s:%s: %s", kLabel, signature, message);
}

#define CAMM_LOG(...) logLine(ANDROID_LOG_DEBUG, __PRETTY_FUNCTION__, __VA_ARGS__)

// Nearest float; values beyond the float range become infinities instead of
// an undefined conversion.
float toFloat(double v) {
    if (v > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
    if (v < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// A sample time (ns) as whole microseconds, truncated toward zero. False
// when the time is not a number or does not fit in 64 bits.
bool timeUs(double ns, int64_t* us) {
    const double v = std::trunc(ns / 1000.0);
    // 2^63 is exact as a double; every double below it converts safely.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(v >= -kLimit && v < kLimit)) return false;
    *us = static_cast<int64_t>(v);
    return true;
}

void putLE32(unsigned char* p, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    p[0] = static_cast<unsigned char>(bits);
    p[1] = static_cast<unsigned char>(bits >> 8);
    p[2] = static_cast<unsigned char>(bits >> 16);
    p[3] = static_cast<unsigned char>(bits >> 24);
}

// a - b, held at the int64 limits instead of overflowing.
int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return r;
}

}  // namespace

void reversebytes(void* data, int size) {
    if (data == nullptr || size < 2 || size % 2 != 0) return;
    auto* p = static_cast<unsigned char*>(data);
    for (int i = 0, j = size - 1; i < j; ++i, --j) {
        const unsigned char t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

void checkByteOrders(void*, int, int) {}

// --- CammEntryBuffer ---------------------------------------------------------

CammIMUSource::CammEntryBuffer::CammEntryBuffer(unsigned char* data, int size)
    : MediaBuffer(data, size > 0 ? static_cast<size_t>(size) : 0), mBytes(data) {}

CammIMUSource::CammEntryBuffer::~CammEntryBuffer() { delete[] mBytes; }

// --- ImuCallback -------------------------------------------------------------

CammIMUSource::ImuCallback::ImuCallback(CammIMUSource* owner) : mOwner(owner), mActive(0) {}

CammIMUSource::ImuCallback::~ImuCallback() {
    std::lock_guard<std::mutex> l(mLock);
    mOwner = nullptr;
}

int32_t CammIMUSource::ImuCallback::notifyCallback(Eigen::Matrix<double, 4, 1, 0, 4, 1> sample) {
    CammIMUSource* owner;
    {
        std::lock_guard<std::mutex> l(mLock);
        owner = mOwner;
        if (owner == nullptr) return 0;
        ++mActive;
    }
    // Our lock is not held here, so the source's lock is never taken inside it.
    owner->onCallback(sample);
    {
        std::lock_guard<std::mutex> l(mLock);
        if (--mActive == 0) mIdle.notify_all();
    }
    return 0;
}

void CammIMUSource::ImuCallback::detach() {
    std::unique_lock<std::mutex> l(mLock);
    mOwner = nullptr;
    mIdle.wait(l, [this] { return mActive == 0; });
}

// --- SamplePool --------------------------------------------------------------

// Sample buffers the reader released, kept for the next samples. A handed-out
// buffer has the pool as its observer and one reference (the reader's); its
// release brings it back here. The pool goes when its source has gone and
// the last handed-out buffer is back.
class CammIMUSource::SamplePool : public android::MediaBufferObserver {
public:
    // An idle buffer, or null.
    CammEntryBuffer* take() {
        std::lock_guard<std::mutex> l(mLock);
        if (mIdle.empty()) return nullptr;
        CammEntryBuffer* b = mIdle.back();
        mIdle.pop_back();
        return b;
    }

    // Makes `b` come back here when the reader releases it.
    void handOut(MediaBuffer* b) {
        {
            std::lock_guard<std::mutex> l(mLock);
            ++mOut;
        }
        b->setObserver(this);
        b->add_ref();
    }

    void signalBufferReturned(MediaBuffer* buffer) override {
        buffer->setObserver(nullptr);
        bool last = false;
        {
            std::lock_guard<std::mutex> l(mLock);
            --mOut;
            if (!mOwnerGone && mIdle.size() < kMaxIdle) {
                // Only CammEntryBuffers are ever handed out with this observer.
                mIdle.push_back(static_cast<CammEntryBuffer*>(buffer));
                buffer = nullptr;
            }
            last = mOwnerGone && mOut == 0;
        }
        if (buffer) buffer->release();  // no observer: deleted
        if (last) delete this;
    }

    // The source goes: idle buffers are freed, and the pool itself once no
    // buffer is out.
    void ownerGone() {
        std::vector<CammEntryBuffer*> idle;
        bool last = false;
        {
            std::lock_guard<std::mutex> l(mLock);
            mOwnerGone = true;
            idle.swap(mIdle);
            last = mOut == 0;
        }
        for (CammEntryBuffer* b : idle) b->release();
        if (last) delete this;
    }

private:
    static constexpr size_t kMaxIdle = 256;

    ~SamplePool() override = default;

    std::mutex mLock;
    std::vector<CammEntryBuffer*> mIdle;
    size_t mOut = 0;
    bool mOwnerGone = false;
};

// --- CammIMUSource -----------------------------------------------------------

CammIMUSource::CammIMUSource()
    : first_video_frame_time(-1),
      mStarted(false),
      mPool(new SamplePool()),
      mReaderWait(ReaderWait::kNone),
      mBatchNext(false),
      mUnsignalled(0),
      mFlushing(false) {}

CammIMUSource::~CammIMUSource() {
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s", "CammIMUSource::~CammIMUSource");
    // Detach first: a sample being delivered right now is queued before the
    // queue is emptied, and none can arrive afterwards.
    dropCallback(mCallback);
    {
        std::lock_guard<std::mutex> l(mLock);
        while (!mQueue.empty()) {
            MediaBuffer* b = mQueue.front();
            mQueue.pop_front();
            if (b) b->release();
        }
    }
    mPool->ownerGone();
}

void CammIMUSource::dropCallback(sp<ImuCallback>& cb) {
    sp<ImuCallback> old = std::move(cb);
    if (old) old->detach();
}

sp<android::IIMUManager> CammIMUSource::getImuService() {
    sp<android::IBinder> binder;
    {
        sp<android::IServiceManager> sm = android::defaultServiceManager();
        if (sm) binder = sm->getService(android::String16(android::kImuServiceName));
    }
    if (!binder) return nullptr;
    return android::IIMUManager::asInterface(binder);
}

status_t CammIMUSource::start(MetaData* params) {
    CAMM_LOG("entry");
    {
        std::lock_guard<std::mutex> l(mLock);
        mStarted = true;
    }
    sp<android::IIMUManager> imu = getImuService();
    if (imu) {
        sp<ImuCallback> previous = std::move(mCallback);
        mCallback = new ImuCallback(this);
        imu->registerCallback(sp<android::Icallback>(mCallback));
        // The earlier callback stays linked until the new one is in place.
        dropCallback(previous);
    }
    CAMM_LOG("exit");
    return android::OK;
}

status_t CammIMUSource::stop() {
    CAMM_LOG("entry");
    {
        std::unique_lock<std::mutex> l(mLock);
        // A reader letting a batch gather gets what is queued before the
        // stream ends (a bounded wait, should it not come for it).
        if (mReaderWait == ReaderWait::kBatch && first_video_frame_time >= 0 && !mQueue.empty()) {
            mFlushing = true;
            mCond.notify_one();
            mDrained.wait_for(l, std::chrono::milliseconds(100), [this] { return mQueue.empty(); });
            mFlushing = false;
        }
        first_video_frame_time = -1;
        mStarted = false;
    }
    sp<android::IIMUManager> imu = getImuService();
    if (imu) {
        imu->registerCallback(nullptr);
        // A delivery the service already had under way may still hold the
        // callback; detached, it cannot reach this source once it is gone.
        dropCallback(mCallback);
    }
    mCond.notify_one();
    CAMM_LOG("exit");
    return android::OK;
}

sp<MetaData> CammIMUSource::getFormat() {
    CAMM_LOG("Enter");
    sp<MetaData> meta = new MetaData();
    meta->setCString(android::kKeyMIMEType, android::MEDIA_MIMETYPE_IMU_CAMM);
    CAMM_LOG("Exit");
    return meta;
}

CammIMUSource::CammEntryBuffer* CammIMUSource::fillAA0(Eigen::Matrix<double, 4, 1, 0, 4, 1> sample) {
    auto* bytes = new unsigned char[kSampleSize];
    auto* buffer = new CammEntryBuffer(bytes, kSampleSize);
    fillSample(sample, buffer);
    return buffer;
}

void CammIMUSource::fillSample(const Eigen::Matrix<double, 4, 1, 0, 4, 1>& sample, MediaBuffer* buffer) {
    auto* bytes = static_cast<unsigned char*>(buffer->data());
    std::memset(bytes, 0, 4);  // reserved 0, type 0 (angle-axis)
    putLE32(bytes + 4, toFloat(sample(0)));
    putLE32(bytes + 8, toFloat(sample(1)));
    putLE32(bytes + 12, toFloat(sample(2)));
    buffer->set_range(0, kSampleSize);
    int64_t us = 0;
    if (!timeUs(sample(3), &us)) {
        // Only reached by a direct caller; onCallback drops such samples.
        us = std::isnan(sample(3)) ? 0
             : sample(3) > 0       ? std::numeric_limits<int64_t>::max()
                                   : std::numeric_limits<int64_t>::min();
    }
    buffer->meta_data()->setInt64(android::kKeyTime, us);
}

void CammIMUSource::onCallback(Eigen::Matrix<double, 4, 1, 0, 4, 1> sample) {
    int64_t us;
    if (!timeUs(sample(3), &us)) {
        logLine(ANDROID_LOG_WARN, __PRETTY_FUNCTION__, "sample time %f ns out of range, dropped", sample(3));
        return;
    }
    CammEntryBuffer* buffer = mPool->take();
    if (buffer != nullptr) {
        fillSample(sample, buffer);
    } else {
        buffer = fillAA0(sample);
    }
    std::lock_guard<std::mutex> l(mLock);
    mQueue.push_back(buffer);
    if (first_video_frame_time < 0) return;
    // A reader asleep on an empty queue wakes at once; one letting a batch
    // gather only when the batch is full (or when its wait ends).
    ++mUnsignalled;
    if (mReaderWait == ReaderWait::kIdle ||
        (mReaderWait == ReaderWait::kBatch && mUnsignalled >= kBatchSamples)) {
        mUnsignalled = 0;
        mCond.notify_one();
    }
}

void CammIMUSource::setStartBaseTime(int64_t time) {
    if (!mStarted) {
        CAMM_LOG("setStartBaseTime ignored when stopped");
        return;
    }
    if (time <= 0) return;
    CAMM_LOG("set first_video_frame_time to %lld", static_cast<long long>(time));
    std::lock_guard<std::mutex> l(mLock);
    while (!mQueue.empty()) {
        MediaBuffer* head = mQueue.front();
        int64_t t = 0;
        if (head && head->meta_data()->findInt64(android::kKeyTime, &t) && t >= time) break;
        mQueue.pop_front();
        if (head) head->release();
    }
    first_video_frame_time = time;
    CAMM_LOG("set first_video_frame_time to %lld, done", static_cast<long long>(time));
}

bool CammIMUSource::waitForSamples(std::unique_lock<std::mutex>& l, ReaderWait how) {
    mReaderWait = how;
    mUnsignalled = 0;
    bool timedOut = false;
    if (how == ReaderWait::kBatch) {
        timedOut = mCond.wait_for(l, std::chrono::milliseconds(kBatchWaitMs)) == std::cv_status::timeout;
    } else {
        mCond.wait(l);
    }
    mReaderWait = ReaderWait::kNone;
    return timedOut;
}

status_t CammIMUSource::read(MediaBuffer** out, const ReadOptions* options) {
    if (!mStarted) return android::ERROR_END_OF_STREAM;
    if (out == nullptr) {
        logLine(ANDROID_LOG_ERROR, __PRETTY_FUNCTION__, "no place for the buffer");
        return android::BAD_VALUE;
    }
    *out = nullptr;
    std::unique_lock<std::mutex> l(mLock);
    while (mStarted) {
        if (first_video_frame_time < 0) {
            mBatchNext = false;
            waitForSamples(l, ReaderWait::kIdle);
            continue;
        }
        if (mQueue.empty()) {
            // Right after a read, samples are likely on their way: let a
            // batch gather. A batch wait that ends with nothing is no
            // wake-up; the next wait is for the next sample, however late.
            const bool batch = mBatchNext;
            const bool timedOut = waitForSamples(l, batch ? ReaderWait::kBatch : ReaderWait::kIdle);
            if (!mStarted) break;
            if (mQueue.empty()) {
                if (batch && timedOut) {
                    mBatchNext = false;
                    continue;
                }
                return android::NOT_ENOUGH_DATA;
            }
            // The origin may have been unset and set again meanwhile.
            if (first_video_frame_time < 0) continue;
        }
        MediaBuffer* head = mQueue.front();
        mQueue.pop_front();
        if (mFlushing && mQueue.empty()) mDrained.notify_all();
        mBatchNext = true;
        int64_t t = 0;
        head->meta_data()->findInt64(android::kKeyTime, &t);
        int64_t rel = saturatingSub(t, first_video_frame_time);
        if (rel > kMaxSampleTimeUs) rel = kMaxSampleTimeUs;
        if (rel < -kMaxSampleTimeUs) rel = -kMaxSampleTimeUs;
        head->meta_data()->setInt64(android::kKeyTime, rel);
        mPool->handOut(head);
        *out = head;
        return android::OK;
    }
    CAMM_LOG("stopped while waiting for data");
    return android::ERROR_END_OF_STREAM;
}

}  // namespace camm
}  // namespace tovrel
