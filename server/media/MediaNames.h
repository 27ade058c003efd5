#pragma once
// The camera's file names: IMG_NNNNNN.jpg for pictures, VID_NNNNNN.mp4 for
// recordings, one counter for both, at least six digits, never zero.
#include <cstdint>
#include <optional>
#include <string>

#include "MediaFolder.h"

namespace vrserver {

struct MediaName {
    MediaType type;
    uint64_t number;
};

// The name's type and number; nothing when it is not exactly of the pattern
// (so no '/', no '.', no other spelling of a number).
std::optional<MediaName> parseMediaName(const std::string& name);
std::string mediaName(MediaType type, uint64_t number);

// The largest number a name can carry.
constexpr uint64_t kMaxMediaNumber = 999999999;

}  // namespace vrserver
