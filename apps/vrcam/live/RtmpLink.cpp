// An RTMP publisher of its own for rtmp:// (rtmps:// goes through
// libavformat, for its TLS): the FLV muxer's tags become RTMP messages, and
// each flush of the muxer (a frame) leaves in one sendmsg(), its chunks
// gathered in place.
#include "Amf0.h"
#include "Link.h"
#include "LiveTarget.h"
#include "RtmpChunks.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>

namespace vrcam {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kOutChunkSize = 4096;  // what every server takes
constexpr int kBufferSize = 4 << 20;      // a key frame's tag in one flush
constexpr size_t kHandshakeSize = 1536;
constexpr uint8_t kRtmpVersion = 3;
// What the server sent is read at least this often while publishing (its
// pings want an answer).
constexpr auto kReadEvery = 250ms;
// Reads of the server's bytes in one go, at most (256 KiB).
constexpr int kReadsAtOnce = 16;
constexpr uint32_t kDefaultPort = 1935;

// Chunk streams.
constexpr uint8_t kControlChunks = 2, kCommandChunks = 3, kAudioChunks = 4, kDataChunks = 5, kVideoChunks = 6,
                  kStreamCommandChunks = 8;

// User control events.
constexpr uint16_t kPingRequest = 6, kPingResponse = 7;
// The publish call's transaction id (the earlier calls take 1 to 4).
constexpr double kPublishTransaction = 5;

// Metadata goes to the server as @setDataFrame, which it keeps for players.
constexpr uint8_t kSetDataFrame[] = {0x02, 0x00, 0x0d, '@', 's', 'e', 't', 'D', 'a', 't', 'a', 'F', 'r', 'a', 'm', 'e'};

constexpr size_t kFlvHeader = 9 + 4;  // the file header and the first previous-tag size
constexpr size_t kFlvTagHeader = 11;
constexpr size_t kFlvTagTrailer = 4;

constexpr char kServerClosed[] = "the server closed the connection";

using rtmp::get24;
using rtmp::get32;

class RtmpLink : public Link {
public:
    explicit RtmpLink(CancelCheck cancelled) : mCancelled(std::move(cancelled)), mBatch(kOutChunkSize) {}
    ~RtmpLink() override { close(); }

    bool open(const std::string& url, std::string* error) {
        if (!splitRtmpUrl(url, &mUrl) || mUrl.scheme != "rtmp") {
            *error = "not an rtmp:// URL with an application and a key";
            return false;
        }
        if (!mUrl.portGiven) mUrl.port = std::to_string(kDefaultPort);
        if (!connectSocket(error) || !handshake(error) || !startPublishing(error)) return false;
        mIo = newWriteContext(kBufferSize, this, &RtmpLink::writePacket);
        if (!mIo) *error = "out of memory";
        mNextRead = Clock::now() + kReadEvery;
        return mIo != nullptr;
    }

    AVIOContext* io() override { return mIo; }

    std::string close() override {
        int err = 0;
        if (mIo) {
            avio_flush(mIo);
            err = mIo->error;
            closeWriteContext(&mIo);
        }
        if (mFd >= 0) {
            // The server hears that the stream ended, as from any publisher.
            if (mStreamId != 0 && err >= 0 && mWhy.empty()) {
                sendCommand(kCommandChunks, 0, "FCUnpublish", 0, {mUrl.key});
                std::vector<uint8_t> body;
                command(body, "deleteStream", 0);
                amf0::writeNull(body);
                amf0::writeNumber(body, mStreamId);
                sendMessage(kCommandChunks, rtmp::kCommandAmf0, 0, body);
            }
            ::close(mFd);
            mFd = -1;
        }
        return err < 0 ? describe(err) : "";
    }

    std::string describe(int err) const override { return mWhy.empty() ? avErrorText(err) : mWhy; }

private:
    // Fails the link with a reason of its own; the code goes to libavformat.
    int fail(const std::string& why, int err) {
        if (mWhy.empty()) mWhy = why;
        return err;
    }

    // The server's words with the stream key masked.
    std::string masked(std::string text) const {
        if (mUrl.key.empty()) return text;
        // On after each mask: a key made of '*' would be found in it again.
        for (size_t at = 0; (at = text.find(mUrl.key, at)) != std::string::npos; at += 3) {
            text.replace(at, mUrl.key.size(), "***");
        }
        return text;
    }

    // Until the socket is ready for `events`: 0, or an error code.
    int waitFor(short events) {
        short revents = 0;
        if (const int err = waitForFd(mFd, events, mCancelled, &revents); err < 0) return err;
        if (revents & POLLERR) {
            int soError = 0;
            socklen_t len = sizeof(soError);
            ::getsockopt(mFd, SOL_SOCKET, SO_ERROR, &soError, &len);
            return AVERROR(soError ? soError : EPIPE);
        }
        return 0;
    }

    bool connectSocket(std::string* error) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (const int gai = ::getaddrinfo(mUrl.host.c_str(), mUrl.port.c_str(), &hints, &found); gai != 0) {
            *error = "cannot resolve " + mUrl.host + ": " + ::gai_strerror(gai);
            return false;
        }
        std::string why = "no address";
        for (addrinfo* a = found; a && mFd < 0; a = a->ai_next) {
            mFd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (mFd < 0) {
                why = std::strerror(errno);
                continue;
            }
            int err = ::connect(mFd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
            if (err == EINPROGRESS) {
                const int waited = waitFor(POLLOUT);
                socklen_t len = sizeof(err);
                err = 0;
                if (waited < 0) {
                    err = AVUNERROR(waited);
                } else {
                    ::getsockopt(mFd, SOL_SOCKET, SO_ERROR, &err, &len);
                }
                if (waited == AVERROR_EXIT) {
                    ::freeaddrinfo(found);
                    *error = "timed out";
                    ::close(mFd);
                    mFd = -1;
                    return false;
                }
            }
            if (err != 0) {
                why = std::strerror(err);
                ::close(mFd);
                mFd = -1;
            }
        }
        ::freeaddrinfo(found);
        if (mFd < 0) {
            *error = why;
            return false;
        }
        const int on = 1;  // frames are gathered here; nothing should wait for more
        ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return true;
    }

    // Exactly `size` bytes, or an error code.
    int readExactly(uint8_t* data, size_t size) {
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::recv(mFd, data + done, size - done, MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n == 0) return fail(kServerClosed, AVERROR_EOF);
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) return fail(kServerClosed, AVERROR(errno));
            if (errno != EAGAIN) return AVERROR(errno);
            if (const int err = waitFor(POLLIN); err < 0) return err;
        }
        return 0;
    }

    // A send the server cut off: what it said before it went (an error
    // status while publishing) is the reason, else that it closed.
    int hungUp(int err) {
        if (mDraining) return err;
        if (mPublishing) {
            mDraining = true;
            readSome(false);
            mDraining = false;
        }
        return fail(kServerClosed, err);
    }

    int sendPieces(std::vector<iovec>& pieces) {
        for (size_t first = 0; first < pieces.size();) {
            msghdr m{};
            m.msg_iov = &pieces[first];
            m.msg_iovlen = std::min<size_t>(pieces.size() - first, IOV_MAX);
            const ssize_t n = ::sendmsg(mFd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EPIPE || errno == ECONNRESET) return hungUp(AVERROR(errno));
                if (errno != EAGAIN) return AVERROR(errno);
                if (const int err = waitFor(POLLOUT); err < 0) return err;
                continue;
            }
            for (size_t left = static_cast<size_t>(n); left > 0;) {
                iovec& v = pieces[first];
                if (left >= v.iov_len) {
                    left -= v.iov_len;
                    ++first;
                } else {
                    v.iov_base = static_cast<uint8_t*>(v.iov_base) + left;
                    v.iov_len -= left;
                    left = 0;
                }
            }
            while (first < pieces.size() && pieces[first].iov_len == 0) ++first;
        }
        return 0;
    }

    bool handshake(std::string* error) {
        // C0 and C1: the version, then a time, four zero bytes (the plain
        // handshake) and random bytes.
        std::vector<uint8_t> hello(1 + kHandshakeSize, 0);
        hello[0] = kRtmpVersion;
        std::mt19937 random(std::random_device{}());
        for (size_t i = 9; i < hello.size(); ++i) hello[i] = static_cast<uint8_t>(random());
        std::vector<iovec> pieces{{hello.data(), hello.size()}};
        std::vector<uint8_t> reply(1 + kHandshakeSize);
        int err = sendPieces(pieces);
        if (err >= 0) err = readExactly(reply.data(), reply.size());
        if (err >= 0 && reply[0] != kRtmpVersion) {
            err = fail("the server speaks RTMP version " + std::to_string(reply[0]), AVERROR_INVALIDDATA);
        }
        // C2 echoes S1; S2 (the echo of C1) is read and set aside.
        std::vector<iovec> echo{{reply.data() + 1, kHandshakeSize}};
        if (err >= 0) err = sendPieces(echo);
        std::vector<uint8_t> s2(kHandshakeSize);
        if (err >= 0) err = readExactly(s2.data(), s2.size());
        if (err < 0) *error = err == AVERROR_EXIT ? "timed out" : describe(err);
        return err >= 0;
    }

    // A command's name and transaction id.
    static void command(std::vector<uint8_t>& body, const char* name, double transaction) {
        amf0::writeString(body, name);
        amf0::writeNumber(body, transaction);
    }

    int sendMessage(uint8_t csid, uint8_t type, uint32_t streamId, const std::vector<uint8_t>& body) {
        rtmp::ChunkBatch batch(mOutChunkSize);
        batch.add(csid, type, streamId, 0, {{body.data(), body.size()}});
        return sendPieces(batch.pieces());
    }

    // name(transaction, null, strings...), as releaseStream, FCPublish and
    // publish go.
    int sendCommand(uint8_t csid, uint32_t streamId, const char* name, double transaction,
                    std::initializer_list<std::string> strings) {
        std::vector<uint8_t> body;
        command(body, name, transaction);
        amf0::writeNull(body);
        for (const auto& s : strings) amf0::writeString(body, s);
        return sendMessage(csid, rtmp::kCommandAmf0, streamId, body);
    }

    int sendControl(uint8_t type, uint32_t value) {
        std::vector<uint8_t> body(4);
        rtmp::put32(body.data(), value);
        return sendMessage(kControlChunks, type, 0, body);
    }

    bool startPublishing(std::string* error) {
        int err = sendControl(rtmp::kSetChunkSize, kOutChunkSize);
        if (err >= 0) mOutChunkSize = kOutChunkSize;
        std::vector<uint8_t> connect;
        command(connect, "connect", 1);
        amf0::beginObject(connect);
        amf0::writeKey(connect, "app");
        amf0::writeString(connect, mUrl.app);
        amf0::writeKey(connect, "type");
        amf0::writeString(connect, "nonprivate");
        amf0::writeKey(connect, "flashVer");
        amf0::writeString(connect, "FMLE/3.0 (compatible; vrcam)");
        amf0::writeKey(connect, "tcUrl");
        amf0::writeString(connect, mUrl.tcUrl);
        amf0::endObject(connect);
        if (err >= 0) err = sendMessage(kCommandChunks, rtmp::kCommandAmf0, 0, connect);
        std::vector<amf0::Value> result;
        if (err >= 0) err = awaitResult(1, "connect", &result);
        if (err >= 0) err = sendCommand(kCommandChunks, 0, "releaseStream", 2, {mUrl.key});
        if (err >= 0) err = sendCommand(kCommandChunks, 0, "FCPublish", 3, {mUrl.key});
        if (err >= 0) err = sendCommand(kCommandChunks, 0, "createStream", 4, {});
        if (err >= 0) err = awaitResult(4, "createStream", &result);
        if (err >= 0) {
            if (result.size() < 4 || result[3].type != amf0::Value::Type::kNumber || result[3].number < 1 ||
                result[3].number > UINT32_MAX) {
                err = fail("the server gave no stream to publish on", AVERROR_INVALIDDATA);
            } else {
                mStreamId = static_cast<uint32_t>(result[3].number);
            }
        }
        if (err >= 0) {
            err = sendCommand(kStreamCommandChunks, mStreamId, "publish", kPublishTransaction, {mUrl.key, "live"});
        }
        if (err >= 0) err = awaitPublishing();
        if (err < 0) *error = err == AVERROR_EXIT && mWhy.empty() ? "timed out" : describe(err);
        return err >= 0;
    }

    // Reads until a reply to `transaction` came: 0 for _result, an error
    // (with the server's words) for _error.
    int awaitResult(double transaction, const char* what, std::vector<amf0::Value>* result) {
        for (;;) {
            for (auto& c : mCommands) {
                if (c.size() < 2 || c[1].type != amf0::Value::Type::kNumber || c[1].number != transaction) continue;
                if (c[0].string == "_result") {
                    *result = std::move(c);
                    mCommands.clear();
                    return 0;
                }
                if (c[0].string == "_error") {
                    return fail(std::string("the server refused ") + what + " (" + statusOf(c) + ")", AVERROR(EPERM));
                }
            }
            mCommands.clear();
            if (mCancelled && mCancelled()) return AVERROR_EXIT;
            if (const int err = readSome(true); err < 0) return err;
        }
    }

    int awaitPublishing() {
        for (;;) {
            for (const auto& c : mCommands) {
                // An _error of an earlier call (FCPublish, say) is not the publish's.
                const bool otherCall = c.size() > 1 && c[1].type == amf0::Value::Type::kNumber &&
                                       c[1].number != kPublishTransaction && c[1].number != 0;
                if (c[0].string == "_error" && !otherCall) {
                    return fail("the server refused the stream (" + statusOf(c) + ")", AVERROR(EPERM));
                }
                if (c[0].string != "onStatus" || c.size() < 4) continue;
                if (c[3].text("code") == "NetStream.Publish.Start") {
                    // From now on an error status ends the stream (one that
                    // came in the same read included).
                    mPublishing = true;
                } else if (c[3].text("level") == "error") {
                    return mPublishing
                               ? fail("the server ended the stream (" + statusOf(c) + ")", AVERROR(ECONNRESET))
                               : fail("the server refused the stream (" + statusOf(c) + ")", AVERROR(EPERM));
                }
            }
            mCommands.clear();
            if (mPublishing) return 0;
            if (mCancelled && mCancelled()) return AVERROR_EXIT;
            if (const int err = readSome(true); err < 0) return err;
        }
    }

    // A reply's code and description, for a person to read.
    std::string statusOf(const std::vector<amf0::Value>& c) const {
        const amf0::Value* info = c.size() > 3 ? &c[3] : nullptr;
        if (!info || info->type != amf0::Value::Type::kObject) return "no reason given";
        std::string text = info->text("code");
        const std::string description = info->text("description");
        if (!description.empty()) text += (text.empty() ? "" : ": ") + description;
        return text.empty() ? "no reason given" : masked(text);
    }

    // What the server sent, handled: control messages answered, commands
    // kept in mCommands. `wait`: until something came.
    int readSome(bool wait) {
        uint8_t buf[16384];
        // A server that never stops talking cannot hold the link here: the
        // rest waits for the next call.
        for (int reads = 0; reads < kReadsAtOnce;) {
            const bool got = reads > 0;
            const ssize_t n = ::recv(mFd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0) return fail(kServerClosed, AVERROR_EOF);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == ECONNRESET) return fail(kServerClosed, AVERROR(errno));
                if (errno != EAGAIN) return AVERROR(errno);
                if (got || !wait) return 0;
                if (const int err = waitFor(POLLIN); err < 0) return err;
                continue;
            }
            ++reads;
            std::vector<rtmp::Message> messages;
            std::string why;
            if (!mReader.feed(buf, static_cast<size_t>(n), &messages, &why)) {
                return fail("the server broke the protocol (" + why + ")", AVERROR_INVALIDDATA);
            }
            mReceived += static_cast<uint32_t>(n);
            for (const auto& m : messages) {
                if (const int err = handle(m); err < 0) return err;
            }
            // After the messages: a window that came with these bytes counts them.
            if (mAckWindow > 0 && mReceived - mAcknowledged >= mAckWindow) {
                mAcknowledged = mReceived;
                if (const int err = sendControl(rtmp::kAcknowledgement, mReceived); err < 0) return err;
            }
        }
        return 0;
    }

    int handle(const rtmp::Message& m) {
        const uint8_t* b = m.payload.data();
        const size_t size = m.payload.size();
        switch (m.type) {
            case rtmp::kWindowAckSize:
                if (size >= 4) mAckWindow = get32(b);
                return 0;
            case rtmp::kSetPeerBandwidth: {
                // Our acknowledgement window follows the peer's bandwidth;
                // told again only when it changes.
                if (size < 4 || get32(b) == mWindowSent) return 0;
                mWindowSent = get32(b);
                return sendControl(rtmp::kWindowAckSize, mWindowSent);
            }
            case rtmp::kUserControl:
                if (size >= 6 && ((b[0] << 8) | b[1]) == kPingRequest) {
                    std::vector<uint8_t> pong{0, static_cast<uint8_t>(kPingResponse), b[2], b[3], b[4], b[5]};
                    return sendMessage(kControlChunks, rtmp::kUserControl, 0, pong);
                }
                return 0;
            case rtmp::kCommandAmf0: {
                auto values = amf0::readAll(b, size);
                if (values.empty() || values[0].type != amf0::Value::Type::kString) return 0;
                // Once publishing, an error status ends the stream.
                if (mPublishing && values[0].string == "onStatus" && values.size() > 3 &&
                    values[3].text("level") == "error") {
                    return fail("the server ended the stream (" + statusOf(values) + ")", AVERROR(ECONNRESET));
                }
                mCommands.push_back(std::move(values));
                if (mCommands.size() > 64) mCommands.erase(mCommands.begin());
                return 0;
            }
            default:
                return 0;
        }
    }

    static int writePacket(void* opaque, uint8_t* data, int size) {
        return static_cast<RtmpLink*>(opaque)->take(data, static_cast<size_t>(size));
    }

    // The muxer's bytes: whole FLV tags go out as messages at once, a
    // partial one waits for the rest.
    int take(const uint8_t* data, size_t size) {
        const uint8_t* bytes = data;
        size_t have = size;
        if (!mPending.empty()) {
            mPending.insert(mPending.end(), data, data + size);
            bytes = mPending.data();
            have = mPending.size();
        }
        size_t used = 0;
        if (mFlvHeaderLeft > 0) {
            const size_t skip = std::min(mFlvHeaderLeft, have);
            mFlvHeaderLeft -= skip;
            used = skip;
        }
        mBatch.clear();
        while (have - used >= kFlvTagHeader) {
            const uint8_t* tag = bytes + used;
            const size_t length = get24(tag + 1);
            if (have - used < kFlvTagHeader + length + kFlvTagTrailer) break;
            const uint8_t type = tag[0] & 0x1f;
            const uint32_t time = get24(tag + 4) | (uint32_t{tag[7]} << 24);
            const uint8_t* payload = tag + kFlvTagHeader;
            if (type == rtmp::kAudio || type == rtmp::kVideo) {
                mBatch.add(type == rtmp::kAudio ? kAudioChunks : kVideoChunks, type, mStreamId, time, {{payload, length}});
            } else if (type == rtmp::kDataAmf0) {
                mBatch.add(kDataChunks, type, mStreamId, time, {{kSetDataFrame, sizeof(kSetDataFrame)}, {payload, length}});
            }
            used += kFlvTagHeader + length + kFlvTagTrailer;
        }
        if (!mBatch.empty()) {
            if (const int err = sendPieces(mBatch.pieces()); err < 0) return err;
        }
        // What is left of a tag waits for the rest.
        if (mPending.empty()) {
            mPending.assign(bytes + used, bytes + have);
        } else {
            mPending.erase(mPending.begin(), mPending.begin() + static_cast<std::ptrdiff_t>(used));
        }
        if (const auto now = Clock::now(); now >= mNextRead) {
            mNextRead = now + kReadEvery;
            if (const int err = readSome(false); err < 0) return err;
        }
        return static_cast<int>(size);
    }

    CancelCheck mCancelled;
    RtmpUrl mUrl;
    int mFd = -1;
    AVIOContext* mIo = nullptr;
    uint32_t mOutChunkSize = 128;  // until the server was told
    uint32_t mStreamId = 0;
    bool mPublishing = false;
    bool mDraining = false;  // reading the server's last words after a failed send
    std::string mWhy;

    rtmp::ChunkReader mReader;
    std::vector<std::vector<amf0::Value>> mCommands;
    uint32_t mReceived = 0, mAcknowledged = 0, mAckWindow = 0;
    uint32_t mWindowSent = 0;  // the window we last told the server of
    Clock::time_point mNextRead;

    rtmp::ChunkBatch mBatch;
    std::vector<uint8_t> mPending;
    size_t mFlvHeaderLeft = kFlvHeader;
};

}  // namespace

std::unique_ptr<Link> rtmpLink(const std::string& url, CancelCheck cancelled, std::string* error) {
    auto link = std::make_unique<RtmpLink>(std::move(cancelled));
    if (!link->open(url, error)) return nullptr;
    return link;
}

}  // namespace vrcam
