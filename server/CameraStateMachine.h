#pragma once
// The one owner of the camera: a preview session while someone watches, a
// record session (with its preview track, so the preview goes on) while
// recording, still pictures beside either, the options, and the state that
// clients poll. Every call of the device is made under one lock, one at a
// time; the state has a lock of its own, so that state reads never wait for
// the camera.
#include "server/CameraDevice.h"
#include "server/CameraOptions.h"
#include "server/OscError.h"
#include "server/media/MediaFolder.h"
#include "server/preview/LivePreview.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vrserver {

struct StateSnapshot {
    std::string fingerprint;
    std::string captureStatus;  // "idle", "shooting", "processing"
    int64_t recordedSeconds = 0;
    uint64_t remainingSpace = 0;
    uint64_t remainingVideoSeconds = 0;
    int previewViewers = 0;
    std::optional<OscError> lastError;
    std::string latestFile;     // empty: none yet
};

class CameraStateMachine {
public:
    struct Timing {
        std::chrono::milliseconds tick{100};            // housekeeping
        std::chrono::milliseconds pictureTimeout{30000};
        // How long a stop waits for a recording's first frame.
        std::chrono::milliseconds firstFrameWait{3000};
    };
    CameraStateMachine(CameraDevice& device, MediaFolder& media, LivePreview& preview, Timing timing);
    CameraStateMachine(CameraDevice& device, MediaFolder& media, LivePreview& preview)
        : CameraStateMachine(device, media, preview, Timing()) {}
    ~CameraStateMachine();  // shutdown()

    // Sends every option's default to the camera.
    void start();
    // Finishes a running recording, stops the preview session, wakes every
    // waiter; later commands are refused with serviceUnavailable.
    void shutdown();
    bool stopping() const { return mStopping; }

    bool setOptions(const nlohmann::json& options, OscError* error);
    nlohmann::json getOption(const std::string& name) const;
    bool resetOptions(OscError* error);
    OptionValues optionValues() const;

    // Starts a picture; `done` is called exactly once (a camera thread or
    // the housekeeping thread) with the file's name, or an error.
    using PictureDone = std::function<void(const std::string& name, const std::optional<OscError>& error)>;
    bool takePicture(PictureDone done, OscError* error);
    bool startRecording(OscError* error);
    // The recording's file name once it is finished, and its counters.
    bool stopRecording(std::string* name, RecordingCounters* counters, OscError* error);
    // Refused for a file being written.
    bool deleteFile(const std::string& name, OscError* error);

    // The live preview's viewer count changed.
    void onViewersChanged();

    StateSnapshot snapshot();
    // Until the fingerprint differs from `fingerprint`, the timeout passes or
    // the server stops; the snapshot then.
    StateSnapshot waitForChange(const std::string& fingerprint, std::chrono::milliseconds timeout);
    OptionContext optionContext() const;

private:
    struct Recording {
        std::string name;
        std::chrono::steady_clock::time_point started;
    };
    struct Picture {
        uint64_t id = 0;
        std::string name;
        std::chrono::steady_clock::time_point started;
        PictureDone done;
    };

    void housekeeping();
    // A reserved name whose file is not wanted.
    void discard(const std::string& name);
    void finishPicture(uint64_t id, bool written);
    void stopFailedRecording();
    // With mCameraLock held: the preview session runs exactly while someone
    // watches and no recording runs (`restart`: again with new options).
    void updatePreviewSessionLocked(bool restart = false);
    // With mStateLock held: a new fingerprint when what clients see changed.
    void refreshLocked();
    void setErrorLocked(OscError error);

    CameraDevice& mDevice;
    MediaFolder& mMedia;
    LivePreview& mPreview;
    const Timing mTiming;

    // Held for every device call and for the options.
    mutable std::mutex mCameraLock;
    CameraOptions mOptions;
    bool mPreviewRunning = false;
    std::optional<Recording> mRecording;          // also read under mStateLock (set with both held)
    std::optional<OscError> mRecordingFailure;    // for the next stopCapture

    mutable std::mutex mStateLock;
    std::condition_variable mStateCond;
    std::optional<Picture> mPicture;
    uint64_t mNextPictureId = 1;
    std::optional<OscError> mLastError;
    std::string mLatestFile;
    uint64_t mVersion = 1;
    uint64_t mOptionsChanges = 0;  // part of the fingerprint: pages re-read the options
    std::string mSeen;  // what the fingerprint was made of
    std::atomic<bool> mStopping{false};

    std::atomic<bool> mRecordingErrorRaised{false};
    std::thread mHousekeeper;
};

}  // namespace vrserver
