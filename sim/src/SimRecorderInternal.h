#pragma once
// The simulated recorder service's inner records, shared by its files:
// cameras and results (SimCameras.cpp), sessions and tracks
// (SimSessions.cpp, TrackDelivery.cpp), still capture (SimStillCapture.cpp).
#include <sim/SimRecorderService.h>

#include <camera/CameraMetadata.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioEncoder.h"
#include "TestPattern.h"
#include "VideoEncoder.h"

namespace vrsim {

// Names every file of the service uses.
using android::CameraMetadata;
using android::sp;
using android::status_t;
using qmmf::BufferDescriptor;
using qmmf::recorder::MetaData;

constexpr const char* kServiceLabel = "SimRecorderService";

// Which parts of a buffer's MetaData record are filled.
constexpr uint32_t kMetaCameraId = 1u << 0;
constexpr uint32_t kMetaSensorTimestamp = 1u << 1;
constexpr uint32_t kMetaExposure = 1u << 2;
constexpr uint32_t kMetaFrameNumber = 1u << 3;
constexpr uint32_t kMetaFrameType = 1u << 4;

// Takes one from a test seam's counter; false when it is zero.
inline bool takeOne(std::atomic<uint32_t>& counter) {
    uint32_t n = counter.load();
    while (n > 0 && !counter.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

// A memory file the descriptors of lent buffers name.
int openBufferFd(const char* name);

// One sensor frame as the tracks take it.
struct FrameInfo {
    int64_t timeNs = 0;      // sensor timestamp
    int64_t exposureNs = 0;
    uint32_t frameNumber = 0;  // counts sensor periods: a frame the sensor missed leaves a gap
    FrameLook look;
};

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
    android::CameraMetadata params;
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
    // The service's, for the audio track's clicks and the slowed encoder.
    std::shared_ptr<const FlashSchedule> flashes;
    const std::atomic<int64_t>* encodeDelayNs = nullptr;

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
    bool tookFrame = false;
    uint32_t lastFrameNumber = 0;  // of the last frame the track took or dropped
    uint32_t bitrate = 0;
    bool forceIdr = false;
    std::map<uint32_t, LentBlock> lent;
    TrackStats stats;
    std::thread thread;

    ~Track();

    // A sensor frame for a video track; dropped when the encoder lags behind.
    void offerFrame(const FrameInfo& f);
    // Lends `bytes` to the client and calls its data callback.
    void deliver(std::vector<uint8_t> bytes, uint64_t timestamp, uint32_t flags, const qmmf::recorder::MetaData& meta);
    // Frees what the client gave back; false when a buffer was not lent by this track.
    bool giveBack(const std::vector<qmmf::BufferDescriptor>& buffers, uint32_t* unknownId);
    void reportError(const std::string& what);
    // Counts `n` frames lost from `frameNumber` on, with a log line now and then.
    void countDropsLocked(uint64_t n, uint32_t frameNumber, const char* why);
};

struct SimRecorderService::Session {
    enum State { kIdle, kStarting, kRunning, kStopping };
    uint32_t id = 0;
    qmmf::recorder::SessionCb cb;
    State state = kIdle;
    std::map<uint32_t, std::shared_ptr<Track>> tracks;
};

// The delivery threads of the tracks.
void videoLoop(std::shared_ptr<SimRecorderService::Track> track);
void audioLoop(std::shared_ptr<SimRecorderService::Track> track);

}  // namespace vrsim
