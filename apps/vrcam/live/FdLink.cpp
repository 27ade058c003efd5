/*
 * Lets libavformat write to a plain descriptor in such a way that a stuck peer can be given up.
 * The byte context gathers output and hands it to writePacket(), which waits in short polls
 * through waitForFd() before each write and asks the cancel check between them. Closing flushes
 * through the same path, so the descriptor must stay open until the context is gone. The context
 * helpers and the error text at the end serve other links as well.
 */
#include "Link.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vrcam {
namespace {

// Most frames leave in one write.
constexpr int kBufferSize = 256 * 1024;

class FdLink : public Link {
public:
    FdLink(int fd, bool socket, bool keepOpen, CancelCheck cancelled)
        : mFd(fd), mSocket(socket), mKeepOpen(keepOpen), mCancelled(std::move(cancelled)) {
        mIo = newWriteContext(kBufferSize, this, &FdLink::writePacket);
    }
    ~FdLink() override { close(); }

    AVIOContext* io() override { return mIo; }

    // May be called twice, as the destructor does after an explicit close: the context is then
    // null and the descriptor -1, so nothing is left to do. A flush error takes precedence over
    // one from closing.
    std::string close() override {
        std::string error = closeWriteContext(&mIo);
        if (mFd >= 0 && !mKeepOpen && ::close(mFd) != 0 && error.empty()) error = avErrorText(AVERROR(errno));
        mFd = -1;
        return error;
    }

private:
    // Waits until the descriptor takes bytes; an error code when it cannot.
    int waitWritable() {
        short revents = 0;
        const int err = waitForFd(mFd, static_cast<short>(POLLOUT | (mSocket ? POLLRDHUP : 0)), mCancelled, &revents);
        if (err < 0) return err;
        // A hang-up counts as a broken pipe even when the descriptor would still take bytes.
        return revents & (POLLERR | POLLHUP | POLLRDHUP) ? AVERROR(EPIPE) : 0;
    }

    static int writePacket(void* opaque, uint8_t* data, int size) {
        auto* self = static_cast<FdLink*>(opaque);
        int done = 0;
        while (done < size) {
            if (const int err = self->waitWritable(); err < 0) return err;
            // A socket send neither raises SIGPIPE nor blocks; a full socket buffer gives EAGAIN
            // and leads back to the poll, where cancellation is noticed. A short write continues
            // from `done`.
            const ssize_t n = self->mSocket ? ::send(self->mFd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                                            : ::write(self->mFd, data + done, size - done);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) return AVERROR(errno);
            done += static_cast<int>(n);
        }
        return size;
    }

    int mFd;
    const bool mSocket;
    const bool mKeepOpen;
    CancelCheck mCancelled;
    AVIOContext* mIo = nullptr;
};

}  // namespace

std::unique_ptr<Link> fdLink(int fd, bool socket, bool keepOpen, CancelCheck cancelled) {
    auto link = std::make_unique<FdLink>(fd, socket, keepOpen, std::move(cancelled));
    // Without a context the link is destroyed here, which also closes the descriptor unless it is
    // to be kept open.
    if (!link->io()) return nullptr;
    return link;
}

std::string avErrorText(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof(text));
    return text;
}

int waitForFd(int fd, short events, const CancelCheck& cancelled, short* revents) {
    for (;;) {
        // Asked before the first poll too, so a wait that is already cancelled fails even if the
        // descriptor is ready.
        if (cancelled && cancelled()) return AVERROR_EXIT;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, 100);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n > 0) {
            *revents = p.revents;
            return 0;
        }
    }
}

AVIOContext* newWriteContext(int size, void* opaque, int (*write)(void*, uint8_t*, int)) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(size));
    if (!buffer) return nullptr;
    AVIOContext* io = avio_alloc_context(buffer, size, 1, opaque, nullptr, write, nullptr);
    if (!io) av_free(buffer);
    return io;
}

std::string closeWriteContext(AVIOContext** io) {
    if (!*io) return "";
    avio_flush(*io);
    const std::string error = (*io)->error < 0 ? avErrorText((*io)->error) : "";
    // The buffer is freed through the context, since libavformat may have replaced the one it was
    // given; freeing the context does not free it.
    av_freep(&(*io)->buffer);
    avio_context_free(io);
    return error;
}

}  // namespace vrcam
