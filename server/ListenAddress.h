#pragma once
// The address `vrcam serve` listens on: "ADDR:PORT", "[V6ADDR]:PORT".
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace vrserver {

struct ListenAddress {
    sockaddr_storage addr{};
    socklen_t length = 0;
    bool ipv6 = false;
    std::string host;  // as written, without brackets
    int port = 0;
};

// False (and why) for anything but a numeric address and a port 0..65535.
bool parseListenAddress(const std::string& text, ListenAddress* out, std::string* error);
// Only 127.0.0.1 and ::1 are served without authentication; every other
// address (0.0.0.0, another loopback address, a network's) needs it.
bool servesWithoutAuth(const ListenAddress& address);

}  // namespace vrserver
