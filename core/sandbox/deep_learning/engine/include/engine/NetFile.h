#pragma once

// Converted networks: an array of layer records read from the converted-network file. Convolution weights are kept
// in the blocked layout of the convolution kernels: K-blocks of `kblock` columns, each holding groups of 8 output
// channels with the 8 rows interleaved column by column, output channels rounded up to a multiple of 8 with zeros.

#include "engine/fvec.h"

#include <cstdint>
#include <cstdio>
#include <istream>
#include <ostream>
#include <string>

namespace vendrill {

/// The layer header, 80 bytes in the file and in memory. kernel[0] == -1 marks a fully connected layer.
struct conv_params {
    int64_t kernel[2];  ///< height, width
    int64_t stride[2];  ///< between output columns, between output rows
    int64_t dilate[2];  ///< carried, not used
    int64_t pad[2];     ///< columns, rows of zeros in front of the input
    int32_t num_filter; ///< output channels as the layer states them
    int32_t num_group;  ///< carried, not used
    int32_t num_deformable_group;
    int32_t reserved;
};
static_assert(sizeof(conv_params) == 80);

constexpr int32_t weight_float32 = 0;
constexpr int32_t weight_uint8 = 1;
constexpr int32_t weight_uint16 = 2;

struct net_layer {
    conv_params params;
    int32_t deformable;
    int32_t in_w, in_h, in_c;
    int32_t out_c, out_h, out_w;
    int64_t kblock; ///< 0 for a fully connected layer
    fvec<unsigned char> weights;
    fvec<float> bias;
    float scale[2]; ///< low, high of coded weights: w = low + q (high - low) / 2^bits
    int32_t weight_type;
    fvec<float> ref_input;

    bool fully_connected() const { return params.kernel[0] == -1; }
};

/// The fixed part of a record as the file stores it, for writing converted networks.
struct layer_header {
    conv_params params{};
    int32_t deformable = 0;
    int32_t in_w = 0, in_h = 0, in_c = 0; ///< the size at which the layer reads its flat input
    int32_t out_c = 0, out_h = 0, out_w = 0;
    int32_t weight_type = weight_float32;
    float scale[2] = {0.f, 0.f}; ///< low, high of coded weights
};

/// A convolution header: square kernel, the same step and padding along rows and columns; `deformable_groups` 0 for
/// an ordinary convolution. The output size follows the kernels' rule for the given input.
layer_header conv_header(int32_t in_c, int32_t in_h, int32_t in_w, int32_t out_c, int64_t kernel, int64_t stride,
                         int64_t pad, int32_t deformable_groups = 0);
/// A fully connected header: in_c x in_h x in_w inputs, `outputs` outputs.
layer_header fully_connected_header(int32_t in_c, int32_t in_h, int32_t in_w, int32_t outputs);

/// Number of weights of a record: out_c rows of kernel height x kernel width x in_c values for a convolution (input
/// channel, kernel row, kernel column), of in_c x in_h x in_w values for a fully connected layer.
size_t weight_count(const layer_header& header);

/// Writes one record with weight type and scale. `weights`: `weight_count` elements of the header's weight type, one
/// row per output channel; `bias`: out_c floats. Returns false when the stream fails.
bool write_layer(std::ostream& out, const layer_header& header, const void* weights, const float* bias);

/// Codes of n weights with `bits` 8 or 16, one step being (max - min) x 1.00001 / 2^bits; `codes` holds n uint8 or
/// uint16. The scale pair makes each code stand for its step's centre. Equal weights get code 0 and (low, low).
void quantize_weights(const float* weights, size_t n, int bits, void* codes, float scale[2]);

/// Reads the named resource (with weight types and scales). The resource must exist and hold at least one layer;
/// data that are no whole records throw `std::runtime_error` naming it.
void read_net(const std::string& name, fvec<net_layer>& layers);
/// Appends every layer of the stream. `packed`: records carry weight type and scale. `refInputs` (may be null) holds
/// one reference input per ordinary layer. Throws `std::runtime_error`, leaving `layers` as it was, for data that are
/// not whole, consistent records.
void read_net(std::istream& in, fvec<net_layer>& layers, FILE* refInputs, int packed);

/// The K-block size of a convolution's packed weights.
int64_t conv_kblock(const conv_params& params, int64_t in_c);

/// Reads rows x cols elements and stores them in the blocked layout, `group` rows interleaved.
template <typename T>
void read_pack_mat(std::istream& in, T* dst, size_t rows, size_t cols, size_t kblock, size_t group);

/// Each value becomes the centre of its 8-bit quantisation step.
void quantizef(float* values, size_t n);

/// Reads a layer dump's parameter section (kernel, stride, dilate and pad as a count and up to two values each, then
/// the filter, group and offset group counts). Returns false for a cut-off or impossible section.
bool read_conv_params(FILE* f, conv_params& params);
/// Reads a count and that many (at most 4) dimensions into `dims`; returns the count, or -1.
int read_shape(FILE* f, int64_t* dims);
/// Reads one blob array of at most `maxBlobs` blobs: blob i's shape (completed with 1s to 4 dimensions) goes to
/// shapes[4 i ...], its values to data[i], reallocated with `std::realloc`. Returns the blob count, or -1 for a
/// cut-off array, a blob of more than 4 or non-positive dimensions, or more blobs than `maxBlobs`.
int64_t read_blob_array(FILE* f, int64_t* shapes, float** data, int64_t maxBlobs);

/// The layer whose array numbers the printed comparisons.
extern net_layer* l0;
/// Prints the largest difference between `input` (blocked: groups of 8 channels, position-major) and the layer's
/// reference input.
void check_layer_input(fvec<float>& input, net_layer* layer, int blocked);

} // namespace vendrill
