#pragma once
// Which delivered track buffers get copied: not empty, and with a usable
// mapping and descriptor.
#include <qmmf/RecorderTypes.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovrel {
namespace camera {

// Whether the payload lies within the buffer: size, and offset + size, at
// most the capacity. A capacity of 0 is one the service did not fill in:
// there is nothing to check against.
inline bool fitsItsCapacity(const qmmf::BufferDescriptor& b) {
    return b.capacity == 0 || static_cast<uint64_t>(b.offset) + b.size <= b.capacity;
}

// Usable apart from its size: mapped, with a descriptor.
inline bool isMappedBuffer(const qmmf::BufferDescriptor& b) {
    return b.size != 0 && b.data != nullptr && b.data != reinterpret_cast<void*>(~uintptr_t{0}) && b.fd >= 0;
}

inline bool isCopyableBuffer(const qmmf::BufferDescriptor& b) { return isMappedBuffer(b) && fitsItsCapacity(b); }

// For each copy that copyBufferDescriptor makes of `buffers`, the index of
// its source buffer (and so of the metadata record delivered beside it).
inline std::vector<size_t> copiedBufferIndices(const std::vector<qmmf::BufferDescriptor>& buffers) {
    std::vector<size_t> out;
    out.reserve(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (isCopyableBuffer(buffers[i])) out.push_back(i);
    }
    return out;
}

}  // namespace camera
}  // namespace tovrel
