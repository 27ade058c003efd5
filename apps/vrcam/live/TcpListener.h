#pragma once
// The listening socket of `-o tcp://HOST:PORT`: open for the whole run, so
// that the next viewer can connect when one leaves.
#include "Link.h"

#include <string>

namespace vrcam {

class TcpListener {
public:
    ~TcpListener();
    // Binds and listens on HOST:PORT; false with the reason.
    bool listen(const std::string& hostPort, std::string* error);
    // The next viewer's socket, or -1 when none came within `waitMs`
    // (negative: until `cancelled` says so) or accepting failed (then
    // `error` says why).
    int accept(int waitMs, const CancelCheck& cancelled, std::string* error);

private:
    int mFd = -1;
};

}  // namespace vrcam
