#pragma once

// A cascade of regression-tree forests that moves 68 face landmarks from a mean shape onto the face in a rectangle.
//
// Shapes are 136 floats x0, y0, x1, y1, ... in the unit frame of their rectangle: (0, 0) is (left, top), (1, 1) is
// (right, bottom), so the image point of (u, v) is (left + u (right - left), top + v (bottom - top)). Rectangle
// edges are inclusive. Each tree's leaves are 136 signed bytes with one float scale.
//
// Model stream, in this order: version (1), the initial shape (a float column), a header of five little-endian
// int32 (levels L, trees per level T, split nodes per tree S, leaves per tree E, landmarks P), the tree block (per
// tree: S split records of 12 bytes, E float32 scales, E x 2P signed bytes), then per level the anchor landmark and
// the offset of every feature pixel. Integers, floats and the lists use the compact serialisation of the training
// toolkit the model comes from: an integer is a byte holding its length (bit 7 set for negative values) and then
// that many little-endian bytes; a float is its integer mantissa and exponent; a list is its length and its items.

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vendrill::cascade {

inline constexpr int landmarkCount = 68;
inline constexpr int shapeSize = 2 * landmarkCount;
/// Rectangles the batch prediction can average.
inline constexpr int maxBatchRectangles = 16;
/// Pixels by which the batch prediction moves a rectangle's edges.
inline constexpr int batchShift = 12;

class serialization_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct rectangle {
    int64_t left = 0, top = 0, right = -1, bottom = -1;
    bool operator==(const rectangle&) const = default;
};

struct point {
    int64_t x = 0, y = 0;
};

struct full_object_detection {
    rectangle rect;
    std::vector<point> parts;
};

/// One split node: goes left when feature[idx1] - feature[idx2] > thresh.
struct split_feature {
    uint32_t idx1 = 0;
    uint32_t idx2 = 0;
    float thresh = 0;
};
static_assert(sizeof(split_feature) == 12);

/// A complete binary tree: node i has children 2i + 1 and 2i + 2, nodes from S on are leaves.
struct regression_tree {
    std::vector<split_feature> splits;
    std::vector<std::vector<float>> leafValues; ///< unused: leaves are held packed
    std::vector<int8_t> leafOffsets;            ///< 136 per leaf
    std::vector<float> leafScales;              ///< one per leaf
};

using shape = std::vector<float>;

/// The unit frame of a rectangle and its inverse.
cv::Point2d unnormalize(const rectangle& rect, double u, double v);
cv::Point2d normalize(const rectangle& rect, double x, double y);

class shape_predictor {
public:
    /// One prediction on an 8-bit one-channel image. With `tracking` it starts from the shape remembered for the
    /// previous rectangle, when there is one. Every call replaces that memory.
    full_object_detection operator()(const cv::Mat& grey, const rectangle& rect, bool tracking);
    /// The mean of `n` (2 to 16) predictions on `rect` with its edges moved by the bit rule of `batchRectangle`, run
    /// on the task pool; averaged in image pixels. Leaves the tracking memory alone.
    full_object_detection operator()(const cv::Mat& grey, int n, const rectangle& rect) const;
    /// The body of one batch task: runs the cascade on this task's share of the `n` rectangles.
    void predict_rf(const cv::Mat* image, const rectangle* rects, shape* shapes, const shape* initial, int n,
                    int tasks) const;

    /// Rectangle j of a batch: bit 0 moves the left edge 12 pixels left, bit 1 the top edge up, bit 2 the right
    /// edge right, bit 3 the bottom edge down.
    static rectangle batchRectangle(const rectangle& rect, int j);

    int levels() const { return static_cast<int>(forests.size()); }
    const shape& initial() const { return initialShape; }

    friend void deserialize(shape_predictor& predictor, std::istream& in);

private:
    void extractFeatures(const cv::Mat& grey, const rectangle& rect, const float* current, int level,
                         float* features) const;
    void applyLevel(int level, const float* features, float* current) const;

    shape lastShape;
    rectangle lastRect;
    shape initialShape;
    std::vector<std::vector<regression_tree>> forests;
    std::vector<std::vector<unsigned long>> anchorIndices;
    std::vector<std::vector<std::array<float, 2>>> deltas;
};

/// Reads a model. Throws `serialization_error` on a wrong version, a cut-off or malformed stream or a model that
/// breaks the rules the prediction relies on (68 landmarks, complete trees, indices within their lists); the
/// predictor is then unchanged.
void deserialize(shape_predictor& predictor, std::istream& in);

/// A stream over its own copy of some bytes.
class memory_deserialize {
public:
    explicit memory_deserialize(const std::string& data);
    memory_deserialize& operator>>(shape_predictor& predictor);

private:
    std::shared_ptr<std::istringstream> stream;
};

/// Task function of the batch prediction.
void _predict_rf(void* record);

} // namespace vendrill::cascade
