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
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
        if (buffer) mIo = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, &FdLink::writePacket, nullptr);
        if (!mIo) av_free(buffer);
    }
    ~FdLink() override { close(); }

    AVIOContext* io() override { return mIo; }

    std::string close() override {
        std::string error;
        if (mIo) {
            avio_flush(mIo);
            if (mIo->error < 0) error = avErrorText(mIo->error);
            av_freep(&mIo->buffer);
            avio_context_free(&mIo);
        }
        if (mFd >= 0 && !mKeepOpen && ::close(mFd) != 0 && error.empty()) error = avErrorText(AVERROR(errno));
        mFd = -1;
        return error;
    }

private:
    // Waits until the descriptor takes bytes; an error code when it cannot.
    int waitWritable() {
        for (;;) {
            if (mCancelled && mCancelled()) return AVERROR_EXIT;
            pollfd p{mFd, static_cast<short>(POLLOUT | (mSocket ? POLLRDHUP : 0)), 0};
            const int n = ::poll(&p, 1, 100);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return AVERROR(errno);
            if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) return AVERROR(EPIPE);
            if (p.revents & POLLOUT) return 0;
        }
    }

    static int writePacket(void* opaque, uint8_t* data, int size) {
        auto* self = static_cast<FdLink*>(opaque);
        int done = 0;
        while (done < size) {
            if (const int err = self->waitWritable(); err < 0) return err;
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
    if (!link->io()) return nullptr;
    return link;
}

std::string avErrorText(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof(text));
    return text;
}

}  // namespace vrcam
