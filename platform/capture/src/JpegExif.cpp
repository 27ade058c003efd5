// EXIF block (libexif) and Photo Sphere XMP for a still picture, written as
// APP1 segments right after the start of the JPEG stream.
#include <capture/CaptureImage.h>

#include "JpegLayout.h"

#include <log/log.h>
#include <utils/Errors.h>

#include <libexif/exif-data.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-mem.h>
#include <libexif/exif-utils.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <istream>
#include <limits>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace {

using capture::JpegLayout;
using capture::kXmpNamespace;
using capture::parseJpeg;
using capture::Span;

const char* const kLabel = "AddExifInfoToJpegStream";

// Guards both strings below. They are read and replaced together, so a picture cannot get a new
// make with an old model.
std::mutex gMakeModelLock;
std::string gMake = kCaptureDefaultMake;
std::string gModel = kCaptureDefaultModel;

void makeModel(std::string* make, std::string* model) {
    // The strings are copied out so that the lock is not held while the EXIF block is built.
    std::lock_guard<std::mutex> l(gMakeModelLock);
    *make = gMake;
    *model = gModel;
}

// --- reading the frame result -----------------------------------------------

bool firstInt64(const android::CameraMetadata& m, uint32_t tag, int64_t* out) {
    camera_metadata_ro_entry_t e = m.find(tag);
    // find gives null data with count 0 for a missing tag, so the count is tested before the data
    // is read. On false, *out keeps the caller's default; the three readers below follow the same
    // rule.
    if (e.count == 0 || e.type != TYPE_INT64) return false;
    *out = e.data.i64[0];
    return true;
}

bool firstInt32(const android::CameraMetadata& m, uint32_t tag, int32_t* out) {
    camera_metadata_ro_entry_t e = m.find(tag);
    if (e.count == 0 || e.type != TYPE_INT32) return false;
    *out = e.data.i32[0];
    return true;
}

bool firstByte(const android::CameraMetadata& m, uint32_t tag, uint8_t* out) {
    camera_metadata_ro_entry_t e = m.find(tag);
    if (e.count == 0 || e.type != TYPE_BYTE) return false;
    *out = e.data.u8[0];
    return true;
}

bool firstFloat(const android::CameraMetadata& m, uint32_t tag, float* out) {
    camera_metadata_ro_entry_t e = m.find(tag);
    if (e.count == 0 || e.type != TYPE_FLOAT) return false;
    *out = e.data.f[0];
    return true;
}

// --- EXIF entries ---------------------------------------------------------------

class ExifBuilder {
public:
    ExifBuilder() : mData(exif_data_new()) {
        if (!mData) return;
        // The number writers below encode with the order read back from mData, so the values match
        // the order that the saved TIFF header declares.
        exif_data_set_byte_order(mData, EXIF_BYTE_ORDER_INTEL);
        exif_data_set_data_type(mData, EXIF_DATA_TYPE_COMPRESSED);
        // Stops libexif from adding, correcting or removing entries to suit the specification; the
        // block holds what is added here.
        exif_data_unset_option(mData, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    }
    ~ExifBuilder() {
        if (mData) exif_data_unref(mData);
    }
    // The object owns one reference through a raw pointer, and a copy would release it a second
    // time.
    ExifBuilder(const ExifBuilder&) = delete;
    ExifBuilder& operator=(const ExifBuilder&) = delete;

    // One failed add is enough to make this false for good. save then returns an empty vector, and
    // the caller reports an error instead of writing a block with tags missing.
    bool ok() const { return mData != nullptr && !mFailed; }

    void ascii(ExifIfd ifd, ExifTag tag, const std::string& text) {
        // EXIF counts the closing zero as part of the text, so "vrcamera" is stored as 9
        // components.
        unsigned char* p = add(ifd, tag, EXIF_FORMAT_ASCII, text.size() + 1);
        if (p) std::memcpy(p, text.c_str(), text.size() + 1);
    }
    // Stores the bytes as given, with no closing zero; the four-character version tags need this.
    void undefined(ExifIfd ifd, ExifTag tag, const void* bytes, size_t n) {
        unsigned char* p = add(ifd, tag, EXIF_FORMAT_UNDEFINED, n);
        if (p) std::memcpy(p, bytes, n);
    }
    void shortValue(ExifIfd ifd, ExifTag tag, uint16_t v) {
        unsigned char* p = add(ifd, tag, EXIF_FORMAT_SHORT, 1);
        if (p) exif_set_short(p, order(), v);
    }
    void longValue(ExifIfd ifd, ExifTag tag, uint32_t v) {
        unsigned char* p = add(ifd, tag, EXIF_FORMAT_LONG, 1);
        if (p) exif_set_long(p, order(), v);
    }
    void rational(ExifIfd ifd, ExifTag tag, uint32_t num, uint32_t den) {
        unsigned char* p = add(ifd, tag, EXIF_FORMAT_RATIONAL, 1);
        if (p) exif_set_rational(p, order(), ExifRational{num, den});
    }
    void srational(ExifIfd ifd, ExifTag tag, int32_t num, int32_t den) {
        unsigned char* p = add(ifd, tag, EXIF_FORMAT_SRATIONAL, 1);
        if (p) exif_set_srational(p, order(), ExifSRational{num, den});
    }

    // The block as an APP1 payload ("Exif\0\0" and the TIFF structure).
    std::vector<uint8_t> save() {
        std::vector<uint8_t> out;
        if (!ok()) return out;
        unsigned char* d = nullptr;
        unsigned int n = 0;
        // On failure d stays null and the result is empty, which the caller treats as an error.
        exif_data_save_data(mData, &d, &n);
        if (d) {
            out.assign(d, d + n);
            // libexif's default allocator uses the C heap and hands the buffer over to the caller,
            // hence free and not delete.
            free(d);
        }
        return out;
    }

private:
    ExifByteOrder order() const { return exif_data_get_byte_order(mData); }

    // Attaches a new entry to the IFD and returns its value buffer for the caller to fill. Add a
    // tag only once per IFD: libexif turns away a repeat, and the returned pointer would then
    // refer to an entry already freed by the unref below.
    unsigned char* add(ExifIfd ifd, ExifTag tag, ExifFormat format, size_t components) {
        if (!mData) return nullptr;
        ExifMem* mem = exif_mem_new_default();
        // The entry is created with the same allocator as its data, because libexif frees the data
        // through the entry's allocator.
        ExifEntry* e = mem ? exif_entry_new_mem(mem) : nullptr;
        const size_t size = exif_format_get_size(format) * components;
        unsigned char* data = e ? static_cast<unsigned char*>(exif_mem_alloc(mem, size)) : nullptr;
        // A null from any of the three steps above carries through to data, so this one test
        // covers them all.
        if (!data) {
            mFailed = true;
            if (e) exif_entry_unref(e);
            if (mem) exif_mem_unref(mem);
            return nullptr;
        }
        e->tag = tag;
        e->format = format;
        e->components = components;
        e->data = data;
        e->size = static_cast<unsigned int>(size);
        exif_content_add_entry(mData->ifd[ifd], e);
        // The IFD now holds its own reference to the entry, and the entry holds one to the
        // allocator. Dropping ours leaves mData as the owner, and data stays valid until mData is
        // released.
        exif_entry_unref(e);
        exif_mem_unref(mem);
        return data;
    }

    ExifData* mData;
    bool mFailed = false;
};

// num/den reduced so that both fit 32 bits.
void reduce(uint64_t num, uint64_t den, uint32_t* outNum, uint32_t* outDen) {
    // An exposure of 10000000 ns over 1000000000 has the common divisor 10000000 and becomes
    // 1/100.
    const uint64_t g = std::gcd(num, den);
    if (g > 1) {
        num /= g;
        den /= g;
    }
    // Scales both parts by ten, with rounding, until they fit. 5000000001/1000000000 has no common
    // divisor and becomes 500000000/100000000; the fraction is not reduced again afterwards.
    while (num > std::numeric_limits<uint32_t>::max() || den > std::numeric_limits<uint32_t>::max()) {
        num = (num + 5) / 10;
        den = (den + 5) / 10;
        // A small denominator can round down to zero, which would make the fraction meaningless.
        if (den == 0) den = 1;
    }
    *outNum = static_cast<uint32_t>(num);
    *outDen = static_cast<uint32_t>(den);
}

// EXIF times: "YYYY:MM:DD HH:MM:SS" local time, milliseconds and "+HH:MM".
struct FrameTime {
    std::string dateTime;
    std::string subSec;
    std::string offset;
};

bool frameWallTime(int64_t sensorNs, FrameTime* out) {
    // The sensor clock is the monotonic clock; its wall-clock time is found
    // through the present distance between the two clocks.
    timespec mono{}, real{};
    // The clocks are read back to back, since any delay between the two calls goes straight into
    // the offset.
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    // With the monotonic clock at 1000 s and the wall clock at 1700000000 s, a frame stamped 990 s
    // comes out as 1699999990 s, ten seconds ago. If the wall clock was set between capture and
    // this call, the result follows the new setting.
    const int64_t offsetNs = (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1000000000LL +
                             (static_cast<int64_t>(real.tv_nsec) - mono.tv_nsec);
    // A timestamp too late for the clock to reach gives no time at all.
    int64_t wallNs;
    // The built-in returns true on overflow. Negative results are refused as well, because the
    // remainder below would give negative milliseconds.
    if (sensorNs < 0 || __builtin_add_overflow(sensorNs, offsetNs, &wallNs) || wallNs < 0) return false;
    const time_t secs = static_cast<time_t>(wallNs / 1000000000LL);
    const int millis = static_cast<int>((wallNs % 1000000000LL) / 1000000LL);
    tm local{};
    if (!localtime_r(&secs, &local)) return false;
    char buf[32];
    // The EXIF form is exactly 19 characters long. Any other result means no time is given, and
    // out is still untouched here.
    if (strftime(buf, sizeof(buf), "%Y:%m:%d %H:%M:%S", &local) != 19) return false;
    out->dateTime = buf;
    // The digits are a decimal fraction of a second, so the leading zeros count: 7 ms must be
    // "007", as "7" would read as 0.7 s.
    std::snprintf(buf, sizeof(buf), "%03d", millis);
    out->subSec = buf;
    long gmtoff = local.tm_gmtoff;
    const char sign = gmtoff < 0 ? '-' : '+';
    // The sign is taken off first because / and % would give two negative parts. An offset of
    // -12600 s becomes '-', 3 hours and 30 minutes: "-03:30".
    gmtoff = std::labs(gmtoff);
    std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", sign, gmtoff / 3600, (gmtoff % 3600) / 60);
    out->offset = buf;
    return true;
}

uint16_t orientationOf(int32_t degrees) {
    // Brings any angle into 0..359 first: -90 becomes 270 and gives 8. Angles that are not a
    // multiple of 90 fall through to 1, meaning no rotation.
    switch (((degrees % 360) + 360) % 360) {
        case 90: return 6;
        case 180: return 3;
        case 270: return 8;
        default: return 1;
    }
}

// EXIF LightSource for a white-balance mode (0: unknown).
uint16_t lightSourceOf(uint8_t awbMode) {
    switch (awbMode) {
        case ANDROID_CONTROL_AWB_MODE_INCANDESCENT: return 3;       // tungsten
        case ANDROID_CONTROL_AWB_MODE_FLUORESCENT: return 2;
        case ANDROID_CONTROL_AWB_MODE_WARM_FLUORESCENT: return 16;  // warm white fluorescent
        case ANDROID_CONTROL_AWB_MODE_DAYLIGHT: return 1;
        case ANDROID_CONTROL_AWB_MODE_CLOUDY_DAYLIGHT: return 10;
        case ANDROID_CONTROL_AWB_MODE_SHADE: return 11;
        // Automatic white balance has no case above and ends here too, since it names no
        // particular light.
        default: return 0;
    }
}

// Tags whose value is missing or out of range are left out, not treated as errors. A failed
// allocation is remembered by the builder and shows up as an empty result from save.
std::vector<uint8_t> buildExif(const android::CameraMetadata& result, int width, int height) {
    ExifBuilder b;
    std::string make, model;
    makeModel(&make, &model);

    int32_t jpegOrientation = 0;
    // The return value is not needed: without the tag the angle stays 0, which gives orientation
    // 1.
    firstInt32(result, ANDROID_JPEG_ORIENTATION, &jpegOrientation);
    FrameTime when;
    int64_t sensorNs = 0;
    // This one flag governs the time tags in both IFDs, so a block has all of them or none.
    const bool haveTime = firstInt64(result, ANDROID_SENSOR_TIMESTAMP, &sensorNs) && frameWallTime(sensorNs, &when);

    // IFD0
    if (!make.empty()) b.ascii(EXIF_IFD_0, EXIF_TAG_MAKE, make);
    if (!model.empty()) b.ascii(EXIF_IFD_0, EXIF_TAG_MODEL, model);
    b.shortValue(EXIF_IFD_0, EXIF_TAG_ORIENTATION, orientationOf(jpegOrientation));
    b.rational(EXIF_IFD_0, EXIF_TAG_X_RESOLUTION, 72, 1);
    b.rational(EXIF_IFD_0, EXIF_TAG_Y_RESOLUTION, 72, 1);
    // Unit 2 is the inch, so the two values above mean 72 dots per inch.
    b.shortValue(EXIF_IFD_0, EXIF_TAG_RESOLUTION_UNIT, 2);
    // Uses the fixed default, so a make set by the host does not change the software name.
    b.ascii(EXIF_IFD_0, EXIF_TAG_SOFTWARE, kCaptureDefaultMake);
    if (haveTime) b.ascii(EXIF_IFD_0, EXIF_TAG_DATE_TIME, when.dateTime);
    b.shortValue(EXIF_IFD_0, EXIF_TAG_YCBCR_POSITIONING, 1);

    // EXIF IFD
    static const char kExifVersion[4] = {'0', '2', '3', '1'};
    static const char kFlashpixVersion[4] = {'0', '1', '0', '0'};
    static const uint8_t kComponents[4] = {1, 2, 3, 0};
    // The version arrays hold four characters and no closing zero, so they must not be passed to
    // ascii().
    b.undefined(EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION, kExifVersion, 4);
    b.undefined(EXIF_IFD_EXIF, EXIF_TAG_COMPONENTS_CONFIGURATION, kComponents, 4);
    b.undefined(EXIF_IFD_EXIF, EXIF_TAG_FLASH_PIX_VERSION, kFlashpixVersion, 4);
    b.shortValue(EXIF_IFD_EXIF, EXIF_TAG_COLOR_SPACE, 1);  // sRGB
    b.longValue(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, static_cast<uint32_t>(width));
    b.longValue(EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, static_cast<uint32_t>(height));

    int64_t exposureNs = 0;
    // The sign is checked before the cast below, which would turn a negative time into a huge
    // unsigned one.
    if (firstInt64(result, ANDROID_SENSOR_EXPOSURE_TIME, &exposureNs) && exposureNs > 0) {
        uint32_t num, den;
        reduce(static_cast<uint64_t>(exposureNs), 1000000000ull, &num, &den);
        b.rational(EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, num, den);
    }
    float aperture = 0;
    // The upper bound keeps the scaled value well within what lround can return, and a NaN fails
    // these comparisons too.
    if (firstFloat(result, ANDROID_LENS_APERTURE, &aperture) && aperture > 0 && aperture < 1e6f) {
        uint32_t num, den;
        // Rounding to hundredths hides float error: 1.8 is held as slightly less, rounds to
        // 180/100 and is reduced to 9/5.
        reduce(static_cast<uint64_t>(std::lround(aperture * 100.0f)), 100, &num, &den);
        b.rational(EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, num, den);
    }
    int32_t iso = 0;
    if (firstInt32(result, ANDROID_SENSOR_SENSITIVITY, &iso) && iso >= 0) {
        // The tag holds 16 bits. A sensitivity of 102400 is stored as 65535; the cast alone would
        // wrap it to 36864.
        b.shortValue(EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, static_cast<uint16_t>(std::min(iso, 65535)));
    }
    if (haveTime) {
        b.ascii(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, when.dateTime);
        b.ascii(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED, when.dateTime);
        b.ascii(EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME, when.offset);
        b.ascii(EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME_ORIGINAL, when.offset);
        b.ascii(EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME_DIGITIZED, when.offset);
        b.ascii(EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME, when.subSec);
        b.ascii(EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL, when.subSec);
        b.ascii(EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_DIGITIZED, when.subSec);
    }
    int32_t compensation = 0;
    // A compensation of 0 is written as well; only a missing tag leaves the bias out.
    if (firstInt32(result, ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &compensation)) {
        // Compensation counts steps; one step is 1/3 EV unless the result says.
        int64_t stepNum = 1, stepDen = 3;
        camera_metadata_ro_entry_t step = result.find(ANDROID_CONTROL_AE_COMPENSATION_STEP);
        // The step tag has no row in the metadata type table, so an update may store it with
        // another type; the type must be checked before data.r is read. A zero denominator also
        // keeps the 1/3 default.
        if (step.count > 0 && step.type == TYPE_RATIONAL && step.data.r[0].denominator != 0) {
            stepNum = step.data.r[0].numerator;
            stepDen = step.data.r[0].denominator;
            // Moves the sign to the numerator, since the steps below expect a positive
            // denominator. In 64 bits even the lowest 32-bit value can be negated.
            if (stepDen < 0) {
                stepNum = -stepNum;
                stepDen = -stepDen;
            }
        }
        // Two 32-bit factors cannot overflow 64 bits. Six steps of 1/3 give 6/3, reduced below to
        // 2/1, while -2 steps stay at -2/3.
        int64_t num = static_cast<int64_t>(compensation) * stepNum;
        int64_t den = stepDen;
        const int64_t g = std::gcd(num < 0 ? -num : num, den);
        if (g > 1) {
            num /= g;
            den /= g;
        }
        constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
        // Halving both parts keeps the ratio roughly the same until they fit 32 bits, and the max
        // keeps the denominator from reaching zero.
        while (num > kMax || num < -kMax || den > kMax) {
            num /= 2;
            den = std::max<int64_t>(1, den / 2);
        }
        b.srational(EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_BIAS_VALUE, static_cast<int32_t>(num),
                    static_cast<int32_t>(den));
    }
    float focal = 0;
    if (firstFloat(result, ANDROID_LENS_FOCAL_LENGTH, &focal) && focal > 0 && focal < 1e6f) {
        uint32_t num, den;
        // Hundredths again: 4.25 becomes 425/100 and then 17/4.
        reduce(static_cast<uint64_t>(std::lround(focal * 100.0f)), 100, &num, &den);
        b.rational(EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, num, den);
    }
    uint8_t awb = 0;
    if (firstByte(result, ANDROID_CONTROL_AWB_MODE, &awb)) {
        b.shortValue(EXIF_IFD_EXIF, EXIF_TAG_LIGHT_SOURCE, lightSourceOf(awb));
        // 0 stands for automatic and 1 for manual, so every mode other than AUTO counts as manual,
        // OFF included.
        b.shortValue(EXIF_IFD_EXIF, EXIF_TAG_WHITE_BALANCE, awb == ANDROID_CONTROL_AWB_MODE_AUTO ? 0 : 1);
    }
    return b.save();
}

// --- XMP ----------------------------------------------------------------------

std::string buildXmp(int width, int height) {
    // The picture covers the full circle unless it is taller than a 2:1
    // panorama; a shorter one is a band centred on the horizon.
    const long long fullWidth = std::max<long long>(width, 2LL * height);
    // A 3840x1920 picture fills the panorama with no offsets. One of 3840x1080 is a band in
    // 3840x1920 with top 420, and one of 3000x2000 sits in 4000x2000 with left 500.
    const long long fullHeight = fullWidth / 2;
    const long long left = (fullWidth - width) / 2;
    const long long top = std::max<long long>(0, (fullHeight - height) / 2);
    // snprintf cuts off text that does not fit, and the return value is not looked at. If the
    // template grows, this size has to grow with it.
    char body[2048];
    std::snprintf(body, sizeof(body),
                  "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                  "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
                  " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                  "  <rdf:Description rdf:about=\"\"\n"
                  "    xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\">\n"
                  "   <GPano:ProjectionType>equirectangular</GPano:ProjectionType>\n"
                  "   <GPano:UsePanoramaViewer>True</GPano:UsePanoramaViewer>\n"
                  "   <GPano:CroppedAreaImageWidthPixels>%d</GPano:CroppedAreaImageWidthPixels>\n"
                  "   <GPano:CroppedAreaImageHeightPixels>%d</GPano:CroppedAreaImageHeightPixels>\n"
                  "   <GPano:FullPanoWidthPixels>%lld</GPano:FullPanoWidthPixels>\n"
                  "   <GPano:FullPanoHeightPixels>%lld</GPano:FullPanoHeightPixels>\n"
                  "   <GPano:CroppedAreaLeftPixels>%lld</GPano:CroppedAreaLeftPixels>\n"
                  "   <GPano:CroppedAreaTopPixels>%lld</GPano:CroppedAreaTopPixels>\n"
                  "   <GPano:PoseHeadingDegrees>0.0</GPano:PoseHeadingDegrees>\n"
                  "  </rdf:Description>\n"
                  " </rdf:RDF>\n"
                  "</x:xmpmeta>\n"
                  "<?xpacket end=\"w\"?>",
                  width, height, fullWidth, fullHeight, left, top);
    // The explicit length keeps zero bytes held in the array, where a plain C string would stop;
    // the signature of an XMP segment ends with one.
    std::string payload(kXmpNamespace, sizeof(kXmpNamespace));
    payload += body;
    return payload;
}

// --- JPEG segments ------------------------------------------------------------

void putSegment(std::ostream* out, uint8_t marker, const void* payload, size_t n) {
    // The length is big-endian and counts its own two bytes but not the marker: a payload of 1000
    // bytes gives 1002, stored as 03 EA. The caller must therefore keep n at or below 65533.
    const uint8_t head[4] = {0xFF, marker, static_cast<uint8_t>((n + 2) >> 8), static_cast<uint8_t>((n + 2) & 0xFF)};
    out->write(reinterpret_cast<const char*>(head), 4);
    out->write(static_cast<const char*>(payload), static_cast<std::streamsize>(n));
}

bool readAll(std::istream* in, std::vector<uint8_t>* out) {
    char buf[64 * 1024];
    // The last block is usually short, which makes read fail although bytes arrived; testing
    // gcount keeps that tail. A 100 KiB stream comes in as 65536 and then 36864 bytes.
    while (in->read(buf, sizeof(buf)) || in->gcount() > 0) {
        out->insert(out->end(), buf, buf + in->gcount());
        if (in->eof()) break;
    }
    // Reaching the end sets the fail bit as well, so only bad() tells a real read error from a
    // normal finish.
    return !in->bad();
}

}  // namespace

void SetCaptureImageMakeModel(const char* make, const char* model) {
    // Takes effect for pictures built from now on; one that has already copied the strings keeps
    // the old pair.
    std::lock_guard<std::mutex> l(gMakeModelLock);
    gMake = make ? make : kCaptureDefaultMake;
    gModel = model ? model : kCaptureDefaultModel;
}

// The whole input is read and both blocks are built before the first byte goes out, so an earlier
// failure leaves out untouched. Only a write error can leave a partial picture there.
int AddExifInfoToJpegStream(std::istream* in, android::CameraMetadata& exif, int width, int height,
                            std::ostream* out) {
    if (in == nullptr || out == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: missing %s stream", kLabel, in ? "output" : "input");
        return android::BAD_VALUE;
    }
    // 65535 is the largest side that the 16-bit fields of a JPEG frame header can hold.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: bad picture size %dx%d", kLabel, width, height);
        return android::BAD_VALUE;
    }
    std::vector<uint8_t> jpeg;
    if (!readAll(in, &jpeg)) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: could not read the JPEG stream", kLabel);
        return android::BAD_VALUE;
    }
    JpegLayout layout;
    // The layout holds offsets into jpeg, so the vector must not change until the last write
    // below.
    if (!parseJpeg(jpeg.data(), jpeg.size(), kLabel, &layout)) return android::BAD_VALUE;
    // A mismatch is only logged; the EXIF and XMP data still carry the caller's size.
    if (layout.width != width || layout.height != height) {
        __android_log_print(ANDROID_LOG_WARN, nullptr, "%s: the JPEG is %dx%d, its EXIF data says %dx%d", kLabel,
                            layout.width, layout.height, width, height);
    }

    const std::vector<uint8_t> exifBlock = buildExif(exif, width, height);
    const std::string xmp = buildXmp(width, height);
    // A segment length field reaches 65535 including its own two bytes, which leaves 65533 for the
    // payload. An empty block means that the builder failed.
    if (exifBlock.empty() || exifBlock.size() > 65533 || xmp.size() > 65533) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: could not build the EXIF block", kLabel);
        return android::UNKNOWN_ERROR;
    }

    static const uint8_t kSoi[2] = {0xFF, 0xD8};
    out->write(reinterpret_cast<const char*>(kSoi), 2);
    // EXIF readers expect this block directly after the start marker, so it goes before the XMP
    // segment, which uses the same APP1 marker.
    putSegment(out, 0xE1, exifBlock.data(), exifBlock.size());
    putSegment(out, 0xE1, xmp.data(), xmp.size());
    // The kept segments are copied byte for byte in the order in which the layout lists them.
    for (const Span& s : layout.keep) {
        out->write(reinterpret_cast<const char*>(jpeg.data() + s.begin), static_cast<std::streamsize>(s.end - s.begin));
    }
    // Everything from the scan to the end is copied unchanged, so the picture is not encoded again
    // and loses no quality.
    out->write(reinterpret_cast<const char*>(jpeg.data() + layout.scanStart),
               static_cast<std::streamsize>(jpeg.size() - layout.scanStart));
    // Flushing first brings out errors from buffered data. The writes above are not checked one by
    // one because a stream's error state persists until it is cleared.
    out->flush();
    if (!out->good()) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: could not write the picture", kLabel);
        return android::BAD_VALUE;
    }
    return android::OK;
}
