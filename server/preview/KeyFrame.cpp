/*
 * Scans an Annex-B buffer for start codes and classifies each unit by its header byte until the
 * first picture, noting parameter sets on the way. If no picture turns up, the answer rests on
 * whether start codes and parameter sets were seen.
 */
#include "KeyFrame.h"

#include <cstring>

namespace vrserver {

namespace {

enum class Unit { kParameterSet, kKeyPicture, kOtherPicture, kOther };

Unit classify(uint8_t header, bool hevc) {
    if (hevc) {
        // The HEVC type sits in the six bits above the lowest one: 0x40 gives 32, a VPS.
        int type = (header >> 1) & 0x3f;
        if (type >= 32 && type <= 34) return Unit::kParameterSet;  // VPS, SPS, PPS
        if (type >= 16 && type <= 21) return Unit::kKeyPicture;    // BLA, IDR, CRA
        if (type <= 9) return Unit::kOtherPicture;
        return Unit::kOther;
    }
    int type = header & 0x1f;
    if (type == 7 || type == 8) return Unit::kParameterSet;  // SPS, PPS
    if (type == 5) return Unit::kKeyPicture;                 // IDR slice
    if (type >= 1 && type <= 4) return Unit::kOtherPicture;
    return Unit::kOther;
}

}  // namespace

AccessUnitKind inspectAccessUnit(const uint8_t* data, size_t size, bool hevc) {
    bool sawStartCode = false;
    bool sawParameterSet = false;
    AccessUnitKind kind;
    size_t i = 0;
    // Up to the first picture; what comes before it decides.
    while (i + 3 < size) {
        // Leaving the last byte out of the search guarantees that a header byte follows the 1 it
        // finds.
        const void* hit = memchr(data + i, 1, size - i - 1);
        if (!hit) break;
        size_t one = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        i = one + 1;
        if (one < 2 || data[one - 1] != 0 || data[one - 2] != 0) continue;
        sawStartCode = true;
        Unit unit = classify(data[one + 1], hevc);
        if (unit == Unit::kParameterSet) sawParameterSet = true;
        if (unit == Unit::kKeyPicture || unit == Unit::kOtherPicture) {
            // Parameter sets ahead of it make even a non-key picture a starting point.
            kind.key = sawParameterSet || unit == Unit::kKeyPicture;
            return kind;
        }
    }
    if (!sawStartCode) {
        kind.key = true;
    } else if (sawParameterSet) {
        kind.key = true;
        kind.parameterSetsOnly = true;
    }
    return kind;
}

}  // namespace vrserver
