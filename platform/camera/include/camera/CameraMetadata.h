#pragma once
// A camera parameter set or frame result: typed entries keyed by 32-bit tags.
#include <camera/CameraMetadataTags.h>
#include <utils/Errors.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

enum {
    TYPE_BYTE = 0,
    TYPE_INT32 = 1,
    TYPE_FLOAT = 2,
    TYPE_INT64 = 3,
    TYPE_DOUBLE = 4,
    TYPE_RATIONAL = 5,
    NUM_TYPES
};

typedef struct camera_metadata_rational {
    int32_t numerator;
    int32_t denominator;
} camera_metadata_rational_t;

// A view of one entry. The pointers stay valid until the set is changed.
// A tag that is not present gives count 0 and null data.
typedef struct camera_metadata_ro_entry {
    size_t index;
    uint32_t tag;
    uint8_t type;
    size_t count;
    union {
        const uint8_t* u8;
        const int32_t* i32;
        const float* f;
        const int64_t* i64;
        const double* d;
        const camera_metadata_rational_t* r;
    } data;
} camera_metadata_ro_entry_t;

namespace android {

class CameraMetadata {
public:
    CameraMetadata() = default;
    CameraMetadata(const CameraMetadata&) = default;
    CameraMetadata(CameraMetadata&&) noexcept = default;
    CameraMetadata& operator=(const CameraMetadata&) = default;
    CameraMetadata& operator=(CameraMetadata&&) noexcept = default;
    ~CameraMetadata() = default;

    // Each update replaces the whole entry. A known public tag only takes
    // the element type it is declared with (BAD_VALUE otherwise); vendor and
    // other tags take any type. An entry of another element type than those
    // above, or one whose size cannot be counted, is refused (BAD_VALUE).
    status_t update(uint32_t tag, const uint8_t* data, size_t count);
    status_t update(uint32_t tag, const int32_t* data, size_t count);
    status_t update(uint32_t tag, const float* data, size_t count);
    status_t update(uint32_t tag, const int64_t* data, size_t count);
    status_t update(uint32_t tag, const double* data, size_t count);
    status_t update(uint32_t tag, const camera_metadata_rational_t* data, size_t count);
    template <typename T>
    status_t update(uint32_t tag, const std::vector<T>& values) { return update(tag, values.data(), values.size()); }
    status_t update(const camera_metadata_ro_entry_t& entry);

    camera_metadata_ro_entry_t find(uint32_t tag) const;
    bool exists(uint32_t tag) const { return mEntries.count(tag) != 0; }
    status_t erase(uint32_t tag);
    void clear() { mEntries.clear(); }
    bool isEmpty() const { return mEntries.empty(); }
    size_t entryCount() const { return mEntries.size(); }
    // The tags present, in ascending order.
    std::vector<uint32_t> tags() const;
    // Adds every entry of `other`, replacing entries of the same tag.
    status_t append(const CameraMetadata& other);

    // Writes a text description of every entry to `fd`. Verbosity 0 gives
    // the entry count only, 1 adds one line per entry, 2 and above also the
    // values; each line is indented by `indentation` spaces.
    void dump(int fd, int verbosity = 1, int indentation = 0) const;

    bool operator==(const CameraMetadata& other) const;
    bool operator!=(const CameraMetadata& other) const { return !(*this == other); }

    // The declared element type of a public tag, or -1 (vendor and unknown tags).
    static int tagType(uint32_t tag);
    // "android.control.awbMode" for a public tag, or null.
    static const char* tagName(uint32_t tag);
    static size_t typeSize(uint8_t type);

private:
    struct Entry {
        uint8_t type = TYPE_BYTE;
        size_t count = 0;
        std::vector<uint64_t> storage;  // 8-byte aligned payload
        bool operator==(const Entry& o) const { return type == o.type && count == o.count && storage == o.storage; }
    };
    status_t updateImpl(uint32_t tag, uint8_t type, const void* data, size_t count);

    std::map<uint32_t, Entry> mEntries;
};

}  // namespace android
