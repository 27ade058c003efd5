// The clean stop: the regular 'moov' and the turn from the fragmented form
// to it, in an order that leaves a file that plays in full at every step
// (see Mp4Movie.h).
#include <log/log.h>
#include <media/stagefright/MediaErrors.h>

#include <algorithm>

#include "Mp4Movie.h"

namespace android {
namespace mp4 {

bool Movie::writeFinalMoov(BoxWriter& b, bool fragmentsNamed, uint64_t* mvexAt) {
    uint64_t duration = 0;
    for (const Track* t : mTracks) {
        if (t->inclusion() == Track::Inclusion::kIncluded) duration = std::max(duration, t->movieDuration(mInfo));
    }
    b.begin("moov");
    writeMvhd(b, mInfo.creationTime, duration, 2 * mTracksIncluded + 1);
    bool ok = true;
    for (const Track* t : mTracks) {
        if (t->inclusion() == Track::Inclusion::kIncluded) ok &= t->writeTrak(b, mInfo, &mSink);
    }
    if (fragmentsNamed) {
        // Readers that meet the fragments after this 'moov' find their track
        // ids here and no track of them.
        if (mvexAt != nullptr) *mvexAt = b.mark();
        b.begin("mvex");
        for (const Track* t : mTracks) {
            if (t->inclusion() == Track::Inclusion::kIncluded) t->writeTrex(b);
        }
        b.end();
    }
    b.end();
    return ok;
}

bool Movie::placeFirst(uint64_t size, uint64_t mvexAt) {
    const uint64_t at = mReserveAt;
    // Inside the room (a 'free' box) first: what is left of it, then the body.
    BoxWriter rest;
    if (mReserveSize > size) {
        rest.u32(uint32_t(mReserveSize - size));
        rest.fourcc("free");
    }
    bool ok = rest.size() == 0 || mSink.writeAt(rest.data().data(), rest.size(), at + size);
    BoxWriter b(&mSink, at, true);
    ok = ok && writeFinalMoov(b, true, nullptr) && b.flush() && b.size() == size;
    // A second 'moov', after the fragmented one that readers still take.
    ok = ok && mSink.sync() && mSink.writeAt(b.header(), BoxWriter::kHeaderBytes, at) && mSink.sync();
    // The full one in force.
    ok = ok && retype(mHeaderAt, "free") && mSink.sync();
    for (size_t i = 0; ok && i < mFragments.size(); ++i) ok = retype(mFragments[i], "free");
    return ok && mSink.sync() && retype(at + mvexAt, "free") && mSink.sync();
}

bool Movie::placeLast(uint64_t end) {
    BoxWriter b(&mSink, end, true);
    bool ok = writeFinalMoov(b, false, nullptr) && b.flush() && mSink.sync() &&
              mSink.writeAt(b.header(), BoxWriter::kHeaderBytes, end);
    if (ok) mSink.setEnd(end + b.size());
    ok = ok && mSink.sync();
    if (!ok) {
        // A second 'moov' or a part of one: the fragmented form stays in force.
        mSink.truncate(end);
        return false;
    }
    // One write hides the fragmented form, the box before it spanning
    // everything up to the full 'moov'; beneath it the headers become 'free'
    // and then the box shrinks back.
    ok = put64(mPreAt + 8, end - mPreAt) && mSink.sync() && retype(mHeaderAt, "free");
    for (size_t i = 0; ok && i < mFragments.size(); ++i) ok = retype(mFragments[i], "free");
    return ok && mSink.sync() && put64(mPreAt + 8, 16) && mSink.sync();
}

status_t Movie::complete() {
    const uint64_t end = mSink.end();
    for (Track* t : mTracks) {
        if (t->inclusion() != Track::Inclusion::kIncluded) continue;
        t->finalize();
        if (t->hasLongGap()) {
            // Sample tables cannot say it; the fragments' decoding times do.
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "MPEG4Writer: %s: a gap between samples too long for a regular file; the file stays "
                                "fragmented",
                                t->label().c_str());
            return OK;
        }
    }
    mSink.armFaults();
    // Its size first, with the tables read back once more when it is written.
    BoxWriter measured = BoxWriter::measuring();
    uint64_t mvexAt = 0;
    bool ok = writeFinalMoov(measured, true, &mvexAt);
    const uint64_t size = measured.size();
    const bool fits = mReserveSize > 0 && (size == mReserveSize || size + 8 <= mReserveSize);
    if (ok && fits) {
        ok = placeFirst(size, mvexAt);
        __android_log_print(ANDROID_LOG_DEBUG, nullptr, "MPEG4Writer: index of %llu bytes before the media",
                            static_cast<unsigned long long>(size));
    } else if (ok) {
        __android_log_print(ANDROID_LOG_WARN, nullptr,
                            "MPEG4Writer: the index (%llu bytes) does not fit the %llu bytes kept for it at the "
                            "start; it goes after the media",
                            static_cast<unsigned long long>(size), static_cast<unsigned long long>(mReserveSize));
        ok = placeLast(end);
    }
    if (!ok) {
        mFailed = true;
        __android_log_print(ANDROID_LOG_ERROR, nullptr,
                            "MPEG4Writer: completing the file failed; it plays in full as it stands");
        return ERROR_IO;
    }
    return OK;
}

}  // namespace mp4
}  // namespace android
