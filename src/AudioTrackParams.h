#pragma once
// What both recorder audio-track builders share: one input device (3),
// 2 channels of 16 bits, 48000 Hz (8000 Hz for the two narrow-band formats),
// every other field zero.
#include <qmmf/RecorderTypes.h>

#include <cstring>

namespace tovrel {
namespace camera {

inline qmmf::recorder::AudioTrackCreateParam baseAudioTrackParam(qmmf::AudioFormat format) {
    qmmf::recorder::AudioTrackCreateParam param;
    std::memset(&param, 0, sizeof(param));
    param.in_devices_num = 1;
    param.in_devices[0] = 3;
    param.sample_rate =
        (format == qmmf::AudioFormat::kAMR || format == qmmf::AudioFormat::kG711) ? 8000 : 48000;
    param.channels = 2;
    param.bit_depth = 16;
    param.format = format;
    return param;
}

}  // namespace camera
}  // namespace tovrel
