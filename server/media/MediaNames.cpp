/*
 * Turns a media type and number into a file name and back; the parser formats its own result again
 * and compares, so the formatter alone decides which spelling is valid.
 */
#include "MediaNames.h"

#include <cstdio>

namespace vrserver {

namespace {

constexpr size_t kPrefix = 4;  // "IMG_" / "VID_"
constexpr size_t kSuffix = 4;  // ".jpg" / ".mp4"

}  // namespace

std::string mediaName(MediaType type, uint64_t number) {
    // The longest result is 4 + 20 + 4 characters for a full 64-bit number, 29 bytes with the
    // terminator.
    char buf[32];
    snprintf(buf, sizeof buf, "%s_%06llu.%s", type == MediaType::kImage ? "IMG" : "VID",
             static_cast<unsigned long long>(number), type == MediaType::kImage ? "jpg" : "mp4");
    return buf;
}

std::optional<MediaName> parseMediaName(const std::string& name) {
    // 14 to 17 characters, so six to nine digits: the suffix offsets below cannot wrap, and the
    // number stays within kMaxMediaNumber.
    if (name.size() < kPrefix + 6 + kSuffix || name.size() > kPrefix + 9 + kSuffix) return std::nullopt;
    MediaType type;
    if (name.compare(0, kPrefix, "IMG_") == 0 && name.compare(name.size() - kSuffix, kSuffix, ".jpg") == 0) {
        type = MediaType::kImage;
    } else if (name.compare(0, kPrefix, "VID_") == 0 && name.compare(name.size() - kSuffix, kSuffix, ".mp4") == 0) {
        type = MediaType::kVideo;
    } else {
        return std::nullopt;
    }
    uint64_t number = 0;
    for (size_t i = kPrefix; i < name.size() - kSuffix; ++i) {
        char c = name[i];
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    // One spelling per number: IMG_0000001.jpg is not IMG_000001.jpg.
    if (number == 0 || mediaName(type, number) != name) return std::nullopt;
    return MediaName{type, number};
}

}  // namespace vrserver
