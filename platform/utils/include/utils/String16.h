/*
 * Wraps std::u16string as a value that owns its text; a null char16_t pointer gives an empty
 * string, and conversions from 8-bit text must be explicit.
 */
#pragma once
// A 16-bit (UTF-16) string value, as binder names and package names use.
#include <cstddef>
#include <string>

namespace android {

class String8;

class String16 {
public:
    String16() = default;
    String16(const char16_t* s) : mStr(s ? s : u"") {}
    explicit String16(const char* utf8);
    explicit String16(const String8& s);
    explicit String16(const std::u16string& s) : mStr(s) {}

    // The pointer is valid until this string is changed or destroyed.
    const char16_t* c_str() const { return mStr.c_str(); }
    const char16_t* string() const { return mStr.c_str(); }
    size_t size() const { return mStr.size(); }
    bool isEmpty() const { return mStr.empty(); }
    const std::u16string& std() const { return mStr; }

    bool operator==(const String16& o) const { return mStr == o.mStr; }
    bool operator!=(const String16& o) const { return mStr != o.mStr; }
    // Orders by 16-bit code unit, not by language rules, which is enough for sorted containers.
    bool operator<(const String16& o) const { return mStr < o.mStr; }

private:
    std::u16string mStr;
};

}  // namespace android
