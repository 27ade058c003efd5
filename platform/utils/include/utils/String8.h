/*
 * Wraps std::string as a value that owns its text; a null C string counts as empty when
 * constructing and adds nothing when appending.
 */
#pragma once
// An 8-bit (UTF-8) string value.
#include <cstdarg>
#include <cstddef>
#include <string>

namespace android {

class String16;

class String8 {
public:
    String8() = default;
    String8(const char* s) : mStr(s ? s : "") {}
    // Copies exactly `len` bytes, so `s` needs no terminator and embedded zero bytes are kept.
    String8(const char* s, size_t len) : mStr(s ? std::string(s, len) : std::string()) {}
    explicit String8(const std::string& s) : mStr(s) {}
    explicit String8(const String16& s);

    static String8 format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // The format attribute counts the hidden `this` as argument 1, hence 2 and 3 here but 1 and 2
    // for the static format.
    void appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void append(const char* s) { if (s) mStr += s; }
    void append(const String8& s) { mStr += s.mStr; }

    const char* c_str() const { return mStr.c_str(); }
    const char* string() const { return mStr.c_str(); }
    size_t length() const { return mStr.size(); }
    // Counts bytes, not characters.
    size_t size() const { return mStr.size(); }
    bool isEmpty() const { return mStr.empty(); }
    void clear() { mStr.clear(); }
    const std::string& std() const { return mStr; }
    operator const char*() const { return mStr.c_str(); }

    bool operator==(const String8& o) const { return mStr == o.mStr; }
    bool operator!=(const String8& o) const { return mStr != o.mStr; }
    bool operator<(const String8& o) const { return mStr < o.mStr; }

private:
    std::string mStr;
};

}  // namespace android
