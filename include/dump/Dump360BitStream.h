#pragma once
// Writes the raw encoded bitstream of recorder tracks to files, one file per
// track, payload bytes back to back. Not thread-safe: call from one thread.
#include <qmmf/RecorderTypes.h>
#include <utils/Errors.h>

#include <cstdint>
#include <vector>

struct Stream360DumpInfo {
    int32_t format;  // qmmf::VideoFormat code: 1 "h264", 0 "h265", other "bin"
    int32_t track_id;
    int32_t width;
    int32_t height;
};

class Dump360BitStream {
public:
    Dump360BitStream() = default;

    // Opens "/sdcard/dump/vr_360_track_<track>_<w>x<h>.<ext>" and keeps its
    // descriptor in the list; -22 when it cannot be opened.
    android::status_t SetUp(const Stream360DumpInfo& info);
    // The same, also handing the new descriptor back through `fd` (untouched
    // on failure).
    android::status_t SetUp(const Stream360DumpInfo& info, int32_t* fd);
    // Writes each buffer's payload to `fd` (listed or not) with one write
    // call, stopping after a buffer flagged as the last one; -22 at the
    // first failed or short write.
    android::status_t Dump(const std::vector<qmmf::BufferDescriptor>& buffers, int32_t fd);
    // Closes a listed descriptor and drops its first entry; descriptors below
    // 1 are ignored, unlisted ones logged and left alone.
    void Close(int32_t fd);
    // Closes every listed descriptor and empties the list.
    void CloseAll();
    // The descriptors opened and not yet closed, in the order of SetUp.
    const std::vector<int32_t>& fds() const { return mFds; }

private:
    std::vector<int32_t> mFds;
};
