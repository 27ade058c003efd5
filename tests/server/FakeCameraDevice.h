/*
 * Turns each control and session call into a short line of text in one list, so a test can compare
 * both the arguments and the order of what reached the camera. The answers are steered from
 * outside: failNextStart refuses a start, setCounters sets the frame counts a stop will see, and
 * raiseRecordingError plays a failure during a recording. A mutex guards the list, the counters
 * and the listener, as the test and the server's threads may use them at the same time. Setting a
 * listener or sink and reading the counters leave no line.
 */
#pragma once
// A camera device that records what the server asks of it, for the command
// model's tests and its fuzz target: pictures are written at once as a few
// bytes, recordings write a few bytes at the start.
#include "server/CameraDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace vrtest {

class FakeCameraDevice : public vrserver::CameraDevice {
public:
    // Returns a copy, so a test can compare it while other threads go on adding calls.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(mLock);
        return mCalls;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mLock);
        mCalls.clear();
    }
    // The error the next recording reports (as the library's listener would).
    void raiseRecordingError() {
        // The listener is copied under the lock but called after it is released. Called inside, a
        // listener that used this device again would block on the same mutex.
        std::function<void()> l;
        {
            std::lock_guard<std::mutex> g(mLock);
            l = mRecordingError;
        }
        if (l) l();
    }
    // Status the next startRecording returns if it is not 0; it is used once and then cleared. It
    // is read without mLock, so set it before sending the request.
    int failNextStart = 0;
    // What the recording's counters say from now on (a frame written
    // unless changed).
    void setCounters(const vrserver::RecordingCounters& c) {
        std::lock_guard<std::mutex> l(mLock);
        mCounters = c;
    }

    // The sink is dropped: this camera never delivers preview pictures.
    void setPreviewSink(PreviewSink) override {}
    void setRecordingErrorListener(std::function<void()> listener) override {
        std::lock_guard<std::mutex> l(mLock);
        mRecordingError = std::move(listener);
    }
    void setWhiteBalance(uint8_t mode) override { note("awb " + std::to_string(mode)); }
    void setIsoMode(uint8_t mode) override { note("iso " + std::to_string(mode)); }
    void setExposureTimeNs(int64_t ns) override { note("exposure " + std::to_string(ns)); }
    void setExposureSteps(int64_t sixths) override { note("ev " + std::to_string(sixths)); }
    void setAntiBanding(uint8_t mode) override { note("antibanding " + std::to_string(mode)); }
    void enableFaceDetection() override { note("fd"); }
    void enableStabilization() override { note("vstab"); }
    void enableNoiseReduction() override { note("tnr"); }
    void setStillSize(int w, int h) override { note("still " + std::to_string(w) + "x" + std::to_string(h)); }
    void setProjection(bool equirect) override { note(equirect ? "projection equirect" : "projection none"); }
    int startPreview(int w, int h) override {
        note("startPreview " + std::to_string(w) + "x" + std::to_string(h));
        return 0;
    }
    int stopPreview() override {
        note("stopPreview");
        return 0;
    }
    int startRecording(vrserver::RecordingMode mode, const std::string& path, int w, int h, int pw, int ph) override {
        // Indexed by the enum's numeric value, so the names must stay in the order of
        // RecordingMode and a new mode needs its name here.
        static const char* kModes[] = {"plain", "fov", "ppd"};
        // Noted before the failure check, so a refused start appears in the list too.
        note(std::string("startRecording ") + kModes[static_cast<int>(mode)] + " " + std::to_string(w) + "x" +
             std::to_string(h) + " preview " + std::to_string(pw) + "x" + std::to_string(ph));
        if (failNextStart != 0) {
            const int st = failNextStart;
            failNextStart = 0;
            return st;
        }
        writeBytes(path);
        return 0;
    }
    int stopRecording() override {
        note("stopRecording");
        return 0;
    }
    vrserver::RecordingCounters recordingCounters() override {
        std::lock_guard<std::mutex> l(mLock);
        return mCounters;
    }
    // Calls done before returning, on the caller's own thread, so a caller must not hold a lock
    // that done takes as well.
    int takePicture(const std::string& path, std::function<void(bool)> done) override {
        note("takePicture");
        writeBytes(path);
        done(true);
        return 0;
    }

private:
    void note(const std::string& call) {
        std::lock_guard<std::mutex> l(mLock);
        mCalls.push_back(call);
    }
    static void writeBytes(const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const char bytes[] = "not a real file";
        // The size includes the closing zero, so each file gets 16 bytes: enough to exist and not
        // be empty, but no picture or video.
        ssize_t n = ::write(fd, bytes, sizeof bytes);
        (void)n;
        ::close(fd);
    }

    std::mutex mLock;
    std::vector<std::string> mCalls;
    std::function<void()> mRecordingError;
    // Starts with one frame written, so a stop need not wait unless a test changes the counters.
    vrserver::RecordingCounters mCounters{1, 1, 0, 0, 0};
};

}  // namespace vrtest
