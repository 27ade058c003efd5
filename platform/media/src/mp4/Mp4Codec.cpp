/*
 * Turns encoder output into what an MP4 track stores: NAL unit boundaries are found, parameter
 * sets collected and packed into decoder records, and AAC configurations read and written. The
 * scanning functions serve forEachNal and toLengthPrefixed, which ask annexBStartCodeLength first
 * and isLengthPrefixed second. ParameterSets::add filters and deduplicates, and the build
 * functions then describe the stream from the first SPS held. They parse it with BitReader, which
 * remembers an overrun instead of stopping, so a parser reads straight through and checks ok()
 * once before it relies on the values.
 */
#include "Mp4Codec.h"

#include <algorithm>

namespace android {
namespace mp4 {

size_t annexBStartCodeLength(const uint8_t* d, size_t n) {
    size_t i = 0;
    while (i < n && d[i] == 0) ++i;
    // 00 00 00 01 gives i = 3 and a length of 4. A single zero before the 1, or zeros up to the
    // end of the buffer, is no start code.
    if (i >= 2 && i < n && d[i] == 1) return i + 1;
    return 0;
}

namespace {

// 64 positions at a time: a block holding no two zero bytes in a row holds
// no start code. Written for the compiler to vectorise: the smallest OR of
// neighbouring bytes is 0 only where two zero bytes meet. Reads p[64].
constexpr size_t kScanBlock = 64;
// Only a hint: 00 00 05 also makes it true, so the caller must still test each position. The byte
// past the block is read so that a zero pair across the block border is not missed.
inline bool blockMayHoldStartCode(const uint8_t* p) {
    uint8_t least = 0xff;
    for (size_t k = 0; k < kScanBlock; ++k) {
        const uint8_t v = uint8_t(p[k] | p[k + 1]);
        least = v < least ? v : least;
    }
    return least == 0;
}

// The caller guarantees that i + 2 is inside the buffer.
inline bool startCodeAt(const uint8_t* d, size_t i) { return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1; }

// The scan of findStartCode; with `out`, the bytes before the start code
// (or the end) are copied there, block by block while they are in the cache.
size_t scanForStartCode(const uint8_t* d, size_t from, size_t to, size_t n, uint8_t* out) {
    // Only positions whose three bytes lie in the buffer can begin one.
    const size_t last = n < 3 ? 0 : std::min(to, n - 2);
    // `last` is exclusive: with n = 10 and to = 10 it is 8, so the last position tried is 7, which
    // reads bytes 7 to 9. It also keeps the extra byte read by blockMayHoldStartCode, at most d[n
    // - 2], inside the buffer.
    size_t i = from;
    // `to` doubles as "not found"; a real hit lies below `last` and so below `to`.
    size_t found = to;
    while (i + kScanBlock <= last) {
        if (blockMayHoldStartCode(d + i)) {
            const size_t blockEnd = i + kScanBlock;
            size_t j = i;
            while (j < blockEnd && !startCodeAt(d, j)) ++j;
            if (j < blockEnd) {
                // `i` stays at the start of this block, which has not been copied yet; the copy at
                // the end takes the part before the hit.
                found = j;
                break;
            }
        }
        if (out != nullptr) std::memcpy(out + (i - from), d + i, kScanBlock);
        i += kScanBlock;
    }
    // The remaining positions, fewer than a block, are tried one by one unless the loop above
    // ended on a hit.
    if (found == to) {
        size_t j = i;
        while (j < last && !startCodeAt(d, j)) ++j;
        if (j < last) found = j;
    }
    // [from, i) is copied already.
    if (out != nullptr) {
        // Copying goes up to `found` and not to `last`, because the final two bytes cannot begin a
        // start code but still belong to the output.
        const size_t copyEnd = found < n ? found : n;
        if (copyEnd > i) std::memcpy(out + (i - from), d + i, copyEnd - i);
    }
    return found;
}

}  // namespace

size_t findStartCode(const uint8_t* d, size_t from, size_t to, size_t n) {
    return scanForStartCode(d, from, to, n, nullptr);
}

size_t copyToStartCode(const uint8_t* d, size_t from, size_t n, uint8_t* out) {
    return scanForStartCode(d, from, n, n, out);
}

bool isLengthPrefixed(const uint8_t* d, size_t n) {
    size_t pos = 0;
    // Five bytes are the least a unit takes: its length and one byte of NAL header.
    if (n < 5) return false;
    while (pos < n) {
        if (n - pos < 5) return false;
        const size_t len = (size_t(d[pos]) << 24) | (size_t(d[pos + 1]) << 16) | (size_t(d[pos + 2]) << 8) |
                           size_t(d[pos + 3]);
        // Compared by subtraction, so that a huge length cannot wrap around; n - pos is at least 5
        // here. A zero length rejects the whole buffer.
        if (len == 0 || len > n - pos - 4) return false;
        if (d[pos + 4] & 0x80) return false;  // forbidden_zero_bit
        pos += 4 + len;
    }
    return pos == n;
}

// ---- BitReader ---------------------------------------------------------------

BitReader::BitReader(const uint8_t* data, size_t len, size_t headerBytes, bool nalPayload) {
    mRbsp.reserve(len);
    int zeros = 0;
    // A header longer than the data leaves no payload, and the first read then reports an overrun.
    for (size_t i = std::min(headerBytes, len); i < len; ++i) {
        const uint8_t b = data[i];
        // 00 00 03 01 becomes 00 00 01. The count restarts after the dropped byte, so 00 00 03 00
        // 00 03 loses both of its 03 bytes.
        if (nalPayload && zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        mRbsp.push_back(b);
    }
}

uint32_t BitReader::bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        // Reading past the end gives 0 for the whole field, not the bits read so far, and the
        // overrun mark stays set for good.
        if (mPos >= mRbsp.size() * 8) {
            mOverrun = true;
            return 0;
        }
        // Most significant bit first: position 10 is byte 1, shifted right by 5.
        v = (v << 1) | ((mRbsp[mPos / 8] >> (7 - mPos % 8)) & 1);
        ++mPos;
    }
    return v;
}

uint32_t BitReader::ue() {
    int zeros = 0;
    while (bits(1) == 0) {
        // bits() returns 0 past the end, so without the ok() test this loop would run on there.
        // The limit of 31 keeps the shift below within 32 bits.
        if (!ok() || ++zeros > 31) {
            mOverrun = true;
            return 0;
        }
    }
    if (zeros == 0) return 0;
    // For 00101 there are two zeros, then bits(2) reads 01, which gives 3 + 1 = 4.
    return ((1u << zeros) - 1) + bits(zeros);
}

void BitReader::skip(size_t n) {
    mPos += n;
    // Landing exactly on the end is no overrun; only the next read would be.
    if (mPos > mRbsp.size() * 8) mOverrun = true;
}

// ---- Parameter sets ------------------------------------------------------------

bool isParameterSet(bool hevc, const uint8_t* nal) {
    const int type = hevc ? hevcNalType(nal) : avcNalType(nal);
    return hevc ? (type == kHevcNalVps || type == kHevcNalSps || type == kHevcNalPps)
                : (type == kAvcNalSps || type == kAvcNalPps || type == kAvcNalSpsExt);
}

bool parameterSetTooShort(bool hevc, const uint8_t* nal, size_t len) {
    // Comes before the type is looked at, so that empty input is never read. Two bytes are also
    // the whole HEVC NAL header.
    if (len < 2) return true;
    // H.264: NAL header, profile, constraint flags, level. HEVC: the 2-byte
    // NAL header, one byte of ids and the 12 bytes of the general profile,
    // tier and level.
    if (hevc) return hevcNalType(nal) == kHevcNalSps && len < 15;
    return avcNalType(nal) == kAvcNalSps && len < 4;
}

bool ParameterSets::add(bool hevc, const uint8_t* nal, size_t len) {
    // False stands for several outcomes: too short, too long, not a parameter set, or already
    // held.
    if (len < 2 || parameterSetTooShort(hevc, nal, len)) return false;
    std::vector<Bytes>* list = nullptr;
    if (hevc) {
        switch (hevcNalType(nal)) {
            case kHevcNalVps: list = &vps; break;
            case kHevcNalSps: list = &sps; break;
            case kHevcNalPps: list = &pps; break;
            default: return false;
        }
    } else {
        switch (avcNalType(nal)) {
            case kAvcNalSps: list = &sps; break;
            case kAvcNalPps: list = &pps; break;
            case kAvcNalSpsExt: list = &spsExt; break;
            default: return false;
        }
    }
    if (len > 0xffff) return false;  // does not fit the 16-bit length of the record
    Bytes b(nal, nal + len);
    // Compared byte for byte: a set that reuses an id with other contents becomes a further entry,
    // and the first one stays in front, where the build functions look.
    if (std::find(list->begin(), list->end(), b) != list->end()) return false;
    list->push_back(std::move(b));
    return true;
}

namespace {

void put16(Bytes& out, size_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void putNals(Bytes& out, const std::vector<Bytes>& nals) {
    for (const Bytes& n : nals) {
        // The 16 bits suffice because add() refuses anything longer than 0xffff.
        put16(out, n.size());
        out.insert(out.end(), n.begin(), n.end());
    }
}

// Profiles whose SPS carries the chroma format and bit depths right after its id. For others those
// bits mean something else and must not be parsed as such.
bool avcHasChromaInfo(int profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

}  // namespace

Bytes buildAvcC(const ParameterSets& ps) {
    Bytes out;
    if (!ps.complete(false)) return out;
    const Bytes& sps = ps.sps.front();
    if (sps.size() < 4) return out;
    const int profile = sps[1];

    // 4:2:0 with 8 bits, kept when the profile has no such fields or they cannot be read.
    int chromaFormat = 1, bitDepthLuma = 8, bitDepthChroma = 8;
    if (avcHasChromaInfo(profile)) {
        BitReader br(sps.data(), sps.size(), 4);  // after NAL header, profile, flags, level
        br.ue();                                  // seq_parameter_set_id
        const uint32_t cf = br.ue();
        if (cf == 3) br.bits(1);                  // separate_colour_plane_flag
        const uint32_t bl = br.ue();
        const uint32_t bc = br.ue();
        // All three values are taken or none, so a damaged SPS cannot leave a mixture.
        if (br.ok() && cf <= 3 && bl <= 6 && bc <= 6) {
            chromaFormat = int(cf);
            bitDepthLuma = int(bl) + 8;
            bitDepthChroma = int(bc) + 8;
        }
    }

    // The SPS count has 5 bits in the record and the PPS count 8; sets beyond 31 and 255 are left
    // out.
    const size_t nSps = std::min<size_t>(ps.sps.size(), 31);
    const size_t nPps = std::min<size_t>(ps.pps.size(), 255);
    out.push_back(1);          // configurationVersion
    out.push_back(sps[1]);     // AVCProfileIndication
    out.push_back(sps[2]);     // profile_compatibility
    out.push_back(sps[3]);     // AVCLevelIndication
    // Must agree with the 4-byte prefixes that toLengthPrefixed writes.
    out.push_back(0xfc | 3);   // lengthSizeMinusOne: 4-byte lengths
    out.push_back(uint8_t(0xe0 | nSps));
    putNals(out, std::vector<Bytes>(ps.sps.begin(), ps.sps.begin() + nSps));
    out.push_back(uint8_t(nPps));
    putNals(out, std::vector<Bytes>(ps.pps.begin(), ps.pps.begin() + nPps));
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        const size_t nExt = std::min<size_t>(ps.spsExt.size(), 255);
        out.push_back(uint8_t(0xfc | chromaFormat));
        out.push_back(uint8_t(0xf8 | (bitDepthLuma - 8)));
        out.push_back(uint8_t(0xf8 | (bitDepthChroma - 8)));
        out.push_back(uint8_t(nExt));
        putNals(out, std::vector<Bytes>(ps.spsExt.begin(), ps.spsExt.begin() + nExt));
    }
    return out;
}

Bytes buildHvcC(const ParameterSets& ps) {
    Bytes out;
    if (!ps.complete(true)) return out;
    const Bytes& sps = ps.sps.front();

    // profile_tier_level of the SPS, then the fields up to the bit depths.
    BitReader br(sps.data(), sps.size(), 2);
    br.bits(4);  // sps_video_parameter_set_id
    const uint32_t maxSubLayersMinus1 = br.bits(3);
    const uint32_t temporalIdNesting = br.bits(1);
    const uint32_t profileSpaceTierProfile = br.bits(8);
    const uint32_t compatFlags = br.bits(32);
    const uint32_t constraintHi = br.bits(16);
    const uint32_t constraintLo = br.bits(32);
    const uint32_t levelIdc = br.bits(8);
    uint32_t subProfilePresent = 0, subLevelPresent = 0;
    // The presence flags of all sub-layers come first, in pairs; the data they announce follows
    // after the padding.
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        subProfilePresent |= br.bits(1) << i;
        subLevelPresent |= br.bits(1) << i;
    }
    if (maxSubLayersMinus1 > 0) {
        // The flag pairs are padded to eight: with 2 sub-layers, 6 pairs are skipped, 16 bits in
        // all.
        for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) br.bits(2);
    }
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        // A sub-layer profile takes 88 bits and its level 8. Neither goes into the record, but the
        // fields after them are found only by stepping over them.
        if (subProfilePresent & (1u << i)) br.skip(88);
        if (subLevelPresent & (1u << i)) br.skip(8);
    }
    br.ue();  // sps_seq_parameter_set_id
    uint32_t chromaFormat = br.ue();
    // separate_colour_plane_flag exists only for format 3; leaving it unread would shift every
    // later field by one bit.
    if (chromaFormat == 3) br.bits(1);
    br.ue();  // pic_width_in_luma_samples
    br.ue();  // pic_height_in_luma_samples
    if (br.bits(1)) {  // conformance_window_flag
        br.ue(); br.ue(); br.ue(); br.ue();
    }
    uint32_t bitDepthLumaMinus8 = br.ue();
    uint32_t bitDepthChromaMinus8 = br.ue();
    // Only the chroma format and depths fall back to 4:2:0 and 8 bits. The profile and level
    // fields are used as they were read.
    if (!br.ok() || chromaFormat > 3 || bitDepthLumaMinus8 > 7 || bitDepthChromaMinus8 > 7) {
        chromaFormat = 1;
        bitDepthLumaMinus8 = 0;
        bitDepthChromaMinus8 = 0;
    }

    out.push_back(1);  // configurationVersion
    out.push_back(uint8_t(profileSpaceTierProfile));
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(compatFlags >> s));
    out.push_back(uint8_t(constraintHi >> 8));
    out.push_back(uint8_t(constraintHi));
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(constraintLo >> s));
    out.push_back(uint8_t(levelIdc));
    put16(out, 0xf000);  // min_spatial_segmentation_idc 0
    out.push_back(0xfc);  // parallelismType 0
    out.push_back(uint8_t(0xfc | chromaFormat));
    out.push_back(uint8_t(0xf8 | bitDepthLumaMinus8));
    out.push_back(uint8_t(0xf8 | bitDepthChromaMinus8));
    put16(out, 0);  // avgFrameRate unspecified
    // constantFrameRate 0, numTemporalLayers, temporalIdNested, 4-byte lengths
    out.push_back(uint8_t(((maxSubLayersMinus1 + 1) << 3) | (temporalIdNesting << 2) | 3));
    out.push_back(3);  // numOfArrays
    const struct {
        int type;
        const std::vector<Bytes>* nals;
    } arrays[] = {{kHevcNalVps, &ps.vps}, {kHevcNalSps, &ps.sps}, {kHevcNalPps, &ps.pps}};
    for (const auto& a : arrays) {
        // The types 32, 33 and 34 give the bytes 0xa0, 0xa1 and 0xa2.
        out.push_back(uint8_t(0x80 | a.type));  // array_completeness 1
        put16(out, a.nals->size());
        putNals(out, *a.nals);
    }
    return out;
}

// ---- AAC -----------------------------------------------------------------------

namespace {
// The position is the frequency index of the bitstream, so the order must not change. With 13
// entries, indexes 13 and 14 are refused, and 15 announces an explicit rate.
const int kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
}

bool parseAudioSpecificConfig(const uint8_t* d, size_t n, AacConfig* out) {
    if (n < 2) return false;
    // This is no NAL unit, so a 00 00 03 in it is data and must stay.
    BitReader br(d, n, 0, false);
    int aot = int(br.bits(5));
    // 31 is an escape: six more bits give object types from 32 on.
    if (aot == 31) aot = 32 + int(br.bits(6));
    const uint32_t freqIndex = br.bits(4);
    int rate;
    if (freqIndex == 15) {
        rate = int(br.bits(24));
    } else if (freqIndex < sizeof(kAacRates) / sizeof(kAacRates[0])) {
        rate = kAacRates[freqIndex];
    } else {
        return false;
    }
    const uint32_t channelConfig = br.bits(4);
    // Overruns are caught here at the latest; until then missing bits read as 0, which would pass
    // for index 0, 96000 Hz. `out` is untouched on failure.
    if (!br.ok() || aot == 0 || rate <= 0 || channelConfig >= 8) return false;
    // Configuration 7 means 8 channels. Configuration 0 gives no count, so the call succeeds with
    // channels = 0.
    static const int kChannels[] = {0, 1, 2, 3, 4, 5, 6, 8};
    out->objectType = aot;
    out->sampleRate = rate;
    out->channels = kChannels[channelConfig];
    return true;
}

Bytes makeAudioSpecificConfig(int sampleRate, int channels) {
    // 15 stays when the rate is not in the table, and the rate itself then follows in 24 bits.
    int freqIndex = 15;
    for (size_t i = 0; i < sizeof(kAacRates) / sizeof(kAacRates[0]); ++i) {
        if (kAacRates[i] == sampleRate) freqIndex = int(i);
    }
    // 7 channels, or more than 8, have no configuration here and are written as 0.
    int channelConfig = channels >= 1 && channels <= 6 ? channels : channels == 8 ? 7 : 0;
    // object type 2 (AAC-LC), frequency, channels, then three zero flags
    uint64_t v = 2;
    int nbits = 5;
    v = (v << 4) | uint64_t(freqIndex);
    nbits += 4;
    if (freqIndex == 15) {
        v = (v << 24) | uint64_t(sampleRate & 0xffffff);
        nbits += 24;
    }
    v = (v << 4) | uint64_t(channelConfig);
    nbits += 4;
    v <<= 3;
    nbits += 3;
    // 44100 Hz stereo is 00010 0100 0010 000, 16 bits, giving 0x12 0x10. An explicit rate makes it
    // 40 bits, 5 bytes.
    const int bytes = (nbits + 7) / 8;
    v <<= (bytes * 8 - nbits);
    Bytes out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

}  // namespace mp4
}  // namespace android
