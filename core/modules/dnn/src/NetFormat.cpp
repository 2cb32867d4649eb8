/*
 * Stores a network as one run of binary records and rebuilds it: the input names, the input layer
 * with id 0, then further layers until the bytes end. Reading pulls fields in order through a
 * single BinaryReader, so the read helpers and their writing twins must agree on field order and
 * width. As a layer is read, its weights are packed for the fast convolution where the layer
 * allows it, or turned back into plain floats where it does not. Links between layers are checked
 * after the last record. Writing can store 8 or 16 bit codes from quantise in place of float
 * weights.
 */
#include "NetFormat.h"

#include "base/Binary.h"
#include "dnn/FastOps.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace vendrill {
namespace {

// Tags stored in front of a dictionary value: 0 is followed by 64 bit integers, 2 by doubles, 3 by
// length-prefixed strings. Reader and writer share them, so changing a number makes existing files
// unreadable.
constexpr int kindIntegers = 0;
constexpr int kindReals = 2;
constexpr int kindStrings = 3;
constexpr int maxMatrixDims = 8;

// Values of the "data_format" parameter. A file may carry 0, 2 or 3; 1 marks float weights that
// readParameters has packed in memory and is refused when it comes from a file.
constexpr int formatFloat = 0;
constexpr int formatPacked = 1;
constexpr int format8Bit = 2;
constexpr int format16Bit = 3;

// Rows interleaved in one group. A matrix whose row count is no multiple of this stays in row
// order.
constexpr size_t packRows = 8;
// Counted in bytes because the element type varies: 32 bytes make 8 floats, 16 codes of 16 bits or
// 32 codes of 8 bits.
constexpr size_t packedSpareBytes = 8 * sizeof(float);

// Text is a length followed by that many bytes, without a terminator. The 1 is the size of one
// character, the unit the length counts.
std::string readString(BinaryReader& reader)
{
    const size_t length = reader.readCount(1);
    return std::string(reader.readBytes(length));
}

cv::dnn::DictValue readValue(BinaryReader& reader)
{
    const auto kind = reader.read<std::int32_t>();
    const auto count = reader.read<std::int32_t>();
    switch (kind) {
    case kindIntegers: {
        const auto items = reader.readArray<std::int64_t>(count);
        return cv::dnn::DictValue::arrayInt(items.data(), static_cast<int>(items.size()));
    }
    case kindReals: {
        const auto items = reader.readArray<double>(count);
        return cv::dnn::DictValue::arrayReal(items.data(), static_cast<int>(items.size()));
    }
    case kindStrings: {
        // A string takes at least the four bytes of its own length, so that is the item size the
        // count is checked with.
        std::vector<std::string> items(reader.checkCount(count, sizeof(std::int32_t)));
        for (auto& item : items)
            item = readString(reader);
        return cv::dnn::DictValue::arrayString(items.begin(), static_cast<int>(items.size()));
    }
    default: reader.fail("has a dictionary value of unknown kind " + std::to_string(kind));
    }
}

void readDictionary(BinaryReader& reader, cv::dnn::LayerParams& params)
{
    // The smallest entry takes 12 bytes: the length of an empty key, the kind and the item count.
    const size_t count = reader.readCount(3 * sizeof(std::int32_t));
    for (size_t i = 0; i < count; ++i) {
        // The key needs a statement of its own. With both reads as arguments of set, their order
        // would be unspecified and the value could be read before the key.
        const std::string key = readString(reader);
        params.set(key, readValue(reader));
    }
}

// Floats serve for weights, bias, channel scales and ranges, the two unsigned types for quantised
// codes.
bool acceptedBlobType(int type)
{
    return type == CV_32FC1 || type == CV_8UC1 || type == CV_16UC1;
}

/// Moves 8 whole rows of M elements, held one after the other in `rows`, to their places in the packed layout of a
/// matrix with R rows and block length b.
void placePackedRows(const unsigned char* rows, unsigned char* packed, size_t group, size_t R, size_t M, size_t b,
                     size_t elementSize)
{
    // Columns are cut into blocks of b, the last one possibly shorter, and a block holds its
    // columns for all R rows before the next block starts. With R = 16, M = 300 and b = 256, group
    // 1 lands at element 8 * 256 = 2048 in the first block and at 256 * 16 + 8 * 44 = 4448 in the
    // second.
    for (size_t w = 0; w < M; w += b) {
        const size_t length = std::min(b, M - w);
        // The group offset uses length rather than b, since groups in a short last block lie
        // closer together.
        unsigned char* block = packed + (w * R + group * packRows * length) * elementSize;
        // Within a block the 8 values of one column lie side by side: row 3 of column 2 goes to
        // element 2 * 8 + 3 = 19.
        for (size_t k = 0; k < packRows; ++k)
            for (size_t j = 0; j < length; ++j)
                std::memcpy(block + (j * packRows + k) * elementSize, rows + (k * M + w + j) * elementSize,
                            elementSize);
    }
}

/// Reads one matrix; packs it for block length b when asked and the row count allows, and clears `pack` otherwise.
cv::Mat readMatrix(BinaryReader& reader, bool& pack, size_t b)
{
    // The four header fields come in the order writeMatrix puts them.
    const auto rows = reader.read<std::int32_t>();
    const auto cols = reader.read<std::int32_t>();
    const auto dims = reader.read<std::int32_t>();
    const auto type = reader.read<std::int32_t>();
    if (!acceptedBlobType(type))
        reader.fail("has a matrix of type " + std::to_string(type));
    std::vector<int> sizes;
    // Rows and columns of -1 announce a list of 3 to 8 sizes after the header; two-dimensional
    // matrices carry their sizes in the header itself.
    if (rows == -1) {
        if (cols != -1 || dims <= 2 || dims > maxMatrixDims)
            reader.fail("has a matrix of " + std::to_string(dims) + " dimensions");
        sizes = reader.readArray<std::int32_t>(dims);
    } else if (rows == 0 && cols == 0 && dims == 0) {
        // No data follows the header of an empty matrix. Clearing pack tells the caller that
        // nothing was packed.
        pack = false;
        return {};
    } else {
        if (rows < 0 || cols < 0 || dims != 2)
            reader.fail("has a matrix of " + std::to_string(rows) + " x " + std::to_string(cols));
        sizes = {rows, cols};
    }
    const size_t elementSize = CV_ELEM_SIZE(type);
    // Before each step both the product and the next size are at most 2^31 - 1, so the 64 bit
    // multiplication cannot overflow before the limit is tested.
    std::int64_t total = 1;
    for (const int size : sizes) {
        if (size < 0)
            reader.fail("has a matrix with a negative size");
        total *= size;
        if (total > std::numeric_limits<std::int32_t>::max())
            reader.fail("has a matrix that is too large");
    }
    // This stands before both allocations below, so a size the reader refuses costs no memory.
    reader.checkCount(total, elementSize);
    // There are at least two sizes here, as the empty matrix has already returned. R may still be
    // 0, which the next test turns away before anything is divided by R.
    const size_t R = static_cast<size_t>(sizes[0]);
    if (pack && R > 0 && R % packRows == 0) {
        // The fast convolution may read a few floats past the packed weights.
        const int spare = static_cast<int>((packedSpareBytes + elementSize - 1) / elementSize);
        // The matrix is a view of the front of this one-row storage and shares its reference
        // count, so the zeroed spare elements stay allocated after `storage` goes out of scope.
        const cv::Mat storage(1, static_cast<int>(total) + spare, type, cv::Scalar(0));
        cv::Mat matrix =
            storage.colRange(0, static_cast<int>(total)).reshape(1, static_cast<int>(sizes.size()), sizes.data());
        const size_t M = static_cast<size_t>(total) / R;
        // Eight rows are read and placed at a time, so the matrix is never held a second time in
        // row order.
        for (size_t group = 0; group < R / packRows; ++group) {
            const auto groupRows = reader.readBytes(packRows * M * elementSize);
            placePackedRows(reinterpret_cast<const unsigned char*>(groupRows.data()), matrix.data, group, R, M, b,
                            elementSize);
        }
        return matrix;
    }
    // The caller learns from this that the weights are in row order, even though it asked for
    // packing.
    pack = false;
    cv::Mat matrix(static_cast<int>(sizes.size()), sizes.data(), type);
    reader.readInto(matrix.data, static_cast<size_t>(total) * elementSize);
    return matrix;
}

/// Item `index` of a value as an int. OpenCV's own conversion is undefined for a real outside int's range and for a
/// text that is no number, so those are refused here.
int integerItem(const cv::dnn::DictValue& value, int index, const std::string& key, BinaryReader& reader)
{
    constexpr auto low = std::numeric_limits<int>::min();
    constexpr auto high = std::numeric_limits<int>::max();
    if (value.isInt()) {
        // The range is tested on the 64 bit value, before narrowing could change it.
        const auto item = value.get<std::int64_t>(index);
        if (item >= low && item <= high)
            return static_cast<int>(item);
    } else if (value.isReal()) {
        const double item = value.get<double>(index);
        // Comparing with the truncated value lets 2.0 through as 2 and refuses 2.5. A NaN fails
        // the comparisons and is refused too.
        if (item >= low && item <= high && item == std::trunc(item))
            return static_cast<int>(item);
    } else {
        const std::string item = value.get<std::string>(index);
        int parsed = 0;
        const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), parsed);
        // The whole text has to be used up: "3" gives 3, while "3x" and "+3" are refused.
        if (error == std::errc() && end == item.data() + item.size() && !item.empty())
            return parsed;
    }
    reader.fail("has a parameter \"" + key + "\" that is no integer in range");
}

// A value that is present but holds no items counts as absent. Of several items the first is
// taken.
int intParameter(const cv::dnn::LayerParams& params, const std::string& key, int absent, BinaryReader& reader)
{
    const cv::dnn::DictValue* value = params.ptr(key);
    return value && value->size() > 0 ? integerItem(*value, 0, key, reader) : absent;
}

/// The kernel area from "kernel_size" (one side or a list of sides) or from "kernel_w" and "kernel_h".
size_t kernelArea(const cv::dnn::LayerParams& params, BinaryReader& reader)
{
    // "kernel_size" takes precedence; the separate width and height are looked at when it is
    // missing.
    if (const cv::dnn::DictValue* sides = params.ptr("kernel_size")) {
        // One side stands for a square kernel.
        size_t area = 1;
        // A negative side counts as 0 instead of wrapping to a huge size_t. The area then becomes
        // 0, which readParameters refuses.
        for (int i = 0; i < sides->size(); ++i)
            area *= static_cast<size_t>(std::max(integerItem(*sides, i, "kernel_size", reader), 0));
        // A single side of 3 gives 9, the list 3, 5 gives 15.
        return sides->size() == 1 ? area * area : area;
    }
    const int width = intParameter(params, "kernel_w", 0, reader);
    const int height = intParameter(params, "kernel_h", 0, reader);
    if (width <= 0 || height <= 0)
        reader.fail("has a convolution without a kernel size");
    return static_cast<size_t>(width) * height;
}

// True as soon as one side is dilated by more than 1; a dilation of 1 leaves the taps next to each
// other and does not count.
bool dilated(const cv::dnn::LayerParams& params, BinaryReader& reader)
{
    const cv::dnn::DictValue* dilation = params.ptr("dilation");
    if (!dilation)
        return false;
    for (int i = 0; i < dilation->size(); ++i)
        if (integerItem(*dilation, i, "dilation", reader) > 1)
            return true;
    return false;
}

/// Plain float weights from any stored form: dequantised, times the per-channel scales.
void convertToStockForm(BinaryReader& reader, bool isConvolution, int format, std::vector<cv::Mat>& blobs)
{
    const bool quantised = format == format8Bit || format == format16Bit;
    if (!quantised && format != formatFloat)
        reader.fail("has weights in the unknown form " + std::to_string(format));
    if (blobs.empty() || blobs[0].empty())
        reader.fail("has a layer without weights");
    // This refers into `blobs`, which is replaced at the very end. The result is built in memory
    // of its own, so the stored matrix stays unchanged until then.
    const cv::Mat& source = blobs[0];
    cv::Mat w(source.dims, source.size.p, CV_32F);
    if (quantised) {
        // A quantised layer holds codes, bias, perhaps channel scales, and the range last, so
        // three blobs are the minimum.
        if (blobs.size() < 3)
            reader.fail("has quantised weights without bias and range");
        const cv::Mat& range = blobs.back();
        if (source.type() != (format == format8Bit ? CV_8UC1 : CV_16UC1) || range.type() != CV_32FC1 ||
            range.total() < 2)
            reader.fail("has quantised weights of the wrong type");
        const float low = range.ptr<float>()[0];
        const float high = range.ptr<float>()[1];
        // The two range values lie 256 or 65536 steps apart, so dividing their difference gives
        // one step. With a range of 0 to 2.56 at 8 bits the step is 0.01 and code 100 becomes 1.0.
        const float step = (high - low) * (1.f / (format == format8Bit ? 256.f : 65536.f));
        float* out = w.ptr<float>();
        const size_t total = source.total();
        if (format == format8Bit)
            for (size_t k = 0; k < total; ++k)
                out[k] = source.ptr<std::uint8_t>()[k] * step + low;
        else
            for (size_t k = 0; k < total; ++k)
                out[k] = source.ptr<std::uint16_t>()[k] * step + low;
    } else {
        if (source.type() != CV_32FC1)
            reader.fail("has float weights of the wrong type");
        source.copyTo(w);
    }
    // The range at the end moves the count by one, while the scales stay at index 2: the last of 3
    // float blobs, the last but one of 4 quantised blobs.
    const size_t extra = quantised ? 1 : 0;
    if (isConvolution && blobs.size() > 2 + extra) {
        const cv::Mat& scales = blobs[blobs.size() - 1 - extra];
        const size_t C = scales.total();
        if (scales.type() != CV_32FC1 || C == 0 || w.total() % C != 0)
            reader.fail("has channel scales that do not fit the weights");
        // The E weights of a channel must follow one another, so this holds for row order and not
        // for the packed layout.
        const size_t E = w.total() / C;
        float* out = w.ptr<float>();
        for (size_t c = 0; c < C; ++c)
            for (size_t j = 0; j < E; ++j)
                out[c * E + j] *= scales.ptr<float>()[c];
    }
    // The bias header is copied out before `blobs` is overwritten. A missing bias becomes an empty
    // matrix, so the result has two entries either way.
    cv::Mat bias = blobs.size() > 1 ? blobs[1] : cv::Mat();
    blobs = {w, bias};
}

// Reads the dictionary and the blobs, choosing a storage form per layer. It needs record.type,
// which the caller must have filled in already.
void readParameters(BinaryReader& reader, LayerRecord& record)
{
    cv::dnn::LayerParams& params = record.params;
    readDictionary(reader, params);
    // A matrix takes at least its header of four 32 bit fields.
    const size_t blobCount = reader.readCount(4 * sizeof(std::int32_t));
    params.blobs.resize(blobCount);
    const bool isConvolution = record.type == "Convolution";
    record.newMode = true;
    const int format = intParameter(params, "data_format", formatFloat, reader);
    if (format == formatPacked || format < 0 || format > format16Bit)
        reader.fail("has weights in the unknown form " + std::to_string(format));
    // The fast convolution has neither dilation nor groups; "group" is the module's own count.
    const bool excluded = dilated(params, reader) || intParameter(params, "num_groups", 1, reader) > 1 ||
                          intParameter(params, "group", 1, reader) > 1;
    bool packDeclined = false;
    for (size_t i = 0; i < blobCount; ++i) {
        // 1 asks for packing, 0 reads the blob as stored, and -1 does the same but also takes the
        // layer off the fast road. Of a convolution's blobs the first, the weights, is the one to
        // be packed.
        const int mode = OLD_MODE == 1 || excluded ? -1 : (isConvolution && i == 0 ? 1 : 0);
        size_t b = 256;
        if (mode == 1) {
            const size_t area = kernelArea(params, reader);
            if (area == 0)
                reader.fail("has a convolution with an empty kernel");
            // Rounds 256 up to a multiple of 8 * area. An area of 9 gives (255 / 72 + 1) * 72 =
            // 288, an area of 1 gives exactly 256.
            b = (255 / (8 * area) + 1) * 8 * area;
        }
        bool pack = mode == 1;
        // `pack` goes in as a wish and comes back as what was done, which the tests below depend
        // on.
        params.blobs[i] = readMatrix(reader, pack, b);
        if (mode == -1)
            record.newMode = false;
        if (mode == 1 && !pack)
            packDeclined = true;
        if (pack) {
            // The block length is kept with the weights, because the packed order cannot be
            // followed without it.
            params.set("xbl", static_cast<int>(b));
            // Quantised weights keep their 2 or 3, which still names the width of the codes.
            if (format == formatFloat)
                params.set("data_format", formatPacked);
        }
    }
    // The fast convolution reads quantised weights only in the packed layout.
    if (packDeclined && format != formatFloat)
        record.newMode = false;
    // Weights that reach the conversion are in row order, since newMode turns false where packing
    // was ruled out or declined. More than two blobs in a float convolution mean channel scales,
    // which have to be multiplied in.
    if (!record.newMode && (format != formatFloat || (isConvolution && blobCount > 2))) {
        convertToStockForm(reader, isConvolution, format, params.blobs);
        // Has to follow the conversion, or the parameter would still describe the codes that were
        // just replaced.
        params.set("data_format", formatFloat);
    }
}

// A count of zero or below gives an empty set, and repeated items collapse into one.
std::set<int> readSet(BinaryReader& reader)
{
    std::set<int> items;
    const auto count = reader.read<std::int32_t>();
    if (count < 1)
        return items;
    for (const std::int32_t item : reader.readArray<std::int32_t>(count))
        items.insert(item);
    return items;
}

// Pins are stored as pairs of 32 bit numbers, 8 bytes each. The count is doubled in 64 bits to get
// the number of integers.
std::vector<LayerPin> readPins(BinaryReader& reader)
{
    const auto values = reader.readArray<std::int32_t>(2 * static_cast<std::int64_t>(reader.readCount(8)));
    std::vector<LayerPin> pins;
    for (size_t i = 0; i < values.size(); i += 2)
        pins.emplace_back(values[i], values[i + 1]);
    return pins;
}

// Reads one record in the field order of writeNetGraph. Name and type come first because
// readParameters decides by the type.
LayerRecord readLayer(BinaryReader& reader)
{
    LayerRecord record;
    record.id = reader.read<std::int32_t>();
    record.name = readString(reader);
    record.type = readString(reader);
    record.params.name = record.name;
    record.params.type = record.type;
    readParameters(reader, record);
    record.inputs = readPins(reader);
    record.producers = readSet(reader);
    record.usedOutputs = readSet(reader);
    record.consumers = readPins(reader);
    // A byte above 1 cannot come from the writer, so it shows that the reading has lost its place
    // or the record is damaged.
    const auto skip = reader.read<std::uint8_t>();
    if (skip > 1)
        reader.fail("has a skip flag of " + std::to_string(skip));
    record.skip = skip == 1;
    record.flag = reader.read<std::int32_t>();
    return record;
}

// Runs after the last record, as a layer may be fed by one that comes later in the file or was in
// the graph before.
void checkPins(const NetGraph& graph, BinaryReader& reader)
{
    for (const auto& [id, record] : graph.layers)
        for (const auto& [producer, output] : record.inputs) {
            // An upper limit for the output number is tested for layer 0 alone, whose outputs are
            // the named inputs: with two names, outputs 0 and 1 pass.
            const bool known = graph.layers.count(producer) != 0 && output >= 0 &&
                               (producer != 0 || static_cast<size_t>(output) < graph.inputNames.size());
            if (!known || producer == id)
                reader.fail("has layer \"" + record.name + "\" fed by a missing output");
        }
}

// Writing.

template <typename T>
void put(std::ostream& out, T value)
{
    writeBinary(out, value);
}

// The length counts bytes, not characters, and matches what readString takes.
void writeString(std::ostream& out, const std::string& text)
{
    put<std::int32_t>(out, static_cast<std::int32_t>(text.size()));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Stores kind, count and items in the widths readValue expects. Integers go out as 64 bits
// whatever their size.
void writeValue(std::ostream& out, const cv::dnn::DictValue& value)
{
    const int count = value.size();
    if (value.isInt()) {
        put<std::int32_t>(out, kindIntegers);
        put<std::int32_t>(out, count);
        for (int i = 0; i < count; ++i)
            put<std::int64_t>(out, value.get<std::int64_t>(i));
    } else if (value.isReal()) {
        put<std::int32_t>(out, kindReals);
        put<std::int32_t>(out, count);
        for (int i = 0; i < count; ++i)
            put<double>(out, value.get<double>(i));
    } else if (value.isString()) {
        put<std::int32_t>(out, kindStrings);
        put<std::int32_t>(out, count);
        for (int i = 0; i < count; ++i)
            writeString(out, value.get<cv::String>(i));
    } else {
        CV_Error(cv::Error::StsInternal, "A dictionary value of unknown kind cannot be written");
    }
}

void writeDictionary(std::ostream& out, const cv::dnn::Dict& dictionary)
{
    // The reader needs the count ahead of the entries, so they are walked once just to be counted.
    put<std::int32_t>(out, static_cast<std::int32_t>(std::distance(dictionary.begin(), dictionary.end())));
    for (auto entry = dictionary.begin(); entry != dictionary.end(); ++entry) {
        writeString(out, entry->first);
        writeValue(out, entry->second);
    }
}

void writeMatrix(std::ostream& out, const cv::Mat& stored)
{
    // The data goes out in a single write, which needs the elements without gaps between rows; a
    // view with gaps is cloned first.
    const cv::Mat matrix = stored.isContinuous() ? stored : stored.clone();
    // With more than two dimensions both fields become -1 and the sizes follow the type, the mark
    // readMatrix looks for.
    put<std::int32_t>(out, matrix.dims > 2 ? -1 : matrix.rows);
    put<std::int32_t>(out, matrix.dims > 2 ? -1 : matrix.cols);
    put<std::int32_t>(out, matrix.dims);
    put<std::int32_t>(out, matrix.type());
    if (matrix.dims > 2)
        for (int i = 0; i < matrix.dims; ++i)
            put<std::int32_t>(out, matrix.size[i]);
    out.write(reinterpret_cast<const char*>(matrix.data),
              static_cast<std::streamsize>(matrix.total() * matrix.elemSize()));
}

void writeSet(std::ostream& out, const std::set<int>& items)
{
    put<std::int32_t>(out, static_cast<std::int32_t>(items.size()));
    for (const int item : items)
        put<std::int32_t>(out, item);
}

void writePins(std::ostream& out, const std::vector<LayerPin>& pins)
{
    put<std::int32_t>(out, static_cast<std::int32_t>(pins.size()));
    for (const auto& [layer, output] : pins) {
        put<std::int32_t>(out, layer);
        put<std::int32_t>(out, output);
    }
}

} // namespace

// Maps floats to codes of equal steps between the smallest and the largest weight. The input must
// be continuous, because the elements are walked through one pointer.
QuantisedBlob quantise(const cv::Mat& weights, int bits)
{
    CV_Assert(weights.type() == CV_32FC1 && weights.isContinuous() && (bits == 8 || bits == 16));
    const double levels = bits == 8 ? 256.0 : 65536.0;
    float low = std::numeric_limits<float>::max();
    float high = -std::numeric_limits<float>::max();
    const float* values = weights.ptr<float>();
    const size_t total = weights.total();
    for (size_t k = 0; k < total; ++k) {
        low = std::min(low, values[k]);
        high = std::max(high, values[k]);
    }
    QuantisedBlob result;
    result.codes.create(weights.dims, weights.size.p, bits == 8 ? CV_8UC1 : CV_16UC1);
    result.range.create(1, 2, CV_32F);
    const float spread = high - low;
    if (!(spread > 0)) {
        // Equal weights: every code 0 stands for low itself.
        result.codes.setTo(0);
        result.range.at<float>(0) = low;
        result.range.at<float>(1) = low;
        return result;
    }
    // The step is widened slightly so that the largest weight stays below `levels`. For weights
    // from 0 to 1 at 8 bits, 1 / step is about 255.997 and gives code 255; without the widening it
    // would be 256, which wraps to 0 in a byte.
    const float step = static_cast<float>(static_cast<double>(spread) * 1.00001 / levels);
    const float inverse = 1.f / step;
    for (size_t k = 0; k < total; ++k) {
        const auto code = static_cast<unsigned>(static_cast<int>(std::floor((values[k] - low) * inverse)));
        if (bits == 8)
            result.codes.ptr<std::uint8_t>()[k] = static_cast<std::uint8_t>(code);
        else
            result.codes.ptr<std::uint16_t>()[k] = static_cast<std::uint16_t>(code);
    }
    result.range.at<float>(0) = step * 0.5f + low;
    result.range.at<float>(1) =
        static_cast<float>(static_cast<double>(step * 0.5f) + (static_cast<double>(spread * 0.00001f) + high));
    return result;
}

// Works on its own graph and returns it, so a caller that passes a copy keeps the old graph when
// reading throws.
NetGraph readNetGraph(std::string_view bytes, NetGraph graph)
{
    BinaryReader reader(bytes, "network file");
    if (reader.atEnd())
        reader.fail("is empty");
    const size_t nameCount = reader.readCount(sizeof(std::int32_t));
    std::vector<std::string> names(nameCount);
    for (auto& name : names)
        name = readString(reader);
    LayerRecord input = readLayer(reader);
    if (input.id != 0)
        reader.fail("starts with layer " + std::to_string(input.id) + " in place of the input layer");
    // The input layer's producers and used outputs are merged with those already held; the rest of
    // its record is replaced by the file's.
    LayerRecord& held = graph.layers[0];
    input.producers.insert(held.producers.begin(), held.producers.end());
    input.usedOutputs.insert(held.usedOutputs.begin(), held.usedOutputs.end());
    held = std::move(input);
    graph.inputNames = std::move(names);
    graph.nameIndex[held.name] = 0;
    while (!reader.atEnd()) {
        LayerRecord record = readLayer(reader);
        if (record.id <= 0)
            reader.fail("has a layer with id " + std::to_string(record.id));
        // The name is used before the record is moved into the graph, after which it could be
        // empty. Of two records with the same id the later one stays.
        graph.nameIndex[record.name] = record.id;
        graph.layers[record.id] = std::move(record);
    }
    checkPins(graph, reader);
    return graph;
}

// `quant` is 0 for weights as they are, 1 for 8 bit codes and 2 for 16 bit codes.
std::string writeNetGraph(const NetGraph& graph, int quant)
{
    CV_Assert(quant >= 0 && quant <= 2);
    std::ostringstream out;
    put<std::int32_t>(out, static_cast<std::int32_t>(graph.inputNames.size()));
    for (const auto& name : graph.inputNames)
        writeString(out, name);
    // readNetGraph wants id 0 as the first record, so the iteration must yield the input layer
    // first.
    for (const auto& [id, record] : graph.layers) {
        put<std::int32_t>(out, id);
        writeString(out, record.name);
        writeString(out, record.type);
        const auto& blobs = record.params.blobs;
        // A convolution needs a multiple of 8 outputs, matching the groups of rows that the reader
        // packs; inner products have no such condition.
        const bool eligible = record.type == "InnerProduct" ||
                              (record.type == "Convolution" && !blobs.empty() && blobs[0].type() == CV_32FC1 &&
                               blobs[0].dims >= 1 && blobs[0].size[0] % 8 == 0);
        const int Q =
            eligible && quant != 0 && OLD_MODE == 0 && !blobs.empty() && blobs[0].type() == CV_32FC1 ? quant : 0;
        // Quantising changes the written copy only: the live weights stay float.
        cv::dnn::Dict dictionary = static_cast<const cv::dnn::Dict&>(record.params); // the parameters, not the blobs
        // Turns 1 into format8Bit and 2 into format16Bit.
        if (Q != 0)
            dictionary.set("data_format", Q + 1);
        writeDictionary(out, dictionary);
        // The range adds one blob, and a missing bias adds another: weights alone give 3 blobs,
        // weights with bias also give 3.
        put<std::int32_t>(out, static_cast<std::int32_t>(blobs.size() + (Q != 0 ? (blobs.size() == 1 ? 2 : 1) : 0)));
        if (Q == 0) {
            for (const auto& blob : blobs)
                writeMatrix(out, blob);
        } else {
            const QuantisedBlob quantised = quantise(blobs[0], Q == 1 ? 8 : 16);
            writeMatrix(out, quantised.codes);
            for (size_t i = 1; i < blobs.size(); ++i)
                writeMatrix(out, blobs[i]);
            // The reader expects a bias between codes and range, so a layer without one gets a
            // zero per output.
            if (blobs.size() == 1)
                writeMatrix(out, cv::Mat::zeros(1, blobs[0].size[0], CV_32F));
            writeMatrix(out, quantised.range);
        }
        writePins(out, record.inputs);
        writeSet(out, record.producers);
        writeSet(out, record.usedOutputs);
        writePins(out, record.consumers);
        put<std::uint8_t>(out, record.skip ? 1 : 0);
        put<std::int32_t>(out, record.flag);
    }
    return std::move(out).str();
}

} // namespace vendrill
