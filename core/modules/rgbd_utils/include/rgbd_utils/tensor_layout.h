#pragma once

// Copies of planar float tensors between network layers. A plane of width W and height H is H rows of W floats, x
// fastest; C planes follow each other. Source and destination must not overlap.
//
// Padding by b columns and rows on every side: the data rows keep their values in the middle; in the wrap-around mode
// the left border holds the last b values of the row and the right border its first b values, in the edge mode
// (b = 1) the row's first and last value; every top row is a copy of the first data row and every bottom row a copy
// of the last, border cells included.

#include "base/Export.h"

#include <cstdint>

/// Column modes of `pad_channels1` and `upsample_pad_ch1`. Any other mode leaves the border cells of the data rows
/// unwritten.
constexpr int PAD_WRAP_AROUND = 0;
constexpr int PAD_EDGE = 1;

/// (W + 4) x (H + 4) planes, wrap-around columns. Needs W >= 2. The int is not read.
VENDRILL_EXPORT void pad_channels(const float* src, float* dst, uint64_t C, uint64_t W, uint64_t H, int);
/// (W + 2) x (H + 2) planes with the given column mode. The first int is not read.
VENDRILL_EXPORT void pad_channels1(const float* src, float* dst, uint64_t C, uint64_t W, uint64_t H, int, int mode);
/// 2W x 2H planes: every value fills a 2 x 2 square.
VENDRILL_EXPORT void upsample_ch(const float* src, float* dst, uint64_t C, uint64_t W, uint64_t H, int);
/// `upsample_ch` then `pad_channels` in one pass: (2W + 4) x (2H + 4).
VENDRILL_EXPORT void upsample_pad_ch(const float* src, float* dst, uint64_t C, uint64_t W, uint64_t H, int);
/// `upsample_ch` then `pad_channels1` in one pass: (2W + 2) x (2H + 2).
VENDRILL_EXPORT void upsample_pad_ch1(const float* src, float* dst, uint64_t C, uint64_t W, uint64_t H, int, int mode);

/// One group of a deformable layer's offsets (2 T channels of P values) into the blocked layout: per block of 8
/// positions and per tap, the 8 vertical then the 8 horizontal offsets; positions past P in the last block are 0.
VENDRILL_EXPORT void _ofs_reorder(const float* src, float* dst, uint64_t T, uint64_t P);
/// G groups: group g from src + g * 2 T P to dst + g * 2 T P8, P8 being P rounded up to a multiple of 8.
VENDRILL_EXPORT void ofs_reorder(const float* src, float* dst, uint64_t T, uint64_t P, uint64_t G);

/// Packs n rows of K floats (src, rows K apart) as rows r0 .. r0 + n - 1 of a matrix of M_pad rows in depth blocks of
/// Kb columns: element (r0 + i, k0 + j) of the block at k0 (Kd = min(Kb, K - k0) columns) goes to
/// dst[M_pad * k0 + r0 * Kd + j * n + i]. This is the storage of prepacked convolution weights.
VENDRILL_EXPORT void copy_pack_bl(const float* src, float* dst, uint64_t r0, uint64_t M_pad, uint64_t K, uint64_t Kb,
                                  uint64_t n);
/// Floats to allocate for prepacked weights of M_pad x K: the convolution's kernels may read 8 floats past the end.
VENDRILL_EXPORT uint64_t packed_weights_size(uint64_t M_pad, uint64_t K);

/// The 8-channel interleaved input layout is not available: copies nothing and says whether src is non-null, so the
/// probe with null pointers answers false.
VENDRILL_EXPORT bool reorder_input(const float* src, float* dst, uint64_t channels, uint64_t pixels);
