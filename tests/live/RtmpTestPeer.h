#pragma once
// A scripted RTMP server for tests: listens on 127.0.0.1, does the server
// side of the handshake, answers connect / createStream / publish, records
// what the publisher sends, and does what the test asks on the connection
// (pings, statuses, chunk and window sizes, hanging up). One publisher per
// peer; every wait is bounded.
#include "Amf0.h"
#include "RtmpChunks.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtmptest {

// One message from the publisher.
struct Received {
    uint32_t csid = 0;
    uint8_t type = 0;
    uint32_t streamId = 0;
    uint32_t timestamp = 0;
    std::vector<uint8_t> payload;
    std::vector<vrcam::amf0::Value> values;  // a command's, read back

    // A command's name, or "".
    std::string name() const;
};

class RtmpTestPeer {
public:
    // kEndRightAfterStart: the publish's start and an error status right after it.
    enum class Refuse { kNothing, kConnect, kCreateStream, kPublish, kHangUpAtConnect, kEndRightAfterStart };
    struct Script {
        Refuse refuse = Refuse::kNothing;
        bool answerHandshake = true;
        // Named in the peer's refusals, as a server that echoes the stream
        // name would.
        std::string key;
        // FCPublish answered with an _error (a method the server does not
        // know), late: just before the publish's start.
        bool lateFCPublishError = false;
    };

    explicit RtmpTestPeer(Script script);
    ~RtmpTestPeer();
    int port() const { return mPort; }
    std::string url(const std::string& key) const;

    // Done in order on the connection by the peer's thread once it is
    // publishing-ready (after the handshake).
    void sendPing(uint32_t value);
    void sendStatus(const std::string& level, const std::string& code, const std::string& description);
    void setChunkSize(uint32_t size);
    void setWindowAckSize(uint32_t size);
    void setPeerBandwidth(uint32_t size);
    // A data message the publisher has no use for, `bytes` long.
    void sendFiller(size_t bytes);
    // Bytes as they are, chunk headers or not.
    void sendRaw(std::vector<uint8_t> bytes);
    void hangUp();

    // Until `done` holds for what came so far (at most `seconds`).
    bool waitFor(const std::function<bool(const std::vector<Received>&)>& done, double seconds);
    std::vector<Received> received() const;
    // The handshake as it went: C0 and C1 from the publisher, S1, and C2.
    std::vector<uint8_t> c0c1() const;
    std::vector<uint8_t> s1() const;
    std::vector<uint8_t> c2() const;
    // The publisher's first bytes after the handshake (up to 64).
    std::vector<uint8_t> firstBytes() const;
    // What the peer sent after the handshake, in bytes.
    uint64_t sentAfterHandshake() const;
    // What broke on the peer's side ("" when nothing did).
    std::string problem() const;

private:
    void run();
    bool serve(int fd);
    bool readExactly(int fd, uint8_t* data, size_t size);
    bool sendAll(int fd, std::vector<iovec> pieces);
    bool send(int fd, uint8_t csid, uint8_t type, uint32_t streamId, const std::vector<uint8_t>& body);
    bool answer(int fd, const Received& m);
    void post(std::function<bool(int)> action);
    void setProblem(const std::string& what);
    template <typename T>
    T copyOf(const T& member) const {
        std::lock_guard<std::mutex> l(mLock);
        return member;
    }

    const Script mScript;
    int mListenFd = -1;
    int mPort = 0;
    uint32_t mOutChunkSize = 128;  // peer thread only
    double mFCPublishTransaction = 0;  // peer thread only

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    bool mStop = false;
    std::deque<std::function<bool(int)>> mActions;  // false: the connection ends
    std::vector<Received> mReceived;
    std::vector<uint8_t> mC0C1, mS1, mC2, mFirstBytes;
    uint64_t mSent = 0;
    std::string mProblem;
    std::thread mThread;
};

}  // namespace rtmptest
