#pragma once
// AMF0, the value encoding of RTMP's commands: what a publisher writes
// (numbers, strings, booleans, null, objects) and reads back from a server
// (those, ECMA arrays and undefined; anything else ends the reading).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vrcam {
namespace amf0 {

void writeNumber(std::vector<uint8_t>& out, double value);
void writeBoolean(std::vector<uint8_t>& out, bool value);
// Strings longer than 65535 bytes are cut there.
void writeString(std::vector<uint8_t>& out, const std::string& value);
void writeNull(std::vector<uint8_t>& out);
void beginObject(std::vector<uint8_t>& out);
// A property's name inside an object; its value follows.
void writeKey(std::vector<uint8_t>& out, const std::string& name);
void endObject(std::vector<uint8_t>& out);

struct Value {
    enum class Type { kNumber, kBoolean, kString, kObject, kNull, kUndefined };
    Type type = Type::kUndefined;
    double number = 0;
    bool boolean = false;
    std::string string;
    std::map<std::string, Value> object;  // an object's or an ECMA array's properties

    // A property's string, or "" when absent or no string.
    std::string text(const std::string& name) const;
};

// The values from the start of `data`, in order; stops at the first it
// cannot read (a truncated value, a type it does not know, nesting deeper
// than a server needs).
std::vector<Value> readAll(const uint8_t* data, size_t size);

}  // namespace amf0
}  // namespace vrcam
