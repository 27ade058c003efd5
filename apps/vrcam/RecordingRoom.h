#pragma once
// The room a recording's file has: the free space of the file system it is
// on (as an unprivileged writer sees it) or the process's file size limit,
// whichever is smaller, and how long that lasts at a bit rate.
#include <cstdint>
#include <string>

namespace vrcam {

struct Room {
    uint64_t bytes = 0;
    bool bySizeLimit = false;  // the file size limit, not the disk, is the bound
};

// Free bytes of the file system holding `folder`; false when it cannot be read.
bool freeSpaceOf(const std::string& folder, uint64_t* bytes);

// The room left for the file at `path` that holds `fileBytes` now: the
// folder's free space plus `reclaimable` (an old file about to be replaced),
// or what the file size limit leaves. UINT64_MAX when neither can be read.
Room roomFor(const std::string& path, uint64_t fileBytes, uint64_t reclaimable = 0);

// Bytes a second of recording takes at a video bit rate, with the audio
// and motion tracks and the file's own boxes.
uint64_t recordingBytesPerSecond(uint64_t videoBitrate);

// A length for people: "45 s", "12 min", "2 h 05 min".
std::string lengthText(double seconds);

}  // namespace vrcam
