#pragma once

namespace android {

extern const char* MEDIA_MIMETYPE_VIDEO_AVC;
extern const char* MEDIA_MIMETYPE_VIDEO_HEVC;
extern const char* MEDIA_MIMETYPE_AUDIO_AAC;
extern const char* MEDIA_MIMETYPE_AUDIO_RAW;
extern const char* MEDIA_MIMETYPE_CONTAINER_MPEG4;
// Camera motion metadata samples (the CAMM track of a recording).
extern const char* MEDIA_MIMETYPE_IMU_CAMM;

}  // namespace android
