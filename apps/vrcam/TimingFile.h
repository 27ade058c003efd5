#pragma once
// record --timing FILE: one CSV line per video frame written, from the
// camera's record frame listener. The listener runs on the recorder's
// thread and only appends the line to a buffer; the command's own thread
// writes the buffer out.
#include <VRCamera.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vrcam {

class TimingFile {
public:
    static constexpr const char* kHeader = "frame,sensor_us,exposure_centre_us,file_us,size,key";

    ~TimingFile() { close(); }
    // Creates the file with its header line; false (said why) on failure.
    bool open(const std::string& path);
    // For setRecordFrameListener. It holds the buffer, so it may still run
    // after this object is gone (the library may be in a call of it).
    std::function<void(const tovrel::camera::RecordFrameTiming&)> listener();
    // Writes the lines buffered so far; false once a write failed.
    bool flush();
    // Flushes, keeps the first `framesInFile` lines (after a failed write
    // the file holds only the frames before it), closes; false when a write
    // failed.
    bool close(uint64_t framesInFile);
    bool close() { return close(UINT64_MAX); }
    uint64_t lines() const { return mLines; }

private:
    struct Pending {
        std::mutex lock;
        std::string text;
    };
    std::shared_ptr<Pending> mPending = std::make_shared<Pending>();
    std::string mPath;
    std::FILE* mFile = nullptr;
    uint64_t mLines = 0;
    bool mFailed = false;

    // Cuts the file after its header and `frames` lines.
    bool keepLines(uint64_t frames);
};

}  // namespace vrcam
