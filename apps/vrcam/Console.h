#pragma once
// What vrcam prints: progress lines ("vrcam: ...") and errors
// ("vrcam: error: ...") on standard error or standard output, and the
// library's log lines.
#include <cstdint>
#include <string>

namespace vrcam {

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Progress goes to standard error from now on (standard output carries a
// stream).
void sayOnStderr();
// Whether the stream progress goes to is a terminal (a refreshed progress
// line is shown only there).
bool progressOnTerminal();
// Shows `line` in place of the previous progress line (on a terminal only);
// the next say() or fail() clears it first.
void showProgress(const std::string& line);
// The platform log: errors always; warnings and debug lines when verbose
// (the summaries say what reached the files).
void installLogSink(bool verbose);

std::string megabytes(uintmax_t bytes);

}  // namespace vrcam
