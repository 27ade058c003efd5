#pragma once
// A writer that pulls buffers from its sources into a file.
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MetaData.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class MediaWriter : public virtual RefBase {
public:
    MediaWriter() = default;

    virtual status_t addSource(const sp<MediaSource>& source) = 0;
    virtual bool reachedEOS() = 0;
    virtual status_t start(MetaData* params = nullptr) = 0;
    virtual status_t stop() = 0;
    virtual status_t pause() = 0;

protected:
    ~MediaWriter() override = default;

private:
    MediaWriter(const MediaWriter&) = delete;
    MediaWriter& operator=(const MediaWriter&) = delete;
};

}  // namespace android
