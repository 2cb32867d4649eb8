// The six micro-kernels. Each holds the whole 8 x w micro-tile in vector registers for all steps. Summation runs over
// the steps in increasing order from zero, and the old result is added once, after the sum is complete.
//
// The 256-bit float kernels hold the tile along diagonals: rows 0-3 (and 4-7) fill both halves of a register, and
// multiplying them, and a copy with neighbouring rows exchanged, by the 8 column values and by a copy with the column
// pairs of each half exchanged gives four registers that hold every product of those rows once. The diagonals are
// untangled into rows once a strip. This needs three loads and three in-register exchanges a step, where
// broadcasting each row value needs nine loads. The other kernels broadcast: accumulator i is result row i.

#include "rgbd_utils/gemm_kernels.h"
#include "rgbd_utils/transpose8.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

alignas(32) const uint32_t negator_mask_avxf[8] = {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u,
                                                   0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u};

namespace {

constexpr int panelRows = 8;
constexpr int stepsPerGroup = 8;

/// In the 256-bit kernels each group of steps asks for the strip 18 to 24 steps ahead, one line every two steps.
[[gnu::always_inline]] inline void prefetchStrip(const void* group)
{
    const char* p = static_cast<const char*>(group);
    _mm_prefetch(p + 576, _MM_HINT_T0);
    _mm_prefetch(p + 640, _MM_HINT_T0);
    _mm_prefetch(p + 704, _MM_HINT_T0);
    _mm_prefetch(p + 768, _MM_HINT_T0);
}

// 256-bit float kernels: an 8 x 8 tile in eight registers of eight floats.

struct AddThenMultiplyF {
    [[gnu::target("avx"), gnu::always_inline]] static inline __m256 step(__m256 row, __m256 cols, __m256 acc)
    {
        __m256 sum = _mm256_add_ps(acc, _mm256_mul_ps(row, cols));
        // Keeps the compiler from hoisting a whole group's products ahead of the sums, which spills the tile.
        __asm__("" : "+x"(sum));
        return sum;
    }
};

struct FusedF {
    [[gnu::target("avx,fma"), gnu::always_inline]] static inline __m256 step(__m256 row, __m256 cols, __m256 acc)
    {
        return _mm256_fmadd_ps(row, cols, acc);
    }
};

/// One step: rows 0-3 and 4-7 (each in both halves), their copies with neighbours exchanged, times the columns
/// and the columns with the pairs of each half exchanged.
template <class Step>
[[gnu::target("avx,fma"), gnu::always_inline]] inline void stepF(const float* a, const float* b, __m256 (&acc)[8])
{
    const __m256 low = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(a));
    const __m256 high = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(a + 4));
    const __m256 cols = _mm256_loadu_ps(b);
    const __m256 lowSwapped = _mm256_permute_ps(low, 0xB1), highSwapped = _mm256_permute_ps(high, 0xB1);
    const __m256 colsSwapped = _mm256_permute_ps(cols, 0x4E);
    acc[0] = Step::step(low, cols, acc[0]);
    acc[1] = Step::step(lowSwapped, cols, acc[1]);
    acc[2] = Step::step(low, colsSwapped, acc[2]);
    acc[3] = Step::step(lowSwapped, colsSwapped, acc[3]);
    acc[4] = Step::step(high, cols, acc[4]);
    acc[5] = Step::step(highSwapped, cols, acc[5]);
    acc[6] = Step::step(high, colsSwapped, acc[6]);
    acc[7] = Step::step(highSwapped, colsSwapped, acc[7]);
}

/// Turns the diagonal accumulators of `stepF` into the 8 rows of the tile, in place.
[[gnu::target("avx"), gnu::always_inline]] inline void untangle(__m256 (&acc)[8])
{
    for (int h = 0; h < 8; h += 4) {
        // Per half: x = (r0c0 r0c1 r2c2 r2c3), y = (r1c0 r1c1 r3c2 r3c3), z = (r2c0 r2c1 r0c2 r0c3),
        // w = (r3c0 r3c1 r1c2 r1c3), for rows h .. h + 3.
        const __m256 x = _mm256_blend_ps(acc[h], acc[h + 1], 0xAA);
        const __m256 y = _mm256_blend_ps(acc[h + 1], acc[h], 0xAA);
        const __m256 z = _mm256_permute_ps(_mm256_blend_ps(acc[h + 2], acc[h + 3], 0xAA), 0x4E);
        const __m256 w = _mm256_permute_ps(_mm256_blend_ps(acc[h + 3], acc[h + 2], 0xAA), 0x4E);
        acc[h] = _mm256_blend_ps(x, z, 0xCC);
        acc[h + 1] = _mm256_blend_ps(y, w, 0xCC);
        acc[h + 2] = _mm256_blend_ps(z, x, 0xCC);
        acc[h + 3] = _mm256_blend_ps(w, y, 0xCC);
    }
}

// Compiled with FMA allowed so that one body serves both float kernels; with contraction off, the compiler fuses
// nothing on its own, and the AVX kernel multiplies and adds in two roundings.
template <class Step>
[[gnu::target("avx,fma"), gnu::always_inline]] inline void
kernelF256(unsigned char* panel, unsigned char* strips, unsigned long stripStride, unsigned long n, int flags,
           unsigned long k, unsigned char* result, unsigned long resultRow)
{
    constexpr long w = 8;
    const float* a0 = reinterpret_cast<const float*>(panel);
    const bool blockResult = flags & GEMM_KERNEL_BLOCK_RESULT;
    const bool overwrite = flags & GEMM_KERNEL_OVERWRITE;
    for (long left = long(n); left > 0; left -= w) {
        const float* a = a0;
        const float* b = reinterpret_cast<const float*>(strips);
        __m256 acc[8];
#pragma GCC unroll 8
        for (int i = 0; i < panelRows; ++i) {
            acc[i] = _mm256_setzero_ps();
            if (!blockResult)
                _mm_prefetch(reinterpret_cast<const char*>(result + i * resultRow + w * sizeof(float)), _MM_HINT_T0);
        }
        unsigned long s = 0;
        for (; s + stepsPerGroup <= k; s += stepsPerGroup) {
            prefetchStrip(b);
#pragma GCC unroll 8
            for (int g = 0; g < stepsPerGroup; ++g)
                stepF<Step>(a + g * panelRows, b + g * w, acc);
            a += stepsPerGroup * panelRows;
            b += stepsPerGroup * w;
        }
        for (; s < k; ++s, a += panelRows, b += w)
            stepF<Step>(a, b, acc);
        untangle(acc);

        if (flags & GEMM_KERNEL_NEGATE) {
            const __m256 sign = _mm256_load_ps(reinterpret_cast<const float*>(negator_mask_avxf));
#pragma GCC unroll 8
            for (int i = 0; i < panelRows; ++i)
                acc[i] = _mm256_xor_ps(acc[i], sign);
        }
        if (blockResult) {
            vendrill::transpose8(acc);
            float* out = reinterpret_cast<float*>(result);
#pragma GCC unroll 8
            for (int j = 0; j < w; ++j) {
                if (!overwrite)
                    acc[j] = _mm256_add_ps(_mm256_loadu_ps(out + j * panelRows), acc[j]);
                _mm256_storeu_ps(out + j * panelRows, acc[j]);
            }
            result += w * panelRows * sizeof(float);
        } else {
#pragma GCC unroll 8
            for (int i = 0; i < panelRows; ++i) {
                float* out = reinterpret_cast<float*>(result + i * resultRow);
                if (!overwrite)
                    acc[i] = _mm256_add_ps(_mm256_loadu_ps(out), acc[i]);
                _mm256_storeu_ps(out, acc[i]);
            }
            result += w * sizeof(float);
        }
        strips += stripStride;
    }
    _mm256_zeroupper();
}

// 256-bit double kernels: an 8 x 4 tile in eight registers of four doubles. The negate bit has no effect here.

struct AddThenMultiplyD {
    [[gnu::target("avx"), gnu::always_inline]] static inline __m256d step(__m256d row, __m256d cols, __m256d acc)
    {
        __m256d sum = _mm256_add_pd(acc, _mm256_mul_pd(row, cols));
        // Keeps the compiler from hoisting a whole group's products ahead of the sums, which spills the tile.
        __asm__("" : "+x"(sum));
        return sum;
    }
};

struct FusedD {
    [[gnu::target("avx,fma"), gnu::always_inline]] static inline __m256d step(__m256d row, __m256d cols, __m256d acc)
    {
        return _mm256_fmadd_pd(row, cols, acc);
    }
};

template <class Step>
[[gnu::target("avx,fma"), gnu::always_inline]] inline void stepD(const double* a, const double* b, __m256d (&acc)[8])
{
    __m256d cols = _mm256_loadu_pd(b);
#pragma GCC unroll 8
    for (int i = 0; i < panelRows; ++i)
        acc[i] = Step::step(_mm256_broadcast_sd(a + i), cols, acc[i]);
}

template <class Step>
[[gnu::target("avx,fma"), gnu::always_inline]] inline void
kernelD256(unsigned char* panel, unsigned char* strips, unsigned long stripStride, unsigned long n, int flags,
           unsigned long k, unsigned char* result, unsigned long resultRow)
{
    constexpr long w = 4;
    const double* a0 = reinterpret_cast<const double*>(panel);
    const bool overwrite = flags & GEMM_KERNEL_OVERWRITE;
    for (long left = long(n); left > 0; left -= w) {
        const double* a = a0;
        const double* b = reinterpret_cast<const double*>(strips);
        __m256d acc[8];
#pragma GCC unroll 8
        for (int i = 0; i < panelRows; ++i) {
            acc[i] = _mm256_setzero_pd();
            _mm_prefetch(reinterpret_cast<const char*>(result + i * resultRow + w * sizeof(double)), _MM_HINT_T0);
        }
        unsigned long s = 0;
        for (; s + stepsPerGroup <= k; s += stepsPerGroup) {
            prefetchStrip(b);
#pragma GCC unroll 8
            for (int g = 0; g < stepsPerGroup; ++g)
                stepD<Step>(a + g * panelRows, b + g * w, acc);
            a += stepsPerGroup * panelRows;
            b += stepsPerGroup * w;
        }
        for (; s < k; ++s, a += panelRows, b += w)
            stepD<Step>(a, b, acc);
#pragma GCC unroll 8
        for (int i = 0; i < panelRows; ++i) {
            double* out = reinterpret_cast<double*>(result + i * resultRow);
            if (!overwrite)
                acc[i] = _mm256_add_pd(_mm256_loadu_pd(out), acc[i]);
            _mm256_storeu_pd(out, acc[i]);
        }
        result += w * sizeof(double);
        strips += stripStride;
    }
    _mm256_zeroupper();
}

} // namespace

extern "C" {

[[gnu::target("avx,fma")]] void gemm_kernelf_fma(unsigned char* panel, unsigned char* strips, unsigned long stripStride,
                                                 unsigned long n, int flags, unsigned long k, unsigned char* result,
                                                 unsigned long resultRow)
{
    kernelF256<FusedF>(panel, strips, stripStride, n, flags, k, result, resultRow);
}

[[gnu::target("avx,fma")]] void gemm_kernelf_avx(unsigned char* panel, unsigned char* strips, unsigned long stripStride,
                                                 unsigned long n, int flags, unsigned long k, unsigned char* result,
                                                 unsigned long resultRow)
{
    kernelF256<AddThenMultiplyF>(panel, strips, stripStride, n, flags, k, result, resultRow);
}

[[gnu::target("avx,fma")]] void gemm_kerneld_fma(unsigned char* panel, unsigned char* strips, unsigned long stripStride,
                                                 unsigned long n, int flags, unsigned long k, unsigned char* result,
                                                 unsigned long resultRow)
{
    kernelD256<FusedD>(panel, strips, stripStride, n, flags, k, result, resultRow);
}

[[gnu::target("avx,fma")]] void gemm_kerneld_avx(unsigned char* panel, unsigned char* strips, unsigned long stripStride,
                                                 unsigned long n, int flags, unsigned long k, unsigned char* result,
                                                 unsigned long resultRow)
{
    kernelD256<AddThenMultiplyD>(panel, strips, stripStride, n, flags, k, result, resultRow);
}

// The float tile does not fit in 128-bit registers with room to spare, so the 8 rows are run twice over the panel:
// once for columns 0 to 3 and once for columns 4 to 7, each with eight accumulators.
void gemm_kernelf_sse(unsigned char* panel, unsigned char* strips, unsigned long stripStride, unsigned long n,
                      int flags, unsigned long k, unsigned char* result, unsigned long resultRow)
{
    constexpr long w = 8;
    const bool blockResult = flags & GEMM_KERNEL_BLOCK_RESULT;
    const bool overwrite = flags & GEMM_KERNEL_OVERWRITE;
    const __m128 sign = _mm_set1_ps((flags & GEMM_KERNEL_NEGATE) ? -0.0f : 0.0f);
    for (long left = long(n); left > 0; left -= w) {
        for (int half = 0; half < 2; ++half) {
            const float* a = reinterpret_cast<const float*>(panel);
            const float* b = reinterpret_cast<const float*>(strips) + 4 * half;
            __m128 acc[8];
#pragma GCC unroll 8
            for (int i = 0; i < panelRows; ++i)
                acc[i] = _mm_setzero_ps();
            for (unsigned long s = 0; s < k; ++s, a += panelRows, b += w) {
                __m128 cols = _mm_loadu_ps(b);
#pragma GCC unroll 8
                for (int i = 0; i < panelRows; ++i)
                    acc[i] = _mm_add_ps(acc[i], _mm_mul_ps(_mm_set1_ps(a[i]), cols));
            }
#pragma GCC unroll 8
            for (int i = 0; i < panelRows; ++i)
                acc[i] = _mm_xor_ps(acc[i], sign);
            if (blockResult) {
                // Rows 0-3 and 4-7 of columns 4 half .. 4 half + 3, transposed into columns of 8.
                _MM_TRANSPOSE4_PS(acc[0], acc[1], acc[2], acc[3]);
                _MM_TRANSPOSE4_PS(acc[4], acc[5], acc[6], acc[7]);
                float* out = reinterpret_cast<float*>(result) + 4 * half * panelRows;
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) {
                    __m128 low = acc[j], high = acc[4 + j];
                    if (!overwrite) {
                        low = _mm_add_ps(_mm_loadu_ps(out + j * panelRows), low);
                        high = _mm_add_ps(_mm_loadu_ps(out + j * panelRows + 4), high);
                    }
                    _mm_storeu_ps(out + j * panelRows, low);
                    _mm_storeu_ps(out + j * panelRows + 4, high);
                }
            } else {
#pragma GCC unroll 8
                for (int i = 0; i < panelRows; ++i) {
                    float* out = reinterpret_cast<float*>(result + i * resultRow) + 4 * half;
                    if (!overwrite)
                        acc[i] = _mm_add_ps(_mm_loadu_ps(out), acc[i]);
                    _mm_storeu_ps(out, acc[i]);
                }
            }
        }
        result += blockResult ? w * panelRows * sizeof(float) : w * sizeof(float);
        strips += stripStride;
    }
}

void gemm_kerneld_sse(unsigned char* panel, unsigned char* strips, unsigned long stripStride, unsigned long n,
                      int flags, unsigned long k, unsigned char* result, unsigned long resultRow)
{
    constexpr long w = 2;
    const bool overwrite = flags & GEMM_KERNEL_OVERWRITE;
    for (long left = long(n); left > 0; left -= w) {
        const double* a = reinterpret_cast<const double*>(panel);
        const double* b = reinterpret_cast<const double*>(strips);
        __m128d acc[8];
#pragma GCC unroll 8
        for (int i = 0; i < panelRows; ++i)
            acc[i] = _mm_setzero_pd();
        for (unsigned long s = 0; s < k; ++s, a += panelRows, b += w) {
            __m128d cols = _mm_loadu_pd(b);
#pragma GCC unroll 8
            for (int i = 0; i < panelRows; ++i)
                acc[i] = _mm_add_pd(acc[i], _mm_mul_pd(_mm_set1_pd(a[i]), cols));
        }
#pragma GCC unroll 8
        for (int i = 0; i < panelRows; ++i) {
            double* out = reinterpret_cast<double*>(result + i * resultRow);
            if (!overwrite)
                acc[i] = _mm_add_pd(_mm_loadu_pd(out), acc[i]);
            _mm_storeu_pd(out, acc[i]);
        }
        result += w * sizeof(double);
        strips += stripStride;
    }
}

} // extern "C"
