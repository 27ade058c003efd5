/*
 * Plays an RTMP server on the loopback interface for one publisher connection. The constructor
 * opens the listening port and starts a thread that accepts, shakes hands and then loops: it runs
 * one queued action, reads what arrived, decodes it into messages, records them and answers
 * commands as the script says. The methods that send something only queue an action, so once
 * serving starts the socket is used by that thread alone. What the test and the thread share, such
 * as received messages, handshake bytes and the stop flag, is guarded by mLock, and mChanged wakes
 * waiters.
 */
#include "RtmpTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <random>

namespace rtmptest {
namespace {

namespace amf0 = vrcam::amf0;
namespace rtmp = vrcam::rtmp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Length of C1, S1, C2 and S2; C0 and S0 are one byte more in front, so the first read is 1537
// bytes.
constexpr size_t kHandshakeSize = 1536;
// No test keeps a connection longer than this.
constexpr auto kLifetime = 30s;
// How long a poll blocks before the stop flag and the deadline are looked at again, and so about
// the longest a queued action waits on a quiet connection.
constexpr int kPollMs = 20;

// Each kind of message keeps to its own chunk stream; 2 is the one RTMP reserves for protocol
// control messages.
constexpr uint8_t kControlChunks = 2, kCommandChunks = 3, kStatusChunks = 5, kFillerChunks = 7;
// Handed out in the createStream reply and then carried by status and filler messages, so the two
// must stay the same number.
constexpr uint32_t kStreamId = 1;

// Big-endian, as RTMP control messages want it: 4096 becomes 00 00 10 00.
std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// Appends to out and leaves earlier values in place, so a caller writes the name, the transaction
// and whatever comes between them first.
void info(std::vector<uint8_t>& out, const std::string& level, const std::string& code,
          const std::string& description) {
    amf0::beginObject(out);
    amf0::writeKey(out, "level");
    amf0::writeString(out, level);
    amf0::writeKey(out, "code");
    amf0::writeString(out, code);
    amf0::writeKey(out, "description");
    amf0::writeString(out, description);
    amf0::endObject(out);
}

// name(transaction, null, {level, code, description}): an _error or an onStatus.
std::vector<uint8_t> statusCommand(const char* name, double transaction, const std::string& level,
                                   const std::string& code, const std::string& description) {
    std::vector<uint8_t> body;
    amf0::writeString(body, name);
    amf0::writeNumber(body, transaction);
    amf0::writeNull(body);
    info(body, level, code, description);
    return body;
}

}  // namespace

// Empty for anything that is not an AMF0 command, since serve() fills values only for those;
// answer() then matches no name and lets the message pass.
std::string Received::name() const {
    return !values.empty() && values[0].type == amf0::Value::Type::kString ? values[0].string : "";
}

// The port stays 0 in the bind, so the kernel picks a free one and getsockname reads it back.
// Listening starts before the thread does, so a publisher can connect as soon as the constructor
// returns.
RtmpTestPeer::RtmpTestPeer(Script script) : mScript(std::move(script)) {
    mListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (mListenFd >= 0 && ::bind(mListenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::listen(mListenFd, 1) == 0 && ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        mPort = ntohs(a.sin_port);
    }
    mThread = std::thread([this] { run(); });
}

// The flag is set under mLock and then announced, which ends both the polling loops and the silent
// wait in serve(). The listening socket is closed after the join because run() may still be
// polling it.
RtmpTestPeer::~RtmpTestPeer() {
    {
        std::lock_guard<std::mutex> l(mLock);
        mStop = true;
    }
    mChanged.notify_all();
    mThread.join();
    if (mListenFd >= 0) ::close(mListenFd);
}

std::string RtmpTestPeer::url(const std::string& key) const {
    return "rtmp://127.0.0.1:" + std::to_string(mPort) + "/live/" + key;
}

// Takes a single connection, then ends. Accepting is preceded by short polls, since a blocking
// accept would keep the destructor's join waiting for a publisher that may not come.
void RtmpTestPeer::run() {
    const auto until = Clock::now() + kLifetime;
    auto stopped = [this, until] {
        std::lock_guard<std::mutex> l(mLock);
        return mStop || Clock::now() > until;
    };
    int fd = -1;
    while (fd < 0 && !stopped()) {
        pollfd p{mListenFd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) > 0) fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    serve(fd);
    ::close(fd);
}

// Fills the whole buffer however the bytes are split; false on a stop, after 10 seconds, or when
// the publisher closes or the read fails. The lock is dropped before polling, so the destructor
// can set mStop meanwhile.
bool RtmpTestPeer::readExactly(int fd, uint8_t* data, size_t size) {
    const auto until = Clock::now() + 10s;
    for (size_t done = 0; done < size;) {
        {
            std::lock_guard<std::mutex> l(mLock);
            if (mStop || Clock::now() > until) return false;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Takes its own copy of the span list because it moves the spans forward as bytes go out; the
// memory they point to must outlive the call.
bool RtmpTestPeer::sendAll(int fd, std::vector<iovec> pieces) {
    for (size_t first = 0; first < pieces.size();) {
        msghdr m{};
        m.msg_iov = &pieces[first];
        // sendmsg refuses more than IOV_MAX spans at once, so a longer list goes out over several
        // rounds.
        m.msg_iovlen = std::min<size_t>(pieces.size() - first, IOV_MAX);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A send may take only part of the spans. With spans of 12 and 100 bytes and 50 sent, the
        // first is used up and the second moves on by 38, leaving 62 for the next round.
        for (size_t left = static_cast<size_t>(n); left > 0;) {
            iovec& v = pieces[first];
            const size_t step = std::min(left, v.iov_len);
            v.iov_base = static_cast<uint8_t*>(v.iov_base) + step;
            v.iov_len -= step;
            left -= step;
            if (v.iov_len == 0) ++first;
        }
        while (first < pieces.size() && pieces[first].iov_len == 0) ++first;
    }
    return true;
}

// Runs on the peer's thread and must be called without mLock, which it takes itself to count the
// bytes.
bool RtmpTestPeer::send(int fd, uint8_t csid, uint8_t type, uint32_t streamId, const std::vector<uint8_t>& body) {
    rtmp::ChunkBatch batch(mOutChunkSize);
    batch.add(csid, type, streamId, 0, {{body.data(), body.size()}});
    if (!sendAll(fd, batch.pieces())) return false;
    std::lock_guard<std::mutex> l(mLock);
    // Counts chunk headers as well as the body: at a chunk size of 128, a 300-byte body on a low
    // chunk stream adds 12 + 2 + 300 = 314.
    mSent += batch.bytes();
    return true;
}

bool RtmpTestPeer::serve(int fd) {
    std::vector<uint8_t> c0c1(1 + kHandshakeSize);
    if (!readExactly(fd, c0c1.data(), c0c1.size())) return false;
    {
        std::lock_guard<std::mutex> l(mLock);
        mC0C1 = c0c1;
    }
    if (!mScript.answerHandshake) {
        // Holds the connection, silent, until the test ends.
        std::unique_lock<std::mutex> l(mLock);
        mChanged.wait_for(l, kLifetime, [this] { return mStop; });
        return false;
    }
    // S0, S1 (a time, four zero bytes, random bytes) and S2 (C1 echoed).
    std::vector<uint8_t> s1(kHandshakeSize, 0);
    // A fixed seed gives the same S1 on each run.
    std::mt19937 random(7);
    for (size_t i = 8; i < s1.size(); ++i) s1[i] = static_cast<uint8_t>(random());
    uint8_t s0 = 3;
    // S2 is C1 sent back, so the echo starts one byte in, past the version byte C0.
    if (!sendAll(fd, {{&s0, 1}, {s1.data(), s1.size()}, {c0c1.data() + 1, kHandshakeSize}})) return false;
    std::vector<uint8_t> c2(kHandshakeSize);
    if (!readExactly(fd, c2.data(), c2.size())) return false;
    {
        std::lock_guard<std::mutex> l(mLock);
        mS1 = s1;
        mC2 = c2;
    }

    // Lives as long as the connection, because a chunk or a message may be split between two
    // reads.
    rtmp::ChunkReader reader;
    const auto until = Clock::now() + kLifetime;
    uint8_t buf[65536];
    for (;;) {
        std::function<bool(int)> action;
        {
            std::lock_guard<std::mutex> l(mLock);
            if (mStop || Clock::now() > until) return false;
            if (!mActions.empty()) {
                // The action is moved out and run after the lock is released; send() locks mLock
                // again, which would deadlock on a std::mutex already held.
                action = std::move(mActions.front());
                mActions.pop_front();
            }
        }
        if (action && !action(fd)) return false;
        pollfd p{fd, POLLIN, 0};
        // After an action the poll does not wait, so a queue of actions drains without a 20 ms
        // pause between them, while arriving data is still read in turn.
        if (::poll(&p, 1, action ? 0 : kPollMs) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return true;  // the publisher closed
        {
            std::lock_guard<std::mutex> l(mLock);
            // Keeps just the first 64 raw bytes after the handshake: with 40 stored and 100
            // arriving, room is 24.
            const size_t room = 64 - std::min<size_t>(64, mFirstBytes.size());
            mFirstBytes.insert(mFirstBytes.end(), buf, buf + std::min<size_t>(room, static_cast<size_t>(n)));
        }
        std::vector<rtmp::Message> messages;
        std::string why;
        if (!reader.feed(buf, static_cast<size_t>(n), &messages, &why)) {
            setProblem("the publisher's chunks: " + why);
            return false;
        }
        for (auto& m : messages) {
            Received r;
            r.csid = m.csid;
            r.type = m.type;
            r.streamId = m.streamId;
            r.timestamp = m.timestamp;
            r.payload = std::move(m.payload);
            if (r.type == rtmp::kCommandAmf0) r.values = amf0::readAll(r.payload.data(), r.payload.size());
            {
                std::lock_guard<std::mutex> l(mLock);
                // Recorded and announced before it is answered, so a test woken by waitFor() may
                // run before the reply has gone out.
                mReceived.push_back(r);
            }
            mChanged.notify_all();
            if (!answer(fd, r)) return false;
        }
    }
}

// False ends the connection; true keeps it, also for messages that need no reply.
bool RtmpTestPeer::answer(int fd, const Received& m) {
    const std::string name = m.name();
    // Replies to connect and createStream repeat the command's transaction number, by which the
    // publisher matches them; a command without one counts as 0.
    const double transaction = m.values.size() > 1 ? m.values[1].number : 0;
    if (name == "connect") {
        switch (mScript.refuse) {
            case Refuse::kHangUpAtConnect:
                return false;
            case Refuse::kConnect:
                return send(fd, kCommandChunks, rtmp::kCommandAmf0, 0,
                            statusCommand("_error", transaction, "error", "NetConnection.Connect.Rejected",
                                          "publishing " + mScript.key + " is not allowed"));
            // Scripts that refuse a later step also get this success, so that the publisher gets
            // as far as that step.
            default: {
                std::vector<uint8_t> body;
                amf0::writeString(body, "_result");
                amf0::writeNumber(body, transaction);
                amf0::beginObject(body);
                amf0::writeKey(body, "fmsVer");
                amf0::writeString(body, "FMS/3,0,1,123");
                amf0::writeKey(body, "capabilities");
                amf0::writeNumber(body, 31);
                amf0::endObject(body);
                info(body, "status", "NetConnection.Connect.Success", "Connection succeeded.");
                return send(fd, kCommandChunks, rtmp::kCommandAmf0, 0, body);
            }
        }
    }
    if (name == "createStream") {
        if (mScript.refuse == Refuse::kCreateStream) {
            return send(fd, kCommandChunks, rtmp::kCommandAmf0, 0,
                        statusCommand("_error", transaction, "error", "NetConnection.Call.Failed",
                                      "no stream for " + mScript.key));
        }
        std::vector<uint8_t> body;
        amf0::writeString(body, "_result");
        amf0::writeNumber(body, transaction);
        amf0::writeNull(body);
        amf0::writeNumber(body, kStreamId);
        return send(fd, kCommandChunks, rtmp::kCommandAmf0, 0, body);
    }
    // Tested ahead of the ordinary publish reply, which would otherwise answer first.
    if (name == "publish" && mScript.refuse == Refuse::kEndRightAfterStart) {
        // The start and its end in one send, so that they arrive in one read.
        const auto start = statusCommand("onStatus", 0, "status", "NetStream.Publish.Start", "published");
        const auto end = statusCommand("onStatus", 0, "error", "NetStream.Publish.Rejected", mScript.key + " was taken over");
        rtmp::ChunkBatch batch(mOutChunkSize);
        batch.add(kStatusChunks, rtmp::kCommandAmf0, kStreamId, 0, {{start.data(), start.size()}});
        batch.add(kStatusChunks, rtmp::kCommandAmf0, kStreamId, 0, {{end.data(), end.size()}});
        return sendAll(fd, batch.pieces());
    }
    // FCPublish gets no reply here. Its number is kept so that the late error, sent just before
    // the answer to publish, names the FCPublish call and not the publish.
    if (name == "FCPublish") mFCPublishTransaction = transaction;
    if (name == "publish" && mScript.lateFCPublishError &&
        !send(fd, kCommandChunks, rtmp::kCommandAmf0, 0,
              statusCommand("_error", mFCPublishTransaction, "error", "NetConnection.Call.Failed",
                            "Method not found (FCPublish)"))) {
        return false;
    }
    if (name == "publish") {
        const bool refused = mScript.refuse == Refuse::kPublish;
        return send(fd, kStatusChunks, rtmp::kCommandAmf0, kStreamId,
                    statusCommand("onStatus", 0, refused ? "error" : "status",
                                  refused ? "NetStream.Publish.BadName" : "NetStream.Publish.Start",
                                  mScript.key + (refused ? " is already publishing" : " is now published")));
    }
    return true;
}

// Can be called from the test's thread. Actions run in the order posted, one per turn of the loop
// in serve(), so those posted early wait until the handshake is done. An action that returns false
// closes the connection.
void RtmpTestPeer::post(std::function<bool(int)> action) {
    {
        std::lock_guard<std::mutex> l(mLock);
        mActions.push_back(std::move(action));
    }
    mChanged.notify_all();
}

void RtmpTestPeer::sendPing(uint32_t value) {
    post([this, value](int fd) {
        // Event type 6, a ping request, in two bytes and then the value in four: value 1 gives 00
        // 06 00 00 00 01.
        std::vector<uint8_t> body{0, 6};
        const auto v = be32(value);
        body.insert(body.end(), v.begin(), v.end());
        return send(fd, kControlChunks, rtmp::kUserControl, 0, body);
    });
}

void RtmpTestPeer::sendStatus(const std::string& level, const std::string& code, const std::string& description) {
    // The strings are captured by copy, since the action runs after this call may have returned.
    post([this, level, code, description](int fd) {
        return send(fd, kStatusChunks, rtmp::kCommandAmf0, kStreamId,
                    statusCommand("onStatus", 0, level, code, description));
    });
}

void RtmpTestPeer::setChunkSize(uint32_t size) {
    post([this, size](int fd) {
        const bool sent = send(fd, kControlChunks, rtmp::kSetChunkSize, 0, be32(size));
        // Set after the announcement has gone out, which is itself still cut at the old size;
        // messages from the next one on use the new size. Doing this inside the action keeps it in
        // order with other queued sends.
        mOutChunkSize = size;
        return sent;
    });
}

void RtmpTestPeer::setWindowAckSize(uint32_t size) {
    post([this, size](int fd) { return send(fd, kControlChunks, rtmp::kWindowAckSize, 0, be32(size)); });
}

void RtmpTestPeer::setPeerBandwidth(uint32_t size) {
    post([this, size](int fd) {
        auto body = be32(size);
        body.push_back(2);  // dynamic
        return send(fd, kControlChunks, rtmp::kSetPeerBandwidth, 0, body);
    });
}

void RtmpTestPeer::sendFiller(size_t bytes) {
    post([this, bytes](int fd) {
        // The body is plain 0x55 bytes under a data message type, not valid AMF0 values; it serves
        // as bulk of a chosen length.
        return send(fd, kFillerChunks, rtmp::kDataAmf0, kStreamId, std::vector<uint8_t>(bytes, 0x55));
    });
}

void RtmpTestPeer::sendRaw(std::vector<uint8_t> bytes) {
    // Goes out as given, with no chunk headers added, so the caller can send any byte sequence.
    // The const_cast is needed because iov_base is not const; sendAll only reads the bytes.
    post([this, bytes](int fd) { return sendAll(fd, {{const_cast<uint8_t*>(bytes.data()), bytes.size()}}); });
}

void RtmpTestPeer::hangUp() {
    // Sends nothing: the false makes serve() return and run() close the socket, after the actions
    // posted earlier.
    post([](int) { return false; });
}

// The condition is checked at once and again at each notification; false means it still did not
// hold when the time ran out. It runs with mLock held, so it must look only at the vector it is
// given: calling something that locks mLock would deadlock.
bool RtmpTestPeer::waitFor(const std::function<bool(const std::vector<Received>&)>& done, double seconds) {
    std::unique_lock<std::mutex> l(mLock);
    return mChanged.wait_for(l, std::chrono::duration<double>(seconds), [&] { return done(mReceived); });
}

// These return by value, so a test can go through a result while the peer's thread adds more.
std::vector<Received> RtmpTestPeer::received() const { return copyOf(mReceived); }
std::vector<uint8_t> RtmpTestPeer::c0c1() const { return copyOf(mC0C1); }
std::vector<uint8_t> RtmpTestPeer::s1() const { return copyOf(mS1); }
std::vector<uint8_t> RtmpTestPeer::c2() const { return copyOf(mC2); }
std::vector<uint8_t> RtmpTestPeer::firstBytes() const { return copyOf(mFirstBytes); }
uint64_t RtmpTestPeer::sentAfterHandshake() const { return copyOf(mSent); }
std::string RtmpTestPeer::problem() const { return copyOf(mProblem); }

void RtmpTestPeer::setProblem(const std::string& what) {
    std::lock_guard<std::mutex> l(mLock);
    // The first problem is kept, as later ones may merely follow from it.
    if (mProblem.empty()) mProblem = what;
}

}  // namespace rtmptest
