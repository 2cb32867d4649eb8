/*
 * Runs single layers of a converted network on flat float tensors: convolutions, deformable
 * convolutions, fully connected layers, bordering, upsampling merges, ELU passes and pooling. conv
 * and dconv check the layer's record against the tensors first, then resize the output, gather the
 * arguments in a Kernel and hand raw pointers to the fast kernels. makeOffsets ties the two
 * together: it runs the offset convolution and returns a layout flag that has to reach the dconv
 * reading those offsets, as conv_pair and head_pipeline_block arrange. Work tensors trade places
 * by swapping, so a caller must know which one holds the result after a call.
 */
#include "engine/LayerOps.h"

#include "base/Check.h"
#include "rgbd_utils/conv.h"
#include "rgbd_utils/gemva.h"
#include "rgbd_utils/taskmgr.h"
#include "rgbd_utils/tensor_layout.h"

#include <algorithm>
#include <vector>

namespace vendrill {
namespace {

// Serves both as the per-channel slope handed to the kernels and as the alpha of the separate ELU
// passes in head_pipeline_block.
constexpr float activationSlope = 0.2f;
constexpr int minimumReorderChannels = 32;

// Rounds up to a multiple of 8: 0 stays 0, 1 gives 8, 8 stays 8 and 9 gives 16.
size_t round8(size_t v)
{
    return (v + 7) / 8 * 8;
}

// Each factor is widened before the multiplication, so the product is not formed in the record's
// narrower integers.
size_t inputSize(const net_layer& layer)
{
    return static_cast<size_t>(layer.in_c) * static_cast<size_t>(layer.in_h) * static_cast<size_t>(layer.in_w);
}

size_t outputSize(const net_layer& layer)
{
    return static_cast<size_t>(layer.out_c) * static_cast<size_t>(layer.out_h) * static_cast<size_t>(layer.out_w);
}

size_t kernelArea(const net_layer& layer)
{
    return static_cast<size_t>(layer.params.kernel[0] * layer.params.kernel[1]);
}

bool unpadded(const net_layer& layer)
{
    return layer.params.pad[0] == 0 && layer.params.pad[1] == 0;
}

// Bytes per stored weight. Types other than the two coded ones count as 4-byte floats, so callers
// check the type's range before they rely on this.
size_t elementSize(const net_layer& layer)
{
    return layer.weight_type == weight_uint8 ? 1 : layer.weight_type == weight_uint16 ? 2 : 4;
}

/// A layer reads its input flat: only the element count has to agree with what the previous step wrote.
void checkInput(const net_layer& layer, size_t available)
{
    CHECK_EQ(available, inputSize(layer)) << "a layer reading " << layer.in_c << " x " << layer.in_h << " x "
                                          << layer.in_w << " values was handed a tensor of another size";
}

/// The convolution's records against its input and the kernel's output size rule.
void checkConvolution(const net_layer& layer, const fvec<float>& in, bool paddedRule)
{
    CHECK(!layer.fully_connected()) << "a convolution's record is fully connected";
    CHECK(layer.weight_type >= weight_float32 && layer.weight_type <= weight_uint16)
        << "weights of type " << layer.weight_type;
    checkInput(layer, in.size);
    // Zero pads select the unpadded size rule unless the caller insists on the padded one, as
    // dconv does for 1 x 1 kernels.
    const bool unpaddedRule = unpadded(layer) && !paddedRule;
    CHECK_EQ(conv_output_side(layer.in_h, layer.params.kernel[0], layer.params.stride[1], unpaddedRule), layer.out_h)
        << "output rows of a " << layer.params.kernel[0] << " x " << layer.params.kernel[1] << " convolution on "
        << layer.in_h << " rows";
    CHECK_EQ(conv_output_side(layer.in_w, layer.params.kernel[1], layer.params.stride[0], unpaddedRule), layer.out_w)
        << "output columns of a " << layer.params.kernel[0] << " x " << layer.params.kernel[1] << " convolution on "
        << layer.in_w << " columns";
    // The weights must cover whole groups of eight filters, while the bias needs just out_c
    // values. For 20 filters of 3 x 3 on 16 channels in 8-bit codes this asks for 24 * 9 * 16 =
    // 3456 bytes.
    const size_t rows = round8(static_cast<size_t>(layer.out_c));
    CHECK_GE(layer.weights.size, rows * kernelArea(layer) * static_cast<size_t>(layer.in_c) * elementSize(layer))
        << "weights";
    CHECK_GE(layer.bias.size, static_cast<size_t>(layer.out_c));
}

// The arguments of one kernel call. post.slope points into slopes and post.bias into the layer's
// record, so both must outlive the call. Returning the struct by value keeps the slope pointer
// good because a moved vector hands over its buffer; a copy would still point at the buffer of the
// struct it was made from.
struct Kernel {
    int typeCode;
    gemm_params blocking;
    std::vector<float> slopes;
    postprocess_data post;
};

Kernel kernelArguments(const net_layer& layer, int activation, bool deformable)
{
    Kernel k;
    // A record without kblock gets code 0, and its calls pass no blocking. Otherwise the code is
    // the weight type plus one, and from 2 up the calls also pass the layer's scale. The layout
    // flags are added on top as multiples of 4.
    k.typeCode = layer.kblock != 0 ? layer.weight_type + 1 : 0;
    // The deformable kernel's first value is eight times the kernel area, 72 for a 3 x 3 kernel;
    // plain convolutions pass 0.
    k.blocking = {deformable ? static_cast<int32_t>(kernelArea(layer) * 8) : 0, static_cast<int32_t>(layer.kblock)};
    // One equal slope per output channel. Other activations leave the vector empty, and the kernel
    // then receives a null slope pointer.
    if (activation == activation_leaky_relu || activation == activation_elu)
        k.slopes.assign(static_cast<size_t>(layer.out_c), activationSlope);
    k.post.slope = k.slopes.empty() ? nullptr : k.slopes.data();
    k.post.bias = layer.bias.data;
    k.post.scale = nullptr;
    k.post.activation = activation;
    return k;
}

/// Whether an offset convolution's output is reordered into the deformable kernel's tiled layout.
bool reordersOffsets(const net_layer& layer)
{
    // The channel count tested is the offset layer's own input, not the deformable layer's. A 3 x
    // 3 offset layer reading 64 channels is reordered; one reading 16 channels, or one with a 1 x
    // 1 kernel, is not.
    return layer.params.kernel[0] == layer.params.kernel[1] && layer.params.kernel[0] > 1 &&
           layer.in_c >= minimumReorderChannels;
}

/// Offsets of `deformable` made by `offsetLayer` into `offsets`; returns the layout flag for the deformable layer.
int makeOffsets(net_layer* offsetLayer, const net_layer& deformable, fvec<float>& in, fvec<float>& offsets,
                fvec<float>& scratch)
{
    // A group count of zero or less is taken as one group, here and in dconv alike, so that both
    // compute the same sizes.
    const size_t groups = static_cast<size_t>(std::max(deformable.params.num_deformable_group, 1));
    const size_t taps = kernelArea(deformable);
    const size_t positions = static_cast<size_t>(deformable.out_h) * static_cast<size_t>(deformable.out_w);
    // Every kernel tap needs two offset values per position and group: a 3 x 3 kernel with 2
    // groups asks the offset layer for 2 * 9 * 2 = 36 output channels.
    CHECK_EQ(static_cast<size_t>(offsetLayer->out_c), 2 * taps * groups) << "offsets for the deformable layer";
    CHECK_EQ(static_cast<size_t>(offsetLayer->out_h) * static_cast<size_t>(offsetLayer->out_w), positions);
    if (!reordersOffsets(*offsetLayer)) {
        conv(offsetLayer, in, offsets, activation_none, 0);
        return 0;
    }
    // conv resizes scratch itself. Both callers pass their output tensor here, which is free until
    // dconv writes it.
    conv(offsetLayer, in, scratch, activation_none, layout_reordered_offsets);
    // The tiled layout works on positions rounded up to 8, and dconv demands exactly this size. A
    // 10 x 10 output with a 3 x 3 kernel and one group gives 104 * 9 * 2 = 1872 values instead of
    // 1800.
    offsets.resize(round8(positions) * taps * 2 * groups);
    ofs_reorder(scratch.data, offsets.data, taps, positions, groups);
    return layout_reordered_offsets;
}

// One instance is shared by all tasks of an ELU pass. The tasks just read it and find their own
// slice from their task number.
struct EluTask {
    float* data;
    size_t size;
    float alpha;
    size_t tasks;
};

void eluThread(void* argument)
{
    const auto& task = *static_cast<const EluTask*>(argument);
    // A negative task number is treated as task 0.
    const size_t i = static_cast<size_t>(std::max(get_task_id(), 0));
    // A slice's end and the next slice's start come from the same rounded formula, so slices
    // neither overlap nor leave gaps, and each starts at a multiple of 8. With 100 values and 3
    // tasks they are 0 to 40, 40 to 72 and 72 to 100.
    const size_t begin = round8(task.size * i / task.tasks);
    const size_t end = std::min(round8(task.size * (i + 1) / task.tasks), task.size);
    // Short tensors leave some tasks without work: with 5 values and 4 tasks, task 0 takes all
    // five and task 1 would start at 8.
    if (begin < end)
        vector_elu(task.data + begin, end - begin, task.alpha);
}

} // namespace

// Output length along one side; stride must not be zero. The unpadded rule turns 10 inputs, kernel
// 3 and stride 1 into 8, and gives 0 instead of a negative length when the kernel is too large.
// The padded rule ignores the kernel: 10 inputs at stride 2 give (10 - 1) / 2 + 1 = 5.
int64_t conv_output_side(int64_t in, int64_t kernel, int64_t stride, bool unpaddedRule)
{
    if (unpaddedRule)
        return in + 1 >= kernel ? (in - kernel + 1) / stride : 0;
    return in == 0 ? 0 : (in - 1) / stride + 1;
}

void conv(net_layer* layer, fvec<float>& in, fvec<float>& out, int activation, int flags)
{
    // The checks come before the resize and the raw pointers, because fast_conv is given addresses
    // and no buffer lengths. The input and output must be different tensors.
    checkConvolution(*layer, in, false);
    check_layer_input(in, layer, flags & layout_blocked_input);
    out.resize(outputSize(*layer));
    Kernel k = kernelArguments(*layer, activation, false);
    // The weights go in as a float pointer whatever their stored type; the type code tells the
    // kernel what they are.
    fast_conv(out.data, in.data, reinterpret_cast<const float*>(layer->weights.data), layer->in_w, layer->in_h,
              layer->in_c, layer->out_c, layer->params.kernel[1], layer->params.kernel[0], layer->params.pad[0],
              layer->params.pad[1], unpadded(*layer) ? 1 : 0, layer->params.stride[0], layer->params.stride[1], &k.post,
              k.typeCode + 4 * flags, k.typeCode >= 2 ? layer->scale : nullptr, layer->kblock ? &k.blocking : nullptr);
}

void dconv(net_layer* layer, fvec<float>& in, fvec<float>& offsets, fvec<float>& out, int activation, int flags)
{
    // For a 1 x 1 kernel the two size rules differ as soon as the stride exceeds 1: 9 inputs at
    // stride 2 give 4 by the unpadded rule and 5 by the padded one, which is used here.
    const bool oneByOne = layer->params.kernel[0] == 1 && layer->params.kernel[1] == 1;
    checkConvolution(*layer, in, oneByOne);
    CHECK(layer->in_w >= 2 && layer->in_h >= 2)
        << "a deformable layer samples between pixels and needs at least 2 x 2 of them, not " << layer->in_w << " x "
        << layer->in_h;
    const size_t groups = static_cast<size_t>(std::max(layer->params.num_deformable_group, 1));
    CHECK_EQ(static_cast<size_t>(layer->in_c) % groups, 0u) << "offset groups must divide the input channels";
    const size_t positions = static_cast<size_t>(layer->out_h) * static_cast<size_t>(layer->out_w);
    const size_t needed =
        (flags & layout_reordered_offsets ? round8(positions) : positions) * kernelArea(*layer) * 2 * groups;
    // The size depends on the layout flag, so a wrong flag is usually caught here. When the number
    // of positions is a multiple of 8 both layouts have the same size, and the caller alone has to
    // pass the flag that makeOffsets returned.
    CHECK_EQ(offsets.size, needed) << "offsets for the deformable layer";
    out.resize(outputSize(*layer));
    Kernel k = kernelArguments(*layer, activation, true);
    fast_dconv(out.data, in.data, offsets.data, reinterpret_cast<const float*>(layer->weights.data), layer->in_w,
               layer->in_h, layer->in_c, layer->out_c, layer->params.kernel[1], layer->params.kernel[0],
               layer->params.pad[0], layer->params.pad[1], 0, layer->params.stride[0], layer->params.stride[1], groups,
               &k.post, k.typeCode + 4 * flags, k.typeCode >= 2 ? layer->scale : nullptr,
               layer->kblock ? &k.blocking : nullptr);
}

// Expects two consecutive records: layer[0] makes the offsets, layer[1] samples the same input
// with them. The output tensor doubles as scratch space for offsets that are still to be
// reordered, and the last argument is ignored.
void conv_pair(net_layer* layer, fvec<float>& in, fvec<float>& offsets, fvec<float>& out, int activation, int)
{
    const int d = makeOffsets(&layer[0], layer[1], in, offsets, out);
    dconv(&layer[1], in, offsets, out, activation, d);
}

// Expects three consecutive records: offsets, deformable convolution, convolution. On return out
// holds the block's result and in holds the deformable layer's activated output, so the original
// input is gone. The activation argument is ignored; fused alone picks leaky ReLU inside the
// kernels or separate ELU passes.
void head_pipeline_block(net_layer* layer, fvec<float>& in, fvec<float>& offsets, fvec<float>& out, int, int fused)
{
    const int d = makeOffsets(&layer[0], layer[1], in, offsets, out);
    if (fused) {
        dconv(&layer[1], in, offsets, out, activation_leaky_relu, d);
        // The block's input is no longer needed at this point, so its tensor takes the last result
        // and no third one is required.
        conv(&layer[2], out, in, activation_leaky_relu, 0);
    } else {
        dconv(&layer[1], in, offsets, out, activation_none, d);
        elu(out, activationSlope);
        conv(&layer[2], out, in, activation_none, 0);
        elu(in, activationSlope);
    }
    in.swap(out);
}

void fully_connected(net_layer* layer, fvec<float>& in, fvec<float>& out)
{
    CHECK(layer->fully_connected()) << "a fully connected layer's record is a convolution";
    CHECK(layer->weight_type >= weight_float32 && layer->weight_type <= weight_uint16)
        << "weights of type " << layer->weight_type;
    const size_t n = inputSize(*layer), R = static_cast<size_t>(layer->out_c);
    checkInput(*layer, in.size);
    // The match must be exact: unlike a convolution's weights, these rows are not rounded up to
    // groups of eight.
    CHECK_EQ(layer->weights.size, R * n * elementSize(*layer)) << "weights";
    CHECK_GE(layer->bias.size, R);
    check_layer_input(in, layer, 0);
    out.resize(R);
    if (layer->weight_type == weight_float32) {
        const float* W = reinterpret_cast<const float*>(layer->weights.data);
        for (size_t r = 0; r < R; ++r) {
            float sum = layer->bias[r];
            for (size_t i = 0; i < n; ++i)
                sum += W[r * n + i] * in[i];
            out[r] = sum;
        }
        return;
    }
    // A copy padded with zeros to a multiple of 8, so 10 inputs become 16 values with the last six
    // zero.
    std::vector<float> x(round8(n), 0.f);
    std::copy_n(in.data, n, x.begin());
    // A coded weight stands for low + step * code, so a row's product splits into step * sum(code
    // * x) + low * sum(x). The second sum is the same for every row and is computed once, here.
    double S = 0;
    for (size_t i = 0; i < n; ++i)
        S += in[i];
    std::vector<float> y(R);
    const float low = layer->scale[0];
    float step;
    if (layer->weight_type == weight_uint8) {
        // The product reads whole rows of n codes.
        gemva(y.data(), layer->weights.data, x.data(), R, n);
        // With a scale from -1 to 1 the step is 2 / 256 = 0.0078125, so code 128 stands for 0 and
        // code 255 for 0.9921875.
        step = (layer->scale[1] - low) / 256.f;
    } else {
        const uint16_t* q = reinterpret_cast<const uint16_t*>(layer->weights.data);
        for (size_t r = 0; r < R; ++r) {
            // Codes reach 65535, so the sum is kept in double to hold on to the small terms.
            double sum = 0;
            for (size_t i = 0; i < n; ++i)
                sum += static_cast<double>(q[r * n + i]) * x[i];
            y[r] = static_cast<float>(sum);
        }
        step = (layer->scale[1] - low) / 65536.f;
    }
    for (size_t r = 0; r < R; ++r)
        out[r] = static_cast<float>(static_cast<double>(y[r] * step) + low * S + layer->bias[r]);
}

// in_w and in_h include the border, so src must hold in_c planes that are two smaller each way.
// Its length cannot be checked through the pointer.
void pad1(net_layer* layer, float* src, fvec<float>& out, int mode)
{
    CHECK(layer->in_w >= 2 && layer->in_h >= 2);
    out.resize(inputSize(*layer));
    pad_channels1(src, out.data, layer->in_c, layer->in_w - 2, layer->in_h - 2, 0, mode);
}

void upsample_merge_pad1(net_layer* layer, float* src, fvec<float>& out, fvec<float>& skip, int roundChannels, int mode)
{
    CHECK_EQ(roundChannels, 0) << "rounded channel counts are not supported";
    const size_t W = static_cast<size_t>(layer->in_w), H = static_cast<size_t>(layer->in_h);
    CHECK(W >= 4 && H >= 4);
    // The minimum of 4 x 4 keeps P, the size of one skip plane, above zero for the remainder
    // below.
    const size_t w2 = (W - 2) / 2, h2 = (H - 2) / 2, P = w2 * h2 * 4;
    CHECK_EQ(skip.size % P, 0u) << "the skip tensor does not fit the layer";
    // The skip tensor's size decides how many planes are upsampled. For a layer reading 96 planes
    // of 66 x 66, P is 64 * 64 = 4096; a skip of 131072 values makes s 32 and u 64, and src must
    // hold 64 planes of 32 x 32.
    const size_t s = skip.size / P;
    CHECK_LE(s, static_cast<size_t>(layer->in_c));
    const size_t u = static_cast<size_t>(layer->in_c) - s;
    out.resize(static_cast<size_t>(layer->in_c) * W * H);
    upsample_pad_ch1(src, out.data, u, w2, h2, 0, mode);
    pad_channels1(skip.data, out.data + u * W * H, s, 2 * w2, 2 * h2, 0, mode);
}

void upsample_merge(net_layer* layer, float* src, fvec<float>& out, fvec<float>& skip, int)
{
    const size_t W = static_cast<size_t>(layer->in_w), H = static_cast<size_t>(layer->in_h);
    CHECK(W >= 2 && H >= 2 && W % 2 == 0 && H % 2 == 0) << "an upsampling merge needs even sides";
    // The size of one full output plane, which is four times a plane of src.
    const size_t quarter = W * H;
    CHECK_EQ(skip.size % quarter, 0u) << "the skip tensor does not fit the layer";
    const size_t s = skip.size / quarter;
    CHECK_LE(s, static_cast<size_t>(layer->in_c));
    const size_t u = static_cast<size_t>(layer->in_c) - s;
    out.resize(inputSize(*layer));
    upsample_ch(src, out.data, u, W / 2, H / 2, 0);
    // The skip planes follow the upsampled ones unchanged, as this merge adds no border.
    std::copy_n(skip.data, skip.size, out.data + u * W * H);
}

void swap_input(net_layer* layer, fvec<float>& in, fvec<float>& spare)
{
    const size_t used = inputSize(*layer);
    CHECK_GE(in.size, used);
    const size_t total =
        round8(static_cast<size_t>(layer->in_c)) * static_cast<size_t>(layer->in_w) * static_cast<size_t>(layer->in_h);
    spare.resize(total + 64);
    std::copy_n(in.data, used, spare.data);
    // Clears the rounded-up channels and the 64 extra values too. For 3 channels of 10 x 10, 300
    // values are copied and the rest of the 864 are zero.
    std::fill(spare.data + used, spare.data + spare.size, 0.f);
    reorder_input(in.data, spare.data, static_cast<uint64_t>(layer->in_c),
                  static_cast<uint64_t>(layer->in_w) * static_cast<uint64_t>(layer->in_h));
    in.swap(spare);
}

void elu(fvec<float>& x, float alpha)
{
    init_exp_table();
    const size_t tasks = get_num_tasks() > 0 ? 1 : static_cast<size_t>(NUM_THREADS.load());
    // At least one task is requested, because eluThread divides by the count.
    EluTask task{x.data, x.size, alpha, std::max<size_t>(tasks, 1)};
    do_parallel(eluThread, &task, task.tasks);
}

void avg_pooling(float* in, float* out, size_t channels, size_t w, size_t h)
{
    // An odd side loses its last row or column: a 5 x 4 plane gives 2 x 2.
    const size_t ow = w / 2, oh = h / 2;
    for (size_t c = 0; c < channels; ++c)
        for (size_t y = 0; y < oh; ++y)
            for (size_t x = 0; x < ow; ++x) {
                const float* p = in + c * w * h + 2 * y * w + 2 * x;
                out[c * ow * oh + y * ow + x] = 0.25f * (p[0] + p[1] + p[w] + p[w + 1]);
            }
}

void global_avg_pooling(float* in, float* out, size_t channels, size_t w, size_t h)
{
    const size_t plane = w * h;
    for (size_t c = 0; c < channels; ++c) {
        float sum = 0;
        for (size_t i = 0; i < plane; ++i)
            sum += in[c * plane + i];
        // The plane must not be empty, since its size is the divisor.
        out[c] = sum * (1.f / static_cast<float>(plane));
    }
}

double csum(float* values, size_t n)
{
    // Adding in double keeps long sums of floats accurate; no values give 0.
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += values[i];
    return sum;
}

} // namespace vendrill
