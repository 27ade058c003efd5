// Track buffer copies: lent buffers are copied, given back to the recorder at
// once, and only the copies reach the consumers.
#include <VRCamera.h>

#include <log/log.h>
#include <media/PayloadPool.h>
#include <media/QmmfMediaSource.h>

#include <cstdlib>
#include <cstring>

#include "TrackBuffers.h"
#include "TrackIds.h"
#include "VRCameraAssert.h"

namespace tovrel {
namespace camera {

namespace {

// The copy list of `buffers` with payload blocks from `allocate(size)`.
template <typename Allocate>
std::vector<qmmf::BufferDescriptor>* copyInto(std::vector<qmmf::BufferDescriptor>& buffers, Allocate allocate) {
    // The caller owns the list and its blocks until the releaseBufferDescriptor overload that
    // matches the allocator takes them back. With nothing to copy the list is empty, never null.
    auto* copy_buffers = new std::vector<qmmf::BufferDescriptor>();
    copy_buffers->reserve(buffers.size());
    for (const qmmf::BufferDescriptor& source : buffers) {
        // Skipped buffers leave no gap, so a copy's position can differ from its source's;
        // copiedBufferIndices gives the way back.
        if (!isMappedBuffer(source)) continue;
        if (!fitsItsCapacity(source)) {
            // The service's sizes are not taken on trust: such a buffer is
            // given back with the rest and never copied or handed on.
            __android_log_print(ANDROID_LOG_ERROR, nullptr,
                                "%s: buffer %u: size %u at offset %u exceeds its capacity %u, not copied",
                                __PRETTY_FUNCTION__, source.buf_id, source.size, source.offset, source.capacity);
            continue;
        }
        qmmf::BufferDescriptor copy_buffer;
        // Fields not assigned below stay zero instead of holding stack contents.
        std::memset(&copy_buffer, 0, sizeof(copy_buffer));
        copy_buffer.size = source.size;
        // The block holds exactly size bytes, and a failed allocation ends the process at the
        // assert below.
        copy_buffer.data = allocate(copy_buffer.size);
        VRCAMERA_ASSERT(copy_buffer.data != nullptr);
        std::memcpy(copy_buffer.data, source.data, copy_buffer.size);
        // From here on the fields still describe the lent buffer, not the block. For a source of
        // size 1000 and capacity 4096 the copy reports 4096 while its block has 1000 bytes, so
        // size is the bound for reading data.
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

}  // namespace

std::vector<qmmf::BufferDescriptor>* VRCamera::copyBufferDescriptor(std::vector<qmmf::BufferDescriptor>& buffers) {
    // Blocks from malloc, to be freed by the release overload that takes no pool.
    return copyInto(buffers, [](size_t size) { return std::malloc(size); });
}

std::vector<qmmf::BufferDescriptor>* VRCamera::copyBufferDescriptor(std::vector<qmmf::BufferDescriptor>& buffers,
                                                                    qmmf::recorder::PayloadPool& pool) {
    // Each block belongs to this pool and has to go back to the same one.
    return copyInto(buffers, [&pool](size_t size) { return pool.take(size); });
}

void VRCamera::releaseBufferDescriptor(std::vector<qmmf::BufferDescriptor>* copy_buffers) {
    VRCAMERA_ASSERT(copy_buffers != nullptr);
    for (qmmf::BufferDescriptor& copy_buffer : *copy_buffers) {
        // A null data pointer is harmless here, since free ignores it.
        std::free(copy_buffer.data);
        copy_buffer.data = nullptr;
    }
    delete copy_buffers;
}

void VRCamera::releaseBufferDescriptor(std::vector<qmmf::BufferDescriptor>* copy_buffers,
                                       qmmf::recorder::PayloadPool& pool) {
    VRCAMERA_ASSERT(copy_buffers != nullptr);
    // A copy handed on without a second copy has no block left here.
    for (qmmf::BufferDescriptor& copy_buffer : *copy_buffers) {
        pool.giveBack(copy_buffer.data);
        copy_buffer.data = nullptr;
    }
    delete copy_buffers;
}

const std::shared_ptr<qmmf::recorder::PayloadPool>& VRCamera::payloadPoolOf(uint32_t track_id) const {
    // Static because the function returns a reference: the empty pointer for an unknown track must
    // outlive the call. Callers read an empty pool as plain malloc and free.
    static const std::shared_ptr<qmmf::recorder::PayloadPool> kNone;
    switch (track_id) {
        case kRecordTrackId: return mRecordPayloadPool;
        case kPreviewTrackId: return mPreviewPayloadPool;
        case kLiveVideoTrackId: return mLiveVideoPayloadPool;
        case kLiveAudioTrackId: return mLiveAudioPayloadPool;
        default: return kNone;
    }
}

void VRCamera::postRecordCopy(qmmf::recorder::QmmfVideoSource& source, qmmf::BufferDescriptor& copy,
                              qmmf::recorder::MetaData& meta,
                              const std::shared_ptr<qmmf::recorder::PayloadPool>& pool) {
    // The pool travels with the copy so that the source knows where the block came from.
    if (pool) {
        source.postPooledData(&copy, &meta, qmmf::recorder::FillMetaDataCb(), pool);
    } else {
        source.postData(&copy, &meta, qmmf::recorder::FillMetaDataCb());
    }
}

void VRCamera::deliverTrackBuffers(uint32_t ownTrackId, uint32_t track_id, const BufferCallback& callback,
                                   std::vector<qmmf::BufferDescriptor>& buffers,
                                   std::vector<qmmf::recorder::MetaData>& meta_buffers) {
    // A delivery for another track than the handler's own is a broken invariant and aborts the
    // process.
    VRCAMERA_ASSERT_TEXT(track_id == ownTrackId, "0");
    handOutCopies(
        ownTrackId, static_cast<bool>(callback),
        [&callback](qmmf::BufferDescriptor& copy, qmmf::recorder::MetaData& meta,
                    const std::shared_ptr<qmmf::recorder::PayloadPool>&) {
            // The slot may have been emptied since the copy was made.
            if (callback) callback(copy, meta);
        },
        buffers, meta_buffers);
}

// The order is fixed: copy, return the lent buffers, run the consumer, release the copies. A slow
// consumer therefore holds up only copies, not the recorder's own buffers, and it must not keep a
// pointer to a block it has not taken over, because the release follows at once.
void VRCamera::handOutCopies(uint32_t track_id, bool copy, const CopyConsumer& consumer,
                             std::vector<qmmf::BufferDescriptor>& buffers,
                             std::vector<qmmf::recorder::MetaData>& meta_buffers) {
    std::vector<qmmf::BufferDescriptor>* copy_buffers = nullptr;
    // Each copy's source index, and so its metadata record; taken before the
    // buffers go back, since the recorder may do what it likes with the list.
    std::vector<size_t> origins;
    const std::shared_ptr<qmmf::recorder::PayloadPool>& pool = payloadPoolOf(track_id);
    if (copy) {
        copy_buffers = pool ? copyBufferDescriptor(buffers, *pool) : copyBufferDescriptor(buffers);
        // Uses the same two checks as copyInto, so entry i belongs to copy i. If the second of
        // three buffers is empty, there are two copies and origins is {0, 2}: the second copy goes
        // out with metadata record 2, not 1.
        origins = copiedBufferIndices(buffers);
    }

    // The whole list goes back, including buffers that were skipped or never copied. A failure is
    // counted but does not hold back the copies, which no longer depend on the lent memory.
    const android::status_t returned = mRecorder.ReturnTrackBuffer(mSessionId, track_id, buffers);
    if (returned != android::OK) countFailure(__PRETTY_FUNCTION__, "ReturnTrackBuffer", returned);

    if (copy_buffers && consumer) {
        for (size_t i = 0; i < copy_buffers->size(); ++i) {
            const size_t origin = origins[i];
            if (origin < meta_buffers.size()) {
                consumer((*copy_buffers)[i], meta_buffers[origin], pool);
            } else {
                // A delivery with fewer metadata records than buffers: the
                // payload still goes out, beside an empty record.
                __android_log_print(ANDROID_LOG_WARN, nullptr,
                                    "%s: track %u buffer %zu has no metadata record (%zu delivered)",
                                    __PRETTY_FUNCTION__, track_id, origin, meta_buffers.size());
                qmmf::recorder::MetaData none;
                std::memset(&none, 0, sizeof(none));
                consumer((*copy_buffers)[i], none, pool);
            }
        }
    }
    if (copy_buffers) {
        // Must make the same choice as the copying above, since pool blocks and malloc blocks are
        // released differently. This also runs when the consumer is empty.
        if (pool) {
            releaseBufferDescriptor(copy_buffers, *pool);
        } else {
            releaseBufferDescriptor(copy_buffers);
        }
    }
}

qmmf::recorder::TrackCb VRCamera::makeTrackCb(
    void (VRCamera::*handler)(uint32_t, std::vector<qmmf::BufferDescriptor>&, std::vector<qmmf::recorder::MetaData>&),
    bool withEventCallback) {
    qmmf::recorder::TrackCb cb;
    // The callback captures the bare object pointer, so it must not run once the object is gone;
    // the destructor calls StopCallbacks before the members go. The vectors arrive by value, and
    // the handler works on this call's own lists.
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
    // The member itself is passed, not a copy, which lets the check before each call notice a
    // callback cleared during the delivery.
    deliverTrackBuffers(kPreviewTrackId, track_id, mPreviewCallback, buffers, meta_buffers);
}

void VRCamera::LiveStreamVideoBufferCallbackHandler(uint32_t track_id, std::vector<qmmf::BufferDescriptor>& buffers,
                                                    std::vector<qmmf::recorder::MetaData>& meta_buffers) {
    deliverTrackBuffers(kLiveVideoTrackId, track_id, mLiveVideoCallback, buffers, meta_buffers);
}

void VRCamera::LiveStreamAudioBufferCallbackHandler(uint32_t track_id, std::vector<qmmf::BufferDescriptor>& buffers,
                                                    std::vector<qmmf::recorder::MetaData>& meta_buffers) {
    // Audio takes the same path as video; only the track id, and with it the pool, and the
    // callback differ.
    deliverTrackBuffers(kLiveAudioTrackId, track_id, mLiveAudioCallback, buffers, meta_buffers);
}

}  // namespace camera
}  // namespace tovrel
