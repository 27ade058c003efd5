#pragma once
// Writes an ISO base media (MP4) file from media sources, one track each:
//   H.264 ("video/avc")   avc1 + avcC     HEVC ("video/hevc")  hvc1 + hvcC
//   AAC (audio/mp4a-latm) mp4a + esds     "imu/camm"           camera motion
//                                                               metadata, 'camm'
// Each source is started with start parameters carrying kKeyTime and read on
// a thread of its own until it reports an error; NOT_ENOUGH_DATA (-61) means
// "nothing yet" and is read again. Every buffer read is released.
//
// Buffers: kKeyIsCodecConfig 1 marks codec configuration (Annex-B parameter
// sets for video, the AudioSpecificConfig for AAC), which is not a sample.
// Every other buffer is one sample at kKeyTime (presentation, microseconds;
// kKeyDecodingTime when it differs), a sync sample when kKeyIsSyncFrame is 1
// (video; audio and motion samples are all sync). Video samples may be
// Annex-B or 4-byte length-prefixed and are stored length-prefixed; audio and
// motion samples are stored byte for byte. A decoding time that goes back is
// kept at the previous one (logged once per track).
//
// All sources share one clock. Time 0 of the movie is the earliest first
// sample of the video track(s), or of any track when there is no video; a
// track that starts later starts later in the movie; video and motion
// samples before 0 are dropped (logged once); audio before 0 is cut by its
// edit list. An audio format's kKeyEncoderDelay (samples, read once its
// first packet is out) is not presented: the audio edit list starts that
// many samples into the track, placed at the first packet's time plus the
// delay. Video and motion tracks keep microseconds; audio uses its sample
// rate.
//
// Crash-safe: while recording the file is a fragmented MP4 ('ftyp', a 'moov'
// with every track's sample entry and 'mvex', room kept for the final index,
// then 'moof' + 'mdat' fragments of at most about a second, cut at video
// sync frames, the tracks taking turns every quarter second within one); a
// fragment's header is typed 'moof' only once its bytes are durable
// (fdatasync, on a thread of the writer's own, so that no reader waits for
// the disk); a reader opens what a crash or a power cut leaves, up to its
// last complete fragment, in sync (each track's edit cuts what it decoded
// before movie time 0) and with its length (the durations grow in place with
// every fragment). The header waits until every track has its codec
// configuration and first sample, at most 2 s after the first sample (or one
// fragment's payload); a track still without configuration then is left
// out. The first fragment follows at once, and the first four close at
// 1 MiB: the first second is safe early.
// stop() turns the file into a regular MP4 in place, the index before the
// media when it fits the room kept for it (a copy cut short then plays up to
// the cut) and after it otherwise (logged); at every write and sync of the
// turn the file plays in full (see Mp4Movie.h). A track whose samples stop
// for 2^31 ticks or more keeps the file fragmented (logged), whose decoding
// times carry such a gap. When a write fails (a full disk), no more media is
// written, the sources are still drained, the listener is told at once and
// stop() returns ERROR_IO, leaving a file that plays as it stood at its last
// complete fragment (or in full, when the failure came during the turn).
// Memory stays flat: only the current fragment and a few numbers per
// fragment are kept; the tables are read back at stop.
//
// Start parameter kKeyVrProjection (a VrProjection, none by default): with
// kVrProjectionEquirectangular the video track carries 360 metadata in both
// published forms ('st3d' + 'sv3d' in its sample entry, the spherical 'uuid'
// XML box in its 'trak').
#include <media/stagefright/MediaSource.h>
#include <media/stagefright/MediaWriter.h>
#include <media/stagefright/MetaData.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace android {

class MPEG4Writer : public MediaWriter {
public:
    // Keeps its own duplicate of `fd` (the caller may close its own at once).
    // The descriptor must be seekable: the file is written from offset 0.
    explicit MPEG4Writer(int fd);

    // One track for the source, chosen by the MIME type of its format.
    // BAD_VALUE for a null source, a source added twice or a video format
    // without width and height; ERROR_UNSUPPORTED for an unknown MIME type
    // and for AAC the file cannot describe (7 or more than 8 channels, a
    // sample rate above 2^24 - 1 Hz), with a log line; INVALID_OPERATION once
    // started.
    status_t addSource(const sp<MediaSource>& source) override;

    // True once every track's source has reported its end, and after stop().
    bool reachedEOS() override;

    // `params` (may be null): kKeyTime, the start time in microseconds handed
    // to every source (0 when absent); kKey64BitFileOffset 1 for 64-bit chunk
    // offsets ('co64') and a 64-bit 'mdat' size from the start. Without it the
    // file still switches to 64-bit offsets if it grows past 4 GiB.
    // Returns BAD_VALUE without a usable descriptor, ERROR_UNSUPPORTED
    // without a track (every source refused), ERROR_IO when the file
    // cannot be written, a source's own status when it does not start (the
    // sources already started are stopped again), INVALID_OPERATION when
    // already started or stopped. A failed start is final: stop() returns
    // its status.
    status_t start(MetaData* params = nullptr) override;

    // Stops every source, waits for the readers, writes the sample tables and
    // the 'moov'. OK, ERROR_IO when some of the file could not be written, or
    // ERROR_UNSUPPORTED when no track could be described (a file without
    // tracks).
    // Harmless before start() (OK, nothing written) and when repeated (the
    // first stop's status again); may be called from any thread.
    status_t stop() override;

    // Not supported: INVALID_OPERATION.
    status_t pause() override;

    // Called once, on a writer thread, when writing the file first fails
    // (ERROR_IO). Set it before start(). It is called on the thread whose
    // write failed (the caller's own for a failure inside start() or stop())
    // and may call getStats(); it must not call stop() itself.
    void setErrorListener(std::function<void(status_t)> listener);

    // What the writer has put into the file so far; cheap, any thread, also
    // after stop().
    struct TrackStats {
        const char* mime;      // the track's MIME type
        uint64_t samples;      // samples written
        uint64_t bytes;        // payload bytes written
        int64_t firstTimeUs;   // first sample's presentation time, source clock
        int64_t endTimeUs;     // end of the last sample written, source clock
    };
    struct Stats {
        uint64_t fileBytes;    // bytes in the file
        status_t error;        // OK, or the first write failure
        std::vector<TrackStats> tracks;  // in addSource order
        uint64_t syncs;        // times the file was made durable (fdatasync)
        int64_t syncTimeUs;    // time spent doing so
    };
    Stats getStats() const;

    // ---- Test seams (set before start()) -------------------------------------
    // Asked before every write (a cut of the file counts as one) and every
    // sync of the clean stop's conversion, in order: kFail makes it fail,
    // kDrop leaves it undone and reports it done (as a power cut would).
    enum class FileOp { kWrite, kSync };
    enum class FileFault { kNone, kFail, kDrop };
    void setConversionFaultForTest(std::function<FileFault(FileOp)> fault);
    // The room kept for the final 'moov' at the start, in place of the sized
    // one (0: none, so that it goes after the media).
    void setMoovReserveForTest(int64_t bytes);

protected:
    // Completes the file (as stop()) when it is still running.
    ~MPEG4Writer() override;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace android
