// Lent track buffers: copied, given back before anything else, handed on to
// the application, freed.
#include <log/log_capture.h>
#include <media/QmmfMediaSource.h>
#include <media/stagefright/MediaErrors.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "StreamsFixture.h"

namespace vrtest {
namespace {

using qmmf::BufferDescriptor;
using qmmf::recorder::MetaData;

// What one application callback saw, taken during the call.
struct Seen {
    // Only the descriptor's fields, with data kept as an address to compare. The payload itself is
    // taken into bytes during the call, so no check depends on how long the copy's block lives.
    BufferDescriptor copy;
    std::vector<uint8_t> bytes;
    MetaData meta;
    std::thread::id thread;
    // With the next field this records the order of events: a count of 1 and nothing outstanding
    // inside the callback mean that the give-back had already happened when the application was
    // called.
    size_t returnCallsSoFar;
    size_t outstandingSoFar;
};

// Collects what the callbacks saw in seen. Tests deliver either through the service, which calls
// from its track thread, or by calling a handler directly, which runs the callback on the test's
// own thread.
class BufferCopyTest : public StreamsFixture {
protected:
    // The callback holds this, so it may be used only while the fixture lives. It samples the
    // service's counters during the call, because afterwards they could no longer tell which came
    // first.
    tovrel::camera::BufferCallback recorder() {
        return [this](BufferDescriptor& copy, MetaData& meta) {
            Seen s;
            s.copy = copy;
            const auto* p = static_cast<const uint8_t*>(copy.data);
            // Reads size bytes from the copy, so a copy shorter than its descriptor claims would
            // be overrun here.
            s.bytes.assign(p, p + copy.size);
            s.meta = meta;
            s.thread = std::this_thread::get_id();
            s.returnCallsSoFar = service->count("ReturnTrackBuffer");
            s.outstandingSoFar = service->outstandingBuffers();
            seen.push_back(std::move(s));
        };
    }

    std::vector<Seen> seen;  // written on the service's track thread, read after the delivery returned
};

// One way to alter a lent descriptor and whether the callback should still see it.
struct DeliveryCase {
    const char* name;
    std::function<void(BufferDescriptor&)> spoil;  // applied to the lent descriptor as delivered
    bool handedOn;
};

// Sends the thirteen cases as one delivery, so it also shows that a skipped buffer neither stops
// the batch nor shifts the metadata of those after it. Six are handed on, seven are not.
TEST_F(BufferCopyTest, EachUsableBufferReachesTheCallbackWithItsOwnMetadataAfterAllAreBack) {
    startCamera();
    camera->setPreviewCallback(recorder());
    ASSERT_EQ(camera->startPreview(1920, 960), android::OK);
    // The counts below start from zero after this.
    service->clearCalls();

    // Worked numbers for the capacity rows: case 9 has 964 bytes and offset capacity - 963, so its
    // end lies one past the capacity. Case 10 has 1064 bytes and offset 4294967295; a 32-bit sum
    // would wrap to 1063 and could pass, so the sum has to be formed in a wider type.
    const std::vector<DeliveryCase> cases = {
        {"usable", [](BufferDescriptor&) {}, true},
        {"size 0", [](BufferDescriptor& d) { d.size = 0; }, false},
        {"null data", [](BufferDescriptor& d) { d.data = nullptr; }, false},
        {"all-ones data", [](BufferDescriptor& d) { d.data = reinterpret_cast<void*>(~uintptr_t{0}); }, false},
        {"negative descriptor", [](BufferDescriptor& d) { d.fd = -1; }, false},
        {"descriptor 0", [](BufferDescriptor& d) { d.fd = 0; }, true},
        // The offset is copied as a field; the payload starts at data.
        {"with offset", [](BufferDescriptor& d) { d.offset = 16; }, true},
        // Sizes from the service are checked against the capacity.
        {"filling its capacity", [](BufferDescriptor& d) { d.offset = d.capacity - d.size; }, true},
        {"size over capacity", [](BufferDescriptor& d) { d.capacity = d.size - 1; }, false},
        {"offset + size over capacity", [](BufferDescriptor& d) { d.offset = d.capacity - d.size + 1; }, false},
        {"offset + size past 2^32", [](BufferDescriptor& d) { d.offset = 0xFFFFFFFFu; }, false},
        // A service that does not fill in the capacity: nothing to check against.
        {"capacity not set", [](BufferDescriptor& d) { d.capacity = 0; }, true},
        {"capacity not set, with offset", [](BufferDescriptor& d) {
             d.capacity = 0;
             d.offset = 16;
         }, true},
    };

    android::log::LogCapture log;
    std::vector<BufferDescriptor> delivered;
    std::vector<MetaData> metas;
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Length and fill both depend on i, so bytes that arrive under the wrong case differ in
        // both: case 3 has 364 bytes.
        payloads.push_back(payloadBytes(64 + i * 100, static_cast<uint8_t>(i)));
        // Timestamp and flag vary as well, which makes a field that was not copied visible: case 3
        // carries 1003 and 4.
        BufferDescriptor d = service->lendBuffer(payloads.back(), 1000 + i, static_cast<uint32_t>(i % 2 ? 4 : 0));
        cases[i].spoil(d);
        // Stored after the change, since the expectations below are about the descriptor as the
        // camera received it.
        delivered.push_back(d);
        metas.push_back(metaNumbered(static_cast<uint32_t>(i)));
    }
    // Returns once the track thread has finished with the delivery; only then may seen be read
    // without a lock.
    service->deliverTrackBuffersAndWait(2, delivered, metas);

    // Everything went back in one call, in delivery order, before the first callback.
    const auto returns = service->calls("ReturnTrackBuffer");
    // Fatal, because returns[0] is used from here on.
    ASSERT_EQ(returns.size(), 1u);
    EXPECT_EQ(returns[0].session_id, kSessionId);
    EXPECT_EQ(returns[0].track_id, 2u);
    ASSERT_EQ(returns[0].buffers.size(), delivered.size());
    // The unusable buffers are on the list too, with the data pointer they came with, null or
    // all-ones included. What goes back is the lent descriptor, not the copy.
    for (size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(returns[0].buffers[i].buf_id, delivered[i].buf_id);
        EXPECT_EQ(returns[0].buffers[i].data, delivered[i].data);
    }
    EXPECT_EQ(service->outstandingBuffers(), 0u);

    // Index into seen, which holds only the cases handed on. Case 5 is therefore seen[1], yet its
    // frame number must be 5.
    size_t next = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (!cases[i].handedOn) continue;
        ASSERT_LT(next, seen.size());
        const Seen& s = seen[next++];
        const BufferDescriptor& src = delivered[i];
        EXPECT_EQ(s.meta.frame_number, i);
        EXPECT_EQ(s.meta.camera_id, 100 + i);
        // A different address is the proof of a copy; the other fields must be equal.
        EXPECT_NE(s.copy.data, src.data);
        EXPECT_EQ(s.copy.size, src.size);
        EXPECT_EQ(s.copy.fd, src.fd);
        EXPECT_EQ(s.copy.buf_id, src.buf_id);
        EXPECT_EQ(s.copy.capacity, src.capacity);
        EXPECT_EQ(s.copy.offset, src.offset);
        EXPECT_EQ(s.copy.timestamp, src.timestamp);
        EXPECT_EQ(s.copy.flag, src.flag);
        EXPECT_EQ(s.bytes, payloads[i]);
        EXPECT_EQ(s.returnCallsSoFar, 1u);
        EXPECT_EQ(s.outstandingSoFar, 0u);
        EXPECT_EQ(s.thread, service->trackThreadId());
    }
    // No callback beyond the expected six.
    EXPECT_EQ(seen.size(), next);
    // The three are "size over capacity", "offset + size over capacity" and "offset + size past
    // 2^32". The other unusable buffers do not produce this message.
    EXPECT_EQ(log.countContaining("exceeds its capacity"), 3u);
}

// Forty deliveries, one at a time, each finished before the next, so one block at a time is
// enough. The first allocates, the next 19 fit into it, the first of 1536 KiB needs a larger one,
// and the last 19 fit into that: 2 allocations and 38 reuses.
TEST_F(BufferCopyTest, SteadyDeliveriesReuseOnePayloadBlockAndALargerBufferGetsALargerOne) {
    startCamera();
    camera->setPreviewCallback(recorder());
    ASSERT_EQ(camera->startPreview(1920, 960), android::OK);
    size_t bytesOk = 0;
    const size_t sizes[] = {190 * 1024, 150 * 1024, 1536 * 1024, 190 * 1024};
    for (size_t round = 0; round < 4; ++round) {
        for (int i = 0; i < 10; ++i) {
            seen.clear();
            // Sizes shrink by 64 bytes within a round, so the first buffer of a round is its
            // largest and the only one that can force an allocation.
            const auto bytes = payloadBytes(sizes[round] - static_cast<size_t>(i) * 64, static_cast<uint8_t>(i));
            service->deliverTrackBuffersAndWait(2, {service->lendBuffer(bytes, 1000 + i)}, {metaNumbered(0)});
            ASSERT_EQ(seen.size(), 1u);
            bytesOk += seen[0].bytes == bytes;
        }
    }
    EXPECT_EQ(bytesOk, 40u);
    const auto stats = peer->payloadPoolStats(2);
    EXPECT_EQ(stats.allocations, 2u) << "one block, then one for the larger key frame";
    EXPECT_EQ(stats.reuses, 38u);
    // The larger block has taken the smaller one's place instead of joining it.
    EXPECT_EQ(stats.pooled, 1u);
    EXPECT_GE(stats.blockSize, 1536u * 1024);
}

// Follows record frames from the recorder's buffer to the reader of the video source in three
// phases: a reader that holds on to everything, one that keeps up, and a source stopped with a
// frame still queued.
TEST_F(BufferCopyTest, RecordCopiesReachTheVideoSourceInTheirPooledBlocksWithinThePoolsBound) {
    startCamera();
    qmmf::recorder::VideoTrackCreateParam params{};
    params.width = 3840;
    params.height = 1920;
    params.frame_rate = 30;
    params.format = qmmf::VideoFormat::kAVC;
    android::sp<qmmf::recorder::QmmfVideoSource> source;
    ASSERT_EQ(camera->CreateRecordVideoTrack(params, nullptr, &source), android::OK);
    ASSERT_NE(source, nullptr);
    source->start(nullptr);

    // The reader keeps every buffer (a writer far behind): the pool keeps
    // its bound, the rest are copies outside it.
    const size_t kept = qmmf::recorder::PayloadPool::kDefaultMaxBlocks + 4;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<android::MediaBuffer*> read;
    // Each delivery is finished before its read, so a frame is already queued when read asks for
    // it. Nothing is released in this loop, which uses up the pool and leaves the last four frames
    // to blocks outside it.
    for (size_t i = 0; i < kept; ++i) {
        sent.push_back(payloadBytes(4096 + i, static_cast<uint8_t>(i)));
        service->deliverTrackBuffersAndWait(1, {service->lendBuffer(sent.back(), 1000000 + 33333 * i)},
                                            {metaNumbered(static_cast<uint32_t>(i))});
        android::MediaBuffer* b = nullptr;
        ASSERT_EQ(source->read(&b), android::OK);
        read.push_back(b);
    }
    auto stats = peer->payloadPoolStats(1);
    EXPECT_EQ(stats.pooled, qmmf::recorder::PayloadPool::kDefaultMaxBlocks);
    EXPECT_EQ(stats.unpooled, 4u);
    // Compared only after the last delivery: had a block been used again while the reader held it,
    // an earlier frame would now show later bytes. The release is what sends a block back to the
    // pool.
    for (size_t i = 0; i < kept; ++i) {
        ASSERT_EQ(read[i]->range_length(), sent[i].size());
        EXPECT_EQ(std::memcmp(read[i]->data(), sent[i].data(), sent[i].size()), 0) << i;
        read[i]->release();
    }
    // These figures are also the baseline for the next phase, which must not raise the number of
    // allocations.
    stats = peer->payloadPoolStats(1);
    EXPECT_EQ(stats.idle, stats.pooled) << "every block back once the reader released it";

    // In the steady state the frames travel in the pool's blocks.
    for (size_t i = 0; i < 20; ++i) {
        // Each frame is released before the next arrives, so an idle block is there each time.
        service->deliverTrackBuffersAndWait(1, {service->lendBuffer(sent[i % kept], 2000000 + 33333 * i)},
                                            {metaNumbered(0)});
        android::MediaBuffer* b = nullptr;
        ASSERT_EQ(source->read(&b), android::OK);
        EXPECT_EQ(std::memcmp(b->data(), sent[i % kept].data(), sent[i % kept].size()), 0);
        b->release();
    }
    EXPECT_EQ(peer->payloadPoolStats(1).allocations, stats.allocations);
    // The writer stops while a frame is queued, and the recorder goes on
    // delivering (its session failed to stop): the queued frame still
    // reaches the reader, the later ones are refused and their blocks given
    // back at once.
    service->deliverTrackBuffersAndWait(1, {service->lendBuffer(sent[0], 3000000)}, {metaNumbered(0)});
    // The stop comes after one frame was queued and before three more are delivered. Those carry
    // other bytes than the queued one, so a late frame slipping through would fail the comparison
    // below.
    source->stop();
    for (int i = 0; i < 3; ++i) {
        service->deliverTrackBuffersAndWait(1, {service->lendBuffer(sent[1], 3100000 + 33333 * i)}, {metaNumbered(0)});
    }
    android::MediaBuffer* b = nullptr;
    ASSERT_EQ(source->read(&b), android::OK);
    EXPECT_EQ(std::memcmp(b->data(), sent[0].data(), sent[0].size()), 0);
    b->release();
    // Once the queued frame is out, the reader gets the end of the stream and none of the three
    // later frames.
    EXPECT_EQ(source->read(&b), android::ERROR_END_OF_STREAM);
    stats = peer->payloadPoolStats(1);
    // Blocks of refused frames count as idle again although no reader ever released them.
    EXPECT_EQ(stats.idle, stats.pooled);
    EXPECT_EQ(service->outstandingBuffers(), 0u);
}

TEST_F(BufferCopyTest, AnEmptySlotCopiesNothingAndGivesEverythingBack) {
    // Each handler with its own slot empty and the other two set: a buffer
    // claiming far more bytes than its block holds would crash a copy.
    struct HandlerCase {
        uint32_t track;
        // A pointer to member, so that one loop can run the three handlers.
        void (tovrel::camera::VRCamera::*handler)(uint32_t, std::vector<BufferDescriptor>&, std::vector<MetaData>&);
    };
    const HandlerCase handlers[] = {
        {2, &tovrel::camera::VRCamera::PreviewBufferCallbackHandler},
        {5, &tovrel::camera::VRCamera::LiveStreamVideoBufferCallbackHandler},
        {6, &tovrel::camera::VRCamera::LiveStreamAudioBufferCallbackHandler},
    };
    startCamera();
    // Puts a session id in place without starting a session; the give-back must carry it.
    peer->setSessionId(9);
    int calls = 0;
    auto count = [&calls](BufferDescriptor&, MetaData&) { ++calls; };
    for (const auto& h : handlers) {
        SCOPED_TRACE(h.track);
        // Only the slot of the handler under test is empty. The other two count, so calls staying
        // 0 also shows that a handler does not fall back on another slot.
        camera->setPreviewCallback(h.track == 2 ? tovrel::camera::BufferCallback() : count);
        camera->setLiveStreamCallback(h.track == 5 ? tovrel::camera::BufferCallback() : count,
                                      h.track == 6 ? tovrel::camera::BufferCallback() : count);
        service->clearCalls();
        BufferDescriptor d = service->lendBuffer(payloadBytes(16, 1), 5);
        d.size = 1u << 30;
        std::vector<BufferDescriptor> buffers{d};
        std::vector<MetaData> metas{metaNumbered(0)};
        ((*camera).*(h.handler))(h.track, buffers, metas);

        EXPECT_EQ(calls, 0);
        // Comparing the whole list shows that the give-back is the one call made to the recorder.
        EXPECT_EQ(service->ops(), std::vector<std::string>{"ReturnTrackBuffer"});
        const auto returns = service->calls("ReturnTrackBuffer");
        EXPECT_EQ(returns[0].session_id, 9u);
        EXPECT_EQ(returns[0].track_id, h.track);
        EXPECT_EQ(service->outstandingBuffers(), 0u);
    }
}

// An empty delivery is still answered with one give-back, whose list is empty; it is not skipped.
TEST_F(BufferCopyTest, AnEmptyDeliveryGivesBackTheEmptyListAndCallsNothing) {
    startCamera();
    camera->setPreviewCallback(recorder());
    std::vector<BufferDescriptor> buffers;
    std::vector<MetaData> metas;
    camera->PreviewBufferCallbackHandler(2, buffers, metas);
    const auto returns = service->calls("ReturnTrackBuffer");
    ASSERT_EQ(returns.size(), 1u);
    EXPECT_TRUE(returns[0].buffers.empty());
    EXPECT_TRUE(seen.empty());
}

TEST_F(BufferCopyTest, AFailedGiveBackStillHandsTheCopiesOn) {
    startCamera();
    // The give-back comes before the callbacks, so its failure is known by the time they run and
    // must not cost the application its frames.
    service->setStatus("ReturnTrackBuffer", kRecorderFailure);
    camera->setLiveStreamCallback(recorder(), tovrel::camera::BufferCallback());
    const auto bytes = payloadBytes(300, 9);
    std::vector<BufferDescriptor> buffers{service->lendBuffer(bytes, 77)};
    std::vector<MetaData> metas{metaNumbered(3)};
    camera->LiveStreamVideoBufferCallbackHandler(5, buffers, metas);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes, bytes);
    EXPECT_EQ(seen[0].meta.frame_number, 3u);
}

TEST_F(BufferCopyTest, ABufferWithoutItsMetadataRecordGoesOutBesideAnEmptyOne) {
    startCamera();
    android::log::LogCapture log;
    camera->setPreviewCallback(recorder());
    std::vector<BufferDescriptor> buffers{service->lendBuffer(payloadBytes(10, 1), 1),
                                          service->lendBuffer(payloadBytes(20, 2), 2)};
    // One record for two buffers. Pairing is by position: buffer 0 gets frame 5, and buffer 1 gets
    // a record whose fields read zero. The message names the index and the number of records,
    // hence "buffer 1" and "(1 delivered)".
    std::vector<MetaData> metas{metaNumbered(5)};
    camera->PreviewBufferCallbackHandler(2, buffers, metas);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].meta.frame_number, 5u);
    EXPECT_EQ(seen[1].bytes, payloadBytes(20, 2));
    EXPECT_EQ(seen[1].meta.frame_number, 0u);
    EXPECT_EQ(seen[1].meta.camera_id, 0u);
    EXPECT_EQ(service->outstandingBuffers(), 0u);
    EXPECT_EQ(log.countContaining("buffer 1 has no metadata record (1 delivered)"), 1u);
}

// Calls the copying step directly, without starting the camera.
TEST_F(BufferCopyTest, CopyListKeepsDeliveryOrderAndSkipsUnusableBuffers) {
    std::vector<uint8_t> a = payloadBytes(8, 1), b = payloadBytes(12, 2);
    BufferDescriptor first{a.data(), 3, 1, 8, 8, 0, 10, 0};
    // The negative descriptor is what makes this one unusable; its data and size are valid.
    BufferDescriptor skipped{b.data(), -5, 2, 12, 12, 0, 20, 0};
    // Offset 2 and 12 bytes end at 14, within the capacity of 64. The copy must begin at data, not
    // at data plus offset, which the comparison with b checks.
    BufferDescriptor last{b.data(), 4, 3, 12, 64, 2, 30, 2};
    std::vector<BufferDescriptor> buffers{first, skipped, last};

    std::vector<BufferDescriptor>* copies = camera->copyBufferDescriptor(buffers);
    ASSERT_NE(copies, nullptr);
    ASSERT_EQ(copies->size(), 2u);
    EXPECT_EQ((*copies)[0].buf_id, 1u);
    EXPECT_EQ((*copies)[1].buf_id, 3u);
    EXPECT_EQ(std::memcmp((*copies)[1].data, b.data(), 12), 0);
    // The caller owns the returned list and hands it back through this call, the empty list below
    // included.
    camera->releaseBufferDescriptor(copies);

    std::vector<BufferDescriptor> none;
    copies = camera->copyBufferDescriptor(none);
    ASSERT_NE(copies, nullptr);
    EXPECT_TRUE(copies->empty());
    camera->releaseBufferDescriptor(copies);
}

}  // namespace
}  // namespace vrtest
