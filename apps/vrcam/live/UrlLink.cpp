/*
 * Opens a URL for writing through libavformat's own protocols and holds the resulting AVIOContext
 * for the caller of io(). The cancel check goes down as an interrupt callback, so that a blocking
 * network call can be broken off. close() gives the first error it meets as text, or an empty
 * string.
 */
#include "Link.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace vrcam {
namespace {

class UrlLink : public Link {
public:
    explicit UrlLink(CancelCheck cancelled) : mCancelled(std::move(cancelled)) {}
    ~UrlLink() override { close(); }

    bool open(const std::string& url, const std::string& caFile, std::string* error) {
        avformat_network_init();
        // libavformat's own lines would show the URL with its key or
        // passphrase; vrcam says what failed itself.
        av_log_set_level(AV_LOG_FATAL);
        // The callback keeps `this`, so the link must stay at its address while the context is
        // open.
        const AVIOInterruptCB cb{&UrlLink::onInterruptCheck, this};
        AVDictionary* options = nullptr;
        const bool tls = url.rfind("rtmps://", 0) == 0;
        if (tls) {
            // The key goes only to a server whose certificate checks out
            // (libavformat would take any).
            av_dict_set(&options, "tls_verify", "1", 0);
            if (!caFile.empty()) av_dict_set(&options, "ca_file", caFile.c_str(), 0);
        }
        const int err = avio_open2(&mIo, url.c_str(), AVIO_FLAG_WRITE, &cb, &options);
        // avio_open2() leaves the options it did not use in the dictionary, so it is freed on
        // success and failure alike.
        av_dict_free(&options);
        if (err < 0) {
            *error = avErrorText(err);
            // What libavformat says of a certificate it refused.
            if (tls && err == AVERROR(EIO)) {
                *error += " (the TLS handshake failed: the server must show a certificate for its name from an "
                          "authority this system trusts, or one of --tls-ca)";
            }
        }
        return err >= 0;
    }

    AVIOContext* io() override { return mIo; }

    std::string close() override {
        // avio_closep() nulls mIo, so the destructor's call after an explicit close(), or after a
        // failed open, ends here.
        if (!mIo) return "";
        avio_flush(mIo);
        // Read before avio_closep() frees the context; it goes before the close error, as it tells
        // that written bytes did not get out.
        const int flushError = mIo->error;
        const int err = avio_closep(&mIo);
        if (flushError < 0) return avErrorText(flushError);
        return err < 0 ? avErrorText(err) : "";
    }

private:
    static int onInterruptCheck(void* opaque) {
        auto* self = static_cast<UrlLink*>(opaque);
        // Non-zero makes libavformat give up the blocking call; an empty check never interrupts.
        return self->mCancelled && self->mCancelled() ? 1 : 0;
    }

    CancelCheck mCancelled;
    AVIOContext* mIo = nullptr;
};

}  // namespace

std::unique_ptr<Link> urlLink(const std::string& url, CancelCheck cancelled, std::string* error,
                              const std::string& caFile) {
    auto link = std::make_unique<UrlLink>(std::move(cancelled));
    if (!link->open(url, caFile, error)) return nullptr;
    return link;
}

}  // namespace vrcam
