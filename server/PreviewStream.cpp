/*
 * Streams preview frames through a libmicrohttpd content reader that pulls bytes whenever the
 * connection can take more. A Viewer holds one part at a time, and the next frame is chosen only
 * when that part has gone out completely, which is how a slow connection skips frames. The
 * response owns the Viewer and frees it through freeViewer.
 */
#include "server/PreviewStream.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vrserver {
namespace {

// How long one wait for a new frame lasts; with none by then the last frame
// is sent again, so that a viewer that left is noticed.
constexpr int kFrameWaitMs = 1000;

// Holds the preview and the stop flag by reference, so both must outlive the response. The count
// taken in the constructor is released when this is destroyed.
struct Viewer {
    Viewer(LivePreview& p, const std::string& b, const std::atomic<bool>& s)
        : preview(p), counted(p.addViewer()), boundary(b), stopping(s) {}
    LivePreview& preview;
    std::unique_ptr<LivePreview::Viewer> counted;
    std::string boundary;
    const std::atomic<bool>& stopping;
    uint64_t lastSeq = 0;
    std::string part;  // what is still to be sent of the current part
    size_t sent = 0;

    bool nextPart() {
        std::shared_ptr<const PreviewFrame> frame;
        // Goes round again only while there is no frame at all to send, as before the first one
        // arrives. The flag is tested on both sides of the wait so that a stop does not lead to a
        // resend.
        while (!frame) {
            if (stopping) return false;
            frame = preview.waitFrame(lastSeq, kFrameWaitMs);
            if (!frame && !stopping) frame = preview.latest();
            if (!frame && stopping) return false;
        }
        lastSeq = frame->seq;
        // Content-Length covers the JPEG alone; the line break added after it belongs to the next
        // boundary.
        part = "--" + boundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame->jpeg.size()) +
               "\r\nX-Frame-Seq: " + std::to_string(frame->seq) + "\r\nX-Frame-Sent-Ms: " + realtimeMillis() +
               "\r\nX-Frame-Arrived-Ms: " + realtimeMillisOf(frame->arrivedUs) + "\r\n\r\n";
        part.append(reinterpret_cast<const char*>(frame->jpeg.data()), frame->jpeg.size());
        part += "\r\n";
        sent = 0;
        return true;
    }
};

ssize_t readPart(void* cls, uint64_t, char* buf, size_t max) {
    auto* v = static_cast<Viewer*>(cls);
    // May block in nextPart, which holds up only this connection when each has its own thread.
    // With max at 65536, a part of 150000 bytes leaves in pieces of 65536, 65536 and 18928.
    if (v->sent >= v->part.size() && !v->nextPart()) return MHD_CONTENT_READER_END_OF_STREAM;
    const size_t n = std::min(max, v->part.size() - v->sent);
    std::memcpy(buf, v->part.data() + v->sent, n);
    v->sent += n;
    return static_cast<ssize_t>(n);
}

void freeViewer(void* cls) { delete static_cast<Viewer*>(cls); }

}  // namespace

MHD_Result queuePreviewStream(MHD_Connection* c, LivePreview& preview, const std::string& boundary,
                              const std::atomic<bool>& stopping, const Headers& headers) {
    auto* v = new Viewer(preview, boundary, stopping);
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, readPart, v, freeViewer);
    if (r == nullptr) {
        // No response exists to call freeViewer, so the Viewer is deleted by hand. Past this point
        // it must not be.
        delete v;
        return MHD_NO;
    }
    const std::string type = "multipart/x-mixed-replace; boundary=" + boundary;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache, no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    headers.apply(r);
    const MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
    // Gives up only this function's reference; a queued response keeps its own until the
    // connection is done with it.
    MHD_destroy_response(r);
    return ret;
}

}  // namespace vrserver
