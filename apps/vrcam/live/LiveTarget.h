#pragma once
// Where `vrcam live -o` sends the stream, read from its text: the kind of
// output, the URL libavformat opens, and a name fit to print (an RTMP
// stream key or an SRT passphrase is a secret and never shown).
#include <string>

namespace vrcam {

struct LiveTarget {
    enum class Kind { kUdp, kTcp, kFile, kPipe, kRtmp, kSrtCaller, kSrtListener };
    Kind kind = Kind::kFile;
    std::string text;  // as given
    std::string url;   // as opened (libavformat URL or file path)
    std::string shown;
    std::string caFile;  // rtmps: the authorities to trust in place of the system's

    // False with the reason when `text` is no target.
    static bool parse(const std::string& text, LiveTarget* out, std::string* why);

    bool isFlv() const { return kind == Kind::kRtmp; }
    // Waits for its peer before the stream starts, and for the next one
    // when a peer leaves.
    bool listens() const { return kind == Kind::kTcp || kind == Kind::kSrtListener; }
    // Reconnects when the server goes away.
    bool reconnects() const { return kind == Kind::kRtmp || kind == Kind::kSrtCaller || kind == Kind::kUdp; }
    const char* formatName() const { return isFlv() ? "FLV" : "MPEG-TS"; }
};

// The parts of rtmp[s]://HOST[:PORT]/APP/KEY: the key after the last
// slash, the application before it (it may hold slashes), a host in
// brackets without them, the port as given.
struct RtmpUrl {
    std::string scheme;  // "rtmp" or "rtmps"
    std::string host, port, app, key;
    bool portGiven = false;  // a ':' after the host, digits or not
    // What the server is told it was reached at: the URL up to the key.
    std::string tcUrl;
};
// False when `url` is not of that form (the port's digits not checked).
bool splitRtmpUrl(const std::string& url, RtmpUrl* out);

// The usage text of the accepted targets.
extern const char* const kLiveTargetForms;

}  // namespace vrcam
