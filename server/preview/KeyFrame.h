#pragma once
// Whether an Annex-B access unit starts a stream a fresh decoder can take up:
// it carries parameter sets or an intra random access picture.
#include <cstddef>
#include <cstdint>

namespace vrserver {

// A buffer without any start code cannot be judged and counts as a key frame.
bool isKeyAccessUnit(const uint8_t* data, size_t size, bool hevc);

}  // namespace vrserver
