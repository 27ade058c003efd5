#pragma once
// A source of media buffers that a writer pulls from.
#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/MetaData.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstdint>

namespace android {

class MediaSource : public virtual RefBase {
public:
    // Options of one read; the library's sources ignore them.
    class ReadOptions {
    public:
        enum SeekMode { SEEK_PREVIOUS_SYNC, SEEK_NEXT_SYNC, SEEK_CLOSEST_SYNC, SEEK_CLOSEST };
        ReadOptions() = default;
        void reset() { mSeek = false; mSeekTimeUs = 0; mNonBlocking = false; }
        void setSeekTo(int64_t timeUs, SeekMode mode = SEEK_CLOSEST_SYNC) { mSeek = true; mSeekTimeUs = timeUs; mSeekMode = mode; }
        bool getSeekTo(int64_t* timeUs, SeekMode* mode) const { *timeUs = mSeekTimeUs; *mode = mSeekMode; return mSeek; }
        void setNonBlocking() { mNonBlocking = true; }
        bool getNonBlocking() const { return mNonBlocking; }
    private:
        bool mSeek = false;
        int64_t mSeekTimeUs = 0;
        SeekMode mSeekMode = SEEK_CLOSEST_SYNC;
        bool mNonBlocking = false;
    };

    MediaSource() = default;

    virtual status_t start(MetaData* params = nullptr) = 0;
    virtual status_t stop() = 0;
    virtual sp<MetaData> getFormat() = 0;
    // Hands out one buffer, which the caller releases when done with it.
    virtual status_t read(MediaBuffer** buffer, const ReadOptions* options = nullptr) = 0;
    virtual status_t pause() { return INVALID_OPERATION; }

protected:
    ~MediaSource() override = default;

private:
    MediaSource(const MediaSource&) = delete;
    MediaSource& operator=(const MediaSource&) = delete;
};

}  // namespace android
