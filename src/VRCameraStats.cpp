// Recording health: what the library counts about a recording, joined with
// what its writer reports, the per-frame listener and the audio encoder's
// time origin.
#include <VRCamera.h>

#include <log/log.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaWriter.h>
#include <media/stagefright/MetaData.h>

#include <cstring>
#include <utility>

#include "RecordingHealth.h"

namespace tovrel {
namespace camera {

using android::sp;

// ---------------------------------------------------------------------------
// RecordingHealth

void RecordingHealth::reset() {
    sp<android::MPEG4Writer> writer;
    sp<android::MediaCodecSource> encoder;
    {
        // The frame listener is not among the fields cleared, so it carries over from one
        // recording to the next.
        std::lock_guard<std::mutex> l(mLock);
        mCounters = RecordingStats{};
        mHaveFrameNumber = false;
        mLastFrameNumber = 0;
        writer = std::move(mWriter);
        mWriterStopping = false;
        encoder = std::move(mAudioEncoder);
        mHaveOrigin = false;
        mOriginUs = 0;
        mAudioDelayUs = 0;
    }
    // The references go here, outside the lock.
}

void RecordingHealth::noteFrameDelivered(uint32_t frameNumber) {
    std::lock_guard<std::mutex> l(mLock);
    ++mCounters.framesDelivered;
    // A number that does not grow (a restart of the count) skips nothing.
    if (mHaveFrameNumber && frameNumber > mLastFrameNumber + 1u) {
        // Counts the numbers missing in between: 14 after 10 adds 3. The first frame after a reset
        // only sets the starting point.
        mCounters.framesSkipped += frameNumber - mLastFrameNumber - 1u;
    }
    mHaveFrameNumber = true;
    mLastFrameNumber = frameNumber;
}

void RecordingHealth::noteBufferRefused(bool afterStop) {
    bool first = false;
    {
        std::lock_guard<std::mutex> l(mLock);
        ++mCounters.buffersRefused;
        // Late frames are counted in both totals, so framesAfterStop is a part of buffersRefused.
        // Only the step from 0 to 1 sets the flag, which limits the warning to one per reset.
        if (afterStop) first = ++mCounters.framesAfterStop == 1;
    }
    if (first) {
        __android_log_print(ANDROID_LOG_WARN, nullptr,
                            "record track: the writer has stopped, frames delivered from now on are dropped");
    }
}

void RecordingHealth::noteFailure() {
    std::lock_guard<std::mutex> l(mLock);
    ++mCounters.failures;
}

void RecordingHealth::setWriter(const sp<android::MPEG4Writer>& writer) {
    // Declared before the lock guard, so it is destroyed after it. If this was the last reference,
    // the old writer is then destroyed with mLock already released.
    sp<android::MPEG4Writer> previous;
    std::lock_guard<std::mutex> l(mLock);
    previous = std::move(mWriter);
    mWriter = writer;
}

sp<android::MPEG4Writer> RecordingHealth::writer() const {
    std::lock_guard<std::mutex> l(mLock);
    return mWriter;
}

// Taking the gate exclusively waits until every shared holder has let go, so the flag cannot
// change in the middle of work done under a shared hold. The gate is taken before mLock, and other
// code needing both must keep that order. stopRecording calls this just before it stops the
// writer.
void RecordingHealth::noteWriterStopping() {
    std::unique_lock<std::shared_mutex> gate(mPostGate);
    std::lock_guard<std::mutex> l(mLock);
    mWriterStopping = true;
}

bool RecordingHealth::writerStopping() const {
    std::lock_guard<std::mutex> l(mLock);
    return mWriterStopping;
}

void RecordingHealth::setFrameListener(FrameListener listener) {
    std::shared_ptr<const FrameListener> next;
    // An empty function is stored as a null pointer, so callers of frameListener need to test only
    // the pointer. The shared ownership lets a caller run the listener without mLock, and keeps it
    // alive if it is replaced meanwhile.
    if (listener) next = std::make_shared<const FrameListener>(std::move(listener));
    std::lock_guard<std::mutex> l(mLock);
    mFrameListener = std::move(next);
}

std::shared_ptr<const RecordingHealth::FrameListener> RecordingHealth::frameListener() const {
    std::lock_guard<std::mutex> l(mLock);
    return mFrameListener;
}

// The encoder and the time origin may come in either order. This method passes on an origin that
// is already known, and setOrigin passes a new one to an encoder that is already set. Each stores
// its own part and reads the other under one lock, so neither order loses the origin.
void RecordingHealth::setAudioEncoder(const sp<android::MediaCodecSource>& encoder) {
    bool haveOrigin;
    int64_t originUs;
    sp<android::MediaCodecSource> previous;
    {
        std::lock_guard<std::mutex> l(mLock);
        previous = std::move(mAudioEncoder);
        mAudioEncoder = encoder;
        haveOrigin = mHaveOrigin;
        originUs = mOriginUs;
    }
    // Called without mLock, so the encoder's own work does not hold up the other users of this
    // object.
    if (haveOrigin && encoder) encoder->setTimeOrigin(originUs);
}

void RecordingHealth::setOrigin(int64_t originUs) {
    sp<android::MediaCodecSource> encoder;
    {
        std::lock_guard<std::mutex> l(mLock);
        // The first origin holds until reset; later ones are ignored and do not reach the encoder.
        if (mHaveOrigin) return;
        mHaveOrigin = true;
        mOriginUs = originUs;
        encoder = mAudioEncoder;
    }
    if (encoder) encoder->setTimeOrigin(originUs);
}

// Saves the encoder's delay before letting it go, because getRecordingStats still needs it after
// the recording has stopped. A second call finds no encoder and leaves the saved delay alone.
void RecordingHealth::dropAudioEncoder() {
    sp<android::MediaCodecSource> encoder;
    {
        std::lock_guard<std::mutex> l(mLock);
        encoder = std::move(mAudioEncoder);
    }
    if (!encoder) return;
    const int64_t delayUs = encoderDelayUs(encoder);
    std::lock_guard<std::mutex> l(mLock);
    mAudioDelayUs = delayUs;
}

// Asks the encoder while there is one, and otherwise returns the value saved by dropAudioEncoder,
// which is 0 after a reset.
int64_t RecordingHealth::audioDelayUs() const {
    sp<android::MediaCodecSource> encoder;
    {
        std::lock_guard<std::mutex> l(mLock);
        if (!mAudioEncoder) return mAudioDelayUs;
        encoder = mAudioEncoder;
    }
    return encoderDelayUs(encoder);
}

int64_t RecordingHealth::encoderDelayUs(const sp<android::MediaCodecSource>& encoder) {
    const sp<android::MetaData> format = encoder->getFormat();
    int32_t delay = 0;
    int32_t rate = 0;
    // A missing format or key counts as no delay, and the test on the rate also prevents a
    // division by zero.
    if (!format || !format->findInt32(android::kKeyEncoderDelay, &delay) ||
        !format->findInt32(android::kKeySampleRate, &rate) || rate <= 0) {
        return 0;
    }
    // Converts samples to microseconds: 2048 samples at 48000 Hz give 42666. The cast comes first
    // because 2048 * 1000000 does not fit in 32 bits.
    return static_cast<int64_t>(delay) * 1000000 / rate;
}

RecordingStats RecordingHealth::counters() const {
    std::lock_guard<std::mutex> l(mLock);
    return mCounters;
}

// ---------------------------------------------------------------------------
// VRCamera

std::shared_ptr<RecordingHealth> VRCamera::makeRecordingHealth() { return std::make_shared<RecordingHealth>(); }

namespace {

bool hasMimePrefix(const char* mime, const char* prefix) {
    return mime != nullptr && std::strncmp(mime, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

RecordingStats VRCamera::getRecordingStats() const {
    RecordingStats stats = mRecordingHealth->counters();
    // The local reference keeps the writer alive for this call even if another thread replaces or
    // resets it. Without a writer only the library's own counters are returned.
    const sp<android::MPEG4Writer> writer = mRecordingHealth->writer();
    if (!writer) return stats;
    const android::MPEG4Writer::Stats file = writer->getStats();
    stats.bytesWritten = file.fileBytes;
    // A flag for the writer's error state, not a count of errors.
    stats.writerErrors = file.error != android::OK ? 1 : 0;

    const android::MPEG4Writer::TrackStats* video = nullptr;
    const android::MPEG4Writer::TrackStats* audio = nullptr;
    const android::MPEG4Writer::TrackStats* motion = nullptr;
    // Takes the first track of each kind. The pointers refer into file.tracks, so they are valid
    // only as long as file is.
    for (const android::MPEG4Writer::TrackStats& t : file.tracks) {
        if (!video && hasMimePrefix(t.mime, "video/")) video = &t;
        if (!audio && hasMimePrefix(t.mime, "audio/")) audio = &t;
        if (!motion && hasMimePrefix(t.mime, android::MEDIA_MIMETYPE_IMU_CAMM)) motion = &t;
    }
    // The audio track's first samples are the encoder's priming and the
    // audio before the origin, which a player does not present.
    const int64_t audioStartUs = audio && audio->samples > 0 ? audio->firstTimeUs + mRecordingHealth->audioDelayUs() : 0;
    // Offsets are measured from the first video sample, so without one they are left as they were.
    // A positive offset means the other track starts later than the video.
    if (video && video->samples > 0) {
        stats.framesWritten = video->samples;
        stats.videoDurationUs = video->endTimeUs - video->firstTimeUs;
        // With audio from 1000000 us, a delay of 42666 and video from 1030000, the offset is 12666
        // us.
        if (audio && audio->samples > 0) stats.audioOffsetUs = audioStartUs - video->firstTimeUs;
        if (motion && motion->samples > 0) stats.motionOffsetUs = motion->firstTimeUs - video->firstTimeUs;
    }
    // Measured from the same corrected start, so the priming does not count as playing time.
    if (audio && audio->samples > 0) stats.audioDurationUs = audio->endTimeUs - audioStartUs;
    return stats;
}

void VRCamera::setRecordFrameListener(std::function<void(const RecordFrameTiming&)> listener) {
    mRecordingHealth->setFrameListener(std::move(listener));
}

// Only logs and counts; the caller decides whether to go on. runRecordingWorker does go on when
// the camera parameters cannot be read or set.
void VRCamera::countFailure(const char* function, const char* what, android::status_t status) {
    __android_log_print(ANDROID_LOG_WARN, nullptr, "%s: %s failed (%d)", function, what, status);
    mRecordingHealth->noteFailure();
}

void VRCamera::watchRecordingWriter(const sp<android::MediaWriter>& writer) {
    // The cast yields null for a null writer or one of another type. getRecordingStats then
    // reports the counters alone.
    mRecordingHealth->setWriter(sp<android::MPEG4Writer>(dynamic_cast<android::MPEG4Writer*>(writer.get())));
}

void VRCamera::noteRecordingWriterStopping() { mRecordingHealth->noteWriterStopping(); }

void VRCamera::handAudioTimeOrigin(int64_t originUs) { mRecordingHealth->setOrigin(originUs); }

void VRCamera::dropAudioEncoderKeepingItsDelay() { mRecordingHealth->dropAudioEncoder(); }

}  // namespace camera
}  // namespace tovrel
