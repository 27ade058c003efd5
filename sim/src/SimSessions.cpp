// The simulated recorder service's sessions and tracks: creating, starting
// and stopping them, their parameters and the buffers they lend.
#include <sim/SimRecorderService.h>

#include <log/log.h>
#include <utils/Timers.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "SimLog.h"
#include "SimRecorderInternal.h"

namespace vrsim {

namespace {
// Applies to width and height separately, so 8192x8192 is the largest track accepted.
constexpr uint32_t kMaxTrackSize = 8192;
}  // namespace

// --- sessions ----------------------------------------------------------------------------

status_t SimRecorderService::CreateSession(const qmmf::recorder::SessionCb& cb, uint32_t* session_id) {
    if (!session_id) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "no place for the session id");
        return android::BAD_VALUE;
    }
    // One lock covers the connection check and the insertion, so a Disconnect cannot slip in
    // between and leave a session behind that its shut-down did not see.
    std::lock_guard<std::mutex> l(mLock);
    if (!mConnected) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "no client is connected");
        return android::NO_INIT;
    }
    auto s = std::make_shared<Session>();
    // Ids come from a counter, so the id of a deleted session is not handed to the next one and a
    // late call with it fails.
    s->id = mNextSessionId++;
    s->cb = cb;
    mSessions[s->id] = s;
    *session_id = s->id;
    return android::OK;
}

status_t SimRecorderService::DeleteSession(uint32_t session_id) {
    std::shared_ptr<Session> gone;
    {
        std::lock_guard<std::mutex> l(mLock);
        std::shared_ptr<Session> s;
        // A session that is running or changing state is refused, not stopped: the client has to
        // call StopSession first.
        if (const status_t err = sessionInStateLocked(session_id, false, __func__, &s); err != android::OK) return err;
        // Tracks left in the session are only worth a warning. They go with it, and buffers they
        // lent can no longer be returned, since ReturnTrackBuffer would not find the track.
        if (!s->tracks.empty()) {
            simLog(ANDROID_LOG_WARN, kServiceLabel, __func__, "session %u deleted with %zu tracks", session_id,
                   s->tracks.size());
        }
        gone = s;
        mSessions.erase(session_id);
    }
    return android::OK;  // the session and its tracks go outside the lock
}

// First half of a start or a stop. The running argument is the state the session must be in now:
// false moves it from kIdle to kStarting, true from kRunning to kStopping. Check and change happen
// under one lock, so of two simultaneous StopSession calls one gets INVALID_OPERATION. The tracks
// are copied out for use without mLock; addTrack and deleteTrack refuse a session that is not
// idle, so the copy stays complete until the caller sets the final state.
status_t SimRecorderService::beginTransition(uint32_t session_id, bool running, const char* op,
                                             std::shared_ptr<Session>* s, std::vector<std::shared_ptr<Track>>* tracks) {
    std::lock_guard<std::mutex> l(mLock);
    if (const status_t err = sessionInStateLocked(session_id, running, op, s); err != android::OK) return err;
    (*s)->state = running ? Session::kStopping : Session::kStarting;
    for (auto& kv : (*s)->tracks) tracks->push_back(kv.second);
    return android::OK;
}

// Works in two passes: every encoder is opened before the first thread starts, so a failure has no
// running track to undo. The session stays in kStarting meanwhile and mLock is free, so other
// calls are not held up by the encoders.
status_t SimRecorderService::StartSession(uint32_t session_id) {
    std::vector<std::shared_ptr<Track>> tracks;
    std::shared_ptr<Session> s;
    if (const status_t err = beginTransition(session_id, false, __func__, &s, &tracks); err != android::OK) return err;
    // Encoders are fresh for every run (the previous run drained them).
    for (auto& t : tracks) {
        std::string error;
        if (t->video && !t->venc) {
            VideoEncoder::Config c;
            c.codec = t->vparam.format == qmmf::VideoFormat::kHEVC ? VideoEncoder::Codec::kHevc
                                                                   : VideoEncoder::Codec::kAvc;
            c.width = static_cast<int>(t->vparam.width);
            c.height = static_cast<int>(t->vparam.height);
            // The encoder takes whole frames per second: 29.97 becomes 30, and 0.4, which would
            // round to 0, becomes 1. The track's own fps keeps the fraction.
            c.fps = std::max(1, static_cast<int>(std::lround(t->fps)));
            c.bitrate = t->bitrate;
            // The IDR interval counts seconds here: 30 fps with an interval of 2 gives 60 frames
            // between key frames. An interval of 0 is taken as 1, so the group is never empty.
            c.gopFrames = c.fps * static_cast<int>(std::max<uint32_t>(1, t->vparam.codec_param.idr_interval));
            // Without the enable flag the range in the parameters is ignored and the encoder's
            // configuration keeps its own defaults.
            if (t->vparam.codec_param.qp.qp_range_enable) {
                c.minQp = static_cast<int>(t->vparam.codec_param.qp.qp_range.min_qp);
                c.maxQp = static_cast<int>(t->vparam.codec_param.qp.qp_range.max_qp);
            }
            t->venc = VideoEncoder::open(c, &error);
        } else if (!t->video && !t->aenc) {
            AudioEncoder::Config c;
            c.codec = t->aparam.format == qmmf::AudioFormat::kAAC ? AudioEncoder::Codec::kAac
                                                                 : AudioEncoder::Codec::kPcm;
            c.sampleRate = static_cast<int>(t->aparam.sample_rate);
            c.channels = static_cast<int>(t->aparam.channels);
            c.bitrate = t->aparam.bitrate;
            t->aenc = AudioEncoder::open(c, &error);
        }
        // The session has to go back to kIdle, or it would stay in kStarting and refuse to be
        // started, stopped or deleted. Tracks handled before the failing one keep their encoders,
        // and the next start skips opening those.
        if ((t->video && !t->venc) || (!t->video && !t->aenc)) {
            simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "track %u of session %u: %s", t->trackId, session_id,
                   error.c_str());
            std::lock_guard<std::mutex> l(mLock);
            s->state = Session::kIdle;
            return android::NO_INIT;
        }
    }
    // The pipeline needs a few frames before the first one comes out; a
    // track that waits for auto exposure starts later still.
    const int64_t now = systemTime(SYSTEM_TIME_MONOTONIC);
    // All tracks count from the same now, taken after the encoders are open, so the time spent
    // opening them does not eat into the latency and tracks with equal delays share one start
    // time.
    for (auto& t : tracks) {
        qmmf::recorder::VideoWaitAECMode wait;
        // The mode is read only if the client gave extra parameters and they hold an entry for it;
        // in any other case the track uses the normal pipeline latency.
        const bool waitsForAec = t->hasExtra &&
                                 t->extra.Fetch(qmmf::recorder::kVideoWaitAECMode, wait, 0) == android::OK &&
                                 wait.enable;
        {
            // Whatever the previous run left is reset before the thread exists. A stopping flag
            // still set from the last stopTracks would tell the new loop to end at once.
            std::lock_guard<std::mutex> tl(t->lock);
            t->firstFrameNs = now + (waitsForAec ? kAecSettleNs : kPipelineLatencyNs);
            t->frames.clear();
            t->stopping = false;
            t->running = true;
            t->frameCredit = 0;
            t->tookFrame = false;
        }
        // std::thread keeps its own copy of the shared pointer, so the track stays alive for its
        // loop even if the service lets go of it.
        t->thread = std::thread(t->video ? videoLoop : audioLoop, t);
    }
    // Only now can StopSession succeed, when every track has its thread and stopTracks can join
    // them all.
    std::lock_guard<std::mutex> l(mLock);
    s->state = Session::kRunning;
    return android::OK;
}

// Ends the given tracks and waits for them. All are told to stop before the first is joined, so
// they wind down side by side and the wait is about that of the slowest, not the sum. Callers must
// not hold mLock, because a loop may be in a callback that needs it.
void SimRecorderService::stopTracks(const std::vector<std::shared_ptr<Track>>& tracks) {
    for (auto& t : tracks) {
        std::lock_guard<std::mutex> tl(t->lock);
        t->stopping = true;
        // The flag is set under the lock that goes with the condition, so a loop about to wait
        // cannot miss the wake-up.
        t->cond.notify_all();
    }
    for (auto& t : tracks) {
        // Tracks that were never started, or were joined by an earlier stop, have no thread to
        // wait for.
        if (!t->thread.joinable()) continue;
        // A thread cannot join itself. This happens when the client stops the session from inside
        // a track callback, which runs on that track's thread; the other tracks are still joined.
        if (t->thread.get_id() == std::this_thread::get_id()) {
            // Stopped from its own delivery: it ends once the callback returns.
            t->thread.detach();
            continue;
        }
        t->thread.join();
        // The lock is taken only after the join, since the loop may need it to finish. Dropping
        // the encoders makes the next StartSession open new ones, with the bit rate valid by then.
        std::lock_guard<std::mutex> tl(t->lock);
        t->running = false;
        t->frames.clear();
        t->venc.reset();
        t->aenc.reset();
    }
}

status_t SimRecorderService::StopSession(uint32_t session_id, bool do_flush) {
    std::vector<std::shared_ptr<Track>> tracks;
    std::shared_ptr<Session> s;
    if (const status_t err = beginTransition(session_id, true, __func__, &s, &tracks); err != android::OK) return err;
    // Frames already taken are still encoded and delivered, flushed or not;
    // the last buffer of every track carries the end flag.
    stopTracks(tracks);
    // The state changes only after the threads are joined, so a new start cannot meet a track
    // whose old thread is still being stopped.
    std::lock_guard<std::mutex> l(mLock);
    s->state = Session::kIdle;
    return android::OK;
}

// --- tracks ------------------------------------------------------------------------------------

status_t SimRecorderService::CreateVideoTrack(uint32_t session_id, uint32_t track_id,
                                              const qmmf::recorder::VideoTrackCreateParam& param,
                                              const qmmf::recorder::VideoTrackExtraParam* extra,
                                              const qmmf::recorder::TrackCb& cb) {
    if (param.format != qmmf::VideoFormat::kAVC && param.format != qmmf::VideoFormat::kHEVC) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "track %u: video format %u is not supported", track_id,
               static_cast<unsigned>(param.format));
        return android::BAD_VALUE;
    }
    // Sizes must be even because the pattern stores one chroma sample for each 2x2 block of
    // pixels. Thus 1920x1080 passes and 1921x1080 does not.
    if (param.width < 16 || param.height < 16 || param.width > kMaxTrackSize || param.height > kMaxTrackSize ||
        (param.width % 2) || (param.height % 2)) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "track %u: size %ux%u is not supported (even, 16..%u)",
               track_id, param.width, param.height, kMaxTrackSize);
        return android::BAD_VALUE;
    }
    // Written as a negated comparison so that NaN is refused as well: NaN > 0 is false. The sensor
    // rate itself is still allowed.
    if (!(param.frame_rate > 0.0f) || param.frame_rate > kSensorFps) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "track %u: frame rate %.2f is not in (0, %d]", track_id,
               static_cast<double>(param.frame_rate), kSensorFps);
        return android::BAD_VALUE;
    }
    if (param.codec_param.bitrate == 0) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "track %u: no bit rate", track_id);
        return android::BAD_VALUE;
    }
    auto t = std::make_shared<Track>();
    t->sessionId = session_id;
    t->trackId = track_id;
    t->video = true;
    t->cameraId = param.camera_id;
    t->vparam = param;
    // The extra parameters are optional; hasExtra tells StartSession whether there is anything to
    // fetch from.
    t->hasExtra = extra != nullptr;
    if (extra) t->extra = *extra;
    t->cb = cb;
    // Tracks draw buffer ids from one counter of the service, which still pictures use too, so an
    // id is not shared by buffers of different tracks.
    t->nextBufferId = &mNextBufferId;
    t->fps = param.frame_rate;
    // Kept apart from vparam because SetVideoTrackParam may change it later; vparam keeps the
    // value given at creation.
    t->bitrate = param.codec_param.bitrate;
    t->encodeDelayNs = &mEncodeDelayNs;
    // Drawn once here at the track's full size, so that rendering a frame is mostly copying rows.
    t->pattern = std::make_unique<TestPattern>(static_cast<int>(param.width), static_cast<int>(param.height));

    return addTrack(t, __func__);
}

status_t SimRecorderService::CreateAudioTrack(uint32_t session_id, uint32_t track_id,
                                              const qmmf::recorder::AudioTrackCreateParam& param,
                                              const qmmf::recorder::TrackCb& cb) {
    if (param.format != qmmf::AudioFormat::kAAC && param.format != qmmf::AudioFormat::kPCM) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "track %u: audio format %u is not supported", track_id,
               static_cast<unsigned>(param.format));
        return android::BAD_VALUE;
    }
    // The limits are inclusive: 8000 Hz mono and 96000 Hz stereo both pass, while 24-bit samples
    // are refused at any rate.
    if (param.sample_rate < 8000 || param.sample_rate > 96000 || param.channels < 1 || param.channels > 2 ||
        param.bit_depth != 16) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__,
               "track %u: %u Hz, %u channels, %u bits is not supported (8000..96000 Hz, 1 or 2 channels, 16 bits)",
               track_id, param.sample_rate, param.channels, param.bit_depth);
        return android::BAD_VALUE;
    }
    if (param.in_devices_num < 1 || param.in_devices_num > 4) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "track %u: %u input devices", track_id, param.in_devices_num);
        return android::BAD_VALUE;
    }
    auto t = std::make_shared<Track>();
    t->sessionId = session_id;
    t->trackId = track_id;
    t->video = false;
    t->aparam = param;
    t->cb = cb;
    t->nextBufferId = &mNextBufferId;
    t->flashes = mFlashes;

    return addTrack(t, __func__);
}

// Puts a finished track into its session under a single hold of mLock, so the checks still hold
// when it is inserted. The session must be idle, because StartSession has already copied its track
// list by the time it runs.
status_t SimRecorderService::addTrack(const std::shared_ptr<Track>& t, const char* op) {
    std::lock_guard<std::mutex> l(mLock);
    std::shared_ptr<Session> s;
    if (const status_t err = sessionInStateLocked(t->sessionId, false, op, &s); err != android::OK) return err;
    // Audio and video tracks share one map, so a video track 1 and an audio track 1 cannot exist
    // in the same session.
    if (s->tracks.count(t->trackId)) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, op, "session %u already has track %u", t->sessionId, t->trackId);
        return android::ALREADY_EXISTS;
    }
    if (t->video && !findCameraLocked(t->cameraId)) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, op, "track %u: no camera %u", t->trackId, t->cameraId);
        return android::BAD_VALUE;
    }
    // Opened only after the last check, so a refused track does not open a descriptor.
    t->fd = openBufferFd("vrsim-track");
    s->tracks[t->trackId] = t;
    return android::OK;
}

// Serves both kinds of track; video says which kind the client named. An unknown id or the wrong
// kind gives BAD_VALUE even while the session runs, and INVALID_OPERATION is left for a track that
// does exist.
status_t SimRecorderService::deleteTrack(uint32_t session_id, uint32_t track_id, bool video, const char* op) {
    std::shared_ptr<Track> gone;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto s = findSessionLocked(session_id);
        if (!s) {
            simLog(ANDROID_LOG_ERROR, kServiceLabel, op, "no session %u", session_id);
            return android::BAD_VALUE;
        }
        auto it = s->tracks.find(track_id);
        if (it == s->tracks.end() || it->second->video != video) {
            simLog(ANDROID_LOG_ERROR, kServiceLabel, op, "session %u has no %s track %u", session_id,
                   video ? "video" : "audio", track_id);
            return android::BAD_VALUE;
        }
        if (s->state != Session::kIdle) {
            simLog(ANDROID_LOG_ERROR, kServiceLabel, op, "session %u is running", session_id);
            return android::INVALID_OPERATION;
        }
        gone = it->second;
        s->tracks.erase(it);
    }
    // The track's lock is taken after mLock is released. The guard is declared after gone and so
    // is destroyed first, which means the mutex is unlocked before the track that contains it can
    // be destroyed.
    std::lock_guard<std::mutex> tl(gone->lock);
    if (!gone->lent.empty()) {
        simLog(ANDROID_LOG_WARN, kServiceLabel, op, "track %u of session %u deleted with %zu buffers not returned",
               track_id, session_id, gone->lent.size());
    }
    return android::OK;
}

status_t SimRecorderService::DeleteVideoTrack(uint32_t session_id, uint32_t track_id) {
    return deleteTrack(session_id, track_id, true, __func__);
}

status_t SimRecorderService::DeleteAudioTrack(uint32_t session_id, uint32_t track_id) {
    return deleteTrack(session_id, track_id, false, __func__);
}

status_t SimRecorderService::SetVideoTrackParam(uint32_t session_id, uint32_t track_id, qmmf::CodecParamType type,
                                                const void* param, size_t param_size) {
    // Once found, the track is held by this reference, so the change below needs only the track's
    // own lock. The session may be in any state, running included.
    std::shared_ptr<Track> t;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto s = findSessionLocked(session_id);
        if (s) {
            auto it = s->tracks.find(track_id);
            if (it != s->tracks.end() && it->second->video) t = it->second;
        }
    }
    if (!t) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "session %u has no video track %u", session_id, track_id);
        return android::BAD_VALUE;
    }
    switch (type) {
        case qmmf::CodecParamType::kBitRateType: {
            uint32_t bitrate = 0;
            // The size must match exactly, so a 64-bit rate is refused and not cut short.
            if (!param || param_size != sizeof(bitrate)) {
                simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "a bit rate is one 32-bit value (got %zu bytes)",
                       param ? param_size : 0);
                return android::BAD_VALUE;
            }
            // Copied bytewise because an untyped pointer from the client need not be aligned for a
            // 32-bit value.
            std::memcpy(&bitrate, param, sizeof(bitrate));
            if (bitrate == 0) {
                simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "track %u: a bit rate of 0 is refused", track_id);
                return android::BAD_VALUE;
            }
            std::lock_guard<std::mutex> tl(t->lock);
            t->bitrate = bitrate;
            return android::OK;
        }
        case qmmf::CodecParamType::kInsertIDRType: {
            std::lock_guard<std::mutex> tl(t->lock);
            // Only leaves a mark on the track; the call does not wait for a key frame to be made.
            t->forceIdr = true;
            return android::OK;
        }
        default:
            simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "track %u: parameter type %u cannot be changed", track_id,
                   static_cast<unsigned>(type));
            return android::INVALID_OPERATION;
    }
}

// Works for video and audio tracks and in any session state, so buffers from the last run can
// still come back after StopSession, as long as the track has not been deleted.
status_t SimRecorderService::ReturnTrackBuffer(uint32_t session_id, uint32_t track_id,
                                               std::vector<BufferDescriptor>& buffers) {
    std::shared_ptr<Track> t;
    {
        std::lock_guard<std::mutex> l(mLock);
        auto s = findSessionLocked(session_id);
        if (s) {
            auto it = s->tracks.find(track_id);
            if (it != s->tracks.end()) t = it->second;
        }
    }
    if (!t) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "session %u has no track %u", session_id, track_id);
        return android::BAD_VALUE;
    }
    // Tested before giveBack, so a refused return leaves the buffers lent and they still show in
    // outstandingTrackBuffers.
    if (takeOne(mRefuseReturns)) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "track %u of session %u: return refused (as a test asked)",
               track_id, session_id);
        return android::BAD_VALUE;
    }
    uint32_t unknown = 0;
    if (!t->giveBack(buffers, &unknown)) {
        simLog(ANDROID_LOG_ERROR, kServiceLabel, __func__, "buffer %u was not lent by track %u of session %u", unknown,
               track_id, session_id);
        return android::BAD_VALUE;
    }
    return android::OK;
}

}  // namespace vrsim
