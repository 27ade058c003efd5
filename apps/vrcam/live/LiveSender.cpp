/*
 * Sends queued live packets to one target from a thread of its own, and replaces the link when a
 * viewer leaves or a connection breaks. open() makes the first link and only then starts run(),
 * which passes packets to handle() and, while there is no link, looks for a new one. Blocking
 * calls are bounded by deadlines that cancelled() compares with the clock, so a deadline is set
 * just before such a call and cleared after it. The link, the muxer and the counters belong to the
 * thread until finish() has joined it; the failure text has its own lock.
 */
#include "LiveSender.h"

#include "Console.h"
#include "Link.h"
#include "TcpListener.h"

extern "C" {
#include <libavformat/avio.h>
}

extern "C" {
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace vrcam {
namespace {

using namespace std::chrono_literals;
using Clock = LiveSender::Clock;

// About 3 s of the stream at 45 Mbit/s.
constexpr size_t kQueueBytes = 16u << 20;
constexpr size_t kQueuePackets = 300;
// A peer that takes no byte for this long is gone.
constexpr auto kStallLimit = 5s;
// One connection attempt, at most.
constexpr auto kConnectLimit = 5s;
// At the end, what is queued still goes out for this long.
constexpr auto kDrainLimit = 3s;

// An absolute time as one integer, the form in which the deadlines are stored; cancelled() takes 0
// to mean that none is set.
int64_t nanosFromNow(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>((Clock::now() + d).time_since_epoch()).count();
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* peerWord(const LiveTarget& t) { return t.kind == LiveTarget::Kind::kTcp ? "viewer" : "receiver"; }

}  // namespace

// `n` counts from 1. With a first delay of 1 s and a limit of 10 s the delays are 1, 2, 4, 8 and
// then 10 s. Doubling stops at the limit, so a large `n` cannot overflow.
std::chrono::milliseconds ReconnectPolicy::delayBefore(int n) const {
    std::chrono::milliseconds d = firstDelay;
    for (int i = 1; i < n && d < maxDelay; ++i) d *= 2;
    return std::min(d, maxDelay);
}

LiveSender::LiveSender(LiveTarget target, LiveVideoSize size, ReconnectPolicy policy, SentHook sent)
    : mTarget(std::move(target)), mSize(size), mPolicy(policy), mSent(std::move(sent)), mQueue(kQueueBytes, kQueuePackets) {}

LiveSender::~LiveSender() { finish(); }

// Links poll this while they wait. It holds when the current call's deadline or the final drain
// deadline has passed, when the end has come while a listener still waits for a peer, or when the
// caller of open() cancels.
bool LiveSender::cancelled() const {
    const auto now = Clock::now().time_since_epoch();
    const int64_t deadline = mDeadlineNs.load(), drain = mDrainDeadlineNs.load();
    return (deadline != 0 && now > std::chrono::nanoseconds(deadline)) ||
           (drain != 0 && now > std::chrono::nanoseconds(drain)) || (mWaitingForPeer && mDraining) ||
           (mOpenCancelled && mOpenCancelled());
}

std::unique_ptr<Link> LiveSender::connect(const CancelCheck& cancelled, std::string* error) {
    switch (mTarget.kind) {
        case LiveTarget::Kind::kFile: {
            // An existing file is emptied.
            const int fd = ::open(mTarget.url.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                *error = std::strerror(errno);
                return nullptr;
            }
            return fdLink(fd, false, false, cancelled);
        }
        case LiveTarget::Kind::kPipe:
            // Standard output is not ours to close, so the link keeps it open.
            return fdLink(STDOUT_FILENO, false, true, cancelled);
        case LiveTarget::Kind::kTcp: {
            // Used for the first viewer only; later ones are accepted in reconnectWhenDue(), which
            // must not hold up the sending loop.
            const int fd = mListener->accept(-1, cancelled, error);
            if (fd < 0) return nullptr;
            return fdLink(fd, true, false, cancelled);
        }
        case LiveTarget::Kind::kUdp:
            return udpLink(mTarget.text.substr(6), cancelled, error);
        case LiveTarget::Kind::kRtmp:
            // rtmps:// needs libavformat's TLS.
            if (mTarget.url.rfind("rtmp://", 0) == 0) return rtmpLink(mTarget.url, cancelled, error);
            return urlLink(mTarget.url, cancelled, error, mTarget.caFile);
        default:
            return urlLink(mTarget.url, cancelled, error);
    }
}

bool LiveSender::open(const CancelCheck& cancelled, std::string* error) {
    if (mTarget.kind == LiveTarget::Kind::kTcp) {
        mListener = std::make_unique<TcpListener>();
        if (!mListener->listen(mTarget.url.substr(6), error)) return false;
    }
    if (mTarget.listens()) say("waiting for a %s at %s", peerWord(mTarget), mTarget.shown.c_str());
    // A listener waits as long as it takes; a connection is tried once.
    if (!mTarget.listens()) mDeadlineNs = nanosFromNow(kConnectLimit);
    std::string why;
    mOpenCancelled = cancelled;
    // The check outlives this call: an fdLink() keeps it and asks it on later writes. It therefore
    // goes through the member function, which sees the deadlines set then, and the caller's own
    // check is reachable only until mOpenCancelled is cleared below.
    mLink = connect([this] { return this->cancelled(); }, &why);
    mOpenCancelled = nullptr;
    mDeadlineNs = 0;
    if (!mLink) {
        *error = "cannot open " + mTarget.shown + ": " + (why.empty() ? "timed out" : why);
        return false;
    }
    if (mTarget.listens()) {
        ++mStats.peers;
        say("%s: a %s connected", mTarget.shown.c_str(), peerWord(mTarget));
    }
    // Started last, when the link is in place and the open deadline is cleared, because from here
    // on the thread uses both.
    mThread = std::thread([this] { run(); });
    return true;
}

void LiveSender::run() {
    pthread_setname_np(pthread_self(), "vrcam_live_send");
    while (true) {
        // The wait is short so that reconnecting and the drain limit are looked at even when no
        // packet comes.
        const LivePacketRef p = mQueue.pop(100ms);
        if (p) handle(p);
        if (failed(nullptr)) break;
        // A closed queue is still emptied first; the loop ends when it has nothing more to give.
        if (!p && mQueue.closed()) break;
        if (!mLink && !mDraining) reconnectWhenDue();
        if (mDraining && cancelled()) break;  // what is left cannot go out in time
    }
    closeLink(true);
}

void LiveSender::handle(const LivePacketRef& ref) {
    const LivePacket& p = *ref;
    const bool video = p.kind == LivePacket::Kind::kVideo;
    // Configurations are kept even without a link, so that the next connection can start with the
    // latest ones.
    if (p.config) {
        (video ? mVideoConfig : mAudioConfig) = p.data;
        return;
    }
    if (!mLink) {
        ++mStats.unsent;
        return;
    }
    if (!mMuxer) {
        // A connection starts at a key frame, once both configurations came.
        if (!video || !p.key || mVideoConfig.empty() || mAudioConfig.empty()) {
            ++mStats.unsent;
            return;
        }
        mMuxer = std::make_unique<StreamMuxer>();
        const auto format = mTarget.isFlv() ? StreamMuxer::Format::kFlv : StreamMuxer::Format::kMpegTs;
        std::string error;
        if (!mMuxer->start(format, mLink->io(), mSize, mVideoConfig, mAudioConfig, p.timeUs, &error)) {
            // A header the link would not take is a lost link; one the muxer refuses is ours.
            if (mLink->io()->error < 0) {
                lost(mLink->describe(mLink->io()->error));
            } else {
                setFailed(mTarget.shown + ": " + error);
            }
            return;
        }
    }
    // A network peer that takes nothing for a while is gone; a pipe or a
    // file is waited for (the queue drops meanwhile).
    const bool network = mTarget.kind != LiveTarget::Kind::kPipe && mTarget.kind != LiveTarget::Kind::kFile;
    if (network) mDeadlineNs = nanosFromNow(kStallLimit);
    const int err = mMuxer->write(ref, mVideoConfig);
    // Must be worked out before the deadline is cleared, since cancelled() would no longer see
    // that it had passed.
    const bool stalled = err == AVERROR_EXIT && cancelled();
    mDeadlineNs = 0;
    // The byte context's error tells the two cases apart: if it has none, the muxer itself
    // rejected the packet and the link can go on.
    if (err < 0 && mLink->io()->error >= 0) {
        // The muxer refused this buffer (the link is fine): it is skipped.
        if (mStats.refused++ == 0) say("%s: a buffer was refused (%s)", mTarget.shown.c_str(), avErrorText(err).c_str());
        return;
    }
    if (err < 0) {
        lost(stalled && !mDraining ? "it took no data for 5 s" : mLink->describe(err));
        return;
    }
    ++mStats.packets;
    mStats.bytes += p.data.size();
    if (mSent) mSent(p, Clock::now());
}

// Drops the link without a trailer and decides what follows. A pipe or a file cannot be reopened,
// so the output fails; a listener waits for its next peer; other targets plan a reconnect. While
// draining, a network loss starts no new wait, as there would be no time to use it.
void LiveSender::lost(const std::string& why) {
    closeLink(false);
    const char* name = mTarget.shown.c_str();
    switch (mTarget.kind) {
        case LiveTarget::Kind::kPipe:
            setFailed("standard output was closed by its reader (" + why + ")");
            return;
        case LiveTarget::Kind::kFile:
            setFailed("writing " + mTarget.shown + " failed: " + why);
            return;
        default:
            break;
    }
    if (mDraining) return;
    mOutageStart = Clock::now();
    // The count at this moment is the baseline: packets dropped from here until the next
    // connection are put down to the outage and not to a slow peer.
    mDropsAtOutage = mQueue.dropped();
    mAttempts = 0;
    if (mTarget.listens()) {
        say("%s: the %s left (%s); waiting for the next one", name, peerWord(mTarget), why.c_str());
        return;
    }
    ++mStats.outages;
    if (mPolicy.attempts <= 0) {
        setFailed(mTarget.shown + ": the connection was lost (" + why + "); not reconnecting (--reconnect 0)");
        return;
    }
    const auto delay = mPolicy.delayBefore(1);
    mNextAttempt = mOutageStart + delay;
    say("%s: the connection was lost (%s); reconnecting in %.1f s", name, why.c_str(),
        std::chrono::duration<double>(delay).count());
}

// Makes at most one attempt per call and leaves mLink null if it fails. Between calls run() goes
// on taking packets, which handle() counts as unsent while there is no link.
void LiveSender::reconnectWhenDue() {
    if (failed(nullptr)) return;
    const char* name = mTarget.shown.c_str();
    std::string why;
    if (mTarget.kind == LiveTarget::Kind::kTcp) {
        const int fd = mListener->accept(0, {}, &why);
        if (fd >= 0) mLink = fdLink(fd, true, false, [this] { return cancelled(); });
    } else if (mTarget.listens()) {
        // No deadline is set for this wait, so the flag is what lets cancelled() end it as soon as
        // draining begins.
        mWaitingForPeer = true;
        mLink = connect([this] { return cancelled(); }, &why);
        mWaitingForPeer = false;
    } else {
        if (Clock::now() < mNextAttempt) return;
        ++mAttempts;
        ++mStats.attempts;
        mDeadlineNs = nanosFromNow(kConnectLimit);
        mLink = connect([this] { return cancelled(); }, &why);
        mDeadlineNs = 0;
        if (!mLink) {
            if (why.empty()) why = "timed out";
            // With a limit of 3, the third failed attempt ends the output. After the first failure
            // the wait is delayBefore(2), because delayBefore(1) was already spent in lost().
            if (mAttempts >= mPolicy.attempts) {
                setFailed(mTarget.shown + ": gave up after " + std::to_string(mAttempts) + " reconnect attempts (" +
                          why + ")");
                return;
            }
            const auto delay = mPolicy.delayBefore(mAttempts + 1);
            mNextAttempt = Clock::now() + delay;
            say("%s: reconnect attempt %d of %d failed (%s); next in %.1f s", name, mAttempts, mPolicy.attempts,
                why.c_str(), std::chrono::duration<double>(delay).count());
            return;
        }
    }
    if (!mLink) return;
    // What waited in the queue is stale: the new connection starts fresh.
    mQueue.discardQueued();
    mStats.unsent += mQueue.dropped() - mDropsAtOutage;
    // Remembered so that finish() does not count the same packets twice. With 100 drops before the
    // outage and 140 now, 40 go to unsent, and finish() takes those 40 off the total to leave 100
    // queue drops.
    mOutageDrops += mQueue.dropped() - mDropsAtOutage;
    const double seconds = secondsOf(Clock::now() - mOutageStart);
    if (mTarget.listens()) {
        ++mStats.peers;
        say("%s: a %s connected after %.1f s; the stream starts at the next key frame", name, peerWord(mTarget),
            seconds);
    } else {
        ++mStats.reconnects;
        mStats.outageSeconds += seconds;
        say("%s: reconnected after %.1f s (attempt %d); the stream resumes at the next key frame", name, seconds,
            mAttempts);
    }
}

// The order matters: the muxer writes its trailer into the link's byte context, so it is finished
// and released before the link closes. After a loss the trailer is left out, as the link takes no
// more data.
void LiveSender::closeLink(bool trailer) {
    if (!mLink) return;
    std::string error;
    if (mMuxer && trailer) {
        mDeadlineNs = nanosFromNow(kStallLimit);
        const int err = mMuxer->finish();
        if (err < 0) error = mLink->describe(err);
    }
    mMuxer.reset();
    mDeadlineNs = nanosFromNow(kStallLimit);  // a stalled server cannot hold the close
    const std::string closeError = mLink->close();
    mDeadlineNs = 0;
    mLink.reset();
    if (error.empty()) error = closeError;
    // The end of a file or a pipe is part of the stream.
    if (trailer && !error.empty() && !mTarget.listens() && !mTarget.reconnects()) {
        setFailed("finishing " + mTarget.shown + " failed: " + error);
    }
}

// Only the first reason is kept, since later errors tend to follow from it. Closing the queue ends
// the stream, and run() leaves its loop at its next look at failed().
void LiveSender::setFailed(const std::string& why) {
    {
        std::lock_guard<std::mutex> l(mFailLock);
        if (mFailure.empty()) mFailure = why;
    }
    mQueue.close();
}

// `why` may be null when only the answer matters; it is set to an empty string when nothing has
// failed.
bool LiveSender::failed(std::string* why) const {
    std::lock_guard<std::mutex> l(mFailLock);
    if (why) *why = mFailure;
    return !mFailure.empty();
}

bool LiveSender::finish() {
    // The destructor calls this again after an explicit finish(), and a second pass would add the
    // outage figures twice.
    if (mFinished) return !failed(nullptr);
    mFinished = true;
    if (mThread.joinable()) {
        // Set before draining is announced and the queue closed, so that the thread does not drain
        // without a limit.
        mDrainDeadlineNs = nanosFromNow(kDrainLimit);
        mDraining = true;
        mQueue.close();
        mThread.join();
    }
    // More outages than reconnects means that the last one was still open at the end, as with 2
    // outages and 1 reconnect. Its time and drops were not yet added by reconnectWhenDue(), so
    // they are added here.
    if (!mLink && mStats.peers + mStats.packets > 0 && !failed(nullptr) && mTarget.reconnects() &&
        mStats.outages > mStats.reconnects) {
        mStats.lostAtEnd = true;
        mStats.outageSeconds += secondsOf(Clock::now() - mOutageStart);
        mStats.unsent += mQueue.dropped() - mDropsAtOutage;
        mOutageDrops += mQueue.dropped() - mDropsAtOutage;
    }
    // Read after the join, when the thread can no longer change the counters.
    mStats.queueDrops = mQueue.dropped() - mOutageDrops;
    if (mStats.packets == 0 && !failed(nullptr)) setFailed("nothing was streamed to " + mTarget.shown);
    return !failed(nullptr);
}

// Meant for after finish(), which fills in the queue drops and whether the connection was still
// lost at the end.
void LiveSender::summarize() const {
    const char* name = mTarget.shown.c_str();
    say("  %s: %" PRIu64 " packets sent to %s (%s of media)", mTarget.formatName(), mStats.packets, name,
        megabytes(mStats.bytes).c_str());
    if (mTarget.listens()) {
        say("  %s: %" PRIu64 " %s%s in turn", name, mStats.peers, peerWord(mTarget), mStats.peers == 1 ? "" : "s");
    }
    if (mStats.outages > 0) {
        say("  %s: %" PRIu64 " outage%s, %.1f s without a connection; %" PRIu64 " reconnect%s in %" PRIu64
            " attempt%s%s",
            name, mStats.outages, mStats.outages == 1 ? "" : "s", mStats.outageSeconds, mStats.reconnects,
            mStats.reconnects == 1 ? "" : "s", mStats.attempts, mStats.attempts == 1 ? "" : "s",
            mStats.lostAtEnd ? "; still disconnected at the end" : "");
    }
    if (mStats.unsent > 0 || mStats.queueDrops > 0 || mStats.refused > 0) {
        say("  %s: %" PRIu64 " buffers not sent (no connection, or before its first key frame), %" PRIu64
            " dropped by a full send queue, %" PRIu64 " refused by the muxer",
            name, mStats.unsent, mStats.queueDrops, mStats.refused);
    }
}

}  // namespace vrcam
