/*
 * Loads a cascade of regression trees from a stream and runs it to place 68 landmarks in a face
 * rectangle. Loading checks counts and indices up front, because the tree walk indexes its arrays
 * unchecked. Prediction starts from the initial shape in unit coordinates of the rectangle; at
 * each level, grey pixels are sampled around the current shape and one leaf per tree is added to
 * it. The single-rectangle operator remembers its result for tracking and so changes the object,
 * while the batch operator is const, spreads shifted rectangles over tasks and averages them in
 * pixels.
 */
#include "faces/ShapePredictor.h"

#include "rgbd_utils/taskmgr.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vendrill::cascade {
namespace {

constexpr const char* versionError = "Unexpected version found while deserializing dlib::shape_predictor.";
// Bounds on what a stream may ask for: 2^24 entries in a list and 2^31 bytes of trees.
constexpr int64_t maxListLength = int64_t{1} << 24;
constexpr int64_t maxTreeBlock = int64_t{1} << 31;
// Reserved exponents: when one of them appears, the mantissa is read but ignored.
constexpr int32_t floatInfinity = 32000, floatNegativeInfinity = 32001, floatNaN = 32002;

[[noreturn]] void fail(const std::string& what)
{
    throw serialization_error(what);
}

/// A compact integer: a length byte (bit 7 for negative values, the low four bits the length), then the bytes.
template <typename T>
T readInteger(std::istream& in, const char* what)
{
    const int head = in.get();
    if (head == std::char_traits<char>::eof())
        fail(std::string("the model ends inside ") + what);
    const bool negative = (head & 0x80) != 0;
    const int length = head & 0x0F;
    // Bits 4 to 6 have to be clear. The length limit also keeps the shift below at 56 bits or
    // less, within a 64-bit value.
    if ((head & 0x70) != 0 || length > static_cast<int>(sizeof(T)))
        fail(std::string("malformed integer in ") + what);
    uint64_t magnitude = 0;
    for (int i = 0; i < length; ++i) {
        const int byte = in.get();
        if (byte == std::char_traits<char>::eof())
            fail(std::string("the model ends inside ") + what);
        // Least significant byte first: 02 2C 01 gives 44 + 256 = 300, and 82 2C 01 gives -300.
        magnitude |= static_cast<uint64_t>(byte) << (8 * i);
    }
    if (negative) {
        if constexpr (std::is_unsigned_v<T>)
            fail(std::string("negative count in ") + what);
        else {
            // The negative range reaches one further than the positive one: for int16_t a
            // magnitude of 32768 passes and 32769 fails.
            if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1)
                fail(std::string("integer out of range in ") + what);
            // Negated as unsigned: the magnitude of the most negative value has no signed form.
            return static_cast<T>(static_cast<int64_t>(0 - magnitude));
        }
    }
    // A fitting length does not mean a fitting value: FF FF is two bytes, but 65535 is too large
    // for int16_t.
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        fail(std::string("integer out of range in ") + what);
    return static_cast<T>(magnitude);
}

// The value is mantissa * 2^exponent, so mantissa 5 with exponent -1 is 2.5. Both integers are
// consumed before the exponent is examined, which keeps the stream in step for special values too.
float readFloat(std::istream& in, const char* what)
{
    const auto mantissa = readInteger<int64_t>(in, what);
    const auto exponent = readInteger<int16_t>(in, what);
    switch (exponent) {
    case floatInfinity: return std::numeric_limits<float>::infinity();
    case floatNegativeInfinity: return -std::numeric_limits<float>::infinity();
    case floatNaN: return std::numeric_limits<float>::quiet_NaN();
    default: return static_cast<float>(std::ldexp(static_cast<double>(mantissa), exponent));
    }
}

/// The format can store infinities and NaN, but no trained model holds one, and a shape made of them has no pixels.
float readFiniteFloat(std::istream& in, const char* what)
{
    const float value = readFloat(in, what);
    if (!std::isfinite(value))
        fail(std::string("a value that is not finite in ") + what);
    return value;
}

// Reads the count in front of a list. It is capped here because callers size a vector by it before
// they read a single element; negative counts already fail in readInteger, as the type is
// unsigned.
int64_t readLength(std::istream& in, const char* what)
{
    const auto length = readInteger<uint64_t>(in, what);
    if (length > static_cast<uint64_t>(maxListLength))
        fail(std::string("impossible length in ") + what);
    return static_cast<int64_t>(length);
}

/// A float matrix of one column; sizes are stored negated by newer writers.
shape readColumn(std::istream& in)
{
    const auto rows = readInteger<int64_t>(in, "the initial shape");
    const auto cols = readInteger<int64_t>(in, "the initial shape");
    if (std::abs(cols) != 1 || std::abs(rows) != shapeSize)
        fail("the initial shape must be a column of 136 values");
    shape values(shapeSize);
    for (float& value : values)
        value = readFiniteFloat(in, "the initial shape");
    return values;
}

// Assembled byte by byte, so neither the host's byte order nor the alignment matters: 2C 01 00 00
// gives 300. The bytes are widened to unsigned first, since a byte of 128 or more shifted by 24
// would not fit a signed int.
int32_t littleEndian32(const unsigned char* bytes)
{
    return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

// Keeps the bits and changes only their type: 00 00 80 3F is 0x3F800000, which is 1.0f.
float littleEndianFloat(const unsigned char* bytes)
{
    return std::bit_cast<float>(static_cast<uint32_t>(littleEndian32(bytes)));
}

// Five counts in stream order. Splits and leaves are per tree and trees are per level, so all
// trees have the same size.
struct Header {
    int32_t levels, trees, splits, leaves, points;
};

Header readHeader(std::istream& in)
{
    unsigned char bytes[20];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes))
        fail("the model ends inside its header");
    const Header header{littleEndian32(bytes), littleEndian32(bytes + 4), littleEndian32(bytes + 8),
                        littleEndian32(bytes + 12), littleEndian32(bytes + 16)};
    if (header.points != landmarkCount)
        fail("the model must place 68 landmarks");
    if (header.levels < 0 || header.trees < 0 || header.splits < 0 || header.splits > 65535)
        fail("impossible tree counts in the model's header");
    // One leaf more than splits keeps the leaf index of applyLevel in range, and the power of two
    // makes all paths equally long. 3 splits with 4 leaves pass, 2 with 3 fail; 0 splits with 1
    // leaf is a tree without a question.
    if (header.leaves != header.splits + 1 || !std::has_single_bit(static_cast<uint32_t>(header.leaves)))
        fail("the model's trees are not complete binary trees");
    return header;
}

std::vector<std::vector<regression_tree>> readForests(std::istream& in, const Header& header)
{
    // A tree takes 12 bytes per split and, per leaf, 4 for the scale and 136 for the offsets: 1
    // split and 2 leaves make 12 + 280 = 292 bytes.
    const int64_t treeBytes = int64_t{shapeSize + 4} * header.leaves + int64_t{12} * header.splits;
    const int64_t blockBytes = treeBytes * header.trees * header.levels;
    if (blockBytes > maxTreeBlock)
        fail("impossible tree block size in the model's header");
    std::vector<unsigned char> block(static_cast<size_t>(blockBytes));
    if (!in.read(reinterpret_cast<char*>(block.data()), blockBytes))
        fail("the model ends inside its tree block");

    std::vector<std::vector<regression_tree>> forests(header.levels, std::vector<regression_tree>(header.trees));
    // This pointer has no bounds check of its own. It advances by exactly treeBytes per tree, so a
    // change to the layout below needs the same change in that sum.
    const unsigned char* at = block.data();
    for (auto& level : forests)
        for (regression_tree& tree : level) {
            tree.splits.resize(header.splits);
            for (split_feature& split : tree.splits) {
                split.idx1 = static_cast<uint32_t>(littleEndian32(at));
                split.idx2 = static_cast<uint32_t>(littleEndian32(at + 4));
                split.thresh = littleEndianFloat(at + 8);
                at += 12;
            }
            tree.leafScales.resize(header.leaves);
            for (float& scale : tree.leafScales) {
                scale = littleEndianFloat(at);
                // Even an offset of 0 times infinity is NaN, which would stay in the shape through
                // all later trees.
                if (!std::isfinite(scale))
                    fail("a leaf's scale is not finite");
                at += 4;
            }
            tree.leafOffsets.resize(static_cast<size_t>(shapeSize) * header.leaves);
            // Offsets are single signed bytes, 136 per leaf and leaf after leaf, so they need no
            // byte swapping.
            std::memcpy(tree.leafOffsets.data(), at, tree.leafOffsets.size());
            at += tree.leafOffsets.size();
        }
    return forests;
}

/// The linear part of the similarity that best maps `from` onto `to` (least squares over the 68 points).
cv::Matx22f similarityBetween(const float* from, const float* to)
{
    double fromMean[2] = {0, 0}, toMean[2] = {0, 0};
    for (int i = 0; i < landmarkCount; ++i)
        for (int c = 0; c < 2; ++c) {
            fromMean[c] += from[2 * i + c];
            toMean[c] += to[2 * i + c];
        }
    for (int c = 0; c < 2; ++c) {
        fromMean[c] /= landmarkCount;
        toMean[c] /= landmarkCount;
    }
    // With points read as complex numbers, the best turn and scale is sum(conj(f) * t) /
    // sum(|f|^2): dot is the real part of the numerator, cross the imaginary part. Working
    // relative to the means removes the translation.
    double dot = 0, cross = 0, spread = 0;
    for (int i = 0; i < landmarkCount; ++i) {
        const double fx = from[2 * i] - fromMean[0], fy = from[2 * i + 1] - fromMean[1];
        const double tx = to[2 * i] - toMean[0], ty = to[2 * i + 1] - toMean[1];
        dot += fx * tx + fy * ty;
        cross += fx * ty - fy * tx;
        spread += fx * fx + fy * fy;
    }
    // All source points coincide, so no turn or scale is defined and the division would be 0 / 0.
    if (spread == 0)
        return cv::Matx22f::eye();
    const auto a = static_cast<float>(dot / spread), b = static_cast<float>(cross / spread);
    // Maps (x, y) to (a * x - b * y, b * x + a * y). A target twice as large and not turned gives
    // a = 2, b = 0.
    return {a, -b, b, a};
}

/// Positions too far off for 64 bits (finite values can still grow that far) land far outside any image.
int64_t roundHalfUp(double value)
{
    // Halves go up for both signs: 2.5 becomes 3 and -2.5 becomes -2, where std::round would give
    // -3.
    const double rounded = std::floor(value + 0.5);
    // Negated so that NaN, for which every comparison is false, takes this branch too. The result
    // is -2^62, which fails the x >= 0 test in extractFeatures.
    if (!(std::abs(rounded) < 0x1p62))
        return std::numeric_limits<int64_t>::min() / 2;
    return static_cast<int64_t>(rounded);
}

// Carries the arguments of one batch through the void pointer of do_parallel. It owns nothing: the
// pointers lead to locals and arguments of the batch operator, which have to outlive the tasks.
struct BatchRecord {
    const shape_predictor* predictor;
    const cv::Mat* image;
    const rectangle* rects;
    shape* shapes;
    const shape* initial;
    int n;
    int tasks;
};

} // namespace

// Maps (0, 0) to the left top corner and (1, 1) to the right bottom one, and extrapolates beyond
// them. In (0, 0)-(8, 8) the point (0.5, 0.5) is pixel (4, 4) and (1.5, 0.5) is (12, 4).
cv::Point2d unnormalize(const rectangle& rect, double u, double v)
{
    return {static_cast<double>(rect.left) + u * static_cast<double>(rect.right - rect.left),
            static_cast<double>(rect.top) + v * static_cast<double>(rect.bottom - rect.top)};
}

// The inverse of unnormalize. It divides by width and height, so neither may be zero.
cv::Point2d normalize(const rectangle& rect, double x, double y)
{
    return {(x - static_cast<double>(rect.left)) / static_cast<double>(rect.right - rect.left),
            (y - static_cast<double>(rect.top)) / static_cast<double>(rect.bottom - rect.top)};
}

// The stream holds, in this order, version, initial shape, header, tree block, anchor indices and
// feature offsets. Nothing in it marks the sections, so the reads have to keep that order.
void deserialize(shape_predictor& predictor, std::istream& in)
{
    if (readInteger<int32_t>(in, "the version") != 1)
        fail(versionError);
    shape initialShape = readColumn(in);
    const Header header = readHeader(in);
    auto forests = readForests(in, header);

    std::vector<std::vector<unsigned long>> anchors(readLength(in, "the anchor indices"));
    for (auto& level : anchors) {
        level.resize(readLength(in, "the anchor indices"));
        for (unsigned long& anchor : level) {
            anchor = readInteger<unsigned long>(in, "the anchor indices");
            // extractFeatures uses the index to address two floats in the current shape without a
            // further check.
            if (anchor >= static_cast<unsigned long>(landmarkCount))
                fail("an anchor index names no landmark");
        }
    }
    std::vector<std::vector<std::array<float, 2>>> deltas(readLength(in, "the feature offsets"));
    for (auto& level : deltas) {
        level.resize(readLength(in, "the feature offsets"));
        for (auto& delta : level)
            for (float& value : delta)
                value = readFiniteFloat(in, "the feature offsets");
    }
    if (anchors.size() != static_cast<size_t>(header.levels) || deltas.size() != anchors.size())
        fail("the model needs one list of feature pixels per level");
    for (int level = 0; level < header.levels; ++level) {
        if (anchors[level].size() != deltas[level].size())
            fail("a level has not as many anchor indices as feature offsets");
        const auto features = static_cast<uint32_t>(anchors[level].size());
        // applyLevel reads features by these indices unchecked. With 2 features, indices 0 and 1
        // pass and 2 fails.
        for (const regression_tree& tree : forests[level])
            for (const split_feature& split : tree.splits)
                if (split.idx1 >= features || split.idx2 >= features)
                    fail("a split names a feature pixel its level does not have");
    }

    // The predictor is touched only after the last check, so a model that is refused leaves its
    // previous contents in place.
    predictor.initialShape = std::move(initialShape);
    predictor.forests = std::move(forests);
    predictor.anchorIndices = std::move(anchors);
    predictor.deltas = std::move(deltas);
}

// The string stream holds its own copy of the data, so the caller's string may go away afterwards.
memory_deserialize::memory_deserialize(const std::string& data)
    : stream(std::make_shared<std::istringstream>(data, std::ios::binary))
{
    if (!*stream)
        fail("Error");
}

memory_deserialize& memory_deserialize::operator>>(shape_predictor& predictor)
{
    deserialize(predictor, *stream);
    return *this;
}

// Bits 0 to 3 of j push the left, top, right and bottom edge outwards, so 0 to 15 name the 16
// combinations and 0 is the rectangle itself. With a shift of 12, j = 3 turns (100, 200)-(300,
// 400) into (88, 188)-(300, 400).
rectangle shape_predictor::batchRectangle(const rectangle& rect, int j)
{
    rectangle moved = rect;
    if (j & 1)
        moved.left -= batchShift;
    if (j & 2)
        moved.top -= batchShift;
    if (j & 4)
        moved.right += batchShift;
    if (j & 8)
        moved.bottom += batchShift;
    return moved;
}

// Each feature is the grey value at an anchor landmark plus an offset. The offsets belong to the
// initial shape, so they are turned and scaled by the similarity from that shape to the current
// one and thus follow a tilted face. The caller provides room for one float per anchor index of
// the level.
void shape_predictor::extractFeatures(const cv::Mat& grey, const rectangle& rect, const float* current, int level,
                                      float* features) const
{
    const cv::Matx22f tform = similarityBetween(initialShape.data(), current);
    const auto& anchors = anchorIndices[level];
    const auto& offsets = deltas[level];
    const double left = static_cast<double>(rect.left), top = static_cast<double>(rect.top);
    const double width = static_cast<double>(rect.right - rect.left);
    const double height = static_cast<double>(rect.bottom - rect.top);
    for (size_t i = 0; i < anchors.size(); ++i) {
        const float* anchor = current + 2 * anchors[i];
        const float u = tform(0, 0) * offsets[i][0] + tform(0, 1) * offsets[i][1] + anchor[0];
        const float v = tform(1, 0) * offsets[i][0] + tform(1, 1) * offsets[i][1] + anchor[1];
        const int64_t x = roundHalfUp(left + u * width);
        const int64_t y = roundHalfUp(top + v * height);
        // The range is tested on the 64-bit values before the cast to int, so a far position
        // cannot wrap around into the image. Pixels outside count as 0, like black.
        features[i] =
            x >= 0 && y >= 0 && x < grey.cols && y < grey.rows ? grey.ptr<uint8_t>(static_cast<int>(y))[x] : 0.0f;
    }
}

// The features must be sampled before the level starts: its trees all read the same values while
// their leaves already move the shape.
void shape_predictor::applyLevel(int level, const float* features, float* current) const
{
    for (const regression_tree& tree : forests[level]) {
        const auto splitCount = static_cast<uint32_t>(tree.splits.size());
        uint32_t node = 0;
        while (node < splitCount) {
            const split_feature& split = tree.splits[node];
            // The children of node n are 2n + 1 and 2n + 2, and numbers from splitCount on are
            // leaves. With 3 splits, right then left visits 0, 2 and 5, which is leaf 5 - 3 = 2. A
            // difference equal to the threshold goes right.
            node = features[split.idx1] - features[split.idx2] > split.thresh ? 2 * node + 1 : 2 * node + 2;
        }
        const uint32_t leaf = node - splitCount;
        const int8_t* offsets = tree.leafOffsets.data() + static_cast<size_t>(shapeSize) * leaf;
        // The scale turns the stored bytes into unit coordinates: 4 * 0.25 = 1 moves a point by a
        // whole rectangle width or height.
        const float scale = tree.leafScales[leaf];
        for (int k = 0; k < shapeSize; ++k)
            current[k] += static_cast<float>(offsets[k]) * scale;
    }
}

// Overwrites lastRect and lastShape on every call, tracking or not, so calls on one predictor must
// not run at the same time.
full_object_detection shape_predictor::operator()(const cv::Mat& grey, const rectangle& rect, bool tracking)
{
    shape current = initialShape;
    // A remembered right edge of -1 counts as no memory, and the initial shape is used even though
    // tracking was asked for.
    if (tracking && lastRect.right != -1 && lastShape.size() == static_cast<size_t>(shapeSize))
        for (int i = 0; i < landmarkCount; ++i) {
            // The remembered shape is relative to the old rectangle, so it passes through image
            // pixels: 0.5 between edges 0 and 8 is pixel 4, which is 0 between edges 4 and 12.
            const cv::Point2d image = unnormalize(lastRect, lastShape[2 * i], lastShape[2 * i + 1]);
            const cv::Point2d unit = normalize(rect, image.x, image.y);
            current[2 * i] = static_cast<float>(unit.x);
            current[2 * i + 1] = static_cast<float>(unit.y);
        }

    std::vector<float> features;
    for (int level = 0; level < levels(); ++level) {
        features.resize(anchorIndices[level].size());
        extractFeatures(grey, rect, current.data(), level, features.data());
        applyLevel(level, features.data(), current.data());
    }

    // The memory is the initial shape re-centred on the face found.
    float currentSum[2] = {0, 0}, initialSum[2] = {0, 0};
    for (int i = 0; i < landmarkCount; ++i)
        for (int c = 0; c < 2; ++c) {
            currentSum[c] += current[2 * i + c];
            initialSum[c] += initialShape[2 * i + c];
        }
    lastRect = rect;
    lastShape = initialShape;
    for (int c = 0; c < 2; ++c) {
        // Only the mean position survives: with means of 1.5 now and 0.5 initially, each point
        // moves by 1. Turn, size and expression of the result are dropped.
        const float shift = currentSum[c] / landmarkCount - initialSum[c] / landmarkCount;
        for (int i = 0; i < landmarkCount; ++i)
            lastShape[2 * i + c] += shift;
    }

    full_object_detection result{rect, {}};
    for (int i = 0; i < landmarkCount; ++i) {
        const cv::Point2d image = unnormalize(rect, current[2 * i], current[2 * i + 1]);
        result.parts.push_back({roundHalfUp(image.x), roundHalfUp(image.y)});
    }
    return result;
}

// Handles one task's share of the batch. Tasks write only to the shapes of their own rectangles
// and keep their features local, so they need no lock.
void shape_predictor::predict_rf(const cv::Mat* image, const rectangle* rects, shape* shapes, const shape* initial,
                                 int n, int tasks) const
{
    (void)initial;
    const int task = std::max(tasks > 1 ? get_task_id() : 0, 0);
    // The shares join without gap or overlap: 5 rectangles in 2 tasks give 0 to 1 and 2 to 4. With
    // 1 rectangle in 4 tasks, the first three shares are empty.
    const int first = task * n / tasks, last = (task + 1) * n / tasks;
    if (first >= last)
        return;
    std::vector<float> features;
    for (int level = 0; level < levels(); ++level) {
        const size_t count = anchorIndices[level].size();
        // Holds one run of count values per rectangle; the run of rectangle j starts at count * (j
        // - first).
        features.resize(count * (last - first));
        for (int j = first; j < last; ++j)
            extractFeatures(*image, rects[j], shapes[j].data(), level, features.data() + count * (j - first));
        for (int j = first; j < last; ++j)
            applyLevel(level, features.data() + count * (j - first), shapes[j].data());
    }
}

// Unpacks the record, because do_parallel passes a single untyped pointer.
void _predict_rf(void* record)
{
    const auto& batch = *static_cast<const BatchRecord*>(record);
    batch.predictor->predict_rf(batch.image, batch.rects, batch.shapes, batch.initial, batch.n, batch.tasks);
}

// Starts each rectangle from the initial shape and neither reads nor writes the tracking memory,
// so a batch between two tracked calls does not disturb them.
full_object_detection shape_predictor::operator()(const cv::Mat& grey, int n, const rectangle& rect) const
{
    if (n < 1 || n > maxBatchRectangles)
        throw std::invalid_argument("the batch prediction takes 1 to 16 rectangles, not " + std::to_string(n));
    // predict_rf divides by this number, so NUM_THREADS has to be at least 1.
    const int tasks = get_num_tasks() > 0 ? 1 : static_cast<int>(NUM_THREADS.load());
    std::array<rectangle, maxBatchRectangles> rects;
    std::array<shape, maxBatchRectangles> shapes;
    for (int j = 0; j < n; ++j) {
        rects[j] = batchRectangle(rect, j);
        shapes[j] = initialShape;
    }
    BatchRecord record{this, &grey, rects.data(), shapes.data(), &initialShape, n, tasks};
    do_parallel(_predict_rf, &record, static_cast<uint64_t>(tasks));

    const double weight = static_cast<double>(1.0f / static_cast<float>(n));
    full_object_detection result{rect, {}};
    for (int i = 0; i < landmarkCount; ++i) {
        // Unit coordinates of different rectangles cannot be averaged, so each shape goes through
        // its own rectangle first. An x of 60 in one and 54 in the other gives 57, rounded only
        // once at the end.
        cv::Point2d sum(0, 0);
        for (int j = 0; j < n; ++j)
            sum += unnormalize(rects[j], shapes[j][2 * i], shapes[j][2 * i + 1]);
        result.parts.push_back({roundHalfUp(sum.x * weight), roundHalfUp(sum.y * weight)});
    }
    return result;
}

} // namespace vendrill::cascade
