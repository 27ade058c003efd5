/*
 * Turns the text of a listen address into a socket address that is ready to bind, and decides
 * whether that address may be served without a login. The text is split into host and port, the
 * port is checked, and the host is tried as IPv4 and then as IPv6. Host names are never looked up,
 * and the output is written only on success.
 */
#include "server/ListenAddress.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace vrserver {

bool parseListenAddress(const std::string& text, ListenAddress* out, std::string* error) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        // For "[::1]:8080" the bracket closes at index 4, giving host "::1" and port "8080".
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "an IPv6 address is written [ADDR]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            *error = "the address is written ADDR:PORT, e.g. 127.0.0.1:8080";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    // An empty port needs its own test, since strtol would give 0 with nothing left over. "80x"
    // stops at the x, and a number too big for long is clamped and so still out of range.
    if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
        *error = "the port must be a number from 0 to 65535";
        return false;
    }
    ListenAddress a;
    a.host = host;
    a.port = static_cast<int>(p);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(p));
        a.length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(p));
        a.length = sizeof(sockaddr_in6);
        a.ipv6 = true;
    } else {
        *error = "\"" + host + "\" is not a numeric IPv4 or IPv6 address";
        return false;
    }
    *out = a;
    return true;
}

bool servesWithoutAuth(const ListenAddress& address) {
    if (address.ipv6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.addr);
    return ntohl(v4->sin_addr.s_addr) == INADDR_LOOPBACK;
}

}  // namespace vrserver
