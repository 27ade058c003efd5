/*
 * Turns option text into sizes, durations and output paths, and rejects bad values while the
 * command line is parsed. The validators and the later parse functions share the same private
 * parsers, so a text that passed a check is read the same way when the command runs. The add()
 * methods bind fields to options, and the resolve() methods, called after parsing, settle which of
 * several options wins and fill in defaults. Output paths are handled in two steps:
 * checkOutputPath() refuses unsuitable targets without changing anything, and clearOutputPath()
 * removes an old file just before writing.
 */
#include "CommandLine.h"

#include "Console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vrcam {
namespace {

namespace fs = std::filesystem;

// Accepts the text only when all of it is one decimal number. The first character is tested
// because strtoll would also take leading blanks and a plus sign. `out` is written on success
// only.
bool parseWhole(const std::string& text, long long* out) {
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // errno catches a value too large for long long, `end` at the start catches a lone "-", and a
    // character left over catches "12k".
    if (errno || end == text.c_str() || *end) return false;
    *out = v;
    return true;
}

bool parseEvenSize(const std::string& text, int maxSide, bool allowNone, Size* out) {
    const size_t x = text.find_first_of("xX");
    long long w = 0, h = 0;
    // The split is at the first x, so "1920x960x2" fails: its second part "960x2" is not a whole
    // number.
    if (x == std::string::npos || !parseWhole(text.substr(0, x), &w) || !parseWhole(text.substr(x + 1), &h)) {
        return false;
    }
    // 0x0 has to be let through before the range test, which would refuse it for being under 16.
    if (allowNone && w == 0 && h == 0) {
        *out = Size{};
        return true;
    }
    // The range is tested on the long long values, so the casts to int below cannot overflow.
    if (w < kMinTrackSide || h < kMinTrackSide || w > maxSide || h > maxSide || (w % 2) || (h % 2)) return false;
    *out = Size{static_cast<int>(w), static_cast<int>(h)};
    return true;
}

// Seconds per unit of a duration; 0 for an unknown unit.
double unitSeconds(const std::string& unit) {
    // A bare number counts as milliseconds: "500" is 0.5 s.
    if (unit.empty() || unit == "ms") return 1e-3;
    if (unit == "s") return 1;
    if (unit == "min") return 60;
    if (unit == "h") return 3600;
    return 0;
}

// Splits the text after its leading digits and dots and scales the number by the unit: "1.5min"
// gives 1.5 and 60, so 90 s. Signs, exponents and hex forms fail, because their letters or signs
// land in the unit or leave no digits at all.
bool splitDuration(const std::string& text, double* seconds) {
    size_t digits = 0;
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
        ++digits;
    }
    if (digits == 0) return false;
    char* end = nullptr;
    const std::string number = text.substr(0, digits);
    const double v = std::strtod(number.c_str(), &end);
    const double unit = unitSeconds(text.substr(digits));
    // A rest after the number catches "1.2.3" and a lone dot; the finite test catches a digit
    // string too long for a double.
    if (*end || unit == 0 || !std::isfinite(v)) return false;
    *seconds = v * unit;
    // 24 h itself passes (86400 s), 25 h does not. The value is stored before this test, so a
    // false return may leave it set.
    return *seconds <= 24 * 3600.0;
}

}  // namespace

void LengthOption::add(CLI::App* cmd) {
    auto* t = cmd->add_option("-t,--timeout", timeout, "length: milliseconds or with a unit (5s); 0: until Ctrl-C")
                  ->check(duration());
    cmd->add_option("--seconds", seconds, "length in whole seconds (default 3)")
        ->check(wholeNumber(1, 3600, "s"))
        ->excludes(t);
}

// The timeout is tested as text, so "0" comes back as 0 (until Ctrl-C) and not as the fallback.
// For `seconds`, 0 can stand for "not given" because its check starts at 1.
double LengthOption::resolve(double fallback) const {
    if (!timeout.empty()) return parseDuration(timeout);
    return seconds > 0 ? static_cast<double>(seconds) : fallback;
}

void OutputOption::add(CLI::App* cmd, const std::string& what) {
    cmd->add_option("OUTPUT", positional, what + " (or -o)");
    cmd->add_option("-o,--output", output, what);
}

std::string OutputOption::resolve(const char* command, const char* example) const {
    // The two are equal when both are missing or both are given, and either case is an error.
    // Callers read the empty result as a usage error.
    if (positional.empty() == output.empty()) {
        fail("%s needs exactly one %s (as the last argument or with -o)", command, example);
        return "";
    }
    return output.empty() ? positional : output;
}

void SizeOption::add(CLI::App* cmd, const std::string& what, int maxSide) {
    cmd->add_option("--size", text, what + " as WxH")->check(evenSize(maxSide, false));
    cmd->add_option("--width", width, "width of " + what)->check(wholeNumber(kMinTrackSide, maxSide, "pixels", true));
    cmd->add_option("--height", height, "height of " + what)->check(wholeNumber(kMinTrackSide, maxSide, "pixels", true));
}

// --size 1920x960 with --width 3840 gives 3840x960. A width or height of 0 means not given, which
// holds because the checks start at 16.
Size SizeOption::resolve(Size fallback) const {
    Size s = text.empty() ? fallback : parseSize(text);
    if (width) s.width = width;
    if (height) s.height = height;
    return s;
}

CLI::Validator wholeNumber(long long min, long long max, const std::string& unit, bool even) {
    const std::string range = std::to_string(min) + " to " + std::to_string(max);
    // The lambda copies its captures, as the validator outlives this call. By the CLI11 convention
    // an empty string accepts the value and any other text is the error shown.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            long long v = 0;
            if (parseWhole(text, &v) && v >= min && v <= max && !(even && v % 2)) return "";
            return std::string("must be ") + (even ? "an even" : "a whole") + " number from " + range +
                   (unit.empty() ? "" : " " + unit) + " (not \"" + text + "\")";
        },
        "INT " + range);
}

CLI::Validator evenSize(int maxSide, bool allowNone) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            Size s;
            if (parseEvenSize(text, maxSide, allowNone, &s)) return "";
            // The 16 is written out here and has to follow kMinTrackSide, which parseEvenSize()
            // tests.
            return "must be WxH with even numbers from 16 to " + std::to_string(maxSide) +
                   (allowNone ? " (0x0: none)" : "") + " (not \"" + text + "\")";
        },
        "WxH");
}

CLI::Validator duration() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double s = 0;
            if (splitDuration(text, &s)) return "";
            return "must be milliseconds or a number with a unit (ms, s, min, h), at most 24 h (not \"" + text +
                   "\")";
        },
        "DURATION");
}

double parseDuration(const std::string& text) {
    double s = 0;
    // The result is not tested, so the text must have passed duration() before; one without a
    // number gives 0, which commands take as "until Ctrl-C".
    splitDuration(text, &s);
    return s;
}

Size parseSize(const std::string& text) {
    Size s;
    // Uses the widest limits of all sizes, since the narrower ones were applied by evenSize() when
    // the option was parsed. A text that does not parse gives 0x0.
    parseEvenSize(text, kMaxPictureSide, true, &s);
    return s;
}

bool hasExtension(const std::string& path, std::initializer_list<const char*> extensions) {
    // The extension keeps its dot and is lowered here, so "PANO.JPG" gives ".jpg" and the entries
    // of `extensions` must be lower case with the dot. A file named just ".jpg" has no extension
    // and does not match.
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* e : extensions) {
        if (ext == e) return true;
    }
    return false;
}

bool checkOutputPath(const std::string& path) {
    std::error_code ec;
    // Made absolute first, because a bare name such as "pano.jpg" has an empty parent path.
    const fs::path parent = fs::absolute(path, ec).parent_path();
    if (ec || !fs::is_directory(parent, ec)) {
        fail("the folder %s does not exist", parent.c_str());
        return false;
    }
    struct stat link {};
    // lstat looks at the link itself, so a dangling link is found here and not mistaken for a free
    // path.
    if (::lstat(path.c_str(), &link) != 0) {
        if (errno == ENOENT) return true;
        fail("cannot look at %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat target {};
    // stat follows links: a link to a regular file passes, and a failure here after lstat
    // succeeded is reported as a link to nothing.
    const bool reachable = ::stat(path.c_str(), &target) == 0;
    if (reachable && S_ISREG(target.st_mode)) return true;
    // Reachability is tested first, because `target` holds no file type when stat failed.
    const char* what = !reachable                   ? "a link to nothing"
                       : S_ISDIR(target.st_mode)    ? "a folder"
                       : S_ISCHR(target.st_mode)    ? "a character device"
                       : S_ISBLK(target.st_mode)    ? "a block device"
                       : S_ISFIFO(target.st_mode)   ? "a fifo"
                       : S_ISSOCK(target.st_mode)   ? "a socket"
                                                    : "not a regular file";
    // A link to a device reads "a link to a character device"; a dangling one needs no prefix, as
    // its text already names the link.
    fail("%s is %s%s; vrcam writes only to a new path or over a regular file", path.c_str(),
         S_ISLNK(link.st_mode) && reachable ? "a link to " : "", what);
    return false;
}

void clearOutputPath(const std::string& path) {
    struct stat st {};
    // lstat reports a link as a link and not as a regular file, so links fail the test and stay.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace vrcam
