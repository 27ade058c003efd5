/*
 * Answers a recorder client from a script and lets a test push results, buffers, pictures and
 * events back to it. The service calls pass through record(), which logs them and picks the
 * status; callbacks and new session ids are kept only when the final status is OK. Deliveries run
 * on four threads, one per kind: each looks up its callback under mLock and calls it with the lock
 * released, so the callback may call the service again. record() and inSession() take no lock
 * themselves and need the caller to hold mLock, which is not recursive.
 */
#include "FakeRecorderService.h"

#include <binder/IServiceManager.h>

#include <cstring>

namespace vrtest {

using android::sp;
using android::status_t;
using namespace qmmf::recorder;

sp<FakeRecorderService> FakeRecorderService::install() {
    sp<FakeRecorderService> service(new FakeRecorderService());
    android::defaultServiceManager()->addService(android::String16(kRecorderServiceName),
                                                 sp<android::IBinder>(service.get()));
    return service;
}

void FakeRecorderService::uninstall() {
    const android::String16 name(kRecorderServiceName);
    android::sp<android::IServiceManager> sm = android::defaultServiceManager();
    // Removing by name alone could unregister a successor: after die() on service A and install()
    // of B, a second uninstall() of A finds B under the name and leaves it there.
    if (sm->checkService(name).get() == static_cast<android::IBinder*>(this)) sm->removeService(name);
    // Drain every delivery thread.
    mResultThread.run([] {});
    mTrackThread.run([] {});
    mCaptureThread.run([] {});
    mEventThread.run([] {});
}

FakeRecorderService::~FakeRecorderService() = default;

void FakeRecorderService::die() {
    // This comes first because the event needs mRecorderCb, which is cleared below, and because
    // calls the client makes while handling it still get their scripted answers. mLock must not be
    // held here, since the event thread takes it.
    deliverServerDiedAndWait();
    // The callbacks go outside the lock: dropping them may release the last
    // reference to a media source.
    RecorderCb recorderCb;
    CameraResultCb resultCb;
    std::map<uint32_t, SessionCb> sessionCbs;
    std::map<uint32_t, TrackCb> trackCbs;
    std::vector<ImageCaptureCb> captureCbs;
    {
        std::lock_guard<std::mutex> l(mLock);
        mDead = true;
        recorderCb = std::move(mRecorderCb);
        // A moved-from callback is not guaranteed to be empty, so it is reset explicitly; later
        // deliveries test it before calling.
        mRecorderCb = {};
        resultCb = std::move(mResultCb);
        mResultCb = nullptr;
        sessionCbs.swap(mSessionCbs);
        trackCbs.swap(mTrackCbs);
        captureCbs.swap(mCaptureCbs);
    }
    // Runs after the lock is released, because the tasks being drained take mLock. Deliveries that
    // look up their callback from now on find none and do nothing.
    uninstall();
}

bool FakeRecorderService::dead() const {
    std::lock_guard<std::mutex> l(mLock);
    return mDead;
}

void FakeRecorderService::setStatus(const std::string& op, status_t status) {
    std::lock_guard<std::mutex> l(mLock);
    mStatus[op] = status;
}

void FakeRecorderService::setStatusForCall(const std::string& op, int nth, status_t status) {
    std::lock_guard<std::mutex> l(mLock);
    mNthStatus[{op, nth}] = status;
}

void FakeRecorderService::setMultiCameraId(uint32_t id) {
    std::lock_guard<std::mutex> l(mLock);
    mMultiCameraId = id;
}

void FakeRecorderService::setNextSessionId(uint32_t id) {
    std::lock_guard<std::mutex> l(mLock);
    mNextSessionId = id;
}

void FakeRecorderService::setCameraParams(const android::CameraMetadata& meta) {
    std::lock_guard<std::mutex> l(mLock);
    mCameraParams = meta;
}

void FakeRecorderService::setDefaultCaptureParams(const android::CameraMetadata& meta) {
    std::lock_guard<std::mutex> l(mLock);
    mDefaultCaptureParams = meta;
}

void FakeRecorderService::keepCameraParamsSet() {
    std::lock_guard<std::mutex> l(mLock);
    mKeepCameraParamsSet = true;
}

void FakeRecorderService::holdSessionsPerClient() {
    std::lock_guard<std::mutex> l(mLock);
    mHoldSessionsPerClient = true;
}

size_t FakeRecorderService::sessionCount() const {
    std::lock_guard<std::mutex> l(mLock);
    return mSessions.size();
}

status_t FakeRecorderService::inSession(uint32_t session_id, status_t status) const {
    // An error already chosen by record() wins over the session check, and without
    // holdSessionsPerClient any id passes. With sessions 1 and 2 held, an OK for session 3 becomes
    // BAD_VALUE, while a scripted error for session 3 is returned as it is.
    if (status != android::OK || !mHoldSessionsPerClient || mSessions.count(session_id)) return status;
    return android::BAD_VALUE;
}

void FakeRecorderService::setAfterStartSession(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(mLock);
    mAfterStartSession = std::move(hook);
}

std::vector<RecorderCall> FakeRecorderService::calls() const {
    std::lock_guard<std::mutex> l(mLock);
    return mCalls;
}

std::vector<std::string> FakeRecorderService::ops() const {
    std::lock_guard<std::mutex> l(mLock);
    std::vector<std::string> out;
    for (const auto& c : mCalls) out.push_back(c.op);
    return out;
}

std::vector<RecorderCall> FakeRecorderService::calls(const std::string& op) const {
    std::lock_guard<std::mutex> l(mLock);
    std::vector<RecorderCall> out;
    for (const auto& c : mCalls) {
        if (c.op == op) out.push_back(c);
    }
    return out;
}

// Takes no lock here, because calls() locks mLock itself.
size_t FakeRecorderService::count(const std::string& op) const { return calls(op).size(); }

void FakeRecorderService::clearCalls() {
    std::lock_guard<std::mutex> l(mLock);
    mCalls.clear();
    // Only the counts restart; the scripted statuses stay. A status set for the 2nd call of an
    // operation therefore applies again to the 2nd call after this.
    mCallCounts.clear();
}

// Death comes before a status for the nth call, that before the status for the operation, and OK
// is the default. With StartCamera scripted to fail and its 2nd call set to OK, three calls give
// the error, OK, and the error again.
status_t FakeRecorderService::record(RecorderCall call) {
    // A new entry starts at 0, so the first call is number 1. Calls that fail or reach a dead
    // service count too.
    const int nth = ++mCallCounts[call.op];
    status_t status = android::OK;
    auto n = mNthStatus.find({call.op, nth});
    if (mDead) {
        status = android::DEAD_OBJECT;
    } else if (n != mNthStatus.end()) {
        status = n->second;
    } else {
        auto s = mStatus.find(call.op);
        if (s != mStatus.end()) status = s->second;
    }
    // Logged whatever the status. The move comes last because call.op is still needed for the
    // lookups above.
    mCalls.push_back(std::move(call));
    return status;
}

qmmf::BufferDescriptor FakeRecorderService::lendBuffer(const std::vector<uint8_t>& payload, uint64_t timestamp,
                                                       uint32_t flags) {
    std::lock_guard<std::mutex> l(mLock);
    const uint32_t id = mNextBufferId++;
    // An empty payload still gets one byte, so data points at real storage even though size is 0.
    std::unique_ptr<uint8_t[]> block(new uint8_t[payload.empty() ? 1 : payload.size()]);
    if (!payload.empty()) std::memcpy(block.get(), payload.data(), payload.size());
    qmmf::BufferDescriptor d{};
    d.data = block.get();
    // A made-up number that differs per buffer, 101 for buffer 1; no file is opened for it.
    d.fd = static_cast<int32_t>(100 + id);
    d.buf_id = id;
    d.size = static_cast<uint32_t>(payload.size());
    // Larger than the block on purpose of the arithmetic alone: a 10-byte payload reports 4106,
    // but only 10 bytes are allocated, so readers must go by size.
    d.capacity = static_cast<uint32_t>(payload.size() + 4096);
    d.offset = 0;
    d.timestamp = timestamp;
    d.flag = flags;
    // Moving the unique_ptr leaves the heap block where it is, so d.data stays valid until the
    // buffer is returned or the service is destroyed.
    mLent[id] = std::move(block);
    return d;
}

size_t FakeRecorderService::outstandingBuffers() const {
    std::lock_guard<std::mutex> l(mLock);
    return mLent.size();
}

std::future<void> FakeRecorderService::deliverResult(const android::CameraMetadata& result) {
    return mResultThread.post([this, result] {
        CameraResultCb cb;
        {
            std::lock_guard<std::mutex> l(mLock);
            // Looked up when the task runs, not when it is posted, so a StartCamera in between
            // changes who receives the result.
            cb = mResultCb;
        }
        if (cb) cb(mMultiCameraId, result);
    });
}

void FakeRecorderService::deliverResultAndWait(const android::CameraMetadata& result) { deliverResult(result).get(); }

std::future<void> FakeRecorderService::deliverTrackBuffers(uint32_t track_id, std::vector<qmmf::BufferDescriptor> buffers,
                                                           std::vector<MetaData> metas) {
    // Without mutable the captured vectors would be const inside the task, and the std::move calls
    // below could not hand them over.
    return mTrackThread.post([this, track_id, buffers = std::move(buffers), metas = std::move(metas)]() mutable {
        TrackCb cb;
        {
            std::lock_guard<std::mutex> l(mLock);
            auto it = mTrackCbs.find(track_id);
            // For an unknown track cb stays empty: the delivery does nothing, the future still
            // completes, and the buffers remain counted as lent.
            if (it != mTrackCbs.end()) cb = it->second;
        }
        if (cb.data_cb) cb.data_cb(track_id, std::move(buffers), std::move(metas));
    });
}

void FakeRecorderService::deliverTrackBuffersAndWait(uint32_t track_id, std::vector<qmmf::BufferDescriptor> buffers,
                                                     std::vector<MetaData> metas) {
    // Blocks until the callback has returned, so calling this from a track callback would wait for
    // itself.
    deliverTrackBuffers(track_id, std::move(buffers), std::move(metas)).get();
}

void FakeRecorderService::deliverTrackEventAndWait(uint32_t track_id, EventType type) {
    // Uses the same thread as the track buffers, so event and data callbacks never overlap.
    mTrackThread.run([this, track_id, type] {
        TrackCb cb;
        {
            std::lock_guard<std::mutex> l(mLock);
            auto it = mTrackCbs.find(track_id);
            if (it != mTrackCbs.end()) cb = it->second;
        }
        if (cb.event_cb) cb.event_cb(track_id, type, nullptr, 0);
    });
}

std::future<void> FakeRecorderService::deliverCapture(size_t request, uint32_t camera_id, qmmf::BufferDescriptor buffer,
                                                      MetaData meta) {
    return mCaptureThread.post([this, request, camera_id, buffer, meta] {
        ImageCaptureCb cb;
        {
            std::lock_guard<std::mutex> l(mLock);
            // Only successful CaptureImage calls add an entry. If the first call fails and the
            // second succeeds, the second is request 0. Entries are not used up, so one request
            // can receive several pictures; an index past the end delivers nothing.
            if (request < mCaptureCbs.size()) cb = mCaptureCbs[request];
        }
        if (cb) cb(camera_id, 0, buffer, meta);
    });
}

void FakeRecorderService::deliverEventAndWait(EventType type) {
    mEventThread.run([this, type] {
        EventCallback cb;
        {
            std::lock_guard<std::mutex> l(mLock);
            cb = mRecorderCb.event_cb;
        }
        if (cb) cb(type, nullptr, 0);
    });
}

void FakeRecorderService::deliverServerDiedAndWait() { deliverEventAndWait(EventType::kServerDied); }

bool FakeRecorderService::hasTrack(uint32_t track_id) const {
    std::lock_guard<std::mutex> l(mLock);
    return mTrackCbs.count(track_id) != 0;
}

size_t FakeRecorderService::captureRequests() const {
    std::lock_guard<std::mutex> l(mLock);
    return mCaptureCbs.size();
}

// --- IRecorderService ----------------------------------------------------------

status_t FakeRecorderService::Connect(const RecorderCb& cb) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "Connect";
    const status_t s = record(std::move(c));
    // There is one slot: a new successful Connect replaces the earlier client's callbacks, a
    // failed one leaves them.
    if (s == android::OK) mRecorderCb = cb;
    return s;
}

status_t FakeRecorderService::Disconnect() {
    // Dropped outside the lock: the callbacks may hold the last reference to
    // a media source.
    std::map<uint32_t, SessionCb> sessionCbs;
    std::map<uint32_t, TrackCb> trackCbs;
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "Disconnect";
    const status_t s = record(std::move(c));
    // In the default mode Disconnect is only logged and answered. In both modes the recorder,
    // result and capture callbacks stay, so those deliveries still reach the client afterwards.
    if (s == android::OK && mHoldSessionsPerClient) {
        mSessions.clear();
        sessionCbs.swap(mSessionCbs);
        trackCbs.swap(mTrackCbs);
    }
    return s;
}

status_t FakeRecorderService::CreateMultiCamera(std::vector<uint32_t> camera_ids, uint32_t* multi_camera_id) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "CreateMultiCamera";
    c.camera_ids = std::move(camera_ids);
    const status_t s = record(std::move(c));
    if (s == android::OK && multi_camera_id) *multi_camera_id = mMultiCameraId;
    return s;
}

status_t FakeRecorderService::ConfigureMultiCamera(uint32_t camera_id, MultiCameraConfigType type, const void* param,
                                                   uint32_t param_size) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "ConfigureMultiCamera";
    c.camera_id = camera_id;
    c.config_type = type;
    // Only the address is logged, not what it points to, so a test may compare it but should not
    // read through it once the call has returned.
    c.config_param = param;
    c.config_param_size = param_size;
    return record(std::move(c));
}

status_t FakeRecorderService::StartCamera(uint32_t camera_id, const CameraStartParam& param,
                                          const CameraResultCb& result_cb) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "StartCamera";
    c.camera_id = camera_id;
    c.start_param = param;
    const status_t s = record(std::move(c));
    // One result callback serves all camera ids, so the latest successful StartCamera receives
    // every result.
    if (s == android::OK) mResultCb = result_cb;
    return s;
}

status_t FakeRecorderService::StopCamera(uint32_t camera_id) {
    CameraResultCb dropped;
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "StopCamera";
    c.camera_id = camera_id;
    const status_t s = record(std::move(c));
    if (s == android::OK) dropped = std::move(mResultCb);
    return s;
}

status_t FakeRecorderService::GetCameraParam(uint32_t camera_id, android::CameraMetadata& meta) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "GetCameraParam";
    c.camera_id = camera_id;
    // The log takes the scripted metadata even when the call fails; the caller's meta is then left
    // untouched.
    c.meta = mCameraParams;
    const status_t s = record(std::move(c));
    if (s == android::OK) meta = mCameraParams;
    return s;
}

status_t FakeRecorderService::SetCameraParam(uint32_t camera_id, const android::CameraMetadata& meta) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "SetCameraParam";
    c.camera_id = camera_id;
    c.meta = meta;
    const status_t s = record(std::move(c));
    if (s == android::OK && mKeepCameraParamsSet) mCameraParams = meta;
    return s;
}

status_t FakeRecorderService::GetDefaultCaptureParam(uint32_t camera_id, android::CameraMetadata& meta) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "GetDefaultCaptureParam";
    c.camera_id = camera_id;
    c.meta = mDefaultCaptureParams;
    const status_t s = record(std::move(c));
    if (s == android::OK) meta = mDefaultCaptureParams;
    return s;
}

status_t FakeRecorderService::CaptureImage(uint32_t camera_id, const ImageParam& param, uint32_t num_images,
                                           const std::vector<android::CameraMetadata>& meta, const ImageCaptureCb& cb) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "CaptureImage";
    c.camera_id = camera_id;
    c.image_param = param;
    c.num_images = num_images;
    c.capture_meta = meta;
    const status_t s = record(std::move(c));
    if (s == android::OK) mCaptureCbs.push_back(cb);
    return s;
}

status_t FakeRecorderService::ReturnImageCaptureBuffer(uint32_t camera_id, const qmmf::BufferDescriptor& buffer) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "ReturnImageCaptureBuffer";
    c.camera_id = camera_id;
    c.buffers.push_back(buffer);
    // The block is freed even when an error is scripted for this call. An unknown or already
    // returned id is ignored. The descriptor in the log keeps its data pointer, which must not be
    // read any more.
    mLent.erase(buffer.buf_id);
    return record(std::move(c));
}

status_t FakeRecorderService::CreateSession(const SessionCb& cb, uint32_t* session_id) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "CreateSession";
    const status_t s = record(std::move(c));
    if (s == android::OK) {
        // After setNextSessionId(7) the next sessions are 7 and 8. A failed call uses up no id.
        const uint32_t id = mNextSessionId++;
        mSessions.insert(id);
        mSessionCbs[id] = cb;
        // c has been moved into the log, so the id is filled in there. The lock is still held, so
        // the last entry is this call; a failed one keeps session_id 0.
        mCalls.back().session_id = id;
        if (session_id) *session_id = id;
    }
    return s;
}

status_t FakeRecorderService::DeleteSession(uint32_t session_id) {
    SessionCb dropped;
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "DeleteSession";
    c.session_id = session_id;
    // record() runs as an argument, so the call is logged before the session is checked, even for
    // an unknown id.
    const status_t s = inSession(session_id, record(std::move(c)));
    if (s == android::OK) {
        // Only the session goes: its track callbacks stay until the tracks are deleted, so
        // deliveries to them still work.
        mSessions.erase(session_id);
        auto it = mSessionCbs.find(session_id);
        if (it != mSessionCbs.end()) {
            dropped = std::move(it->second);
            mSessionCbs.erase(it);
        }
    }
    return s;
}

status_t FakeRecorderService::StartSession(uint32_t session_id) {
    std::function<void()> hook;
    status_t s;
    {
        std::lock_guard<std::mutex> l(mLock);
        RecorderCall c;
        c.op = "StartSession";
        c.session_id = session_id;
        s = inSession(session_id, record(std::move(c)));
        if (s == android::OK) hook = mAfterStartSession;
    }
    // The lock scope has to end before this. A hook that delivers buffers and waits would
    // otherwise block forever, as the track thread needs mLock to find the callback.
    if (hook) hook();
    return s;
}

status_t FakeRecorderService::StopSession(uint32_t session_id, bool do_flush) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "StopSession";
    c.session_id = session_id;
    c.do_flush = do_flush;
    // No running state is kept, so stopping a session that was never started gets the same answer
    // as stopping a started one.
    return inSession(session_id, record(std::move(c)));
}

status_t FakeRecorderService::CreateVideoTrack(uint32_t session_id, uint32_t track_id, const VideoTrackCreateParam& param,
                                               const VideoTrackExtraParam* extra, const TrackCb& cb) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "CreateVideoTrack";
    c.session_id = session_id;
    c.track_id = track_id;
    c.video_param = param;
    c.has_extra = extra != nullptr;
    // Copied, so the log does not depend on the caller's object; has_extra tells a null pointer
    // from a default one.
    if (extra) c.extra = *extra;
    const status_t s = inSession(session_id, record(std::move(c)));
    // Keyed by track id alone, and audio tracks share the map. Creating track 5 in a second
    // session replaces the callbacks of track 5 in the first.
    if (s == android::OK) mTrackCbs[track_id] = cb;
    return s;
}

status_t FakeRecorderService::CreateAudioTrack(uint32_t session_id, uint32_t track_id,
                                               const AudioTrackCreateParam& param, const TrackCb& cb) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "CreateAudioTrack";
    c.session_id = session_id;
    c.track_id = track_id;
    c.audio_param = param;
    const status_t s = inSession(session_id, record(std::move(c)));
    if (s == android::OK) mTrackCbs[track_id] = cb;
    return s;
}

namespace {
// Drops a track's callbacks outside the service lock: destroying them may
// release the last reference to a media source.
status_t deleteTrack(std::mutex& lock, std::map<uint32_t, TrackCb>& tracks, uint32_t track_id, status_t s) {
    // Lives until the function returns, which is after the unlock below. A guard in the caller
    // would still hold the lock when this is destroyed.
    TrackCb dropped;
    if (s == android::OK) {
        auto it = tracks.find(track_id);
        if (it != tracks.end()) {
            dropped = std::move(it->second);
            tracks.erase(it);
        }
    }
    // The mutex arrives locked and is released here whatever the status. Deleting an unknown track
    // keeps the status it came with.
    lock.unlock();
    return s;
}
}  // namespace

status_t FakeRecorderService::DeleteVideoTrack(uint32_t session_id, uint32_t track_id) {
    // Locked by hand because deleteTrack() does the unlocking. record() and inSession() are
    // evaluated as its arguments, so they run while the lock is held.
    mLock.lock();
    RecorderCall c;
    c.op = "DeleteVideoTrack";
    c.session_id = session_id;
    c.track_id = track_id;
    return deleteTrack(mLock, mTrackCbs, track_id, inSession(session_id, record(std::move(c))));
}

status_t FakeRecorderService::DeleteAudioTrack(uint32_t session_id, uint32_t track_id) {
    mLock.lock();
    RecorderCall c;
    c.op = "DeleteAudioTrack";
    c.session_id = session_id;
    c.track_id = track_id;
    return deleteTrack(mLock, mTrackCbs, track_id, inSession(session_id, record(std::move(c))));
}

status_t FakeRecorderService::SetVideoTrackParam(uint32_t session_id, uint32_t track_id, qmmf::CodecParamType type,
                                                 const void* param, size_t param_size) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "SetVideoTrackParam";
    c.session_id = session_id;
    c.track_id = track_id;
    c.codec_type = type;
    // The bytes are copied, so the log outlives the caller's value. A null pointer or a zero size
    // leaves codec_value empty.
    if (param && param_size) {
        const auto* p = static_cast<const uint8_t*>(param);
        c.codec_value.assign(p, p + param_size);
    }
    return record(std::move(c));
}

status_t FakeRecorderService::ReturnTrackBuffer(uint32_t session_id, uint32_t track_id,
                                                std::vector<qmmf::BufferDescriptor>& buffers) {
    std::lock_guard<std::mutex> l(mLock);
    RecorderCall c;
    c.op = "ReturnTrackBuffer";
    c.session_id = session_id;
    c.track_id = track_id;
    c.buffers = buffers;
    // Each block is freed whatever status is scripted, after the descriptors have been copied to
    // the log. The caller's vector is left as it was.
    for (const auto& b : buffers) mLent.erase(b.buf_id);
    return record(std::move(c));
}

}  // namespace vrtest
