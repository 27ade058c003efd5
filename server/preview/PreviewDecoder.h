#pragma once
// A libavcodec H.264 / HEVC decoder for the preview stream, tuned for low
// delay (no frame threading, so that a picture comes out of the buffer that
// carried it). Its frame is reused from one picture to the next.
#include <cstddef>
#include <cstdint>
#include <functional>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vrserver {

class PreviewDecoder {
public:
    PreviewDecoder() = default;
    ~PreviewDecoder();
    PreviewDecoder(const PreviewDecoder&) = delete;
    PreviewDecoder& operator=(const PreviewDecoder&) = delete;

    // Opens a fresh decoder for the codec; false when it cannot be opened.
    bool open(bool hevc);
    void close();
    // Forgets the pictures it holds (not the parameter sets): a new stream
    // follows, from a key frame.
    void flush();
    bool isOpen() const { return mContext != nullptr; }
    bool hevc() const { return mHevc; }

    // Decodes one access unit (a padded, reference-counted packet, which the
    // decoder takes a reference of rather than a copy) and calls `onFrame` for
    // each picture it yields (valid during the call only). Returns the count of
    // errors seen: a refused packet, a failed receive or a damaged picture.
    using FrameHandler = std::function<void(const AVFrame& frame)>;
    int decode(const AVPacket* packet, const FrameHandler& onFrame);

private:
    AVCodecContext* mContext = nullptr;
    AVFrame* mFrame = nullptr;
    bool mHevc = false;
};

}  // namespace vrserver
