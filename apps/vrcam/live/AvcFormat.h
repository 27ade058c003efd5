#pragma once
// H.264 from the camera's form (NAL units after start codes) to the one FLV
// carries (each NAL unit after its 4-byte length, the parameter sets in an
// AVCDecoderConfigurationRecord), so that the FLV muxer has nothing to
// convert.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vrcam {

struct NalSpan {
    const uint8_t* data;
    size_t size;
};

// The NAL units of a start-code stream, in order (a trailing zero byte of
// a four-byte start code not counted in the unit before it). Appended to
// `out`.
void findNalUnits(const uint8_t* data, size_t size, std::vector<NalSpan>* out);

// The record for the SPS and PPS among `annexB`'s NAL units; empty when
// there is no SPS or PPS, or the SPS cannot be read.
std::vector<uint8_t> avcDecoderConfiguration(const std::vector<uint8_t>& annexB);

// Bytes of `units` written length-prefixed.
size_t lengthPrefixedSize(const std::vector<NalSpan>& units);
// Writes them at `out` (lengthPrefixedSize() bytes).
void writeLengthPrefixed(const std::vector<NalSpan>& units, uint8_t* out);

}  // namespace vrcam
