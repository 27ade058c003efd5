// UTF-8 <-> UTF-16 conversions of String8 and String16. The first byte picks
// the direction; the rest is the text. iconv is the reference decoder.
#include <utils/String16.h>
#include <utils/String8.h>

#include <iconv.h>

#include <cstdint>
#include <string>

#include "FuzzInput.h"

namespace {

// `in` converted by iconv; false when it is not well-formed `from` text.
bool iconvConvert(const char* to, const char* from, const std::string& in, std::string* out) {
    iconv_t cd = iconv_open(to, from);
    FUZZ_CHECK(cd != reinterpret_cast<iconv_t>(-1));
    std::string buf(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = &buf[0];
    size_t dstLeft = buf.size();
    const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || srcLeft != 0) return false;
    buf.resize(buf.size() - dstLeft);
    *out = buf;
    return true;
}

std::string asBytes(const std::u16string& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(char16_t));
}

bool isAscii(uint32_t c) { return c < 0x80; }

// The ASCII characters of a text, in order: none may be lost or added by a
// conversion, however ill-formed the rest.
template <typename S>
std::string asciiOf(const S& s) {
    std::string out;
    for (auto c : s) {
        const uint32_t u = static_cast<uint32_t>(static_cast<typename std::make_unsigned<decltype(c)>::type>(c));
        if (isAscii(u)) out.push_back(static_cast<char>(u));
    }
    return out;
}

void utf8Direction(const std::string& text) {
    const android::String16 wide(android::String8(text.data(), text.size()));
    const std::u16string& w = wide.std();
    std::string reference;
    if (iconvConvert("UTF-16LE", "UTF-8", text, &reference)) {
        FUZZ_CHECK(asBytes(w) == reference);
        FUZZ_CHECK(android::String8(wide).std() == text);
    }
    // Whatever came in, the UTF-16 is well-formed and keeps every ASCII character.
    std::string check;
    FUZZ_CHECK(iconvConvert("UTF-8", "UTF-16LE", asBytes(w), &check));
    FUZZ_CHECK(asciiOf(w) == asciiOf(text));
}

void utf16Direction(const std::u16string& text) {
    const android::String8 narrow{android::String16(text)};
    std::string reference;
    if (iconvConvert("UTF-8", "UTF-16LE", asBytes(text), &reference)) {
        FUZZ_CHECK(narrow.std() == reference);
        FUZZ_CHECK(android::String16(narrow).std() == text);
    }
    std::string check;
    FUZZ_CHECK(iconvConvert("UTF-16LE", "UTF-8", narrow.std(), &check));
    FUZZ_CHECK(asciiOf(narrow.std()) == asciiOf(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const bool fromUtf16 = in.flag();
    const std::vector<uint8_t> rest = in.rest();
    if (fromUtf16) {
        std::u16string text(rest.size() / 2, u'\0');
        if (!text.empty()) std::memcpy(&text[0], rest.data(), text.size() * 2);
        utf16Direction(text);
    } else {
        utf8Direction(std::string(rest.begin(), rest.end()));
    }
    return 0;
}
