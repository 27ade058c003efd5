/*
 * Splits a start-code stream into NAL unit spans, builds the decoder configuration record from the
 * first SPS and PPS among them, and writes units out again behind 4-byte big-endian lengths. The
 * spans point into the caller's buffer and copy nothing, so that buffer must stay in place and
 * unchanged while they are used. The record announces 4-byte lengths, so it has to change together
 * with the two length-prefix functions. lengthPrefixedSize() comes first, because
 * writeLengthPrefixed() does not check the room at its output pointer.
 */
#include "AvcFormat.h"

#include <cstring>

namespace vrcam {
namespace {

constexpr uint8_t kNalSps = 7, kNalPps = 8;

// Exp-Golomb reading of an SPS's first fields (emulation prevention
// removed first).
class BitReader {
public:
    explicit BitReader(std::vector<uint8_t> bytes) : mBytes(std::move(bytes)) {}
    bool bit(uint32_t* b) {
        if (mAt >= mBytes.size() * 8) return false;
        *b = (mBytes[mAt / 8] >> (7 - mAt % 8)) & 1;
        ++mAt;
        return true;
    }
    bool bits(int n, uint32_t* v) {
        *v = 0;
        for (int i = 0; i < n; ++i) {
            uint32_t b = 0;
            if (!bit(&b)) return false;
            *v = (*v << 1) | b;
        }
        return true;
    }
    // Counts the zero bits before the first 1, then reads as many bits again: 00101 has two zeros
    // and a rest of 01, which gives 4 - 1 + 1 = 4. More than 31 zeros is refused, which keeps the
    // shift within 32 bits.
    bool ue(uint32_t* v) {
        int zeros = 0;
        for (uint32_t b = 0;; ++zeros) {
            if (!bit(&b) || zeros > 31) return false;
            if (b == 1) break;
        }
        uint32_t rest = 0;
        if (!bits(zeros, &rest)) return false;
        *v = (1u << zeros) - 1 + rest;
        return true;
    }

private:
    std::vector<uint8_t> mBytes;
    size_t mAt = 0;
};

// Drops the 3 from a 0 0 3 sequence. The zero count restarts there, so 0 0 3 0 0 3 loses both of
// its 3s and keeps all four zeros.
std::vector<uint8_t> unescaped(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        out.push_back(data[i]);
    }
    return out;
}

// Profiles whose SPS carries chroma_format_idc and bit depths.
bool hasChromaFormat(uint32_t profile) {
    for (uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
        if (profile == p) return true;
    }
    return false;
}

// Profiles whose configuration record carries the chroma format and bit
// depths.
bool recordHasChromaFormat(uint32_t profile) { return profile == 100 || profile == 110 || profile == 122 || profile == 144; }

void put16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

void findNalUnits(const uint8_t* data, size_t size, std::vector<NalSpan>* out) {
    const uint8_t* end = data + size;
    const uint8_t* unit = nullptr;
    // Each 0x01 found is a start code when two zero bytes come before it.
    for (const uint8_t* p = size >= 3 ? data + 2 : end; p < end;) {
        // The search starts at the third byte, so the two bytes before a match are inside the
        // buffer.
        const auto* one = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<size_t>(end - p)));
        if (!one) break;
        if (one[-1] == 0 && one[-2] == 0) {
            if (unit) {
                const uint8_t* unitEnd = one - 2;
                if (unitEnd > unit && unitEnd[-1] == 0) --unitEnd;  // a four-byte start code
                // Back-to-back start codes leave nothing between them and give no span. Callers
                // can therefore read the first byte of a unit without checking its size.
                if (unitEnd > unit) out->push_back({unit, static_cast<size_t>(unitEnd - unit)});
            }
            unit = one + 1;
        }
        p = one + 1;
    }
    if (unit && unit < end) out->push_back({unit, static_cast<size_t>(end - unit)});
}

std::vector<uint8_t> avcDecoderConfiguration(const std::vector<uint8_t>& annexB) {
    std::vector<NalSpan> units;
    findNalUnits(annexB.data(), annexB.size(), &units);
    const NalSpan* sps = nullptr;
    const NalSpan* pps = nullptr;
    for (const NalSpan& u : units) {
        if ((u.data[0] & 0x1f) == kNalSps && !sps) sps = &u;
        if ((u.data[0] & 0x1f) == kNalPps && !pps) pps = &u;
    }
    // The header, profile, flags and level take four bytes, and the record stores both sizes in 16
    // bits.
    if (!sps || !pps || sps->size < 4 || sps->size > 0xffff || pps->size > 0xffff) return {};
    const uint32_t profile = sps->data[1];
    uint32_t chroma = 1, lumaDepth = 0, chromaDepth = 0;
    if (hasChromaFormat(profile)) {
        BitReader r(unescaped(sps->data + 4, sps->size - 4));  // after the header, profile, flags and level
        uint32_t id = 0, separate = 0;
        // The order of these reads is the order of the fields in the SPS, and the separate-planes
        // flag is there only when chroma is 3. Depths are stored less 8, so 2 means 10 bits, and
        // the limit of 6 fits the record's three-bit fields.
        if (!r.ue(&id) || !r.ue(&chroma) || chroma > 3 || (chroma == 3 && !r.bit(&separate)) || !r.ue(&lumaDepth) ||
            !r.ue(&chromaDepth) || lumaDepth > 6 || chromaDepth > 6) {
            return {};
        }
    }
    // In 0xe1 the low five bits say that one SPS follows; the bits above them are reserved and
    // set.
    std::vector<uint8_t> record{1, sps->data[1], sps->data[2], sps->data[3], 0xff /* 4-byte lengths */, 0xe1};
    put16(record, sps->size);
    record.insert(record.end(), sps->data, sps->data + sps->size);
    record.push_back(1);
    put16(record, pps->size);
    record.insert(record.end(), pps->data, pps->data + pps->size);
    if (recordHasChromaFormat(profile)) {
        // Reserved bits are set above the value: a chroma of 1 is written as 0xfd.
        record.push_back(static_cast<uint8_t>(0xfc | chroma));
        record.push_back(static_cast<uint8_t>(0xf8 | lumaDepth));
        record.push_back(static_cast<uint8_t>(0xf8 | chromaDepth));
        record.push_back(0);  // no SPS extensions
    }
    return record;
}

size_t lengthPrefixedSize(const std::vector<NalSpan>& units) {
    size_t total = 0;
    for (const NalSpan& u : units) total += 4 + u.size;
    return total;
}

void writeLengthPrefixed(const std::vector<NalSpan>& units, uint8_t* out) {
    for (const NalSpan& u : units) {
        const auto n = static_cast<uint32_t>(u.size);
        out[0] = static_cast<uint8_t>(n >> 24);
        out[1] = static_cast<uint8_t>(n >> 16);
        out[2] = static_cast<uint8_t>(n >> 8);
        out[3] = static_cast<uint8_t>(n);
        std::memcpy(out + 4, u.data, u.size);
        out += 4 + u.size;
    }
}

}  // namespace vrcam
