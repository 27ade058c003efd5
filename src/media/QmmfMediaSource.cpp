#include <media/QmmfMediaSource.h>

#include <log/log.h>
#include <media/stagefright/MediaErrors.h>

#include <cstring>

namespace qmmf {
namespace recorder {

namespace {
constexpr const char* kMediaLabel = "QmmfMediaSource";
constexpr const char* kVideoLabel = "QmmfVideoSource";
// Set to 1 on every buffer made from a track buffer.
constexpr uint32_t kKeyDrel = android::FOURCC('d', 'r', 'e', 'l');
// Bits of the frame-type byte that mark a sync frame (IDR or I frame).
constexpr uint8_t kSyncFrameMask = kFrameIDR | kFrameIFrame;
}  // namespace

QmmfMediaSource::QmmfMediaSource(android::MetaData* format)
    : mStartTimeUs(0), mFirstFrameTimeUs(0), mNumFramesReceived(0), mStarted(false), mFormat(format) {}

QmmfMediaSource::~QmmfMediaSource() = default;

android::status_t QmmfMediaSource::start(android::MetaData* params) {
    mStarted.store(true);
    int64_t startTimeUs = 0;
    if (params != nullptr && params->findInt64(android::kKeyTime, &startTimeUs)) mStartTimeUs = startTimeUs;
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s: mStartTimeUs:%lld", kMediaLabel, __PRETTY_FUNCTION__,
                        static_cast<long long>(mStartTimeUs));
    return android::OK;
}

android::status_t QmmfMediaSource::stop() {
    mStarted.store(false);
    mBufferQueue.writeEOS();
    return android::OK;
}

android::sp<android::MetaData> QmmfMediaSource::getFormat() { return mFormat; }

android::status_t QmmfMediaSource::read(android::MediaBuffer** buffer, const ReadOptions* options) {
    if (!mStarted.load()) return android::ERROR_END_OF_STREAM;
    return mBufferQueue.read(buffer, options);
}

void QmmfMediaSource::postEvent(qmmf::recorder::EventType /*type*/, void* /*data*/, uint32_t /*size*/) {}

void QmmfMediaSource::postData(qmmf::BufferDescriptor* buffer, qmmf::recorder::MetaData* meta,
                               const FillMetaDataCb& fill) {
    if (buffer == nullptr || (buffer->data == nullptr && buffer->size != 0)) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s:%s: no track buffer data, nothing queued", kMediaLabel,
                            __PRETTY_FUNCTION__);
        return;
    }
    android::MediaBuffer* mediaBuffer = new android::MediaBuffer(buffer->size);
    if (buffer->size != 0) std::memcpy(mediaBuffer->data(), buffer->data, buffer->size);

    android::sp<android::MetaData> metaData = mediaBuffer->meta_data();
    metaData->setInt32(kKeyDrel, 1);

    // The end mark goes up together with this buffer (below), so that the
    // reader cannot see the end of stream before the last buffer.
    const bool last = (buffer->flag & kFlagEOS) != 0;
    if (last) __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s EOS Last buffer!", kMediaLabel, __PRETTY_FUNCTION__);

    const bool codecConfig = (buffer->flag & kFlagCodecConfig) != 0;
    if (codecConfig) {
        __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s kFlagCodecConfig!", kMediaLabel, __PRETTY_FUNCTION__);
    }
    metaData->setInt32(android::kKeyIsCodecConfig, codecConfig ? 1 : 0);

    if (!codecConfig && mFirstFrameTimeUs <= 0) {
        mFirstFrameTimeUs = static_cast<int64_t>(buffer->timestamp);
        __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s: mNumFramesReceived(%lld) mFirstFrameTimeUs:%lld",
                            kMediaLabel, __PRETTY_FUNCTION__, static_cast<long long>(mNumFramesReceived),
                            static_cast<long long>(mFirstFrameTimeUs));
    }

    if (fill) fill(metaData, buffer, meta);

    ++mNumFramesReceived;
    if (last) {
        mBufferQueue.writeLast(mediaBuffer);
    } else {
        mBufferQueue.write(mediaBuffer);
    }
}

QmmfVideoSource::QmmfVideoSource(android::MetaData* format) : QmmfMediaSource(format) {}

QmmfVideoSource::~QmmfVideoSource() = default;

void QmmfVideoSource::postData(qmmf::BufferDescriptor* buffer, qmmf::recorder::MetaData* meta,
                               const FillMetaDataCb& fill) {
    static const char* const kFunction = __PRETTY_FUNCTION__;
    // Two pointers: small enough for the function object to hold in place.
    const FillMetaDataCb hook = [this, &fill](android::sp<android::MetaData> metaData,
                                              const qmmf::BufferDescriptor* desc,
                                              const qmmf::recorder::MetaData* recMeta) {
        const int64_t timeUs = static_cast<int64_t>(desc->timestamp) - mFirstFrameTimeUs;
        metaData->setInt64(android::kKeyTime, timeUs);
        metaData->setInt64(android::kKeyDecodingTime, timeUs);
        const bool sync = recMeta != nullptr && (recMeta->frame_type & kSyncFrameMask) != 0;
        if (sync) __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s find sync frame!", kVideoLabel, kFunction);
        metaData->setInt32(android::kKeyIsSyncFrame, sync ? 1 : 0);
        if (fill) fill(metaData, desc, recMeta);
    };
    QmmfMediaSource::postData(buffer, meta, hook);
}

}  // namespace recorder
}  // namespace qmmf
