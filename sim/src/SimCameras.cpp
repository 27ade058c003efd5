// The simulated recorder service's cameras: combining and starting them, the
// sensor clock that takes every frame and reports its result, and the
// camera parameters.
#include <sim/SimRecorderService.h>

#include <camera/CameraMetadata.h>
#include <log/log.h>
#include <utils/Timers.h>

#include <algorithm>
#include <chrono>

#include "CameraResults.h"
#include "SimLog.h"
#include "SimRecorderInternal.h"
#include "Worker.h"

namespace vrsim {

// --- cameras ---------------------------------------------------------------------

status_t SimRecorderService::CreateMultiCamera(std::vector<uint32_t> camera_ids, uint32_t* multi_camera_id) {
    if (!multi_camera_id) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "no place for the camera id");
        return android::BAD_VALUE;
    }
    // The sorted copy serves only the check: equal ids become neighbours and the largest comes
    // last, so {1, 1} fails as a duplicate and one comparison covers the upper bound.
    std::vector<uint32_t> sorted = camera_ids;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.size() < 2 || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
        sorted.back() >= kPhysicalCameraCount) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__,
               "a combined camera needs two or more distinct physical cameras below %u", kPhysicalCameraCount);
        return android::BAD_VALUE;
    }
    std::lock_guard<std::mutex> l(mLock);
    if (!mConnected) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "no client is connected");
        return android::NO_INIT;
    }
    // Asking again for the same members returns the existing camera. The lists are compared in the
    // caller's order, so {0, 1} and {1, 0} are two cameras with separate parameters.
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
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "camera %u is not a combined camera", camera_id);
        return android::BAD_VALUE;
    }
    if (type != qmmf::recorder::MultiCameraConfigType::kNone &&
        type != qmmf::recorder::MultiCameraConfigType::kPanoramaStitch) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "unknown configuration type %u", static_cast<unsigned>(type));
        return android::BAD_VALUE;
    }
    // Either both are given or neither: a null pointer with size 0 passes. The contents of the
    // block are not looked at.
    if ((param == nullptr) != (param_size == 0)) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "parameter block and its size disagree");
        return android::BAD_VALUE;
    }
    cam->configured = true;
    return android::OK;
}

status_t SimRecorderService::StartCamera(uint32_t camera_id, const qmmf::recorder::CameraStartParam& param,
                                         const qmmf::recorder::CameraResultCb& result_cb) {
    std::lock_guard<std::mutex> l(mLock);
    if (!mConnected) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "no client is connected");
        return android::NO_INIT;
    }
    std::shared_ptr<Camera> cam;
    if (const status_t err = cameraLocked(camera_id, __func__, &cam); err != android::OK) return err;
    if (cam->started) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "camera %u already started", camera_id);
        return android::INVALID_OPERATION;
    }
    // The sensor always runs at its own rate; the start parameters only
    // concern the zero-shutter-lag queue, which this device does not keep.
    cam->started = true;
    cam->resultCb = result_cb;
    {
        // An earlier stop left the flag set; without the reset the new sensor thread would end at
        // its first wait.
        std::lock_guard<std::mutex> w(cam->wakeLock);
        cam->stopRequested = false;
    }
    // The thread gets its own shared pointer, so the camera record outlives the loop whatever
    // happens to the map entry.
    cam->sensor = std::thread(&SimRecorderService::sensorLoop, this, cam);
    return android::OK;
}

// Ends the sensor thread and the results it has posted. The caller must not hold mLock: the loop
// takes it for every frame, and joining under it would deadlock. The thread object is therefore
// moved out under the lock and joined outside. The order matters: after the join this camera posts
// no more results, so the drain that follows waits for the last ones, and only then is the
// callback let go.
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
        // Set under wakeLock so that the loop cannot miss the wake-up between testing the flag and
        // going to sleep.
        cam->stopRequested = true;
    }
    cam->wake.notify_all();
    if (sensor.joinable()) sensor.join();
    // No result after the stop: wait for those already on their way.
    mResultWorker->drain();
    {
        std::lock_guard<std::mutex> l(mLock);
        // Moved to a local so that whatever the callback holds is released on return, after mLock
        // is free again.
        oldCb = std::move(cam->resultCb);
        cam->resultCb = nullptr;
    }
    if (dropped) {
        simLog(ANDROID_LOG_WARN, kServiceLabel, "StopCamera", "camera %u stopped with %zu pictures not taken", cam->id,
               dropped);
    }
}

status_t SimRecorderService::StopCamera(uint32_t camera_id) {
    std::shared_ptr<Camera> cam;
    {
        std::lock_guard<std::mutex> l(mLock);
        cam = findCameraLocked(camera_id);
        if (!cam) {
            simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "no camera %u", camera_id);
            return android::BAD_VALUE;
        }
        if (!cam->started) {
            simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "camera %u is not started", camera_id);
            return android::INVALID_OPERATION;
        }
    }
    stopCameraThread(cam);
    return android::OK;
}

namespace {

// What a frame shows and when: its scene at the exposure-centred time, the
// stamp of that time as the library computes it (in microseconds), the
// camera's settings and the flash.
FrameInfo makeFrame(int64_t timeNs, uint32_t frameNumber, const FrameExposure& exposure, bool flash) {
    const int64_t skewNs = SimRecorderService::kRollingShutterSkewNs;
    FrameInfo f;
    f.timeNs = timeNs;
    f.exposureNs = exposure.exposureNs;
    f.frameNumber = frameNumber;
    f.look.sceneTimeNs = timeNs + (skewNs + exposure.exposureNs) / 2;
    // Each term is cut to microseconds before the sum, so this can differ from sceneTimeNs / 1000.
    // With a time and an exposure of 1999 ns and a skew of 0, the stamp is 1 + 1 / 2 = 1, while
    // the scene time is 2998 ns, which would give 2. Keep the divisions where they are.
    f.look.stampUs = static_cast<uint64_t>(timeNs / 1000 + (skewNs / 1000 + exposure.exposureNs / 1000) / 2);
    f.look.gain = exposure.gain;
    f.look.uTint = exposure.uTint;
    f.look.vTint = exposure.vTint;
    f.look.flash = flash;
    return f;
}

}  // namespace

// One pass per sensor period until the camera stops. Frame n is due at start + n periods, counted
// from the start rather than from the last wake-up, so delays do not add up. The two clocks are
// read back to back: the steady one times the waits, the monotonic one supplies the timestamps.
void SimRecorderService::sensorLoop(std::shared_ptr<Camera> cam) {
    const int64_t startNs = systemTime(SYSTEM_TIME_MONOTONIC);
    const auto start = std::chrono::steady_clock::now();
    // The combined camera drives the device's flash (one sensor at a time).
    const bool flashes = cam->multi && mFlashes->sensorStarted(cam.get(), startNs);
    // Tells the schedule on each way out of the loop, so a microphone waiting for flashes is not
    // left hanging. A camera that does not flash passes null, which cannot end another sensor's
    // turn.
    struct FlashEnd {
        FlashSchedule& schedule;
        const void* sensor;
        ~FlashEnd() { schedule.sensorStopped(sensor); }
    } flashEnd{*mFlashes, flashes ? cam.get() : nullptr};
    for (int64_t n = 0;; ++n) {
        auto due = start + std::chrono::nanoseconds(n * kFrameDurationNs);
        {
            std::unique_lock<std::mutex> w(cam->wakeLock);
            if (cam->wake.wait_until(w, due, [&] { return cam->stopRequested; })) return;
        }
        // A clock that fell behind skips the frames it missed; their frame
        // numbers are left out.
        const auto lateNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - due).count();
        // Whole missed periods only: woken 2.5 periods late for frame 10, the loop takes frame 12
        // and next waits for frame 13.
        if (lateNs >= kFrameDurationNs) n += lateNs / kFrameDurationNs;
        const int64_t timeNs = startNs + n * kFrameDurationNs;
        const auto frameNumber = static_cast<uint32_t>(n);
        // No result, track frame or picture comes of this period; a waiting still capture stays
        // queued for the next frame.
        if (takeOne(mSkipFrames)) continue;  // a frame the sensor misses on a test's request

        CameraMetadata params;
        qmmf::recorder::CameraResultCb cb;
        std::shared_ptr<CaptureRequest> request;
        uint32_t pictureIndex = 0;
        std::vector<std::shared_ptr<Track>> tracks;
        {
            // Everything the frame needs is copied under the lock and used after it is released,
            // so a parameter change or a newly running session counts from the next frame taken.
            std::lock_guard<std::mutex> l(mLock);
            if (!cam->started) return;
            params = cam->params;
            cb = cam->resultCb;
            // One picture per frame: each queue entry is a request and the index of one picture of
            // it, so several pictures take successive frames.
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
        const FrameExposure exposure = frameExposure(params, timeNs);
        const bool still = request != nullptr;
        // A still picture is never taken in the flash.
        const bool flash = flashes && !still && FlashSchedule::isFlashFrame(frameNumber);
        const FrameInfo info = makeFrame(timeNs, frameNumber, exposure, flash);
        if (flashes) {
            const int64_t flashNs = flash ? timeNs + (kRollingShutterSkewNs + exposure.exposureNs) / 2 : 0;
            // Reported for unlit frames too, with a flash time of 0, because this call is what
            // lets the microphone move on. Half the skew is the earliest a flash can follow the
            // start of its frame, reached when the exposure is 0.
            mFlashes->frameTaken(cam.get(), timeNs, timeNs + kFrameDurationNs, flashNs, kRollingShutterSkewNs / 2);
        }
        // Limited before the cast: 300 would otherwise wrap to 44 in eight bits.
        const uint8_t quality = still ? static_cast<uint8_t>(std::min<uint32_t>(100, request->param.quality)) : 0;
        CameraMetadata result = buildResult(params, timeNs, exposure, still, quality);
        const uint32_t camId = cam->id;
        // The callback runs on the result worker from its own copy, so a slow client does not hold
        // up the sensor clock. The result is counted even when no callback is set.
        mResultWorker->post([this, cb, camId, result = std::move(result)] {
            if (cb) cb(camId, result);
            mResultsDelivered.fetch_add(1);
        });
        for (auto& t : tracks) t->offerFrame(info);
        if (still) {
            mCaptureWorker->post([this, request, pictureIndex, camId, info] {
                deliverPicture(request, pictureIndex, camId, info);
            });
        }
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
    // Saved before the client's set is appended and put back after it, so an active array in that
    // set is overwritten again.
    copyEntry(cam->params, ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, sensorInfo);
    cam->params.append(meta);
    cam->params.append(sensorInfo);
    return android::OK;
}

}  // namespace vrsim
