#include <sim/SimRecorderService.h>

#include <binder/IServiceManager.h>
#include <camera/CameraMetadata.h>
#include <log/log.h>
#include <utils/Timers.h>

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "AudioEncoder.h"
#include "CapturePayload.h"
#include "SimLog.h"
#include "TestPattern.h"
#include "Tone.h"
#include "VideoEncoder.h"
#include "Worker.h"

namespace vrsim {

using android::CameraMetadata;
using android::sp;
using android::status_t;
using qmmf::BufferDescriptor;
using qmmf::recorder::MetaData;

namespace {

constexpr const char* kLabel = "SimRecorderService";

// Vendor ISO entries of the camera parameters (mode value 2..6 is ISO 100..1600).
constexpr uint32_t kVendorIsoMode = 0x80060000u;
constexpr uint32_t kVendorIsoPriority = 0x80060001u;

// Which parts of a buffer's MetaData record are filled.
constexpr uint32_t kMetaCameraId = 1u << 0;
constexpr uint32_t kMetaSensorTimestamp = 1u << 1;
constexpr uint32_t kMetaExposure = 1u << 2;
constexpr uint32_t kMetaFrameNumber = 1u << 3;
constexpr uint32_t kMetaFrameType = 1u << 4;

constexpr uint32_t kMaxTrackSize = 8192;

int openBufferFd(const char* name) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    return fd;
}

uint32_t roundUpPage(size_t size) { return static_cast<uint32_t>((std::max<size_t>(size, 1) + 4095) & ~size_t(4095)); }

template <typename T>
bool findFirst(const CameraMetadata& meta, uint32_t tag, T* out);

template <>
bool findFirst<uint8_t>(const CameraMetadata& meta, uint32_t tag, uint8_t* out) {
    camera_metadata_ro_entry_t e = meta.find(tag);
    if (e.count == 0 || e.type != TYPE_BYTE) return false;
    *out = e.data.u8[0];
    return true;
}
template <>
bool findFirst<int32_t>(const CameraMetadata& meta, uint32_t tag, int32_t* out) {
    camera_metadata_ro_entry_t e = meta.find(tag);
    if (e.count == 0 || e.type != TYPE_INT32) return false;
    *out = e.data.i32[0];
    return true;
}
template <>
bool findFirst<int64_t>(const CameraMetadata& meta, uint32_t tag, int64_t* out) {
    camera_metadata_ro_entry_t e = meta.find(tag);
    if (e.count == 0 || e.type != TYPE_INT64) return false;
    *out = e.data.i64[0];
    return true;
}

void copyEntry(const CameraMetadata& from, uint32_t tag, CameraMetadata& to) {
    camera_metadata_ro_entry_t e = from.find(tag);
    if (e.count > 0) to.update(e);
}

CameraMetadata defaultCameraParams() {
    CameraMetadata m;
    const uint8_t awb = ANDROID_CONTROL_AWB_MODE_AUTO;
    const uint8_t aeMode = ANDROID_CONTROL_AE_MODE_ON;
    const uint8_t antibanding = ANDROID_CONTROL_AE_ANTIBANDING_MODE_AUTO;
    const uint8_t intent = ANDROID_CONTROL_CAPTURE_INTENT_PREVIEW;
    const uint8_t vstab = ANDROID_CONTROL_VIDEO_STABILIZATION_MODE_OFF;
    const uint8_t nr = ANDROID_NOISE_REDUCTION_MODE_FAST;
    const uint8_t fd = ANDROID_STATISTICS_FACE_DETECT_MODE_OFF;
    const uint8_t jpegQuality = 95;
    const int32_t comp = 0;
    const int32_t fps[2] = {30, 30};
    const int32_t array[4] = {0, 0, SimRecorderService::kActiveArrayWidth, SimRecorderService::kActiveArrayHeight};
    const int32_t orientation = 0;
    const int32_t sensitivity = 100;
    const int64_t exposure = 10000000;
    const int64_t frameDuration = SimRecorderService::kFrameDurationNs;
    const float aperture = 2.0f;
    const float focal = 1.88f;
    const int64_t isoMode = 0;
    const int32_t isoPriority = 0;
    m.update(ANDROID_CONTROL_AWB_MODE, &awb, 1);
    m.update(ANDROID_CONTROL_AE_MODE, &aeMode, 1);
    m.update(ANDROID_CONTROL_AE_ANTIBANDING_MODE, &antibanding, 1);
    m.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &comp, 1);
    m.update(ANDROID_CONTROL_AE_TARGET_FPS_RANGE, fps, 2);
    m.update(ANDROID_CONTROL_CAPTURE_INTENT, &intent, 1);
    m.update(ANDROID_CONTROL_VIDEO_STABILIZATION_MODE, &vstab, 1);
    m.update(ANDROID_NOISE_REDUCTION_MODE, &nr, 1);
    m.update(ANDROID_STATISTICS_FACE_DETECT_MODE, &fd, 1);
    m.update(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, array, 4);
    m.update(ANDROID_SCALER_CROP_REGION, array, 4);
    m.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposure, 1);
    m.update(ANDROID_SENSOR_FRAME_DURATION, &frameDuration, 1);
    m.update(ANDROID_SENSOR_SENSITIVITY, &sensitivity, 1);
    m.update(ANDROID_JPEG_QUALITY, &jpegQuality, 1);
    m.update(ANDROID_JPEG_ORIENTATION, &orientation, 1);
    m.update(ANDROID_LENS_APERTURE, &aperture, 1);
    m.update(ANDROID_LENS_FOCAL_LENGTH, &focal, 1);
    m.update(kVendorIsoMode, &isoMode, 1);
    m.update(kVendorIsoPriority, &isoPriority, 1);
    return m;
}

// Exposure of a frame: the manual time when auto exposure is off, otherwise
// a slowly breathing automatic value scaled by the compensation (1/6 EV steps).
int64_t frameExposureNs(const CameraMetadata& params, int64_t timeNs) {
    uint8_t aeMode = ANDROID_CONTROL_AE_MODE_ON;
    findFirst(params, ANDROID_CONTROL_AE_MODE, &aeMode);
    int64_t manual = 0;
    if (aeMode == ANDROID_CONTROL_AE_MODE_OFF && findFirst(params, ANDROID_SENSOR_EXPOSURE_TIME, &manual) &&
        manual > 0) {
        return std::clamp<int64_t>(manual, 100000, SimRecorderService::kFrameDurationNs);
    }
    const double t = static_cast<double>(timeNs) / 1e9;
    double exposure = 8e6 + 2e6 * std::sin(6.283185307179586 * t / 7.0);
    int32_t comp = 0;
    if (findFirst(params, ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &comp)) {
        exposure *= std::pow(2.0, std::clamp(comp, -24, 24) / 6.0);
    }
    return std::clamp<int64_t>(std::llround(exposure), 100000, SimRecorderService::kFrameDurationNs);
}

int32_t frameSensitivity(const CameraMetadata& params) {
    int64_t iso = 0;
    if (findFirst(params, kVendorIsoMode, &iso) && iso >= 2 && iso <= 6) return 100 << (iso - 2);
    return 200;
}

CameraMetadata buildResult(const CameraMetadata& params, int64_t timeNs, int64_t exposureNs, bool still,
                           uint8_t jpegQuality) {
    CameraMetadata r;
    const int64_t skew = SimRecorderService::kRollingShutterSkewNs;
    const int64_t duration = SimRecorderService::kFrameDurationNs;
    const int32_t sensitivity = frameSensitivity(params);
    int32_t comp = 0;
    findFirst(params, ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &comp);
    uint8_t awb = ANDROID_CONTROL_AWB_MODE_AUTO;
    findFirst(params, ANDROID_CONTROL_AWB_MODE, &awb);
    const uint8_t intent =
        still ? ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE : ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_RECORD;
    r.update(ANDROID_SENSOR_TIMESTAMP, &timeNs, 1);
    r.update(ANDROID_SENSOR_ROLLING_SHUTTER_SKEW, &skew, 1);
    r.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposureNs, 1);
    r.update(ANDROID_SENSOR_FRAME_DURATION, &duration, 1);
    r.update(ANDROID_SENSOR_SENSITIVITY, &sensitivity, 1);
    r.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &comp, 1);
    r.update(ANDROID_CONTROL_AWB_MODE, &awb, 1);
    r.update(ANDROID_CONTROL_CAPTURE_INTENT, &intent, 1);
    for (uint32_t tag : {static_cast<uint32_t>(ANDROID_CONTROL_AE_MODE),
                         static_cast<uint32_t>(ANDROID_CONTROL_AE_ANTIBANDING_MODE),
                         static_cast<uint32_t>(ANDROID_CONTROL_VIDEO_STABILIZATION_MODE),
                         static_cast<uint32_t>(ANDROID_NOISE_REDUCTION_MODE),
                         static_cast<uint32_t>(ANDROID_STATISTICS_FACE_DETECT_MODE),
                         static_cast<uint32_t>(ANDROID_SCALER_CROP_REGION),
                         static_cast<uint32_t>(ANDROID_LENS_APERTURE),
                         static_cast<uint32_t>(ANDROID_LENS_FOCAL_LENGTH)}) {
        copyEntry(params, tag, r);
    }
    if (still) {
        copyEntry(params, ANDROID_JPEG_ORIENTATION, r);
        r.update(ANDROID_JPEG_QUALITY, &jpegQuality, 1);
    }
    return r;
}

struct FrameInfo {
    int64_t timeNs = 0;
    int64_t exposureNs = 0;
    uint32_t frameNumber = 0;
};

}  // namespace

// A buffer lent to a client.
struct SimRecorderService::LentBlock {
    std::vector<uint8_t> bytes;
};

struct SimRecorderService::CaptureRequest {
    uint32_t cameraId = 0;
    qmmf::recorder::ImageParam param{};
    uint32_t count = 0;
    qmmf::recorder::ImageCaptureCb cb;
};

struct SimRecorderService::Camera {
    uint32_t id = 0;
    bool multi = false;
    std::vector<uint32_t> members;
    bool configured = false;
    // Guarded by the service lock.
    CameraMetadata params;
    bool started = false;
    qmmf::recorder::CameraResultCb resultCb;
    std::deque<std::pair<std::shared_ptr<CaptureRequest>, uint32_t>> pendingCaptures;
    // The sensor clock.
    std::thread sensor;
    std::mutex wakeLock;
    std::condition_variable wake;
    bool stopRequested = false;
};

struct SimRecorderService::Track {
    uint32_t sessionId = 0;
    uint32_t trackId = 0;
    bool video = true;
    uint32_t cameraId = 0;
    qmmf::recorder::VideoTrackCreateParam vparam{};
    qmmf::recorder::AudioTrackCreateParam aparam{};
    bool hasExtra = false;
    qmmf::recorder::VideoTrackExtraParam extra;
    qmmf::recorder::TrackCb cb;
    int fd = -1;
    std::atomic<uint32_t>* nextBufferId = nullptr;
    double fps = 30.0;

    // Owned by the delivery thread while it runs, by the control side otherwise.
    std::unique_ptr<VideoEncoder> venc;
    std::unique_ptr<AudioEncoder> aenc;
    std::unique_ptr<TestPattern> pattern;

    std::mutex lock;  // everything below
    std::condition_variable cond;
    std::deque<FrameInfo> frames;
    bool running = false;
    bool stopping = false;
    double frameCredit = 0;  // sensor frames are taken at the track's own rate
    int64_t firstFrameNs = 0;  // frames before this sensor time are not taken
    uint32_t bitrate = 0;
    bool forceIdr = false;
    std::map<uint32_t, LentBlock> lent;
    TrackStats stats;
    std::thread thread;

    ~Track() {
        if (fd >= 0) ::close(fd);
    }

    // A sensor frame for a video track; dropped when the encoder lags behind.
    void offerFrame(const FrameInfo& f) {
        std::lock_guard<std::mutex> l(lock);
        if (!running || stopping || f.timeNs < firstFrameNs) return;
        frameCredit += fps;
        if (frameCredit < SimRecorderService::kSensorFps) return;
        frameCredit -= SimRecorderService::kSensorFps;
        if (frames.size() >= SimRecorderService::kMaxQueuedFrames) {
            if (stats.framesDropped++ % 30 == 0) {
                simLog(ANDROID_LOG_WARN, kLabel, "offerFrame",
                       "track %u of session %u: encoder behind, frame %u dropped (%llu so far)", trackId, sessionId,
                       f.frameNumber, static_cast<unsigned long long>(stats.framesDropped));
            }
            return;
        }
        frames.push_back(f);
        cond.notify_all();
    }

    // Lends `bytes` to the client and calls its data callback.
    void deliver(std::vector<uint8_t> bytes, uint64_t timestamp, uint32_t flags, const MetaData& meta) {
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
            block.bytes.reserve(roundUpPage(block.bytes.size()));
            d.data = block.bytes.data();
            d.capacity = static_cast<uint32_t>(block.bytes.capacity());
            stats.buffersDelivered++;
            stats.bytesDelivered += d.size;
            stats.buffersOutstanding = lent.size();
        }
        if (cb.data_cb) cb.data_cb(trackId, std::vector<BufferDescriptor>{d}, std::vector<MetaData>{meta});
    }

    // Frees what the client gave back; false when a buffer was not lent by this track.
    bool giveBack(const std::vector<BufferDescriptor>& buffers, uint32_t* unknownId) {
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

    void reportError(const std::string& what) {
        simLog(ANDROID_LOG_ERROR, kLabel, "track", "track %u of session %u: %s", trackId, sessionId, what.c_str());
        if (cb.event_cb) cb.event_cb(trackId, qmmf::recorder::EventType::kTrackError, nullptr, 0);
    }
};

struct SimRecorderService::Session {
    enum State { kIdle, kStarting, kRunning, kStopping };
    uint32_t id = 0;
    qmmf::recorder::SessionCb cb;
    State state = kIdle;
    std::map<uint32_t, std::shared_ptr<Track>> tracks;
};

namespace {

using Track = SimRecorderService::Track;

// Holds back one buffer so that the last one of a run can carry the end flag.
class HeldBuffer {
public:
    explicit HeldBuffer(Track& track) : mTrack(track) {}
    void push(std::vector<uint8_t> bytes, uint64_t timestamp, const MetaData& meta, uint32_t flags = 0) {
        release(0);
        mHeld = Pending{std::move(bytes), timestamp, meta, flags};
    }
    void finish() { release(qmmf::kFlagEOS); }

private:
    struct Pending {
        std::vector<uint8_t> bytes;
        uint64_t timestamp;
        MetaData meta;
        uint32_t flags;
    };
    void release(uint32_t extraFlags) {
        if (!mHeld) return;
        Pending p = std::move(*mHeld);
        mHeld.reset();
        mTrack.deliver(std::move(p.bytes), p.timestamp, p.flags | extraFlags, p.meta);
    }
    Track& mTrack;
    std::optional<Pending> mHeld;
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

void videoLoop(std::shared_ptr<Track> t) {
    HeldBuffer held(*t);
    bool configSent = false;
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
                MetaData m{};
                m.meta_flag = kMetaCameraId;
                m.camera_id = t->cameraId;
                held.push(t->venc->codecConfig(), static_cast<uint64_t>(f.timeNs / 1000 - 1), m,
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
            idr = t->forceIdr;
            t->forceIdr = false;
            bitrate = t->bitrate;
        }
        if (failed) continue;  // keep taking frames off the queue until stopped
        t->venc->setBitrate(bitrate);
        inFlight.emplace_back(pts, f);
        if (!t->venc->encode(*t->pattern, f.timeNs, pts, idr, packets, &error)) {
            failed = true;
            t->reportError(error);
        }
        ++pts;
        if (t->venc->takeConfigChange()) {
            // What the old encoder still gave out precedes the new sets.
            std::vector<EncodedPacket> fresh;
            for (auto it = packets.begin(); it != packets.end();) {
                if (it->pts >= pts - 1) {
                    fresh.push_back(std::move(*it));
                    it = packets.erase(it);
                } else {
                    ++it;
                }
            }
            emit(packets);
            MetaData m{};
            m.meta_flag = kMetaCameraId;
            m.camera_id = t->cameraId;
            held.push(t->venc->codecConfig(), static_cast<uint64_t>(f.timeNs / 1000), m, qmmf::kFlagCodecConfig);
            packets = std::move(fresh);
        }
        emit(packets);
    }
    if (!failed && !t->venc->flush(packets, &error)) t->reportError(error);
    emit(packets);
    held.finish();
}

void audioLoop(std::shared_ptr<Track> t) {
    AudioEncoder& enc = *t->aenc;
    const int rate = enc.config().sampleRate;
    const int channels = enc.config().channels;
    const int frameSize = enc.frameSize();
    const int64_t startNs = systemTime(SYSTEM_TIME_MONOTONIC);
    const auto start = std::chrono::steady_clock::now();
    const int64_t startUs = startNs / 1000;
    if (!enc.codecConfig().empty()) {
        // Stamped like the first packet, which starts before the first
        // sample by the encoder's priming.
        const uint64_t configUs = static_cast<uint64_t>(startUs + enc.firstPts() * 1000000 / rate);
        t->deliver(enc.codecConfig(), configUs, qmmf::kFlagCodecConfig, MetaData{});
    }
    HeldBuffer held(*t);
    Tone tone(rate, channels);
    std::vector<int16_t> pcm;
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

    for (int64_t n = 0;; n += frameSize) {
        // A block is there once its last sample has been heard.
        const auto due = start + std::chrono::nanoseconds((n + frameSize) * 1000000000LL / rate);
        {
            std::unique_lock<std::mutex> l(t->lock);
            if (t->cond.wait_until(l, due, [&] { return t->stopping; })) break;
        }
        if (failed) continue;
        tone.fill(n, frameSize, pcm);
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

}  // namespace

// ---------------------------------------------------------------------------

sp<SimRecorderService> SimRecorderService::create() { return sp<SimRecorderService>(new SimRecorderService()); }

SimRecorderService::SimRecorderService()
    : mResultWorker(new Worker("sim_result")),
      mCaptureWorker(new Worker("sim_capture")),
      mEventWorker(new Worker("sim_event")) {
    mCaptureFd = openBufferFd("vrsim-capture");
    for (uint32_t id = 0; id < kPhysicalCameraCount; ++id) {
        auto cam = std::make_shared<Camera>();
        cam->id = id;
        cam->params = defaultCameraParams();
        mCameras[id] = cam;
    }
}

SimRecorderService::~SimRecorderService() {
    shutDown("destroyed");
    mResultWorker.reset();
    mCaptureWorker.reset();
    mEventWorker.reset();
    if (mCaptureFd >= 0) ::close(mCaptureFd);
}

status_t SimRecorderService::install() {
    return android::defaultServiceManager()->addService(android::String16(qmmf::recorder::kRecorderServiceName),
                                                        sp<android::IBinder>(this));
}

void SimRecorderService::uninstall() {
    sp<android::IBinder> self = android::defaultServiceManager()->checkService(
        android::String16(qmmf::recorder::kRecorderServiceName));
    if (self.get() == static_cast<android::IBinder*>(this)) {
        android::defaultServiceManager()->removeService(android::String16(qmmf::recorder::kRecorderServiceName));
    }
    shutDown("uninstalled");
    std::map<uint32_t, std::unique_ptr<LentBlock>> pictures;
    {
        std::lock_guard<std::mutex> l(mLock);
        pictures.swap(mLentPictures);
    }
}

void SimRecorderService::shutDown(const char* why) {
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<std::shared_ptr<Camera>> cameras;
    qmmf::recorder::RecorderCb droppedCb;
    {
        std::lock_guard<std::mutex> l(mLock);
        for (auto& kv : mSessions) sessions.push_back(kv.second);
        mSessions.clear();
        for (auto& kv : mCameras) {
            if (kv.second->started) cameras.push_back(kv.second);
        }
        droppedCb = std::move(mRecorderCb);
        mRecorderCb = {};
        mConnected = false;
    }
    for (auto& s : sessions) {
        std::vector<std::shared_ptr<Track>> tracks;
        for (auto& kv : s->tracks) tracks.push_back(kv.second);
        if (s->state == Session::kRunning || s->state == Session::kStopping) {
            simLog(ANDROID_LOG_WARN, kLabel, "shutDown", "session %u still running (%s): stopped", s->id, why);
        }
        stopTracks(tracks);
    }
    for (auto& c : cameras) stopCameraThread(c);
    if (mResultWorker) mResultWorker->drain();
    if (mCaptureWorker) mCaptureWorker->drain();
    if (mEventWorker) mEventWorker->drain();
    // Sessions, tracks and the client's callbacks go here, outside the lock.
}

void SimRecorderService::simulateDeath() {
    qmmf::recorder::EventCallback cb;
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mConnected) cb = mRecorderCb.event_cb;
    }
    if (!cb) {
        simLog(ANDROID_LOG_WARN, kLabel, __func__, "no client connected");
        return;
    }
    simLog(ANDROID_LOG_WARN, kLabel, __func__, "recorder service died");
    mEventWorker->post([cb] { cb(qmmf::recorder::EventType::kServerDied, nullptr, 0); });
    mEventWorker->drain();
}

// --- observation --------------------------------------------------------------

bool SimRecorderService::connected() const {
    std::lock_guard<std::mutex> l(mLock);
    return mConnected;
}

bool SimRecorderService::cameraStarted(uint32_t camera_id) const {
    std::lock_guard<std::mutex> l(mLock);
    auto c = findCameraLocked(camera_id);
    return c && c->started;
}

bool SimRecorderService::sessionRunning(uint32_t session_id) const {
    std::lock_guard<std::mutex> l(mLock);
    auto s = findSessionLocked(session_id);
    return s && s->state == Session::kRunning;
}

bool SimRecorderService::trackStats(uint32_t session_id, uint32_t track_id, TrackStats* stats) const {
    std::shared_ptr<Track> t;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto s = findSessionLocked(session_id);
        if (!s) return false;
        auto it = s->tracks.find(track_id);
        if (it == s->tracks.end()) return false;
        t = it->second;
    }
    std::lock_guard<std::mutex> l(t->lock);
    *stats = t->stats;
    stats->bitrate = t->video ? t->bitrate : t->aparam.bitrate;
    return true;
}

size_t SimRecorderService::outstandingTrackBuffers() const {
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard<std::mutex> l(mLock);
        for (auto& s : mSessions)
            for (auto& t : s.second->tracks) tracks.push_back(t.second);
    }
    size_t n = 0;
    for (auto& t : tracks) {
        std::lock_guard<std::mutex> l(t->lock);
        n += t->lent.size();
    }
    return n;
}

size_t SimRecorderService::outstandingCaptureBuffers() const {
    std::lock_guard<std::mutex> l(mLock);
    return mLentPictures.size();
}

std::shared_ptr<SimRecorderService::Camera> SimRecorderService::findCameraLocked(uint32_t camera_id) const {
    auto it = mCameras.find(camera_id);
    return it == mCameras.end() ? nullptr : it->second;
}

std::shared_ptr<SimRecorderService::Session> SimRecorderService::findSessionLocked(uint32_t session_id) const {
    auto it = mSessions.find(session_id);
    return it == mSessions.end() ? nullptr : it->second;
}

status_t SimRecorderService::cameraLocked(uint32_t camera_id, const char* op, std::shared_ptr<Camera>* out) const {
    std::shared_ptr<Camera> cam = findCameraLocked(camera_id);
    if (!cam) {
        simLog(ANDROID_LOG_ERROR, kLabel, op, "no camera %u", camera_id);
        return android::BAD_VALUE;
    }
    *out = std::move(cam);
    return android::OK;
}

status_t SimRecorderService::sessionInStateLocked(uint32_t session_id, bool wantRunning, const char* op,
                                                  std::shared_ptr<Session>* out) const {
    std::shared_ptr<Session> s = findSessionLocked(session_id);
    if (!s) {
        simLog(ANDROID_LOG_ERROR, kLabel, op, "no session %u", session_id);
        return android::BAD_VALUE;
    }
    if (s->state != (wantRunning ? Session::kRunning : Session::kIdle)) {
        simLog(ANDROID_LOG_ERROR, kLabel, op, wantRunning ? "session %u is not running" : "session %u is running",
               session_id);
        return android::INVALID_OPERATION;
    }
    *out = std::move(s);
    return android::OK;
}

// --- connection -----------------------------------------------------------------

status_t SimRecorderService::Connect(const qmmf::recorder::RecorderCb& cb) {
    qmmf::recorder::RecorderCb old;
    {
        std::lock_guard<std::mutex> l(mLock);
        old = std::move(mRecorderCb);
        if (mConnected) simLog(ANDROID_LOG_DEBUG, kLabel, __func__, "client connected again");
        mRecorderCb = cb;
        mConnected = true;
    }
    return android::OK;
}

status_t SimRecorderService::Disconnect() {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (!mConnected) {
            simLog(ANDROID_LOG_ERROR, kLabel, __func__, "no client is connected");
            return android::INVALID_OPERATION;
        }
    }
    shutDown("client disconnected");
    return android::OK;
}

// --- cameras ---------------------------------------------------------------------

status_t SimRecorderService::CreateMultiCamera(std::vector<uint32_t> camera_ids, uint32_t* multi_camera_id) {
    if (!multi_camera_id) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "no place for the camera id");
        return android::BAD_VALUE;
    }
    std::vector<uint32_t> sorted = camera_ids;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.size() < 2 || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
        sorted.back() >= kPhysicalCameraCount) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__,
               "a combined camera needs two or more distinct physical cameras below %u", kPhysicalCameraCount);
        return android::BAD_VALUE;
    }
    std::lock_guard<std::mutex> l(mLock);
    if (!mConnected) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "no client is connected");
        return android::NO_INIT;
    }
    for (auto& kv : mCameras) {
        if (kv.second->multi && kv.second->members == camera_ids) {
            *multi_camera_id = kv.first;
            return android::OK;
        }
    }
    auto cam = std::make_shared<Camera>();
    cam->id = mNextMultiCameraId++;
    cam->multi = true;
    cam->members = camera_ids;
    cam->params = defaultCameraParams();
    mCameras[cam->id] = cam;
    *multi_camera_id = cam->id;
    return android::OK;
}

status_t SimRecorderService::ConfigureMultiCamera(uint32_t camera_id, qmmf::recorder::MultiCameraConfigType type,
                                                  const void* param, uint32_t param_size) {
    std::lock_guard<std::mutex> l(mLock);
    auto cam = findCameraLocked(camera_id);
    if (!cam || !cam->multi) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "camera %u is not a combined camera", camera_id);
        return android::BAD_VALUE;
    }
    if (type != qmmf::recorder::MultiCameraConfigType::kNone &&
        type != qmmf::recorder::MultiCameraConfigType::kPanoramaStitch) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "unknown configuration type %u", static_cast<unsigned>(type));
        return android::BAD_VALUE;
    }
    if ((param == nullptr) != (param_size == 0)) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "parameter block and its size disagree");
        return android::BAD_VALUE;
    }
    cam->configured = true;
    return android::OK;
}

status_t SimRecorderService::StartCamera(uint32_t camera_id, const qmmf::recorder::CameraStartParam& param,
                                         const qmmf::recorder::CameraResultCb& result_cb) {
    std::lock_guard<std::mutex> l(mLock);
    if (!mConnected) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "no client is connected");
        return android::NO_INIT;
    }
    std::shared_ptr<Camera> cam;
    if (const status_t err = cameraLocked(camera_id, __func__, &cam); err != android::OK) return err;
    if (cam->started) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "camera %u already started", camera_id);
        return android::INVALID_OPERATION;
    }
    // The sensor always runs at its own rate; the start parameters only
    // concern the zero-shutter-lag queue, which this device does not keep.
    cam->started = true;
    cam->resultCb = result_cb;
    {
        std::lock_guard<std::mutex> w(cam->wakeLock);
        cam->stopRequested = false;
    }
    cam->sensor = std::thread(&SimRecorderService::sensorLoop, this, cam);
    return android::OK;
}

void SimRecorderService::stopCameraThread(const std::shared_ptr<Camera>& cam) {
    size_t dropped = 0;
    std::thread sensor;
    qmmf::recorder::CameraResultCb oldCb;
    {
        std::lock_guard<std::mutex> l(mLock);
        cam->started = false;
        dropped = cam->pendingCaptures.size();
        cam->pendingCaptures.clear();
        sensor = std::move(cam->sensor);
    }
    {
        std::lock_guard<std::mutex> w(cam->wakeLock);
        cam->stopRequested = true;
    }
    cam->wake.notify_all();
    if (sensor.joinable()) sensor.join();
    // No result after the stop: wait for those already on their way.
    mResultWorker->drain();
    {
        std::lock_guard<std::mutex> l(mLock);
        oldCb = std::move(cam->resultCb);
        cam->resultCb = nullptr;
    }
    if (dropped) {
        simLog(ANDROID_LOG_WARN, kLabel, "StopCamera", "camera %u stopped with %zu pictures not taken", cam->id,
               dropped);
    }
}

status_t SimRecorderService::StopCamera(uint32_t camera_id) {
    std::shared_ptr<Camera> cam;
    {
        std::lock_guard<std::mutex> l(mLock);
        cam = findCameraLocked(camera_id);
        if (!cam) {
            simLog(ANDROID_LOG_ERROR, kLabel, __func__, "no camera %u", camera_id);
            return android::BAD_VALUE;
        }
        if (!cam->started) {
            simLog(ANDROID_LOG_ERROR, kLabel, __func__, "camera %u is not started", camera_id);
            return android::INVALID_OPERATION;
        }
    }
    stopCameraThread(cam);
    return android::OK;
}

void SimRecorderService::sensorLoop(std::shared_ptr<Camera> cam) {
    const int64_t startNs = systemTime(SYSTEM_TIME_MONOTONIC);
    const auto start = std::chrono::steady_clock::now();
    uint32_t frameNumber = 0;
    for (int64_t n = 0;; ++n) {
        auto due = start + std::chrono::nanoseconds(n * kFrameDurationNs);
        {
            std::unique_lock<std::mutex> w(cam->wakeLock);
            if (cam->wake.wait_until(w, due, [&] { return cam->stopRequested; })) return;
        }
        // A clock that fell behind skips the frames it missed.
        const auto lateNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - due).count();
        if (lateNs >= kFrameDurationNs) n += lateNs / kFrameDurationNs;
        const int64_t timeNs = startNs + n * kFrameDurationNs;

        CameraMetadata params;
        qmmf::recorder::CameraResultCb cb;
        std::shared_ptr<CaptureRequest> request;
        uint32_t pictureIndex = 0;
        std::vector<std::shared_ptr<Track>> tracks;
        {
            std::lock_guard<std::mutex> l(mLock);
            if (!cam->started) return;
            params = cam->params;
            cb = cam->resultCb;
            if (!cam->pendingCaptures.empty()) {
                request = cam->pendingCaptures.front().first;
                pictureIndex = cam->pendingCaptures.front().second;
                cam->pendingCaptures.pop_front();
            }
            for (auto& s : mSessions) {
                if (s.second->state != Session::kRunning) continue;
                for (auto& t : s.second->tracks) {
                    if (t.second->video && t.second->cameraId == cam->id) tracks.push_back(t.second);
                }
            }
        }
        const int64_t exposureNs = frameExposureNs(params, timeNs);
        const bool still = request != nullptr;
        const uint8_t quality = still ? static_cast<uint8_t>(std::min<uint32_t>(100, request->param.quality)) : 0;
        CameraMetadata result = buildResult(params, timeNs, exposureNs, still, quality);
        const uint32_t camId = cam->id;
        mResultWorker->post([this, cb, camId, result = std::move(result)] {
            if (cb) cb(camId, result);
            mResultsDelivered.fetch_add(1);
        });
        FrameInfo info{timeNs, exposureNs, frameNumber};
        for (auto& t : tracks) t->offerFrame(info);
        if (still) {
            mCaptureWorker->post([this, request, pictureIndex, camId, timeNs, exposureNs, frameNumber] {
                deliverPicture(request, pictureIndex, camId, timeNs, exposureNs, frameNumber);
            });
        }
        ++frameNumber;
    }
}

// --- camera parameters -------------------------------------------------------------

status_t SimRecorderService::GetCameraParam(uint32_t camera_id, CameraMetadata& meta) {
    std::lock_guard<std::mutex> l(mLock);
    std::shared_ptr<Camera> cam;
    if (const status_t err = cameraLocked(camera_id, __func__, &cam); err != android::OK) return err;
    meta = cam->params;
    return android::OK;
}

status_t SimRecorderService::SetCameraParam(uint32_t camera_id, const CameraMetadata& meta) {
    std::lock_guard<std::mutex> l(mLock);
    std::shared_ptr<Camera> cam;
    if (const status_t err = cameraLocked(camera_id, __func__, &cam); err != android::OK) return err;
    // Entries of the set replace the current ones; the sensor's own
    // description (its active array) cannot be changed.
    CameraMetadata sensorInfo;
    copyEntry(cam->params, ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, sensorInfo);
    cam->params.append(meta);
    cam->params.append(sensorInfo);
    return android::OK;
}

status_t SimRecorderService::GetDefaultCaptureParam(uint32_t camera_id, CameraMetadata& meta) {
    std::lock_guard<std::mutex> l(mLock);
    std::shared_ptr<Camera> cam;
    if (const status_t err = cameraLocked(camera_id, __func__, &cam); err != android::OK) return err;
    meta = cam->params;
    const uint8_t intent = ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE;
    meta.update(ANDROID_CONTROL_CAPTURE_INTENT, &intent, 1);
    return android::OK;
}

// --- still capture -------------------------------------------------------------------

status_t SimRecorderService::CaptureImage(uint32_t camera_id, const qmmf::recorder::ImageParam& param,
                                          uint32_t num_images, const std::vector<CameraMetadata>& meta,
                                          const qmmf::recorder::ImageCaptureCb& cb) {
    std::string why;
    if (checkCaptureParam(param, &why) != android::OK) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "%s", why.c_str());
        return android::BAD_VALUE;
    }
    if (num_images == 0 || num_images > 100) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "cannot take %u pictures in one request", num_images);
        return android::BAD_VALUE;
    }
    if (!cb) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "no capture callback");
        return android::BAD_VALUE;
    }
    std::lock_guard<std::mutex> l(mLock);
    std::shared_ptr<Camera> cam;
    if (const status_t err = cameraLocked(camera_id, __func__, &cam); err != android::OK) return err;
    if (!cam->started) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "camera %u is not started", camera_id);
        return android::INVALID_OPERATION;
    }
    auto request = std::make_shared<CaptureRequest>();
    request->cameraId = camera_id;
    request->param = param;
    request->count = num_images;
    request->cb = cb;
    for (uint32_t i = 0; i < num_images; ++i) cam->pendingCaptures.emplace_back(request, i);
    return android::OK;
}

void SimRecorderService::deliverPicture(std::shared_ptr<CaptureRequest> request, uint32_t index, uint32_t camera_id,
                                        int64_t timestampNs, int64_t exposureNs, uint32_t frameNumber) {
    auto block = std::make_unique<LentBlock>();
    block->bytes = makeCapturePayload(request->param, timestampNs);
    BufferDescriptor d{};
    d.data = block->bytes.data();
    d.fd = mCaptureFd;
    d.buf_id = mNextBufferId.fetch_add(1);
    d.size = static_cast<uint32_t>(block->bytes.size());
    d.capacity = static_cast<uint32_t>(block->bytes.capacity());
    d.offset = 0;
    d.timestamp = static_cast<uint64_t>(timestampNs);
    d.flag = 0;
    MetaData m{};
    m.meta_flag = kMetaCameraId | kMetaSensorTimestamp | kMetaExposure | kMetaFrameNumber;
    m.camera_id = camera_id;
    m.sensor_timestamp = timestampNs;
    m.exposure_time = exposureNs;
    m.frame_number = frameNumber;
    {
        std::lock_guard<std::mutex> l(mLock);
        mLentPictures[d.buf_id] = std::move(block);
    }
    mPicturesDelivered.fetch_add(1);
    request->cb(camera_id, index, d, m);
}

status_t SimRecorderService::ReturnImageCaptureBuffer(uint32_t camera_id, const BufferDescriptor& buffer) {
    std::unique_ptr<LentBlock> freed;
    std::lock_guard<std::mutex> l(mLock);
    auto it = mLentPictures.find(buffer.buf_id);
    if (it == mLentPictures.end()) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "picture buffer %u of camera %u was not lent", buffer.buf_id,
               camera_id);
        return android::BAD_VALUE;
    }
    freed = std::move(it->second);
    mLentPictures.erase(it);
    return android::OK;
}

// --- sessions ----------------------------------------------------------------------------

status_t SimRecorderService::CreateSession(const qmmf::recorder::SessionCb& cb, uint32_t* session_id) {
    if (!session_id) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "no place for the session id");
        return android::BAD_VALUE;
    }
    std::lock_guard<std::mutex> l(mLock);
    if (!mConnected) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "no client is connected");
        return android::NO_INIT;
    }
    auto s = std::make_shared<Session>();
    s->id = mNextSessionId++;
    s->cb = cb;
    mSessions[s->id] = s;
    *session_id = s->id;
    return android::OK;
}

status_t SimRecorderService::DeleteSession(uint32_t session_id) {
    std::shared_ptr<Session> gone;
    {
        std::lock_guard<std::mutex> l(mLock);
        std::shared_ptr<Session> s;
        if (const status_t err = sessionInStateLocked(session_id, false, __func__, &s); err != android::OK) return err;
        if (!s->tracks.empty()) {
            simLog(ANDROID_LOG_WARN, kLabel, __func__, "session %u deleted with %zu tracks", session_id,
                   s->tracks.size());
        }
        gone = s;
        mSessions.erase(session_id);
    }
    return android::OK;  // the session and its tracks go outside the lock
}

status_t SimRecorderService::StartSession(uint32_t session_id) {
    std::vector<std::shared_ptr<Track>> tracks;
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> l(mLock);
        if (const status_t err = sessionInStateLocked(session_id, false, __func__, &s); err != android::OK) return err;
        s->state = Session::kStarting;
        for (auto& kv : s->tracks) tracks.push_back(kv.second);
    }
    // Encoders are fresh for every run (the previous run drained them).
    for (auto& t : tracks) {
        std::string error;
        if (t->video && !t->venc) {
            VideoEncoder::Config c;
            c.codec = t->vparam.format == qmmf::VideoFormat::kHEVC ? VideoEncoder::Codec::kHevc
                                                                   : VideoEncoder::Codec::kAvc;
            c.width = static_cast<int>(t->vparam.width);
            c.height = static_cast<int>(t->vparam.height);
            c.fps = std::max(1, static_cast<int>(std::lround(t->fps)));
            c.bitrate = t->bitrate;
            c.gopFrames = c.fps * static_cast<int>(std::max<uint32_t>(1, t->vparam.codec_param.idr_interval));
            if (t->vparam.codec_param.qp.qp_range_enable) {
                c.minQp = static_cast<int>(t->vparam.codec_param.qp.qp_range.min_qp);
                c.maxQp = static_cast<int>(t->vparam.codec_param.qp.qp_range.max_qp);
            }
            t->venc = VideoEncoder::open(c, &error);
        } else if (!t->video && !t->aenc) {
            AudioEncoder::Config c;
            c.codec = t->aparam.format == qmmf::AudioFormat::kAAC ? AudioEncoder::Codec::kAac
                                                                 : AudioEncoder::Codec::kPcm;
            c.sampleRate = static_cast<int>(t->aparam.sample_rate);
            c.channels = static_cast<int>(t->aparam.channels);
            c.bitrate = t->aparam.bitrate;
            t->aenc = AudioEncoder::open(c, &error);
        }
        if ((t->video && !t->venc) || (!t->video && !t->aenc)) {
            simLog(ANDROID_LOG_ERROR, kLabel, __func__, "track %u of session %u: %s", t->trackId, session_id,
                   error.c_str());
            std::lock_guard<std::mutex> l(mLock);
            s->state = Session::kIdle;
            return android::NO_INIT;
        }
    }
    // The pipeline needs a few frames before the first one comes out; a
    // track that waits for auto exposure starts later still.
    const int64_t now = systemTime(SYSTEM_TIME_MONOTONIC);
    for (auto& t : tracks) {
        qmmf::recorder::VideoWaitAECMode wait;
        const bool waitsForAec = t->hasExtra &&
                                 t->extra.Fetch(qmmf::recorder::kVideoWaitAECMode, wait, 0) == android::OK &&
                                 wait.enable;
        {
            std::lock_guard<std::mutex> tl(t->lock);
            t->firstFrameNs = now + (waitsForAec ? kAecSettleNs : kPipelineLatencyNs);
            t->frames.clear();
            t->stopping = false;
            t->running = true;
            t->frameCredit = 0;
        }
        t->thread = std::thread(t->video ? videoLoop : audioLoop, t);
    }
    std::lock_guard<std::mutex> l(mLock);
    s->state = Session::kRunning;
    return android::OK;
}

void SimRecorderService::stopTracks(const std::vector<std::shared_ptr<Track>>& tracks) {
    for (auto& t : tracks) {
        std::lock_guard<std::mutex> tl(t->lock);
        t->stopping = true;
        t->cond.notify_all();
    }
    for (auto& t : tracks) {
        if (!t->thread.joinable()) continue;
        if (t->thread.get_id() == std::this_thread::get_id()) {
            // Stopped from its own delivery: it ends once the callback returns.
            t->thread.detach();
            continue;
        }
        t->thread.join();
        std::lock_guard<std::mutex> tl(t->lock);
        t->running = false;
        t->venc.reset();
        t->aenc.reset();
    }
}

status_t SimRecorderService::StopSession(uint32_t session_id, bool do_flush) {
    std::vector<std::shared_ptr<Track>> tracks;
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> l(mLock);
        if (const status_t err = sessionInStateLocked(session_id, true, __func__, &s); err != android::OK) return err;
        s->state = Session::kStopping;
        for (auto& kv : s->tracks) tracks.push_back(kv.second);
    }
    // Frames already taken are still encoded and delivered, flushed or not;
    // the last buffer of every track carries the end flag.
    stopTracks(tracks);
    std::lock_guard<std::mutex> l(mLock);
    s->state = Session::kIdle;
    return android::OK;
}

// --- tracks ------------------------------------------------------------------------------------

status_t SimRecorderService::CreateVideoTrack(uint32_t session_id, uint32_t track_id,
                                              const qmmf::recorder::VideoTrackCreateParam& param,
                                              const qmmf::recorder::VideoTrackExtraParam* extra,
                                              const qmmf::recorder::TrackCb& cb) {
    if (param.format != qmmf::VideoFormat::kAVC && param.format != qmmf::VideoFormat::kHEVC) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "track %u: video format %u is not supported", track_id,
               static_cast<unsigned>(param.format));
        return android::BAD_VALUE;
    }
    if (param.width < 16 || param.height < 16 || param.width > kMaxTrackSize || param.height > kMaxTrackSize ||
        (param.width % 2) || (param.height % 2)) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "track %u: size %ux%u is not supported (even, 16..%u)",
               track_id, param.width, param.height, kMaxTrackSize);
        return android::BAD_VALUE;
    }
    if (!(param.frame_rate > 0.0f) || param.frame_rate > kSensorFps) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "track %u: frame rate %.2f is not in (0, %d]", track_id,
               static_cast<double>(param.frame_rate), kSensorFps);
        return android::BAD_VALUE;
    }
    if (param.codec_param.bitrate == 0) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "track %u: no bit rate", track_id);
        return android::BAD_VALUE;
    }
    auto t = std::make_shared<Track>();
    t->sessionId = session_id;
    t->trackId = track_id;
    t->video = true;
    t->cameraId = param.camera_id;
    t->vparam = param;
    t->hasExtra = extra != nullptr;
    if (extra) t->extra = *extra;
    t->cb = cb;
    t->nextBufferId = &mNextBufferId;
    t->fps = param.frame_rate;
    t->bitrate = param.codec_param.bitrate;
    t->pattern = std::make_unique<TestPattern>(static_cast<int>(param.width), static_cast<int>(param.height));

    std::lock_guard<std::mutex> l(mLock);
    std::shared_ptr<Session> s;
    if (const status_t err = sessionInStateLocked(session_id, false, __func__, &s); err != android::OK) return err;
    if (s->tracks.count(track_id)) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "session %u already has track %u", session_id, track_id);
        return android::ALREADY_EXISTS;
    }
    if (!findCameraLocked(param.camera_id)) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "track %u: no camera %u", track_id, param.camera_id);
        return android::BAD_VALUE;
    }
    t->fd = openBufferFd("vrsim-track");
    s->tracks[track_id] = t;
    return android::OK;
}

status_t SimRecorderService::CreateAudioTrack(uint32_t session_id, uint32_t track_id,
                                              const qmmf::recorder::AudioTrackCreateParam& param,
                                              const qmmf::recorder::TrackCb& cb) {
    if (param.format != qmmf::AudioFormat::kAAC && param.format != qmmf::AudioFormat::kPCM) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "track %u: audio format %u is not supported", track_id,
               static_cast<unsigned>(param.format));
        return android::BAD_VALUE;
    }
    if (param.sample_rate < 8000 || param.sample_rate > 96000 || param.channels < 1 || param.channels > 2 ||
        param.bit_depth != 16) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__,
               "track %u: %u Hz, %u channels, %u bits is not supported (8000..96000 Hz, 1 or 2 channels, 16 bits)",
               track_id, param.sample_rate, param.channels, param.bit_depth);
        return android::BAD_VALUE;
    }
    if (param.in_devices_num < 1 || param.in_devices_num > 4) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "track %u: %u input devices", track_id, param.in_devices_num);
        return android::BAD_VALUE;
    }
    auto t = std::make_shared<Track>();
    t->sessionId = session_id;
    t->trackId = track_id;
    t->video = false;
    t->aparam = param;
    t->cb = cb;
    t->nextBufferId = &mNextBufferId;

    std::lock_guard<std::mutex> l(mLock);
    std::shared_ptr<Session> s;
    if (const status_t err = sessionInStateLocked(session_id, false, __func__, &s); err != android::OK) return err;
    if (s->tracks.count(track_id)) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "session %u already has track %u", session_id, track_id);
        return android::ALREADY_EXISTS;
    }
    t->fd = openBufferFd("vrsim-track");
    s->tracks[track_id] = t;
    return android::OK;
}

status_t SimRecorderService::deleteTrack(uint32_t session_id, uint32_t track_id, bool video, const char* op) {
    std::shared_ptr<Track> gone;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto s = findSessionLocked(session_id);
        if (!s) {
            simLog(ANDROID_LOG_ERROR, kLabel, op, "no session %u", session_id);
            return android::BAD_VALUE;
        }
        auto it = s->tracks.find(track_id);
        if (it == s->tracks.end() || it->second->video != video) {
            simLog(ANDROID_LOG_ERROR, kLabel, op, "session %u has no %s track %u", session_id,
                   video ? "video" : "audio", track_id);
            return android::BAD_VALUE;
        }
        if (s->state != Session::kIdle) {
            simLog(ANDROID_LOG_ERROR, kLabel, op, "session %u is running", session_id);
            return android::INVALID_OPERATION;
        }
        gone = it->second;
        s->tracks.erase(it);
    }
    std::lock_guard<std::mutex> tl(gone->lock);
    if (!gone->lent.empty()) {
        simLog(ANDROID_LOG_WARN, kLabel, op, "track %u of session %u deleted with %zu buffers not returned",
               track_id, session_id, gone->lent.size());
    }
    return android::OK;
}

status_t SimRecorderService::DeleteVideoTrack(uint32_t session_id, uint32_t track_id) {
    return deleteTrack(session_id, track_id, true, __func__);
}

status_t SimRecorderService::DeleteAudioTrack(uint32_t session_id, uint32_t track_id) {
    return deleteTrack(session_id, track_id, false, __func__);
}

status_t SimRecorderService::SetVideoTrackParam(uint32_t session_id, uint32_t track_id, qmmf::CodecParamType type,
                                                const void* param, size_t param_size) {
    std::shared_ptr<Track> t;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto s = findSessionLocked(session_id);
        if (s) {
            auto it = s->tracks.find(track_id);
            if (it != s->tracks.end() && it->second->video) t = it->second;
        }
    }
    if (!t) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "session %u has no video track %u", session_id, track_id);
        return android::BAD_VALUE;
    }
    switch (type) {
        case qmmf::CodecParamType::kBitRateType: {
            uint32_t bitrate = 0;
            if (!param || param_size != sizeof(bitrate)) {
                simLog(ANDROID_LOG_ERROR, kLabel, __func__, "a bit rate is one 32-bit value (got %zu bytes)",
                       param ? param_size : 0);
                return android::BAD_VALUE;
            }
            std::memcpy(&bitrate, param, sizeof(bitrate));
            if (bitrate == 0) {
                simLog(ANDROID_LOG_ERROR, kLabel, __func__, "track %u: a bit rate of 0 is refused", track_id);
                return android::BAD_VALUE;
            }
            std::lock_guard<std::mutex> tl(t->lock);
            t->bitrate = bitrate;
            return android::OK;
        }
        case qmmf::CodecParamType::kInsertIDRType: {
            std::lock_guard<std::mutex> tl(t->lock);
            t->forceIdr = true;
            return android::OK;
        }
        default:
            simLog(ANDROID_LOG_ERROR, kLabel, __func__, "track %u: parameter type %u cannot be changed", track_id,
                   static_cast<unsigned>(type));
            return android::INVALID_OPERATION;
    }
}

status_t SimRecorderService::ReturnTrackBuffer(uint32_t session_id, uint32_t track_id,
                                               std::vector<BufferDescriptor>& buffers) {
    std::shared_ptr<Track> t;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto s = findSessionLocked(session_id);
        if (s) {
            auto it = s->tracks.find(track_id);
            if (it != s->tracks.end()) t = it->second;
        }
    }
    if (!t) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "session %u has no track %u", session_id, track_id);
        return android::BAD_VALUE;
    }
    uint32_t unknown = 0;
    if (!t->giveBack(buffers, &unknown)) {
        simLog(ANDROID_LOG_ERROR, kLabel, __func__, "buffer %u was not lent by track %u of session %u", unknown,
               track_id, session_id);
        return android::BAD_VALUE;
    }
    return android::OK;
}

}  // namespace vrsim
