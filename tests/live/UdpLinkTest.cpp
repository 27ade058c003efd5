// The UDP link's datagrams as a receiver on loopback gets them: seven
// 188-byte packets each, a shorter one only where the muxer flushed, the
// bytes in order; the same with the kernel cutting up one send and with
// sendmmsg().
#include "Link.h"

extern "C" {
#include <libavformat/avio.h>
}

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr size_t kTsPacket = 188;
constexpr size_t kDatagram = 7 * kTsPacket;

struct Receiver {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;
    Receiver() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        socklen_t len = sizeof(a);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { ::close(fd); }
    // Every datagram that comes until none has for 300 ms.
    std::vector<std::vector<uint8_t>> datagrams() {
        std::vector<std::vector<uint8_t>> got;
        std::vector<uint8_t> buf(65536);
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 300) == 1 && got.size() < 100000) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n < 0) break;
            got.emplace_back(buf.begin(), buf.begin() + n);
        }
        return got;
    }
};

TEST(LiveUdpLink, DatagramsOfSevenPacketsInOrderWithAndWithoutOffload) {
    // TS packets written between flushes: less than a datagram, exactly
    // one, a short tail, exactly the link's buffer, more than it.
    const std::vector<size_t> flushes = {1, 7, 8, 48 * 7, 500, 3};
    for (const bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "offload" : "sendmmsg");
        Receiver receiver;
        std::string error;
        auto link = vrcam::udpLink("127.0.0.1:" + std::to_string(receiver.port), {}, &error, offload);
        ASSERT_NE(nullptr, link) << error;
        std::vector<uint8_t> sent;
        std::vector<size_t> expected;  // datagram sizes
        uint8_t counter = 0;
        for (const size_t n : flushes) {
            for (size_t i = 0; i < n; ++i) {
                std::vector<uint8_t> packet(kTsPacket, counter++);
                packet[0] = 0x47;
                avio_write(link->io(), packet.data(), static_cast<int>(packet.size()));
                sent.insert(sent.end(), packet.begin(), packet.end());
            }
            avio_flush(link->io());
            expected.insert(expected.end(), n / 7, kDatagram);
            if (n % 7) expected.push_back(n % 7 * kTsPacket);
        }
        EXPECT_EQ("", link->close());
        std::vector<uint8_t> received;
        std::vector<size_t> sizes;
        for (const auto& d : receiver.datagrams()) {
            sizes.push_back(d.size());
            received.insert(received.end(), d.begin(), d.end());
        }
        EXPECT_EQ(expected, sizes);
        EXPECT_TRUE(received == sent) << received.size() << " bytes of " << sent.size();
    }
}

TEST(LiveUdpLink, AnUnknownHostIsRefused) {
    std::string error;
    EXPECT_EQ(nullptr, vrcam::udpLink("no-such-host.invalid:5000", {}, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
