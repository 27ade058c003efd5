/*
 * Cuts the text at its first slash and the part before it at its last colon, then checks each
 * piece. The result is built in a local, so a failed parse leaves the caller's address as it was,
 * and url() joins the pieces again.
 */
#include "RtspOutput.h"

#include <cstdlib>

namespace vrcam {

bool RtspAddress::parse(const std::string& text, RtspAddress* out, std::string* why) {
    RtspAddress a;
    const size_t slash = text.find('/');
    std::string hostPort = text.substr(0, slash);
    if (slash != std::string::npos) {
        a.path = text.substr(slash);
        if (a.path.size() < 2 || a.path.find_first_of("?# ") != std::string::npos || a.path.back() == '/') {
            *why = "the path must be /NAME";
            return false;
        }
    }
    const size_t colon = hostPort.rfind(':');
    std::string port = hostPort;
    // Without a colon, as in "8554", the whole part is the port and the default address stays.
    if (colon != std::string::npos) {
        a.address = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
        // "[::1]:8554" gives "[::1]", stored as "::1"; url() puts the brackets back.
        if (a.address.size() > 1 && a.address.front() == '[' && a.address.back() == ']') {
            a.address = a.address.substr(1, a.address.size() - 2);
        }
        if (a.address.empty()) {
            *why = "the address before the port is empty";
            return false;
        }
    }
    // Five digits at most keep atoi() in range: "99999" is read, then refused.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535) {
        *why = "the port must be a number from 1 to 65535";
        return false;
    }
    a.port = std::atoi(port.c_str());
    *out = a;
    return true;
}

std::string RtspAddress::url() const {
    const bool v6 = address.find(':') != std::string::npos;
    return "rtsp://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + path;
}

}  // namespace vrcam
