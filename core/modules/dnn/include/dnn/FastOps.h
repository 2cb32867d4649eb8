#pragma once

// Process-wide switch between the stock layer code and the fast kernels. The kernels are installed once, during
// library start-up and before any network is read; from then on the state is only read.

#include <cstddef>

namespace vendrill {

/// What the fast convolution adds to each output channel c after the sum: bias[c], then a leaky ReLU with slope
/// slopes[c], each skipped when its pointer is null. `scales`, when given, multiplies channel c's weights.
struct postprocess_data {
    const float* slopes = nullptr;
    const float* bias = nullptr;
    const float* scales = nullptr;
    int reserved = 0;
};

/// Blocking of packed convolution weights: `rowBlock` is 8 x kernel area, `columnBlock` the packed block length.
struct gemm_params {
    size_t rowBlock = 0;
    size_t columnBlock = 0;
};

/// out, in and weights, then input width, height and channels, output channels, kernel width and height, pad width
/// and height, the padding flag, stride width and height, post-processing, flags, weight range, blocking.
using FastConvolution = void (*)(float*, const float*, const float*, unsigned, unsigned, unsigned, unsigned, unsigned,
                                 unsigned, unsigned, unsigned, int, unsigned, unsigned, const postprocess_data*, int,
                                 const float*, gemm_params*);
/// y = W x for row-major 8-bit W of the given rows and columns.
using MatrixVector8 = void (*)(float* y, const unsigned char* W, const float* x, size_t rows, size_t columns);

/// 1 while the networks run on stock layer code, 0 once the fast kernels are installed.
extern int OLD_MODE;
extern FastConvolution g_pfnconv;
extern MatrixVector8 g_pfngemva;
extern bool g_pack_flag;

/// Installs both kernels for good; a null convolution changes nothing.
void set_fast_ops(FastConvolution conv, MatrixVector8 gemva);
void set_pack_mode(bool pack);

} // namespace vendrill
