/*
 * Stores small plain records as raw bytes, grouped by a 32-bit tag and ordered by index within the
 * tag. Update compares the record's own tag with the requested one and copies the bytes in; Fetch
 * copies them out again into a record of the same size. The container owns its copies, so a
 * caller's record need not outlive the call. The lock flag makes Update refuse changes and is no
 * guard between threads.
 */
#pragma once
// Tagged extra entries of a video track. Every entry record starts with its
// own tag; entries of one tag are numbered 0, 1, 2, ... without gaps.
#include <log/log.h>
#include <utils/Errors.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <type_traits>
#include <vector>

namespace qmmf {
namespace recorder {

enum VideoExtraParamTags : uint32_t {
    kSourceSurfaceDesc = 0x10000,
    kSurfaceCrop = 0x10001,
    kVideoWaitAECMode = 0x10004,
};

struct SourceSurfaceDesc {
    uint32_t tag = kSourceSurfaceDesc;
    uint32_t camera_id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t reserved = 0;
};

struct SurfaceCrop {
    uint32_t tag = kSurfaceCrop;
    uint32_t camera_id = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct VideoWaitAECMode {
    uint32_t tag = kVideoWaitAECMode;
    bool enable = false;
};

class VideoTrackExtraParam {
public:
    VideoTrackExtraParam() = default;

    template <typename T>
    android::status_t Update(uint32_t tag, const T& entry, uint32_t index) {
        static_assert(std::is_trivially_copyable<T>::value, "entry records are plain data");
        static_assert(sizeof(T) >= sizeof(uint32_t), "entry records start with their tag");
        uint32_t ownTag;
        // The tag is read from the record's first four bytes, so T needs no common base class. A
        // SurfaceCrop passed with tag 0x10000 carries 0x10001 and is refused before the container
        // is touched.
        std::memcpy(&ownTag, &entry, sizeof(ownTag));
        if (ownTag != tag) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: This data does not belong to tag %d!",
                                __PRETTY_FUNCTION__, static_cast<int>(tag));
            return android::BAD_VALUE;
        }
        android::status_t ret = android::OK;
        if (mLocked) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: Can't add tag entry to a locked Container!",
                                __PRETTY_FUNCTION__);
            ret = -1;
        } else {
            // Indexing the map creates an empty list for a new tag. The refused-index branch below
            // has to erase it again, or Empty and Tags would report a tag that has no entries.
            std::vector<Bytes>& entries = mEntries[tag];
            const auto* raw = reinterpret_cast<const uint8_t*>(&entry);
            if (index < entries.size()) {
                entries[index].assign(raw, raw + sizeof(T));
                return android::OK;
            }
            // With two entries stored, index 0 or 1 overwrites, 2 appends and 3 is refused.
            if (index != entries.size()) {
                if (entries.empty()) mEntries.erase(tag);
                __android_log_print(ANDROID_LOG_ERROR, nullptr,
                                    "%s: Invalid entry number! Entries must be subsequent!", __PRETTY_FUNCTION__);
                ret = android::BAD_VALUE;
            } else {
                entries.emplace_back(raw, raw + sizeof(T));
                return android::OK;
            }
        }
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "%s: Failed to fill data entry!", __PRETTY_FUNCTION__);
        return ret;
    }

    // Copies entry `index` of `tag` into `entry`; NAME_NOT_FOUND when absent,
    // BAD_VALUE when the stored record has another size.
    template <typename T>
    android::status_t Fetch(uint32_t tag, T& entry, uint32_t index) const {
        auto it = mEntries.find(tag);
        if (it == mEntries.end() || index >= it->second.size()) return android::NAME_NOT_FOUND;
        // The stored bytes carry no C++ type, so the size is compared before the copy; `entry`
        // stays untouched on both failures.
        if (it->second[index].size() != sizeof(T)) return android::BAD_VALUE;
        std::memcpy(&entry, it->second[index].data(), sizeof(T));
        return android::OK;
    }

    // Number of entries of `tag`.
    uint32_t Size(uint32_t tag) const {
        auto it = mEntries.find(tag);
        return it == mEntries.end() ? 0 : static_cast<uint32_t>(it->second.size());
    }
    bool Empty() const { return mEntries.empty(); }
    // Tags come out in ascending order, because the map is sorted by key.
    std::vector<uint32_t> Tags() const {
        std::vector<uint32_t> out;
        for (const auto& kv : mEntries) out.push_back(kv.first);
        return out;
    }

    void Lock() { mLocked = true; }
    void Unlock() { mLocked = false; }
    bool IsLocked() const { return mLocked; }

    // Compares tags, entry order and raw bytes; the lock state does not count.
    bool operator==(const VideoTrackExtraParam& o) const { return mEntries == o.mEntries; }

private:
    using Bytes = std::vector<uint8_t>;
    std::map<uint32_t, std::vector<Bytes>> mEntries;
    bool mLocked = false;
};

}  // namespace recorder
}  // namespace qmmf
