#include "LivePreview.h"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "FramePool.h"
#include "FullRange.h"
#include "KeyFrame.h"
#include "PreviewDecoder.h"
#include "YuvJpegEncoder.h"

namespace vrserver {

namespace {

int64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Pending {
    AVPacket* packet = nullptr;
    int64_t arrivedUs = 0;
    bool hevc = false;
    uint64_t generation = 0;
    bool restart = false;        // a key frame after dropped buffers: the decoder starts over
    bool parameterSets = false;  // parameter sets alone, never dropped
};

void freePending(std::deque<Pending>& queue) {
    for (Pending& p : queue) av_packet_free(&p.packet);
    queue.clear();
}

}  // namespace

struct LivePreview::Impl {
    explicit Impl(Options o) : options(o), pool(std::make_shared<FramePool>(4)) {
        if (options.maxQueuedBuffers == 0) options.maxQueuedBuffers = 1;
    }

    void transcodeLoop();
    void transcode(Pending& pending);
    void publish(const AVFrame& frame, const Pending& pending);
    void changeViewers(int delta);

    Options options;
    std::shared_ptr<FramePool> pool;
    std::thread thread;

    // The transcoder thread's own.
    PreviewDecoder decoder;
    YuvJpegEncoder encoder{options.quality};
    FullRangePlanes fullRange;

    // The queue of encoded buffers and the published frame.
    mutable std::mutex lock;
    std::condition_variable work;
    std::condition_variable frames;
    std::deque<Pending> queue;
    bool waitKey = true;          // drop buffers until one a fresh decoder can start from
    bool lastHevc = false;
    uint64_t generation = 0;      // bumped by reset()
    bool stopping = false;
    bool closed = false;
    uint64_t seq = 0;
    std::shared_ptr<const PreviewFrame> latest;

    std::atomic<uint64_t> buffersIn{0}, framesDecoded{0}, framesEncoded{0}, framesSkipped{0}, decodeErrors{0},
        buffersDropped{0};

    // Viewers, with a lock of their own; the listener runs outside it.
    mutable std::mutex viewerLock;
    int viewerCount = 0;
    int notifiedCount = 0;
    bool notifying = false;
    std::function<void(int)> listener;
};

namespace {

class ViewerToken : public LivePreview::Viewer {
public:
    explicit ViewerToken(std::function<void()> onDrop) : mOnDrop(std::move(onDrop)) {}
    ~ViewerToken() override { mOnDrop(); }

private:
    std::function<void()> mOnDrop;
};

}  // namespace

LivePreview::LivePreview(Options options) : mImpl(std::make_shared<Impl>(options)) {
    mImpl->thread = std::thread([impl = mImpl.get()] { impl->transcodeLoop(); });
}

LivePreview::~LivePreview() {
    close();
    {
        std::lock_guard<std::mutex> g(mImpl->lock);
        mImpl->stopping = true;
    }
    mImpl->work.notify_all();
    mImpl->thread.join();
    {
        std::lock_guard<std::mutex> g(mImpl->lock);
        freePending(mImpl->queue);
    }
    // Viewers that outlive the preview no longer reach the owner.
    std::lock_guard<std::mutex> g(mImpl->viewerLock);
    mImpl->listener = nullptr;
}

void LivePreview::pushEncoded(const uint8_t* data, size_t size, int64_t timestampUs, bool hevc) {
    Impl& d = *mImpl;
    int64_t arrived = monotonicUs();
    d.buffersIn.fetch_add(1, std::memory_order_relaxed);
    if (!data || size == 0 || size > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        d.buffersDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const AccessUnitKind kind = inspectAccessUnit(data, size, hevc);
    // The one copy: into a padded, reference-counted packet the decoder takes as it is.
    AVPacket* packet = av_packet_alloc();
    if (!packet || av_new_packet(packet, static_cast<int>(size)) < 0) {
        av_packet_free(&packet);
        d.buffersDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    memcpy(packet->data, data, size);
    packet->pts = timestampUs;
    if (kind.key) packet->flags |= AV_PKT_FLAG_KEY;

    std::deque<Pending> dropped;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> g(d.lock);
        if (hevc != d.lastHevc) {
            d.lastHevc = hevc;
            d.waitKey = true;
        }
        if (kind.parameterSetsOnly) {
            // Parameter sets are kept whatever happens (short of a queue
            // stuffed with nothing else): the pictures after them, maybe all
            // of the stream's, need them.
            if (d.queue.size() < 4 * d.options.maxQueuedBuffers) {
                d.queue.push_back(Pending{packet, arrived, hevc, d.generation, false, true});
                accepted = true;
            }
        } else if (kind.key) {
            // What still waits is older than a picture that needs none of it
            // (parameter sets aside): decoding it would only be skipped.
            bool restart = d.waitKey;
            std::deque<Pending> kept;
            for (Pending& p : d.queue) {
                if (p.parameterSets) {
                    kept.push_back(p);
                } else {
                    dropped.push_back(p);
                    restart = true;
                }
            }
            d.queue.swap(kept);
            d.waitKey = false;
            d.queue.push_back(Pending{packet, arrived, hevc, d.generation, restart, false});
            accepted = true;
        } else if (!d.waitKey && d.queue.size() < d.options.maxQueuedBuffers) {
            d.queue.push_back(Pending{packet, arrived, hevc, d.generation, false, false});
            accepted = true;
        } else {
            // Behind by a full queue (or already dropping): the transcoder
            // finishes what it has, and picks up again at the next key frame.
            d.waitKey = true;
        }
    }
    if (accepted) {
        d.work.notify_one();
    } else {
        av_packet_free(&packet);
    }
    d.buffersDropped.fetch_add(dropped.size() + (accepted ? 0 : 1), std::memory_order_relaxed);
    freePending(dropped);
}

void LivePreview::reset() {
    Impl& d = *mImpl;
    std::deque<Pending> dropped;
    {
        std::lock_guard<std::mutex> g(d.lock);
        dropped.swap(d.queue);
        ++d.generation;
        d.waitKey = true;
    }
    d.buffersDropped.fetch_add(dropped.size(), std::memory_order_relaxed);
    freePending(dropped);
}

void LivePreview::Impl::transcodeLoop() {
    uint64_t decoderGeneration = 0;
    for (;;) {
        Pending pending;
        {
            std::unique_lock<std::mutex> g(lock);
            work.wait(g, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            pending = queue.front();
            queue.pop_front();
        }
        // Another codec: a fresh decoder. A new stream, or a gap before this
        // buffer: the decoder starts over but keeps the parameter sets, in case
        // the stream does not repeat them. Either way the buffer is a key frame.
        if (!decoder.isOpen() || decoder.hevc() != pending.hevc) {
            if (!decoder.open(pending.hevc)) {
                decodeErrors.fetch_add(1, std::memory_order_relaxed);
                av_packet_free(&pending.packet);
                continue;
            }
        } else if (decoderGeneration != pending.generation || pending.restart) {
            decoder.flush();
        }
        decoderGeneration = pending.generation;
        transcode(pending);
        av_packet_free(&pending.packet);
    }
}

void LivePreview::Impl::transcode(Pending& pending) {
    int errors = decoder.decode(pending.packet, [&](const AVFrame& frame) {
        framesDecoded.fetch_add(1, std::memory_order_relaxed);
        bool newerWaiting;
        {
            std::lock_guard<std::mutex> g(lock);
            newerWaiting = !queue.empty();
        }
        // A picture already followed by another is decoded (the next ones
        // depend on it) but not worth a JPEG nobody would see.
        bool encodable = frame.format == AV_PIX_FMT_YUV420P || frame.format == AV_PIX_FMT_YUVJ420P;
        if (newerWaiting || !encodable) {
            framesSkipped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        publish(frame, pending);
    });
    // The H.264 decoder takes parameter sets alone but says it made no
    // picture of them: no error of the stream's.
    if (errors && !pending.parameterSets) decodeErrors.fetch_add(errors, std::memory_order_relaxed);
}

void LivePreview::Impl::publish(const AVFrame& frame, const Pending& pending) {
    const uint8_t* planes[3] = {frame.data[0], frame.data[1], frame.data[2]};
    int strides[3] = {frame.linesize[0], frame.linesize[1], frame.linesize[2]};
    const uint8_t* const* from = planes;
    const int* fromStrides = strides;
    // The decoder's own planes when they are full range already.
    if (frame.format != AV_PIX_FMT_YUVJ420P && frame.color_range != AVCOL_RANGE_JPEG) {
        fullRange.expand(planes, strides, frame.width, frame.height);
        from = fullRange.planes();
        fromStrides = fullRange.strides();
    }
    if (!encoder.encode420(from, fromStrides, frame.width, frame.height)) {
        framesSkipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::shared_ptr<PreviewFrame> out = pool->take();
    out->jpeg.assign(encoder.data(), encoder.data() + encoder.size());
    out->timestampUs = frame.pts != AV_NOPTS_VALUE ? frame.pts : pending.packet->pts;
    // Without reordering the picture comes out of the buffer that carried it.
    out->arrivedUs = pending.arrivedUs;
    out->width = frame.width;
    out->height = frame.height;
    {
        std::lock_guard<std::mutex> g(lock);
        out->seq = ++seq;
        latest = std::move(out);
    }
    // Counted once published: whoever sees the count sees the frame.
    framesEncoded.fetch_add(1, std::memory_order_release);
    frames.notify_all();
}

std::shared_ptr<const PreviewFrame> LivePreview::waitFrame(uint64_t afterSeq, int timeoutMs) {
    Impl& d = *mImpl;
    std::unique_lock<std::mutex> g(d.lock);
    auto ready = [&] { return d.closed || (d.latest && d.latest->seq > afterSeq); };
    if (timeoutMs > 0) {
        d.frames.wait_for(g, std::chrono::milliseconds(timeoutMs), ready);
    }
    if (d.closed || !d.latest || d.latest->seq <= afterSeq) return nullptr;
    return d.latest;
}

std::shared_ptr<const PreviewFrame> LivePreview::latest() const {
    std::lock_guard<std::mutex> g(mImpl->lock);
    return mImpl->latest;
}

void LivePreview::close() {
    {
        std::lock_guard<std::mutex> g(mImpl->lock);
        mImpl->closed = true;
    }
    mImpl->frames.notify_all();
}

std::unique_ptr<LivePreview::Viewer> LivePreview::addViewer() {
    std::shared_ptr<Impl> impl = mImpl;
    impl->changeViewers(+1);
    return std::make_unique<ViewerToken>([impl] { impl->changeViewers(-1); });
}

void LivePreview::Impl::changeViewers(int delta) {
    {
        std::lock_guard<std::mutex> g(viewerLock);
        viewerCount += delta;
        // Another thread is telling the listener; it tells this change too, so
        // that the listener hears the counts in order and ends on the last one.
        if (notifying) return;
        notifying = true;
    }
    for (;;) {
        int count;
        std::function<void(int)> call;
        {
            std::lock_guard<std::mutex> g(viewerLock);
            if (viewerCount == notifiedCount) {
                notifying = false;
                return;
            }
            count = notifiedCount = viewerCount;
            call = listener;
        }
        if (call) call(count);
    }
}

void LivePreview::setViewerListener(std::function<void(int viewers)> l) {
    std::lock_guard<std::mutex> g(mImpl->viewerLock);
    mImpl->listener = std::move(l);
}

int LivePreview::viewers() const {
    std::lock_guard<std::mutex> g(mImpl->viewerLock);
    return mImpl->viewerCount;
}

LivePreview::Stats LivePreview::stats() const {
    const Impl& d = *mImpl;
    Stats s{d.buffersIn.load(), d.framesDecoded.load(), d.framesEncoded.load(std::memory_order_acquire),
            d.framesSkipped.load(), d.decodeErrors.load()};
    s.buffersDropped = d.buffersDropped.load();
    return s;
}

}  // namespace vrserver
