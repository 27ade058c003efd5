#pragma once
// The live stream muxed by libavformat (MPEG-TS or FLV) into one link:
// a fresh muxer per connection, whose time line starts at its first key
// frame. Key frames carry the parameter sets in band, so that a player
// can start at any of them.
#include "AvcFormat.h"
#include "LivePacket.h"

#include <cstdint>
#include <string>
#include <vector>

struct AVBufferRef;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;

namespace vrcam {

class StreamMuxer {
public:
    enum class Format { kMpegTs, kFlv };
    ~StreamMuxer();

    // Writes the header into `io` with the given codec configurations; the
    // stream's time 0 is `firstKeyUs`. False with the reason.
    bool start(Format format, AVIOContext* io, LiveVideoSize size, const std::vector<uint8_t>& videoConfig,
               const std::vector<uint8_t>& audioConfig, uint64_t firstKeyUs, std::string* error);
    // One buffer (a key frame gets `videoConfig` before it); 0 or a
    // libavformat error code. Buffers older than the time line are skipped.
    // The muxer reads the packet's bytes in place (they need
    // kLivePacketPadding readable bytes past their end).
    int write(const LivePacketRef& p, const std::vector<uint8_t>& videoConfig);
    // Writes the trailer; 0 or an error code.
    int finish();

private:
    // Points the packet at the buffer's own bytes.
    bool wrap(const LivePacketRef& ref);
    // Points the packet at the frame's NAL units length-prefixed (with the
    // parameter sets first on a key frame).
    bool lengthPrefixed(const LivePacket& p, const std::vector<uint8_t>& videoConfig);

    Format mFormat = Format::kMpegTs;
    AVFormatContext* mCtx = nullptr;
    AVStream* mVideo = nullptr;
    AVStream* mAudio = nullptr;
    AVPacket* mPacket = nullptr;
    uint64_t mBaseUs = 0;
    bool mLengthPrefixing = false;  // FLV video goes length-prefixed
    AVBufferRef* mLengthPrefixed = nullptr;
    std::vector<NalSpan> mUnits;
    bool mFinished = false;
};

}  // namespace vrcam
