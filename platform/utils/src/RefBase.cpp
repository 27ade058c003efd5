/*
 * Counts strong references inside the object itself; the count and the first-use flag are atomics,
 * so threads may take and drop references at once.
 */
#include <utils/RefBase.h>

namespace android {

RefBase::~RefBase() = default;

void RefBase::incStrong(const void*) const {
    const int32_t before = mStrong.fetch_add(1, std::memory_order_relaxed);
    if (before == 0 && !mFirstRefSeen.exchange(true, std::memory_order_relaxed)) {
        const_cast<RefBase*>(this)->onFirstRef();
    }
}

void RefBase::decStrong(const void* id) const {
    // fetch_sub returns the old count, so 1 means this call dropped the last reference and must
    // delete.
    if (mStrong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        const_cast<RefBase*>(this)->onLastStrongRef(id);
        delete this;
    }
}

}  // namespace android
