#pragma once
// One byte range of a Range header ("bytes=A-B", "bytes=A-", "bytes=-N")
// against a file's size.
#include <cstdint>
#include <string>

namespace vrserver {

enum class RangeResult {
    kWhole,          // no usable Range header: the whole file (200)
    kPart,           // 206 with [first, last]
    kUnsatisfiable,  // 416
};

// A header that is not a single byte range (syntax errors, several ranges)
// is ignored, as HTTP allows: the whole file.
RangeResult parseByteRange(const char* header, uint64_t size, uint64_t* first, uint64_t* last);

}  // namespace vrserver
