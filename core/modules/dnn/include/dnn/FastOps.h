#pragma once

// Process-wide switch between the stock layer code and the fast kernels. The kernels are installed once, during
// library start-up and before any network is read; from then on the state is only read.

#include "rgbd_utils/conv.h"

#include <cstdint>

namespace vendrill {

/// out, input and weights; input width, height and channels, output channels, kernel width and height, pad width and
/// height, the padding mode, stride width and height; post-processing, flags, weight range, blocking.
using FastConvolution = void (*)(float*, const float*, const float*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t, uint64_t, int, uint64_t, uint64_t, const postprocess_data*, int,
                                 const float*, gemm_params*);
/// y = W x for row-major 8-bit W of the given rows and columns.
using MatrixVector8 = void (*)(float* y, const uint8_t* W, const float* x, uint64_t rows, uint64_t columns);

/// 1 while the networks run on stock layer code, 0 once the fast kernels are installed.
extern int OLD_MODE;
extern FastConvolution g_pfnconv;
extern MatrixVector8 g_pfngemva;
extern bool g_pack_flag;

/// Installs both kernels for good; a null convolution changes nothing.
void set_fast_ops(FastConvolution conv, MatrixVector8 gemva);
void set_pack_mode(bool pack);

} // namespace vendrill
