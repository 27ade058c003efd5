/*
 * Opens a listening TCP socket and hands out one connected socket per call. listen() has to
 * succeed before accept(), since both work on mFd, which the destructor closes. The wait for a
 * viewer is cut into polls of at most 100 ms, so that a cancel is noticed soon.
 */
#include "TcpListener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vrcam {

TcpListener::~TcpListener() {
    if (mFd >= 0) ::close(mFd);
}

bool TcpListener::listen(const std::string& hostPort, std::string* error) {
    const size_t colon = hostPort.rfind(':');
    std::string host = hostPort.substr(0, colon);
    // getaddrinfo() takes an IPv6 address without brackets: "[::1]:9000" splits at the last colon,
    // and the host "[::1]" becomes "::1".
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = hostPort.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int err = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); err != 0) {
        *error = std::string("cannot resolve ") + host + ": " + ::gai_strerror(err);
        return false;
    }
    std::string why = "no address";
    // The first address that binds and listens wins; otherwise `why` keeps the last bind or listen
    // failure.
    for (addrinfo* a = found; a && mFd < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
            mFd = fd;
        } else {
            // Read before close(), which may change errno.
            why = std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (mFd < 0) *error = "cannot listen on " + hostPort + ": " + why;
    return mFd >= 0;
}

int TcpListener::accept(int waitMs, const CancelCheck& cancelled, std::string* error) {
    for (int left = waitMs; !(cancelled && cancelled());) {
        pollfd p{mFd, POLLIN, 0};
        const int step = waitMs < 0 ? 100 : std::min(left, 100);
        const int n = ::poll(&p, 1, step);
        // Only polls that time out use up the wait: 250 ms goes as 100, 100 and 50, and 0 makes a
        // poll that does not block.
        if (waitMs >= 0 && n == 0 && (left -= step) <= 0) return -1;
        if (n < 0 && errno != EINTR) {
            *error = std::strerror(errno);
            return -1;
        }
        if (n <= 0) continue;
        const int fd = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The viewer may have gone between poll() and accept4(); the listener itself still
            // works.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            *error = std::strerror(errno);
            return -1;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return fd;
    }
    return -1;
}

}  // namespace vrcam
