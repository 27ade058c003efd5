/*
 * Encodes values as AMF0 by appending bytes to a vector, and decodes a buffer of them into Value
 * trees. The write functions keep no state, so the caller puts the pieces in order. Reading goes
 * through Reader, a cursor that checks the bytes left before it takes any; nested objects are read
 * by value and properties calling each other.
 */
#include "Amf0.h"

#include <algorithm>
#include <cstring>

namespace vrcam {
namespace amf0 {
namespace {

// A type byte with no case in Reader::value ends the reading, as its length is unknown. kObjectEnd
// is valid only after an empty name, not as a value.
enum Marker : uint8_t {
    kNumber = 0x00,
    kBoolean = 0x01,
    kString = 0x02,
    kObject = 0x03,
    kNull = 0x05,
    kUndefined = 0x06,
    kEcmaArray = 0x08,
    kObjectEnd = 0x09,
    kLongString = 0x0c,
};

// Bounds the recursion on nested input. A top-level value has depth 0, so depth 8 is still read
// and depth 9 is refused.
constexpr int kMaxDepth = 8;

void writeUtf8(std::vector<uint8_t>& out, const std::string& value) {
    // The length field has 16 bits, so a longer text is cut to 65535 bytes and the prefix still
    // matches what follows.
    const size_t size = std::min<size_t>(value.size(), 0xffff);
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
    out.insert(out.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(size));
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool atEnd() const { return mAt >= mSize; }

    bool value(Value* v, int depth) {
        uint8_t marker = 0;
        if (depth > kMaxDepth || !byte(&marker)) return false;
        switch (marker) {
            case kNumber: {
                uint64_t bits = 0;
                if (!bigEndian(8, &bits)) return false;
                v->type = Value::Type::kNumber;
                // The 8 bytes are the bits of an IEEE 754 double; memcpy reinterprets them without
                // breaking the aliasing rules.
                std::memcpy(&v->number, &bits, sizeof(bits));
                return true;
            }
            case kBoolean: {
                uint8_t b = 0;
                if (!byte(&b)) return false;
                v->type = Value::Type::kBoolean;
                v->boolean = b != 0;
                return true;
            }
            case kString:
            case kLongString: {
                v->type = Value::Type::kString;
                // The two string types differ only in the width of their length field, 4 bytes or
                // 2.
                return text(marker == kLongString ? 4 : 2, &v->string);
            }
            case kNull:
                v->type = Value::Type::kNull;
                return true;
            case kUndefined:
                v->type = Value::Type::kUndefined;
                return true;
            case kEcmaArray: {
                uint64_t count = 0;  // a hint only: the end marker ends it
                if (!bigEndian(4, &count)) return false;
                return properties(v, depth);
            }
            case kObject:
                return properties(v, depth);
            default:
                return false;
        }
    }

private:
    // Reads name and value pairs up to the end marker. Input that stops before the marker fails
    // the whole object.
    bool properties(Value* v, int depth) {
        v->type = Value::Type::kObject;
        for (;;) {
            std::string name;
            if (!text(2, &name)) return false;
            // An empty name alone does not end the object: without the marker after it, it is an
            // ordinary key.
            if (name.empty() && mAt < mSize && mData[mAt] == kObjectEnd) {
                ++mAt;
                return true;
            }
            Value item;
            if (!value(&item, depth + 1)) return false;
            // A repeated name replaces the earlier value.
            v->object[name] = std::move(item);
        }
    }
    bool byte(uint8_t* b) {
        if (mAt >= mSize) return false;
        *b = mData[mAt++];
        return true;
    }
    bool bigEndian(int bytes, uint64_t* out) {
        // mAt never passes mSize, so this difference cannot wrap.
        if (mSize - mAt < static_cast<size_t>(bytes)) return false;
        *out = 0;
        // The first byte is the highest: 0x01 0x2c gives 1 * 256 + 44 = 300.
        for (int i = 0; i < bytes; ++i) *out = (*out << 8) | mData[mAt++];
        return true;
    }
    bool text(int lengthBytes, std::string* out) {
        uint64_t size = 0;
        // The stated length is compared with the bytes left before anything is copied, so a false
        // length fails without a large allocation.
        if (!bigEndian(lengthBytes, &size) || mSize - mAt < size) return false;
        out->assign(reinterpret_cast<const char*>(mData + mAt), static_cast<size_t>(size));
        mAt += static_cast<size_t>(size);
        return true;
    }

    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

}  // namespace

void writeNumber(std::vector<uint8_t>& out, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    out.push_back(kNumber);
    // Highest byte first, the order bigEndian reads: 1.0 goes out as 3f f0 and six zero bytes.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
}

void writeBoolean(std::vector<uint8_t>& out, bool value) {
    out.push_back(kBoolean);
    out.push_back(value ? 1 : 0);
}

void writeString(std::vector<uint8_t>& out, const std::string& value) {
    out.push_back(kString);
    writeUtf8(out, value);
}

void writeNull(std::vector<uint8_t>& out) { out.push_back(kNull); }

// After this the caller writes pairs, each a writeKey and then one value, and closes with
// endObject. The order is not checked.
void beginObject(std::vector<uint8_t>& out) { out.push_back(kObject); }

void writeKey(std::vector<uint8_t>& out, const std::string& name) { writeUtf8(out, name); }

// Two zero bytes are the length of an empty name; the marker follows.
void endObject(std::vector<uint8_t>& out) { out.insert(out.end(), {0, 0, kObjectEnd}); }

std::string Value::text(const std::string& name) const {
    const auto it = object.find(name);
    // A missing name and a value that is not a string both give "", so a caller cannot tell them
    // apart from an empty string.
    return it != object.end() && it->second.type == Type::kString ? it->second.string : "";
}

std::vector<Value> readAll(const uint8_t* data, size_t size) {
    Reader reader(data, size);
    std::vector<Value> values;
    while (!reader.atEnd()) {
        Value v;
        // After a bad value the start of the next one is unknown, so reading stops. The values
        // before it are returned and the partly read one is dropped.
        if (!reader.value(&v, 0)) break;
        values.push_back(std::move(v));
    }
    return values;
}

}  // namespace amf0
}  // namespace vrcam
