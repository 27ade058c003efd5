/*
 * Keeps camera metadata as a collection of entries keyed by tag, each holding an element type, a
 * count and its own copy of the values. The typed update calls meet in one routine that checks the
 * type against a static tag table before it stores anything. Lookups return views that point into
 * the stored bytes, so a view lasts only as long as its entry stays unchanged. The same table
 * supplies names for the text dump, which is composed in memory and then written to a file
 * descriptor.
 */
#include <camera/CameraMetadata.h>

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace android {
namespace {

// Ties a tag to its printed name and to the element type that updateImpl enforces for it.
struct TagInfo {
    uint32_t tag;
    const char* name;
    int type;
};

// Adding a row makes updateImpl refuse other types for that tag. A tag without a row is accepted
// with any known element type and is dumped under its number.
constexpr TagInfo kTags[] = {
    {ANDROID_CONTROL_AE_ANTIBANDING_MODE, "android.control.aeAntibandingMode", TYPE_BYTE},
    {ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, "android.control.aeExposureCompensation", TYPE_INT32},
    {ANDROID_CONTROL_AE_LOCK, "android.control.aeLock", TYPE_BYTE},
    {ANDROID_CONTROL_AE_MODE, "android.control.aeMode", TYPE_BYTE},
    {ANDROID_CONTROL_AE_TARGET_FPS_RANGE, "android.control.aeTargetFpsRange", TYPE_INT32},
    {ANDROID_CONTROL_AWB_MODE, "android.control.awbMode", TYPE_BYTE},
    {ANDROID_CONTROL_CAPTURE_INTENT, "android.control.captureIntent", TYPE_BYTE},
    {ANDROID_CONTROL_VIDEO_STABILIZATION_MODE, "android.control.videoStabilizationMode", TYPE_BYTE},
    {ANDROID_JPEG_ORIENTATION, "android.jpeg.orientation", TYPE_INT32},
    {ANDROID_JPEG_QUALITY, "android.jpeg.quality", TYPE_BYTE},
    {ANDROID_LENS_APERTURE, "android.lens.aperture", TYPE_FLOAT},
    {ANDROID_LENS_FOCAL_LENGTH, "android.lens.focalLength", TYPE_FLOAT},
    {ANDROID_NOISE_REDUCTION_MODE, "android.noiseReduction.mode", TYPE_BYTE},
    {ANDROID_SCALER_CROP_REGION, "android.scaler.cropRegion", TYPE_INT32},
    {ANDROID_SENSOR_EXPOSURE_TIME, "android.sensor.exposureTime", TYPE_INT64},
    {ANDROID_SENSOR_FRAME_DURATION, "android.sensor.frameDuration", TYPE_INT64},
    {ANDROID_SENSOR_SENSITIVITY, "android.sensor.sensitivity", TYPE_INT32},
    {ANDROID_SENSOR_TIMESTAMP, "android.sensor.timestamp", TYPE_INT64},
    {ANDROID_SENSOR_ROLLING_SHUTTER_SKEW, "android.sensor.rollingShutterSkew", TYPE_INT64},
    {ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, "android.sensor.info.activeArraySize", TYPE_INT32},
    {ANDROID_STATISTICS_FACE_DETECT_MODE, "android.statistics.faceDetectMode", TYPE_BYTE},
};

// Linear search. The result points into the static table, so it never needs freeing; null means
// the tag has no row.
const TagInfo* lookup(uint32_t tag) {
    for (const auto& info : kTags) {
        if (info.tag == tag) return &info;
    }
    return nullptr;
}

const char* typeName(uint8_t type) {
    switch (type) {
        case TYPE_BYTE: return "byte";
        case TYPE_INT32: return "int32";
        case TYPE_FLOAT: return "float";
        case TYPE_INT64: return "int64";
        case TYPE_DOUBLE: return "double";
        case TYPE_RATIONAL: return "rational";
        default: return "unknown";
    }
}

// The type picks which member of the data union is read, so i must be below e.count and the type
// must be the one the entry was stored with. An unknown type gives an empty string.
std::string formatValue(const camera_metadata_ro_entry_t& e, size_t i) {
    char buf[64];
    switch (e.type) {
        case TYPE_BYTE: std::snprintf(buf, sizeof(buf), "%u", e.data.u8[i]); break;
        case TYPE_INT32: std::snprintf(buf, sizeof(buf), "%" PRId32, e.data.i32[i]); break;
        case TYPE_FLOAT: std::snprintf(buf, sizeof(buf), "%.8g", static_cast<double>(e.data.f[i])); break;
        case TYPE_INT64: std::snprintf(buf, sizeof(buf), "%" PRId64, e.data.i64[i]); break;
        case TYPE_DOUBLE: std::snprintf(buf, sizeof(buf), "%.15g", e.data.d[i]); break;
        case TYPE_RATIONAL:
            std::snprintf(buf, sizeof(buf), "(%" PRId32 " / %" PRId32 ")", e.data.r[i].numerator,
                          e.data.r[i].denominator);
            break;
        default: buf[0] = '\0'; break;
    }
    return buf;
}

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A short write goes round the loop again from the new offset; an error or a zero result
        // drops the rest without telling the caller.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int CameraMetadata::tagType(uint32_t tag) {
    const TagInfo* info = lookup(tag);
    // -1 cannot clash with a real type, and updateImpl reads it as "no declared type".
    return info ? info->type : -1;
}

const char* CameraMetadata::tagName(uint32_t tag) {
    const TagInfo* info = lookup(tag);
    return info ? info->name : nullptr;
}

size_t CameraMetadata::typeSize(uint8_t type) {
    switch (type) {
        case TYPE_BYTE: return 1;
        case TYPE_INT32: return 4;
        case TYPE_FLOAT: return 4;
        case TYPE_INT64: return 8;
        case TYPE_DOUBLE: return 8;
        case TYPE_RATIONAL: return sizeof(camera_metadata_rational_t);
        // Zero marks an unknown type. updateImpl must test for it before it divides by the size.
        default: return 0;
    }
}

// Every check comes before mEntries is touched, so a refused update leaves the earlier entry as it
// was. A count of zero is valid and stores an empty entry; it does not erase the tag.
status_t CameraMetadata::updateImpl(uint32_t tag, uint8_t type, const void* data, size_t count) {
    const size_t size = typeSize(type);
    if (size == 0) return BAD_VALUE;  // not an element type
    const int declared = tagType(tag);
    // For example, an int32 value for ANDROID_JPEG_QUALITY, declared as a byte, is refused.
    if (declared >= 0 && declared != type) return BAD_VALUE;
    if (count > 0 && data == nullptr) return BAD_VALUE;
    // Keeps count * size below from wrapping round to a small number.
    if (count > SIZE_MAX / size) return BAD_VALUE;
    Entry entry;
    entry.type = type;
    entry.count = count;
    const size_t bytes = count * size;
    // Rounds up to groups of eight bytes: three int32 values take 12 bytes, and (12 + 7) / 8 gives
    // 2 elements. The zero fill gives the unused tail a fixed value.
    entry.storage.assign((bytes + 7) / 8, 0);
    // With no bytes the source may be null, which memcpy does not allow even for a zero length.
    if (bytes) std::memcpy(entry.storage.data(), data, bytes);
    // Replaces any entry under this tag. The bytes were copied first, so the source may even be a
    // view of the entry being replaced.
    mEntries[tag] = std::move(entry);
    return OK;
}

// The pointer type selects the element type in each of these overloads; count is in elements, not
// bytes.
status_t CameraMetadata::update(uint32_t tag, const uint8_t* data, size_t count) {
    return updateImpl(tag, TYPE_BYTE, data, count);
}
status_t CameraMetadata::update(uint32_t tag, const int32_t* data, size_t count) {
    return updateImpl(tag, TYPE_INT32, data, count);
}
status_t CameraMetadata::update(uint32_t tag, const float* data, size_t count) {
    return updateImpl(tag, TYPE_FLOAT, data, count);
}
status_t CameraMetadata::update(uint32_t tag, const int64_t* data, size_t count) {
    return updateImpl(tag, TYPE_INT64, data, count);
}
status_t CameraMetadata::update(uint32_t tag, const double* data, size_t count) {
    return updateImpl(tag, TYPE_DOUBLE, data, count);
}
status_t CameraMetadata::update(uint32_t tag, const camera_metadata_rational_t* data, size_t count) {
    return updateImpl(tag, TYPE_RATIONAL, data, count);
}
status_t CameraMetadata::update(const camera_metadata_ro_entry_t& entry) {
    // The u8 member serves only as the address of the values; entry.type decides how many bytes
    // are copied.
    return updateImpl(entry.tag, entry.type, entry.data.u8, entry.count);
}

// A missing tag gives count 0 and null data, so callers must test count before reading. The data
// pointer looks into the entry's storage and must not be used after that entry is updated or
// erased.
camera_metadata_ro_entry_t CameraMetadata::find(uint32_t tag) const {
    camera_metadata_ro_entry_t out{};
    out.tag = tag;
    auto it = mEntries.find(tag);
    if (it == mEntries.end()) {
        out.data.u8 = nullptr;
        return out;
    }
    // A position in iteration order, which can change when other entries are added or erased.
    out.index = static_cast<size_t>(std::distance(mEntries.begin(), it));
    out.type = it->second.type;
    out.count = it->second.count;
    out.data.u8 = reinterpret_cast<const uint8_t*>(it->second.storage.data());
    return out;
}

status_t CameraMetadata::erase(uint32_t tag) {
    return mEntries.erase(tag) ? OK : NAME_NOT_FOUND;
}

// Returns a copy of the keys, so the caller may erase entries while walking the list.
std::vector<uint32_t> CameraMetadata::tags() const {
    std::vector<uint32_t> out;
    out.reserve(mEntries.size());
    for (const auto& kv : mEntries) out.push_back(kv.first);
    return out;
}

status_t CameraMetadata::append(const CameraMetadata& other) {
    // On a shared tag the other object's value wins; tags found only here stay.
    for (const auto& kv : other.mEntries) mEntries[kv.first] = kv.second;
    return OK;
}

bool CameraMetadata::operator==(const CameraMetadata& other) const {
    return mEntries == other.mEntries;
}

// Verbosity 0 prints the header line, 1 adds a line for each entry, and 2 or more adds the values.
void CameraMetadata::dump(int fd, int verbosity, int indentation) const {
    // A negative indentation counts as none; cast straight to size_t it would ask for a huge
    // string.
    const std::string indent(static_cast<size_t>(indentation > 0 ? indentation : 0), ' ');
    std::string out = indent + "Dumping camera metadata array: " + std::to_string(mEntries.size()) +
                      " entries\n";
    if (verbosity >= 1) {
        for (const auto& kv : mEntries) {
            const camera_metadata_ro_entry_t e = find(kv.first);
            char head[160];
            const char* name = tagName(kv.first);
            // The indentation goes in separately: it may be longer than the line buffer.
            if (name) {
                std::snprintf(head, sizeof(head), "  %s (%05x): %s[%zu]\n", name, kv.first, typeName(e.type),
                              e.count);
            } else {
                std::snprintf(head, sizeof(head), "  vendor.0x%08x (%08x): %s[%zu]\n", kv.first, kv.first,
                              typeName(e.type), e.count);
            }
            out += indent;
            out += head;
            if (verbosity >= 2) {
                out += indent + "    [";
                for (size_t i = 0; i < e.count; ++i) {
                    out += formatValue(e, i);
                    // Each value is followed by a space, so 1, 2 and 3 print as "[1 2 3 ]".
                    out += ' ';
                }
                out += "]\n";
            }
        }
    }
    writeAll(fd, out);
}

}  // namespace android
