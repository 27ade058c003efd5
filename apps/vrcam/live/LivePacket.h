#pragma once
// One live buffer as the sending threads see it: a copy of the camera's
// bytes with its time, its kind and when it arrived.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace vrcam {

struct LivePacket {
    enum class Kind { kVideo, kAudio };
    Kind kind = Kind::kVideo;
    bool config = false;  // codec configuration (SPS/PPS, AudioSpecificConfig)
    bool key = false;     // a video key frame
    uint64_t timeUs = 0;  // the buffer's time
    std::vector<uint8_t> data;  // with capacity for kLivePacketPadding more
    std::chrono::steady_clock::time_point arrival;  // when the callback copied it
};

// The live video's picture size (FLV states it in its header).
struct LiveVideoSize {
    int width = 0;
    int height = 0;
};

// Readable bytes kept past a packet's data, for libavformat's readers.
constexpr size_t kLivePacketPadding = 64;

// Shared by every output the packet goes to; never changed once made.
using LivePacketRef = std::shared_ptr<const LivePacket>;

}  // namespace vrcam
