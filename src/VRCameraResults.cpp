// Frame results: exposure records for recordings and the results of
// still-capture frames.
#include <VRCamera.h>

#include <log/log.h>

#include <chrono>
#include <iterator>
#include <limits>
#include <map>

namespace tovrel {
namespace camera {

namespace {

// Records this much older than the newest one are of frames long gone.
constexpr int64_t kExposureRecordMaxAgeUs = 5000000;

// Returns false and leaves *out untouched when the tag is absent or not stored as 64-bit integers,
// so a caller must give *out a value first or read it only after true.
bool firstInt64(const android::CameraMetadata& meta, uint32_t tag, int64_t* out) {
    camera_metadata_ro_entry_t e = meta.find(tag);
    if (e.count == 0 || e.type != TYPE_INT64) return false;
    *out = e.data.i64[0];
    return true;
}

using CaptureResults = std::map<int64_t, android::CameraMetadata>;

// The result of a picture whose buffer time is `timestamp`: nanoseconds
// exactly, or microseconds (a result whose nanoseconds truncate to them).
CaptureResults::iterator findCaptureResult(CaptureResults& results, int64_t timestamp) {
    // The exact lookup comes first, so a buffer time already in nanoseconds is never scaled.
    auto it = results.find(timestamp);
    if (it != results.end()) return it;
    constexpr int64_t kNsPerUs = 1000;
    // Zero and negative times cannot match as microseconds. The upper limit keeps both the scaled
    // time and the end of its 1000 ns window within int64_t.
    if (timestamp <= 0 || timestamp > (std::numeric_limits<int64_t>::max() - (kNsPerUs - 1)) / kNsPerUs) {
        return results.end();
    }
    const int64_t firstNs = timestamp * kNsPerUs;
    // A time of 5000 us gives the window from 5000000 up to, but not including, 5001000. A result
    // at 5000123 matches, one at 5001000 belongs to the next microsecond.
    it = results.lower_bound(firstNs);
    if (it != results.end() && it->first < firstNs + kNsPerUs) return it;
    return results.end();
}

// Drops the results older than the newest by more than `maxAgeNs`.
void dropStaleResults(CaptureResults& results, int64_t maxAgeNs) {
    if (results.empty()) return;
    const int64_t newest = results.rbegin()->first;
    // The subtraction below would overflow for a time this close to the smallest int64_t.
    if (newest < std::numeric_limits<int64_t>::min() + maxAgeNs) return;
    // lower_bound makes the limit inclusive: a result exactly maxAgeNs older than the newest
    // stays.
    const auto keep = results.lower_bound(newest - maxAgeNs);
    const size_t dropped = static_cast<size_t>(std::distance(results.begin(), keep));
    if (dropped == 0) return;
    results.erase(results.begin(), keep);
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "VRCamera: dropped %zu still-capture results nobody took", dropped);
}

}  // namespace

// Serves two independent consumers. Still-capture results go into a map where TovrelGetExifInfo
// waits for them, and timing values go into a queue read by pickTimestampExposureData. Each has
// its own lock, and the two are not held together here.
void VRCamera::CameraResultCallback(uint32_t, const android::CameraMetadata& result) {
    camera_metadata_ro_entry_t intent = result.find(ANDROID_CONTROL_CAPTURE_INTENT);
    int64_t sensorTimestamp = 0;
    const bool hasTimestamp = firstInt64(result, ANDROID_SENSOR_TIMESTAMP, &sensorTimestamp);
    if (intent.count > 0 && intent.type == TYPE_BYTE && hasTimestamp &&
        intent.data.u8[0] == ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE) {
        {
            std::lock_guard<std::mutex> l(mResultMutex);
            // emplace keeps the first result if a second one arrives with the same timestamp.
            mCaptureResults.emplace(sensorTimestamp, result);
            dropStaleResults(mCaptureResults, kCaptureResultMaxAgeNs);
        }
        // All waiters are woken because each looks for its own timestamp, and the new result may
        // belong to any one of them.
        mResultCond.notify_all();
    }

    // Records are kept from the creation of the record track on: its first
    // frames come before the recording counts as running.
    if (mRecording || mKeepExposureRecords) {
        // A tag missing from the result leaves its field 0.
        TimestampExposureData record{0, 0, 0};
        // Left without a value on purpose: it is read only where firstInt64 has returned true.
        int64_t v;
        if (hasTimestamp) record.timestampUs = sensorTimestamp / 1000;
        if (firstInt64(result, ANDROID_SENSOR_ROLLING_SHUTTER_SKEW, &v)) record.rollingShutterSkewUs = v / 1000;
        if (firstInt64(result, ANDROID_SENSOR_EXPOSURE_TIME, &v)) record.exposureTimeUs = v / 1000;
        android::Mutex::Autolock l(mExposureLock);
        if (mExposureQueue) {
            // Bounded: records of frames that never came to be picked go.
            std::deque<TimestampExposureData>& queue = *mExposureQueue;
            // With a new record at 12000000 us, those before 7000000 go and one at exactly 7000000
            // stays. The check stops at the first record young enough, so it relies on the oldest
            // being in front.
            while (!queue.empty() && queue.front().timestampUs < record.timestampUs - kExposureRecordMaxAgeUs) {
                queue.pop_front();
            }
            queue.push_back(record);
        }
    }
}

// Finds the first record at or after the given time, in microseconds, and discards the older ones
// for good, so calls must come in ascending time order. With records at 100, 200 and 300, asking
// for 150 drops 100 and returns 200 but leaves it queued for its own frame. Asking for 200 then
// returns it and removes it.
bool VRCamera::pickTimestampExposureData(int64_t timestamp, TimestampExposureData& exposureData) {
    android::Mutex::Autolock l(mExposureLock);
    if (!mExposureQueue) return false;
    std::deque<TimestampExposureData>& queue = *mExposureQueue;
    while (!queue.empty() && queue.front().timestampUs < timestamp) queue.pop_front();
    if (queue.empty()) return false;
    exposureData = queue.front();
    if (queue.front().timestampUs == timestamp) queue.pop_front();
    return true;
}

// Moves a frame's time forward by half of skew plus exposure: 20000 us and 10000 us give a shift
// of 15000 us. Without a record the time is returned unchanged.
uint64_t VRCamera::adjustVideoTimeStamp(uint64_t timestamp) {
    TimestampExposureData record;
    if (!pickTimestampExposureData(static_cast<int64_t>(timestamp), record)) return timestamp;
    const int64_t shift = (record.rollingShutterSkewUs + record.exposureTimeUs) / 2;
    return static_cast<uint64_t>(static_cast<int64_t>(timestamp) + shift);
}

// Blocks the calling thread until the frame's result arrives, the wait is cancelled or the timeout
// passes. In the last two cases exif keeps what the caller put in it.
void VRCamera::TovrelGetExifInfo(uint32_t, qmmf::BufferDescriptor buffer, qmmf::recorder::MetaData,
                                 android::CameraMetadata& exif) {
    if (!mMultiCamConfigured) return;
    const int64_t timestamp = static_cast<int64_t>(buffer.timestamp);
    std::unique_lock<std::mutex> l(mResultMutex);
    // Fixed once before the loop, so wake-ups for other pictures do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCaptureResultTimeoutMs);
    for (;;) {
        auto it = findCaptureResult(mCaptureResults, timestamp);
        if (it != mCaptureResults.end()) {
            // The result is erased once copied, so a second request for the same time would not
            // find it.
            exif = it->second;
            mCaptureResults.erase(it);
            return;
        }
        if (mResultWaitCancelled ||
            mResultCond.wait_until(l, deadline) == std::cv_status::timeout) {
            // A result may come in just as the wait ends. The lock is held again here, so the next
            // pass of the loop is sure to find it and take it.
            it = findCaptureResult(mCaptureResults, timestamp);
            if (it != mCaptureResults.end()) continue;
            l.unlock();
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "%s: no result for the frame at %lld within %d ms, the picture gets no EXIF data",
                                __PRETTY_FUNCTION__, static_cast<long long>(timestamp), kCaptureResultTimeoutMs);
            return;
        }
    }
}

}  // namespace camera
}  // namespace tovrel
