#pragma once
// Reading an encoder source to its end and checking what it gave with
// libavcodec's AAC decoder and the ffmpeg tools.
#include <media/stagefright/MediaSource.h>
#include <utils/Errors.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vrtest {

struct EncodedAudio {
    std::vector<uint8_t> config;         // the codec-config buffer
    int64_t configTimeUs = -1;
    int configBuffers = 0;               // buffers marked as codec config
    bool configFirst = false;            // the config came before any frame
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> timesUs;        // kKeyTime of each frame (-1: missing)
    android::status_t endStatus = android::OK;
};

// Reads until an error, or until `maxFrames` frames when it is not negative.
EncodedAudio readEncoded(const android::sp<android::MediaSource>& source, int maxFrames = -1);

// Fields of a two-byte AudioSpecificConfig.
struct AscFields {
    int objectType;
    int sampleRate;
    int channels;
};
bool parseAsc(const std::vector<uint8_t>& config, AscFields* out);

struct DecodedAudio {
    int errors = 0;             // packets or frames the decoder refused
    int sampleRate = 0;
    int channels = 0;
    std::vector<int> frameSamples;            // samples per channel of each decoded frame
    std::vector<std::vector<float>> pcm;      // per channel
};
DecodedAudio decodeAac(const EncodedAudio& encoded);

// Zero crossings per second of `samples` from `skip` on, halved.
double toneFrequency(const std::vector<float>& samples, int sampleRate, size_t skip);

// Writes the frames as an ADTS stream that the ffmpeg tools read.
bool writeAdts(const std::string& path, const EncodedAudio& encoded);

}  // namespace vrtest
