#include <utils/String16.h>
#include <utils/String8.h>

#include <cstdio>
#include <vector>

namespace android {
namespace {

std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(&out[0], out.size() + 1, fmt, args);
    return out;
}

constexpr char16_t kReplacement = 0xFFFD;

// Length of the well-formed sequence that starts with `lead` (0 for a byte
// that cannot start one), and the range its second byte must lie in: this
// refuses overlong forms, encoded surrogates and code points above U+10FFFF.
size_t sequenceLength(unsigned char lead, unsigned char* low, unsigned char* high) {
    *low = 0x80;
    *high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) *low = 0xA0;
        if (lead == 0xED) *high = 0x9F;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) *low = 0x90;
        if (lead == 0xF4) *high = 0x8F;
        return 4;
    }
    return 0;
}

void appendUtf16(char32_t cp, std::u16string* out) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out->push_back(static_cast<char16_t>(cp));
    }
}

// UTF-8 to UTF-16. Each ill-formed part (the longest start of a sequence
// that could still have been valid, or one byte) becomes one U+FFFD, and
// decoding goes on right after it, so no following character is lost.
std::u16string utf8ToUtf16(const std::string& in) {
    std::u16string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const unsigned char lead = static_cast<unsigned char>(in[i]);
        unsigned char low, high;
        const size_t len = sequenceLength(lead, &low, &high);
        if (len == 0) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
        size_t k = 1;
        for (; k < len && i + k < in.size(); ++k) {
            const unsigned char c = static_cast<unsigned char>(in[i + k]);
            if (c < low || c > high) break;
            cp = (cp << 6) | (c & 0x3F);
            low = 0x80;
            high = 0xBF;
        }
        if (k < len) {
            out.push_back(kReplacement);
        } else {
            appendUtf16(cp, &out);
        }
        i += k;
    }
    return out;
}

// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string utf16ToUtf8(const std::u16string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp < 0xE000) {
            if (cp < 0xDC00 && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
                ++i;
            } else {
                cp = kReplacement;
            }
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace

String8::String8(const String16& s) : mStr(utf16ToUtf8(s.std())) {}

String8 String8::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    String8 s(vformat(fmt, args));
    va_end(args);
    return s;
}

void String8::appendFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    mStr += vformat(fmt, args);
    va_end(args);
}

String16::String16(const char* utf8) : mStr(utf8ToUtf16(utf8 ? utf8 : "")) {}
String16::String16(const String8& s) : mStr(utf8ToUtf16(s.std())) {}

}  // namespace android
