/*
 * Converts a folder of per-layer dumps into one network file, and writes the input data of the
 * layers that are not deformable to a second file for reference. mxnet_conv_net goes through the
 * numbered dumps, and convertLayer reads each one strictly in file order: parameters, input blobs,
 * output blobs. The layer's sizes come from the blob shapes and are checked against the amount of
 * data before a record is written. A failure is logged or simply returned as false, and output
 * written up to then stays on disk.
 */
#include "engine/NetConverter.h"

#include "engine/NetFile.h"

#include "base/Check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vendrill {
namespace {

/// Every blob holds at most this many values; a larger count is no dump of ours.
constexpr int64_t maxBlobValues = int64_t{1} << 31;
// Sizes the arrays in Blobs and is also the limit given to read_blob_array, so the two must stay
// equal.
constexpr int64_t maxDumpBlobs = 8;

// Reads the raw bytes in the machine's own byte order; a short read returns false.
template <typename T>
bool readValue(FILE* f, T& value)
{
    return std::fread(&value, sizeof(T), 1, f) == 1;
}

bool readPair(FILE* f, int64_t pair[2])
{
    int32_t n = 0;
    // A count of 0 is accepted and leaves the pair with the values it had before the call.
    if (!readValue(f, n) || n < 0 || n > 2)
        return false;
    for (int32_t i = 0; i < n; ++i)
        if (!readValue(f, pair[i]))
            return false;
    // One value stands for both.
    if (n == 1)
        pair[1] = pair[0];
    return true;
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// A file that does not open gives an empty pointer, which callers test; fclose is then not called.
File open(const std::string& path, const char* mode)
{
    return File(std::fopen(path.c_str(), mode), std::fclose);
}

/// The blobs of one dump, released on every exit.
struct Blobs {
    int64_t shapes[4 * maxDumpBlobs] = {};
    float* data[maxDumpBlobs] = {};
    int64_t count = 0;
    // Slots that were not filled are null, which free accepts. The struct owns its buffers, so a
    // copy of it would free them twice.
    ~Blobs()
    {
        for (float* values : data)
            std::free(values);
    }
    // read_blob_array limits the product, so it cannot overflow for a blob that was read. A slot
    // that was not read has zero shapes and gives 0.
    size_t values(int64_t i) const
    {
        return static_cast<size_t>(shapes[4 * i] * shapes[4 * i + 1] * shapes[4 * i + 2] * shapes[4 * i + 3]);
    }
};

// Zero is refused as well, so no record gets an empty side.
bool fitsInt32(int64_t v)
{
    return v > 0 && v <= std::numeric_limits<int32_t>::max();
}

/// Writes the layer's record: weights quantised to 8 bits (`quantization` 1) or 16 (2), as floats (0), or as floats
/// in the older record without weight type and scale (-1).
bool writeRecord(std::ostream& net, layer_header& h, const float* weights, size_t count, const float* bias,
                 int quantization)
{
    if (quantization == 1 || quantization == 2) {
        h.weight_type = quantization == 1 ? weight_uint8 : weight_uint16;
        std::vector<uint16_t> codes(count);
        // Fills h.scale along with the codes, so it has to run before write_layer writes the
        // header.
        quantize_weights(weights, count, quantization == 1 ? 8 : 16, codes.data(), h.scale);
        return write_layer(net, h, codes.data(), bias);
    }
    if (quantization != -1)
        return write_layer(net, h, weights, bias);
    // The older layout: the parameters, seven 32-bit sizes, the weights, then one bias per output
    // channel. Write errors are not reported here; convertLayer tests the stream at its end.
    net.write(reinterpret_cast<const char*>(&h.params), sizeof h.params);
    const int32_t sizes[7] = {h.deformable, h.in_w, h.in_h, h.in_c, h.out_c, h.out_h, h.out_w};
    net.write(reinterpret_cast<const char*>(sizes), sizeof sizes);
    net.write(reinterpret_cast<const char*>(weights), static_cast<std::streamsize>(count * sizeof(float)));
    net.write(reinterpret_cast<const char*>(bias), static_cast<std::streamsize>(h.out_c) * 4);
    return true;
}

/// One dump file into one record (and its reference input for ordinary layers).
bool convertLayer(FILE* dump, bool deformable, bool fullyConnected, int quantization, std::ostream& net,
                  std::ostream& reference, const std::string& path)
{
    layer_header h;
    // Stays in place for a fully connected dump, which has no parameter section. For the other
    // kinds the parameters are read over it.
    h.params.kernel[0] = -1;
    if (!fullyConnected && !read_conv_params(dump, h.params)) {
        LOG(ERROR) << "the layer dump " << path << " has no whole parameter section";
        return false;
    }
    Blobs inputs, outputs;
    inputs.count = read_blob_array(dump, inputs.shapes, inputs.data, maxDumpBlobs);
    outputs.count = read_blob_array(dump, outputs.shapes, outputs.data, maxDumpBlobs);
    // A deformable dump has one more blob between the data and the weights, so it needs at least
    // four input blobs and an ordinary one three. A failed read returns -1 and is caught by the
    // same comparison.
    const int64_t weightBlob = deformable ? 2 : 1;
    if (inputs.count < weightBlob + 2 || outputs.count < 1) {
        LOG(ERROR) << "the layer dump " << path << " is cut off or lacks its data, weight, bias or output blob";
        return false;
    }
    const int64_t* data = inputs.shapes;
    const int64_t* weight = inputs.shapes + 4 * weightBlob;
    const int64_t* output = outputs.shapes;
    // The data shape is read as batch, channels, rows, columns, and the first weight dimension is
    // the number of outputs. Dimensions absent from the dump were filled with 1, so a fully
    // connected output with two dimensions passes as 1 x 1.
    if (!fitsInt32(data[3]) || !fitsInt32(data[2]) || !fitsInt32(data[1]) || !fitsInt32(weight[0]) ||
        !fitsInt32(output[2]) || !fitsInt32(output[3])) {
        LOG(ERROR) << "the layer dump " << path << " has blobs of impossible size";
        return false;
    }
    h.deformable = deformable ? 1 : 0;
    h.in_w = static_cast<int32_t>(data[3]);
    h.in_h = static_cast<int32_t>(data[2]);
    h.in_c = static_cast<int32_t>(data[1]);
    h.out_c = static_cast<int32_t>(weight[0]);
    h.out_h = static_cast<int32_t>(output[2]);
    h.out_w = static_cast<int32_t>(output[3]);
    // Convolution weights are counted from the data's channels instead of the blob's second
    // dimension, so the comparison below also demands that the two agree. 64 filters of 3 x 3 on
    // 32 channels give 32 * 64 * 9 = 18432.
    const size_t count = fullyConnected
                             ? static_cast<size_t>(weight[0] * weight[1])
                             : static_cast<size_t>(h.in_c) * static_cast<size_t>(weight[0] * weight[2] * weight[3]);
    // The bias is taken from the last input blob, wherever the weights are.
    const int64_t biasBlob = inputs.count - 1;
    if (count != inputs.values(weightBlob) || inputs.values(biasBlob) < static_cast<size_t>(h.out_c) ||
        inputs.values(0) < static_cast<size_t>(h.in_c) * static_cast<size_t>(h.in_h) * static_cast<size_t>(h.in_w)) {
        LOG(ERROR) << "the layer dump " << path << " has weights, biases or data of another size than its shapes";
        return false;
    }
    const float* weights = inputs.data[weightBlob];
    const float* bias = inputs.data[biasBlob];
    if (!writeRecord(net, h, weights, count, bias, quantization))
        return false;
    // Deformable layers add nothing here, so the reference file has fewer entries than the network
    // file when there are any. Of a larger batch just the first item is written.
    if (!deformable)
        reference.write(reinterpret_cast<const char*>(inputs.data[0]),
                        static_cast<std::streamsize>(static_cast<size_t>(h.in_c) * static_cast<size_t>(h.in_h) *
                                                     static_cast<size_t>(h.in_w) * sizeof(float)));
    return static_cast<bool>(net);
}

} // namespace

bool read_conv_params(FILE* f, conv_params& params)
{
    // The order of the calls is the order of the fields in the file, and the first failed read
    // stops the rest.
    return readPair(f, params.kernel) && readPair(f, params.stride) && readPair(f, params.dilate) &&
           readPair(f, params.pad) && readValue(f, params.num_filter) && readValue(f, params.num_group) &&
           readValue(f, params.num_deformable_group);
}

// Returns the number of dimensions, or -1 when the shape is cut off or has more than four. Entries
// of dims past that number are left untouched.
int read_shape(FILE* f, int64_t* dims)
{
    int32_t n = 0;
    if (!readValue(f, n) || n < 0 || n > 4)
        return -1;
    for (int32_t i = 0; i < n; ++i)
        if (!readValue(f, dims[i]))
            return -1;
    return n;
}

namespace {

/// The bytes from the position to the end of the file; the largest size for a stream that cannot seek.
size_t bytesLeft(FILE* f)
{
    const long position = std::ftell(f);
    // Without seeking the size is unknown, so the caller's size test passes and a short fread has
    // to reveal the cut.
    if (position < 0 || std::fseek(f, 0, SEEK_END) != 0)
        return std::numeric_limits<size_t>::max();
    const long end = std::ftell(f);
    std::fseek(f, position, SEEK_SET);
    return end < position ? 0 : static_cast<size_t>(end - position);
}

} // namespace

// Expects four shape slots and one pointer for each of up to maxBlobs blobs. A pointer must be
// null or come from malloc, because it is passed to realloc. The caller frees the buffers, after a
// failure too, since blobs read before it remain in data.
int64_t read_blob_array(FILE* f, int64_t* shapes, float** data, int64_t maxBlobs)
{
    int64_t count = 0;
    if (!readValue(f, count) || count < 0 || count > maxBlobs)
        return -1;
    for (int64_t i = 0; i < count; ++i) {
        int64_t* dims = shapes + 4 * i;
        const int n = read_shape(f, dims);
        if (n < 0)
            return -1;
        // Absent trailing dimensions become 1, so a 64 x 128 blob is stored as 64, 128, 1, 1.
        for (int d = n; d < 4; ++d)
            dims[d] = 1;
        int64_t values = 1;
        for (int d = 0; d < 4; ++d) {
            // Dividing the limit tests the next product without computing it. Once 2^20 values are
            // counted, the next dimension may be at most 2^11.
            if (dims[d] < 1 || dims[d] > maxBlobValues / values)
                return -1;
            values *= dims[d];
        }
        // A cut-off dump is refused before its stated size is allocated.
        if (static_cast<size_t>(values) > bytesLeft(f) / sizeof(float))
            return -1;
        // A picture blob gets room for rounded channels and two spare rows, zero beyond its values.
        size_t room = static_cast<size_t>(values);
        // For a shape of 1 x 3 x 10 x 10 the channels round up to 4, giving (4 * 10 + 2) * 10 =
        // 420 values of room for 300.
        if (dims[0] == 1)
            room = std::max(room, static_cast<size_t>(((dims[1] + 3) / 4 * 4 * dims[2] + 2) * dims[3]));
        // Kept apart from data[i] until it succeeds, because a failed realloc leaves the old block
        // allocated and the caller still has to free it.
        auto* grown = static_cast<float*>(std::realloc(data[i], room * sizeof(float)));
        if (!grown)
            return -1;
        data[i] = grown;
        std::memset(grown, 0, room * sizeof(float));
        if (std::fread(grown, sizeof(float), static_cast<size_t>(values), f) != static_cast<size_t>(values))
            return -1;
    }
    return count;
}

bool mxnet_conv_net(const char* folder, int quantization, const char* name)
{
    CHECK(quantization >= -1 && quantization <= 2) << "weights are kept as floats or coded in 8 or 16 bits";
    const std::string base(folder);
    const std::string netPath = base + "/" + name + ".bin", referencePath = base + "/netin.bin";
    // Opening empties existing files of these names, and the folder itself must already exist.
    std::ofstream net(netPath, std::ios::binary), reference(referencePath, std::ios::binary);
    if (!net || !reference) {
        LOG(ERROR) << "cannot create " << (net ? referencePath : netPath);
        return false;
    }
    // Convolutions, deformable convolutions and fully connected layers share one numbering. The
    // first number with none of the three files ends the network, so a gap cuts off the later
    // layers, and a folder without number 0 gives two empty files and success.
    for (int i = 0;; ++i) {
        const std::string stem = base + "/tmp/";
        std::string path = stem + "conv" + std::to_string(i) + ".bin";
        bool deformable = false, fullyConnected = false;
        File dump = open(path, "rb");
        if (!dump) {
            // path follows each attempt, so that error messages name the file that was opened.
            path = stem + "dconv" + std::to_string(i) + ".bin";
            dump = open(path, "rb");
            deformable = static_cast<bool>(dump);
        }
        if (!dump) {
            path = stem + "fc" + std::to_string(i) + ".bin";
            dump = open(path, "rb");
            fullyConnected = static_cast<bool>(dump);
        }
        if (!dump)
            break;
        if (!convertLayer(dump.get(), deformable, fullyConnected, quantization, net, reference, path))
            return false;
    }
    // Closing flushes the buffers, so a late write error shows up in the test below. For the
    // reference file this is the first test since it was opened.
    net.close();
    reference.close();
    if (!net || !reference) {
        LOG(ERROR) << "cannot write " << (net ? referencePath : netPath);
        return false;
    }
    return true;
}

} // namespace vendrill
