/*
 * Writes the movie file through a descriptor it does not close: data is appended at a tracked end
 * or rewritten at given offsets, and can be read back through a second descriptor. BoxWriter's
 * file half is here too: flush() and patch32() both reach the file through writeAt(). Writing is
 * positional, so the descriptor's own file position plays no part. mLock covers mEnd and the
 * writes, and the first failure is reported once to the listener, after the lock is released.
 */
#include "Mp4FileSink.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <log/log.h>
#include <media/stagefright/MediaErrors.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Mp4Box.h"

namespace android {
namespace mp4 {

namespace {

// `fault` (a test's) stands in for the write when it says so.
bool pwriteAll(int fd, const uint8_t* p, size_t n, uint64_t offset, SinkFault fault) {
    // A dropped write counts as success, though nothing reaches the file.
    if (fault == SinkFault::kDrop) return true;
    if (fault == SinkFault::kFail) {
        errno = EIO;
        return false;
    }
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, off_t(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Taken as an error, since retrying without progress could loop forever; errno is set for
        // the caller's log line.
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= size_t(w);
        offset += uint64_t(w);
    }
    return true;
}

}  // namespace

FileSink::FileSink(int fd) : mFd(fd) {
    if (fd < 0) return;
    // A second, readable descriptor on the same file.
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    // Opening through /proc gives a separate open file with its own access mode, so it can read
    // even where `fd` is write-only. If it fails, only readAt() is affected.
    mReadFd = ::open(path, O_RDONLY | O_CLOEXEC);
}

FileSink::~FileSink() {
    if (mReadFd >= 0) ::close(mReadFd);
}

bool FileSink::readAt(void* d, size_t n, uint64_t offset) {
    uint8_t* p = static_cast<uint8_t*>(d);
    while (n > 0) {
        const ssize_t r = mReadFd < 0 ? -1 : ::pread(mReadFd, p, n, off_t(offset));
        if (r < 0 && errno == EINTR) continue;
        // The end of the file is a failure too: the caller gets all n bytes or false.
        if (r <= 0) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: reading the file back failed: %s",
                                mReadFd < 0 ? "no readable descriptor" : r == 0 ? "end of file" : std::strerror(errno));
            return false;
        }
        p += r;
        n -= size_t(r);
        offset += uint64_t(r);
    }
    return true;
}

void FileSink::onFailure() {
    // exchange() lets only the first failing thread call the listener. Callers must not hold mLock
    // here, or a listener that calls back into the sink would deadlock.
    if (!mFailed.exchange(true) && mListener) mListener(ERROR_IO);
}

bool FileSink::append(const void* d, size_t n, uint64_t* at) {
    {
        std::lock_guard<std::mutex> l(mLock);
        if (pwriteAll(mFd, static_cast<const uint8_t*>(d), n, mEnd, fault(SinkOp::kWrite))) {
            *at = mEnd;
            // The end moves only after the whole piece is written, so the next append overwrites
            // what a failed one left behind.
            mEnd += n;
            mEndSeen.store(mEnd);
            return true;
        }
        // Once a failure is recorded, later failing appends are not logged again.
        if (!mFailed.load()) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr,
                                "MPEG4Writer: writing %zu bytes at offset %llu failed: %s", n,
                                static_cast<unsigned long long>(mEnd), std::strerror(errno));
        }
    }
    onFailure();
    return false;
}

bool FileSink::writeAt(const void* d, size_t n, uint64_t offset) {
    {
        std::lock_guard<std::mutex> l(mLock);
        // mEnd is not moved, even by a write beyond it; setEnd() does that.
        if (pwriteAll(mFd, static_cast<const uint8_t*>(d), n, offset, fault(SinkOp::kWrite))) return true;
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: writing %zu bytes at offset %llu failed: %s",
                            n, static_cast<unsigned long long>(offset), std::strerror(errno));
    }
    onFailure();
    return false;
}

bool FileSink::sync() {
    // mLock is not taken, so other threads can go on writing during a slow sync.
    const auto t0 = std::chrono::steady_clock::now();
    const SinkFault f = fault(SinkOp::kSync);
    const int r = f == SinkFault::kNone ? ::fdatasync(mFd) : f == SinkFault::kDrop ? 0 : -1;
    const int e = f == SinkFault::kFail ? EIO : errno;
    mSyncNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                          .count());
    mSyncs.fetch_add(1);
    // EINVAL and EROFS mean that the descriptor does not support syncing, as with a pipe; that is
    // not treated as lost data.
    if (r == 0 || e == EINVAL || e == EROFS) return true;
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: syncing the file failed: %s", std::strerror(e));
    onFailure();
    return false;
}

void FileSink::truncate(uint64_t end) {
    std::lock_guard<std::mutex> l(mLock);
    struct stat st;
    // Only a regular file of another size is cut. If cutting fails it is logged, and the tracked
    // end is set all the same.
    if (fault(SinkOp::kWrite) == SinkFault::kNone && ::fstat(mFd, &st) == 0 && S_ISREG(st.st_mode) &&
        uint64_t(st.st_size) != end) {
        if (::ftruncate(mFd, off_t(end)) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "MPEG4Writer: cutting the file to %llu bytes failed: %s",
                                static_cast<unsigned long long>(end), std::strerror(errno));
        }
    }
    mEnd = end;
    mEndSeen.store(end);
}

void FileSink::setEnd(uint64_t end) {
    std::lock_guard<std::mutex> l(mLock);
    mEnd = end;
    mEndSeen.store(end);
}

// ---- BoxWriter on a file ----------------------------------------------------------

void BoxWriter::patch32(uint64_t at, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    // The field may straddle what was written out already.
    const size_t inFile = at >= mFlushed ? 0 : size_t(std::min<uint64_t>(4, mFlushed - at));
    size_t held = 0;
    // Bytes of the held header are changed in mHead only. With mHold = 8, closing the first box
    // patches offset 0 there and writes nothing to the file.
    for (; held < inFile && at + held < mHold; ++held) mHead[size_t(at + held)] = b[held];
    if (inFile > held && mSink != nullptr && !mFailed) {
        mFailed = !mSink->writeAt(b + held, inFile - held, mBase + at + held);
    }
    // With mFlushed = 100 and at = 98, inFile is 2: two bytes went to the file, and the other two
    // go to mBuf[0] and mBuf[1].
    for (size_t i = inFile; i < 4; ++i) mBuf[size_t(at + i - mFlushed)] = b[i];
}

bool BoxWriter::flush() {
    // A writer that is purely in memory keeps its buffer, since data() must return everything.
    if (mSink == nullptr && !mMeasuring) return true;
    size_t from = 0;
    if (mFlushed < mHold) {
        // The held header stays out of the file.
        from = std::min(mBuf.size(), size_t(mHold - mFlushed));
        std::copy_n(mBuf.begin(), from, mHead + mFlushed);
    }
    if (mSink != nullptr && mBuf.size() > from && !mFailed) {
        mFailed = !mSink->writeAt(mBuf.data() + from, mBuf.size() - from, mBase + mFlushed + from);
    }
    // Counted even after a failed write and when measuring, so that size() and the box sizes taken
    // from it stay right.
    mFlushed += mBuf.size();
    mBuf.clear();
    return !mFailed;
}

}  // namespace mp4
}  // namespace android
