/*
 * Keeps the calibration bytes and the output size for the dewarp in one process-wide object. The
 * public calls wrap internal ones that do the work, then report arguments and status to the test
 * hook. One mutex guards state, calibration and hook, but it is released before the hook runs.
 * With several threads, reports can therefore arrive in a different order from the state changes.
 */
#include <dewarp/Dewarp.h>

#include <log/log.h>
#include <utils/Errors.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Dewarp {
    std::mutex lock;
    DewrapState state;
    std::vector<char> calibration;
    std::function<void(const DewrapCall&)> hook;
};

// Created on first use, so it also works for callers that run during static initialisation.
Dewarp& instance() {
    static Dewarp d;
    return d;
}

// The whole file, or false with errno set (EFBIG for a file larger than
// kDewrapMaxCalibrationBytes, which is never read further: a device or a
// pipe that does not end cannot exhaust the memory).
bool readCalibration(const char* path, std::vector<char>* out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[16 * 1024];
    int error = 0;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        // Checked before appending, so the vector never exceeds the limit. A file of exactly
        // 1,048,576 bytes passes; one more byte gives EFBIG.
        if (out->size() + static_cast<size_t>(n) > kDewrapMaxCalibrationBytes) {
            error = EFBIG;
            break;
        }
        out->insert(out->end(), buf, buf + n);
    }
    close(fd);
    // Set after close, which may itself change errno; callers tell the failures apart by this
    // value.
    errno = error;
    return error == 0;
}

void report(const DewrapCall& call) {
    std::function<void(const DewrapCall&)> hook;
    {
        std::lock_guard<std::mutex> l(instance().lock);
        // Copied so that the hook runs without the lock and may itself call DewrapGetState or
        // replace the hook without deadlocking.
        hook = instance().hook;
    }
    if (hook) hook(call);
}

int init(const char* calibrationPath, int width, int height) {
    if (calibrationPath == nullptr || width <= 0 || height <= 0) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: bad arguments (calibration %s, size %dx%d)",
                            "DewrapInit", calibrationPath ? calibrationPath : "(null)", width, height);
        return android::BAD_VALUE;
    }
    // Read into a local vector before taking the lock: slow file access blocks no other caller,
    // and a failure leaves the earlier state untouched.
    std::vector<char> calibration;
    if (!readCalibration(calibrationPath, &calibration)) {
        if (errno == EFBIG) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: calibration file %s is larger than %zu bytes",
                                "DewrapInit", calibrationPath, kDewrapMaxCalibrationBytes);
            return android::BAD_VALUE;
        }
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: cannot read calibration file %s: %s", "DewrapInit",
                            calibrationPath, strerror(errno));
        return android::BAD_VALUE;
    }
    if (calibration.empty()) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: calibration file %s is empty", "DewrapInit",
                            calibrationPath);
        return android::BAD_VALUE;
    }
    Dewarp& d = instance();
    std::lock_guard<std::mutex> l(d.lock);
    // The old bytes move into the local vector and are freed on return, after the lock is
    // released.
    d.calibration.swap(calibration);
    d.state.initialized = true;
    d.state.width = width;
    d.state.height = height;
    d.state.calibrationPath = calibrationPath;
    d.state.calibrationBytes = d.calibration.size();
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s: ready for %dx%d from %s (%zu bytes)", "DewrapInit", width,
                        height, calibrationPath, d.state.calibrationBytes);
    return android::OK;
}

int deinit() {
    Dewarp& d = instance();
    std::lock_guard<std::mutex> l(d.lock);
    if (!d.state.initialized) {
        __android_log_print(ANDROID_LOG_DEBUG, nullptr, "%s: not initialised", "DewrapDeinit");
        return android::INVALID_OPERATION;
    }
    d.state = DewrapState();
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    std::vector<char>().swap(d.calibration);
    return android::OK;
}

}  // namespace

int DewrapInit(const char* calibrationPath, int width, int height) {
    const int status = init(calibrationPath, width, height);
    // A null path is reported as an empty string, because std::string cannot be built from null.
    DewrapCall call{DewrapCall::kInit, calibrationPath ? calibrationPath : "", width, height, status};
    report(call);
    return status;
}

int DewrapDeinit() {
    const int status = deinit();
    report(DewrapCall{DewrapCall::kDeinit, "", 0, 0, status});
    return status;
}

DewrapState DewrapGetState() {
    std::lock_guard<std::mutex> l(instance().lock);
    return instance().state;
}

void DewrapSetCallHookForTesting(std::function<void(const DewrapCall&)> hook) {
    std::lock_guard<std::mutex> l(instance().lock);
    instance().hook = std::move(hook);
}
