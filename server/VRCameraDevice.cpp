/*
 * Adapts the camera library to the server's device interface. Settings, preview and recording
 * calls are forwarded with their types converted, and the camera's result codes are passed back
 * unchanged. In the other direction, two callbacks installed by the constructor deliver frames and
 * events to listeners that can be replaced at any time. Those listeners sit in a shared block
 * behind a mutex, because callbacks and setters may run on different threads.
 */
#include "server/VRCameraDevice.h"

#include <utils/String8.h>

namespace vrserver {

using tovrel::camera::EventType;

VRCameraDevice::VRCameraDevice(tovrel::camera::VRCamera& camera) : mCamera(camera) {
    // The callbacks hold only a weak reference, so one that comes after this object is gone finds
    // no listeners and returns, instead of touching freed memory.
    std::weak_ptr<Listeners> weak = mListeners;
    mCamera.setPreviewCallback([weak](qmmf::BufferDescriptor& b, qmmf::recorder::MetaData&) {
        auto l = weak.lock();
        if (!l) return;
        PreviewSink sink;
        {
            std::lock_guard<std::mutex> g(l->lock);
            // Copied under the lock and called outside it, so a sink may call the setters without
            // deadlock and a slow one does not block them. The price is that a sink just replaced
            // can still be running, or get one more frame, after setPreviewSink returns.
            sink = l->preview;
        }
        // The sink gets the buffer's own pointer, not a copy, and buffers without data are
        // dropped.
        if (sink && b.data != nullptr) sink(static_cast<const uint8_t*>(b.data), b.size, static_cast<int64_t>(b.timestamp));
    });
    mCamera.setCameraEventListener([weak](EventType type) {
        auto l = weak.lock();
        if (!l) return;
        std::function<void()> onError;
        std::function<void(EventType)> events;
        {
            std::lock_guard<std::mutex> g(l->lock);
            onError = l->recordingError;
            events = l->events;
        }
        // A recording error reaches both listeners, the dedicated one first; other events go to
        // the general one alone.
        if (type == tovrel::camera::kRecordingError && onError) onError();
        if (events) events(type);
    });
}

VRCameraDevice::~VRCameraDevice() {
    // The camera is only borrowed and can live on, so its callbacks are replaced with empty ones.
    mCamera.setPreviewCallback({});
    mCamera.setCameraEventListener({});
}

void VRCameraDevice::setEventListener(std::function<void(EventType)> events) {
    // An empty function switches the listener off, since the callbacks test each one before
    // calling it. The same holds for the two setters below.
    std::lock_guard<std::mutex> g(mListeners->lock);
    mListeners->events = std::move(events);
}

void VRCameraDevice::setPreviewSink(PreviewSink sink) {
    std::lock_guard<std::mutex> g(mListeners->lock);
    mListeners->preview = std::move(sink);
}

void VRCameraDevice::setRecordingErrorListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> g(mListeners->lock);
    mListeners->recordingError = std::move(listener);
}

void VRCameraDevice::setWhiteBalance(uint8_t mode) { mCamera.setAWBCapablities(mode); }
void VRCameraDevice::setIsoMode(uint8_t mode) { mCamera.setISOCapablities(mode); }
void VRCameraDevice::setExposureTimeNs(int64_t ns) { mCamera.setExposureTimeCapalities(ns); }
void VRCameraDevice::setExposureSteps(int64_t sixths) { mCamera.setExposureValue(sixths); }
void VRCameraDevice::setAntiBanding(uint8_t mode) { mCamera.setAEAntiBandingCapablities(mode); }
void VRCameraDevice::enableFaceDetection() { mCamera.setFDCapablities(); }
void VRCameraDevice::enableStabilization() { mCamera.setVSTABCapablities(); }
void VRCameraDevice::enableNoiseReduction() { mCamera.setTNRCapablities(); }
void VRCameraDevice::setStillSize(int width, int height) { mCamera.setCaptureParams(width, height); }

void VRCameraDevice::setProjection(bool equirectangular) {
    mCamera.setRecordingProjection(equirectangular ? tovrel::camera::kProjectionEquirectangular
                                                   : tovrel::camera::kProjectionNone);
}

int VRCameraDevice::startPreview(int width, int height) { return mCamera.startPreview(width, height); }
int VRCameraDevice::stopPreview() { return mCamera.stopPreview(); }

int VRCameraDevice::startRecording(RecordingMode mode, const std::string& path, int width, int height,
                                   int previewWidth, int previewHeight) {
    const android::String8 p(path.c_str());
    // The mode selects which camera call is made; the arguments are the same for all three.
    switch (mode) {
        case RecordingMode::kPlain: return mCamera.startRecording(p, width, height, previewWidth, previewHeight, true);
        case RecordingMode::kFov: return mCamera.startFovRecording(p, width, height, previewWidth, previewHeight, true);
        case RecordingMode::kPpd: return mCamera.startPPDRecording(p, width, height, previewWidth, previewHeight, true);
    }
    // A value outside the enumerators starts nothing and returns an error.
    return android::BAD_VALUE;
}

int VRCameraDevice::stopRecording() { return mCamera.stopRecording(); }

RecordingCounters VRCameraDevice::recordingCounters() {
    const tovrel::camera::RecordingStats s = mCamera.getRecordingStats();
    RecordingCounters c;
    c.delivered = s.framesDelivered;
    c.written = s.framesWritten;
    c.skipped = s.framesSkipped;
    // Buffers that came after the stop are taken out of the refused ones, so that none is reported
    // twice: 7 refused with 2 after the stop gives refused 5 and afterStop 2.
    c.refused = s.buffersRefused - s.framesAfterStop;
    c.afterStop = s.framesAfterStop;
    return c;
}

int VRCameraDevice::takePicture(const std::string& path, std::function<void(bool)> done) {
    // The callback keeps its own copy of done, which can therefore run after this returns. It is
    // called without a test, so it must not be empty. The path the camera reports is ignored.
    return mCamera.takeCapture(
        android::String8(path.c_str()), [done](android::String8, bool ok) { done(ok); }, 1);
}

}  // namespace vrserver
