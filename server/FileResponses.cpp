/*
 * Answers requests with bytes from disk: media files with byte ranges, thumbnails as JPEGs held in
 * memory, and static pages confined to one folder. Media and static files both end in queueFd,
 * which hands an open descriptor to libmicrohttpd, so code that opens a descriptor must either
 * pass it on there or close it. Refusals are short texts, apart from an unsatisfiable range, which
 * has an empty body.
 */
#include "server/FileResponses.h"

#include "server/ByteRange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vrserver {
namespace {

// Compares the end of the name, case included, so "a.JPG" falls through to the generic binary
// type. The dot is part of each suffix, which keeps "x.mjs" from matching ".js".
const char* contentTypeOf(const std::string& name) {
    static const std::vector<std::pair<const char*, const char*>> kTypes = {
        {".html", "text/html;charset=utf-8"}, {".js", "text/javascript;charset=utf-8"},
        {".mjs", "text/javascript;charset=utf-8"}, {".css", "text/css;charset=utf-8"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".mp4", "video/mp4"}, {".ico", "image/x-icon"},
        {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".map", "application/json"}, {".txt", "text/plain"},
        {".wasm", "application/wasm"}};
    for (const auto& t : kTypes) {
        const size_t n = std::strlen(t.first);
        if (name.size() >= n && name.compare(name.size() - n, n, t.first) == 0) return t.second;
    }
    return "application/octet-stream";
}

// Sends [first, first + length) of `fd` (which the response then owns).
MHD_Result queueFd(MHD_Connection* c, unsigned status, int fd, uint64_t first, uint64_t length, const char* type,
                   int64_t mtime, const Headers& headers, const std::string& contentRange) {
    // From here a successful response owns the descriptor and closes it when it is destroyed; only
    // when creation fails is it still this function's to close.
    MHD_Response* r = MHD_create_response_from_fd_at_offset64(length, fd, first);
    if (r == nullptr) {
        ::close(fd);
        return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(r, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    MHD_add_response_header(r, MHD_HTTP_HEADER_LAST_MODIFIED, httpDate(mtime).c_str());
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    if (!contentRange.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_RANGE, contentRange.c_str());
    headers.apply(r);
    const MHD_Result ret = MHD_queue_response(c, status, r);
    // Gives up this function's reference only. A queued response lives on until the library has
    // sent it.
    MHD_destroy_response(r);
    return ret;
}

// Checks the text of the path before the disk is touched. An empty last segment is allowed, so "/"
// and "/docs/" pass, while "/a//b" and "/docs/.git" fail.
bool safeWebPath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
        return false;
    size_t pos = 1;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string segment = path.substr(pos, end - pos);
        if (!segment.empty() && segment[0] == '.') return false;  // "..", ".", hidden files
        if (segment.empty() && end != path.size()) return false;  // "//"
        pos = end + 1;
    }
    return true;
}

}  // namespace

MHD_Result queueMediaFile(MHD_Connection* c, const MediaFolder& media, const std::string& name, const Headers& headers) {
    struct stat st {};
    const int fd = media.openForRead(name, &st);
    if (fd < 0) return queueText(c, MHD_HTTP_NOT_FOUND, "no such file", headers);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t first = 0, last = 0;
    const char* range = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
    switch (parseByteRange(range, size, &first, &last)) {
        case RangeResult::kWhole:
            return queueFd(c, MHD_HTTP_OK, fd, 0, size, contentTypeOf(name), st.st_mtime, headers, std::string());
        case RangeResult::kPart:
            // Both ends are inclusive, hence the + 1: bytes 0 to 99 of a 1000-byte file give a
            // length of 100 and the header "bytes 0-99/1000".
            return queueFd(c, MHD_HTTP_PARTIAL_CONTENT, fd, first, last - first + 1, contentTypeOf(name), st.st_mtime,
                           headers,
                           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
        case RangeResult::kUnsatisfiable: {
            ::close(fd);
            MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
            if (r == nullptr) return MHD_NO;
            const std::string cr = "bytes */" + std::to_string(size);
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_RANGE, cr.c_str());
            headers.apply(r);
            const MHD_Result ret = MHD_queue_response(c, MHD_HTTP_RANGE_NOT_SATISFIABLE, r);
            MHD_destroy_response(r);
            return ret;
        }
    }
    ::close(fd);
    return MHD_NO;
}

MHD_Result queueThumbnail(MHD_Connection* c, const MediaFolder& media, const std::string& name, const Headers& headers) {
    int size = 256;
    if (const char* s = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "size")) {
        char* end = nullptr;
        const long v = std::strtol(s, &end, 10);
        // The whole value has to be a number: "200px" leaves end on the p and is refused, like an
        // empty value, 0 or 1025. Testing the range as a long keeps a huge number from being cut
        // to a small int.
        if (*s == '\0' || *end != '\0' || v < 1 || v > 1024) {
            return queueText(c, MHD_HTTP_BAD_REQUEST, "size must be 1 to 1024", headers);
        }
        size = static_cast<int>(v);
    }
    if (!media.find(name)) return queueText(c, MHD_HTTP_NOT_FOUND, "no such file", headers);
    std::vector<uint8_t> jpeg;
    if (!media.thumbnail(name, size, &jpeg)) {
        return queueText(c, MHD_HTTP_NOT_FOUND, "no thumbnail for this file", headers);
    }
    return queueBuffer(c, MHD_HTTP_OK, std::string(jpeg.begin(), jpeg.end()), "image/jpeg", headers);
}

MHD_Result queueStaticFile(MHD_Connection* c, const std::string& webDir, const std::string& path,
                           const Headers& headers, const Headers* found) {
    char root[PATH_MAX];
    // The folder is resolved too, so that a webDir reached through a link still matches as the
    // prefix of resolved file paths.
    if (webDir.empty() || realpath(webDir.c_str(), root) == nullptr) {
        return queueText(c, MHD_HTTP_NOT_FOUND, "no page here (vrcam serve --web DIR)", headers);
    }
    if (!safeWebPath(path)) return queueText(c, MHD_HTTP_NOT_FOUND, "not found", headers);
    const std::string rel = path.back() == '/' ? path + "index.html" : path;
    const std::string full = std::string(root) + rel;
    char resolved[PATH_MAX];
    // The closing slash keeps neighbours out: with the root /srv/web, the path /srv/web-old/x
    // would match the bare prefix.
    const std::string inside = std::string(root) + "/";
    // safeWebPath sees only text; links show up once realpath has followed them, so the prefix
    // test must run on its result.
    if (realpath(full.c_str(), resolved) == nullptr || std::string(resolved).compare(0, inside.size(), inside) != 0) {
        return queueText(c, MHD_HTTP_NOT_FOUND, "not found", headers);
    }
    // O_NOFOLLOW makes the open fail if the last component has become a link since realpath
    // resolved it.
    const int fd = ::open(resolved, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // "/docs" without a final slash may resolve to a folder, which opens for reading without an
    // error; the regular-file test turns it into a 404.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return queueText(c, MHD_HTTP_NOT_FOUND, "not found", headers);
    }
    return queueFd(c, MHD_HTTP_OK, fd, 0, static_cast<uint64_t>(st.st_size), contentTypeOf(rel), st.st_mtime,
                   found ? *found : headers, std::string());
}

}  // namespace vrserver
