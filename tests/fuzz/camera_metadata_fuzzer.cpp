// CameraMetadata under a script of operations read from the input, checked
// against a plain map of what each entry must hold.
#include <camera/CameraMetadata.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "FuzzInput.h"

namespace {

using android::CameraMetadata;
using android::status_t;

// What one tag must hold. The value is kept as raw bytes, count times the element size, so two
// entries compare bit for bit and a NaN float equals its own copy.
struct Expected {
    uint8_t type;
    size_t count;
    std::vector<uint8_t> bytes;
    bool operator==(const Expected& o) const { return type == o.type && count == o.count && bytes == o.bytes; }
};
using Model = std::map<uint32_t, Expected>;

// A few public tags of each declared type, vendor tags and others.
constexpr uint32_t kTags[] = {
    ANDROID_CONTROL_AWB_MODE,          ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, ANDROID_LENS_APERTURE,
    ANDROID_SENSOR_TIMESTAMP,          ANDROID_CONTROL_AE_COMPENSATION_STEP,     ANDROID_SCALER_CROP_REGION,
    0x80060000u,                       0x80060001u,                              0x00000000u,
    0xFFFFFFFFu,
};

// The first 200 byte values pick evenly among the ten tags of the table, for instance 57 % 10
// gives index 7. That makes updates, erases and copies often hit the same tag. The other 56 values
// read any 32-bit tag.
uint32_t pickTag(fuzz::FuzzInput& in) {
    const uint8_t b = in.byte();
    if (b < 200) return kTags[b % (sizeof(kTags) / sizeof(kTags[0]))];
    return in.take<uint32_t>();
}

// The buffer is made of 64-bit words so that the pointer is aligned for every element type it is
// cast to. The count may be far larger than the buffer when the caller expects a refusal.
status_t updateTyped(CameraMetadata& m, uint32_t tag, uint8_t type, const std::vector<uint64_t>& buf, size_t count) {
    const void* p = buf.data();
    switch (type) {
        case TYPE_BYTE: return m.update(tag, static_cast<const uint8_t*>(p), count);
        case TYPE_INT32: return m.update(tag, static_cast<const int32_t*>(p), count);
        case TYPE_FLOAT: return m.update(tag, static_cast<const float*>(p), count);
        case TYPE_INT64: return m.update(tag, static_cast<const int64_t*>(p), count);
        case TYPE_DOUBLE: return m.update(tag, static_cast<const double*>(p), count);
        case TYPE_RATIONAL: return m.update(tag, static_cast<const camera_metadata_rational_t*>(p), count);
        default: {
            // Any other type only through an entry record.
            camera_metadata_ro_entry_t e{};
            e.tag = tag;
            e.type = type;
            e.count = count;
            e.data.u8 = static_cast<const uint8_t*>(p);
            return m.update(e);
        }
    }
}

// The rule the update results are held to: a type with no element size is refused, a tag with a
// declared type takes that type alone, and a tag without one (negative) takes any known type.
bool typeAllowed(uint32_t tag, uint8_t type) {
    if (CameraMetadata::typeSize(type) == 0) return false;
    const int declared = CameraMetadata::tagType(tag);
    return declared < 0 || declared == type;
}

// The model is an ordered map, so its keys come out ascending and tags() must list them in that
// same order.
void checkAgainst(const CameraMetadata& m, const Model& model) {
    FUZZ_CHECK(m.entryCount() == model.size());
    std::vector<uint32_t> tags;
    for (const auto& kv : model) tags.push_back(kv.first);
    FUZZ_CHECK(m.tags() == tags);
    for (const auto& kv : model) {
        const camera_metadata_ro_entry_t e = m.find(kv.first);
        FUZZ_CHECK(e.tag == kv.first);
        FUZZ_CHECK(e.type == kv.second.type);
        FUZZ_CHECK(e.count == kv.second.count);
        const size_t n = e.count * CameraMetadata::typeSize(e.type);
        FUZZ_CHECK(n == kv.second.bytes.size());
        // An entry of no elements may have a null data pointer, so the size is tested first.
        FUZZ_CHECK(n == 0 || (e.data.u8 != nullptr && std::memcmp(e.data.u8, kv.second.bytes.data(), n) == 0));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Opened once per process and kept for all later inputs.
    static const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    fuzz::FuzzInput in(data, size);
    CameraMetadata m;
    CameraMetadata other;
    Model model, otherModel;
    // The step limit bounds one run. Without the empty() test a used-up input would read as zeros
    // and repeat case 0.
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        switch (in.below(8)) {
            case 0: {  // update with an element type, valid or not
                const uint32_t tag = pickTag(in);
                // Gives 0 to 8, so types without a case of their own in updateTyped come up too.
                const uint8_t type = in.byte() % 9;
                const std::vector<uint8_t> raw = in.bytes(64);
                const size_t elem = CameraMetadata::typeSize(type);
                // The count: what the bytes hold, or one whose size does not fit (refused unread).
                size_t count = elem ? raw.size() / elem : raw.size();
                // One-byte elements are left out because SIZE_MAX / 1 + 1 would wrap to 0, a valid
                // count.
                const bool uncountable = elem > 1 && in.byte() == 0xFF;
                // The smallest count whose byte size overflows, plus up to 255. With 8-byte
                // elements and a 64-bit size_t it is 2^61, and times 8 that wraps to 0.
                if (uncountable) count = SIZE_MAX / elem + 1 + in.byte();
                // Rounded up to whole words plus one spare, so data() is not null even for no
                // bytes; 9 bytes give 3 words.
                std::vector<uint64_t> buf((raw.size() + 7) / 8 + 1, 0);
                if (!raw.empty()) std::memcpy(buf.data(), raw.data(), raw.size());
                const status_t s = updateTyped(m, tag, type, buf, count);
                if (typeAllowed(tag, type) && !uncountable) {
                    FUZZ_CHECK(s == android::OK);
                    const uint8_t* p = reinterpret_cast<const uint8_t*>(buf.data());
                    // Bytes that do not fill an element are dropped: 10 bytes of a 4-byte type
                    // give a count of 2 and 8 bytes. A count of 0 is still stored as an entry.
                    model[tag] = Expected{type, count, std::vector<uint8_t>(p, p + count * elem)};
                } else {
                    FUZZ_CHECK(s == android::BAD_VALUE);
                }
                break;
            }
            case 1: {
                const uint32_t tag = pickTag(in);
                const status_t s = m.erase(tag);
                FUZZ_CHECK((s == android::OK) == (model.erase(tag) == 1));
                break;
            }
            case 2: {  // copy an entry found into the other set
                const uint32_t tag = pickTag(in);
                const camera_metadata_ro_entry_t e = m.find(tag);
                // Skips missing and empty entries alike, so model.at() finds its tag.
                if (e.count > 0) {
                    FUZZ_CHECK(other.update(e) == android::OK);
                    otherModel[tag] = model.at(tag);
                }
                break;
            }
            case 3:
                FUZZ_CHECK(m.append(other) == android::OK);
                for (const auto& kv : otherModel) model[kv.first] = kv.second;
                break;
            // Set and model must be swapped together. This is how the second set gets to hold more
            // than copied entries.
            case 4: std::swap(m, other); std::swap(model, otherModel); break;
            case 5: {
                const CameraMetadata copy = m;
                FUZZ_CHECK(copy == m);
                FUZZ_CHECK((m == other) == (model == otherModel));
                break;
            }
            case 6: m.dump(devNull, in.byte() % 4, in.byte() % 16); break;
            case 7: m.clear(); model.clear(); break;
        }
        checkAgainst(m, model);
        // Both sets are checked after every step, so a refused update must leave its set as it
        // was, and work on one must not show in the other.
        checkAgainst(other, otherModel);
    }
    return 0;
}
