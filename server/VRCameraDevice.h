#pragma once
// The server's camera on the library's camera object (started by the owner).
#include "server/CameraDevice.h"

#include <VRCamera.h>

#include <memory>
#include <mutex>

namespace vrserver {

class VRCameraDevice : public CameraDevice {
public:
    explicit VRCameraDevice(tovrel::camera::VRCamera& camera);
    ~VRCameraDevice() override;

    // The camera's event listener goes through here: the recording errors
    // to the state machine, everything to `events` as well.
    void setEventListener(std::function<void(tovrel::camera::EventType)> events);

    void setPreviewSink(PreviewSink sink) override;
    void setRecordingErrorListener(std::function<void()> listener) override;
    void setWhiteBalance(uint8_t mode) override;
    void setIsoMode(uint8_t mode) override;
    void setExposureTimeNs(int64_t ns) override;
    void setExposureSteps(int64_t sixths) override;
    void setAntiBanding(uint8_t mode) override;
    void enableFaceDetection() override;
    void enableStabilization() override;
    void enableNoiseReduction() override;
    void setStillSize(int width, int height) override;
    void setProjection(bool equirectangular) override;
    int startPreview(int width, int height) override;
    int stopPreview() override;
    int startRecording(RecordingMode mode, const std::string& path, int width, int height, int previewWidth,
                       int previewHeight) override;
    int stopRecording() override;
    RecordingCounters recordingCounters() override;
    int takePicture(const std::string& path, std::function<void(bool written)> done) override;

private:
    // Read by the camera's threads, set by the owner.
    struct Listeners {
        std::mutex lock;
        PreviewSink preview;
        std::function<void()> recordingError;
        std::function<void(tovrel::camera::EventType)> events;
    };
    tovrel::camera::VRCamera& mCamera;
    std::shared_ptr<Listeners> mListeners = std::make_shared<Listeners>();
};

}  // namespace vrserver
