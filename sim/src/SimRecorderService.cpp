// The simulated recorder service: its life, the client's connection and what
// a test or the program can observe. Cameras and results, sessions and
// tracks, and still capture have files of their own.
#include <sim/SimRecorderService.h>

#include <binder/IServiceManager.h>
#include <log/log.h>

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include "CameraResults.h"
#include "SimLog.h"
#include "SimRecorderInternal.h"
#include "Worker.h"

namespace vrsim {

// Gives the descriptor that lent buffers carry beside their data pointer. /dev/zero takes the
// place of the memfd where memfd_create fails. The result is -1 when both fail, so whoever owns it
// has to test it before closing.
int openBufferFd(const char* name) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    return fd;
}

sp<SimRecorderService> SimRecorderService::create() { return sp<SimRecorderService>(new SimRecorderService()); }

SimRecorderService::SimRecorderService()
    : mResultWorker(new Worker("sim_result")),
      mCaptureWorker(new Worker("sim_capture")),
      mEventWorker(new Worker("sim_event")) {
    mCaptureFd = openBufferFd("vrsim-capture");
    // Cameras are made up front, with ids from 0 to kPhysicalCameraCount - 1, so that a client can
    // ask for capture parameters before it starts one.
    for (uint32_t id = 0; id < kPhysicalCameraCount; ++id) {
        auto cam = std::make_shared<Camera>();
        cam->id = id;
        cam->params = defaultCameraParams();
        mCameras[id] = cam;
    }
}

// shutDown comes first because the track and camera threads it ends still use this object. The
// workers go next, while mCaptureFd is still open for the pictures they deliver.
SimRecorderService::~SimRecorderService() {
    shutDown("destroyed");
    mResultWorker.reset();
    mCaptureWorker.reset();
    mEventWorker.reset();
    if (mCaptureFd >= 0) ::close(mCaptureFd);
}

status_t SimRecorderService::install() {
    return android::defaultServiceManager()->addService(android::String16(qmmf::recorder::kRecorderServiceName),
                                                        sp<android::IBinder>(this));
}

void SimRecorderService::uninstall() {
    // The name may belong to another service by now, so it is removed only when the registered
    // binder is this very object. The shut-down below runs either way.
    sp<android::IBinder> self = android::defaultServiceManager()->checkService(
        android::String16(qmmf::recorder::kRecorderServiceName));
    if (self.get() == static_cast<android::IBinder*>(this)) {
        android::defaultServiceManager()->removeService(android::String16(qmmf::recorder::kRecorderServiceName));
    }
    shutDown("uninstalled");
    // The swap follows shutDown because a capture still in progress would add to mLentPictures.
    // The map is declared outside the block so that the picture memory is freed after mLock is
    // released.
    std::map<uint32_t, std::unique_ptr<LentBlock>> pictures;
    {
        std::lock_guard<std::mutex> l(mLock);
        pictures.swap(mLentPictures);
    }
}

// Collects the work under mLock and then stops it without the lock: a thread being joined may be
// inside a client callback that calls the service, and would wait for mLock for ever. A second
// call finds the session map already empty, so the destructor may follow Disconnect or uninstall.
void SimRecorderService::shutDown(const char* why) {
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<std::shared_ptr<Camera>> cameras;
    qmmf::recorder::RecorderCb droppedCb;
    {
        std::lock_guard<std::mutex> l(mLock);
        for (auto& kv : mSessions) sessions.push_back(kv.second);
        mSessions.clear();
        for (auto& kv : mCameras) {
            if (kv.second->started) cameras.push_back(kv.second);
        }
        droppedCb = std::move(mRecorderCb);
        // A moved-from callback may still hold a value, so the member is cleared explicitly.
        mRecorderCb = {};
        mConnected = false;
    }
    for (auto& s : sessions) {
        std::vector<std::shared_ptr<Track>> tracks;
        for (auto& kv : s->tracks) tracks.push_back(kv.second);
        if (s->state == Session::kRunning || s->state == Session::kStopping) {
            simLog(ANDROID_LOG_WARN, kServiceLabel, "shutDown", "session %u still running (%s): stopped", s->id, why);
        }
        // Tracks of an idle session pass through here too; stopTracks skips those without a
        // thread.
        stopTracks(tracks);
    }
    // Threads are stopped before the workers are drained, so that they cannot post more work
    // behind the drain.
    for (auto& c : cameras) stopCameraThread(c);
    if (mResultWorker) mResultWorker->drain();
    if (mCaptureWorker) mCaptureWorker->drain();
    if (mEventWorker) mEventWorker->drain();
    // Sessions, tracks and the client's callbacks go here, outside the lock.
}

// Reports a death to the client without changing any state: sessions, tracks and the connection
// stay as they were. The callback is copied under mLock but run on the event worker, so the
// client's code does not run with the lock held.
void SimRecorderService::simulateDeath() {
    qmmf::recorder::EventCallback cb;
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mConnected) cb = mRecorderCb.event_cb;
    }
    if (!cb) {
        simLog(ANDROID_LOG_WARN, kServiceLabel, __func__, "no client connected");
        return;
    }
    simLog(ANDROID_LOG_WARN, kServiceLabel, __func__, "recorder service died");
    mEventWorker->post([cb] { cb(qmmf::recorder::EventType::kServerDied, nullptr, 0); });
    mEventWorker->drain();
}

// --- observation --------------------------------------------------------------

bool SimRecorderService::connected() const {
    std::lock_guard<std::mutex> l(mLock);
    return mConnected;
}

bool SimRecorderService::cameraStarted(uint32_t camera_id) const {
    std::lock_guard<std::mutex> l(mLock);
    auto c = findCameraLocked(camera_id);
    return c && c->started;
}

bool SimRecorderService::sessionRunning(uint32_t session_id) const {
    std::lock_guard<std::mutex> l(mLock);
    auto s = findSessionLocked(session_id);
    // A session in kStarting or kStopping does not count as running.
    return s && s->state == Session::kRunning;
}

std::vector<uint32_t> SimRecorderService::sessionIds() const {
    std::lock_guard<std::mutex> l(mLock);
    std::vector<uint32_t> ids;
    for (const auto& kv : mSessions) ids.push_back(kv.first);
    return ids;
}

// Takes a reference to the track under mLock, then reads it under the track's own lock. The two
// locks are not held together, and the track survives a deletion in between. When the result is
// false, stats is left untouched.
bool SimRecorderService::trackStats(uint32_t session_id, uint32_t track_id, TrackStats* stats) const {
    std::shared_ptr<Track> t;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto s = findSessionLocked(session_id);
        if (!s) return false;
        auto it = s->tracks.find(track_id);
        if (it == s->tracks.end()) return false;
        t = it->second;
    }
    std::lock_guard<std::mutex> l(t->lock);
    *stats = t->stats;
    // For video this is the rate last set through SetVideoTrackParam; audio keeps the one it was
    // created with.
    stats->bitrate = t->video ? t->bitrate : t->aparam.bitrate;
    return true;
}

// Counts what the tracks still in a session have lent; the buffers of a deleted track drop out of
// the sum. Tracks are locked one after another, so the total is not a snapshot while they are
// delivering.
size_t SimRecorderService::outstandingTrackBuffers() const {
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard<std::mutex> l(mLock);
        for (auto& s : mSessions)
            for (auto& t : s.second->tracks) tracks.push_back(t.second);
    }
    size_t n = 0;
    for (auto& t : tracks) {
        std::lock_guard<std::mutex> l(t->lock);
        n += t->lent.size();
    }
    return n;
}

size_t SimRecorderService::outstandingCaptureBuffers() const {
    std::lock_guard<std::mutex> l(mLock);
    return mLentPictures.size();
}

std::shared_ptr<SimRecorderService::Camera> SimRecorderService::findCameraLocked(uint32_t camera_id) const {
    auto it = mCameras.find(camera_id);
    return it == mCameras.end() ? nullptr : it->second;
}

std::shared_ptr<SimRecorderService::Session> SimRecorderService::findSessionLocked(uint32_t session_id) const {
    auto it = mSessions.find(session_id);
    return it == mSessions.end() ? nullptr : it->second;
}

// The caller holds mLock. The op is the caller's name for the log, and out is written only on
// success.
status_t SimRecorderService::cameraLocked(uint32_t camera_id, const char* op, std::shared_ptr<Camera>* out) const {
    std::shared_ptr<Camera> cam = findCameraLocked(camera_id);
    if (!cam) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, op, "no camera %u", camera_id);
        return android::BAD_VALUE;
    }
    *out = std::move(cam);
    return android::OK;
}

// The caller holds mLock. A session in kStarting or kStopping gets INVALID_OPERATION whichever
// state is asked for, which keeps a second start, a stop or a new track out until the transition
// is over.
status_t SimRecorderService::sessionInStateLocked(uint32_t session_id, bool wantRunning, const char* op,
                                                  std::shared_ptr<Session>* out) const {
    std::shared_ptr<Session> s = findSessionLocked(session_id);
    if (!s) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, op, "no session %u", session_id);
        return android::BAD_VALUE;
    }
    if (s->state != (wantRunning ? Session::kRunning : Session::kIdle)) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, op, wantRunning ? "session %u is not running" : "session %u is running",
               session_id);
        return android::INVALID_OPERATION;
    }
    *out = std::move(s);
    return android::OK;
}

// --- connection -----------------------------------------------------------------

status_t SimRecorderService::Connect(const qmmf::recorder::RecorderCb& cb) {
    // Declared ahead of the lock, so the replaced callbacks are destroyed after it is released.
    // Connecting again replaces only the callbacks; sessions stay.
    qmmf::recorder::RecorderCb old;
    {
        std::lock_guard<std::mutex> l(mLock);
        old = std::move(mRecorderCb);
        if (mConnected) simLog(ANDROID_LOG_DEBUG, kServiceLabel, __func__, "client connected again");
        mRecorderCb = cb;
        mConnected = true;
    }
    return android::OK;
}

status_t SimRecorderService::Disconnect() {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (!mConnected) {
            simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "no client is connected");
            return android::INVALID_OPERATION;
        }
    }
    // mLock has to be free here because shutDown takes it and std::mutex is not recursive.
    // Pictures still lent are kept and can be returned after the disconnect.
    shutDown("client disconnected");
    return android::OK;
}

}  // namespace vrsim
