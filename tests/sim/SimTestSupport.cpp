/*
 * Backs the simulated-device tests with a recorder client whose deliveries can be waited for and
 * inspected. Callbacks append frame results and track buffers to mutex-guarded logs and signal a
 * condition variable, while tests block on the wait methods or take copies of the log. A session's
 * track callback copies the payload first, hands the buffers back if asked, and only then
 * publishes the copies. The free functions at the end run ffprobe and ffmpeg on files the tests
 * have written, or do the arithmetic those checks need.
 */
#include "SimTestSupport.h"

#include <gtest/gtest.h>

#include "TempDir.h"

#include <cmath>

namespace simtest {

using android::CameraMetadata;
using namespace qmmf::recorder;

int64_t i64(const CameraMetadata& m, uint32_t tag) {
    auto e = m.find(tag);
    return e.count ? e.data.i64[0] : -1;
}
int32_t i32(const CameraMetadata& m, uint32_t tag) {
    auto e = m.find(tag);
    return e.count ? e.data.i32[0] : -1;
}
// The result is an int so that -1 for a missing entry stays distinct from a stored 255.
int u8(const CameraMetadata& m, uint32_t tag) {
    auto e = m.find(tag);
    return e.count ? e.data.u8[0] : -1;
}

// The entry is built before the lock is taken, so waiters are held up only for the push. A result
// without a timestamp or intent is still logged, with that field left at 0.
void ResultLog::add(const CameraMetadata& m) {
    Entry e;
    camera_metadata_ro_entry_t ts = m.find(ANDROID_SENSOR_TIMESTAMP);
    if (ts.count) e.timeNs = ts.data.i64[0];
    camera_metadata_ro_entry_t intent = m.find(ANDROID_CONTROL_CAPTURE_INTENT);
    if (intent.count) e.intent = intent.data.u8[0];
    e.meta = m;
    e.thread = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> l(lock);
        entries.push_back(std::move(e));
    }
    cond.notify_all();
}

std::vector<ResultLog::Entry> ResultLog::snapshot() const {
    std::lock_guard<std::mutex> l(lock);
    return entries;
}

size_t ResultLog::size() const {
    std::lock_guard<std::mutex> l(lock);
    return entries.size();
}

// `pred` runs with `lock` held, so it must work on the vector it is given: calling snapshot() or
// size() from it would lock the same non-recursive mutex again.
bool ResultLog::waitFor(const std::function<bool(const std::vector<Entry>&)>& pred,
                        std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(lock);
    return cond.wait_for(l, timeout, [&] { return pred(entries); });
}

std::vector<TrackLog::Buffer> TrackLog::snapshot() const {
    std::lock_guard<std::mutex> l(lock);
    return buffers;
}

size_t TrackLog::size() const {
    std::lock_guard<std::mutex> l(lock);
    return buffers.size();
}

bool TrackLog::waitForCount(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(lock);
    return cond.wait_for(l, timeout, [&] { return buffers.size() >= n; });
}

std::string TrackLog::concatenated() const {
    std::lock_guard<std::mutex> l(lock);
    std::string out;
    for (const auto& b : buffers) out.append(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size());
    return out;
}

SimCamera::SimCamera(bool startCamera) {
    EXPECT_EQ(android::OK, mDevice.install());
    RecorderCb cb;
    cb.event_cb = [this](EventType type, void*, size_t) {
        std::lock_guard<std::mutex> l(mEventLock);
        mEvents.push_back(type);
    };
    EXPECT_EQ(android::OK, mRecorder.Connect(cb));
    // Without a camera only the connection exists and mCameraId stays 0.
    if (!startCamera) return;
    EXPECT_EQ(android::OK, mRecorder.CreateMultiCamera({0, 1}, &mCameraId));
    EXPECT_EQ(android::OK, mRecorder.ConfigureMultiCamera(mCameraId, MultiCameraConfigType::kPanoramaStitch,
                                                          nullptr, 0));
    CameraStartParam start{0, 10, 1920, 1080, 10, 0};
    EXPECT_EQ(android::OK, mRecorder.StartCamera(mCameraId, start, [this](uint32_t, const CameraMetadata& m) {
        mResults.add(m);
    }));
}

// The callbacks capture `this` and write to mResults and mEvents, which are declared after
// mRecorder and so destroyed before it. The client is therefore disconnected here, while those
// members still exist.
SimCamera::~SimCamera() {
    mRecorder.Disconnect();
    mRecorder.StopCallbacks();
    mDevice.uninstall();
}

// `log` is captured by reference and must outlive every delivery of the track.
TrackCb SimCamera::trackCb(uint32_t sessionId, TrackLog& log) {
    TrackCb cb;
    cb.data_cb = [this, sessionId, &log](uint32_t track, std::vector<qmmf::BufferDescriptor> buffers,
                                         std::vector<MetaData> metas) {
        std::vector<TrackLog::Buffer> copies;
        for (size_t i = 0; i < buffers.size(); ++i) {
            TrackLog::Buffer b;
            const auto* p = static_cast<const uint8_t*>(buffers[i].data);
            // The payload is copied while the buffer is still on loan. Once it has been returned,
            // read `bytes` and not the pointer kept in `desc`.
            b.bytes.assign(p, p + buffers[i].size);
            b.desc = buffers[i];
            // Buffers beyond the end of `metas` keep a zeroed meta.
            if (i < metas.size()) b.meta = metas[i];
            b.thread = std::this_thread::get_id();
            copies.push_back(std::move(b));
        }
        bool giveBack;
        {
            // The flag is copied out under the lock so that ReturnTrackBuffer runs without holding
            // it.
            std::lock_guard<std::mutex> l(log.lock);
            giveBack = log.giveBack;
        }
        if (giveBack) mRecorder.ReturnTrackBuffer(sessionId, track, buffers);
        {
            // Appending after the return means that a test woken by waitForCount knows these
            // buffers have already been given back, if giveBack was set.
            std::lock_guard<std::mutex> l(log.lock);
            for (auto& c : copies) log.buffers.push_back(std::move(c));
        }
        log.cond.notify_all();
    };
    cb.event_cb = [](uint32_t, EventType, void*, size_t) {};
    return cb;
}

VideoTrackCreateParam SimCamera::videoParam(qmmf::VideoFormat format, uint32_t width, uint32_t height,
                                            uint32_t bitrate) const {
    VideoTrackCreateParam p{};
    p.camera_id = mCameraId;
    p.width = width;
    p.height = height;
    p.frame_rate = 30.0f;
    p.format = format;
    p.codec_param.idr_interval = 1;
    p.codec_param.bitrate = bitrate;
    return p;
}

uint32_t SimCamera::startVideoSession(TrackLog& log, uint32_t trackId, uint32_t width, uint32_t height,
                                      uint32_t bitrate) {
    uint32_t session = 0;
    // The session comes first because its id goes into both the track and the callback that
    // returns the buffers.
    EXPECT_EQ(android::OK, mRecorder.CreateSession(SessionCb{}, &session));
    EXPECT_EQ(android::OK, mRecorder.CreateVideoTrack(session, trackId,
                                                      videoParam(qmmf::VideoFormat::kAVC, width, height, bitrate),
                                                      trackCb(session, log)));
    EXPECT_EQ(android::OK, mRecorder.StartSession(session));
    return session;
}

AudioTrackCreateParam SimCamera::aacParam() {
    AudioTrackCreateParam p{};
    p.in_devices_num = 1;
    p.in_devices[0] = 3;
    p.sample_rate = 48000;
    p.channels = 2;
    p.bit_depth = 16;
    p.format = qmmf::AudioFormat::kAAC;
    p.codec_params.aac.mode = 3;
    p.bitrate = 156000;
    return p;
}

std::vector<EventType> SimCamera::events() const {
    std::lock_guard<std::mutex> l(mEventLock);
    return mEvents;
}

// The config packs 5 bits of object type, 4 of rate index and 4 of channels. Bytes 0x11 0x90 give
// type 2, index 3 (48 kHz) and 2 channels. A config under two bytes yields an empty string.
std::string toAdts(const std::vector<uint8_t>& asc, const std::vector<std::vector<uint8_t>>& frames) {
    if (asc.size() < 2) return {};
    const unsigned objectType = asc[0] >> 3;
    const unsigned rateIndex = ((asc[0] & 7u) << 1) | (asc[1] >> 7);
    const unsigned channels = (asc[1] >> 3) & 0xFu;
    std::string out;
    for (const auto& f : frames) {
        // The length counts the header too and has 13 bits, so a frame may hold up to 8184 bytes.
        // For 200 bytes len is 207: h[4] becomes 25 and h[5] 0xFF.
        const size_t len = f.size() + 7;
        unsigned char h[7];
        h[0] = 0xFF;
        // The lowest bit set means no CRC follows, which is why the header is 7 bytes long.
        h[1] = 0xF1;
        // ADTS stores the object type minus one in two bits, so only types 1 to 4 fit.
        h[2] = static_cast<unsigned char>(((objectType - 1) << 6) | (rateIndex << 2) | (channels >> 2));
        h[3] = static_cast<unsigned char>(((channels & 3) << 6) | (len >> 11));
        h[4] = static_cast<unsigned char>((len >> 3) & 0xFF);
        // The low five bits here and the top six of h[6] are all ones, the buffer fullness value
        // for variable rate.
        h[5] = static_cast<unsigned char>(((len & 7) << 5) | 0x1F);
        h[6] = 0xFC;
        out.append(reinterpret_cast<const char*>(h), 7);
        out.append(reinterpret_cast<const char*>(f.data()), f.size());
    }
    return out;
}

std::string probe(const std::string& path, const std::string& entries, const std::string& extra) {
    const auto r = vrtest::runCommand("ffprobe -v error " + extra + " -show_entries " + entries +
                                      " -of default=noprint_wrappers=1 '" + path + "'");
    return r.output;
}

double yawOf(double x, double y, double z) {
    const double angle = std::sqrt(x * x + y * y + z * z);
    // Avoids dividing by zero when there is no rotation.
    if (angle < 1e-12) return 0;
    // The quaternion's z and w: a turn about z followed by a small nod about x.
    return 2.0 * std::atan2(z / angle * std::sin(angle / 2), std::cos(angle / 2));
}

// Gray output is one byte per pixel, so 640x320 gives 204800 bytes a picture and 614400 bytes
// split into three planes. Passthrough keeps ffmpeg from repeating or dropping pictures to even
// out the rate. The raw file stays beside the input as `path`.y.
std::vector<std::vector<uint8_t>> decodeLuma(const std::string& path, int width, int height) {
    const std::string raw = path + ".y";
    const auto r = vrtest::runCommand("ffmpeg -nostdin -v error -y -i '" + path +
                                      "' -fps_mode passthrough -f rawvideo -pix_fmt gray '" + raw + "'");
    const std::string bytes = vrtest::readFile(raw);
    const size_t frame = static_cast<size_t>(width) * height;
    std::vector<std::vector<uint8_t>> out;
    if (r.exitCode != 0 || bytes.size() % frame != 0) return out;
    for (size_t at = 0; at < bytes.size(); at += frame) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
        out.emplace_back(p, p + frame);
    }
    return out;
}

// Both conditions matter, since ffmpeg can print decode errors and still exit 0. `log` may be
// null; otherwise it receives the output on success as well.
bool decodesCleanly(const std::string& path, std::string* log) {
    const auto r = vrtest::runCommand("ffmpeg -nostdin -v error -xerror -i '" + path + "' -f null -");
    if (log) *log = r.output;
    return r.exitCode == 0 && r.output.empty();
}

}  // namespace simtest

#if defined(__SANITIZE_ADDRESS__)
// libx265 keeps a few small blocks of every encoder it opens; that is the
// codec library's own, not a leak of the device.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
