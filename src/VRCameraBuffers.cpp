// Track buffer copies: lent buffers are copied, given back to the recorder at
// once, and only the copies reach the consumers.
#include <VRCamera.h>

#include <log/log.h>

#include <cstdlib>
#include <cstring>

#include "TrackBuffers.h"
#include "VRCameraAssert.h"

namespace tovrel {
namespace camera {

namespace {
constexpr uint32_t kPreviewTrackId = 2;
constexpr uint32_t kLiveVideoTrackId = 5;
constexpr uint32_t kLiveAudioTrackId = 6;
}  // namespace

std::vector<qmmf::BufferDescriptor>* VRCamera::copyBufferDescriptor(std::vector<qmmf::BufferDescriptor>& buffers) {
    auto* copy_buffers = new std::vector<qmmf::BufferDescriptor>();
    copy_buffers->reserve(buffers.size());
    for (const qmmf::BufferDescriptor& source : buffers) {
        if (!isCopyableBuffer(source)) continue;
        qmmf::BufferDescriptor copy_buffer;
        std::memset(&copy_buffer, 0, sizeof(copy_buffer));
        copy_buffer.size = source.size;
        copy_buffer.data = std::malloc(copy_buffer.size);
        VRCAMERA_ASSERT(copy_buffer.data != nullptr);
        std::memcpy(copy_buffer.data, source.data, copy_buffer.size);
        copy_buffer.fd = source.fd;
        copy_buffer.buf_id = source.buf_id;
        copy_buffer.capacity = source.capacity;
        copy_buffer.offset = source.offset;
        copy_buffer.timestamp = source.timestamp;
        copy_buffer.flag = source.flag;
        copy_buffers->push_back(copy_buffer);
    }
    return copy_buffers;
}

void VRCamera::releaseBufferDescriptor(std::vector<qmmf::BufferDescriptor>* copy_buffers) {
    VRCAMERA_ASSERT(copy_buffers != nullptr);
    for (qmmf::BufferDescriptor& copy_buffer : *copy_buffers) {
        std::free(copy_buffer.data);
        copy_buffer.data = nullptr;
    }
    delete copy_buffers;
}

void VRCamera::deliverTrackBuffers(uint32_t ownTrackId, uint32_t track_id, const BufferCallback& callback,
                                   std::vector<qmmf::BufferDescriptor>& buffers,
                                   std::vector<qmmf::recorder::MetaData>& meta_buffers) {
    VRCAMERA_ASSERT_TEXT(track_id == ownTrackId, "0");
    handOutCopies(ownTrackId, callback, buffers, meta_buffers);
}

void VRCamera::handOutCopies(uint32_t track_id, const BufferCallback& callback,
                             std::vector<qmmf::BufferDescriptor>& buffers,
                             std::vector<qmmf::recorder::MetaData>& meta_buffers) {
    std::vector<qmmf::BufferDescriptor>* copy_buffers = nullptr;
    // Each copy's source index, and so its metadata record; taken before the
    // buffers go back, since the recorder may do what it likes with the list.
    std::vector<size_t> origins;
    if (callback) {
        copy_buffers = copyBufferDescriptor(buffers);
        origins = copiedBufferIndices(buffers);
    }

    const android::status_t returned = mRecorder.ReturnTrackBuffer(mSessionId, track_id, buffers);
    if (returned != android::OK) countFailure(__PRETTY_FUNCTION__, "ReturnTrackBuffer", returned);

    if (copy_buffers && callback) {
        for (size_t i = 0; i < copy_buffers->size(); ++i) {
            const size_t origin = origins[i];
            if (origin < meta_buffers.size()) {
                callback((*copy_buffers)[i], meta_buffers[origin]);
            } else {
                // A delivery with fewer metadata records than buffers: the
                // payload still goes out, beside an empty record.
                __android_log_print(ANDROID_LOG_WARN, nullptr,
                                    "%s: track %u buffer %zu has no metadata record (%zu delivered)",
                                    __PRETTY_FUNCTION__, track_id, origin, meta_buffers.size());
                qmmf::recorder::MetaData none;
                std::memset(&none, 0, sizeof(none));
                callback((*copy_buffers)[i], none);
            }
        }
    }
    if (copy_buffers) releaseBufferDescriptor(copy_buffers);
}

qmmf::recorder::TrackCb VRCamera::makeTrackCb(
    void (VRCamera::*handler)(uint32_t, std::vector<qmmf::BufferDescriptor>&, std::vector<qmmf::recorder::MetaData>&),
    bool withEventCallback) {
    qmmf::recorder::TrackCb cb;
    cb.data_cb = [this, handler](uint32_t track_id, std::vector<qmmf::BufferDescriptor> buffers,
                                 std::vector<qmmf::recorder::MetaData> meta_buffers) {
        (this->*handler)(track_id, buffers, meta_buffers);
    };
    if (withEventCallback) {
        // Each track kind has its own (empty) event handler.
        auto event = handler == &VRCamera::PreviewBufferCallbackHandler ? &VRCamera::PreviewEventCallbackHandler
                                                                         : &VRCamera::LiveStreamEventCallbackHandler;
        cb.event_cb = [this, event](uint32_t track_id, qmmf::recorder::EventType type, void* data, size_t size) {
            (this->*event)(track_id, type, data, size);
        };
    }
    return cb;
}

void VRCamera::PreviewBufferCallbackHandler(uint32_t track_id, std::vector<qmmf::BufferDescriptor>& buffers,
                                            std::vector<qmmf::recorder::MetaData>& meta_buffers) {
    deliverTrackBuffers(kPreviewTrackId, track_id, mPreviewCallback, buffers, meta_buffers);
}

void VRCamera::LiveStreamVideoBufferCallbackHandler(uint32_t track_id, std::vector<qmmf::BufferDescriptor>& buffers,
                                                    std::vector<qmmf::recorder::MetaData>& meta_buffers) {
    deliverTrackBuffers(kLiveVideoTrackId, track_id, mLiveVideoCallback, buffers, meta_buffers);
}

void VRCamera::LiveStreamAudioBufferCallbackHandler(uint32_t track_id, std::vector<qmmf::BufferDescriptor>& buffers,
                                                    std::vector<qmmf::recorder::MetaData>& meta_buffers) {
    deliverTrackBuffers(kLiveAudioTrackId, track_id, mLiveAudioCallback, buffers, meta_buffers);
}

}  // namespace camera
}  // namespace tovrel
