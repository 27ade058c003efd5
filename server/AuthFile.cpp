/*
 * Loads one user's credentials after checking the file's type, owner and mode. The checks use the
 * opened descriptor, then the text is read and its first meaningful line is split into a password
 * or an HA1 hash. *out is written only on success, *error only on failure.
 */
#include "server/AuthFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace vrserver {
namespace {

// Takes exactly 32 hex digits of either case, giving 16 bytes; "fF" becomes 255. On a bad digit
// `out` keeps the bytes read so far, so use it only after true.
bool hexBytes(const std::string& hex, std::vector<uint8_t>* out) {
    if (hex.size() != 32) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

}  // namespace

bool readAuthFile(const std::string& path, Credentials* out, std::string* error) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open the auth file " + path;
        return false;
    }
    // fstat asks about the open descriptor, so the file checked is the file read even if the path
    // is replaced meanwhile.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = "the auth file " + path + " is not a regular file";
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        *error = "the auth file " + path + " must belong to this user and be readable by nobody else (chmod 600)";
        return false;
    }
    std::string text;
    char buf[1024];
    ssize_t n;
    while (text.size() < 8192 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The first line that is neither empty nor a comment.
    size_t pos = 0;
    std::string line;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = end + 1;
        if (!line.empty() && line[0] != '#') break;
        // Without this, a file ending in a comment would leave that comment as the credentials
        // line.
        line.clear();
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= line.size()) {
        *error = "the auth file " + path + " holds no line \"user:password\" or \"user:realm:HA1\"";
        return false;
    }
    Credentials c;
    c.user = line.substr(0, colon);
    const std::string rest = line.substr(colon + 1);
    const size_t second = rest.find(':');
    std::vector<uint8_t> ha1;
    // A password may itself contain colons: "user:a:b" gives the password "a:b", because "b" is
    // not 32 hex digits.
    if (second != std::string::npos && hexBytes(rest.substr(second + 1), &ha1)) {
        if (rest.substr(0, second) != kRealm) {
            *error = std::string("the auth file's realm must be \"") + kRealm + "\"";
            return false;
        }
        c.ha1 = ha1;
    } else {
        c.password = rest;
    }
    *out = c;
    return true;
}

}  // namespace vrserver
