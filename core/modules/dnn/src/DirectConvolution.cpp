#include "DirectConvolution.h"

#include "base/Check.h"
#include "rgbd_utils/gemm_kernels.h"
#include "rgbd_utils/taskmgr.h"
#include "rgbd_utils/transpose8.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace vendrill {
namespace {

constexpr size_t lanes = 8;
constexpr size_t parallelWork = 1000001; // multiply-adds from which a layer is split over threads, as a product is
constexpr size_t tileValues = 12288;     // of a depthwise layer's sums, in a tile that the 1 x 1 kernel then reads

/// The input, or a zero-bordered copy of it in which every tap of every output lies. `rows` and `columns` are the
/// sides of the planes handed back, whose top-left output reads from (0, 0).
struct Source {
    const float* data;
    size_t rows, columns;
};

/// n values from `from` to `to`. A short row goes 8 at a time, the last 8 overlapping those before them, or through a
/// mask: for it the library's copy costs more in its call than in the copy; a long one goes through the library.
[[gnu::target("avx2"), gnu::always_inline]] inline void copyRow(float* to, const float* from, size_t n)
{
    if (n > 4 * lanes) {
        std::memcpy(to, from, n * sizeof(float));
        return;
    }
    if (n < lanes) {
        const __m256i mask =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_ps(to, mask, _mm256_maskload_ps(from, mask));
        return;
    }
    for (size_t i = 0; i + lanes < n; i += lanes)
        _mm256_storeu_ps(to + i, _mm256_loadu_ps(from + i));
    _mm256_storeu_ps(to + n - lanes, _mm256_loadu_ps(from + n - lanes));
}

/// Scratch whose values are all written before they are read, so that it is not cleared first.
using Unset = std::unique_ptr<float[]>;

/// The input rows of one plane into a zero-bordered plane of `columns` values a row, inside its border.
[[gnu::target("avx2")]] void refill(float* border, size_t columns, const ConvolutionShape& s, const float* plane)
{
    for (size_t y = 0; y < s.inHeight; ++y)
        copyRow(border + (y + s.padTop) * columns + s.padLeft, plane + y * s.inWidth, s.inWidth);
}

[[gnu::target("avx2")]] Source bordered(const ConvolutionShape& s, const float* in, Unset& scratch)
{
    if (!s.readsPadding())
        return {in, s.inHeight, s.inWidth};
    const size_t rows = std::max((s.outHeight - 1) * s.strideHeight + s.kernelHeight, s.padTop + s.inHeight);
    const size_t columns = std::max((s.outWidth - 1) * s.strideWidth + s.kernelWidth, s.padLeft + s.inWidth);
    scratch.reset(new float[s.inChannels * rows * columns]);
    // Only the border is cleared: the rows above and below the input, and the values left and right of its rows.
    const size_t right = columns - s.padLeft - s.inWidth;
    for (size_t c = 0; c < s.inChannels; ++c) {
        float* plane = &scratch[c * rows * columns];
        std::fill_n(plane, s.padTop * columns, 0.f);
        for (size_t y = 0; y < s.inHeight; ++y) {
            float* row = plane + (y + s.padTop) * columns;
            std::fill_n(row, s.padLeft, 0.f);
            copyRow(row + s.padLeft, in + (c * s.inHeight + y) * s.inWidth, s.inWidth);
            std::fill_n(row + s.padLeft + s.inWidth, right, 0.f);
        }
        std::fill_n(plane + (s.padTop + s.inHeight) * columns, (rows - s.padTop - s.inHeight) * columns, 0.f);
    }
    return {scratch.get(), rows, columns};
}

/// The 64-bit pairs of a shuffled vector back in order: after _mm256_shuffle_ps(a, b, ...) of two runs of 8 values,
/// the values taken from a first, then those from b.
[[gnu::target("avx2")]] inline __m256 ordered(__m256 v)
{
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xD8));
}

/// The planes of a bordered source with each row split into its even values, then its odd ones, each part `half`
/// values long and zero past its end.
[[gnu::target("avx2")]] Unset splitPhases(const Source& source, size_t channels, size_t half)
{
    Unset split(new float[channels * source.rows * 2 * half]);
    const size_t evens = (source.columns + 1) / 2, odds = source.columns / 2;
    for (size_t r = 0; r < channels * source.rows; ++r) {
        const float* row = source.data + r * source.columns;
        float* even = &split[r * 2 * half];
        float* odd = even + half;
        size_t i = 0;
        for (; 2 * i + 2 * lanes <= source.columns; i += lanes) {
            const __m256 a = _mm256_loadu_ps(row + 2 * i), b = _mm256_loadu_ps(row + 2 * i + lanes);
            _mm256_storeu_ps(even + i, ordered(_mm256_shuffle_ps(a, b, 0x88)));
            _mm256_storeu_ps(odd + i, ordered(_mm256_shuffle_ps(a, b, 0xDD)));
        }
        for (size_t j = 2 * i; j < source.columns; j += 2)
            even[j / 2] = row[j];
        for (size_t j = 2 * i + 1; j < source.columns; j += 2)
            odd[j / 2] = row[j];
        std::fill(even + evens, even + half, 0.f);
        std::fill(odd + odds, odd + half, 0.f);
    }
    return split;
}

struct DenseJob {
    const ConvolutionShape* shape;
    const float* panels;
    Source source;
    float* out;
    const float* scale;
    const float* bias;
    const float* slope;
    const float* residual; ///< added before the rectifier, laid out as the output; or none
    const ptrdiff_t* taps;
    size_t blocks;        ///< of 8 positions
    size_t rowPitch;      ///< values from one row of the source to the next, for the row kernel
    size_t panelsPerItem; ///< panels of 8 output channels that one work item computes
    size_t items, tasks;
    bool pointwise;
    /// A depthwise layer summed into tiles of rows just before the 1 x 1 kernel reads them; or none.
    const ConvolutionShape* depthwise = nullptr;
    const float* depthwiseWeights = nullptr;
    const float* depthwiseBias = nullptr;
    float* tiles = nullptr; ///< one tile of every channel per task
    size_t tileRows = 0;
    const float* zeros = nullptr; ///< a row of zeros, the rows above and below the depthwise layer's input
};

/// The leaky rectifier of v = x * scale + bias on 8 values.
[[gnu::target("avx2")]] inline __m256 activate(__m256 x, __m256 m, __m256 b, __m256 a)
{
    const __m256 v = _mm256_add_ps(_mm256_mul_ps(x, m), b);
    return _mm256_blendv_ps(_mm256_mul_ps(v, a), v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
}

/// The leaky rectifier of (x * scale + bias) + r on 8 values: a layer's sum with a residual input.
[[gnu::target("avx2")]] inline __m256 activate(__m256 x, __m256 m, __m256 b, __m256 a, __m256 r)
{
    const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x, m), b), r);
    return _mm256_blendv_ps(_mm256_mul_ps(v, a), v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
}

/// Positions p0 .. p0 + N - 1 of the output channels of panels g .. g + P - 1: every sum in depth order with fused
/// multiply-adds, then v = x * scale + bias and the leaky rectifier, as the product's result processor computes them.
/// With few positions several panels are summed at once, so that the chains of additions overlap.
template <size_t N, size_t P>
[[gnu::target("avx2,fma")]] void denseBlock(const DenseJob& job, size_t g, size_t p0)
{
    const ConvolutionShape& s = *job.shape;
    const size_t K = s.depth(), positions = s.outHeight * s.outWidth;
    const float* base[N];
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
        const size_t oy = (p0 + i) / s.outWidth, ox = (p0 + i) % s.outWidth;
        base[i] = job.source.data + oy * s.strideHeight * job.source.columns + ox * s.strideWidth;
    }
    // Unrolled whole, so that the sums stay in registers.
    __m256 acc[P][lanes];
#pragma GCC unroll 8
    for (size_t j = 0; j < P; ++j)
#pragma GCC unroll 8
        for (size_t i = 0; i < N; ++i)
            acc[j][i] = _mm256_setzero_ps();
    const float* panel = job.panels + g * K * lanes;
    for (size_t k = 0; k < K; ++k) {
        const ptrdiff_t t = job.taps[k];
#pragma GCC unroll 8
        for (size_t j = 0; j < P; ++j) {
            const __m256 w = _mm256_loadu_ps(panel + (j * K + k) * lanes);
#pragma GCC unroll 8
            for (size_t i = 0; i < N; ++i)
                acc[j][i] = _mm256_fmadd_ps(_mm256_broadcast_ss(base[i] + t), w, acc[j][i]);
        }
    }
    alignas(32) float sums[P][lanes][lanes] = {};
#pragma GCC unroll 8
    for (size_t j = 0; j < P; ++j)
#pragma GCC unroll 8
        for (size_t i = 0; i < N; ++i)
            _mm256_store_ps(sums[j][i], acc[j][i]);
    for (size_t j = 0; j < P && (g + j) * lanes < s.outChannels; ++j) {
        __m256 t[lanes];
        for (size_t i = 0; i < lanes; ++i)
            t[i] = _mm256_load_ps(sums[j][i]);
        transpose8(t);
        const size_t channels = std::min(lanes, s.outChannels - (g + j) * lanes);
        for (size_t c = 0; c < channels; ++c) {
            const size_t o = (g + j) * lanes + c;
            const __m256 m = _mm256_set1_ps(job.scale ? job.scale[o] : 1.f);
            const __m256 b = _mm256_set1_ps(job.bias ? job.bias[o] : 0.f);
            const __m256 a = _mm256_set1_ps(job.slope ? job.slope[o] : 1.f);
            float* dst = job.out + o * positions + p0;
            if constexpr (N == lanes) {
                _mm256_storeu_ps(dst, job.residual
                                          ? activate(t[c], m, b, a, _mm256_loadu_ps(job.residual + o * positions + p0))
                                          : activate(t[c], m, b, a));
            } else {
                alignas(32) float values[lanes] = {};
                if (job.residual)
                    std::copy_n(job.residual + o * positions + p0, N, values);
                _mm256_store_ps(values, job.residual ? activate(t[c], m, b, a, _mm256_load_ps(values))
                                                     : activate(t[c], m, b, a));
                std::copy_n(values, N, dst);
            }
        }
    }
}

using BlockFunction = void (*)(const DenseJob&, size_t, size_t);
/// By the count of positions (1 to 8): one panel at a time, or 8 / N panels at a time.
constexpr BlockFunction onePanel[lanes] = {denseBlock<1, 1>, denseBlock<2, 1>, denseBlock<3, 1>, denseBlock<4, 1>,
                                           denseBlock<5, 1>, denseBlock<6, 1>, denseBlock<7, 1>, denseBlock<8, 1>};
constexpr BlockFunction manyPanels[lanes] = {denseBlock<1, 8>, denseBlock<2, 4>, denseBlock<3, 2>, denseBlock<4, 2>,
                                             denseBlock<5, 1>, denseBlock<6, 1>, denseBlock<7, 1>, denseBlock<8, 1>};

/// Work items [begin, end) of the list (panel group, block of 8 positions), panel group first.
void denseItems(const DenseJob& job, size_t begin, size_t end)
{
    const size_t positions = job.shape->outHeight * job.shape->outWidth;
    const auto& functions = job.panelsPerItem > 1 ? manyPanels : onePanel;
    for (size_t item = begin; item < end; ++item) {
        const size_t g = item / job.blocks * job.panelsPerItem, p0 = item % job.blocks * lanes;
        functions[std::min(lanes, positions - p0) - 1](job, g, p0);
    }
}

/// A 1 x 1 convolution at stride 1 reads its input as a matrix of positions: each fused multiply-add takes 8
/// neighbouring positions of one input channel and one weight, for 4 output channels and 24 positions at a time.
constexpr size_t pointRows = 4;

/// One output channel's V vectors of sums at `at`: rectified (x * scale + bias), with the residual added before the
/// rectifier when there is one.
template <size_t V>
[[gnu::target("avx2"), gnu::always_inline]] inline void storeActivated(const DenseJob& job, size_t o, size_t at,
                                                                       const __m256* sums)
{
    const __m256 m = _mm256_set1_ps(job.scale ? job.scale[o] : 1.f);
    const __m256 b = _mm256_set1_ps(job.bias ? job.bias[o] : 0.f);
    const __m256 a = _mm256_set1_ps(job.slope ? job.slope[o] : 1.f);
    if (job.residual) {
#pragma GCC unroll 3
        for (size_t v = 0; v < V; ++v)
            _mm256_storeu_ps(job.out + at + v * lanes,
                             activate(sums[v], m, b, a, _mm256_loadu_ps(job.residual + at + v * lanes)));
    } else {
#pragma GCC unroll 3
        for (size_t v = 0; v < V; ++v)
            _mm256_storeu_ps(job.out + at + v * lanes, activate(sums[v], m, b, a));
    }
}

/// Positions p0 .. p0 + 8V - 1 of 4 output channels, read from `base`: at depth k from base + k * pitch for a
/// 1 x 1 kernel, from base + taps[k] for the row kernel. Four depths a turn: the loop's own count and steps would
/// otherwise be a fifth of its instructions.
template <size_t V, bool rows>
[[gnu::target("avx2,fma")]] void pointBlock(const DenseJob& job, const float* weights, size_t o0, size_t p0,
                                            const float* base, size_t pitch)
{
    const ConvolutionShape& s = *job.shape;
    const size_t K = s.depth(), positions = s.outHeight * s.outWidth;
    __m256 acc[pointRows][V];
#pragma GCC unroll 4
    for (size_t r = 0; r < pointRows; ++r)
#pragma GCC unroll 3
        for (size_t v = 0; v < V; ++v)
            acc[r][v] = _mm256_setzero_ps();
#pragma GCC unroll 4
    for (size_t k = 0; k < K; ++k) {
        const float* x = rows ? base + job.taps[k] : base + k * pitch;
        __m256 in[V];
#pragma GCC unroll 3
        for (size_t v = 0; v < V; ++v)
            in[v] = _mm256_loadu_ps(x + v * lanes);
#pragma GCC unroll 4
        for (size_t r = 0; r < pointRows; ++r) {
            const __m256 w = _mm256_broadcast_ss(weights + k * pointRows + r);
#pragma GCC unroll 3
            for (size_t v = 0; v < V; ++v)
                acc[r][v] = _mm256_fmadd_ps(w, in[v], acc[r][v]);
        }
    }
    // A whole group straight from the registers; the last, partial one through memory (indexing the sums by a count
    // known at run time would keep them there throughout).
    if (o0 + pointRows <= s.outChannels) {
#pragma GCC unroll 4
        for (size_t r = 0; r < pointRows; ++r)
            storeActivated<V>(job, o0 + r, (o0 + r) * positions + p0, acc[r]);
        return;
    }
    alignas(32) __m256 sums[pointRows][V];
#pragma GCC unroll 4
    for (size_t r = 0; r < pointRows; ++r)
#pragma GCC unroll 3
        for (size_t v = 0; v < V; ++v)
            sums[r][v] = acc[r][v];
    for (size_t r = 0; o0 + r < s.outChannels; ++r)
        storeActivated<V>(job, o0 + r, (o0 + r) * positions + p0, sums[r]);
}

/// The first n of 8 lanes.
[[gnu::target("avx2")]] inline __m256i firstLanes(size_t n)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

/// Positions p0 .. p0 + n - 1 (fewer than 8) of 4 output channels, reading and writing only those.
template <bool rows>
[[gnu::target("avx2,fma")]] void pointTail(const DenseJob& job, const float* weights, size_t o0, size_t p0, size_t n,
                                           const float* base, size_t pitch)
{
    const ConvolutionShape& s = *job.shape;
    const size_t K = s.depth(), positions = s.outHeight * s.outWidth;
    const __m256i mask = firstLanes(n);
    __m256 acc[pointRows];
#pragma GCC unroll 4
    for (size_t r = 0; r < pointRows; ++r)
        acc[r] = _mm256_setzero_ps();
    for (size_t k = 0; k < K; ++k) {
        const __m256 in = _mm256_maskload_ps(rows ? base + job.taps[k] : base + k * pitch, mask);
#pragma GCC unroll 4
        for (size_t r = 0; r < pointRows; ++r)
            acc[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(weights + k * pointRows + r), in, acc[r]);
    }
    alignas(32) float sums[pointRows][lanes];
#pragma GCC unroll 4
    for (size_t r = 0; r < pointRows; ++r)
        _mm256_store_ps(sums[r], acc[r]);
    for (size_t r = 0; r < pointRows && o0 + r < s.outChannels; ++r) {
        const size_t o = o0 + r;
        const __m256 m = _mm256_set1_ps(job.scale ? job.scale[o] : 1.f);
        const __m256 b = _mm256_set1_ps(job.bias ? job.bias[o] : 0.f);
        const __m256 a = _mm256_set1_ps(job.slope ? job.slope[o] : 1.f);
        const size_t at = o * positions + p0;
        _mm256_maskstore_ps(
            job.out + at, mask,
            job.residual ? activate(_mm256_load_ps(sums[r]), m, b, a, _mm256_maskload_ps(job.residual + at, mask))
                         : activate(_mm256_load_ps(sums[r]), m, b, a));
    }
}

/// Positions of one work item of a 1 x 1 convolution over K input channels: 16 KB of input stay in the first-level
/// cache while every group of 4 output channels reads them, and each channel is read in a run that the prefetcher
/// follows. A whole number of blocks of 24 positions.
size_t pointChunk(size_t K)
{
    return std::clamp<size_t>(4096 / std::max<size_t>(K, 1) / (3 * lanes) * (3 * lanes), 3 * lanes, 60 * lanes);
}

/// Positions [first, last) of every output channel, 24 at a time, then 16, 8 and the rest, each group of 4 output
/// channels in turn. A 1 x 1 kernel reads position `first` of input channel k at base + k * pitch.
template <bool rows>
void pointRun(const DenseJob& job, size_t first, size_t last, const float* base, size_t pitch)
{
    const size_t K = job.shape->depth();
    const size_t groups = (job.shape->outChannels + pointRows - 1) / pointRows;
    for (size_t g = 0; g < groups; ++g) {
        const float* weights = job.panels + g * K * pointRows;
        size_t p = first;
        for (; p + 3 * lanes <= last; p += 3 * lanes)
            pointBlock<3, rows>(job, weights, g * pointRows, p, base + (p - first), pitch);
        for (; p + 2 * lanes <= last; p += 2 * lanes)
            pointBlock<2, rows>(job, weights, g * pointRows, p, base + (p - first), pitch);
        if (p + lanes <= last) {
            pointBlock<1, rows>(job, weights, g * pointRows, p, base + (p - first), pitch);
            p += lanes;
        }
        if (p < last)
            pointTail<rows>(job, weights, g * pointRows, p, last - p, base + (p - first), pitch);
    }
}

/// Work items [begin, end) of a 1 x 1 convolution: chunks of positions.
void pointItems(const DenseJob& job, size_t begin, size_t end)
{
    const size_t positions = job.shape->outHeight * job.shape->outWidth, chunk = pointChunk(job.shape->inChannels);
    for (size_t item = begin; item < end; ++item) {
        const size_t first = item * chunk;
        pointRun<false>(job, first, std::min(positions, first + chunk), job.source.data + first, positions);
    }
}

/// Work items [begin, end) of the row kernel: output rows.
void rowItems(const DenseJob& job, size_t begin, size_t end)
{
    const ConvolutionShape& s = *job.shape;
    for (size_t y = begin; y < end; ++y)
        pointRun<true>(job, y * s.outWidth, (y + 1) * s.outWidth, job.source.data + y * s.strideHeight * job.rowPitch,
                       0);
}

/// B neighbouring blocks of 8 outputs from x on, of a 3 x 3 kernel at stride 1 with one zero all round, read from
/// the three input rows about the output row in place: the same sums in the same order as `depthwise3x3Blocks` on
/// a bordered copy. The blocks read from x - 1 to x + 8 B, inside the row.
template <size_t B>
[[gnu::target("avx2,fma")]] inline void sameSize3x3Blocks(float* out, const float* const (&rows)[3], size_t x,
                                                          const __m256 (&w)[9], __m256 bias)
{
    __m256 acc[B];
#pragma GCC unroll 8
    for (size_t b = 0; b < B; ++b)
        acc[b] = bias;
#pragma GCC unroll 3
    for (size_t ky = 0; ky < 3; ++ky)
#pragma GCC unroll 3
        for (size_t kx = 0; kx < 3; ++kx)
#pragma GCC unroll 8
            for (size_t b = 0; b < B; ++b)
                acc[b] = _mm256_fmadd_ps(_mm256_loadu_ps(rows[ky] + x - 1 + kx + b * lanes), w[ky * 3 + kx], acc[b]);
#pragma GCC unroll 8
    for (size_t b = 0; b < B; ++b)
        _mm256_storeu_ps(out + x + b * lanes, acc[b]);
}

/// The first block of a row of at least 16 values: left of the row's first value lies a zero, so the left taps are
/// the centre ones one lane on.
[[gnu::target("avx2,fma")]] inline void sameSize3x3First(float* out, const float* const (&rows)[3],
                                                         const __m256 (&w)[9], __m256 bias)
{
    const __m256i along = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
    __m256 acc = bias;
#pragma GCC unroll 3
    for (size_t ky = 0; ky < 3; ++ky) {
        const __m256 centre = _mm256_loadu_ps(rows[ky]);
        const __m256 left = _mm256_blend_ps(_mm256_permutevar8x32_ps(centre, along), _mm256_setzero_ps(), 1);
        acc = _mm256_fmadd_ps(left, w[ky * 3], acc);
        acc = _mm256_fmadd_ps(centre, w[ky * 3 + 1], acc);
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(rows[ky] + 1), w[ky * 3 + 2], acc);
    }
    _mm256_storeu_ps(out, acc);
}

/// The last block of a row, from x, whose taps reach the zero past the row's end: each of the three reads takes only
/// the values inside the row (`masks`, from x - 1, x and x + 1), and only outputs inside the row are written.
[[gnu::target("avx2,fma")]] inline void sameSize3x3Last(float* out, const float* const (&rows)[3], size_t x,
                                                        const __m256i (&masks)[3], const __m256 (&w)[9], __m256 bias)
{
    __m256 acc = bias;
#pragma GCC unroll 3
    for (size_t ky = 0; ky < 3; ++ky)
#pragma GCC unroll 3
        for (size_t kx = 0; kx < 3; ++kx)
            acc = _mm256_fmadd_ps(_mm256_maskload_ps(rows[ky] + x - 1 + kx, masks[kx]), w[ky * 3 + kx], acc);
    _mm256_maskstore_ps(out + x, masks[1], acc);
}

/// Output rows [y0, y1) of one channel of a 3 x 3 kernel at stride 1 with one zero all round, into `out` row after
/// row, for rows of at least 16 values. `zeros` holds a row of zeros, read for the rows above and below the plane.
[[gnu::target("avx2,fma")]] void sameSize3x3Rows(float* out, const float* plane, const ConvolutionShape& s,
                                                 const float* zeros, size_t y0, size_t y1, const float* weights,
                                                 float bias)
{
    const size_t width = s.inWidth;
    __m256 w[9];
    for (size_t k = 0; k < 9; ++k)
        w[k] = _mm256_set1_ps(weights[k]);
    const __m256 start = _mm256_set1_ps(bias);
    // Between the first block and the last, whole blocks that read no further than the row's last value.
    const size_t inner = (width - lanes - 1) / lanes, last = (inner + 1) * lanes;
    const __m256i masks[3] = {firstLanes(std::min(lanes, width - last + 1)), firstLanes(width - last),
                              firstLanes(width - last - 1)};
    for (size_t y = y0; y < y1; ++y, out += width) {
        const float* const rows[3] = {y > 0 ? plane + (y - 1) * width : zeros, plane + y * width,
                                      y + 1 < s.inHeight ? plane + (y + 1) * width : zeros};
        sameSize3x3First(out, rows, w, start);
        size_t x = lanes;
        for (; x + 6 * lanes <= last; x += 6 * lanes)
            sameSize3x3Blocks<6>(out, rows, x, w, start);
        switch ((last - x) / lanes) {
        case 5: sameSize3x3Blocks<5>(out, rows, x, w, start); break;
        case 4: sameSize3x3Blocks<4>(out, rows, x, w, start); break;
        case 3: sameSize3x3Blocks<3>(out, rows, x, w, start); break;
        case 2: sameSize3x3Blocks<2>(out, rows, x, w, start); break;
        case 1: sameSize3x3Blocks<1>(out, rows, x, w, start); break;
        default: break;
        }
        sameSize3x3Last(out, rows, last, masks, w, start);
    }
}

/// Work items [begin, end) of a depthwise layer and the 1 x 1 convolution of its result: tiles of whole rows. Each
/// tile's depthwise sums go to the task's scratch, where the 1 x 1 kernel reads them while they are in the cache.
void depthwisePointItems(const DenseJob& job, size_t begin, size_t end, float* tile)
{
    const ConvolutionShape& d = *job.depthwise;
    const size_t width = d.inWidth, plane = d.inHeight * width;
    for (size_t item = begin; item < end; ++item) {
        const size_t y0 = item * job.tileRows, y1 = std::min(d.inHeight, y0 + job.tileRows);
        const size_t pitch = (y1 - y0) * width;
        for (size_t c = 0; c < d.inChannels; ++c)
            sameSize3x3Rows(tile + c * pitch, job.source.data + c * plane, d, job.zeros, y0, y1,
                            job.depthwiseWeights + 9 * c, job.depthwiseBias ? job.depthwiseBias[c] : 0.f);
        pointRun<false>(job, y0 * width, y1 * width, tile, pitch);
    }
}

void denseTask(void* argument)
{
    const DenseJob& job = *static_cast<const DenseJob*>(argument);
    const size_t t = job.tasks == 1 ? 0 : static_cast<size_t>(std::max(get_task_id(), 0));
    const size_t begin = job.items * t / job.tasks, end = job.items * (t + 1) / job.tasks;
    if (job.depthwise) {
        depthwisePointItems(job, begin, end,
                            job.tiles + t * job.depthwise->inChannels * job.tileRows * job.depthwise->inWidth);
        return;
    }
    const auto items = job.rowPitch ? rowItems : job.pointwise ? pointItems : denseItems;
    items(job, begin, end);
}

/// Outputs x .. x + 7 of one row of one channel at stride 1 or 2, only the first n of them read and written: acc =
/// bias, then every tap in row-major order.
template <size_t stride, bool masked>
[[gnu::target("avx2,fma")]] inline void depthwiseBlock(float* out, const float* rows, size_t columns, size_t x,
                                                       size_t n, const float* w, size_t kh, size_t kw, float bias)
{
    // At stride 2 the lanes read every other value: the first 2n - 1 of 16.
    const __m256i low = masked ? firstLanes(stride == 1 ? n : 2 * n - 1) : __m256i{};
    const __m256i high = masked && stride == 2 ? firstLanes(2 * n - 1 > lanes ? 2 * n - 1 - lanes : 0) : __m256i{};
    __m256 acc = _mm256_set1_ps(bias);
    for (size_t ky = 0; ky < kh; ++ky) {
        const float* row = rows + ky * columns + x * stride;
        for (size_t kx = 0; kx < kw; ++kx) {
            const float* at = row + kx;
            __m256 v = masked ? _mm256_maskload_ps(at, low) : _mm256_loadu_ps(at);
            if constexpr (stride == 2) {
                const __m256 next = masked ? _mm256_maskload_ps(at + lanes, high) : _mm256_loadu_ps(at + lanes);
                const __m256 even = _mm256_shuffle_ps(v, next, 0x88);
                v = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8));
            }
            acc = _mm256_fmadd_ps(v, _mm256_set1_ps(w[ky * kw + kx]), acc);
        }
    }
    if constexpr (masked)
        _mm256_maskstore_ps(out + x, firstLanes(n), acc);
    else
        _mm256_storeu_ps(out + x, acc);
}

/// Eight values of a row from `at` at stride 1 or 2 (reading 16 values at stride 2).
template <size_t stride>
[[gnu::target("avx2")]] inline __m256 loadStrided(const float* at)
{
    if constexpr (stride == 1)
        return _mm256_loadu_ps(at);
    const __m256 even = _mm256_shuffle_ps(_mm256_loadu_ps(at), _mm256_loadu_ps(at + lanes), 0x88);
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8));
}

/// B (up to 6) neighbouring blocks of 8 outputs of a 3 x 3 kernel, its weights held in registers: the same sums in the
/// same order as `depthwiseBlock`, several at once so that their chains of fused multiply-adds overlap. Only the first
/// n outputs of the last block are written.
template <size_t stride, size_t B>
[[gnu::target("avx2,fma")]] inline void depthwise3x3Blocks(float* out, const float* rows, size_t columns, size_t x,
                                                           size_t n, const __m256 (&w)[9], __m256 bias)
{
    __m256 acc[B];
#pragma GCC unroll 8
    for (size_t b = 0; b < B; ++b)
        acc[b] = bias;
#pragma GCC unroll 3
    for (size_t ky = 0; ky < 3; ++ky) {
        const float* row = rows + ky * columns + x * stride;
#pragma GCC unroll 3
        for (size_t kx = 0; kx < 3; ++kx)
#pragma GCC unroll 8
            for (size_t b = 0; b < B; ++b)
                acc[b] = _mm256_fmadd_ps(loadStrided<stride>(row + kx + b * lanes * stride), w[ky * 3 + kx], acc[b]);
    }
#pragma GCC unroll 8
    for (size_t b = 0; b + 1 < B; ++b)
        _mm256_storeu_ps(out + x + b * lanes, acc[b]);
    if (n == lanes)
        _mm256_storeu_ps(out + x + (B - 1) * lanes, acc[B - 1]);
    else
        _mm256_maskstore_ps(out + x + (B - 1) * lanes, firstLanes(n), acc[B - 1]);
}

/// The output rows of one channel. A `wide` plane may be read by whole blocks past a row's last output: its rows
/// hold at least stride * (width rounded up to 8) + kw - 1 values.
template <size_t stride>
[[gnu::target("avx2,fma")]] void depthwisePlane(float* out, const float* plane, size_t columns,
                                                const ConvolutionShape& s, bool wide, const float* w, float bias)
{
    const size_t width = s.outWidth, kh = s.kernelHeight, kw = s.kernelWidth;
    __m256 taps[9];
    const bool threeByThree = kh == 3 && kw == 3;
    if (threeByThree)
        for (size_t k = 0; k < 9; ++k)
            taps[k] = _mm256_set1_ps(w[k]);
    const __m256 start = _mm256_set1_ps(bias);
    for (size_t y = 0; y < s.outHeight; ++y, out += width) {
        const float* rows = plane + y * s.strideHeight * columns;
        // Whole blocks while their loads stay inside the row's values (at stride 2 a block loads 16 values per tap,
        // one past the last that it uses), then masked blocks.
        size_t x = 0;
        const auto whole = [&](size_t blocks) {
            return x + blocks * lanes <= width && (stride == 1 || 2 * x + kw + 2 * blocks * lanes <= columns);
        };
        if (threeByThree) {
            for (; x + 6 * lanes <= width && (wide || whole(6)); x += 6 * lanes)
                depthwise3x3Blocks<stride, 6>(out, rows, columns, x, lanes, taps, start);
            for (; x < width && (wide || whole(1)); x += lanes)
                depthwise3x3Blocks<stride, 1>(out, rows, columns, x, std::min(lanes, width - x), taps, start);
        }
        for (; whole(1); x += lanes)
            depthwiseBlock<stride, false>(out, rows, columns, x, lanes, w, kh, kw, bias);
        for (; x < width; x += lanes)
            depthwiseBlock<stride, true>(out, rows, columns, x, std::min(lanes, width - x), w, kh, kw, bias);
    }
}

/// One output row of a 2 x 2 maximum from two input rows: 8 outputs from 16 values of each row at a time.
[[gnu::target("avx2")]] void maxPoolRow(float* out, const float* top, const float* bottom, size_t width)
{
    size_t x = 0;
    for (; x + lanes <= width; x += lanes) {
        const __m256 low = _mm256_max_ps(_mm256_loadu_ps(top + 2 * x), _mm256_loadu_ps(bottom + 2 * x));
        const __m256 high =
            _mm256_max_ps(_mm256_loadu_ps(top + 2 * x + lanes), _mm256_loadu_ps(bottom + 2 * x + lanes));
        const __m256 pairs = _mm256_max_ps(_mm256_shuffle_ps(low, high, 0x88), _mm256_shuffle_ps(low, high, 0xDD));
        _mm256_storeu_ps(out + x, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pairs), 0xD8)));
    }
    for (; x < width; ++x)
        out[x] = std::max(std::max(top[2 * x], bottom[2 * x]), std::max(top[2 * x + 1], bottom[2 * x + 1]));
}

} // namespace

bool ConvolutionShape::readsPadding() const
{
    return padTop > 0 || padLeft > 0 || (outHeight - 1) * strideHeight + kernelHeight > inHeight ||
           (outWidth - 1) * strideWidth + kernelWidth > inWidth;
}

bool ConvolutionShape::rowwise() const
{
    return !pointwise() && (strideWidth == 1 || strideWidth == 2) && outWidth >= lanes && depth() <= rowDepth;
}

bool ConvolutionShape::sameSize3x3() const
{
    return kernelHeight == 3 && kernelWidth == 3 && strideHeight == 1 && strideWidth == 1 && padTop == 1 &&
           padLeft == 1 && outHeight == inHeight && outWidth == inWidth && inHeight > 0 && inWidth >= 2 * lanes;
}

bool ConvolutionShape::pointwise() const
{
    return kernelHeight == 1 && kernelWidth == 1 && strideHeight == 1 && strideWidth == 1 && !readsPadding() &&
           outHeight == inHeight && outWidth == inWidth && outHeight * outWidth >= 2 * lanes;
}

bool directConvolutionAvailable()
{
    static const bool available = [] {
        const int32_t wanted = CPU_FEATURE_AVX | CPU_FEATURE_AVX2 | CPU_FEATURE_FMA;
        return (get_cpu_features() & wanted) == wanted && GEMM_KERNELF == gemm_kernelf_fma;
    }();
    return available;
}

void DenseConvolution::run(float* out, const float* in, const float* scale, const float* bias, const float* slope,
                           const float* residual) const
{
    const ConvolutionShape& s = shape_;
    CHECK(directConvolutionAvailable()) << "the direct convolution needs AVX2 and fused multiply-add";
    CHECK(s.outHeight > 0 && s.outWidth > 0 && s.outChannels > 0) << "the convolution has no outputs";
    Unset scratch, phases;
    Source source = bordered(s, in, scratch);
    std::vector<ptrdiff_t> taps;
    taps.reserve(s.depth());
    // The row kernel reads tap (c, ky, kx) of output x at x + kx of a bordered row; at stride 2 each bordered row is
    // held as its even values then its odd ones, so that neighbouring outputs read neighbouring values there too.
    const bool rows = s.rowwise();
    size_t rowPitch = 0, half = 0;
    if (rows && s.strideWidth == 2) {
        half = std::max((source.columns + 1) / 2, s.outWidth + s.kernelWidth);
        rowPitch = 2 * half;
        phases = splitPhases(source, s.inChannels, half);
        source.data = phases.get();
    } else if (rows) {
        rowPitch = source.columns;
    }
    for (size_t c = 0; c < s.inChannels; ++c)
        for (size_t ky = 0; ky < s.kernelHeight; ++ky)
            for (size_t kx = 0; kx < s.kernelWidth; ++kx)
                taps.push_back(static_cast<ptrdiff_t>(half ? (c * source.rows + ky) * rowPitch + kx % 2 * half + kx / 2
                                                           : (c * source.rows + ky) * source.columns + kx));
    const size_t positions = s.outHeight * s.outWidth;
    const size_t panels = (s.outChannels + lanes - 1) / lanes;
    DenseJob job{&s,
                 panels_.data(),
                 source,
                 out,
                 scale,
                 bias,
                 slope,
                 residual,
                 taps.data(),
                 (positions + lanes - 1) / lanes,
                 rowPitch,
                 positions < lanes ? lanes / positions : 1,
                 0,
                 1,
                 s.pointwise()};
    job.items = rows            ? s.outHeight
                : job.pointwise ? (positions + pointChunk(s.inChannels) - 1) / pointChunk(s.inChannels)
                                : job.blocks * ((panels + job.panelsPerItem - 1) / job.panelsPerItem);
    if (job.pointwise || rows)
        job.panels = pointWeights_.data();
    if (positions * s.outChannels * s.depth() >= parallelWork && get_num_tasks() <= 0)
        job.tasks = std::clamp<size_t>(NUM_THREADS.load(), 1, job.items);
    do_parallel(denseTask, &job, job.tasks);
}

void DenseConvolution::runAfterDepthwise(float* out, const float* in, const ConvolutionShape& depthwise,
                                         const float* depthwiseWeights, const float* depthwiseBias, const float* scale,
                                         const float* bias, const float* slope, const float* residual) const
{
    const ConvolutionShape& s = shape_;
    CHECK(directConvolutionAvailable()) << "the direct convolution needs AVX2 and fused multiply-add";
    CHECK(depthwise.sameSize3x3() && depthwise.inChannels == depthwise.outChannels)
        << "only a 3 x 3 depthwise layer at stride 1 that keeps its size is summed by tiles";
    CHECK(s.pointwise() && s.inChannels == depthwise.outChannels && s.inHeight == depthwise.outHeight &&
          s.inWidth == depthwise.outWidth)
        << "a depthwise layer summed by tiles feeds a 1 x 1 convolution of its shape";
    const size_t positions = s.outHeight * s.outWidth;
    DenseJob job{&s,
                 pointWeights_.data(),
                 {in, s.inHeight, s.inWidth},
                 out,
                 scale,
                 bias,
                 slope,
                 residual,
                 nullptr,
                 (positions + lanes - 1) / lanes,
                 0,
                 1,
                 0,
                 1,
                 true};
    // Whole rows, 48 KB or so of the depthwise layer's sums: tiles of 2 rows gain a third as much, those of 16 rows
    // lose it again (on the network's shapes).
    job.tileRows = std::clamp<size_t>(tileValues / (s.inChannels * s.inWidth), 1, s.inHeight);
    job.items = (s.inHeight + job.tileRows - 1) / job.tileRows;
    if (positions * (s.outChannels * s.depth() + 9 * s.inChannels) >= parallelWork && get_num_tasks() <= 0)
        job.tasks = std::clamp<size_t>(NUM_THREADS.load(), 1, job.items);
    const std::vector<float> zeros(s.inWidth, 0.f);
    const Unset tiles(new float[job.tasks * s.inChannels * job.tileRows * s.inWidth]);
    job.depthwise = &depthwise;
    job.depthwiseWeights = depthwiseWeights;
    job.depthwiseBias = depthwiseBias;
    job.tiles = tiles.get();
    job.zeros = zeros.data();
    do_parallel(denseTask, &job, job.tasks);
}

bool tilesPayAfter(const ConvolutionShape& depthwise)
{
    return depthwise.sameSize3x3() &&
           depthwise.outChannels * depthwise.outHeight * depthwise.outWidth * sizeof(float) > (size_t{256} << 10);
}

void depthwiseConvolution(const ConvolutionShape& s, float* out, const float* in, const float* weights,
                          const float* bias)
{
    CHECK(directConvolutionAvailable()) << "the direct convolution needs AVX2 and fused multiply-add";
    CHECK(s.inChannels == s.outChannels) << "a depthwise convolution keeps its channels";
    const size_t taps = s.kernelHeight * s.kernelWidth;
    if (s.sameSize3x3()) {
        const std::vector<float> zeros(s.inWidth, 0.f);
        const size_t plane = s.inHeight * s.inWidth;
        for (size_t c = 0; c < s.inChannels; ++c)
            sameSize3x3Rows(out + c * plane, in + c * plane, s, zeros.data(), 0, s.inHeight, weights + c * taps,
                            bias ? bias[c] : 0.f);
        return;
    }
    // Another padded layer, and one whose rows end in part of a block, reads each channel from one zero-bordered plane,
    // wide enough for whole blocks and refilled inside its border for each channel: it stays in the cache where a
    // bordered copy of the whole input would not.
    const bool strided3x3 = s.kernelHeight == 3 && s.kernelWidth == 3 && (s.strideWidth == 1 || s.strideWidth == 2);
    const bool copied = s.readsPadding() || (strided3x3 && s.outWidth % lanes != 0);
    size_t columns = s.inWidth;
    std::vector<float> border;
    if (copied) {
        const size_t rows = std::max((s.outHeight - 1) * s.strideHeight + s.kernelHeight, s.padTop + s.inHeight);
        columns = std::max({(s.outWidth - 1) * s.strideWidth + s.kernelWidth, s.padLeft + s.inWidth,
                            s.strideWidth * ((s.outWidth + lanes - 1) / lanes * lanes) + s.kernelWidth - 1});
        border.assign(rows * columns, 0.f);
    }
    for (size_t c = 0; c < s.inChannels; ++c) {
        const float* plane = in + c * s.inHeight * s.inWidth;
        if (copied) {
            refill(border.data(), columns, s, plane);
            plane = border.data();
        }
        const float* w = weights + c * taps;
        const float b = bias ? bias[c] : 0.f;
        float* channel = out + c * s.outHeight * s.outWidth;
        if (s.strideWidth == 1) {
            depthwisePlane<1>(channel, plane, columns, s, copied, w, b);
        } else if (s.strideWidth == 2) {
            depthwisePlane<2>(channel, plane, columns, s, copied, w, b);
        } else {
            for (size_t y = 0; y < s.outHeight; ++y)
                for (size_t x = 0; x < s.outWidth; ++x) {
                    const float* rows = plane + y * s.strideHeight * columns;
                    float acc = b;
                    for (size_t ky = 0; ky < s.kernelHeight; ++ky)
                        for (size_t kx = 0; kx < s.kernelWidth; ++kx)
                            acc =
                                std::fma(rows[ky * columns + x * s.strideWidth + kx], w[ky * s.kernelWidth + kx], acc);
                    channel[y * s.outWidth + x] = acc;
                }
        }
    }
}

[[gnu::target("avx2,fma")]] void matrixTimesVector(float* out, const float* matrix, size_t rows, size_t columns,
                                                   size_t pitch, const float* x)
{
    CHECK(directConvolutionAvailable()) << "the direct product needs AVX2 and fused multiply-add";
    constexpr size_t half = lanes / 2;
    for (size_t j = 0; j < rows; ++j) {
        const float* row = matrix + j * pitch;
        // Four sums of four lanes each, so that the chains of fused multiply-adds overlap.
        __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
        size_t k = 0;
        for (; k + 2 * lanes <= columns; k += 2 * lanes)
#pragma GCC unroll 4
            for (size_t a = 0; a < 4; ++a)
                acc[a] = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(row + k + a * half)),
                                         _mm256_cvtps_pd(_mm_loadu_ps(x + k + a * half)), acc[a]);
        for (; k + half <= columns; k += half)
            acc[0] =
                _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(row + k)), _mm256_cvtps_pd(_mm_loadu_ps(x + k)), acc[0]);
        const __m256d sum = _mm256_add_pd(_mm256_add_pd(acc[0], acc[1]), _mm256_add_pd(acc[2], acc[3]));
        alignas(32) double parts[half];
        _mm256_store_pd(parts, sum);
        double total = (parts[0] + parts[1]) + (parts[2] + parts[3]);
        for (; k < columns; ++k)
            total = std::fma(double(row[k]), double(x[k]), total);
        out[j] = static_cast<float>(total);
    }
}

void maxPool2x2(float* out, const float* in, size_t planes, size_t height, size_t width)
{
    CHECK(directConvolutionAvailable()) << "the direct pooling needs AVX2";
    const size_t outHeight = height / 2, outWidth = width / 2;
    for (size_t c = 0; c < planes; ++c) {
        const float* plane = in + c * height * width;
        for (size_t y = 0; y < outHeight; ++y, out += outWidth)
            maxPoolRow(out, plane + 2 * y * width, plane + (2 * y + 1) * width, outWidth);
    }
}

} // namespace vendrill
