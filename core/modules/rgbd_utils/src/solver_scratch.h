#pragma once

// Scratch memory of the dense solvers: on the stack while small, else an aligned heap block.

#include "rgbd_utils/common_utils.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace solver_detail {

/// Requests up to this many bytes stay on the stack.
inline constexpr size_t stackScratchBytes = 40000;
inline constexpr uint64_t scratchAlignment = 64;

/// Zero-filled bytes for the lifetime of the object. Throws std::bad_alloc when a large block cannot be had.
class Scratch {
public:
    explicit Scratch(size_t bytes) : size_(bytes)
    {
        if (bytes > stackScratchBytes) {
            heap_ = static_cast<unsigned char*>(_aligned_malloc(bytes, scratchAlignment));
            if (!heap_)
                throw std::bad_alloc();
        }
        unsigned char* p = data();
        for (size_t i = 0; i < bytes; ++i)
            p[i] = 0;
    }
    ~Scratch() { _aligned_free(heap_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    unsigned char* data() { return heap_ ? heap_ : stack_; }
    /// The block seen as an array of T, starting `offset` bytes in.
    template <typename T>
    T* as(size_t offset = 0)
    {
        return reinterpret_cast<T*>(data() + offset);
    }
    size_t size() const { return size_; }

private:
    alignas(64) unsigned char stack_[stackScratchBytes];
    unsigned char* heap_ = nullptr;
    size_t size_;
};

inline uint64_t roundUp(uint64_t value, uint64_t multiple)
{
    return (value + multiple - 1) / multiple * multiple;
}

} // namespace solver_detail
