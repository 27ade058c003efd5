#pragma once
// The ids of the tracks inside a recorder session.
#include <cstdint>

namespace tovrel {
namespace camera {

constexpr uint32_t kRecordTrackId = 1;     // the recording's video
constexpr uint32_t kPreviewTrackId = 2;    // the preview, alone or beside a recording or live stream
constexpr uint32_t kLiveVideoTrackId = 5;  // the live stream's video
constexpr uint32_t kLiveAudioTrackId = 6;  // the live stream's audio

}  // namespace camera
}  // namespace tovrel
