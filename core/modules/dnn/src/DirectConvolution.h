#pragma once

// Convolutions of small networks computed directly, without packing an image matrix: the product's packing and its
// blocking cost more than the arithmetic when a layer has few positions, few channels or a 1 x 1 kernel.
//
// `DenseConvolution` sums every output in the order of the packed product (input channel, kernel row, kernel
// column) with fused multiply-adds, then scales, adds the bias and applies the leaky rectifier as the product's
// result processor does. It therefore gives the product's results bit for bit where the product takes the whole
// depth in one block and runs its fused multiply-add kernel, which is the only case in which it is offered.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vendrill {

/// Depth up to which a kernel at stride 1 or 2 is made row by row: a 3 x 3 kernel on a colour picture. Deeper ones
/// (5 x 5 on a picture) run slower that way than 8 output channels at once.
inline constexpr size_t rowDepth = 32;

/// Shape of a planar convolution of one item: channel after channel, rows of x fastest. Taps outside the input read
/// zero.
struct ConvolutionShape {
    size_t inChannels = 0, inHeight = 0, inWidth = 0;
    size_t outChannels = 0, outHeight = 0, outWidth = 0;
    size_t kernelHeight = 1, kernelWidth = 1;
    size_t strideHeight = 1, strideWidth = 1;
    size_t padTop = 0, padLeft = 0;

    size_t depth() const { return inChannels * kernelHeight * kernelWidth; }
    /// Whether some tap of some output lies outside the input.
    bool readsPadding() const;
    /// A 1 x 1 kernel at stride 1 over at least 16 positions: the input is a matrix of channels by positions. Over
    /// fewer, 8 output channels at once do better.
    bool pointwise() const;
    /// A 3 x 3 kernel at stride 1 with one zero all round, whose output keeps the input's size, on rows of at least
    /// 16 values: a depthwise layer of this shape reads its input in place, its border as zeros. On shorter rows a
    /// bordered copy costs less than the reads at the rows' ends.
    bool sameSize3x3() const;
    /// Another kernel of little depth at stride 1 or 2 across rows of at least 8 outputs: it is made row by row,
    /// neighbouring outputs at once, as a 1 x 1 kernel is.
    bool rowwise() const;
};

/// Whether the direct kernels can run here: the processor has AVX2 and fused multiply-add, and the packed product
/// uses its fused multiply-add kernel.
bool directConvolutionAvailable();

/// A convolution with every input channel feeding every output channel.
class DenseConvolution {
public:
    /// `weights(o, k)` gives the weight of output o at depth k, before the per-channel scale.
    template <typename Weight>
    DenseConvolution(const ConvolutionShape& shape, Weight weights) : shape_(shape)
    {
        const size_t K = shape.depth();
        // Whole groups of 8 panels, so that several panels can be read at once past the last.
        panels_.assign((shape.outChannels + 63) / 64 * 8 * K * 8, 0.f);
        for (size_t o = 0; o < shape.outChannels; ++o)
            for (size_t k = 0; k < K; ++k)
                panels_[(o / 8 * K + k) * 8 + o % 8] = weights(o, k);
        if (shape.pointwise() || shape.rowwise()) {
            pointWeights_.assign((shape.outChannels + 3) / 4 * K * 4, 0.f);
            for (size_t o = 0; o < shape.outChannels; ++o)
                for (size_t k = 0; k < K; ++k)
                    pointWeights_[(o / 4 * K + k) * 4 + o % 4] = weights(o, k);
        }
    }

    /// out = act(sum * scale + bias) per output channel; null scale and slope mean 1. `slope` holds the factor of
    /// negative values. A `residual` laid out as the output is added before act: out = act((sum * scale + bias) + r).
    void run(float* out, const float* in, const float* scale, const float* bias, const float* slope,
             const float* residual = nullptr) const;

    /// This 1 x 1 convolution over the result of a depthwise layer (see `depthwiseConvolution`) of the shape
    /// `sameSize3x3` describes, the two made tile by tile of whole rows, so that the depthwise layer's result never
    /// leaves the cache: `in` is the depthwise layer's input. The outputs equal those of the two run one after the
    /// other bit for bit.
    void runAfterDepthwise(float* out, const float* in, const ConvolutionShape& depthwise,
                           const float* depthwiseWeights, const float* depthwiseBias, const float* scale,
                           const float* bias, const float* slope, const float* residual) const;

    const ConvolutionShape& shape() const { return shape_; }

private:
    ConvolutionShape shape_;
    /// Output channels in panels of 8: [panel][depth][8], zero past the last channel.
    std::vector<float> panels_;
    /// For the 1 x 1 and the row kernels: output channels in groups of 4, [group][depth][4], zero past the last
    /// channel.
    std::vector<float> pointWeights_;
};

/// Whether a depthwise layer's result is so large (over 256 KB) that making it tile by tile with the 1 x 1 layer
/// after it (`DenseConvolution::runAfterDepthwise`) saves time: a smaller one stays in the second-level cache from
/// one layer to the next, and the tiles only add work.
bool tilesPayAfter(const ConvolutionShape& depthwise);

/// A convolution of each channel by its own kernel (as many outputs as inputs): out = bias + sum over the taps, row
/// by row. No activation.
void depthwiseConvolution(const ConvolutionShape& shape, float* out, const float* in, const float* weights,
                          const float* bias);

/// out[j] = the sum over k of matrix[j * pitch + k] * x[k], for `rows` rows of `columns` values: each product and
/// sum in double precision, as the library's product of float matrices takes them, then rounded to float.
void matrixTimesVector(float* out, const float* matrix, size_t rows, size_t columns, size_t pitch, const float* x);

/// The largest of each 2 x 2 block of every plane: `planes` planes of height x width in, of (height / 2) x (width / 2)
/// out; an odd last row or column is left out.
void maxPool2x2(float* out, const float* in, size_t planes, size_t height, size_t width);

} // namespace vendrill
