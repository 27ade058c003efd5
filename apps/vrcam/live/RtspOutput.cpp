// The RTSP server of `vrcam live --rtsp`: gst-rtsp-server on a GLib main
// loop of its own, one media (pipeline) per viewer fed through appsrc with
// the camera's H.264 and AAC as they are. A viewer's stream starts at a key
// frame carrying its parameter sets; a viewer that falls behind is skipped
// until its queue drains and then resumes at the next key frame.
#include "RtspOutput.h"

#include "Console.h"
#include "SendQueue.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <mutex>
#include <thread>
#include <vector>

namespace vrcam {
namespace {

using namespace std::chrono_literals;

// 16 MiB or 300 packets, whichever is reached first; this queue stands before all viewers, while
// the backlog limit below is per viewer.
constexpr size_t kQueueBytes = 16u << 20;
constexpr size_t kQueuePackets = 300;
// A viewer's pipeline holding more than this is behind.
constexpr guint64 kViewerBacklogBytes = 8u << 20;

// push() and addViewer() depend on this text. The names vsrc and asrc are looked up for each
// viewer, and gst-rtsp-server finds the streams by the names pay0 and pay1. max-bytes=0 lifts the
// limit of appsrc itself, which leaves the backlog check to push().
const char* kLaunch =
    "( appsrc name=vsrc is-live=true format=time max-bytes=0 ! h264parse ! rtph264pay name=pay0 pt=96 "
    "config-interval=-1 appsrc name=asrc is-live=true format=time max-bytes=0 ! aacparse ! rtpmp4gpay name=pay1 pt=97 )";

// Copies both parts into one new buffer, so it no longer depends on the packet's memory. With a
// head of 30 bytes and a body of 1000 the body starts at offset 30 of 1030. Null when the
// allocation fails.
GstBuffer* bufferOf(const std::vector<uint8_t>& head, const std::vector<uint8_t>& body) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, head.size() + body.size(), nullptr);
    if (!b) return nullptr;
    if (!head.empty()) gst_buffer_fill(b, 0, head.data(), head.size());
    gst_buffer_fill(b, head.size(), body.data(), body.size());
    return b;
}

// One viewer's media: its two sources and where its time line starts.
struct Viewer {
    // Both sources are references owned by this struct and released in its destructor.
    GstElement* video = nullptr;
    GstElement* audio = nullptr;
    GstRTSPMedia* media = nullptr;  // not owned: the key of "unprepared"
    bool started = false;           // a key frame went in
    bool capsSet = false;
    // The packet time of the key frame the viewer last started from; later packets are timed
    // relative to it.
    uint64_t baseUs = 0;
    GstClockTime offset = 0;  // the running time of its first buffer
    ~Viewer() {
        if (video) gst_object_unref(video);
        if (audio) gst_object_unref(audio);
    }
};

// Works with two threads of its own: one runs the GLib loop that serves RTSP, the other takes
// packets from mQueue and copies them to each viewer. Viewers come and go through media signals,
// outside the sending thread, so the list they share is guarded by mViewersLock.
class RtspOutput : public LiveOutput {
public:
    explicit RtspOutput(RtspAddress where) : mWhere(std::move(where)), mQueue(kQueueBytes, kQueuePackets) {}
    // finish() joins both threads first, because they use the objects released here. The null
    // checks cover an output that was never started.
    ~RtspOutput() override {
        finish();
        if (mServer) g_object_unref(mServer);
        if (mLoop) g_main_loop_unref(mLoop);
        if (mContext) g_main_context_unref(mContext);
    }

    bool start(std::string* error) {
        gst_init(nullptr, nullptr);
        mContext = g_main_context_new();
        mLoop = g_main_loop_new(mContext, FALSE);
        mServer = gst_rtsp_server_new();
        gst_rtsp_server_set_address(mServer, mWhere.address.c_str());
        gst_rtsp_server_set_service(mServer, std::to_string(mWhere.port).c_str());
        GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(mServer);
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, kLaunch);
        gst_rtsp_media_factory_set_shared(factory, FALSE);  // a pipeline per viewer
        g_signal_connect(factory, "media-configure", G_CALLBACK(&RtspOutput::onMediaConfigure), this);
        gst_rtsp_mount_points_add_factory(mounts, mWhere.path.c_str(), factory);  // takes the factory
        g_object_unref(mounts);
        GError* err = nullptr;
        // The listening socket is opened here, so a port already in use shows up as an error
        // before any thread exists.
        GSource* source = gst_rtsp_server_create_source(mServer, nullptr, &err);
        if (!source) {
            *error = "cannot serve RTSP at " + mWhere.url() + ": " + (err ? err->message : "unknown error");
            if (err) g_error_free(err);
            return false;
        }
        g_source_attach(source, mContext);
        // The context holds its own reference once the source is attached.
        g_source_unref(source);
        mLoopThread = std::thread([this] {
            // Has to happen on the loop's own thread, since the default context is set per thread.
            g_main_context_push_thread_default(mContext);
            g_main_loop_run(mLoop);
            g_main_context_pop_thread_default(mContext);
        });
        mSender = std::thread([this] { run(); });
        return true;
    }

    void offer(const LivePacketRef& p) override { mQueue.push(p); }
    bool failed(std::string*) const override { return false; }

    bool finish() override {
        // The destructor calls finish() again after an explicit call; the second one returns here.
        if (mFinished) return true;
        mFinished = true;
        // The sending thread ends only once it sees the queue closed, so joining it before this
        // would wait forever. With it gone, no buffer can follow the end of stream below.
        mQueue.close();
        if (mSender.joinable()) mSender.join();
        {
            // Held for this block only: during the sleep and the join of the loop thread,
            // removeViewer() must be able to take the lock.
            std::lock_guard<std::mutex> l(mViewersLock);
            for (auto& v : mViewers) {
                gst_app_src_end_of_stream(GST_APP_SRC(v->video));
                gst_app_src_end_of_stream(GST_APP_SRC(v->audio));
            }
        }
        std::this_thread::sleep_for(200ms);  // the end of stream reaches the viewers
        if (mLoop) g_main_loop_quit(mLoop);
        if (mLoopThread.joinable()) mLoopThread.join();
        std::lock_guard<std::mutex> l(mViewersLock);
        mViewers.clear();
        return true;
    }

    void summarize() const override {
        say("  RTSP %s: %" PRIu64 " viewers, %" PRIu64 " buffers sent; %" PRIu64 " held back until a viewer's "
            "next key frame, %" PRIu64 " dropped by a full send queue",
            mWhere.url().c_str(), mViewerCount.load(), mSent, mSkipped, mQueue.dropped());
    }

private:
    static void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer self) {
        static_cast<RtspOutput*>(self)->addViewer(media);
    }
    static void onUnprepared(GstRTSPMedia* media, gpointer self) {
        static_cast<RtspOutput*>(self)->removeViewer(media);
    }

    void addViewer(GstRTSPMedia* media) {
        GstElement* bin = gst_rtsp_media_get_element(media);
        auto v = std::make_shared<Viewer>();
        v->media = media;
        v->video = gst_bin_get_by_name(GST_BIN(bin), "vsrc");
        v->audio = gst_bin_get_by_name(GST_BIN(bin), "asrc");
        gst_object_unref(bin);
        // Returning drops the Viewer, which releases whichever source was found.
        if (!v->video || !v->audio) return;
        g_signal_connect(media, "unprepared", G_CALLBACK(&RtspOutput::onUnprepared), this);
        ++mViewerCount;
        say("RTSP: a viewer joined (%" PRIu64 " so far); its stream starts at the next key frame", mViewerCount.load());
        std::lock_guard<std::mutex> l(mViewersLock);
        mViewers.push_back(std::move(v));
    }

    void removeViewer(GstRTSPMedia* media) {
        std::lock_guard<std::mutex> l(mViewersLock);
        // The media pointer is only compared, never followed. A media that is not in the list, for
        // example after finish() cleared it, is ignored.
        const auto it = std::find_if(mViewers.begin(), mViewers.end(), [media](const auto& v) { return v->media == media; });
        if (it == mViewers.end()) return;
        mViewers.erase(it);
        say("RTSP: a viewer left");
    }

    // The viewer's audio caps once the configuration is known.
    void setCaps(Viewer& v) {
        GstBuffer* asc = bufferOf({}, mAudioConfig);
        GstCaps* audio = gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "stream-format", G_TYPE_STRING,
                                             "raw", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2,
                                             "codec_data", GST_TYPE_BUFFER, asc, nullptr);
        // The caps keep their own reference to the buffer, and the sources keep theirs to the
        // caps, so the local ones are given back.
        gst_buffer_unref(asc);
        GstCaps* video = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                                             "alignment", G_TYPE_STRING, "au", nullptr);
        gst_app_src_set_caps(GST_APP_SRC(v.audio), audio);
        gst_app_src_set_caps(GST_APP_SRC(v.video), video);
        gst_caps_unref(audio);
        gst_caps_unref(video);
        v.capsSet = true;
    }

    void push(Viewer& v, const LivePacket& p) {
        const bool video = p.kind == LivePacket::Kind::kVideo;
        GstAppSrc* src = GST_APP_SRC(video ? v.video : v.audio);
        // Only the source this packet is meant for is measured, so video and audio each have their
        // own 8 MiB.
        if (v.started && gst_app_src_get_current_level_bytes(src) > kViewerBacklogBytes) {
            v.started = false;  // behind: again from a key frame, on a fresh time line
        }
        if (!v.started) {
            // Audio cannot start a viewer, and neither can a key frame while either configuration
            // is missing: setCaps() needs the audio one and the frame needs the video one in
            // front. Audio held back here is counted too.
            if (!video || !p.key || mVideoConfig.empty() || mAudioConfig.empty()) {
                ++mSkipped;
                return;
            }
            if (!v.capsSet) setCaps(v);
            v.started = true;
            v.baseUs = p.timeUs;
            // Buffers are stamped in the pipeline's running time, which may be well past zero on a
            // restart; starting again from zero would make them late. Without a valid time the
            // line starts at 0.
            const GstClockTime now = gst_element_get_current_running_time(v.video);
            v.offset = GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
        }
        // Audio can arrive after the key frame yet be older than it. The times are unsigned, so
        // the subtraction below would wrap to a huge timestamp.
        if (p.timeUs < v.baseUs) return;
        GstBuffer* b = bufferOf(video && p.key ? mVideoConfig : std::vector<uint8_t>{}, p.data);
        if (!b) return;
        // With an offset of 2 s and a base of 5000000 us, a packet at 5040000 us gets 2.04 s.
        GST_BUFFER_PTS(b) = v.offset + (p.timeUs - v.baseUs) * GST_USECOND;
        GST_BUFFER_DTS(b) = GST_BUFFER_PTS(b);
        // Marks a frame that cannot be decoded on its own.
        if (video && !p.key) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
        gst_app_src_push_buffer(src, b);  // takes the buffer
        ++mSent;
    }

    void run() {
        while (LivePacketRef p = nextPacket()) {
            // Configurations are stored, not sent as packets of their own. They need no lock
            // because push() and setCaps() run on this thread as well.
            if (p->config) {
                (p->kind == LivePacket::Kind::kVideo ? mVideoConfig : mAudioConfig) = p->data;
                continue;
            }
            // Taken once per packet, so the list cannot change while the packet goes round.
            std::lock_guard<std::mutex> l(mViewersLock);
            for (auto& v : mViewers) push(*v, *p);
        }
    }

    LivePacketRef nextPacket() {
        for (;;) {
            // Null can also mean that 100 ms passed without a packet, so the queue's end is
            // checked separately, and only after trying to take one.
            if (LivePacketRef p = mQueue.pop(100ms)) return p;
            if (mQueue.closed()) return nullptr;
        }
    }

    const RtspAddress mWhere;
    SendQueue mQueue;
    GMainContext* mContext = nullptr;
    GMainLoop* mLoop = nullptr;
    GstRTSPServer* mServer = nullptr;
    std::thread mLoopThread, mSender;
    // Guards mViewers and keeps a Viewer alive while push() uses it.
    std::mutex mViewersLock;
    std::vector<std::shared_ptr<Viewer>> mViewers;
    std::vector<uint8_t> mVideoConfig, mAudioConfig;  // the sending thread's
    std::atomic<uint64_t> mViewerCount{0};
    uint64_t mSent = 0, mSkipped = 0;  // the sending thread's, read after it ended
    bool mFinished = false;
};

}  // namespace

bool rtspAvailable() { return true; }

std::unique_ptr<LiveOutput> startRtspOutput(const RtspAddress& where, std::string* error) {
    auto out = std::make_unique<RtspOutput>(where);
    // On failure the destructor frees what start() had already created.
    if (!out->start(error)) return nullptr;
    return out;
}

}  // namespace vrcam
