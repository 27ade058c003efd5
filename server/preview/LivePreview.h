#pragma once
// The live preview: the camera's encoded preview buffers decoded on a thread of
// their own, each new picture encoded to JPEG and published to every viewer.
// The camera side never waits: what the transcoder cannot keep up with is
// decoded but not encoded, or dropped up to the next key frame.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vrserver {

struct PreviewFrame {                 // one JPEG of the live preview
    std::vector<uint8_t> jpeg;
    uint64_t seq = 0;                 // 1, 2, ... in order of encoding
    int64_t timestampUs = 0;          // the preview buffer's own timestamp
    int64_t arrivedUs = 0;            // CLOCK_MONOTONIC (us) when the encoded buffer arrived
    int width = 0, height = 0;
};

// LivePreview::Options (declared outside, so that it can be a default argument).
struct LivePreviewOptions {
    int quality = 80;
    // Encoded buffers held for the transcoder at most; past that new ones are
    // dropped and decoding picks up at the next key frame (which also drops
    // whatever still waits before it).
    size_t maxQueuedBuffers = 8;
};

class LivePreview {
public:
    using Options = LivePreviewOptions;
    explicit LivePreview(Options options = {});
    ~LivePreview();                    // stops its transcoding thread
    LivePreview(const LivePreview&) = delete;
    LivePreview& operator=(const LivePreview&) = delete;

    // From the camera's preview callback, on any thread: copies the buffer and
    // returns at once. It never waits for the transcoder or a viewer.
    void pushEncoded(const uint8_t* data, size_t size, int64_t timestampUs, bool hevc);
    void reset();                      // a new stream follows: the decoder starts over at a key frame

    // Viewers: wait for a frame newer than `afterSeq`; null on timeout or after close().
    std::shared_ptr<const PreviewFrame> waitFrame(uint64_t afterSeq, int timeoutMs);
    std::shared_ptr<const PreviewFrame> latest() const;
    void close();                      // wakes every waiter; later waits return null at once

    // The owner starts the camera's preview session when the count goes 0 -> 1
    // and stops it at 1 -> 0 (called on the thread that added or dropped the
    // viewer, outside any lock of LivePreview).
    class Viewer {
    public:
        virtual ~Viewer() = default;
    };
    std::unique_ptr<Viewer> addViewer();
    void setViewerListener(std::function<void(int viewers)> listener);
    int viewers() const;

    struct Stats {
        uint64_t buffersIn, framesDecoded, framesEncoded, framesSkipped, decodeErrors;
        uint64_t buffersDropped = 0;   // queued buffers given up because the transcoder lagged
    };
    Stats stats() const;

private:
    struct Impl;
    std::shared_ptr<Impl> mImpl;
};

}  // namespace vrserver
