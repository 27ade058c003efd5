/*
 * Sends what is written to an AVIOContext to one UDP peer, as datagrams of at most kDatagram
 * bytes. open() resolves the peer and makes the socket and the context; from then on the context's
 * data reaches writePacket(), which calls sendSome() until all is gone. sendSome() picks the way
 * of sending, waits while the socket is full and turns errno into libavformat's error codes.
 * mSegmenting holds that choice, and once open() has set it, it can only go from true to false.
 */
#include "Link.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vrcam {
namespace {

// Seven MPEG-TS packets a datagram; the last of a buffer may be shorter.
constexpr int kDatagram = 7 * 188;
// Datagrams handed to the kernel in one call (under UDP's 64 KiB).
constexpr int kBatch = 48;
// 1316 * 48 = 63168 bytes, so that a full buffer leaves as one batch.
constexpr int kBufferSize = kDatagram * kBatch;
constexpr int kSendBuffer = 1 << 20;
constexpr int kMulticastHops = 16;  // as libavformat's udp:// sends

// The socket's datagrams go out in batches: one send the kernel cuts into
// datagrams (UDP segmentation offload) where it can, else one sendmmsg().
class UdpLink : public Link {
public:
    explicit UdpLink(CancelCheck cancelled) : mCancelled(std::move(cancelled)) {}
    ~UdpLink() override { close(); }

    bool open(const std::string& hostPort, bool offload, std::string* error) {
        const size_t colon = hostPort.rfind(':');
        std::string host = hostPort.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        addrinfo hints{};
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        const int gai = ::getaddrinfo(host.c_str(), hostPort.c_str() + colon + 1, &hints, &found);
        if (gai != 0 || !found) {
            *error = gai == 0 ? "no address" : ::gai_strerror(gai);
            return false;
        }
        // Copied because freeaddrinfo() releases the list; only the first address found is used.
        std::memcpy(&mPeer, found->ai_addr, found->ai_addrlen);
        mPeerLength = found->ai_addrlen;
        const int family = found->ai_family;
        ::freeaddrinfo(found);
        mFd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (mFd < 0) {
            *error = std::strerror(errno);
            return false;
        }
        ::setsockopt(mFd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof(kSendBuffer));
        if (family == AF_INET6) {
            ::setsockopt(mFd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &kMulticastHops, sizeof(kMulticastHops));
        } else {
            ::setsockopt(mFd, IPPROTO_IP, IP_MULTICAST_TTL, &kMulticastHops, sizeof(kMulticastHops));
        }
        // With the option set, the kernel cuts each send into datagrams of 1316 bytes, the last
        // one possibly shorter; if it refuses the option, sendEach() does the cutting.
        mSegmenting = offload && ::setsockopt(mFd, SOL_UDP, UDP_SEGMENT, &kDatagram, sizeof(kDatagram)) == 0;
        // The context is given `this`, so the link must stay at its address while the context
        // exists.
        mIo = newWriteContext(kBufferSize, this, &UdpLink::writePacket);
        if (!mIo) {
            *error = "out of memory";
            return false;
        }
        return true;
    }

    AVIOContext* io() override { return mIo; }

    std::string close() override {
        // This comes before closing the socket, since anything the context still writes needs mFd.
        std::string error = closeWriteContext(&mIo);
        if (mFd >= 0) ::close(mFd);
        // The destructor calls close() again; -1 keeps it from closing a number that may by then
        // belong to another file.
        mFd = -1;
        return error;
    }

private:
    static int writePacket(void* opaque, uint8_t* data, int size) {
        auto* self = static_cast<UdpLink*>(opaque);
        for (int done = 0; done < size;) {
            // 70000 bytes go as 63168 and then 6832; after a partly sent batch the next round
            // starts at the first unsent datagram.
            const int n = self->sendSome(data + done, std::min(size - done, kBufferSize));
            if (n < 0) return n;
            done += n;
        }
        return size;
    }

    // Up to one batch; the bytes sent or an error code.
    int sendSome(const uint8_t* data, int size) {
        for (;;) {
            const int n = mSegmenting ? sendSegmented(data, size) : sendEach(data, size);
            if (n >= 0) return n;
            const int err = errno;
            if (err == EINTR) continue;
            // Sends use MSG_DONTWAIT, so a full queue shows up here, where the wait can be
            // cancelled.
            if (err == EAGAIN || err == ENOBUFS) {
                if (const int waitErr = waitWritable(); waitErr < 0) return waitErr;
                continue;
            }
            // No offload on this route (a device without it, a smaller MTU):
            // the datagrams go one by one from now on.
            if (mSegmenting && (err == EIO || err == EINVAL || err == EMSGSIZE) && size > kDatagram) {
                const int none = 0;
                ::setsockopt(mFd, SOL_UDP, UDP_SEGMENT, &none, sizeof(none));
                mSegmenting = false;
                continue;
            }
            return AVERROR(err);
        }
    }

    int sendSegmented(const uint8_t* data, int size) {
        const ssize_t n = ::sendto(mFd, data, static_cast<size_t>(size), MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&mPeer), mPeerLength);
        return n < 0 ? -1 : static_cast<int>(n);
    }

    int sendEach(const uint8_t* data, int size) {
        mmsghdr messages[kBatch];
        iovec pieces[kBatch];
        unsigned count = 0;
        // 3000 bytes become pieces of 1316, 1316 and 368.
        for (int at = 0; at < size && count < kBatch; at += kDatagram, ++count) {
            pieces[count] = {const_cast<uint8_t*>(data + at), static_cast<size_t>(std::min(kDatagram, size - at))};
            messages[count] = {};
            messages[count].msg_hdr.msg_name = &mPeer;
            messages[count].msg_hdr.msg_namelen = mPeerLength;
            messages[count].msg_hdr.msg_iov = &pieces[count];
            messages[count].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(mFd, messages, count, MSG_DONTWAIT);
        if (sent <= 0) return sent == 0 ? 0 : -1;
        // The kernel may take fewer messages than it was given: 2 of the 3 pieces of 3000 bytes
        // count as 2632. All 3 would give 3948, hence the cut to `size` for a short last piece.
        return std::min(size, sent * kDatagram);
    }

    // An error the socket reports comes back from the next send.
    int waitWritable() {
        short revents = 0;
        return waitForFd(mFd, POLLOUT, mCancelled, &revents);
    }

    CancelCheck mCancelled;
    int mFd = -1;
    sockaddr_storage mPeer{};
    socklen_t mPeerLength = 0;
    bool mSegmenting = false;
    AVIOContext* mIo = nullptr;
};

}  // namespace

std::unique_ptr<Link> udpLink(const std::string& hostPort, CancelCheck cancelled, std::string* error,
                              bool offload) {
    auto link = std::make_unique<UdpLink>(std::move(cancelled));
    // On failure the link is destroyed here, and its destructor closes a socket already made.
    if (!link->open(hostPort, offload, error)) return nullptr;
    return link;
}

}  // namespace vrcam
