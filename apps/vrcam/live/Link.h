#pragma once
// One connection (or file) the muxer writes into: libavformat's byte
// context over it, and how it ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct AVIOContext;

namespace vrcam {

// Polled while a call waits (every 100 ms at most); true ends the wait
// with an error.
using CancelCheck = std::function<bool()>;

// libavformat's text for an error code.
std::string avErrorText(int err);

class Link {
public:
    virtual ~Link() = default;
    virtual AVIOContext* io() = 0;
    // Flushes and closes; the first error, or "" when none.
    virtual std::string close() = 0;
    // Why the link failed with `err`, for a person to read.
    virtual std::string describe(int err) const { return avErrorText(err); }
};

// A file descriptor written with write()/send(): a file, standard output or
// a viewer's TCP socket (`socket`: a peer that hangs up is noticed before
// the next write). The link closes the descriptor unless it is `keepOpen`.
std::unique_ptr<Link> fdLink(int fd, bool socket, bool keepOpen, CancelCheck cancelled);

// MPEG-TS datagrams to HOST:PORT (a host name, an IPv4 or a [IPv6]
// address), seven TS packets each, handed to the kernel in batches: one
// send the kernel cuts up where it can (`offload`), else sendmmsg().
std::unique_ptr<Link> udpLink(const std::string& hostPort, CancelCheck cancelled, std::string* error,
                              bool offload = true);

// A libavformat URL (rtmps, srt); null with the reason. An rtmps:// server
// must show a certificate that the system's authorities vouch for, or
// those of `caFile` when given.
std::unique_ptr<Link> urlLink(const std::string& url, CancelCheck cancelled, std::string* error,
                              const std::string& caFile = "");

// An RTMP publisher for rtmp://HOST[:PORT]/APP/KEY: connected, its stream
// created and published; the FLV muxer writes into it. Null with the reason.
std::unique_ptr<Link> rtmpLink(const std::string& url, CancelCheck cancelled, std::string* error);

// Waits until `fd` reports one of `events` (or an error or hang-up, which
// are in *revents for the caller to judge): 0, AVERROR_EXIT once
// `cancelled` holds (polled every 100 ms), or poll()'s error code.
int waitForFd(int fd, short events, const CancelCheck& cancelled, short* revents);

// A write-only byte context of `size` bytes that hands what it gathers to
// `write`; null when out of memory.
AVIOContext* newWriteContext(int size, void* opaque, int (*write)(void*, uint8_t*, int));
// Flushes and frees it (null afterwards); the first write error, or "".
std::string closeWriteContext(AVIOContext** io);

}  // namespace vrcam
