/*
 * Reads and writes convolution and fully connected layers as binary records, and lays convolution
 * weights out in blocks. A record holds the parameters and sizes, optionally a weight type and
 * scale, then the weights and the bias. The stream form of read_net takes in all the bytes, parses
 * them with readLayer into a local array and then moves the layers to the caller's, so a failed
 * parse leaves the caller's array alone. The header builders, quantize_weights and write_layer
 * make the records, which need a nonzero `packed` when read back. Both readLayer and read_pack_mat
 * lay out weights through packRows.
 */
#include "engine/NetFile.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "resource_system/ResourceManager.h"
#include "rgbd_utils/tensor_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace vendrill {

// Base of the layer array from which check_layer_input works out the index it prints; while this
// is null it prints -1.
net_layer* l0 = nullptr;

namespace {

// The parameters are stored as the raw bytes of the struct, so changing the layout of conv_params
// changes the file format.
constexpr size_t headerBytes = sizeof(conv_params);
constexpr size_t panelRows = 8;
/// The convolution kernels may read this much past the packed weights.
constexpr size_t spareBytes = 8 * sizeof(float);

size_t round8(size_t v)
{
    return (v + 7) / 8 * 8;
}

size_t elementSize(int32_t weightType)
{
    return weightType == weight_uint8 ? 1 : weightType == weight_uint16 ? 2 : 4;
}

/// a x b, refusing sizes that do not fit the data at all.
size_t product(BinaryReader& reader, std::initializer_list<int64_t> factors)
{
    size_t total = 1;
    for (const int64_t factor : factors) {
        // Dividing the limit by the factor before multiplying keeps the total within the int32_t
        // range, so the product cannot wrap. A zero factor passes and makes the total 0.
        if (factor < 0 || (factor != 0 && total > std::numeric_limits<int32_t>::max() / static_cast<size_t>(factor)))
            reader.fail("has a layer of impossible size");
        total *= static_cast<size_t>(factor);
    }
    return total;
}

/// `rows` may lie at any address in the file's bytes: elements are copied byte for byte. Row r's run of block k0
/// goes to k0 x R + (r - r mod group) x width + r mod group, one element every `group` places.
template <typename T>
void packRows(const void* rows, size_t count, size_t firstRow, T* dst, size_t R, size_t cols, size_t kblock,
              size_t group)
{
    const auto* bytes = static_cast<const char*>(rows);
    for (size_t i = 0; i < count; ++i) {
        const size_t r = firstRow + i;
        const char* row = bytes + i * cols * sizeof(T);
        for (size_t k0 = 0; k0 < cols; k0 += kblock) {
            const size_t width = std::min(kblock, cols - k0);
            // With R = 16, kblock = 4 and group = 8, row 9 of the block at column 4 starts at 4 x
            // 16 + 8 x 4 + 1 = 97, and its column 5 lands at 105. The last block may be narrower,
            // which is why `width` and not `kblock` spaces the panels.
            T* run = dst + k0 * R + (r - r % group) * width + r % group;
            for (size_t j = 0; j < width; ++j)
                std::memcpy(run + j * group, row + (k0 + j) * sizeof(T), sizeof(T));
        }
    }
}

// Takes the fields in the order write_layer puts them out. Nothing in a record names its fields,
// so a read that is moved or resized shifts everything after it.
void readLayer(BinaryReader& reader, net_layer& layer, FILE* refInputs, bool packed)
{
    reader.readInto(&layer.params, headerBytes);
    reader.readInto(&layer.deformable, sizeof(int32_t));
    int32_t sizes[6];
    reader.readInto(sizes, sizeof sizes);
    layer.in_w = sizes[0];
    layer.in_h = sizes[1];
    layer.in_c = sizes[2];
    layer.out_c = sizes[3];
    layer.out_h = sizes[4];
    layer.out_w = sizes[5];
    // Unpacked records carry neither type nor scale, and their weights are plain floats.
    layer.weight_type = weight_float32;
    if (packed) {
        layer.weight_type = reader.read<int32_t>();
        reader.readInto(layer.scale, sizeof layer.scale);
        if (layer.weight_type < weight_float32 || layer.weight_type > weight_uint16)
            reader.fail("has weights of type " + std::to_string(layer.weight_type));
    }
    if (layer.in_w < 1 || layer.in_h < 1 || layer.in_c < 1 || layer.out_c < 1 || layer.out_h < 1 || layer.out_w < 1)
        reader.fail("has a layer with an empty input or output");
    const size_t e = elementSize(layer.weight_type);
    if (layer.fully_connected()) {
        const size_t count = product(reader, {layer.in_w, layer.in_h, layer.out_c, layer.in_c});
        // The count is checked before the resize, so that a bad size is caught before memory is
        // requested for it.
        reader.checkCount(static_cast<int64_t>(count), e);
        layer.weights.resize(count * e);
        reader.readInto(layer.weights.data, count * e);
        // Fully connected weights stay in their stored order, so they have no block width.
        layer.kblock = 0;
    } else {
        const int64_t kh = layer.params.kernel[0], kw = layer.params.kernel[1];
        if (kh < 1 || kw < 1 || layer.params.stride[0] < 1 || layer.params.stride[1] < 1 || layer.params.pad[0] < 0 ||
            layer.params.pad[1] < 0)
            reader.fail("has a convolution with a bad kernel, stride or pad");
        const size_t t = product(reader, {kh, kw, layer.in_c});
        // Storage is sized for whole panels of 8 rows: 10 outputs take R = 16 rows, of which
        // packRows fills the first 10. The file holds just the 10.
        const size_t rows = static_cast<size_t>(layer.out_c), R = round8(rows);
        reader.checkCount(static_cast<int64_t>(product(reader, {layer.out_c, static_cast<int64_t>(t)})), e);
        layer.kblock = conv_kblock(layer.params, layer.in_c);
        if (layer.kblock < 1)
            reader.fail("has a convolution whose weights cannot be blocked");
        layer.weights.resize(R * t * e + spareBytes, true);
        const auto kblock = static_cast<size_t>(layer.kblock);
        const std::string_view stored = reader.readBytes(rows * t * e);
        if (layer.weight_type == weight_uint8)
            packRows(stored.data(), rows, 0, layer.weights.data, R, t, kblock, panelRows);
        else if (layer.weight_type == weight_uint16)
            packRows(stored.data(), rows, 0, reinterpret_cast<uint16_t*>(layer.weights.data), R, t, kblock, panelRows);
        else
            packRows(stored.data(), rows, 0, reinterpret_cast<float*>(layer.weights.data), R, t, kblock, panelRows);
    }
    const size_t outputs = static_cast<size_t>(layer.out_c);
    reader.checkCount(static_cast<int64_t>(outputs), sizeof(float));
    layer.bias.resize(outputs, true);
    reader.readInto(layer.bias.data, outputs * sizeof(float));
    // The reference file holds bare floats with no layer marks. A deformable layer consumes
    // nothing from it, so the inputs must follow one another in the order of the other layers.
    if (refInputs && layer.deformable == 0) {
        const size_t count = product(reader, {layer.in_c, layer.in_h, layer.in_w});
        layer.ref_input.resize(count);
        if (std::fread(layer.ref_input.data, sizeof(float), count, refInputs) != count)
            reader.fail("has no reference input for one of its layers");
    }
}

} // namespace

// Gives how many weights of a row go into one block. Without deformable groups this is the
// smallest multiple of 8 x kernel area above 255: a 3 x 3 kernel gives (255 / 72 + 1) x 72 = 288.
// A return of 0 means no valid block, which readLayer refuses.
int64_t conv_kblock(const conv_params& params, int64_t in_c)
{
    const int64_t kk = params.kernel[0] * params.kernel[1];
    if (kk < 1)
        return 0;
    const int64_t groups = params.num_deformable_group;
    if (groups < 2)
        return (255 / (8 * kk) + 1) * 8 * kk;
    // A block starts as one group's share of a row and is halved while it is large and stays a
    // multiple of 8. For a 3 x 3 kernel, 512 channels and 8 groups, 576 becomes 288. More groups
    // than channels gives 0.
    int64_t block = kk * (in_c / groups);
    while (block >= 512 && block % 16 == 0)
        block /= 2;
    return block;
}

// Appends to `layers` and keeps what is there. An empty stream is no error here and adds nothing;
// the overload that takes a name turns that case into a failure.
void read_net(std::istream& in, fvec<net_layer>& layers, FILE* refInputs, int packed)
{
    const std::string bytes = readRemainingBytes(in);
    BinaryReader reader(bytes, "converted network");
    fvec<net_layer> read;
    while (!reader.atEnd())
        readLayer(reader, read.emplace_zeroed(), refInputs, packed != 0);
    if (read.empty())
        return;
    // Whole records only: the array grows once everything has been read.
    layers.grow(read.size);
    // The records move to `layers`, and those left here own nothing.
    for (net_layer& layer : read) {
        // The slot past the end holds no object yet, so the layer is constructed in place, not
        // assigned. The size goes up after each one and so counts finished layers.
        new (layers.data + layers.size) net_layer(std::move(layer));
        ++layers.size;
    }
}

// Describes a square convolution. With `deformable_groups` at 0 the layer is a plain one, yet the
// stored group count is still 1; from 1 upwards the layer is marked deformable.
layer_header conv_header(int32_t in_c, int32_t in_h, int32_t in_w, int32_t out_c, int64_t kernel, int64_t stride,
                         int64_t pad, int32_t deformable_groups)
{
    CHECK(kernel >= 1 && stride >= 1 && pad >= 0) << "a convolution needs a kernel, a step and no negative padding";
    layer_header h;
    h.params.kernel[0] = h.params.kernel[1] = kernel;
    h.params.stride[0] = h.params.stride[1] = stride;
    h.params.dilate[0] = h.params.dilate[1] = 1;
    h.params.pad[0] = h.params.pad[1] = pad;
    h.params.num_filter = out_c;
    h.params.num_group = 1;
    h.params.num_deformable_group = std::max(deformable_groups, 1);
    h.deformable = deformable_groups > 0 ? 1 : 0;
    h.in_c = in_c;
    h.in_h = in_h;
    h.in_w = in_w;
    h.out_c = out_c;
    // Unpadded convolutions keep only whole windows; a 1 x 1 deformable kernel always counts as padded.
    const bool whole = pad == 0 && !(h.deformable && kernel == 1);
    // When padded, the side is n / stride rounded up, whatever the amount of padding: 7 at stride
    // 2 gives 4. Unpadded, 7 with kernel 3 at stride 1 gives 5, and an input too small for the
    // kernel gives 0 instead of a negative size.
    const auto side = [&](int64_t n) {
        return static_cast<int32_t>(whole ? (n + 1 >= kernel ? (n - kernel + 1) / stride : 0) : (n - 1) / stride + 1);
    };
    h.out_h = side(in_h);
    h.out_w = side(in_w);
    return h;
}

layer_header fully_connected_header(int32_t in_c, int32_t in_h, int32_t in_w, int32_t outputs)
{
    layer_header h;
    // The -1 is what weight_count tests to tell a fully connected layer from a convolution.
    h.params.kernel[0] = -1;
    h.params.num_filter = outputs;
    h.in_c = in_c;
    h.in_h = in_h;
    h.in_w = in_w;
    h.out_c = outputs;
    h.out_h = h.out_w = 1;
    return h;
}

// Counts the weights as stored, without the padding rows added on loading: 16 outputs over 3
// channels with a 3 x 3 kernel make 16 x 27 = 432. A fully connected row spans the whole input
// volume instead.
size_t weight_count(const layer_header& h)
{
    const auto in = static_cast<size_t>(h.in_c);
    const size_t row = h.params.kernel[0] == -1 ? in * static_cast<size_t>(h.in_h) * static_cast<size_t>(h.in_w)
                                                : in * static_cast<size_t>(h.params.kernel[0] * h.params.kernel[1]);
    return static_cast<size_t>(h.out_c) * row;
}

// `weights` must hold weight_count(h) elements of the header's type, in plain row order since
// blocking happens on reading; `bias` must hold out_c floats. A failed write leaves the stream in
// its failed state, so the one test at the end covers them all.
bool write_layer(std::ostream& out, const layer_header& h, const void* weights, const float* bias)
{
    CHECK(h.weight_type >= weight_float32 && h.weight_type <= weight_uint16) << "weights of type " << h.weight_type;
    out.write(reinterpret_cast<const char*>(&h.params), headerBytes);
    const int32_t sizes[7] = {h.deformable, h.in_w, h.in_h, h.in_c, h.out_c, h.out_h, h.out_w};
    out.write(reinterpret_cast<const char*>(sizes), sizeof sizes);
    out.write(reinterpret_cast<const char*>(&h.weight_type), sizeof h.weight_type);
    out.write(reinterpret_cast<const char*>(h.scale), sizeof h.scale);
    out.write(static_cast<const char*>(weights),
              static_cast<std::streamsize>(weight_count(h) * elementSize(h.weight_type)));
    out.write(reinterpret_cast<const char*>(bias), static_cast<std::streamsize>(h.out_c) * 4);
    return static_cast<bool>(out);
}

// Codes weights as evenly spaced steps between their minimum and maximum. `codes` must have room
// for n elements of the chosen width. With n = 0 no code is written and both scales are 0.
void quantize_weights(const float* weights, size_t n, int bits, void* codes, float scale[2])
{
    CHECK(bits == 8 || bits == 16) << "weights are coded in 8 or 16 bits";
    scale[0] = scale[1] = 0.f;
    if (n == 0)
        return;
    const auto [low, high] = std::minmax_element(weights, weights + n);
    const float min = *low, max = *high;
    // The slight stretch puts the maximum inside the last step: for weights from 0 to 1 in 8 bits,
    // 1 / step is about 255.997, so the top weight gets code 255 and not 256. The clamp below
    // catches what rounding may still push out.
    const float step = (max - min) * 1.00001f / static_cast<float>(1 << bits);
    const int top = (1 << bits) - 1;
    for (size_t i = 0; i < n; ++i) {
        // Equal weights have no step: every code is 0 and the range is empty.
        const int q =
            step > 0 ? std::clamp(static_cast<int>(std::floor((weights[i] - min) * (1.f / step))), 0, top) : 0;
        if (bits == 8)
            static_cast<uint8_t*>(codes)[i] = static_cast<uint8_t>(q);
        else
            static_cast<uint16_t*>(codes)[i] = static_cast<uint16_t>(q);
    }
    if (step > 0) {
        // scale[0] is the centre of code 0's step, and scale[1] the value that code 2^bits would
        // have, one past the top. Code q thus stands for scale[0] + q x (scale[1] - scale[0]) /
        // 2^bits, about half a step at most from the weight.
        scale[0] = min + step / 2;
        scale[1] = max + 0.00001f * (max - min) + step / 2;
    } else {
        scale[0] = scale[1] = min;
    }
}

void read_net(const std::string& name, fvec<net_layer>& layers)
{
    const auto networkResource = ResourceManager::getInstance()->getResource(name);
    CHECK(networkResource->good()) << name;
    // The caller's array may already hold layers, so success is judged by growth and not by the
    // array being non-empty.
    const size_t before = layers.size;
    try {
        read_net(networkResource->getStream(), layers, nullptr, 1);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("the network " + name + ": " + e.what());
    }
    // A network without layers is of no use to any model: say which one it was.
    CHECK_GT(layers.size, before) << "the network " << name << " holds no layers";
}

template <typename T>
void read_pack_mat(std::istream& in, T* dst, size_t rows, size_t cols, size_t kblock, size_t group)
{
    CHECK(kblock > 0 && group > 0);
    // `dst` needs room for R x cols elements, where R is `rows` rounded up to whole groups.
    const size_t R = (rows + group - 1) / group * group;
    // Clearing first leaves zeros in the padding rows of the last group, which packRows does not
    // reach.
    std::fill(dst, dst + R * cols, T{});
    // Only one group of rows is buffered at a time: 10 rows in groups of 8 are read as 8 and then
    // 2.
    std::vector<T> block(group * cols);
    for (size_t r0 = 0; r0 < rows; r0 += group) {
        const size_t count = std::min(group, rows - r0);
        in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(count * cols * sizeof(T)));
        CHECK(static_cast<size_t>(in.gcount()) == count * cols * sizeof(T)) << "the weights end early";
        packRows(block.data(), count, r0, dst, R, cols, kblock, group);
    }
}

template void read_pack_mat<uint8_t>(std::istream&, uint8_t*, size_t, size_t, size_t, size_t);
template void read_pack_mat<uint16_t>(std::istream&, uint16_t*, size_t, size_t, size_t, size_t);

// Rounds the values in place to the centres of 256 steps over their own range, with the stretch
// used in quantize_weights. Between 0 and 1, 0.5 falls in step 127 and becomes about 0.498.
void quantizef(float* values, size_t n)
{
    if (n == 0)
        return;
    const auto [low, high] = std::minmax_element(values, values + n);
    const float min = *low, max = *high;
    const auto step = static_cast<float>((max - min) * 1.00001 * 0.00390625);
    // Equal values have no step and stay as they are; written this way, the test also stops on a
    // NaN step.
    if (!(step > 0))
        return;
    const float inverse = 1.f / step;
    for (size_t i = 0; i < n; ++i)
        values[i] = std::floor((values[i] - min) * inverse) * step + min + step / 2;
}

// Prints the largest absolute difference between a layer's input and its reference, and changes
// nothing. Layers without a reference are passed over.
void check_layer_input(fvec<float>& input, net_layer* layer, int blocked)
{
    if (layer->ref_input.empty())
        return;
    const size_t count = layer->ref_input.size;
    const size_t P = count / static_cast<size_t>(layer->in_c);
    double maxd = 0;
    for (size_t j = 0; j < count; ++j) {
        size_t i = j;
        if (blocked) {
            // The reference is stored channel by channel, the blocked input in groups of 8
            // interleaved channels. With P = 6, channel 9 at pixel 4 is reference element 58 and
            // input element 8 x 6 + 4 x 8 + 1 = 81.
            const size_t c = j / P, p = j % P;
            i = (c - c % 8) * P + p * 8 + c % 8;
        }
        if (i < input.size)
            maxd = std::max(maxd, static_cast<double>(std::abs(input[i] - layer->ref_input[j])));
    }
    std::printf("conv %d, maxd = %g\n", l0 ? static_cast<int>(layer - l0) : -1, maxd);
}

} // namespace vendrill
