#pragma once
// The live stream as MPEG-TS: the live video (H.264) and audio (AAC)
// buffers muxed with libavformat, their times taken from the buffers, to a
// UDP peer, a TCP client (vrcam listens), a .ts file or standard output.
#include <qmmf/RecorderTypes.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVStream;

namespace vrcam {

class TsOutput {
public:
    // udp://HOST:PORT, tcp://HOST:PORT, NAME.ts or "-".
    static bool isTarget(const std::string& target);
    static bool isFile(const std::string& target);
    // Opens the output; for tcp:// it waits for a client (or an interrupt).
    static std::unique_ptr<TsOutput> open(const std::string& target, std::string* error);
    ~TsOutput();

    // Called on the delivery threads, one buffer at a time per track.
    void video(const qmmf::BufferDescriptor& b, const qmmf::recorder::MetaData& m);
    void audio(const qmmf::BufferDescriptor& b);

    // Writes the trailer and closes; false (with the first error) when
    // anything failed or nothing was ever muxed.
    bool finish(std::string* error);
    uint64_t packetsWritten() const;

private:
    TsOutput() = default;
    // With mLock held.
    void writeHeaderWhenReady();
    // Keeps a codec-configuration buffer in `config`; false for media.
    bool takeConfig(const qmmf::BufferDescriptor& b, std::vector<uint8_t>* config);
    void write(AVStream* stream, const uint8_t* data, size_t size, uint64_t timeUs, bool key);
    void setError(const std::string& what, int err);

    mutable std::mutex mLock;
    AVFormatContext* mCtx = nullptr;
    AVStream* mVideo = nullptr;
    AVStream* mAudio = nullptr;
    std::vector<uint8_t> mVideoConfig;
    std::vector<uint8_t> mAudioConfig;
    std::vector<uint8_t> mScratch;
    bool mHeaderWritten = false;
    bool mFinished = false;
    bool mHaveBase = false;
    uint64_t mBaseUs = 0;
    uint64_t mPackets = 0;
    std::string mError;
};

}  // namespace vrcam
