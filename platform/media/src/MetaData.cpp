#include <media/stagefright/MetaData.h>

#include <cstring>
#include <utility>

namespace android {

namespace {
// Types whose values fit in an item and are kept there.
bool isScalar(uint32_t type) {
    return type == MetaData::TYPE_INT32 || type == MetaData::TYPE_INT64 || type == MetaData::TYPE_FLOAT ||
           type == MetaData::TYPE_POINTER;
}
}  // namespace

MetaData::MetaData(const MetaData& other) : RefBase() {
    std::lock_guard<std::mutex> l(other.mLock);
    mItems = other.mItems;
}

void MetaData::clear() {
    std::lock_guard<std::mutex> l(mLock);
    mItems.clear();
}

bool MetaData::remove(uint32_t key) {
    std::lock_guard<std::mutex> l(mLock);
    const Item* item = find(key);
    if (item == nullptr) return false;
    mItems.erase(mItems.begin() + (item - mItems.data()));
    return true;
}

bool MetaData::hasData(uint32_t key) const {
    std::lock_guard<std::mutex> l(mLock);
    return find(key) != nullptr;
}

size_t MetaData::count() const {
    std::lock_guard<std::mutex> l(mLock);
    return mItems.size();
}

const MetaData::Item* MetaData::find(uint32_t key) const {
    for (const Item& item : mItems) {
        if (item.key == key) return &item;
    }
    return nullptr;
}

MetaData::Item* MetaData::find(uint32_t key) { return const_cast<Item*>(std::as_const(*this).find(key)); }

bool MetaData::set(uint32_t key, uint32_t type, const void* data, size_t size) {
    std::lock_guard<std::mutex> l(mLock);
    Item* item = find(key);
    const bool replaced = item != nullptr;
    if (item == nullptr) {
        if (mItems.capacity() == 0) mItems.reserve(8);
        mItems.emplace_back();
        item = &mItems.back();
        item->key = key;
    }
    item->type = type;
    item->size = size;
    item->inlined = isScalar(type) && size <= sizeof(item->small);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (item->inlined) {
        std::memset(item->small, 0, sizeof(item->small));
        if (size != 0) std::memcpy(item->small, bytes, size);
        item->bytes.clear();
    } else {
        item->bytes.assign(bytes, bytes + size);
    }
    return replaced;
}

bool MetaData::find(uint32_t key, uint32_t type, size_t minSize, Item const** out) const {
    const Item* item = find(key);
    // A value shorter than the type asks for (set through setData) is not
    // read past its end.
    if (item == nullptr || item->type != type || item->size < minSize) return false;
    *out = item;
    return true;
}

bool MetaData::setCString(uint32_t key, const char* value) {
    const char* v = value ? value : "";
    return set(key, TYPE_C_STRING, v, std::strlen(v) + 1);
}
bool MetaData::setInt32(uint32_t key, int32_t value) { return set(key, TYPE_INT32, &value, sizeof(value)); }
bool MetaData::setInt64(uint32_t key, int64_t value) { return set(key, TYPE_INT64, &value, sizeof(value)); }
bool MetaData::setFloat(uint32_t key, float value) { return set(key, TYPE_FLOAT, &value, sizeof(value)); }
bool MetaData::setPointer(uint32_t key, void* value) { return set(key, TYPE_POINTER, &value, sizeof(value)); }
bool MetaData::setData(uint32_t key, uint32_t type, const void* data, size_t size) {
    return set(key, type, data, size);
}

bool MetaData::findCString(uint32_t key, const char** value) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* item;
    if (!find(key, TYPE_C_STRING, 1, &item)) return false;
    *value = reinterpret_cast<const char*>(item->data());
    return true;
}

#define VR_FIND_SCALAR(NAME, TYPE_TAG, CTYPE)                            \
    bool MetaData::NAME(uint32_t key, CTYPE* value) const {             \
        std::lock_guard<std::mutex> l(mLock);                           \
        const Item* item;                                               \
        if (!find(key, TYPE_TAG, sizeof(CTYPE), &item)) return false;   \
        std::memcpy(value, item->data(), sizeof(CTYPE));                \
        return true;                                                    \
    }
VR_FIND_SCALAR(findInt32, TYPE_INT32, int32_t)
VR_FIND_SCALAR(findInt64, TYPE_INT64, int64_t)
VR_FIND_SCALAR(findFloat, TYPE_FLOAT, float)
VR_FIND_SCALAR(findPointer, TYPE_POINTER, void*)
#undef VR_FIND_SCALAR

bool MetaData::findData(uint32_t key, uint32_t* type, const void** data, size_t* size) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* item = find(key);
    if (item == nullptr) return false;
    *type = item->type;
    *data = item->data();
    *size = item->size;
    return true;
}

}  // namespace android
