#pragma once
// What an Annex-B access unit holds, as far as a decoder starting on it
// cares: parameter sets, and whether a fresh decoder can take it up (it
// carries parameter sets or an intra random access picture).
#include <cstddef>
#include <cstdint>

namespace vrserver {

struct AccessUnitKind {
    bool key = false;               // a decoder can start here
    bool parameterSetsOnly = false; // parameter sets and no picture (a codec configuration buffer)
};

// A buffer without any start code cannot be judged and counts as a key frame.
AccessUnitKind inspectAccessUnit(const uint8_t* data, size_t size, bool hevc);

}  // namespace vrserver
