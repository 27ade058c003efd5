// The record video track: its video source, the mid-exposure timestamps and
// the crop arithmetic of the PPD mode.
#include <VRCamera.h>

#include <camm/CammIMUSource.h>
#include <log/log.h>
#include <media/QmmfMediaSource.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MetaData.h>

#include <cmath>

#include "RecordingHealth.h"
#include "TrackBuffers.h"
#include "TrackIds.h"

namespace tovrel {
namespace camera {

using android::sp;
using android::status_t;
using qmmf::recorder::QmmfVideoSource;

status_t VRCamera::CreateRecordVideoTrack(const qmmf::recorder::VideoTrackCreateParam& params,
                                          const qmmf::recorder::VideoTrackExtraParam* extra,
                                          sp<QmmfVideoSource>* source) {
    const char* mime = nullptr;
    switch (params.format) {
        case qmmf::VideoFormat::kHEVC: mime = android::MEDIA_MIMETYPE_VIDEO_HEVC; break;
        case qmmf::VideoFormat::kAVC: mime = android::MEDIA_MIMETYPE_VIDEO_AVC; break;
        default:
            __android_log_print(ANDROID_LOG_ERROR, nullptr,
                                "%s: video format %u is neither HEVC (0) nor AVC (1), no record track created",
                                __PRETTY_FUNCTION__, static_cast<unsigned>(params.format));
            return android::BAD_VALUE;
    }
    sp<android::MetaData> format = new android::MetaData();
    format->setInt32(android::kKeyWidth, static_cast<int32_t>(params.width));
    format->setInt32(android::kKeyHeight, static_cast<int32_t>(params.height));
    format->setInt32(android::kKeyFrameRate, static_cast<int32_t>(params.frame_rate));
    format->setCString(android::kKeyMIMEType, mime);

    sp<QmmfVideoSource> videoSource = new QmmfVideoSource(format.get());
    mRecordBaseTimeUs = -1;
    // A new recording: its counters start at zero, and the frame results
    // are kept from now on, so that the first frames have their exposure.
    mRecordingHealth->reset();
    mKeepExposureRecords = true;

    qmmf::recorder::TrackCb callbacks;
    callbacks.data_cb = [this, videoSource](uint32_t track_id, std::vector<qmmf::BufferDescriptor> buffers,
                                            std::vector<qmmf::recorder::MetaData> meta_buffers) {
        RecordDataCallback(videoSource, track_id, buffers, meta_buffers);
    };
    callbacks.event_cb = [videoSource](uint32_t, qmmf::recorder::EventType type, void* data, size_t size) {
        if (videoSource) videoSource->postEvent(type, data, static_cast<uint32_t>(size));
    };

    const status_t ret = extra ? mRecorder.CreateVideoTrack(mSessionId, kRecordTrackId, params, *extra, callbacks)
                               : mRecorder.CreateVideoTrack(mSessionId, kRecordTrackId, params, callbacks);
    if (source) *source = videoSource;
    return ret;
}

void VRCamera::RecordDataCallback(const sp<QmmfVideoSource>& source, uint32_t track_id,
                                  std::vector<qmmf::BufferDescriptor>& buffers,
                                  std::vector<qmmf::recorder::MetaData>& meta_buffers) {
    RecordingHealth& health = *mRecordingHealth;
    // Frames (not codec configuration) as the service delivered them; the
    // ones that cannot be copied never reach the file.
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (buffers[i].flag & qmmf::kFlagCodecConfig) continue;
        health.noteFrameDelivered(i < meta_buffers.size() ? meta_buffers[i].frame_number : 0);
        if (!isCopyableBuffer(buffers[i])) health.noteBufferRefused();
    }
    const std::shared_ptr<const RecordingHealth::FrameListener> listener = health.frameListener();

    // Always copies: each copy gets its mid-exposure time, the first frame
    // also becomes the base time and the origin of motion and audio, then it
    // is posted.
    handOutCopies(track_id, true, [&](qmmf::BufferDescriptor& copy, qmmf::recorder::MetaData& meta,
                                      const std::shared_ptr<qmmf::recorder::PayloadPool>& pool) {
        const bool codecConfig = (copy.flag & qmmf::kFlagCodecConfig) != 0;
        const int64_t sensorTimestampUs = static_cast<int64_t>(copy.timestamp);
        // Configuration data is no frame: it takes no exposure record (that
        // of the frame with its time) and does not set the origin.
        if (copy.timestamp != 0 && !codecConfig) {
            copy.timestamp = adjustVideoTimeStamp(copy.timestamp);
            int64_t unset = -1;
            if (mRecordBaseTimeUs.compare_exchange_strong(unset, static_cast<int64_t>(copy.timestamp))) {
                if (mCammSource) mCammSource->setStartBaseTime(static_cast<int64_t>(copy.timestamp));
                handAudioTimeOrigin(static_cast<int64_t>(copy.timestamp));
            }
        }
        // Taken before the post, which may take the copy's payload over.
        const int64_t baseUs = mRecordBaseTimeUs;
        RecordFrameTiming timing{};
        timing.frameNumber = meta.frame_number;
        timing.sensorTimestampUs = sensorTimestampUs;
        timing.exposureCentredUs = static_cast<int64_t>(copy.timestamp);
        timing.fileTimeUs = baseUs >= 0 ? static_cast<int64_t>(copy.timestamp) - baseUs : 0;
        timing.size = copy.size;
        timing.keyFrame = (meta.frame_type & (qmmf::recorder::kFrameIDR | qmmf::recorder::kFrameIFrame)) != 0;
        // Once the writer's stop has begun, its video source takes nothing
        // more: each frame is either posted before or counted as after it.
        const bool posted = health.postUnlessStopping([&] {
            if (source) postRecordCopy(*source, copy, meta, pool);
        });
        if (!posted && !codecConfig) health.noteBufferRefused(true);
        if (!codecConfig && posted && listener) (*listener)(timing);
    }, buffers, meta_buffers);
}

void VRCamera::FillCropMetadata(android::CameraMetadata& params, int refWidth, int refHeight, int cropLeft,
                                int cropTop, int cropWidth, int cropHeight) {
    camera_metadata_ro_entry_t active = params.find(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE);
    if (active.count < 4 || active.type != TYPE_INT32) {
        __android_log_print(ANDROID_LOG_WARN, nullptr,
                            "%s: no active array size in the parameters, crop region left unchanged",
                            __PRETTY_FUNCTION__);
        return;
    }
    if (refWidth <= 0 || refHeight <= 0) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "%s: reference size %dx%d is not usable, crop region left unchanged",
                            __PRETTY_FUNCTION__, refWidth, refHeight);
        return;
    }
    const float w = static_cast<float>(active.data.i32[2]);
    const float h = static_cast<float>(active.data.i32[3]);
    const float rw = static_cast<float>(refWidth);
    const float rh = static_cast<float>(refHeight);
    const int32_t region[4] = {
        static_cast<int32_t>(roundf(static_cast<float>(cropLeft) / rw * w)),
        static_cast<int32_t>(roundf(static_cast<float>(cropTop) / rh * h)),
        static_cast<int32_t>(roundf(static_cast<float>(cropWidth) / rw * w)),
        static_cast<int32_t>(roundf(static_cast<float>(cropHeight) / rh * h)),
    };
    params.update(ANDROID_SCALER_CROP_REGION, region, 4);
}

}  // namespace camera
}  // namespace tovrel
