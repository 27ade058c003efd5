#pragma once
// What the server asks of the camera: the controls, a preview session, a
// recording with its preview track, and still pictures. VRCameraDevice does
// it with the library's camera object; the fuzz target has a stand-in. The
// state machine makes every call, one at a time.
#include <cstdint>
#include <functional>
#include <string>

namespace vrserver {

enum class RecordingMode { kPlain, kFov, kPpd };

// What happened to the frames of the current or last recording.
struct RecordingCounters {
    uint64_t delivered = 0;  // frames the camera handed over
    uint64_t written = 0;    // frames in the file
    uint64_t skipped = 0;    // frames the camera itself skipped
    uint64_t refused = 0;    // frames that could not go into the file (not counting those after the stop)
    uint64_t afterStop = 0;  // frames delivered once the stop had begun (not a loss)
};

class CameraDevice {
public:
    virtual ~CameraDevice() = default;

    // Every encoded preview buffer (preview session or the recording's
    // preview track), on a thread of the camera; must not block.
    using PreviewSink = std::function<void(const uint8_t* data, size_t size, int64_t timestampUs)>;
    virtual void setPreviewSink(PreviewSink sink) = 0;
    // The running recording's file could not be written (a thread of the
    // camera; must not call back into the device).
    virtual void setRecordingErrorListener(std::function<void()> listener) = 0;

    virtual void setWhiteBalance(uint8_t mode) = 0;     // the library's AWB modes
    virtual void setIsoMode(uint8_t mode) = 0;          // 0 auto, 2..6 for 100..1600
    virtual void setExposureTimeNs(int64_t ns) = 0;     // 0: automatic exposure
    virtual void setExposureSteps(int64_t sixths) = 0;  // compensation in 1/6 stop
    virtual void setAntiBanding(uint8_t mode) = 0;      // 0 off, 1 50 Hz, 2 60 Hz, 3 auto
    virtual void enableFaceDetection() = 0;
    virtual void enableStabilization() = 0;
    virtual void enableNoiseReduction() = 0;
    virtual void setStillSize(int width, int height) = 0;
    virtual void setProjection(bool equirectangular) = 0;

    // Statuses are the library's (0 success).
    virtual int startPreview(int width, int height) = 0;
    virtual int stopPreview() = 0;
    virtual int startRecording(RecordingMode mode, const std::string& path, int width, int height, int previewWidth,
                               int previewHeight) = 0;
    virtual int stopRecording() = 0;
    virtual RecordingCounters recordingCounters() = 0;
    // `done` (a thread of the camera) says whether the file was written.
    virtual int takePicture(const std::string& path, std::function<void(bool written)> done) = 0;
};

}  // namespace vrserver
