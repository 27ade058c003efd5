/*
 * Works out how many bytes a recording's file may still grow by, and gives the figures to turn
 * that into a time. roomFor asks freeSpaceOf about the file's folder and then lets the process's
 * file size limit take over if it is tighter.
 */
#include "RecordingRoom.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace vrcam {
namespace {
// AAC at 156 kbit/s, the motion track and the fragments' headers, rounded up.
constexpr uint64_t kOtherTracksBitrate = 256000;
}  // namespace

bool freeSpaceOf(const std::string& folder, uint64_t* bytes) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) return false;
    // f_bavail: what is left to a writer without the reserved blocks.
    *bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
    return true;
}

Room roomFor(const std::string& path, uint64_t fileBytes, uint64_t reclaimable) {
    Room room{UINT64_MAX, false};
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::absolute(path, ec).parent_path();
    uint64_t free = 0;
    // A folder that cannot be read leaves UINT64_MAX, so the size limit below can still be the
    // bound.
    if (!ec && freeSpaceOf(folder.string(), &free)) room.bytes = free + reclaimable;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // Unsigned, so a file at or over the limit gets 0 instead of a wrapped value.
        const uint64_t left = limit.rlim_cur > fileBytes ? limit.rlim_cur - fileBytes : 0;
        if (left < room.bytes) room = Room{left, true};
    }
    return room;
}

// 8,000,000 bit/s of video gives 8,256,000 / 8 = 1,032,000 bytes.
uint64_t recordingBytesPerSecond(uint64_t videoBitrate) { return (videoBitrate + kOtherTracksBitrate) / 8; }

std::string lengthText(double seconds) {
    char text[48];
    // Rounded before a unit is chosen: 59.6 becomes 60 and reads "1 min".
    const long long s = std::llround(std::clamp(seconds, 0.0, 1e9));
    if (s < 60) {
        std::snprintf(text, sizeof(text), "%lld s", s);
    } else if (s < 3600) {
        std::snprintf(text, sizeof(text), "%lld min", s / 60);
    } else {
        std::snprintf(text, sizeof(text), "%lld h %02lld min", s / 3600, s / 60 % 60);
    }
    return text;
}

}  // namespace vrcam
