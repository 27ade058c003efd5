#pragma once
// A libavcodec AAC-LC encoder (or plain 16-bit PCM) for one audio track.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vrsim {

struct AudioPacket {
    std::vector<uint8_t> data;
    int64_t pts = 0;  // in samples from the start of the stream (may start below 0: encoder delay)
};

class AudioEncoder {
public:
    enum class Codec { kPcm, kAac };
    struct Config {
        Codec codec = Codec::kAac;
        int sampleRate = 48000;
        int channels = 2;
        uint32_t bitrate = 0;  // 0: 128000
    };

    static std::unique_ptr<AudioEncoder> open(const Config& config, std::string* error);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    const Config& config() const { return mConfig; }
    // Samples per channel in one call of encode().
    int frameSize() const { return mFrameSize; }
    // AudioSpecificConfig for AAC; empty for PCM.
    const std::vector<uint8_t>& codecConfig() const { return mCodecConfig; }
    // The pts of the first packet: below 0 by the encoder's priming samples.
    int64_t firstPts() const { return mFirstPts; }

    // `pcm` holds frameSize() interleaved frames; `pts` counts samples.
    bool encode(const int16_t* pcm, int64_t pts, std::vector<AudioPacket>& out, std::string* error);
    bool flush(std::vector<AudioPacket>& out, std::string* error);

private:
    explicit AudioEncoder(const Config& config) : mConfig(config) {}
    bool receive(std::vector<AudioPacket>& out, std::string* error);

    Config mConfig;
    int mFrameSize = 1024;
    AVCodecContext* mCtx = nullptr;
    AVFrame* mFrame = nullptr;
    AVPacket* mPacket = nullptr;
    std::vector<uint8_t> mCodecConfig;
    int64_t mFirstPts = 0;
};

}  // namespace vrsim
