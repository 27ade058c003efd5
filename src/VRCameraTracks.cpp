// Track creation records and the fixed sets of extra entries.
#include <VRCamera.h>

#include <log/log.h>

#include <cstring>

#include "AudioTrackParams.h"

namespace tovrel {
namespace camera {

using qmmf::AudioFormat;
using qmmf::VideoFormat;
using qmmf::recorder::AudioTrackCreateParam;
using qmmf::recorder::VideoEncoderParam;
using qmmf::recorder::VideoTrackCreateParam;

namespace {

constexpr uint32_t kDefaultBitrate = 45000000;
constexpr float kTrackFrameRate = 30.0f;
constexpr uint32_t kSourceSurfaceSize = 2160;

uint32_t effectiveBitrate(int bitrate) {
    // Only 0 selects the default; any other number is passed on as given.
    return bitrate == 0 ? kDefaultBitrate : static_cast<uint32_t>(bitrate);
}

// The QP settings shared by H.264 and HEVC tracks.
void fillQp(qmmf::recorder::QpSettings& qp) {
    // The starting values 27 and 28 lie inside the limits of 10 and 51, which are the same for the
    // whole track and for each frame type. Keep them inside when changing either.
    qp.init_qp_enable = true;
    qp.init_qp_i = 27;
    qp.init_qp_p = 28;
    qp.init_qp_b = 28;
    qp.init_qp_mode = 7;
    qp.qp_range_enable = true;
    qp.qp_range = {10, 51};
    qp.frame_qp_range_enable = true;
    qp.i_qp_range = {10, 51};
    qp.p_qp_range = {10, 51};
    qp.b_qp_range = {10, 51};
}

// The encoder block; `live` selects the live stream's H.264 variant.
void fillEncoder(VideoEncoderParam& enc, VideoFormat format, int bitrate, bool live) {
    // Only the fields that matter to a format are written. The others keep the zeros set by
    // buildVideoRecord, so a format that reaches the default case has an all-zero encoder block.
    switch (format) {
        case VideoFormat::kAVC:
            enc.idr_interval = 1;
            enc.bitrate = effectiveBitrate(bitrate);
            enc.profile = live ? 0 : 2;
            enc.level = 5;
            enc.rate_control = 5;
            fillQp(enc.qp);
            enc.ltr_frames = live ? 0 : 4;
            enc.layers = 0;
            enc.access_unit_delimiter = false;
            // H.264 tracks repeat their parameter sets, while the HEVC case below turns this off.
            enc.repeat_parameter_sets = true;
            break;
        case VideoFormat::kHEVC:
            enc.idr_interval = 1;
            enc.bitrate = effectiveBitrate(bitrate);
            enc.profile = 0;
            enc.level = 0;
            enc.rate_control = 5;
            fillQp(enc.qp);
            enc.ltr_frames = 4;
            enc.layers = 0;
            enc.access_unit_delimiter = false;
            enc.repeat_parameter_sets = false;
            break;
        // The requested bitrate is not used for JPEG, and neither are the QP settings.
        case VideoFormat::kJPEG:
            enc.profile = 2;
            enc.level = 8;
            break;
        default:
            break;
    }
}

VideoTrackCreateParam buildVideoRecord(uint32_t cameraId, VideoFormat format, int width, int height, int bitrate,
                                       bool flag, bool live) {
    VideoTrackCreateParam params;
    // Must come before the assignments. It gives a defined value to the padding and to the fields
    // that fillEncoder leaves out for some formats.
    std::memset(&params, 0, sizeof(params));
    params.camera_id = cameraId;
    params.width = static_cast<uint32_t>(width);
    params.height = static_cast<uint32_t>(height);
    params.frame_rate = kTrackFrameRate;
    params.format = format;
    fillEncoder(params.codec_param, format, bitrate, live);
    params.shared_session_preview = flag;
    return params;
}

}  // namespace

// Reads the current camera id at the time of the call, so a record built before the id changes
// still names the old camera.
VideoTrackCreateParam VRCamera::getVideoTrackCreateParam(VideoFormat format, int width, int height, int bitrate,
                                                         bool flag) {
    return buildVideoRecord(m_current_mutilcam_id, format, width, height, bitrate, flag, false);
}

// Gives the same record as getVideoTrackCreateParam for the same arguments; a preview differs only
// in what its caller passes.
VideoTrackCreateParam VRCamera::getPreviewTrackCreateParam(VideoFormat format, int width, int height, int bitrate,
                                                           bool flag) {
    return buildVideoRecord(m_current_mutilcam_id, format, width, height, bitrate, flag, false);
}

// The live variant changes only H.264 records, where profile and ltr_frames become 0 instead of 2
// and 4. For other formats the result equals that of getVideoTrackCreateParam.
VideoTrackCreateParam VRCamera::getLiveStreamVideoTrackCreateParam(VideoFormat format, int width, int height,
                                                                   int bitrate, bool flag) {
    return buildVideoRecord(m_current_mutilcam_id, format, width, height, bitrate, flag, true);
}

AudioTrackCreateParam VRCamera::getLiveStreamAudioTrackCreateParam(AudioFormat format) {
    // The shared part comes from baseAudioTrackParam; the switch then fills in only the settings
    // of the chosen codec. A format without a case keeps the base settings.
    AudioTrackCreateParam params = baseAudioTrackParam(format);
    switch (format) {
        case AudioFormat::kAAC:
            params.codec_params.aac.mode = 3;
            params.codec_params.aac.reserved = 0;
            break;
        case AudioFormat::kAMR:
            params.codec_params.amr.wideband = false;
            break;
        case AudioFormat::kG711:
            params.codec_params.g711.mode = 0;
            break;
        default:
            break;
    }
    // Set after the switch, so it applies to every format and replaces any bitrate from the base
    // record.
    params.bitrate = 156000;
    return params;
}

// Adds one surface entry for each camera id, in the order of mCameraIds, and then a single wait
// entry. With no camera ids only the wait entry is added. The FOV and PPD recordings both use this
// set and must fill it before the record track is created from it.
void VRCamera::addSourceSurfaceEntries(qmmf::recorder::VideoTrackExtraParam& extra) {
    for (size_t i = 0; i < mCameraIds.size(); ++i) {
        qmmf::recorder::SourceSurfaceDesc surface;
        surface.tag = qmmf::recorder::kSourceSurfaceDesc;
        surface.camera_id = mCameraIds[i];
        surface.width = kSourceSurfaceSize;
        surface.height = kSourceSurfaceSize;
        surface.reserved = 0;
        // The loop index is passed as the entry number, so two cameras give entries 0 and 1 under
        // the same tag.
        extra.Update(qmmf::recorder::kSourceSurfaceDesc, surface, static_cast<uint32_t>(i));
    }
    qmmf::recorder::VideoWaitAECMode wait;
    // The entry is stored as bytes: clear the padding after the flag too.
    std::memset(static_cast<void*>(&wait), 0, sizeof(wait));
    // The tag and flag have to be written after the clearing above, which would otherwise wipe
    // them.
    wait.tag = qmmf::recorder::kVideoWaitAECMode;
    wait.enable = true;
    extra.Update(qmmf::recorder::kVideoWaitAECMode, wait, 0);
}

void VRCamera::addPreviewCropEntry(qmmf::recorder::VideoTrackExtraParam& extra) {
    if (mCameraIds.empty()) {
        // Only a started camera has camera ids to crop from.
        __android_log_print(ANDROID_LOG_WARN, nullptr, "%s: no camera ids, preview crop entry left out",
                            __PRETTY_FUNCTION__);
        // Leaving here also protects the front() call below, which is undefined on an empty
        // vector.
        return;
    }
    qmmf::recorder::SurfaceCrop crop;
    crop.tag = qmmf::recorder::kSurfaceCrop;
    // Only the first camera gets a crop entry, however many ids there are.
    crop.camera_id = mCameraIds.front();
    // The rectangle is all zeros, so the entry carries no crop size of its own.
    crop.x = 0;
    crop.y = 0;
    crop.width = 0;
    crop.height = 0;
    extra.Update(qmmf::recorder::kSurfaceCrop, crop, 0);
}

}  // namespace camera
}  // namespace tovrel
