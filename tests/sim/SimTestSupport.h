#pragma once
// Helpers of the simulated-device suites: a connected recorder client on the
// simulated recorder service, and collectors for what it delivers.
#include <camera/CameraMetadata.h>
#include <qmmf/Recorder.h>
#include <sim/SimDevice.h>
#include <utils/Errors.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

// The first element of a metadata entry, or -1 when it is missing.
int64_t i64(const android::CameraMetadata& m, uint32_t tag);
int32_t i32(const android::CameraMetadata& m, uint32_t tag);
int u8(const android::CameraMetadata& m, uint32_t tag);

// Frame results as the client received them.
struct ResultLog {
    struct Entry {
        int64_t timeNs = 0;
        uint8_t intent = 0;
        android::CameraMetadata meta;
        std::thread::id thread;
    };
    mutable std::mutex lock;
    std::condition_variable cond;
    std::vector<Entry> entries;

    void add(const android::CameraMetadata& m);
    std::vector<Entry> snapshot() const;
    size_t size() const;
    // Waits until `pred(entries)` holds or `timeout` passes.
    bool waitFor(const std::function<bool(const std::vector<Entry>&)>& pred, std::chrono::milliseconds timeout);
};

// One track's deliveries, copied out of the lent buffers.
struct TrackLog {
    struct Buffer {
        std::vector<uint8_t> bytes;
        qmmf::BufferDescriptor desc{};
        qmmf::recorder::MetaData meta{};
        std::thread::id thread;
    };
    mutable std::mutex lock;
    std::condition_variable cond;
    std::vector<Buffer> buffers;
    // Whether the data callback gives every buffer straight back.
    bool giveBack = true;

    std::vector<Buffer> snapshot() const;
    size_t size() const;
    bool waitForCount(size_t n, std::chrono::milliseconds timeout);
    // Payloads back to back (an Annex B elementary stream for video).
    std::string concatenated() const;
};

// The simulated device installed, a client connected and the combined
// camera of cameras 0 and 1 started with its results going to `results`.
class SimCamera {
public:
    explicit SimCamera(bool startCamera = true);
    ~SimCamera();

    vrsim::SimDevice& device() { return mDevice; }
    vrsim::SimRecorderService& service() { return *mDevice.recorder(); }
    qmmf::recorder::Recorder& recorder() { return mRecorder; }
    uint32_t cameraId() const { return mCameraId; }
    ResultLog& results() { return mResults; }

    // Track callbacks that copy every delivery into `log` and (when the log
    // says so) return the buffers at once.
    qmmf::recorder::TrackCb trackCb(uint32_t sessionId, TrackLog& log);

    // An H.264 (format 1) or HEVC (format 0) track record of the given size.
    qmmf::recorder::VideoTrackCreateParam videoParam(qmmf::VideoFormat format, uint32_t width, uint32_t height,
                                                     uint32_t bitrate = 2000000) const;
    static qmmf::recorder::AudioTrackCreateParam aacParam();

    // A new session with one running H.264 track delivering into `log`;
    // its id (failures are test failures).
    uint32_t startVideoSession(TrackLog& log, uint32_t trackId, uint32_t width, uint32_t height,
                               uint32_t bitrate = 2000000);

    std::vector<qmmf::recorder::EventType> events() const;

private:
    vrsim::SimDevice mDevice;
    qmmf::recorder::Recorder mRecorder;
    uint32_t mCameraId = 0;
    ResultLog mResults;
    mutable std::mutex mEventLock;
    std::vector<qmmf::recorder::EventType> mEvents;
};

// Prefixes each raw AAC frame with an ADTS header built from the
// AudioSpecificConfig, so that the tools read the stream as a file.
std::string toAdts(const std::vector<uint8_t>& audioSpecificConfig, const std::vector<std::vector<uint8_t>>& frames);

// The yaw (turn about the vertical axis, radians in (-pi, pi]) of an
// orientation given as an angle-axis vector, as the simulated IMU turns.
double yawOf(double x, double y, double z);

// Runs ffprobe on `path` and returns one "key=value" line per entry asked.
std::string probe(const std::string& path, const std::string& entries, const std::string& extra = "");
// The luma planes of every picture of a video file (or elementary stream),
// decoded with ffmpeg in presentation order; empty when it does not decode.
std::vector<std::vector<uint8_t>> decodeLuma(const std::string& path, int width, int height);

// Decodes the whole file; true when ffmpeg reports no error.
bool decodesCleanly(const std::string& path, std::string* log);

}  // namespace simtest
