#pragma once
// What vrcam says about a recording from the camera's counters: the
// progress line while it runs and the summary after the stop.
#include <VRCamera.h>

#include <cstdint>
#include <string>

namespace vrcam {

// Frames that did not reach the file: skipped by the camera or refused.
uint64_t framesDropped(const tovrel::camera::RecordingStats& stats);

// "3.5 s  98 frames  0 dropped  12.30 MB  28114 kbit/s  room for 2 h 05 min":
// `seconds` of video recorded, the file's counters and bit rate, and how
// long the room left lasts (left out when `roomSeconds` is negative).
std::string progressLine(const tovrel::camera::RecordingStats& stats, double seconds, double roomSeconds);

// Says what the file holds: the tracks' durations as written, the frames
// written and dropped, the offsets of the audio and motion tracks.
void saySummary(const tovrel::camera::RecordingStats& stats);

}  // namespace vrcam
