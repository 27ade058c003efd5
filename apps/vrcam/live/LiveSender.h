#pragma once
// A muxed output of the live stream (MPEG-TS or FLV over a file, a pipe,
// UDP, a TCP viewer, RTMP or SRT) and its sending thread: a bounded queue
// from the callbacks, a fresh muxer per connection starting at a key
// frame, the next viewer for a listener, and reconnects at a growing delay
// when a server goes away.
#include "Link.h"
#include "LiveOutput.h"
#include "LiveTarget.h"
#include "SendQueue.h"
#include "StreamMuxer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrcam {

class TcpListener;

struct ReconnectPolicy {
    int attempts = 10;  // per outage; 0: the first outage ends the run
    std::chrono::milliseconds firstDelay{500};
    std::chrono::milliseconds maxDelay{8000};
    // Before the attempt `n` (1, 2, ...): doubles from the first delay up
    // to the bound.
    std::chrono::milliseconds delayBefore(int n) const;
};

class LiveSender : public LiveOutput {
public:
    using Clock = std::chrono::steady_clock;
    // Called on the sending thread once a packet's last byte went to the link.
    using SentHook = std::function<void(const LivePacket&, Clock::time_point)>;

    LiveSender(LiveTarget target, LiveVideoSize size, ReconnectPolicy policy, SentHook sent = {});
    ~LiveSender() override;

    // Opens the output before the stream starts: connects, or waits for the
    // first peer of a listener (until `cancelled`). Then starts the thread.
    bool open(const CancelCheck& cancelled, std::string* error);

    void offer(const LivePacketRef& p) override { mQueue.push(p); }
    bool failed(std::string* why) const override;
    bool finish() override;
    void summarize() const override;

    struct Stats {
        uint64_t packets = 0, bytes = 0;
        uint64_t outages = 0, reconnects = 0, attempts = 0, peers = 0;
        uint64_t unsent = 0;      // skipped: no connection, or before its first key frame
        uint64_t queueDrops = 0;  // dropped by a full queue
        uint64_t refused = 0;     // refused by the muxer
        double outageSeconds = 0;
        bool lostAtEnd = false;
    };
    // After finish().
    const Stats& stats() const { return mStats; }

private:
    void run();
    void handle(const LivePacketRef& ref);
    // Without a link: the next attempt or peer when it is due.
    void reconnectWhenDue();
    // Opens a link: a connection, or the next peer of a listener.
    std::unique_ptr<Link> connect(const CancelCheck& cancelled, std::string* error);
    void lost(const std::string& why);
    void setFailed(const std::string& why);
    void closeLink(bool trailer);
    bool cancelled() const;

    const LiveTarget mTarget;
    const LiveVideoSize mSize;
    const ReconnectPolicy mPolicy;
    const SentHook mSent;
    SendQueue mQueue;
    std::thread mThread;
    std::unique_ptr<TcpListener> mListener;
    std::unique_ptr<Link> mLink;
    std::unique_ptr<StreamMuxer> mMuxer;
    std::vector<uint8_t> mVideoConfig, mAudioConfig;
    Stats mStats;

    // The outage under way (no link).
    Clock::time_point mOutageStart;
    Clock::time_point mNextAttempt;
    int mAttempts = 0;
    uint64_t mDropsAtOutage = 0;
    uint64_t mOutageDrops = 0;  // queue drops that fell in outages

    std::atomic<bool> mDraining{false};
    // A blocking call past either gives up (steady-clock nanoseconds; 0: none).
    std::atomic<int64_t> mDeadlineNs{0};       // of the call under way
    std::atomic<int64_t> mDrainDeadlineNs{0};  // of the end of the run
    std::atomic<bool> mWaitingForPeer{false};  // for the next peer of a listener
    CancelCheck mOpenCancelled;                // the caller's, while open() waits
    mutable std::mutex mFailLock;
    std::string mFailure;
    bool mFinished = false;
};

}  // namespace vrcam
