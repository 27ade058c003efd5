/*
 * Records several media sources into one MP4 file and runs the session through a one-way life
 * cycle. While idle, sources are checked and turned into tracks that are registered with the
 * movie; start() begins the movie, then starts the sources, then their readers; stop() winds the
 * tracks down before the movie finishes the file. The state decides which calls are accepted, and
 * a failed start ends the session for good. One mutex serialises the control calls, while
 * statistics use a second one so that they stay available during a long stop.
 */
#include <media/stagefright/MPEG4Writer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <log/log.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <vector>

#include "Mp4Movie.h"
#include "Mp4Track.h"

namespace android {

using mp4::Track;
using mp4::TrackKind;

namespace {

// Seconds from 1904-01-01 to 1970-01-01.
constexpr uint64_t kMp4EpochOffset = 2082844800ULL;
// The AudioSpecificConfig's explicit sampling frequency has 24 bits.
constexpr int32_t kMaxAacSampleRate = 0xffffff;

// The match is exact and case-sensitive. On false, *kind is left unset, so the caller must not
// read it.
bool kindForMime(const char* mime, TrackKind* kind) {
    if (std::strcmp(mime, MEDIA_MIMETYPE_VIDEO_AVC) == 0) {
        *kind = TrackKind::kAvc;
    } else if (std::strcmp(mime, MEDIA_MIMETYPE_VIDEO_HEVC) == 0) {
        *kind = TrackKind::kHevc;
    } else if (std::strcmp(mime, MEDIA_MIMETYPE_AUDIO_AAC) == 0) {
        *kind = TrackKind::kAac;
    } else if (std::strcmp(mime, MEDIA_MIMETYPE_IMU_CAMM) == 0) {
        *kind = TrackKind::kCamm;
    } else {
        return false;
    }
    return true;
}

}  // namespace

struct MPEG4Writer::Impl {
    // The state goes from kIdle to kStarted to kStopped, or straight to kStopped when start()
    // fails. No path leads back.
    enum State { kIdle, kStarted, kStopped };

    // The writer's own duplicate of the caller's descriptor, or -1 when there is none; closed in
    // the destructor.
    int fd = -1;
    std::mutex lock;  // serialises addSource, start, stop and reachedEOS
    State state = kIdle;
    std::unique_ptr<mp4::Movie> movie;
    // Owns the tracks, while the movie is given plain pointers to them. The list grows only in
    // kIdle and is cleared only in the destructor.
    std::vector<std::unique_ptr<Track>> tracks;
    std::mutex tracksLock;  // guards the track list for getStats(), which must not wait for stop()
    // Meaningful in kStopped, where repeated stop() calls return it again.
    status_t stopStatus = OK;

    // Stops the first count tracks; the caller holds lock.
    void stopAll(size_t count);
    // A failed start is final: later starts are refused and stop() reports it.
    status_t fail(status_t err) {
        state = kStopped;
        stopStatus = err;
        return err;
    }
};

MPEG4Writer::MPEG4Writer(int fd) : mImpl(new Impl()) {
    // With a duplicate, the caller may close its own descriptor during recording. Both still share
    // one file offset.
    mImpl->fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    // Built even when the descriptor is -1, so the other methods can use movie without a null
    // check; start() refuses that case.
    mImpl->movie.reset(new mp4::Movie(mImpl->fd));
    if (mImpl->fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: descriptor %d is not usable: %s", fd,
                            std::strerror(fd >= 0 ? errno : EBADF));
    }
}

MPEG4Writer::~MPEG4Writer() {
    // Ends a recording that is still running. The result is dropped here, so a caller who needs it
    // must call stop() first.
    stop();
    mImpl->movie.reset();  // its sync thread ends before the tracks go
    mImpl->tracks.clear();
    if (mImpl->fd >= 0) ::close(mImpl->fd);
}

status_t MPEG4Writer::addSource(const sp<MediaSource>& source) {
    std::lock_guard<std::mutex> l(mImpl->lock);
    if (mImpl->state != Impl::kIdle) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: addSource after start");
        return INVALID_OPERATION;
    }
    if (source == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: addSource with no source");
        return BAD_VALUE;
    }
    for (const auto& t : mImpl->tracks) {
        if (t->source() == source) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: addSource: this source was added before");
            return BAD_VALUE;
        }
    }
    const sp<MetaData> format = source->getFormat();
    const char* mime = nullptr;
    if (format == nullptr || !format->findCString(kKeyMIMEType, &mime)) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: addSource: the source has no MIME type");
        return BAD_VALUE;
    }
    TrackKind kind;
    if (!kindForMime(mime, &kind)) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: addSource: unsupported MIME type \"%s\"", mime);
        return ERROR_UNSUPPORTED;
    }
    if (kind == TrackKind::kAvc || kind == TrackKind::kHevc) {
        int32_t w = 0, h = 0;
        // Width and height are 16-bit fields in an MP4 video sample entry: 65535 passes, 65536 is
        // refused.
        if (!format->findInt32(kKeyWidth, &w) || !format->findInt32(kKeyHeight, &h) || w <= 0 || h <= 0 ||
            w > 0xffff || h > 0xffff) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr,
                                "MPEG4Writer: addSource: \"%s\" format without a valid width and height", mime);
            return BAD_VALUE;
        }
    }
    if (kind == TrackKind::kAac) {
        // What an AudioSpecificConfig without a program config element and a
        // time scale of the sample rate can carry.
        int32_t rate = 0, channels = 0;
        format->findInt32(kKeySampleRate, &rate);
        format->findInt32(kKeyChannelCount, &channels);
        // Channel configurations 1 to 6 stand for that many channels and 7 stands for eight, so 6
        // and 8 channels pass while 7 fits none of them.
        if (channels == 7 || channels > 8) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr,
                                "MPEG4Writer: addSource: AAC with %d channels cannot be described; refused", channels);
            return ERROR_UNSUPPORTED;
        }
        if (rate > kMaxAacSampleRate) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr,
                                "MPEG4Writer: addSource: AAC at %d Hz cannot be described; refused", rate);
            return ERROR_UNSUPPORTED;
        }
    }
    const size_t number = mImpl->tracks.size() + 1;
    // Appending may move the vector's storage while getStats() walks it. The order is lock first,
    // then tracksLock; getStats() takes just the second, so the two cannot deadlock.
    std::lock_guard<std::mutex> tl(mImpl->tracksLock);
    mImpl->tracks.emplace_back(new Track(number, kind, source, format, mImpl->movie.get()));
    // The pointer stays valid when the vector grows, because the vector holds unique_ptrs and the
    // Track itself does not move.
    mImpl->movie->addTrack(mImpl->tracks.back().get());
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "MPEG4Writer: track %zu: %s", number, mime);
    return OK;
}

// True once every reader is done, and also after a stop or a failed start; false before start().
// The call waits while start() or stop() holds the lock.
bool MPEG4Writer::reachedEOS() {
    std::lock_guard<std::mutex> l(mImpl->lock);
    if (mImpl->state == Impl::kStopped) return true;
    if (mImpl->state == Impl::kIdle) return false;
    for (const auto& t : mImpl->tracks) {
        if (!t->readerDone()) return false;
    }
    return true;
}

// Three passes instead of one: every track is told to stop before any is waited for, so no track
// records on while another is being joined.
void MPEG4Writer::Impl::stopAll(size_t count) {
    for (size_t i = 0; i < count; ++i) tracks[i]->requestStop();
    for (size_t i = 0; i < count; ++i) tracks[i]->stopSource();
    for (size_t i = 0; i < count; ++i) tracks[i]->join();
}

// A call in the wrong state returns INVALID_OPERATION and changes nothing; every other error goes
// through fail() and ends the session.
status_t MPEG4Writer::start(MetaData* params) {
    Impl& m = *mImpl;
    std::lock_guard<std::mutex> l(m.lock);
    if (m.state != Impl::kIdle) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: start: already %s",
                            m.state == Impl::kStarted ? "started" : "stopped");
        return INVALID_OPERATION;
    }
    if (m.fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: start: no usable file descriptor");
        return m.fail(BAD_VALUE);
    }
    if (m.tracks.empty()) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: start: no track to write");
        return m.fail(ERROR_UNSUPPORTED);
    }
    int64_t startTimeUs = 0;
    int32_t use64 = 0;
    int32_t projection = kVrProjectionNone;
    if (params != nullptr) {
        params->findInt64(kKeyTime, &startTimeUs);
        params->findInt32(kKey64BitFileOffset, &use64);
        params->findInt32(kKeyVrProjection, &projection);
    }
    // An unknown projection costs the metadata, not the recording.
    if (projection != kVrProjectionNone && projection != kVrProjectionEquirectangular) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "MPEG4Writer: start: unknown projection %d; none written",
                            projection);
        projection = kVrProjectionNone;
    }
    // Unix time 1000000000 becomes 3082844800, which is beyond a signed 32-bit value, hence the
    // 64-bit sum.
    const uint64_t creationTime = uint64_t(std::time(nullptr)) + kMp4EpochOffset;

    status_t err = m.movie->begin(use64 != 0, creationTime, projection);
    if (err != OK) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: start: the file cannot be written");
        return m.fail(err);
    }
    for (size_t i = 0; i < m.tracks.size(); ++i) {
        err = m.tracks[i]->startSource(startTimeUs);
        if (err != OK) {
            // Only the tracks before i have started: if tracks[2] fails, i is 2 and tracks 0 and 1
            // are stopped. Their readers have not been started yet, so Track has to accept join()
            // in that condition.
            m.stopAll(i);
            return m.fail(err);
        }
    }
    for (size_t i = 0; i < m.tracks.size(); ++i) {
        err = m.tracks[i]->startReader();
        if (err != OK) {
            // By now every source is running, so all tracks are stopped, including those whose
            // reader was not reached.
            m.stopAll(m.tracks.size());
            return m.fail(err);
        }
    }
    m.state = Impl::kStarted;
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "MPEG4Writer: started with %zu tracks at %lld us%s",
                        m.tracks.size(), static_cast<long long>(startTimeUs), use64 ? ", 64-bit offsets" : "");
    return OK;
}

// In kIdle this returns OK and leaves the state alone, so sources can still be added and started
// afterwards.
status_t MPEG4Writer::stop() {
    Impl& m = *mImpl;
    std::lock_guard<std::mutex> l(m.lock);
    if (m.state == Impl::kIdle) return OK;
    if (m.state == Impl::kStopped) return m.stopStatus;
    // The tracks are joined before finish(), so that the movie is completed after their work has
    // ended.
    m.stopAll(m.tracks.size());
    m.stopStatus = m.movie->finish();
    m.state = Impl::kStopped;
    if (m.stopStatus != OK) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: stop: the file is incomplete (%d)",
                            m.stopStatus);
    } else {
        __android_log_print(ANDROID_LOG_DEBUG, nullptr, "MPEG4Writer: stopped, %llu bytes written",
                            static_cast<unsigned long long>(m.movie->sink().end()));
    }
    return m.stopStatus;
}

// Takes effect before start() only; later calls are silently ignored.
void MPEG4Writer::setErrorListener(std::function<void(status_t)> listener) {
    std::lock_guard<std::mutex> l(mImpl->lock);
    if (mImpl->state == Impl::kIdle) mImpl->movie->sink().setErrorListener(std::move(listener));
}

// Takes tracksLock alone, so it can answer while stop() holds the other mutex. The figures are
// read one after another, so during recording the byte total and the track counts may belong to
// slightly different moments.
MPEG4Writer::Stats MPEG4Writer::getStats() const {
    std::lock_guard<std::mutex> l(mImpl->tracksLock);
    const mp4::FileSink& sink = mImpl->movie->sink();
    Stats s{sink.end(), sink.failed() ? status_t(ERROR_IO) : status_t(OK), {}, sink.syncs(), sink.syncTimeUs()};
    for (const auto& t : mImpl->tracks) {
        const Track::Stats ts = t->stats();
        s.tracks.push_back({t->mime(), ts.samples, ts.bytes, ts.firstTimeUs, ts.endTimeUs});
    }
    return s;
}

void MPEG4Writer::setConversionFaultForTest(std::function<FileFault(FileOp)> fault) {
    std::lock_guard<std::mutex> l(mImpl->lock);
    if (mImpl->state != Impl::kIdle) return;
    // The hook outlives this call, so it captures fault by value. It translates between the public
    // enums and the sink's; any operation other than kSync is passed on as kWrite.
    mImpl->movie->sink().setFaultHook([fault](mp4::SinkOp op) {
        switch (fault(op == mp4::SinkOp::kSync ? FileOp::kSync : FileOp::kWrite)) {
            case FileFault::kFail: return mp4::SinkFault::kFail;
            case FileFault::kDrop: return mp4::SinkFault::kDrop;
            case FileFault::kNone: break;
        }
        return mp4::SinkFault::kNone;
    });
}

void MPEG4Writer::setMoovReserveForTest(int64_t bytes) {
    std::lock_guard<std::mutex> l(mImpl->lock);
    if (mImpl->state == Impl::kIdle) mImpl->movie->setReserveForTest(bytes);
}

// Leaves the state untouched, so a running recording simply continues.
status_t MPEG4Writer::pause() {
    __android_log_print(ANDROID_LOG_WARN, nullptr, "MPEG4Writer: pause is not supported");
    return INVALID_OPERATION;
}

}  // namespace android
