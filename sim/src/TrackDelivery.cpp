// The delivery side of the tracks: the frames a video track takes from the
// sensor, its encoder loop, the audio track's loop, and the buffers lent to
// the client.
#include <utils/Timers.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "SimLog.h"
#include "SimRecorderInternal.h"
#include "Tone.h"

namespace vrsim {

using Track = SimRecorderService::Track;

namespace {

// Rounds up to whole 4096-byte pages and never returns zero: 0 and 1 give 4096, 4096 stays 4096,
// 4097 gives 8192.
uint32_t roundUpPage(size_t size) { return static_cast<uint32_t>((std::max<size_t>(size, 1) + 4095) & ~size_t(4095)); }

}  // namespace

// A negative descriptor means there is none to close.
Track::~Track() {
    if (fd >= 0) ::close(fd);
}

// The caller holds `lock`. The tens test compares the count before and after, so a batch of any
// size logs at most one line: going from 28 to 29 is silent, from 29 to 31 logs.
void Track::countDropsLocked(uint64_t n, uint32_t frameNumber, const char* why) {
    const uint64_t before = stats.framesDropped;
    stats.framesDropped += n;
    // The first drop and then one line per 30.
    if (before == 0 || before / 30 != stats.framesDropped / 30) {
        simLog(ANDROID_LOG_WARN, kServiceLabel, "offerFrame",
               "track %u of session %u: %s, frame %u dropped (%llu so far)", trackId, sessionId, why, frameNumber,
               static_cast<unsigned long long>(stats.framesDropped));
    }
}

// Thins the sensor's frames to the track's own rate with a running credit: a frame adds `fps`, and
// taking one costs the sensor's rate. With a sensor at 30 and a track at 20 the credit runs 20
// (skip), 40 (take, 10 left), 30 (take, 0 left), so two frames in three are queued, evenly spread.
void Track::offerFrame(const FrameInfo& f) {
    std::lock_guard<std::mutex> l(lock);
    if (!running || stopping || f.timeNs < firstFrameNs) return;
    const int sensorFps = SimRecorderService::kSensorFps;
    // A gap can be measured only once a first frame has been seen; before that `lastFrameNumber`
    // means nothing.
    if (tookFrame && f.frameNumber > lastFrameNumber + 1) {
        // Frames the sensor missed (its clock fell behind) are frames this
        // track lost as well, as many as its own rate would have taken.
        frameCredit += static_cast<double>(f.frameNumber - lastFrameNumber - 1) * fps;
        uint64_t lost = 0;
        while (frameCredit >= sensorFps) {
            frameCredit -= sensorFps;
            ++lost;
        }
        if (lost) countDropsLocked(lost, lastFrameNumber + 1, "sensor behind");
    }
    tookFrame = true;
    // Updated for skipped frames too, otherwise the thinning itself would look like a gap in the
    // sensor's numbers.
    lastFrameNumber = f.frameNumber;
    frameCredit += fps;
    if (frameCredit < sensorFps) return;
    frameCredit -= sensorFps;
    // The credit is already spent here, so a frame that finds the queue full is lost and is not
    // made up for by the next one.
    if (frames.size() >= SimRecorderService::kMaxQueuedFrames) {
        countDropsLocked(1, f.frameNumber, "encoder behind");
        return;
    }
    frames.push_back(f);
    cond.notify_all();
}

// Lends one buffer to the client: the bytes stay in `lent` under the buffer's id until `giveBack`
// erases them, and the descriptor merely points into them. Must be called without `lock`, which it
// takes twice.
void Track::deliver(std::vector<uint8_t> bytes, uint64_t timestamp, uint32_t flags, const MetaData& meta) {
    BufferDescriptor d{};
    d.fd = fd;
    d.buf_id = nextBufferId->fetch_add(1);
    d.size = static_cast<uint32_t>(bytes.size());
    d.offset = 0;
    d.timestamp = timestamp;
    d.flag = flags;
    {
        std::lock_guard<std::mutex> l(lock);
        LentBlock& block = lent[d.buf_id];
        block.bytes = std::move(bytes);
        // The reserve may move the bytes, so the data pointer is read after it. The size stays
        // that of the payload while the capacity grows to whole pages.
        block.bytes.reserve(roundUpPage(block.bytes.size()));
        d.data = block.bytes.data();
        d.capacity = static_cast<uint32_t>(block.bytes.capacity());
        stats.buffersDelivered++;
        stats.bytesDelivered += d.size;
        stats.buffersOutstanding = lent.size();
        stats.lastTimestampUs = timestamp;
    }
    // Called with the lock released, so the client may hand buffers back from inside the callback;
    // `giveBack` takes the same non-recursive mutex. The block is in `lent` by then, so its id is
    // already known.
    if (cb.data_cb) cb.data_cb(trackId, std::vector<BufferDescriptor>{d}, std::vector<MetaData>{meta});
    std::lock_guard<std::mutex> l(lock);
    // Set after the callback has returned, unlike `lastTimestampUs`, which is set before it.
    stats.lastHandedTimestampUs = timestamp;
}

// An unknown id does not stop the rest from being released. `unknownId` ends up with the last
// unknown one and is left alone when all are known; an id listed twice counts as unknown the
// second time.
bool Track::giveBack(const std::vector<BufferDescriptor>& buffers, uint32_t* unknownId) {
    std::lock_guard<std::mutex> l(lock);
    bool ok = true;
    for (const BufferDescriptor& b : buffers) {
        if (lent.erase(b.buf_id) == 0) {
            ok = false;
            *unknownId = b.buf_id;
        }
    }
    stats.buffersOutstanding = lent.size();
    return ok;
}

void Track::reportError(const std::string& what) {
    simLog(ANDROID_LOG_ERROR, kServiceLabel, "track", "track %u of session %u: %s", trackId, sessionId, what.c_str());
    if (cb.event_cb) cb.event_cb(trackId, qmmf::recorder::EventType::kTrackError, nullptr, 0);
}

namespace {

// Holds back one buffer so that the last one of a run can carry the end flag.
class HeldBuffer {
public:
    explicit HeldBuffer(Track& track) : mTrack(track) {}
    // Delivers the buffer held so far and keeps the new one, so delivery runs one buffer behind.
    // Delivery takes the track's lock, so the caller must not hold it.
    void push(std::vector<uint8_t> bytes, uint64_t timestamp, const MetaData& meta, uint32_t flags = 0) {
        release(0);
        mHeld = Pending{std::move(bytes), timestamp, meta, flags};
        mHolding = true;
    }
    // Nothing is delivered, and no end flag sent, if no buffer was ever pushed.
    void finish() { release(qmmf::kFlagEOS); }

private:
    struct Pending {
        std::vector<uint8_t> bytes;
        uint64_t timestamp = 0;
        MetaData meta{};
        uint32_t flags = 0;
    };
    void release(uint32_t extraFlags) {
        if (!mHolding) return;
        // Cleared before delivering, so one held buffer cannot go out twice.
        mHolding = false;
        Pending p = std::move(mHeld);
        mTrack.deliver(std::move(p.bytes), p.timestamp, p.flags | extraFlags, p.meta);
    }
    Track& mTrack;
    Pending mHeld;
    bool mHolding = false;
};

MetaData videoMeta(uint32_t cameraId, const FrameInfo& f, bool key) {
    MetaData m{};
    m.meta_flag = kMetaCameraId | kMetaSensorTimestamp | kMetaExposure | kMetaFrameNumber | kMetaFrameType;
    m.camera_id = cameraId;
    m.sensor_timestamp = f.timeNs;
    m.exposure_time = f.exposureNs;
    m.frame_number = f.frameNumber;
    m.frame_type = key ? qmmf::recorder::kFrameIDR : qmmf::recorder::kFramePFrame;
    return m;
}

MetaData configMeta(uint32_t cameraId) {
    MetaData m{};
    m.meta_flag = kMetaCameraId;
    m.camera_id = cameraId;
    return m;
}

}  // namespace

// Runs until the track is stopping and its queue is empty. `offerFrame` refuses frames once
// `stopping` is set, so the frames still queued are encoded and the loop then ends.
void videoLoop(std::shared_ptr<Track> t) {
    HeldBuffer held(*t);
    bool configSent = false;
    // Packets carry nothing but a pts, so this queue finds the frame whose time and metadata
    // belong to them. Both sides run in rising pts order, which is why looking at the front is
    // enough.
    std::deque<std::pair<int64_t, FrameInfo>> inFlight;  // pts -> frame
    std::vector<EncodedPacket> packets;
    std::string error;
    int64_t pts = 0;
    bool failed = false;

    auto emit = [&](std::vector<EncodedPacket>& out) {
        for (EncodedPacket& p : out) {
            while (!inFlight.empty() && inFlight.front().first < p.pts) inFlight.pop_front();
            if (inFlight.empty() || inFlight.front().first != p.pts) continue;  // no frame of its own
            const FrameInfo f = inFlight.front().second;
            inFlight.pop_front();
            if (!configSent) {
                // The parameter sets come out with the first frame, stamped
                // just before it.
                configSent = true;
                held.push(t->venc->codecConfig(), static_cast<uint64_t>(f.timeNs / 1000 - 1), configMeta(t->cameraId),
                          qmmf::kFlagCodecConfig);
            }
            held.push(std::move(p.data), static_cast<uint64_t>(f.timeNs / 1000), videoMeta(t->cameraId, f, p.key));
        }
        out.clear();
    };

    for (;;) {
        FrameInfo f;
        bool idr = false;
        uint32_t bitrate = 0;
        {
            std::unique_lock<std::mutex> l(t->lock);
            t->cond.wait(l, [&] { return t->stopping || !t->frames.empty(); });
            if (t->frames.empty()) break;
            f = t->frames.front();
            t->frames.pop_front();
            // The request is consumed by the frame taken with it, under the same lock, so it
            // applies to one frame.
            idr = t->forceIdr;
            t->forceIdr = false;
            bitrate = t->bitrate;
            // A failed encoder still takes frames off the queue until stopped; they are lost.
            if (failed) t->countDropsLocked(1, f.frameNumber, "encoder failed");
        }
        if (failed) continue;
        if (t->encodeDelayNs) {
            const int64_t delay = t->encodeDelayNs->load();
            // Slept without the lock, so the sensor can go on queueing frames and a long delay
            // shows up as "encoder behind" drops.
            if (delay > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(delay));
        }
        t->venc->setBitrate(bitrate);
        // Queued before encoding, since the packet may come out of the same call.
        inFlight.emplace_back(pts, f);
        if (!t->venc->encode(*t->pattern, f.look, pts, idr, packets, &error)) {
            failed = true;
            t->reportError(error);
        }
        ++pts;
        if (t->venc->takeConfigChange()) {
            // What the old encoder still gave out precedes the new sets.
            std::vector<EncodedPacket> fresh;
            for (auto it = packets.begin(); it != packets.end();) {
                // `pts` has already moved on, so `pts - 1` is the frame just encoded. If that was
                // 7, a packet with pts 6 comes from the old encoder and goes out first, then the
                // new sets, then packet 7.
                if (it->pts >= pts - 1) {
                    fresh.push_back(std::move(*it));
                    it = packets.erase(it);
                } else {
                    ++it;
                }
            }
            emit(packets);
            held.push(t->venc->codecConfig(), static_cast<uint64_t>(f.timeNs / 1000), configMeta(t->cameraId),
                      qmmf::kFlagCodecConfig);
            packets = std::move(fresh);
        }
        emit(packets);
    }
    // A failed encoder is not flushed, but packets it gave out earlier are still sent and the last
    // buffer gets the end flag.
    if (!failed && !t->venc->flush(packets, &error)) t->reportError(error);
    emit(packets);
    held.finish();
}

void audioLoop(std::shared_ptr<Track> t) {
    AudioEncoder& enc = *t->aenc;
    const int rate = enc.config().sampleRate;
    const int channels = enc.config().channels;
    const int frameSize = enc.frameSize();
    // Two readings of the start: this one stamps the packets, the steady clock one paces the loop.
    const int64_t startNs = systemTime(SYSTEM_TIME_MONOTONIC);
    const auto start = std::chrono::steady_clock::now();
    const int64_t startUs = startNs / 1000;
    if (!enc.codecConfig().empty()) {
        // Stamped like the first packet, which starts before the first
        // sample by the encoder's priming.
        const uint64_t configUs = static_cast<uint64_t>(startUs + enc.firstPts() * 1000000 / rate);
        // Delivered directly rather than held, so it reaches the client at once, before the first
        // block has been heard.
        t->deliver(enc.codecConfig(), configUs, qmmf::kFlagCodecConfig, MetaData{});
    }
    HeldBuffer held(*t);
    Tone tone(rate, channels);
    std::vector<int16_t> pcm;
    std::vector<int64_t> clicks;
    std::vector<AudioPacket> packets;
    std::string error;
    bool failed = false;

    auto emit = [&](std::vector<AudioPacket>& out) {
        for (AudioPacket& p : out) {
            const int64_t us = startUs + p.pts * 1000000 / rate;
            MetaData m{};
            m.meta_flag = kMetaSensorTimestamp;
            m.sensor_timestamp = us * 1000;
            held.push(std::move(p.data), static_cast<uint64_t>(us), m);
        }
        out.clear();
    };

    // The due time is computed from the start and the total sample count, so rounding and late
    // wake-ups do not add up. With 1024-sample blocks at 48000 Hz the first is due after 21.3 ms;
    // a loop that is late finds the time past and catches up without waiting.
    for (int64_t n = 0;; n += frameSize) {
        // A block is there once its last sample has been heard.
        const auto due = start + std::chrono::nanoseconds((n + frameSize) * 1000000000LL / rate);
        {
            std::unique_lock<std::mutex> l(t->lock);
            // True means stopping, and the unfinished block is discarded; a timeout gives false
            // and the block is produced.
            if (t->cond.wait_until(l, due, [&] { return t->stopping; })) break;
        }
        // After a failure the loop keeps its pace until it is stopped, producing nothing.
        if (failed) continue;
        tone.fill(n, frameSize, pcm);
        if (t->flashes) {
            // May wait up to 100 ms for the schedule, without the track's lock. If it is late, the
            // block goes out with the plain tone.
            if (tone.clicksFor(*t->flashes, startNs, n, frameSize, std::chrono::milliseconds(100), &clicks)) {
                tone.addClicks(clicks, startNs, n, frameSize, pcm.data());
            } else {
                simLog(ANDROID_LOG_WARN, kServiceLabel, "audioLoop", "track %u: flash schedule late, block %lld without clicks",
                       t->trackId, static_cast<long long>(n / frameSize));
            }
        }
        if (!enc.encode(pcm.data(), n, packets, &error)) {
            failed = true;
            t->reportError(error);
        }
        emit(packets);
    }
    if (!failed && !enc.flush(packets, &error)) t->reportError(error);
    emit(packets);
    held.finish();
}

}  // namespace vrsim
