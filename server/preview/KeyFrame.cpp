#include "KeyFrame.h"

#include <cstring>

namespace vrserver {

namespace {

// 1 key, 0 not key, -1 this unit says nothing (SEI, AUD, ...).
int classify(uint8_t header, bool hevc) {
    if (hevc) {
        int type = (header >> 1) & 0x3f;
        if (type >= 32 && type <= 34) return 1;  // VPS, SPS, PPS
        if (type >= 16 && type <= 21) return 1;  // BLA, IDR, CRA
        if (type <= 9) return 0;                 // other slices
        return -1;
    }
    int type = header & 0x1f;
    if (type == 5 || type == 7 || type == 8) return 1;  // IDR slice, SPS, PPS
    if (type >= 1 && type <= 4) return 0;               // other slices
    return -1;
}

}  // namespace

bool isKeyAccessUnit(const uint8_t* data, size_t size, bool hevc) {
    bool sawStartCode = false;
    size_t i = 0;
    while (i + 3 < size) {
        const void* hit = memchr(data + i, 1, size - i - 1);
        if (!hit) break;
        size_t one = static_cast<const uint8_t*>(hit) - data;
        i = one + 1;
        if (one < 2 || data[one - 1] != 0 || data[one - 2] != 0) continue;
        sawStartCode = true;
        if (one + 1 >= size) break;
        int verdict = classify(data[one + 1], hevc);
        if (verdict >= 0) return verdict == 1;
    }
    return !sawStartCode;
}

}  // namespace vrserver
