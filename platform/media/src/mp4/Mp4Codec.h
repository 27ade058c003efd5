#pragma once
// Bitstream helpers of the MP4 writer: NAL unit framing, the parameter sets
// of H.264 and HEVC, and the AAC AudioSpecificConfig.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace android {
namespace mp4 {

using Bytes = std::vector<uint8_t>;

// ---- NAL unit framing ------------------------------------------------------

// Length of the start code at `d` (3 or 4, or more with leading zero bytes),
// 0 when the buffer does not begin with one.
size_t annexBStartCodeLength(const uint8_t* d, size_t n);

// True when the buffer is a chain of 4-byte big-endian lengths, each followed
// by that many bytes of a NAL unit, covering the buffer exactly.
bool isLengthPrefixed(const uint8_t* d, size_t n);

// Position of the first "00 00 01" that begins in [from, to), its three
// bytes within d[0, n); `to` when there is none. Blocks without two zero
// bytes in a row (nearly all of an encoded frame) are passed over whole.
size_t findStartCode(const uint8_t* d, size_t from, size_t to, size_t n);
// findStartCode(d, from, n, n), copying d[from, result) to `out` as it goes.
size_t copyToStartCode(const uint8_t* d, size_t from, size_t n, uint8_t* out);

// Calls `fn(nal, length)` for every NAL unit of the buffer: Annex-B framed
// (start codes, trailing zero bytes dropped), length-prefixed, or else the
// whole buffer taken as one NAL unit. Empty units are skipped.
template <typename Fn>
void forEachNal(const uint8_t* d, size_t n, Fn&& fn) {
    size_t sc = annexBStartCodeLength(d, n);
    if (sc == 0) {
        if (isLengthPrefixed(d, n)) {
            size_t pos = 0;
            while (pos + 4 <= n) {
                const size_t len = (size_t(d[pos]) << 24) | (size_t(d[pos + 1]) << 16) |
                                   (size_t(d[pos + 2]) << 8) | size_t(d[pos + 3]);
                fn(d + pos + 4, len);
                pos += 4 + len;
            }
        } else if (n > 0) {
            fn(d, n);
        }
        return;
    }
    size_t start = sc;
    while (start < n) {
        const size_t end = findStartCode(d, start, n, n);
        size_t e = end;
        while (e > start && d[e - 1] == 0) --e;
        if (e > start) fn(d + start, e - start);
        start = end == n ? n : end + 3;
    }
}

// Room `toLengthPrefixed` may write to for an input of `n` bytes.
inline size_t lengthPrefixedBound(size_t n) { return n + n / 3 + 8; }

// Writes the NAL units of the buffer (framed as forEachNal takes them) to
// `out`, each behind its 4-byte big-endian length, in one pass over the
// input, and calls `fn(nal, length)` for each unit as it lies in `out`.
// `out` has room for lengthPrefixedBound(n) bytes and does not overlap the
// input. Returns the bytes written.
template <typename Fn>
size_t toLengthPrefixed(const uint8_t* d, size_t n, uint8_t* out, Fn&& fn) {
    auto prefix = [](uint8_t* at, size_t len) {
        at[0] = uint8_t(len >> 24);
        at[1] = uint8_t(len >> 16);
        at[2] = uint8_t(len >> 8);
        at[3] = uint8_t(len);
    };
    const size_t sc = annexBStartCodeLength(d, n);
    if (sc == 0) {
        if (n == 0) return 0;
        if (isLengthPrefixed(d, n)) {
            std::memcpy(out, d, n);
            forEachNal(out, n, fn);
            return n;
        }
        prefix(out, n);
        std::memcpy(out + 4, d, n);
        fn(out + 4, n);
        return n + 4;
    }
    uint8_t* o = out;
    size_t start = sc;
    while (start < n) {
        uint8_t* body = o + 4;
        const size_t end = copyToStartCode(d, start, n, body);
        size_t e = end;
        while (e > start && d[e - 1] == 0) --e;
        if (e > start) {
            prefix(o, e - start);
            fn(body, e - start);
            o = body + (e - start);
        }
        start = end == n ? n : end + 3;
    }
    return size_t(o - out);
}

// ---- H.264 / HEVC parameter sets -------------------------------------------

inline int avcNalType(const uint8_t* nal) { return nal[0] & 0x1f; }
inline int hevcNalType(const uint8_t* nal) { return (nal[0] >> 1) & 0x3f; }

enum : int {
    kAvcNalSps = 7,
    kAvcNalPps = 8,
    kAvcNalSpsExt = 13,
    kHevcNalVps = 32,
    kHevcNalSps = 33,
    kHevcNalPps = 34,
};

// Parameter sets of one video track, in the order they first appeared.
struct ParameterSets {
    std::vector<Bytes> vps;
    std::vector<Bytes> sps;
    std::vector<Bytes> pps;
    std::vector<Bytes> spsExt;

    // Adds a copy of `nal` when it is a parameter set of the codec that is not
    // held yet. Returns true when it was added. A sequence parameter set too
    // short to hold the profile and level is never added.
    bool add(bool hevc, const uint8_t* nal, size_t len);
    bool complete(bool hevc) const { return !sps.empty() && !pps.empty() && (!hevc || !vps.empty()); }
    bool empty() const { return vps.empty() && sps.empty() && pps.empty() && spsExt.empty(); }
};

// True when `nal` is a parameter set of the codec.
bool isParameterSet(bool hevc, const uint8_t* nal);
// True when `nal` is a sequence parameter set too short to describe the
// stream (the decoder configuration record is built from its first bytes).
bool parameterSetTooShort(bool hevc, const uint8_t* nal, size_t len);

// The AVCDecoderConfigurationRecord (body of 'avcC'); empty without SPS/PPS.
Bytes buildAvcC(const ParameterSets& ps);
// The HEVCDecoderConfigurationRecord (body of 'hvcC'); empty without VPS/SPS/PPS.
Bytes buildHvcC(const ParameterSets& ps);

// ---- AAC -------------------------------------------------------------------

struct AacConfig {
    int objectType = 0;
    int sampleRate = 0;
    int channels = 0;
};

// Reads the object type, sampling rate and channel count of an
// AudioSpecificConfig. False when it is too short or uses reserved values
// (a reserved sampling frequency index or channel configuration 8 to 15).
bool parseAudioSpecificConfig(const uint8_t* d, size_t n, AacConfig* out);
// An AAC-LC AudioSpecificConfig for the given rate and channel count.
Bytes makeAudioSpecificConfig(int sampleRate, int channels);

// ---- Bit reading -----------------------------------------------------------

// Reads bits from the bytes after `headerBytes`; with `nalPayload`, the
// emulation prevention bytes of a NAL unit are removed first.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t len, size_t headerBytes, bool nalPayload = true);
    uint32_t bits(int n);
    uint32_t ue();
    void skip(size_t n);
    bool ok() const { return !mOverrun; }

private:
    Bytes mRbsp;
    size_t mPos = 0;  // in bits
    bool mOverrun = false;
};

}  // namespace mp4
}  // namespace android
