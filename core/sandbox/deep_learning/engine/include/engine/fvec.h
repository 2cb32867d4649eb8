#pragma once

// The growable array of the network engine: tensors, feature images and classifier arrays.

#include "rgbd_utils/common_utils.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace vendrill {

/// Plain elements in one buffer: 64-byte aligned in mode 0, a plain block in any other mode. Elements are moved by
/// their bytes; element types that own arrays of their own are destroyed in index order on release.
template <typename T>
struct fvec {
    T* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    int mode = 0;

    fvec() = default;
    explicit fvec(int allocationMode) : mode(allocationMode) {}
    fvec(const fvec&) = delete;
    fvec& operator=(const fvec&) = delete;
    fvec(fvec&& other) noexcept { swap(other); }
    fvec& operator=(fvec&& other) noexcept
    {
        if (this != &other) {
            release();
            swap(other);
        }
        return *this;
    }
    ~fvec() { release(); }

    T& operator[](size_t i) { return data[i]; }
    const T& operator[](size_t i) const { return data[i]; }
    T* begin() { return data; }
    T* end() { return data + size; }
    const T* begin() const { return data; }
    const T* end() const { return data + size; }
    bool empty() const { return size == 0; }

    /// Room for n elements: capacity becomes max(2 x capacity, n) when it is smaller. Throws when memory runs out.
    void reserve(size_t n)
    {
        if (capacity < n)
            reallocate(std::max(2 * capacity, n));
    }

    /// Sets the size; with `zero` the new elements are zero bytes.
    void resize(size_t n, bool zero = false)
    {
        reserve(n);
        if (zero && n > size)
            std::memset(static_cast<void*>(data + size), 0, (n - size) * sizeof(T));
        size = n;
    }

    void clear() { size = 0; }

    /// Room for k more elements by the append rule: k for an empty array, else at least 2 x capacity and at least
    /// 16 elements in mode 0 (2 in any other mode).
    void grow(size_t k)
    {
        const size_t needed = size + k;
        if (capacity >= needed)
            return;
        const size_t least = mode == 0 ? 16 : 2;
        reallocate(size == 0 ? k : std::max({2 * capacity, needed, least}));
    }

    void push_back(const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>, "append copies elements byte for byte");
        grow(1);
        data[size++] = value;
    }

    /// A new zero element at the end, for element types that own arrays.
    T& emplace_zeroed()
    {
        grow(1);
        std::memset(static_cast<void*>(data + size), 0, sizeof(T));
        T* element = new (data + size) T();
        ++size;
        return *element;
    }

    void append(const fvec& other)
    {
        static_assert(std::is_trivially_copyable_v<T>, "append copies elements byte for byte");
        grow(other.size);
        if (other.size)
            std::memcpy(static_cast<void*>(data + size), other.data, other.size * sizeof(T));
        size += other.size;
    }

    /// Appends `other`; an array without a buffer stands for `other.size` zeros.
    void add(const fvec& other)
    {
        if (other.data) {
            append(other);
            return;
        }
        grow(other.size);
        if (other.size)
            std::memset(static_cast<void*>(data + size), 0, other.size * sizeof(T));
        size += other.size;
    }

    void swap(fvec& other) noexcept
    {
        std::swap(data, other.data);
        std::swap(size, other.size);
        std::swap(capacity, other.capacity);
        std::swap(mode, other.mode);
    }

    void release()
    {
        if constexpr (!std::is_trivially_destructible_v<T>)
            for (size_t i = 0; i < size; ++i)
                data[i].~T();
        if (data) {
            if (mode == 0)
                _aligned_free(data);
            else
                alloc_free(data);
        }
        data = nullptr;
        size = 0;
        capacity = 0;
    }

private:
    static constexpr size_t alignment = 64;

    void reallocate(size_t count)
    {
        if (count > static_cast<size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        const size_t bytes = count * sizeof(T);
        void* moved = mode == 0 ? _aligned_realloc(data, bytes, alignment) : alloc_realloc(bytes, data);
        if (!moved)
            throw std::bad_alloc();
        data = static_cast<T*>(moved);
        capacity = count;
    }
};

} // namespace vendrill
