#pragma once

// Convolution and deformable convolution of planar float tensors, as one packed product: weights (out_c rows,
// K = in_c * kernel_h * kernel_w columns) times the image matrix (one row per output position, K columns). The image
// matrix is never built whole: the product asks for one block at a time and gets it packed.
//
// Tensors are channel after channel, each a plane of rows with x fastest. Column k of the product stands for input
// channel k / (kernel_h * kernel_w), kernel row (k % (kernel_h * kernel_w)) / kernel_w and kernel column
// k % kernel_w, so weights are [out_c][in_c][kernel_h][kernel_w]. Output channel o, position p = oy * out_w + ox is
// at out[o * out_h * out_w + p].
//
// Output size: valid mode (in - kernel + 1) / stride, same mode (in - 1) / stride + 1, integer division. The pads
// apply in both modes; taps in the padding read zero. There is no dilation and no grouping of channels.

#include "rgbd_utils/matrix_mul.h"

#include <cstdint>
#include <vector>

/// Weight kinds, in the two lowest bits of the convolution flags.
constexpr int CONV_WEIGHTS_FLOAT = 0;     ///< float, row-major out_c x K
constexpr int CONV_WEIGHTS_PREPACKED = 1; ///< float, in the layout of `copy_pack_bl`, followed by 8 spare floats
constexpr int CONV_WEIGHTS_U8 = 2;        ///< 8-bit codes in that layout: w = code * (high - low) / 256 + low
constexpr int CONV_WEIGHTS_U16 = 3;       ///< 16-bit codes in that layout: w = code * (high - low) / 65536 + low
constexpr int CONV_WEIGHT_KIND_MASK = 3;
/// Input in an 8-channel interleaved layout. Not available: `reorder_input` reports so, and a convolution refuses it.
constexpr int CONV_INTERLEAVED_INPUT = 4;
/// `fast_dconv` only: offsets in the blocked layout of `ofs_reorder`.
constexpr int CONV_BLOCKED_OFFSETS = 8;
/// Output in the block-result layout of the product (GEMM_BLOCK_RESULT).
constexpr int CONV_BLOCK_RESULT = 16;

/// Activation codes of `postprocess_data`.
constexpr int CONV_LEAKY_RELU = 1; ///< also 0 and every negative value
constexpr int CONV_ELU = 2;
constexpr int CONV_TANH = 3; ///< clamped: -1 below -50, 1 above 50
// Any code above 3 leaves the raw sums, without scale and bias.

/// Per output channel scale, bias and slope with an activation. Null arrays mean 1, 0 and 1.
struct postprocess_data {
    const float* slope = nullptr; ///< factor of negative values (leaky rectifier) or alpha (ELU)
    const float* bias = nullptr;
    const float* scale = nullptr;
    int activation = 0;
};

/// v = x * scale + bias, then the activation, on every finished tile.
class VENDRILL_EXPORT ResultProcessorReluBias : public ResultProcessorBase {
public:
    explicit ResultProcessorReluBias(const postprocess_data& post)
        : slope(post.slope), bias(post.bias), scale(post.scale), activation(post.activation)
    {}
    void transform(float* tile, uint64_t ldc, uint64_t row0, uint64_t rows, uint64_t col0, uint64_t cols,
                   int layout) const override;

    const float* slope;
    const float* bias;
    const float* scale;
    int activation;
};

/// The weights as the left operand. `scales` holds low and high of the coded kinds.
class VENDRILL_EXPORT conv_weights_mat : public MatrixBase {
public:
    conv_weights_mat(const void* weights_, const float* scales_, int weight_kind_, uint64_t in_c_, uint64_t out_c_,
                     uint64_t kernel_h_, uint64_t kernel_w_)
        : MatrixBase(out_c_, in_c_ * kernel_h_ * kernel_w_), weights(weights_), scales(scales_),
          weight_kind(weight_kind_), in_c(in_c_), out_c(out_c_), kernel_h(kernel_h_), kernel_w(kernel_w_)
    {}
    void gemm_copy(bool to_float, void*& dst, int64_t row_begin, int64_t row_end, int64_t k_begin, int64_t k_count,
                   int64_t width, int mode, double scale, uint64_t lead_zero) const override;

    const void* weights;
    const float* scales;
    int weight_kind;
    uint64_t in_c, out_c, kernel_h, kernel_w;
};

/// The image matrix as the right operand: element (p, k) is the input value under tap k of output position p.
class VENDRILL_EXPORT conv_image_mat : public MatrixBase {
public:
    conv_image_mat(const float* input, uint64_t in_c, uint64_t in_w, uint64_t in_h, uint64_t kernel_w,
                   uint64_t kernel_h, uint64_t stride_w, uint64_t stride_h, uint64_t pad_w, uint64_t pad_h, bool valid,
                   bool no_index, int layout_mode);
    void gemm_copy(bool to_float, void*& dst, int64_t row_begin, int64_t row_end, int64_t k_begin, int64_t k_count,
                   int64_t width, int mode, double scale, uint64_t lead_zero) const override;

    const float* input;
    /// Per output position and tap (row, column, kernel row, kernel column order): y * in_w + x of the source pixel,
    /// -1 in the padding. Empty for the shapes that the direct packing handles.
    std::vector<int32_t> src_index;
    uint64_t in_c, out_w, out_h, in_h, in_w, kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w;
    bool valid;
    int layout_mode;
};

/// The image matrix of a deformable convolution: every tap is displaced by its offset and sampled bilinearly, with
/// sample points outside the image clamped to the edge. The input needs at least 2 x 2 pixels.
///
/// Offsets: offset_groups groups of 2 T channels of P values (T taps, P output positions), channel 2 t vertical and
/// 2 t + 1 horizontal; input channel c uses group c / (in_c / offset_groups). Planar: each channel a plane of P values.
/// Blocked: positions in blocks of 8, per block and tap the 8 vertical then the 8 horizontal offsets, P rounded up
/// to a multiple of 8 per channel.
class VENDRILL_EXPORT dconv_image_mat : public conv_image_mat {
public:
    dconv_image_mat(const float* input, const float* offsets, uint64_t in_c, uint64_t in_w, uint64_t in_h,
                    uint64_t kernel_w, uint64_t kernel_h, uint64_t stride_w, uint64_t stride_h, uint64_t pad_w,
                    uint64_t pad_h, bool valid, int offset_mode, uint64_t offset_groups);
    void gemm_copy(bool to_float, void*& dst, int64_t row_begin, int64_t row_end, int64_t k_begin, int64_t k_count,
                   int64_t width, int mode, double scale, uint64_t lead_zero) const override;

    const float* offsets;
    int offset_mode;
    uint64_t offset_groups;
};

/// A convolution layer: `valid` exactly 1 means valid mode, anything else same mode. `flags` holds the weight kind
/// and the CONV_* layout bits; `scales` the low and high of coded weights; `params` the depth block that prepacked
/// weights were packed with (default: a granule of 8 kernel areas). `post` may be null.
VENDRILL_EXPORT void fast_conv(float* out, const float* input, const float* weights, uint64_t in_w, uint64_t in_h,
                               uint64_t in_c, uint64_t out_c, uint64_t kernel_w, uint64_t kernel_h, uint64_t pad_w,
                               uint64_t pad_h, int valid, uint64_t stride_w, uint64_t stride_h,
                               const postprocess_data* post, int flags, const float* scales, gemm_params* params);

/// A deformable convolution layer. Valid mode exactly when both pads are 0 and the kernel is not 1 x 1; the int in
/// the place of `valid` is not read.
VENDRILL_EXPORT void fast_dconv(float* out, const float* input, const float* offsets, const float* weights,
                                uint64_t in_w, uint64_t in_h, uint64_t in_c, uint64_t out_c, uint64_t kernel_w,
                                uint64_t kernel_h, uint64_t pad_w, uint64_t pad_h, int ignored, uint64_t stride_w,
                                uint64_t stride_h, uint64_t offset_groups, const postprocess_data* post, int flags,
                                float* scales, gemm_params* params);
