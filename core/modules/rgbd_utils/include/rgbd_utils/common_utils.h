#pragma once

// The numeric library's aligned allocator and a few small helpers on C file streams.

#include "base/Export.h"

#include <cstdint>
#include <cstdio>

/// The processor feature word of `get_cpu_features`, taken at load.
VENDRILL_EXPORT extern int32_t g_cpu_features;

/// A block of `size` bytes whose address is a multiple of `alignment` (a power of two; 0 and 1 mean 16 bytes past a
/// 16-byte aligned base). The 16 bytes in front of the block hold its size and the underlying allocation. Returns
/// null, after one error line in the log, when the memory cannot be had or the request does not fit in 64 bits.
VENDRILL_EXPORT void* _aligned_malloc(uint64_t size, uint64_t alignment);
/// Releases a block of `_aligned_malloc` or `_aligned_realloc`; null is ignored.
VENDRILL_EXPORT void _aligned_free(void* p);
/// Moves the block to a new one of `size` bytes, keeping the smaller of the two sizes' worth of bytes. On failure it
/// returns null and `p` stays valid and unchanged.
VENDRILL_EXPORT void* _aligned_realloc(void* p, uint64_t size, uint64_t alignment);

/// Note the order: size first. Null `p` allocates.
VENDRILL_EXPORT void* alloc_realloc(uint64_t size, void* p);
VENDRILL_EXPORT void alloc_free(void* p);

/// Ticks of `cv::getTickCount` per second.
VENDRILL_EXPORT uint64_t calibrate_ticks();
/// Adds `value` to `*target` atomically and returns the new value.
VENDRILL_EXPORT float atomic_add(float* target, float value);

/// Counts reads of at most 255 characters up to the end of the stream (a longer line counts more than once), stopping
/// early on a read error, then rewinds the stream.
VENDRILL_EXPORT int64_t count_lines(FILE* file);
VENDRILL_EXPORT bool file_exists(const char* path);
/// The size of the file under the stream (0 for null); leaves the descriptor at offset 0.
VENDRILL_EXPORT int64_t file_length(FILE* file);
/// Copies `src` to `dst` byte for byte; a failure leaves a line in the log.
VENDRILL_EXPORT void copy_file(const char* src, const char* dst);
