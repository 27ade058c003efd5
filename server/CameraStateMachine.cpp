/*
 * Runs the camera for its clients: commands change options, take pictures or record, while a
 * thread of its own watches for timeouts and write errors and clients poll a versioned state.
 * Commands hold mCameraLock over their device calls and take mStateLock inside it for the moments
 * in which they change what clients see, so the order is camera lock first, state lock second.
 * Camera callbacks touch only the state side. A change becomes visible through refreshLocked,
 * which moves the version and wakes the waiters. The preview session is derived from viewers,
 * recording and stopping, so whatever changes one of these calls updatePreviewSessionLocked
 * afterwards.
 */
#include "server/CameraStateMachine.h"

#include <thread>

namespace vrserver {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {
OscError stoppingError() { return {OscErrorCode::kServiceUnavailable, "the camera server is stopping"}; }
}  // namespace

// The device callbacks are in place before the housekeeping thread starts, and the thread starts
// last, when every member it reads exists. Both callbacks capture `this`, so the destructor has to
// take them back.
CameraStateMachine::CameraStateMachine(CameraDevice& device, MediaFolder& media, LivePreview& preview, Timing timing)
    : mDevice(device), mMedia(media), mPreview(preview), mTiming(timing) {
    mDevice.setPreviewSink([this](const uint8_t* data, size_t size, int64_t timestampUs) {
        mPreview.pushEncoded(data, size, timestampUs, false);
    });
    // Only raises a flag and wakes the housekeeping thread. The recording is not stopped here,
    // since that needs mCameraLock, which a thread inside a device call may be holding.
    mDevice.setRecordingErrorListener([this] {
        mRecordingErrorRaised = true;
        std::lock_guard<std::mutex> l(mStateLock);
        mStateCond.notify_all();
    });
    mHousekeeper = std::thread([this] { housekeeping(); });
}

// shutdown() comes first: it still needs the device's callbacks and joins the thread. The
// callbacks are removed after it, before the members they use are destroyed.
CameraStateMachine::~CameraStateMachine() {
    shutdown();
    mDevice.setPreviewSink({});
    mDevice.setRecordingErrorListener({});
}

// Takes no lock itself: takePicture and finishPicture call it with mStateLock held, startRecording
// without.
void CameraStateMachine::discard(const std::string& name) {
    mMedia.finish(name);
    mMedia.remove(name);
}

// `everything` is needed: the values passed are the current ones, so a comparison would find no
// difference and send nothing.
void CameraStateMachine::start() {
    std::lock_guard<std::mutex> c(mCameraLock);
    mOptions.apply(mOptions.values(), mDevice, true);
}

// The steps have an order: refuse new commands, end the housekeeping thread, let a picture finish,
// then stop recording and preview. A second call, such as the destructor's after an explicit one,
// returns early once the thread is joined.
void CameraStateMachine::shutdown() {
    {
        std::lock_guard<std::mutex> l(mStateLock);
        if (mStopping && !mHousekeeper.joinable()) return;
        // Set under mStateLock, so that a waiter cannot check the flag, miss the notification and
        // then go to sleep.
        mStopping = true;
        mStateCond.notify_all();
    }
    // Joined with no lock held: the thread may be in stopFailedRecording or finishPicture and need
    // either lock to come to its end.
    if (mHousekeeper.joinable()) mHousekeeper.join();
    {
        // A picture being made still reaches us from the camera.
        std::unique_lock<std::mutex> l(mStateLock);
        // The housekeeping thread no longer times pictures out, so the same limit is applied here.
        // A picture still open after it is finished as failed, which gives its `done` an answer.
        mStateCond.wait_for(l, mTiming.pictureTimeout, [this] { return !mPicture; });
        if (mPicture) {
            const uint64_t id = mPicture->id;
            // finishPicture takes mStateLock itself, and the mutex is not recursive.
            l.unlock();
            finishPicture(id, false);
        }
    }
    std::lock_guard<std::mutex> c(mCameraLock);
    if (mRecording) {
        const int st = mDevice.stopRecording();
        mMedia.finish(mRecording->name);
        std::lock_guard<std::mutex> l(mStateLock);
        // Only a recording that stopped with status 0 becomes the latest file here; the name is
        // finished in either case.
        if (st == 0) mLatestFile = mRecording->name;
        mRecording.reset();
    }
    // mStopping is set by now, so this can only stop a session, never start one.
    updatePreviewSessionLocked();
    std::lock_guard<std::mutex> l(mStateLock);
    refreshLocked();
    mStateCond.notify_all();
}

// mCameraLock is held from the merge to the apply, so two requests at once cannot overwrite each
// other's options. A failed merge leaves before anything is sent to the camera.
bool CameraStateMachine::setOptions(const json& options, OscError* error) {
    std::lock_guard<std::mutex> c(mCameraLock);
    if (mStopping) {
        *error = stoppingError();
        return false;
    }
    OptionValues next;
    if (!mOptions.merge(options, optionContext(), &next, error)) return false;
    // A copy, not a reference: apply replaces the current values, and the comparisons below need
    // the old ones.
    const OptionValues before = mOptions.values();
    mOptions.apply(next, mDevice);
    if (before.previewWidth != next.previewWidth || before.previewHeight != next.previewHeight)
        updatePreviewSessionLocked(true);
    std::lock_guard<std::mutex> l(mStateLock);
    // Setting options to the values they already have does not move the counter, so it wakes no
    // waiting client.
    if (next != before) ++mOptionsChanges;
    refreshLocked();
    return true;
}

// Needs mCameraLock, so unlike snapshot() it waits while a command is busy with the camera, for
// instance a stopRecording that waits for its first frame.
json CameraStateMachine::getOption(const std::string& name) const {
    const OptionContext context = optionContext();
    std::lock_guard<std::mutex> c(mCameraLock);
    return mOptions.get(name, context);
}

// Returned by value, so the caller's copy stays valid after the lock is gone.
OptionValues CameraStateMachine::optionValues() const {
    std::lock_guard<std::mutex> c(mCameraLock);
    return mOptions.values();
}

bool CameraStateMachine::resetOptions(OscError* error) {
    std::lock_guard<std::mutex> c(mCameraLock);
    if (mStopping) {
        *error = stoppingError();
        return false;
    }
    // mRecording may be read with mCameraLock alone, because it is written only with both locks
    // held.
    if (mRecording) {
        *error = {OscErrorCode::kDisabledCommand, "the options cannot be reset while recording"};
        return false;
    }
    OptionValues defaults;
    // What the camera cannot switch off stays as it is.
    const OptionValues& cur = mOptions.values();
    defaults.faceDetection = cur.faceDetection;
    defaults.stabilization = cur.stabilization;
    defaults.noiseReduction = cur.noiseReduction;
    // Both comparisons come before apply: `cur` refers to the current values, which equal the
    // defaults afterwards, and every difference would be lost.
    const bool previewChanged = cur.previewWidth != defaults.previewWidth || cur.previewHeight != defaults.previewHeight;
    const bool changed = defaults != cur;
    mOptions.apply(defaults, mDevice, true);
    if (previewChanged) updatePreviewSessionLocked(true);
    std::lock_guard<std::mutex> l(mStateLock);
    if (changed) ++mOptionsChanges;
    refreshLocked();
    return true;
}

// A true return means only that the picture was started; its outcome comes through `done`. One
// picture is made at a time, and mPicture is the slot that says so.
bool CameraStateMachine::takePicture(PictureDone done, OscError* error) {
    std::lock_guard<std::mutex> c(mCameraLock);
    if (mStopping) {
        *error = stoppingError();
        return false;
    }
    if (mOptions.values().captureMode != "image") {
        *error = {OscErrorCode::kDisabledCommand, "captureMode is \"video\": set it to \"image\" to take pictures"};
        return false;
    }
    uint64_t id = 0;
    std::string name;
    {
        std::lock_guard<std::mutex> l(mStateLock);
        if (mPicture) {
            *error = {OscErrorCode::kDisabledCommand, "a picture is being made"};
            return false;
        }
        name = mMedia.reserve(MediaType::kImage);
        if (name.empty()) {
            *error = {OscErrorCode::kUnexpected, "no file can be created in the media folder"};
            return false;
        }
        // The id tells a late callback from a current one. If picture 1 times out and picture 2 is
        // started, a callback that still arrives for 1 finds id 2 in the slot and is ignored.
        id = mNextPictureId++;
        // The slot is filled before the device is asked, because the callback may come before the
        // device call returns. mStateLock is released in between, since finishPicture takes it.
        mPicture = Picture{id, name, Clock::now(), std::move(done)};
        refreshLocked();
    }
    const int st = mDevice.takePicture(mMedia.path(name), [this, id](bool written) { finishPicture(id, written); });
    if (st != 0) {
        std::lock_guard<std::mutex> l(mStateLock);
        // Empties the slot without calling `done`: the false return and `error` report the
        // refusal. The id is compared because a callback or the timeout may have emptied the slot
        // already.
        if (mPicture && mPicture->id == id) mPicture.reset();
        discard(name);
        refreshLocked();
        *error = {OscErrorCode::kUnexpected, "the camera refused the picture (status " + std::to_string(st) + ")"};
        return false;
    }
    return true;
}

// Reached from the camera's callback, the timeout in housekeeping and shutdown. The first to
// arrive empties the slot under the lock; a later one finds no match and returns, so `done` runs
// once for a picture.
void CameraStateMachine::finishPicture(uint64_t id, bool written) {
    PictureDone done;
    std::string name;
    {
        std::lock_guard<std::mutex> l(mStateLock);
        if (!mPicture || mPicture->id != id) return;  // timed out before
        name = mPicture->name;
        done = std::move(mPicture->done);
        mPicture.reset();
        if (written) {
            mMedia.finish(name);
            mLatestFile = name;
        } else {
            discard(name);
            setErrorLocked({OscErrorCode::kUnexpected, "the picture " + name + " could not be written"});
        }
        refreshLocked();
    }
    // `done` is called after mStateLock is released, so it may call snapshot() or other methods
    // that take this lock.
    if (written) {
        done(name, std::nullopt);
    } else {
        done(name, OscError{OscErrorCode::kUnexpected, "the picture could not be written"});
    }
}

// The name is reserved before the preview is touched, so a folder that takes no file leaves
// viewers undisturbed.
bool CameraStateMachine::startRecording(OscError* error) {
    std::lock_guard<std::mutex> c(mCameraLock);
    if (mStopping) {
        *error = stoppingError();
        return false;
    }
    const OptionValues& v = mOptions.values();
    if (v.captureMode != "video") {
        *error = {OscErrorCode::kDisabledCommand, "captureMode is \"image\": set it to \"video\" to record"};
        return false;
    }
    if (mRecording) {
        *error = {OscErrorCode::kDisabledCommand, "a recording is running already"};
        return false;
    }
    const std::string name = mMedia.reserve(MediaType::kVideo);
    if (name.empty()) {
        *error = {OscErrorCode::kUnexpected, "no file can be created in the media folder"};
        return false;
    }
    // The record session brings its own preview track, so the separate session ends first.
    if (mPreviewRunning) {
        mDevice.stopPreview();
        mPreviewRunning = false;
    }
    mPreview.reset();
    // Clears an error left from an earlier recording, which would otherwise stop this one. It must
    // come before the device call: an error raised during the start then stays, and
    // stopFailedRecording waits for mCameraLock until mRecording is set.
    mRecordingErrorRaised = false;
    const int st = mDevice.startRecording(recordingModeOf(v), mMedia.path(name), v.videoWidth, v.videoHeight,
                                          v.previewWidth, v.previewHeight);
    if (st != 0) {
        discard(name);
        // mRecording is still empty, so the preview stopped above starts again if someone is
        // watching.
        updatePreviewSessionLocked();
        *error = {OscErrorCode::kUnexpected, "the camera could not start the recording (status " + std::to_string(st) + ")"};
        return false;
    }
    std::lock_guard<std::mutex> l(mStateLock);
    mRecording = Recording{name, Clock::now()};
    mRecordingFailure.reset();
    refreshLocked();
    return true;
}

// Once a running recording was stopped, `name` and `counters` are filled even if the result is
// false, as the file exists all the same.
bool CameraStateMachine::stopRecording(std::string* name, RecordingCounters* counters, OscError* error) {
    std::lock_guard<std::mutex> c(mCameraLock);
    if (!mRecording) {
        // The housekeeping thread has already ended the recording. Its error is handed out once; a
        // further stop is told that no recording is running.
        if (mRecordingFailure) {
            *error = *mRecordingFailure;
            mRecordingFailure.reset();
            return false;
        }
        *error = {OscErrorCode::kDisabledCommand, "no recording is running"};
        return false;
    }
    // A stop right after the start waits for the camera's first frame to
    // reach the file (frames that come once the stop began are dropped),
    // so that the file is a video.
    const auto firstFrameBy = Clock::now() + mTiming.firstFrameWait;
    // Looks every 10 ms, by default for up to 3 s. Other commands wait meanwhile, but state reads
    // go on, since mStateLock is not held.
    while (mDevice.recordingCounters().written == 0 && Clock::now() < firstFrameBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The counters are read again after this, so the figures handed out include what the stop
    // itself changed.
    const int st = mDevice.stopRecording();
    *counters = mDevice.recordingCounters();
    const std::string file = mRecording->name;
    mMedia.finish(file);
    {
        std::lock_guard<std::mutex> l(mStateLock);
        mRecording.reset();
        mLatestFile = file;
        if (st != 0) {
            setErrorLocked({OscErrorCode::kUnexpected, "the recording " + file + " could not be completed (status " +
                                                           std::to_string(st) + "); it keeps what was written"});
            *error = *mLastError;
        } else if (counters->written == 0) {
            // A file without a picture is no video, whatever else it holds.
            setErrorLocked({OscErrorCode::kUnexpected, "the recording " + file +
                                                           " holds no video frame: none reached it in " +
                                                           std::to_string(mTiming.firstFrameWait.count()) + " ms"});
            *error = *mLastError;
        }
        refreshLocked();
    }
    // Comes after mRecording is cleared, or the preview would not be wanted, and outside
    // mStateLock, so that state reads do not wait for the device.
    updatePreviewSessionLocked();
    *name = file;
    return st == 0 && counters->written > 0;
}

void CameraStateMachine::stopFailedRecording() {
    std::lock_guard<std::mutex> c(mCameraLock);
    // A client's stopRecording may have won the camera lock first; then nothing is left to stop.
    if (!mRecording) return;
    mDevice.stopRecording();
    const std::string file = mRecording->name;
    mMedia.finish(file);
    {
        std::lock_guard<std::mutex> l(mStateLock);
        mRecording.reset();
        mLatestFile = file;
        setErrorLocked({OscErrorCode::kUnexpected, "the recording stopped: " + file +
                                                       " could not be written (the disk is full or the file too "
                                                       "large); it keeps what was written before"});
        // Kept apart from mLastError, which a later error may replace before the client's next
        // stopRecording asks for it.
        mRecordingFailure = mLastError;
        refreshLocked();
    }
    updatePreviewSessionLocked();
}

// Works without mCameraLock, so files can be deleted while the camera is busy.
bool CameraStateMachine::deleteFile(const std::string& name, OscError* error) {
    {
        std::lock_guard<std::mutex> l(mStateLock);
        if ((mRecording && mRecording->name == name) || (mPicture && mPicture->name == name)) {
            *error = {OscErrorCode::kDisabledCommand, name + " is being written"};
            return false;
        }
    }
    if (!mMedia.remove(name)) {
        *error = {OscErrorCode::kInvalidParameterValue, "no file " + name};
        return false;
    }
    std::lock_guard<std::mutex> l(mStateLock);
    // The latest file is gone: the first processed entry of the list takes its place. With none,
    // the name stays empty and the state shows no latest file.
    if (mLatestFile == name) {
        const auto images = mMedia.list();
        mLatestFile.clear();
        for (const MediaEntry& e : images) {
            if (e.processed) {
                mLatestFile = e.name;
                break;
            }
        }
    }
    refreshLocked();
    return true;
}

void CameraStateMachine::onViewersChanged() {
    std::lock_guard<std::mutex> c(mCameraLock);
    updatePreviewSessionLocked();
    std::lock_guard<std::mutex> l(mStateLock);
    refreshLocked();
}

// Compares what is wanted with what runs. The first viewer starts a session, a second changes
// nothing, the last to leave stops it; `restart` stops a running one so that it starts with the
// new size. While recording nothing is wanted, so a restart does nothing then.
void CameraStateMachine::updatePreviewSessionLocked(bool restart) {
    const bool want = mPreview.viewers() > 0 && !mRecording && !mStopping;
    if (mPreviewRunning && (!want || restart)) {
        mDevice.stopPreview();
        mPreviewRunning = false;
    }
    if (want && !mPreviewRunning) {
        // Done before the session starts, because the sink may push into mPreview from then on.
        mPreview.reset();
        const OptionValues& v = mOptions.values();
        // A failed start leaves the flag false, so the next call tries again.
        mPreviewRunning = mDevice.startPreview(v.previewWidth, v.previewHeight) == 0;
    }
}

// Takes mStateLock, so it may be called with mCameraLock held but not with mStateLock held. The
// folder is asked for its space outside the lock.
OptionContext CameraStateMachine::optionContext() const {
    OptionContext c;
    {
        std::lock_guard<std::mutex> l(mStateLock);
        c.recording = mRecording.has_value();
        c.shooting = c.recording || mPicture.has_value();
    }
    c.freeBytes = mMedia.freeBytes();
    c.totalBytes = mMedia.totalBytes();
    return c;
}

// Callers run refreshLocked afterwards, which makes the error part of the fingerprint. Nothing
// clears the error; it stays until another replaces it.
void CameraStateMachine::setErrorLocked(OscError error) { mLastError = std::move(error); }

// Writes what clients see into one string and moves the version when it differs from the last. At
// first it is "idle/0//options0"; one viewer makes it "idle/1//options0", a new version. Free
// space is left out, so a change of it alone wakes nobody.
void CameraStateMachine::refreshLocked() {
    std::string seen;
    seen += mRecording ? "shooting" : mPicture ? "processing" : "idle";
    // Whole seconds, so the version moves about once a second while recording, not at each call.
    if (mRecording)
        seen += "/" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - mRecording->started).count());
    seen += "/" + std::to_string(mPreview.viewers());
    seen += "/" + mLatestFile;
    if (mLastError) seen += "/" + std::string(codeName(mLastError->code)) + ":" + mLastError->message;
    if (mStopping) seen += "/stopping";
    seen += "/options" + std::to_string(mOptionsChanges);
    if (seen != mSeen) {
        mSeen = seen;
        ++mVersion;
        mStateCond.notify_all();
    }
}

StateSnapshot CameraStateMachine::snapshot() {
    StateSnapshot s;
    const uint64_t freeBytes = mMedia.freeBytes();
    std::lock_guard<std::mutex> l(mStateLock);
    // Refreshed under the same lock that covers the fields below, so the fingerprint belongs to
    // exactly these values.
    refreshLocked();
    s.fingerprint = "FP_" + std::to_string(mVersion);
    s.captureStatus = mRecording ? "shooting" : mPicture ? "processing" : "idle";
    if (mRecording)
        s.recordedSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - mRecording->started).count();
    s.remainingSpace = freeBytes;
    // Bytes to bits, divided by the recording's bit rate: 1,000,000,000 free bytes are
    // 8,000,000,000 bits, over 45,128,000 a second, which gives 177 whole seconds.
    s.remainingVideoSeconds = freeBytes * 8 / CameraOptions::kVideoBitsPerSecond;
    s.previewViewers = mPreview.viewers();
    s.lastError = mLastError;
    s.latestFile = mLatestFile;
    return s;
}

// A fingerprint that is not the current one, an empty one included, ends the wait at once. With a
// timeout of 0 the state is compared once and the snapshot follows.
StateSnapshot CameraStateMachine::waitForChange(const std::string& fingerprint, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    {
        std::unique_lock<std::mutex> l(mStateLock);
        while (!mStopping) {
            refreshLocked();
            if ("FP_" + std::to_string(mVersion) != fingerprint) break;
            // Sleeps at most one tick at a time, because the recorded seconds and the viewer count
            // can change without a notification; the next round's refreshLocked finds them.
            if (mStateCond.wait_until(l, std::min(until, Clock::now() + mTiming.tick)) == std::cv_status::timeout &&
                Clock::now() >= until)
                break;
        }
    }
    // Called after the lock's scope has ended, since snapshot() takes it again. The state may have
    // moved on in between; its fingerprint then moves with it.
    return snapshot();
}

// Holds mStateLock except while waiting and while it calls methods that lock for themselves.
// mStopping is checked after each wait, so that shutdown can join soon.
void CameraStateMachine::housekeeping() {
    std::unique_lock<std::mutex> l(mStateLock);
    while (!mStopping) {
        // Has no condition: an early wake only means an early round, as each step below checks for
        // itself whether it is due.
        mStateCond.wait_for(l, mTiming.tick);
        if (mStopping) break;
        refreshLocked();
        if (mPicture && Clock::now() - mPicture->started > mTiming.pictureTimeout) {
            // Copied before the unlock, after which the camera's callback may empty the slot.
            const uint64_t id = mPicture->id;
            l.unlock();
            finishPicture(id, false);
            l.lock();
        }
        // exchange clears the flag as it reads it, so one error leads to one stop. mStateLock must
        // be released first: stopFailedRecording takes mCameraLock, and waiting for that with
        // mStateLock held would deadlock with a command that holds the two in the usual order.
        if (mRecordingErrorRaised.exchange(false)) {
            l.unlock();
            stopFailedRecording();
            l.lock();
        }
    }
}

}  // namespace vrserver
