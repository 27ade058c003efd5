/*
 * Keeps objects alive through a count stored in the object itself, starting at zero and moved up
 * and down by sp. Copying an sp adds a reference, moving hands one over and destruction gives one
 * back. As the count belongs to the object, several sp built from the same raw pointer share it
 * correctly.
 */
#pragma once
// Intrusive strong references: RefBase keeps a thread-safe count and sp<T>
// holds one reference for as long as it lives.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace android {

class RefBase {
public:
    void incStrong(const void* id = nullptr) const;
    void decStrong(const void* id = nullptr) const;
    // A snapshot: other threads may change the count before the caller looks at it.
    int32_t getStrongCount() const { return mStrong.load(std::memory_order_relaxed); }

protected:
    RefBase() = default;
    // Protected, so outside code cannot delete through a RefBase pointer; virtual, so deletion
    // through the base reaches the derived destructor.
    virtual ~RefBase();
    // Called once, when the first strong reference is taken.
    virtual void onFirstRef() {}
    // Called when the last strong reference goes, just before deletion.
    virtual void onLastStrongRef(const void* id) {}

private:
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;
    // Mutable, so that const objects can be counted as well.
    mutable std::atomic<int32_t> mStrong{0};
    mutable std::atomic<bool> mFirstRefSeen{false};
};

// A reference-counted object whose count lives in itself without a vtable
// requirement on the derived class (for small value-like objects).
template <typename T>
class LightRefBase {
public:
    void incStrong(const void* = nullptr) const { mCount.fetch_add(1, std::memory_order_relaxed); }
    void decStrong(const void* = nullptr) const {
        // fetch_sub returns the count before the subtraction, so 1 means the last reference has
        // gone. The acquire-release order makes other owners' earlier writes visible before the
        // delete. The cast to T is needed because this destructor is not virtual.
        if (mCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete static_cast<const T*>(this);
    }
    int32_t getStrongCount() const { return mCount.load(std::memory_order_relaxed); }

protected:
    LightRefBase() = default;
    ~LightRefBase() = default;

private:
    mutable std::atomic<int32_t> mCount{0};
};

template <typename T>
class sp {
public:
    sp() noexcept : m_ptr(nullptr) {}
    sp(std::nullptr_t) noexcept : m_ptr(nullptr) {}
    sp(T* other) : m_ptr(other) { if (m_ptr) m_ptr->incStrong(this); }
    sp(const sp<T>& other) : m_ptr(other.m_ptr) { if (m_ptr) m_ptr->incStrong(this); }
    sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename U>
    sp(const sp<U>& other) : m_ptr(other.get()) { if (m_ptr) m_ptr->incStrong(this); }
    template <typename U>
    sp(sp<U>&& other) noexcept : m_ptr(other.get()) { other.m_ptr = nullptr; }
    ~sp() { if (m_ptr) m_ptr->decStrong(this); }

    sp& operator=(const sp<T>& other) {
        T* old = m_ptr;
        // The new reference is taken before the old one is dropped. Assigning an sp to itself
        // moves the count 1, 2, 1; the reverse order would reach 0 and delete the object.
        if (other.m_ptr) other.m_ptr->incStrong(this);
        m_ptr = other.m_ptr;
        if (old) old->decStrong(this);
        return *this;
    }
    sp& operator=(sp<T>&& other) noexcept {
        // Without this check a self-move would null the pointer and drop its reference.
        if (this != &other) {
            T* old = m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (old) old->decStrong(this);
        }
        return *this;
    }
    sp& operator=(T* other) {
        T* old = m_ptr;
        if (other) other->incStrong(this);
        m_ptr = other;
        if (old) old->decStrong(this);
        return *this;
    }
    template <typename U>
    sp& operator=(const sp<U>& other) { return *this = sp<T>(other); }
    sp& operator=(std::nullptr_t) { clear(); return *this; }

    void clear() {
        // The member is nulled before the release, so a destructor that reaches back to this sp
        // finds it empty.
        T* old = m_ptr;
        m_ptr = nullptr;
        if (old) old->decStrong(this);
    }

    T* get() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    template <typename U> bool operator==(const sp<U>& o) const { return m_ptr == o.get(); }
    template <typename U> bool operator!=(const sp<U>& o) const { return m_ptr != o.get(); }
    bool operator==(const T* o) const { return m_ptr == o; }
    bool operator!=(const T* o) const { return m_ptr != o; }
    bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_ptr != nullptr; }

    // Wraps a pointer whose reference this sp takes over without adding one.
    static sp<T> fromExisting(T* other) { sp<T> s; if (other) { s.m_ptr = other; other->incStrong(&s); } return s; }

private:
    // Lets the converting move constructor null the pointer of an sp of another type.
    template <typename Y> friend class sp;
    T* m_ptr;
};

template <typename T, typename... Args>
sp<T> make_sp(Args&&... args) { return sp<T>(new T(std::forward<Args>(args)...)); }

}  // namespace android
