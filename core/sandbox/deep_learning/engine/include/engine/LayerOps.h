#pragma once

// Building blocks of the converted networks. Tensors are C planes back to back, each row by row. Every operation
// checks the tensors against its layer records before it runs and throws `vendrill::CheckFailure` when they differ.

#include "engine/NetFile.h"

namespace vendrill {

/// Post-processing after the bias: none, leaky ReLU (slope 0.2), ELU (alpha 0.2), tanh.
constexpr int activation_none = 0;
constexpr int activation_leaky_relu = 1;
constexpr int activation_elu = 2;
constexpr int activation_tanh = 3;

/// Layout flags of `conv` and `dconv`: blocked input, reordered offsets, blocked output.
constexpr int layout_blocked_input = 1;
constexpr int layout_reordered_offsets = 2;
constexpr int layout_blocked_output = 4;

/// Output side of the kernels: unpadded (in - k + 1) / stride, padded (in - 1) / stride + 1.
int64_t conv_output_side(int64_t in, int64_t kernel, int64_t stride, bool unpadded);

void conv(net_layer* layer, fvec<float>& in, fvec<float>& out, int activation, int flags);
void dconv(net_layer* layer, fvec<float>& in, fvec<float>& offsets, fvec<float>& out, int activation, int flags);
/// Layer 0 makes the offsets (left in `offsets`) of the deformable layer 1, whose result goes to `out`.
void conv_pair(net_layer* layer, fvec<float>& in, fvec<float>& offsets, fvec<float>& out, int activation, int flags);
/// Offsets, deformable convolution, convolution; with `fused` leaky ReLU inside the kernels, else ELU passes. The
/// result ends in `out`; `in` is overwritten.
void head_pipeline_block(net_layer* layer, fvec<float>& in, fvec<float>& offsets, fvec<float>& out, int flags,
                         int fused);
void fully_connected(net_layer* layer, fvec<float>& in, fvec<float>& out);

/// Borders the in_c planes of (in_w - 2) x (in_h - 2) at `src` to the layer's input size.
void pad1(net_layer* layer, float* src, fvec<float>& out, int mode);
/// Doubles the planes at `src` and appends the skip planes, both bordered to the layer's input size.
void upsample_merge_pad1(net_layer* layer, float* src, fvec<float>& out, fvec<float>& skip, int roundChannels,
                         int mode);

/// Doubles the first in_c - s planes of (in_w / 2) x (in_h / 2) at `src` and appends the skip tensor's s planes of
/// in_w x in_h, with no border.
void upsample_merge(net_layer* layer, float* src, fvec<float>& out, fvec<float>& skip, int ignored);
/// Makes `spare` a copy of the input in the 8-channel interleaved layout and exchanges the two. The kernels offer no
/// such layout, so the copy keeps the planar values; the zero tail covers the rounded channel count.
void swap_input(net_layer* layer, fvec<float>& in, fvec<float>& spare);

/// ELU in place over the task pool.
void elu(fvec<float>& x, float alpha);
void avg_pooling(float* in, float* out, size_t channels, size_t w, size_t h);
void global_avg_pooling(float* in, float* out, size_t channels, size_t w, size_t h);
double csum(float* values, size_t n);

} // namespace vendrill
