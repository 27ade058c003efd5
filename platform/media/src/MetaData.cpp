#include <media/stagefright/MetaData.h>

#include <cstring>

namespace android {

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
    return mItems.erase(key) != 0;
}

bool MetaData::hasData(uint32_t key) const {
    std::lock_guard<std::mutex> l(mLock);
    return mItems.count(key) != 0;
}

size_t MetaData::count() const {
    std::lock_guard<std::mutex> l(mLock);
    return mItems.size();
}

bool MetaData::set(uint32_t key, uint32_t type, const void* data, size_t size) {
    std::lock_guard<std::mutex> l(mLock);
    Item& item = mItems[key];
    const bool replaced = item.type != TYPE_NONE;
    item.type = type;
    item.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return replaced;
}

bool MetaData::find(uint32_t key, uint32_t type, Item const** out) const {
    auto it = mItems.find(key);
    if (it == mItems.end() || it->second.type != type) return false;
    *out = &it->second;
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
    if (!find(key, TYPE_C_STRING, &item)) return false;
    *value = reinterpret_cast<const char*>(item->bytes.data());
    return true;
}

#define VR_FIND_SCALAR(NAME, TYPE_TAG, CTYPE)                            \
    bool MetaData::NAME(uint32_t key, CTYPE* value) const {             \
        std::lock_guard<std::mutex> l(mLock);                           \
        const Item* item;                                               \
        if (!find(key, TYPE_TAG, &item)) return false;                  \
        std::memcpy(value, item->bytes.data(), sizeof(CTYPE));          \
        return true;                                                    \
    }
VR_FIND_SCALAR(findInt32, TYPE_INT32, int32_t)
VR_FIND_SCALAR(findInt64, TYPE_INT64, int64_t)
VR_FIND_SCALAR(findFloat, TYPE_FLOAT, float)
VR_FIND_SCALAR(findPointer, TYPE_POINTER, void*)
#undef VR_FIND_SCALAR

bool MetaData::findData(uint32_t key, uint32_t* type, const void** data, size_t* size) const {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mItems.find(key);
    if (it == mItems.end()) return false;
    *type = it->second.type;
    *data = it->second.bytes.data();
    *size = it->second.bytes.size();
    return true;
}

}  // namespace android
