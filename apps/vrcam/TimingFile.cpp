#include "TimingFile.h"

#include "Console.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

namespace vrcam {

bool TimingFile::open(const std::string& path) {
    mPath = path;
    mFile = std::fopen(path.c_str(), "w");
    if (!mFile) {
        fail("cannot write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    mFailed = std::fprintf(mFile, "%s\n", kHeader) < 0;
    return true;
}

std::function<void(const tovrel::camera::RecordFrameTiming&)> TimingFile::listener() {
    std::shared_ptr<Pending> pending = mPending;
    return [pending](const tovrel::camera::RecordFrameTiming& t) {
        char line[160];
        const int n = std::snprintf(line, sizeof(line), "%" PRIu32 ",%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRIu32 ",%d\n",
                                    t.frameNumber, t.sensorTimestampUs, t.exposureCentredUs, t.fileTimeUs, t.size,
                                    t.keyFrame ? 1 : 0);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof(line)) return;
        std::lock_guard<std::mutex> l(pending->lock);
        pending->text.append(line, static_cast<size_t>(n));
    };
}

bool TimingFile::flush() {
    std::string text;
    {
        std::lock_guard<std::mutex> l(mPending->lock);
        text.swap(mPending->text);
    }
    if (!mFile) return !mFailed;
    for (char c : text) mLines += c == '\n';
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), mFile) != text.size()) mFailed = true;
    return !mFailed;
}

bool TimingFile::close() {
    if (!mFile) return !mFailed;
    flush();
    if (std::fclose(mFile) != 0) mFailed = true;
    mFile = nullptr;
    if (mFailed) fail("writing the timing file %s failed", mPath.c_str());
    return !mFailed;
}

}  // namespace vrcam
