// The MP4 writer reading what scripted sources hand it: H.264 or HEVC video,
// AAC audio and camera motion samples, codec configuration and frames made
// of the input, written to a memory file through the public writer API.
//
// Input: a track mask, the formats, then records of (track, flags, time,
// payload) until the input ends.
#include <media/stagefright/MPEG4Writer.h>
#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FuzzInput.h"

namespace {

using android::MediaBuffer;
using android::MetaData;
using android::sp;
using android::status_t;

// One sample as a source will hand it out. The decoding time counts only when hasDecodingTime is
// set.
struct Record {
    std::vector<uint8_t> payload;
    bool codecConfig;
    bool sync;
    int64_t timeUs;
    bool hasDecodingTime;
    int64_t decodingTimeUs = 0;
};

// Hands out its records in order, then the end of the stream.
class ScriptedSource : public android::MediaSource {
public:
    explicit ScriptedSource(sp<MetaData> format) : mFormat(std::move(format)) {}
    // Takes no lock, so all records must be added before the writer starts reading.
    void add(Record r) { mRecords.push_back(std::move(r)); }

    status_t start(MetaData*) override { return android::OK; }
    // Ends the stream early: reads after this report the end even when records are left. The lock
    // is shared with read(), which may run on another thread.
    status_t stop() override {
        std::lock_guard<std::mutex> l(mLock);
        mStopped = true;
        return android::OK;
    }
    sp<MetaData> getFormat() override { return mFormat; }
    status_t read(MediaBuffer** out, const ReadOptions*) override {
        std::lock_guard<std::mutex> l(mLock);
        // The position only moves forward and start() does not reset it, so a record is handed out
        // at most once.
        if (mStopped || mNext >= mRecords.size()) return android::ERROR_END_OF_STREAM;
        const Record& r = mRecords[mNext++];
        auto* b = new MediaBuffer(r.payload.size());
        // An empty payload may have a null data pointer, which memcpy must not be given.
        if (!r.payload.empty()) std::memcpy(b->data(), r.payload.data(), r.payload.size());
        b->set_range(0, r.payload.size());
        b->meta_data()->setInt64(android::kKeyTime, r.timeUs);
        if (r.codecConfig) b->meta_data()->setInt32(android::kKeyIsCodecConfig, 1);
        if (r.sync) b->meta_data()->setInt32(android::kKeyIsSyncFrame, 1);
        if (r.hasDecodingTime) b->meta_data()->setInt64(android::kKeyDecodingTime, r.decodingTimeUs);
        *out = b;
        return android::OK;
    }

private:
    sp<MetaData> mFormat;
    std::vector<Record> mRecords;
    std::mutex mLock;
    size_t mNext = 0;
    bool mStopped = false;
};

// The script's own clock arithmetic wraps; only the writer's is under test.
int64_t wrappingAdd(int64_t a, int64_t b) {
    // Added as unsigned numbers because signed overflow is undefined. The largest int64 plus 1000
    // becomes the smallest plus 999.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The caller makes sure that four bytes are there. The first byte is widened before the shift,
// since a plain int could overflow at 24 bits.
uint32_t be32(const std::vector<uint8_t>& d, size_t at) {
    return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// A file the writer calls complete: top-level boxes that cover it exactly,
// starting with 'ftyp' and holding one 'moov'.
void checkBoxes(int fd) {
    const off_t size = lseek(fd, 0, SEEK_END);
    FUZZ_CHECK(size > 0);
    std::vector<uint8_t> d(static_cast<size_t>(size));
    FUZZ_CHECK(pread(fd, d.data(), d.size(), 0) == size);
    size_t pos = 0;
    int moov = 0;
    bool first = true;
    while (pos < d.size()) {
        FUZZ_CHECK(pos + 8 <= d.size());
        uint64_t len = be32(d, pos);
        const uint32_t type = be32(d, pos + 4);
        // A length of 1 means that the real length is a 64-bit number after the type, so the
        // header is 16 bytes.
        if (len == 1) {
            FUZZ_CHECK(pos + 16 <= d.size());
            len = (uint64_t{be32(d, pos + 8)} << 32) | be32(d, pos + 12);
        }
        // The lower bound keeps the walk moving and also refuses length 0. Comparing with what is
        // left, not adding to pos, avoids overflow with a huge 64-bit length.
        FUZZ_CHECK(len >= 8 && len <= d.size() - pos);
        if (first) FUZZ_CHECK(type == android::FOURCC('f', 't', 'y', 'p'));
        if (type == android::FOURCC('m', 'o', 'o', 'v')) ++moov;
        first = false;
        pos += len;
    }
    FUZZ_CHECK(moov == 1);
}

sp<MetaData> videoFormat(fuzz::FuzzInput& in, bool hevc) {
    sp<MetaData> f = new MetaData();
    f->setCString(android::kKeyMIMEType, hevc ? android::MEDIA_MIMETYPE_VIDEO_HEVC : android::MEDIA_MIMETYPE_VIDEO_AVC);
    // Read as signed 16 bits, so 0xFFFF becomes -1 and the writer also meets zero and negative
    // sizes.
    f->setInt32(android::kKeyWidth, static_cast<int16_t>(in.take<uint16_t>()));
    f->setInt32(android::kKeyHeight, static_cast<int16_t>(in.take<uint16_t>()));
    f->setInt32(android::kKeyFrameRate, in.byte());
    return f;
}

sp<MetaData> audioFormat(fuzz::FuzzInput& in) {
    // The last two rates, 0 and -1, are no usable rates and are there to try the writer's handling
    // of them.
    static const int32_t kRates[] = {48000, 44100, 16000, 8000, 96000, 7350, 0, -1};
    sp<MetaData> f = new MetaData();
    f->setCString(android::kKeyMIMEType, android::MEDIA_MIMETYPE_AUDIO_AAC);
    const uint8_t r = in.byte();
    // Any rate at all past the table, the writer's refusals included.
    f->setInt32(android::kKeySampleRate, r < 8 ? kRates[r] : static_cast<int32_t>(in.take<uint32_t>()));
    f->setInt32(android::kKeyChannelCount, in.byte() % 12);
    return f;
}

sp<MetaData> motionFormat() {
    sp<MetaData> f = new MetaData();
    f->setCString(android::kKeyMIMEType, android::MEDIA_MIMETYPE_IMU_CAMM);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const uint8_t mask = in.byte();
    std::vector<sp<ScriptedSource>> sources;
    // Bits 1, 4 and 8 ask for video, audio and motion, and bit 2 makes the video HEVC. When none
    // of the three is set a video track is added anyway, so a mask of 2 gives HEVC alone. The
    // modulo by sources.size() below relies on this.
    if ((mask & 1) || (mask & 0x0D) == 0) sources.push_back(new ScriptedSource(videoFormat(in, mask & 2)));
    if (mask & 4) sources.push_back(new ScriptedSource(audioFormat(in)));
    if (mask & 8) sources.push_back(new ScriptedSource(motionFormat()));
    const bool offsets64 = mask & 0x10;
    const int64_t startTimeUs = (mask & 0x20) ? in.take<int64_t>() : 0;

    // One running time per track, so a jump on one track does not move the others.
    std::vector<int64_t> clocks(sources.size(), 0);
    for (int n = 0; n < 256 && !in.empty(); ++n) {
        const size_t track = in.byte() % sources.size();
        const uint8_t flags = in.byte();
        Record r;
        r.codecConfig = flags & 1;
        r.sync = flags & 2;
        // Times step forward in whole milliseconds, or jump anywhere.
        if (flags & 4) {
            clocks[track] = in.take<int64_t>();
        } else {
            // A byte of 33 moves the track on by 33000 microseconds; 0 repeats the previous time.
            clocks[track] = wrappingAdd(clocks[track], int64_t{in.byte()} * 1000);
        }
        r.timeUs = clocks[track];
        r.hasDecodingTime = flags & 8;
        if (r.hasDecodingTime) {
            // Either any value, or 0 to 255 ms before the sample's own time. Flag 16 has no effect
            // without flag 8.
            r.decodingTimeUs = (flags & 16) ? in.take<int64_t>() : wrappingAdd(r.timeUs, -int64_t{in.byte()} * 1000);
        }
        // The long form reads a two-byte count and caps it at 4096, the short form reads one byte.
        r.payload = (flags & 32) ? in.bytes(4096) : in.bytes(255);
        sources[track]->add(std::move(r));
    }

    const int fd = memfd_create("mp4", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    {
        // The inner block drops this reference to the writer before the descriptor is closed.
        sp<android::MPEG4Writer> writer = new android::MPEG4Writer(fd);
        bool added = false;
        // addSource() stands left of the || so that each source is offered even after one was
        // accepted.
        for (const auto& s : sources) added = writer->addSource(s) == android::OK || added;
        sp<MetaData> params = new MetaData();
        params->setInt64(android::kKeyTime, startTimeUs);
        if (offsets64) params->setInt32(android::kKey64BitFileOffset, 1);
        const status_t started = writer->start(params.get());
        if (started == android::OK) {
            // Let every reader take all its records before the stop.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The deadline only ends the wait and is no finding in itself; the writer is then
            // stopped with whatever it has read.
            while (!writer->reachedEOS() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        // Stop is called even after a refused start, to run that path too.
        const status_t stopped = writer->stop();
        // Refusals are allowed results. The file must be well formed only when a track was
        // accepted and both start and stop reported success.
        if (added && started == android::OK && stopped == android::OK) checkBoxes(fd);
    }
    close(fd);
    return 0;
}
