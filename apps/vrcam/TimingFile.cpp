/*
 * Collects a CSV line per recorded frame in memory and writes the lines out from another thread.
 * The listener appends to the shared Pending buffer, flush takes that buffer and writes it, and
 * close flushes once more before it cuts surplus lines. mFailed stays set after an error, so later
 * calls report it too.
 */
#include "TimingFile.h"

#include "Console.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace vrcam {

bool TimingFile::open(const std::string& path) {
    mPath = path;
    // Opened for reading as well, because keepLines reads the file back.
    mFile = std::fopen(path.c_str(), "w+");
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
        // A line that did not fit is left out whole, so the buffer never holds part of one.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof(line)) return;
        std::lock_guard<std::mutex> l(pending->lock);
        pending->text.append(line, static_cast<size_t>(n));
    };
}

bool TimingFile::flush() {
    std::string text;
    {
        std::lock_guard<std::mutex> l(mPending->lock);
        // Only the swap is done under the lock; the recorder's thread does not wait for the disk.
        text.swap(mPending->text);
    }
    if (!mFile) return !mFailed;
    for (char c : text) mLines += c == '\n';
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), mFile) != text.size()) mFailed = true;
    return !mFailed;
}

bool TimingFile::keepLines(uint64_t frames) {
    // stdio requires a flush or a seek between writing and reading the same stream.
    if (std::fflush(mFile) != 0 || std::fseek(mFile, 0, SEEK_SET) != 0) return false;
    uint64_t newlines = 0;
    long end = 0;
    // One newline more than `frames`, for the header: with 2 frames it stops after the third, and
    // `end` is the length to keep.
    for (int c; newlines < frames + 1 && (c = std::fgetc(mFile)) != EOF; ++end) newlines += c == '\n';
    if (newlines < frames + 1 || ::ftruncate(::fileno(mFile), end) != 0) return false;
    mLines = frames;
    return true;
}

bool TimingFile::close(uint64_t framesInFile) {
    if (!mFile) return !mFailed;
    flush();
    // With the default UINT64_MAX this is never true, so nothing is cut.
    if (!mFailed && mLines > framesInFile && !keepLines(framesInFile)) mFailed = true;
    // fclose writes out what stdio still holds, so a full disk may show only here.
    if (std::fclose(mFile) != 0) mFailed = true;
    mFile = nullptr;
    if (mFailed) fail("writing the timing file %s failed", mPath.c_str());
    return !mFailed;
}

}  // namespace vrcam
