#pragma once
// A libavcodec video encoder for one track: H.264 with libx264 or HEVC with
// libx265, no B frames, one packet per frame, parameter sets kept apart as
// the codec configuration (Annex B start codes throughout).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestPattern.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vrsim {

struct EncodedPacket {
    std::vector<uint8_t> data;
    int64_t pts = 0;   // frame index given to encode()
    bool key = false;  // an IDR frame
};

class VideoEncoder {
public:
    enum class Codec { kHevc, kAvc };
    struct Config {
        Codec codec = Codec::kAvc;
        int width = 0;
        int height = 0;
        int fps = 30;
        uint32_t bitrate = 0;  // bits per second
        int gopFrames = 30;    // frames from one IDR to the next
        int minQp = 0;         // 0: encoder default
        int maxQp = 0;
        int threads = 0;       // 0: as many as the picture size wants and the process may use
    };

    // The encoder threads for a picture of this size: one per ~300k pixels
    // (so that 3840x1920 keeps 30 fps), at most the cores this process may run on.
    static int threadsFor(int width, int height);

    // Null (with the reason in *error) when the encoder cannot be opened.
    static std::unique_ptr<VideoEncoder> open(const Config& config, std::string* error);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    const Config& config() const { return mConfig; }
    // The parameter sets (VPS/SPS/PPS), delivered ahead of the first frame.
    const std::vector<uint8_t>& codecConfig() const { return mCodecConfig; }

    // Renders `pattern` as `look` says into the next input picture and
    // encodes it as frame `pts`; packets that come out are appended to `out`.
    // False (with *error) on an encoder failure.
    bool encode(const TestPattern& pattern, const FrameLook& look, int64_t pts, bool forceIdr,
                std::vector<EncodedPacket>& out, std::string* error);
    // Drains what the encoder still holds.
    bool flush(std::vector<EncodedPacket>& out, std::string* error);

    // Takes effect from the next frame. H.264 reconfigures in place; HEVC
    // starts a fresh encoder at the next frame (an IDR with the same
    // parameter sets).
    void setBitrate(uint32_t bitrate);
    // True once after encode() started an encoder with other parameter
    // sets (see codecConfig()); they belong ahead of the packets of that call.
    bool takeConfigChange() {
        const bool changed = mConfigChanged;
        mConfigChanged = false;
        return changed;
    }
    uint32_t bitrate() const { return mConfig.bitrate; }

private:
    explicit VideoEncoder(const Config& config) : mConfig(config) {}
    bool openContext(std::string* error);
    void closeContext();
    void applyBitrate();
    bool receive(std::vector<EncodedPacket>& out, std::string* error);

    Config mConfig;
    AVCodecContext* mCtx = nullptr;
    AVFrame* mFrame = nullptr;
    AVPacket* mPacket = nullptr;
    std::vector<uint8_t> mCodecConfig;
    bool mReopen = false;
    bool mConfigChanged = false;
};

// "Invalid argument (-22)" style text of an FFmpeg error code.
std::string avErrorText(int err);

}  // namespace vrsim
