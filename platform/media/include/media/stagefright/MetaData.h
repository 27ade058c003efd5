#pragma once
// Values keyed by four-character codes: track formats, start parameters and
// the per-buffer marks of media buffers.
#include <utils/RefBase.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace android {

constexpr uint32_t FOURCC(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(d));
}

enum : uint32_t {
    kKeyMIMEType = FOURCC('m', 'i', 'm', 'e'),          // C string
    kKeyWidth = FOURCC('w', 'i', 'd', 't'),             // int32
    kKeyHeight = FOURCC('h', 'e', 'i', 'g'),            // int32
    kKeyFrameRate = FOURCC('f', 'r', 'm', 'R'),         // int32
    kKeyBitRate = FOURCC('b', 'r', 't', 'e'),           // int32
    kKeyMaxInputSize = FOURCC('i', 'n', 'p', 'S'),      // int32
    kKeySampleRate = FOURCC('s', 'r', 't', 'e'),        // int32
    kKeyChannelCount = FOURCC('#', 'c', 'h', 'n'),      // int32
    kKeyTime = FOURCC('t', 'i', 'm', 'e'),              // int64, microseconds
    kKeyDecodingTime = FOURCC('d', 'e', 'c', 'T'),      // int64, microseconds
    kKeyDuration = FOURCC('d', 'u', 'r', 'a'),          // int64, microseconds
    kKeyIsSyncFrame = FOURCC('s', 'y', 'n', 'c'),       // int32 0/1
    kKeyIsCodecConfig = FOURCC('c', 'o', 'n', 'f'),     // int32 0/1
    kKey64BitFileOffset = FOURCC('f', 'o', 'b', 't'),   // int32
    kKeyAVCC = FOURCC('a', 'v', 'c', 'c'),              // raw data
    kKeyHVCC = FOURCC('h', 'v', 'c', 'c'),              // raw data
    kKeyESDS = FOURCC('e', 's', 'd', 's'),              // raw data
    kKeyEncoderDelay = FOURCC('e', 'n', 'c', 'd'),      // int32, priming samples an audio encoder puts first
    kKeyVrProjection = FOURCC('v', 'r', 'p', 'j'),      // int32, a VrProjection value
};

// The 360 projection written into a recording's video track.
enum VrProjection : int32_t {
    kVrProjectionNone = 0,
    kVrProjectionEquirectangular = 1,
};

class MetaData : public RefBase {
public:
    enum Type : uint32_t {
        TYPE_NONE = FOURCC('n', 'o', 'n', 'e'),
        TYPE_C_STRING = FOURCC('c', 's', 't', 'r'),
        TYPE_INT32 = FOURCC('i', 'n', '3', '2'),
        TYPE_INT64 = FOURCC('i', 'n', '6', '4'),
        TYPE_FLOAT = FOURCC('f', 'l', 'o', 'a'),
        TYPE_POINTER = FOURCC('p', 'n', 't', 'r'),
    };

    MetaData() = default;
    MetaData(const MetaData& other);

    void clear();
    bool remove(uint32_t key);
    bool hasData(uint32_t key) const;

    // Each set returns true when it replaced an earlier value of the key.
    bool setCString(uint32_t key, const char* value);
    bool setInt32(uint32_t key, int32_t value);
    bool setInt64(uint32_t key, int64_t value);
    bool setFloat(uint32_t key, float value);
    bool setPointer(uint32_t key, void* value);
    bool setData(uint32_t key, uint32_t type, const void* data, size_t size);

    // Each find returns false when the key is absent or holds another type.
    // A found C string, or the bytes findData gives for a key that is not a
    // scalar, stay valid until the key is set again or removed; the bytes of
    // a scalar until the metadata next changes.
    bool findCString(uint32_t key, const char** value) const;
    bool findInt32(uint32_t key, int32_t* value) const;
    bool findInt64(uint32_t key, int64_t* value) const;
    bool findFloat(uint32_t key, float* value) const;
    bool findPointer(uint32_t key, void** value) const;
    bool findData(uint32_t key, uint32_t* type, const void** data, size_t* size) const;

    size_t count() const;

protected:
    ~MetaData() override = default;

private:
    // One key's value. Scalars live in the item itself; C strings and other
    // data in `bytes`, whose block does not move when other keys come and go.
    struct Item {
        uint32_t key = 0;
        uint32_t type = TYPE_NONE;
        size_t size = 0;
        bool inlined = false;
        alignas(8) uint8_t small[8] = {};
        std::vector<uint8_t> bytes;
        const uint8_t* data() const { return inlined ? small : bytes.data(); }
    };
    bool set(uint32_t key, uint32_t type, const void* data, size_t size);
    const Item* find(uint32_t key) const;
    Item* find(uint32_t key);
    bool find(uint32_t key, uint32_t type, size_t minSize, Item const** item) const;

    mutable std::mutex mLock;
    // A handful of keys per buffer: a flat list, searched in order, that
    // keeps its capacity through clear() so that reusing the metadata of a
    // recycled buffer allocates nothing.
    std::vector<Item> mItems;
};

}  // namespace android
