/*
 * Turns the text of an output option into a LiveTarget by its form alone: nothing is resolved or
 * opened here. LiveTarget::parse() picks a branch by prefix, and the helpers check the address,
 * choose the kind and build two strings, one to open and one to print with the key or passphrase
 * masked. splitRtmpUrl() is shared: parseRtmp() checks the form with it, and the RTMP link calls
 * it again on the URL to get the parts it connects with. Each failing branch leaves a reason for
 * the user.
 */
#include "LiveTarget.h"

#include "CommandLine.h"

#include <cstdlib>
#include <vector>

namespace vrcam {
namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool portNumber(const std::string& text) {
    // The digit check comes before strtol(), which would also take a sign, leading spaces or
    // trailing text. Five digits at most keep the value far inside a long.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long p = std::strtol(text.c_str(), nullptr, 10);
    return p >= 1 && p <= 65535;
}

// HOST:PORT with a port from 1 to 65535 (an empty host only when allowed).
bool hostAndPort(const std::string& rest, bool emptyHost) {
    // The last colon is the one before the port: in [::1]:9000 the earlier ones belong to the
    // address.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || (colon == 0 && !emptyHost) || rest.find('/') != std::string::npos) return false;
    return portNumber(rest.substr(colon + 1));
}

// Splits a=b&c=d.
std::vector<std::pair<std::string, std::string>> queryPairs(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t at = 0;
    // An empty query, or one ending in '&', gives one empty item that is skipped below; the loop
    // ends once `at` is one past the size.
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(at, end - at);
        const size_t eq = item.find('=');
        // Splits at the first '=', so a value may hold more of them. Without one, substr() takes
        // the whole item as the name and the value is empty.
        if (!item.empty()) pairs.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
        at = end + 1;
    }
    return pairs;
}

bool parseRtmp(const std::string& text, LiveTarget* out, std::string* why) {
    RtmpUrl url;
    if (!splitRtmpUrl(text, &url) || text.find_first_of("?# ") != std::string::npos) {
        *why = "an RTMP target is rtmp://HOST[:PORT]/APP/KEY";
        return false;
    }
    // splitRtmpUrl() only reports that a colon was there, so the digits and the range are checked
    // here.
    if (url.portGiven && (url.host.empty() || !portNumber(url.port))) {
        *why = "the port must be a number from 1 to 65535";
        return false;
    }
    out->kind = LiveTarget::Kind::kRtmp;
    out->url = text;
    out->shown = text.substr(0, text.rfind('/') + 1) + "***";
    return true;
}

bool parseSrt(const std::string& text, LiveTarget* out, std::string* why) {
    const std::string rest = text.substr(6);
    const size_t q = rest.find('?');
    // Without a '?', q is npos and the address is all of the rest.
    const std::string address = rest.substr(0, q);
    const auto pairs = queryPairs(q == std::string::npos ? "" : rest.substr(q + 1));
    std::string mode = "caller";
    std::string shownQuery;
    for (const auto& kv : pairs) {
        // When mode is given twice, the last one counts.
        if (kv.first == "mode") mode = kv.second;
        if (kv.first == "latency" && (kv.second.empty() || kv.second.find_first_not_of("0123456789") != std::string::npos)) {
            *why = "latency must be a whole number of microseconds";
            return false;
        }
        // The printed query is put together again from the pairs, so that the passphrase can be
        // replaced while the other values stay readable.
        shownQuery += (shownQuery.empty() ? "?" : "&") + kv.first + "=" +
                      (kv.first == "passphrase" ? std::string("***") : kv.second);
    }
    if (mode != "caller" && mode != "listener") {
        *why = "mode must be caller or listener";
        return false;
    }
    const bool listener = mode == "listener";
    if (!hostAndPort(address, listener)) {
        *why = listener ? "an SRT listener is srt://[ADDR]:PORT?mode=listener" : "an SRT target is srt://HOST:PORT";
        return false;
    }
    out->kind = listener ? LiveTarget::Kind::kSrtListener : LiveTarget::Kind::kSrtCaller;
    out->url = text;
    out->shown = "srt://" + address + shownQuery;
    return true;
}

}  // namespace

bool splitRtmpUrl(const std::string& url, RtmpUrl* out) {
    RtmpUrl u;
    if (startsWith(url, "rtmp://")) {
        u.scheme = "rtmp";
    } else if (startsWith(url, "rtmps://")) {
        u.scheme = "rtmps";
    } else {
        return false;
    }
    const std::string rest = url.substr(u.scheme.size() + 3);
    const size_t slash = rest.find('/'), keySlash = rest.rfind('/');
    // Needs a host, two different slashes and something after the last one: h/key has a single
    // slash and h/app/ has no key, so both are refused.
    if (slash == std::string::npos || slash == 0 || keySlash == slash || keySlash + 1 >= rest.size()) return false;
    std::string hostPort = rest.substr(0, slash);
    const size_t bracket = hostPort.rfind(']');
    const size_t colon = hostPort.rfind(':');
    // A colon counts as the port's only behind the closing bracket: [::1]:1936 has port 1936,
    // while the last colon of [::1] is part of the address.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        u.portGiven = true;
        u.port = hostPort.substr(colon + 1);
        hostPort.resize(colon);
    }
    if (hostPort.size() > 2 && hostPort.front() == '[' && hostPort.back() == ']') {
        hostPort = hostPort.substr(1, hostPort.size() - 2);
    }
    u.host = hostPort;
    u.app = rest.substr(slash + 1, keySlash - slash - 1);
    u.key = rest.substr(keySlash + 1);
    u.tcUrl = u.scheme + "://" + rest.substr(0, keySlash);
    *out = u;
    return true;
}

const char* const kLiveTargetForms =
    "udp://HOST:PORT, tcp://HOST:PORT, a .ts file or - (MPEG-TS), rtmp://HOST[:PORT]/APP/KEY, "
    "rtmps://HOST[:PORT]/APP/KEY or srt://HOST:PORT[?mode=listener&latency=US]";

// Works on a local target and copies it at the end, so `out` is untouched when the text is
// refused; `why` is written only then.
bool LiveTarget::parse(const std::string& text, LiveTarget* out, std::string* why) {
    LiveTarget t;
    t.text = text;
    t.shown = text;
    t.url = text;
    bool ok = true;
    if (text == "-") {
        t.kind = Kind::kPipe;
        t.shown = "standard output";
    } else if (startsWith(text, "udp://") || startsWith(text, "tcp://")) {
        t.kind = startsWith(text, "udp://") ? Kind::kUdp : Kind::kTcp;
        ok = hostAndPort(text.substr(6), false);
        if (!ok) *why = "the address must be HOST:PORT with a port from 1 to 65535";
        // hostAndPort() has made sure that the text ends in the port's digits, so the option can
        // follow directly.
        if (t.kind == Kind::kUdp) t.url += "?pkt_size=1316";
    } else if (startsWith(text, "rtmp://") || startsWith(text, "rtmps://")) {
        ok = parseRtmp(text, &t, why);
    } else if (startsWith(text, "srt://")) {
        ok = parseSrt(text, &t, why);
    } else if (text.find("://") == std::string::npos && hasExtension(text, {".ts"})) {
        t.kind = Kind::kFile;
    } else {
        ok = false;
        *why = "unknown kind of output";
    }
    if (ok) *out = t;
    return ok;
}

}  // namespace vrcam
