#pragma once
// Records, enumerations and callbacks that pass between the recorder client
// and the recorder service.
#include <camera/CameraMetadata.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qmmf {

// One encoded or captured buffer, lent by the service until it is returned.
struct BufferDescriptor {
    void* data;          // payload inside the shared buffer, mapped here
    int32_t fd;          // the shared buffer's descriptor
    uint32_t buf_id;     // the service's id of the buffer
    uint32_t size;       // payload length in bytes
    uint32_t capacity;   // capacity of the shared buffer
    uint32_t offset;
    uint64_t timestamp;  // microseconds, still pictures included (a picture
                         // carrying the sensor's nanoseconds is matched too)
    uint32_t flag;       // BufferFlags
};

enum BufferFlags : uint32_t {
    kFlagNone = 0,
    kFlagEOS = 2,          // last buffer of the stream
    kFlagCodecConfig = 4,  // codec configuration data
};

enum class VideoFormat : uint32_t {
    kHEVC = 0,
    kAVC = 1,
    kJPEG = 2,
};

enum class AudioFormat : uint32_t {
    kPCM = 0,
    kAAC = 1,
    kAMR = 2,
    kG711 = 3,
};

enum class CodecParamType : uint32_t {
    kBitRateType = 0,
    kFrameRateType = 1,
    kInsertIDRType = 2,
    kIDRIntervalType = 3,
};

namespace recorder {

// Per-buffer metadata beside every delivered buffer. Byte 60 holds the
// encoder's frame-type bits (FrameTypeFlags).
struct MetaData {
    uint32_t meta_flag;          // which of the parts below are valid
    uint32_t camera_id;
    int64_t sensor_timestamp;    // nanoseconds
    int64_t exposure_time;       // nanoseconds
    uint32_t frame_number;
    uint32_t reserved[8];
    uint8_t frame_type;          // byte 60
    uint8_t padding[3];
};
static_assert(offsetof(MetaData, frame_type) == 60, "frame-type byte must be at byte 60");

enum FrameTypeFlags : uint8_t {
    kFramePFrame = 0x02,
    kFrameBFrame = 0x04,
    kFrameIDR = 0x08,
    kFrameIFrame = 0x10,
};

enum class EventType : int32_t {
    kUnknown = 0,
    kServerDied = 1,
    kCameraError = 2,
    kSessionError = 3,
    kTrackError = 4,
};

enum class MultiCameraConfigType : uint32_t {
    kNone = 0,
    kPanoramaStitch = 1,
};

// Parameters of StartCamera, six 32-bit words in this order.
struct CameraStartParam {
    uint32_t zsl_mode;
    uint32_t zsl_queue_depth;
    uint32_t zsl_width;
    uint32_t zsl_height;
    uint32_t frame_rate;
    uint32_t flags;
};

struct QpRange {
    uint32_t min_qp;
    uint32_t max_qp;
};

struct QpSettings {
    bool init_qp_enable;
    uint32_t init_qp_i;
    uint32_t init_qp_p;
    uint32_t init_qp_b;
    uint32_t init_qp_mode;
    bool qp_range_enable;
    QpRange qp_range;
    bool frame_qp_range_enable;
    QpRange i_qp_range;
    QpRange p_qp_range;
    QpRange b_qp_range;
};

// The encoder block of a video track. What each word means inside the
// service is the service's business; the library fills them per format.
struct VideoEncoderParam {
    uint32_t idr_interval;      // first word
    uint32_t bitrate;           // bits per second
    uint32_t profile;           // third word
    uint32_t level;             // fourth word
    uint32_t rate_control;      // fifth word
    QpSettings qp;
    uint32_t ltr_frames;        // word after the QP settings
    uint32_t layers;            // next word
    bool access_unit_delimiter; // first flag byte
    bool repeat_parameter_sets; // second flag byte
};

struct VideoTrackCreateParam {
    uint32_t camera_id;
    uint32_t width;
    uint32_t height;
    float frame_rate;
    VideoFormat format;
    VideoEncoderParam codec_param;
    bool shared_session_preview;  // the trailing flag
};

union AudioCodecParams {
    struct {
        uint32_t mode;
        uint32_t reserved;
    } aac;
    struct {
        bool wideband;
    } amr;
    struct {
        uint32_t mode;
    } g711;
    uint32_t words[2];
};

struct AudioTrackCreateParam {
    uint32_t in_devices_num;
    uint32_t in_devices[4];
    uint32_t sample_rate;
    uint32_t channels;
    uint32_t bit_depth;
    AudioFormat format;
    AudioCodecParams codec_params;
    uint32_t bitrate;     // the word after the codec parameters
    uint32_t out_device;
    uint32_t flags;
};

// A still-picture request.
struct ImageParam {
    uint32_t width;
    uint32_t height;
    uint32_t quality;
    uint32_t image_format;
};

using EventCallback = std::function<void(EventType type, void* data, size_t size)>;

struct RecorderCb {
    EventCallback event_cb;
};

struct SessionCb {
    EventCallback event_cb;
};

struct TrackCb {
    std::function<void(uint32_t track_id, std::vector<BufferDescriptor> buffers,
                       std::vector<MetaData> meta_buffers)>
        data_cb;
    std::function<void(uint32_t track_id, EventType type, void* data, size_t size)> event_cb;
};

using CameraResultCb = std::function<void(uint32_t camera_id, const android::CameraMetadata& result)>;

using ImageCaptureCb =
    std::function<void(uint32_t camera_id, uint32_t image_count, BufferDescriptor buffer, MetaData meta)>;

}  // namespace recorder
}  // namespace qmmf
