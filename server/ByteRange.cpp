/*
 * Parses a Range header into inclusive offsets cut to the file's size. Optional blanks are trimmed
 * around the header and both numbers, and the two offsets are written only when the result is
 * kPart.
 */
#include "server/ByteRange.h"

#include <cctype>

namespace vrserver {
namespace {

// Digits only, no overflow.
bool number(const std::string& s, uint64_t* out) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
    // cannot overflow.
    if (s.empty() || s.size() > 19) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

std::string trimmed(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

}  // namespace

RangeResult parseByteRange(const char* header, uint64_t size, uint64_t* first, uint64_t* last) {
    if (header == nullptr) return RangeResult::kWhole;
    const std::string h = trimmed(header);
    const std::string unit = "bytes=";
    if (h.compare(0, unit.size(), unit) != 0) return RangeResult::kWhole;
    const std::string spec = trimmed(h.substr(unit.size()));
    if (spec.find(',') != std::string::npos) return RangeResult::kWhole;
    const size_t dash = spec.find('-');
    if (dash == std::string::npos) return RangeResult::kWhole;
    const std::string a = trimmed(spec.substr(0, dash)), b = trimmed(spec.substr(dash + 1));
    uint64_t from = 0, to = 0;
    if (a.empty()) {
        // The last N bytes.
        if (!number(b, &to)) return RangeResult::kWhole;
        // For a suffix, "-500" of a 200-byte file gives 0 to 199, and "-0" selects nothing.
        if (to == 0 || size == 0) return RangeResult::kUnsatisfiable;
        *first = to >= size ? 0 : size - to;
        *last = size - 1;
        return RangeResult::kPart;
    }
    if (!number(a, &from)) return RangeResult::kWhole;
    if (b.empty()) {
        to = size == 0 ? 0 : size - 1;
    } else if (!number(b, &to) || to < from) {
        return RangeResult::kWhole;
    }
    // This also catches an empty file, so size - 1 below cannot wrap. For 500 bytes, "100-999"
    // becomes 100 to 499.
    if (from >= size) return RangeResult::kUnsatisfiable;
    *first = from;
    *last = to >= size ? size - 1 : to;
    return RangeResult::kPart;
}

}  // namespace vrserver
