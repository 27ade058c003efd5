#include <media/stagefright/AudioSource.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>

#include <log/log.h>

#include <cstring>
#include <utility>

namespace android {

namespace {

constexpr uint32_t kMaxSampleRate = 384000;
constexpr uint32_t kMaxChannels = 8;

struct BackendSlot {
    std::mutex lock;
    sp<AudioCaptureBackend> backend;
};

BackendSlot& backendSlot() {
    static BackendSlot* slot = new BackendSlot();  // lives to the end of the process
    return *slot;
}

}  // namespace

// ---------------------------------------------------------------------------
// AudioSource

AudioSource::AudioSource(const AudioCaptureRequest& request, const sp<AudioCaptureBackend>& backend)
    : mRequest(request), mInitCheck(NO_INIT), mState(kIdle) {
    if (request.sampleRate == 0 || request.sampleRate > kMaxSampleRate || request.channelCount == 0 ||
        request.channelCount > kMaxChannels) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "AudioSource: unsupported capture of %u Hz, %u channels",
                            request.sampleRate, request.channelCount);
        mInitCheck = BAD_VALUE;
        return;
    }
    if (request.outSampleRate != 0 && request.outSampleRate != request.sampleRate) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr,
                            "AudioSource: output rate %u Hz differs from the capture rate %u Hz; not supported",
                            request.outSampleRate, request.sampleRate);
        mInitCheck = BAD_VALUE;
        return;
    }
    if (!backend) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "AudioSource: no audio capture backend registered");
        mInitCheck = NO_INIT;
        return;
    }
    sp<AudioCaptureStream> stream;
    status_t err = backend->openStream(request, &stream);
    if (err == OK && !stream) err = UNKNOWN_ERROR;
    if (err != OK) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "AudioSource: the capture backend refused the stream (%d)",
                            err);
        mInitCheck = err;
        return;
    }
    mStream = std::move(stream);
    mFormat = new MetaData();
    mFormat->setCString(kKeyMIMEType, MEDIA_MIMETYPE_AUDIO_RAW);
    mFormat->setInt32(kKeySampleRate, static_cast<int32_t>(request.sampleRate));
    mFormat->setInt32(kKeyChannelCount, static_cast<int32_t>(request.channelCount));
    const size_t maxFrames = mStream->maxFramesPerRead();
    if (maxFrames > 0) {
        mFormat->setInt32(kKeyMaxInputSize,
                          static_cast<int32_t>(maxFrames * request.channelCount * sizeof(int16_t)));
    }
    mInitCheck = OK;
}

AudioSource::~AudioSource() { stop(); }

status_t AudioSource::start(MetaData*) {
    if (mInitCheck != OK) return mInitCheck;
    std::lock_guard<std::mutex> l(mLock);
    if (mState.load() != kIdle) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "AudioSource: start while %s",
                            mState.load() == kStarted ? "started" : "stopped");
        return INVALID_OPERATION;
    }
    const status_t err = mStream->start();
    if (err != OK) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "AudioSource: the capture stream did not start (%d)", err);
        return err;
    }
    mState = kStarted;
    return OK;
}

status_t AudioSource::stop() {
    if (!mStream) return OK;
    std::lock_guard<std::mutex> l(mLock);
    if (mState.load() == kStopped) return OK;
    const bool wasStarted = mState.load() == kStarted;
    mState = kStopped;
    if (wasStarted) mStream->stop();
    return OK;
}

sp<MetaData> AudioSource::getFormat() {
    if (mInitCheck != OK) return nullptr;
    return new MetaData(*mFormat);
}

status_t AudioSource::read(MediaBuffer** out, const ReadOptions*) {
    if (out == nullptr) return BAD_VALUE;
    *out = nullptr;
    if (mInitCheck != OK) return mInitCheck;
    const int state = mState.load();
    if (state == kStopped) return ERROR_END_OF_STREAM;
    if (state != kStarted) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "AudioSource: read before start");
        return INVALID_OPERATION;
    }

    const size_t frameSamples = mRequest.channelCount;
    const size_t maxFrames = mStream->maxFramesPerRead();
    if (mPending.empty()) {
        int64_t timeUs = 0;
        const status_t err = mStream->read(&mPending, &timeUs, kReadWaitUs);
        if (err != OK) {
            mPending.clear();
            return mState.load() == kStopped ? ERROR_END_OF_STREAM : err;
        }
        // Audio captured before a stop that raced this read is still handed
        // out; the next read reports the end.
        if (mPending.size() % frameSamples != 0) {
            __android_log_print(ANDROID_LOG_WARN, nullptr, "AudioSource: dropped %zu samples of a partial frame",
                                mPending.size() % frameSamples);
            mPending.resize(mPending.size() - mPending.size() % frameSamples);
        }
        mPendingOffset = 0;
        mPendingTimeUs = timeUs;
    }
    // A stream handing more than its stated bound is split, so that no
    // buffer exceeds the maximum input size of the format.
    size_t frames = (mPending.size() - mPendingOffset) / frameSamples;
    if (maxFrames > 0 && frames > maxFrames) frames = maxFrames;
    if (frames == 0) {
        mPending.clear();
        return NOT_ENOUGH_DATA;
    }
    const int64_t offsetFrames = static_cast<int64_t>(mPendingOffset / frameSamples);
    const int64_t timeUs = mPendingTimeUs + offsetFrames * 1000000 / mRequest.sampleRate;
    const size_t bytes = frames * frameSamples * sizeof(int16_t);
    MediaBuffer* buffer = new MediaBuffer(bytes);
    std::memcpy(buffer->data(), mPending.data() + mPendingOffset, bytes);
    buffer->set_range(0, bytes);
    mPendingOffset += frames * frameSamples;
    if (mPendingOffset >= mPending.size()) mPending.clear();
    buffer->meta_data()->setInt64(kKeyTime, timeUs);
    *out = buffer;
    return OK;
}

// ---------------------------------------------------------------------------
// AVFactory

AVFactory AVFactory::sInstance;
AVFactory* const AVFactory::sInst = &AVFactory::sInstance;

void AVFactory::setAudioCaptureBackend(const sp<AudioCaptureBackend>& backend) {
    sp<AudioCaptureBackend> previous;
    {
        BackendSlot& slot = backendSlot();
        std::lock_guard<std::mutex> l(slot.lock);
        previous = std::move(slot.backend);
        slot.backend = backend;
    }
    // `previous` goes here, outside the lock.
}

sp<AudioCaptureBackend> AVFactory::getAudioCaptureBackend() const {
    BackendSlot& slot = backendSlot();
    std::lock_guard<std::mutex> l(slot.lock);
    return slot.backend;
}

sp<AudioSource> AVFactory::createAudioSource(audio_source_t inputSource, const String16& opPackageName,
                                             uint32_t sampleRate, uint32_t channels, uint32_t outSampleRate,
                                             uid_t uid, pid_t pid) {
    AudioCaptureRequest request;
    request.inputSource = inputSource;
    request.opPackageName = opPackageName;
    request.sampleRate = sampleRate;
    request.channelCount = channels;
    request.outSampleRate = outSampleRate;
    request.uid = uid;
    request.pid = pid;
    return new AudioSource(request, getAudioCaptureBackend());
}

}  // namespace android
