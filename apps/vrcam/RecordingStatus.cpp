/*
 * Turns the camera's recording counters into text. Both the progress line and the summary take the
 * dropped count from framesDropped, so they agree; progressLine returns its text, while saySummary
 * prints through say.
 */
#include "RecordingStatus.h"

#include "Console.h"
#include "RecordingRoom.h"

#include <cinttypes>
#include <cstdio>

namespace vrcam {

// Frames that arrived once the recording was stopping are not lost from it.
uint64_t framesDropped(const tovrel::camera::RecordingStats& stats) {
    return stats.framesSkipped + stats.buffersRefused - stats.framesAfterStop;
}

// Bytes * 8 * 1000 over microseconds is kbit/s: 1,000,000 bytes over 2,000,000 us give 4000.
// Before any duration is known the rate is 0, which avoids a division by zero.
std::string progressLine(const tovrel::camera::RecordingStats& stats, double seconds, double roomSeconds) {
    // The rate of what the file holds so far (it grows a fragment at a time).
    const double kbits = stats.videoDurationUs > 0 ? static_cast<double>(stats.bytesWritten) * 8 * 1000 /
                                                         static_cast<double>(stats.videoDurationUs)
                                                   : 0;
    char line[200];
    // The strings behind the c_str() calls are temporaries that live until this call ends.
    std::snprintf(line, sizeof(line), "vrcam: %.1f s  %" PRIu64 " frames  %" PRIu64 " dropped  %s  %.0f kbit/s%s%s",
                  seconds, stats.framesWritten, framesDropped(stats), megabytes(stats.bytesWritten).c_str(), kbits,
                  roomSeconds >= 0 ? "  room for " : "", roomSeconds >= 0 ? lengthText(roomSeconds).c_str() : "");
    return line;
}

void saySummary(const tovrel::camera::RecordingStats& stats) {
    say("  video %.3f s (%" PRIu64 " frames written of %" PRIu64 " delivered), audio %.3f s; audio starts %+.1f ms "
        "and motion %+.1f ms from the video",
        stats.videoDurationUs / 1e6, stats.framesWritten, stats.framesDelivered, stats.audioDurationUs / 1e6,
        stats.audioOffsetUs / 1e3, stats.motionOffsetUs / 1e3);
    // Late buffers are taken out of the refused ones, so the parts add up: 3 skipped, 5 refused
    // and 2 after the stop show 6 dropped, 3 and 3.
    say("  %" PRIu64 " frames dropped (%" PRIu64 " skipped by the camera, %" PRIu64 " refused); %" PRIu64
        " arrived after the stop",
        framesDropped(stats), stats.framesSkipped, stats.buffersRefused - stats.framesAfterStop,
        stats.framesAfterStop);
}

}  // namespace vrcam
