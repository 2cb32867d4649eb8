/*
 * Holds low-level helpers for aligned memory, tick calibration, atomic float addition and files.
 * The aligned functions share a header in front of each block, which lets reallocation find the
 * old size and freeing find the pointer to release. Failures are reported through return values or
 * the log rather than thrown by the helpers themselves.
 */
#include "rgbd_utils/common_utils.h"
#include "rgbd_utils/gemm_kernels.h"

#include "base/Check.h"
#include "base/WholeFile.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <unistd.h>

namespace {

/// In front of every aligned block: the size asked for, then the pointer `malloc` gave.
constexpr uint64_t headerBytes = 16;

struct BlockHeader {
    uint64_t size;
    void* base;
};
static_assert(sizeof(BlockHeader) == headerBytes);

// Valid for pointers from `_aligned_malloc` or `_aligned_realloc`; others have no header in front.
BlockHeader* headerOf(void* p)
{
    return static_cast<BlockHeader*>(p) - 1;
}

void logAllocationFailure(uint64_t size, uint64_t alignment)
{
    // The request that failed, or the one that would not fit in 64 bits, in the same words.
    if (size > std::numeric_limits<uint64_t>::max() - alignment - headerBytes)
        LOG(ERROR) << "Unable to allocate memory. Bytes count: " << size << " + " << alignment << " + " << headerBytes;
    else
        LOG(ERROR) << "Unable to allocate memory. Bytes count: " << size + alignment + headerBytes;
}

constexpr int lineReadBytes = 256;
constexpr clock_t calibrationClock = 1000000;

} // namespace

int32_t g_cpu_features = get_cpu_features();

void* _aligned_malloc(uint64_t size, uint64_t alignment)
{
    // Checked by subtraction, since the sum itself could wrap round and ask `malloc` for a tiny
    // block.
    if (size > std::numeric_limits<uint64_t>::max() - alignment - headerBytes) {
        logAllocationFailure(size, alignment);
        return nullptr;
    }
    auto* base = static_cast<char*>(std::malloc(size + alignment + headerBytes));
    if (!base) {
        logAllocationFailure(size, alignment);
        return nullptr;
    }
    // Leaves room for the header, then rounds up; the alignment must be a power of two. A base of
    // 0x1010 with alignment 64 gives 0x1020, then 0x1040, with the header at 0x1030.
    auto address = reinterpret_cast<uintptr_t>(base) + headerBytes;
    if (alignment >= 2)
        address = (address + alignment - 1) & ~(uintptr_t(alignment) - 1);
    auto* p = reinterpret_cast<void*>(address);
    *headerOf(p) = BlockHeader{size, base};
    return p;
}

void _aligned_free(void* p)
{
    if (p)
        std::free(headerOf(p)->base);
}

// Moves to a new block each time, even when shrinking. If that allocation fails the old block
// stays valid and still belongs to the caller.
void* _aligned_realloc(void* p, uint64_t size, uint64_t alignment)
{
    if (!p)
        return _aligned_malloc(size, alignment);
    void* fresh = _aligned_malloc(size, alignment);
    if (!fresh)
        return nullptr;
    std::memcpy(fresh, p, std::min(size, headerOf(p)->size));
    _aligned_free(p);
    return fresh;
}

// These blocks carry no header and go back through `alloc_free`, not `_aligned_free`.
void* alloc_realloc(uint64_t size, void* p)
{
    return p ? std::realloc(p, size) : std::malloc(size);
}

void alloc_free(void* p)
{
    std::free(p);
}

uint64_t calibrate_ticks()
{
    if (get_cpu_features() & CPU_FEATURE_AVX)
        return static_cast<uint64_t>(cv::getTickFrequency());
    const clock_t start = std::clock();
    const int64_t startTicks = cv::getTickCount();
    // `clock` counts processor time, so the loop has to spin; sleeping would hardly advance it.
    while (std::clock() - start < calibrationClock) {
    }
    return static_cast<uint64_t>(cv::getTickCount() - startTicks);
}

float atomic_add(float* target, float value)
{
    std::atomic_ref<float> shared(*target);
    float old = shared.load(std::memory_order_relaxed);
    float sum = old + value;
    // A failed exchange loads the current value into `old`, so the sum is rebuilt from it and no
    // concurrent addition is lost. Relaxed order makes the addition atomic but orders no other
    // memory.
    while (!shared.compare_exchange_weak(old, sum, std::memory_order_relaxed))
        sum = old + value;
    return sum;
}

// Counts from the current position, includes a last line without a newline, and leaves the file at
// its start.
int64_t count_lines(FILE* file)
{
    char line[lineReadBytes];
    int64_t count = 0;
    while (std::fgets(line, sizeof line, file))
        ++count;
    std::fseek(file, 0, SEEK_SET);
    return count;
}

bool file_exists(const char* path)
{
    FILE* file = std::fopen(path, "r");
    if (!file)
        return false;
    std::fclose(file);
    return true;
}

// Moves the descriptor's offset to the start as a side effect. A null file, or one that cannot
// seek such as a pipe, gives 0.
int64_t file_length(FILE* file)
{
    if (!file)
        return 0;
    const int descriptor = fileno(file);
    const off_t length = lseek(descriptor, 0, SEEK_END);
    lseek(descriptor, 0, SEEK_SET);
    return length < 0 ? 0 : length;
}

void copy_file(const char* src, const char* dst)
{
    // Reads the whole source before the destination is touched, so an unreadable source leaves the
    // destination as it was.
    const auto bytes = vendrill::tryReadFile(src);
    if (!bytes) {
        LOG(ERROR) << "Cannot copy " << src << ": it cannot be read";
        return;
    }
    try {
        vendrill::writeFileAtomically(dst, *bytes);
    } catch (const std::exception& error) {
        LOG(ERROR) << "Cannot copy " << src << " to " << dst << ": " << error.what();
    }
}
