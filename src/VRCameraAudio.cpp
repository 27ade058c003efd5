// Audio encoder source of a recording and the recorder audio track record.
#include <VRCamera.h>

#include <media/stagefright/AudioSource.h>
#include <media/stagefright/MediaCodecSource.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <utils/String16.h>

#include <unistd.h>

#include "AudioTrackParams.h"
#include "RecordingHealth.h"

namespace tovrel {
namespace camera {

namespace {

// Microphone capture: the camcorder input, 48 kHz stereo.
constexpr android::audio_source_t kAudioInput = android::AUDIO_SOURCE_CAMCORDER;
constexpr uint32_t kCaptureSampleRate = 48000;
constexpr uint32_t kCaptureChannels = 2;
constexpr uint32_t kOutputSampleRate = 48000;

// AAC encoding of the recording's audio track.
constexpr int32_t kAacProfileLC = 2;
constexpr int32_t kAacChannels = 2;
constexpr int32_t kAacSampleRate = 48000;
constexpr int32_t kAacBitRate = 156000;
constexpr int32_t kAacPriority = 0;

}  // namespace

android::sp<android::MediaSource> VRCamera::createAudioSource() {
    android::sp<android::AudioSource> capture = android::AVFactory::get()->createAudioSource(
        kAudioInput, android::String16(), kCaptureSampleRate, kCaptureChannels, kOutputSampleRate, getuid(),
        getpid());
    if (!capture || capture->initCheck() != android::OK) return nullptr;

    android::sp<android::AMessage> format = new android::AMessage();
    format->setString("mime", android::MEDIA_MIMETYPE_AUDIO_AAC, -1);
    format->setInt32("aac-profile", kAacProfileLC);

    int32_t maxInputSize = 0;
    android::sp<android::MetaData> captureFormat = capture->getFormat();
    if (!captureFormat || !captureFormat->findInt32(android::kKeyMaxInputSize, &maxInputSize)) return nullptr;
    format->setInt32("max-input-size", maxInputSize);
    format->setInt32("channel-count", kAacChannels);
    format->setInt32("sample-rate", kAacSampleRate);
    format->setInt32("bitrate", kAacBitRate);
    format->setInt32("priority", kAacPriority);

    android::sp<android::MediaCodecSource> encoder =
        android::MediaCodecSource::Create(mLooper, format, capture, nullptr, 0);
    // Made for a recording being set up: its times count from the
    // recording's first frame, which the record track hands over.
    if (encoder && mKeepExposureRecords) mRecordingHealth->setAudioEncoder(encoder);
    return encoder;
}

void VRCamera::destoryAudioSource() {
    mAudioSource.clear();
    dropAudioEncoderKeepingItsDelay();
}

qmmf::recorder::AudioTrackCreateParam VRCamera::getAudioTrackCreateParam(qmmf::AudioFormat format) {
    qmmf::recorder::AudioTrackCreateParam param = baseAudioTrackParam(format);
    if (format == qmmf::AudioFormat::kAAC) param.codec_params.words[0] = 2;
    return param;
}

}  // namespace camera
}  // namespace tovrel
