#pragma once
// The simulated recorder service of the 360 camera. Its combined camera runs
// a 30 fps sensor clock on the monotonic clock and reports every frame's
// result; sessions hold video tracks (a moving 360 test pattern encoded with
// libx264 or libx265) and audio tracks (a tone encoded as AAC). Every track
// delivers on a thread of its own, lending each buffer until it comes back
// with ReturnTrackBuffer. Still captures take the next frames of the camera
// and are delivered on a capture thread. A combined camera flashes three
// times a second (see FlashSchedule), and every picture carries its
// frame stamp (see FrameStamp).
#include <qmmf/IRecorderService.h>
#include <qmmf/RecorderTypes.h>
#include <qmmf/VideoTrackExtraParam.h>
#include <sim/FlashSchedule.h>
#include <utils/Errors.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vrsim {

class Worker;
struct FrameInfo;

// What a test or the program can read about the service while it runs.
struct TrackStats {
    uint64_t buffersDelivered = 0;
    uint64_t bytesDelivered = 0;
    // Frames the track should have taken but lost: the encoder could not keep
    // up, or the sensor clock fell behind. Each one is a gap in the frame
    // numbers of the track's buffers.
    uint64_t framesDropped = 0;
    uint32_t bitrate = 0;         // the video encoder's current bit rate
    size_t buffersOutstanding = 0;
    uint64_t lastTimestampUs = 0;  // of the last buffer lent
    uint64_t lastHandedTimestampUs = 0;  // of the last buffer whose delivery call had returned
};

class SimRecorderService : public android::BnInterface<qmmf::recorder::IRecorderService> {
public:
    static constexpr int kSensorFps = 30;
    static constexpr int64_t kFrameDurationNs = 1000000000LL / kSensorFps;
    static constexpr int64_t kRollingShutterSkewNs = 20000000;  // 20 ms readout
    // The physical cameras; CreateMultiCamera combines them.
    static constexpr uint32_t kPhysicalCameraCount = 2;
    static constexpr uint32_t kFirstMultiCameraId = 2;
    // Sensor active array of every camera.
    static constexpr int32_t kActiveArrayWidth = 4000;
    static constexpr int32_t kActiveArrayHeight = 3000;
    // From StartSession to the first frame a track takes: the pipeline's
    // latency, or the time auto exposure needs to settle for a track that
    // waits for it (VideoWaitAECMode).
    static constexpr int64_t kPipelineLatencyNs = 3 * kFrameDurationNs;
    static constexpr int64_t kAecSettleNs = 10 * kFrameDurationNs;
    // Frames waiting for a track's encoder beyond which new frames are dropped.
    static constexpr size_t kMaxQueuedFrames = 8;

    static android::sp<SimRecorderService> create();

    // Registers the service under the recorder service name.
    android::status_t install();
    // Removes the registration, ends every camera and session and waits for
    // every delivery thread. Buffers still lent are freed.
    void uninstall();

    // The death of the service as its client sees it: the connected client's
    // event callback gets kServerDied on the event thread. Returns when the
    // callback has returned (at once when no client is connected).
    void simulateDeath();

    // The flash instants of this device's sensor; SimDevice hands the same
    // schedule to the microphone.
    const std::shared_ptr<FlashSchedule>& flashSchedule() const { return mFlashes; }

    // Test seam: every video frame takes this much longer to encode, from
    // the next frame on (0: as fast as the encoder goes).
    void setEncodeDelayForTest(std::chrono::nanoseconds delay) { mEncodeDelayNs.store(delay.count()); }
    // Test seam: the sensor misses its next `frames` frames (no result, no
    // track frame: a gap in the frame numbers that every track counts).
    void skipSensorFramesForTest(uint32_t frames) { mSkipFrames.fetch_add(frames); }
    // Test seam: the next `calls` ReturnTrackBuffer calls fail with
    // BAD_VALUE and leave their buffers lent.
    void refuseTrackBufferReturnsForTest(uint32_t calls) { mRefuseReturns.fetch_add(calls); }

    // --- observation -----------------------------------------------------------
    bool connected() const;
    bool cameraStarted(uint32_t camera_id) const;
    bool sessionRunning(uint32_t session_id) const;
    // The ids of the sessions that exist, in order.
    std::vector<uint32_t> sessionIds() const;
    // Statistics of a track of a session; false when there is no such track.
    bool trackStats(uint32_t session_id, uint32_t track_id, TrackStats* stats) const;
    size_t outstandingTrackBuffers() const;
    size_t outstandingCaptureBuffers() const;
    uint64_t resultsDelivered() const { return mResultsDelivered.load(); }
    uint64_t picturesDelivered() const { return mPicturesDelivered.load(); }

    // --- IRecorderService ------------------------------------------------------
    android::status_t Connect(const qmmf::recorder::RecorderCb& cb) override;
    android::status_t Disconnect() override;
    android::status_t CreateMultiCamera(std::vector<uint32_t> camera_ids, uint32_t* multi_camera_id) override;
    android::status_t ConfigureMultiCamera(uint32_t camera_id, qmmf::recorder::MultiCameraConfigType type,
                                           const void* param, uint32_t param_size) override;
    android::status_t StartCamera(uint32_t camera_id, const qmmf::recorder::CameraStartParam& param,
                                  const qmmf::recorder::CameraResultCb& result_cb) override;
    android::status_t StopCamera(uint32_t camera_id) override;
    android::status_t GetCameraParam(uint32_t camera_id, android::CameraMetadata& meta) override;
    android::status_t SetCameraParam(uint32_t camera_id, const android::CameraMetadata& meta) override;
    android::status_t GetDefaultCaptureParam(uint32_t camera_id, android::CameraMetadata& meta) override;
    android::status_t CaptureImage(uint32_t camera_id, const qmmf::recorder::ImageParam& param, uint32_t num_images,
                                   const std::vector<android::CameraMetadata>& meta,
                                   const qmmf::recorder::ImageCaptureCb& cb) override;
    android::status_t ReturnImageCaptureBuffer(uint32_t camera_id, const qmmf::BufferDescriptor& buffer) override;
    android::status_t CreateSession(const qmmf::recorder::SessionCb& cb, uint32_t* session_id) override;
    android::status_t DeleteSession(uint32_t session_id) override;
    android::status_t StartSession(uint32_t session_id) override;
    android::status_t StopSession(uint32_t session_id, bool do_flush) override;
    android::status_t CreateVideoTrack(uint32_t session_id, uint32_t track_id,
                                       const qmmf::recorder::VideoTrackCreateParam& param,
                                       const qmmf::recorder::VideoTrackExtraParam* extra,
                                       const qmmf::recorder::TrackCb& cb) override;
    android::status_t CreateAudioTrack(uint32_t session_id, uint32_t track_id,
                                       const qmmf::recorder::AudioTrackCreateParam& param,
                                       const qmmf::recorder::TrackCb& cb) override;
    android::status_t DeleteVideoTrack(uint32_t session_id, uint32_t track_id) override;
    android::status_t DeleteAudioTrack(uint32_t session_id, uint32_t track_id) override;
    android::status_t SetVideoTrackParam(uint32_t session_id, uint32_t track_id, qmmf::CodecParamType type,
                                         const void* param, size_t param_size) override;
    android::status_t ReturnTrackBuffer(uint32_t session_id, uint32_t track_id,
                                        std::vector<qmmf::BufferDescriptor>& buffers) override;

    struct Camera;
    struct Session;
    struct Track;
    struct CaptureRequest;
    struct LentBlock;

protected:
    SimRecorderService();
    ~SimRecorderService() override;

private:
    std::shared_ptr<Camera> findCameraLocked(uint32_t camera_id) const;
    // The camera, or BAD_VALUE with an error line for `op`.
    android::status_t cameraLocked(uint32_t camera_id, const char* op, std::shared_ptr<Camera>* out) const;
    std::shared_ptr<Session> findSessionLocked(uint32_t session_id) const;
    // The session, when it exists and is idle (or running, `wantRunning`);
    // otherwise BAD_VALUE or INVALID_OPERATION with an error line for `op`.
    android::status_t sessionInStateLocked(uint32_t session_id, bool wantRunning, const char* op,
                                           std::shared_ptr<Session>* out) const;
    // Moves an idle session to starting (or a running one, `running`, to
    // stopping) and lists its tracks; otherwise an error line for `op`.
    android::status_t beginTransition(uint32_t session_id, bool running, const char* op,
                                      std::shared_ptr<Session>* session, std::vector<std::shared_ptr<Track>>* tracks);
    // Adds a track made for an idle session (a video track also needs its
    // camera); otherwise an error line for `op`.
    android::status_t addTrack(const std::shared_ptr<Track>& track, const char* op);
    android::status_t deleteTrack(uint32_t session_id, uint32_t track_id, bool video, const char* op);
    // Stops a running session's tracks and waits for their last deliveries.
    void stopTracks(const std::vector<std::shared_ptr<Track>>& tracks);
    void stopCameraThread(const std::shared_ptr<Camera>& camera);
    void sensorLoop(std::shared_ptr<Camera> camera);
    void deliverPicture(std::shared_ptr<CaptureRequest> request, uint32_t index, uint32_t camera_id,
                        const FrameInfo& frame);
    // Ends every camera and session (Disconnect, uninstall).
    void shutDown(const char* why);

    mutable std::mutex mLock;  // cameras, sessions, callbacks, capture buffers
    bool mConnected = false;
    qmmf::recorder::RecorderCb mRecorderCb;
    std::map<uint32_t, std::shared_ptr<Camera>> mCameras;
    std::map<uint32_t, std::shared_ptr<Session>> mSessions;
    uint32_t mNextMultiCameraId = kFirstMultiCameraId;
    uint32_t mNextSessionId = 1;
    std::map<uint32_t, std::unique_ptr<LentBlock>> mLentPictures;  // by buffer id
    int mCaptureFd = -1;

    std::atomic<uint32_t> mNextBufferId{1};
    std::atomic<uint64_t> mResultsDelivered{0};
    std::atomic<uint64_t> mPicturesDelivered{0};
    std::shared_ptr<FlashSchedule> mFlashes = std::make_shared<FlashSchedule>();
    std::atomic<int64_t> mEncodeDelayNs{0};
    std::atomic<uint32_t> mSkipFrames{0};
    std::atomic<uint32_t> mRefuseReturns{0};

    std::unique_ptr<Worker> mResultWorker;
    std::unique_ptr<Worker> mCaptureWorker;
    std::unique_ptr<Worker> mEventWorker;
};

}  // namespace vrsim
