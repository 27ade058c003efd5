/*
 * Writes encoded buffers unchanged to one dump file per set-up stream. SetUp opens the file and
 * records its descriptor in mFds, Dump appends to whichever descriptor the caller passes, and
 * Close or CloseAll ends it. Dump does not consult mFds, so the caller must keep the descriptor
 * from SetUp and stop using it once closed.
 */
#include <dump/Dump360BitStream.h>

#include <fcntl.h>
#include <log/log.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "DevicePaths.h"

namespace {
constexpr const char* kLabel = "Dump360BitStream";

const char* extensionFor(int32_t format) {
    switch (format) {
        case static_cast<int32_t>(qmmf::VideoFormat::kAVC): return "h264";
        case static_cast<int32_t>(qmmf::VideoFormat::kHEVC): return "h265";
        default: return "bin";
    }
}
}  // namespace

android::status_t Dump360BitStream::SetUp(const Stream360DumpInfo& info) { return SetUp(info, nullptr); }

android::status_t Dump360BitStream::SetUp(const Stream360DumpInfo& info, int32_t* fd) {
    char name[256];
    std::snprintf(name, sizeof(name), tovrel::camera::paths::kBitstreamDumpPattern, info.track_id, info.width,
                  info.height, extensionFor(info.format));
    const std::string path = tovrel::camera::paths::resolve(name);
    // O_TRUNC empties a file already at this path, so an earlier dump there is lost.
    const int32_t file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0655);
    if (file <= 0) {
        // Descriptor 0 is not taken as a dump file; do not leave it open.
        if (file == 0) ::close(file);
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s:%s File open failed!", kLabel, __PRETTY_FUNCTION__);
        return android::BAD_VALUE;
    }
    mFds.push_back(file);
    // Set only on success; after a failed open the caller's value is untouched.
    if (fd != nullptr) *fd = file;
    return android::OK;
}

// Stops at the first failed or short write, leaving earlier bytes in the file. An empty vector
// succeeds.
android::status_t Dump360BitStream::Dump(const std::vector<qmmf::BufferDescriptor>& buffers, int32_t fd) {
    for (const qmmf::BufferDescriptor& buffer : buffers) {
        const ssize_t written = ::write(fd, buffer.data, buffer.size);
        if (written != static_cast<ssize_t>(buffer.size)) {
            // A short write sets no error number of its own.
            const int err = written < 0 ? errno : 0;
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s:%s: Bad Write error (%d) %s", kLabel,
                                __PRETTY_FUNCTION__, err, written < 0 ? std::strerror(err) : "short write");
            return android::BAD_VALUE;
        }
        if (buffer.flag & qmmf::kFlagEOS) {
            __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s:%s EOS Last buffer!", kLabel, __PRETTY_FUNCTION__);
            // Buffers after the one flagged EOS are not written.
            return android::OK;
        }
    }
    return android::OK;
}

void Dump360BitStream::Close(int32_t fd) {
    if (fd < 1) return;
    // The lookup comes before the close, so closing the same number twice cannot shut an unrelated
    // file that has since received it.
    auto it = std::find(mFds.begin(), mFds.end(), fd);
    if (it == mFds.end()) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "%s:%s: file_fd does not exist!", kLabel, __PRETTY_FUNCTION__);
        return;
    }
    ::close(fd);
    mFds.erase(it);
}

void Dump360BitStream::CloseAll() {
    for (int32_t fd : mFds) {
        if (fd >= 1) ::close(fd);
    }
    // Once forgotten, these numbers only draw a warning from a later Close.
    mFds.clear();
}
