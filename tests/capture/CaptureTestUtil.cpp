/*
 * Makes the raw test picture that the still-capture suites deliver, and reads finished files back
 * for checking. makeRawPicture paints the colours of kQuadrants behind a raw header, and
 * decodeJpeg returns YCbCr samples that can be compared with the same table. The EXIF and ffmpeg
 * checks run command-line tools through runCommand, with the path quoted by shellQuote, and parse
 * their output. The clock helpers give nanoseconds, so a frame's sensor time can be set against
 * the date in its EXIF block.
 */
#include "CaptureTestUtil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include <jpeglib.h>

#include "TempDir.h"

namespace vrtest {

const Yuv kQuadrants[4] = {{200, 60, 190}, {60, 200, 70}, {120, 90, 90}, {30, 160, 160}};

namespace {

// Bit 0 of the index is the right half and bit 1 the lower half, matching the order of kQuadrants.
// In a 96x48 picture, (47, 0) gives 0, (48, 0) gives 1 and (48, 24) gives 3.
const Yuv& quadrantAt(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    const int q = (x >= width / 2 ? 1 : 0) + (y >= height / 2 ? 2 : 0);
    return kQuadrants[q];
}

// Adding 127 rounds to nearest: 200 becomes 16 + 43927 / 255 = 188, and 255 becomes 235.
uint8_t toLimitedLuma(uint8_t v) { return static_cast<uint8_t>(16 + (v * 219 + 127) / 255); }
// The division truncates toward zero on both sides of 128: 190 becomes 128 + 54 = 182, and 70
// becomes 128 - 50 = 78.
uint8_t toLimitedChroma(uint8_t v) { return static_cast<uint8_t>(128 + ((v - 128) * 224) / 255); }

// Inside single quotes the shell leaves everything but a single quote alone, so each one closes
// the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// pub has to stay the first member, because onDecodeError casts libjpeg's pointer to it back to
// the whole struct.
struct DecodeError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// libjpeg's own error_exit ends the process, and a replacement must not return, so this one jumps
// back into decodeJpeg.
void onDecodeError(j_common_ptr cinfo) { longjmp(reinterpret_cast<DecodeError*>(cinfo->err)->jump, 1); }

}  // namespace

std::vector<uint8_t> makeRawPicture(uint32_t format, uint32_t width, uint32_t height, uint32_t stride,
                                    uint32_t scanlines, uint32_t quality, bool limited) {
    // Chroma sizes round up so that odd pictures keep their last column and row: a width of 95
    // gives 48 chroma columns and a default stride of 96.
    const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    if (stride == 0) stride = 2 * cw;
    if (scanlines == 0) scanlines = height;
    CaptureRawImageHeader h{kCaptureRawImageMagic, format, width, height, stride, scanlines, quality,
                            limited ? static_cast<uint32_t>(kCaptureRawLimitedRange) : 0u};
    const size_t size = CaptureRawImageSize(h);
    if (size == 0) return {};
    std::vector<uint8_t> out(size, 0xEE);
    std::memcpy(out.data(), &h, sizeof(h));
    uint8_t* luma = out.data() + sizeof(h);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t v = quadrantAt(x, y, width, height).y;
            luma[y * stride + x] = limited ? toLimitedLuma(v) : v;
        }
    }
    // Chroma starts after all scanlines, padding rows included, not after the picture height.
    uint8_t* chroma = luma + static_cast<size_t>(stride) * scanlines;
    const uint32_t chromaRows = (scanlines + 1) / 2;
    // Used for I420, whose Cb and Cr planes follow each other at half the stride. At 96x48 without
    // padding, Cr starts 48 * 24 = 1152 bytes after Cb.
    const uint32_t cstride = (stride + 1) / 2;
    for (uint32_t y = 0; y < ch; ++y) {
        for (uint32_t x = 0; x < cw; ++x) {
            const Yuv& q = quadrantAt(2 * x, 2 * y, width, height);
            const uint8_t cb = limited ? toLimitedChroma(q.cb) : q.cb;
            const uint8_t cr = limited ? toLimitedChroma(q.cr) : q.cr;
            if (format == kCaptureRawI420) {
                chroma[y * cstride + x] = cb;
                chroma[static_cast<size_t>(cstride) * chromaRows + y * cstride + x] = cr;
            } else {
                const bool nv12 = format == kCaptureRawNV12;
                chroma[y * stride + 2 * x] = nv12 ? cb : cr;
                chroma[y * stride + 2 * x + 1] = nv12 ? cr : cb;
            }
        }
    }
    return out;
}

bool decodeJpeg(const std::string& jpeg, DecodedPicture* out) {
    jpeg_decompress_struct cinfo;
    DecodeError err;
    std::memset(&cinfo, 0, sizeof(cinfo));
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onDecodeError;
    // Reached a second time through longjmp when libjpeg fails. By then `out` may already hold the
    // size and some of the rows, so it means nothing after false.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    // Asking for YCbCr skips the conversion to RGB, so samples compare directly with kQuadrants.
    cinfo.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&cinfo);
    out->width = static_cast<int>(cinfo.output_width);
    out->height = static_cast<int>(cinfo.output_height);
    out->ycc.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &out->ycc[static_cast<size_t>(cinfo.output_scanline) * out->width * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

std::map<std::string, std::string> exifTags(const std::string& path) {
    std::map<std::string, std::string> tags;
    const CommandResult r = runCommand("exiftool -a -G1 -s -n " + shellQuote(path));
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '[') continue;
        // A line such as "[ExifIFD] ISO : 400" becomes "ExifIFD:ISO" -> "400". The first ": " ends
        // the name, so dates keep their colons; for a repeated tag the last value wins.
        const size_t close = line.find(']');
        const size_t colon = line.find(": ", close);
        if (close == std::string::npos || colon == std::string::npos) continue;
        const std::string group = line.substr(1, close - 1);
        std::string name = line.substr(close + 1, colon - close - 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        tags[group + ":" + name] = line.substr(colon + 2);
    }
    return tags;
}

std::string exifValidationWarnings(const std::string& path) {
    const CommandResult r = runCommand("exiftool -validate -warning -a -s " + shellQuote(path));
    std::istringstream lines(r.output);
    std::string line, warnings;
    while (std::getline(lines, line)) {
        // Drops the line that reports success; whatever else is printed counts as a warning.
        if (line.find("Validate") != std::string::npos && line.find(": OK") != std::string::npos) continue;
        if (line.empty()) continue;
        warnings += line + "\n";
    }
    return warnings;
}

bool ffmpegDecodesCleanly(const std::string& path) {
    const CommandResult r = runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) + " -f null -");
    return r.exitCode == 0 && r.output.empty();
}

bool fileOpenInProcess(const std::string& path) {
    struct stat target;
    if (stat(path.c_str(), &target) != 0) return false;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return false;
    bool open = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        const std::string fd = std::string("/proc/self/fd/") + e->d_name;
        // Compares device and inode, not names, so a descriptor opened through a link or before a
        // rename is found too.
        if (stat(fd.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) open = true;
    }
    closedir(dir);
    return open;
}

int64_t parseExifDateTime(const std::string& text) {
    tm t{};
    const char* end = strptime(text.c_str(), "%Y:%m:%d %H:%M:%S", &t);
    // Text after the seconds, such as a fraction or a zone, counts as unparsable.
    if (!end || *end != '\0') return -1;
    // Lets mktime work out whether daylight saving time applied on that date.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

int64_t monotonicNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t realtimeNowNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace vrtest
