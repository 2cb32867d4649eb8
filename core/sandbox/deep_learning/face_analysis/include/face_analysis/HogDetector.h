#pragma once

// Sliding-window face detection on histograms of oriented gradients: 31 values per 8 x 8-pixel cell (18 signed and 9
// unsigned orientation bins, 4 gradient energies, each normalised over the four 2 x 2-cell blocks around the cell), on
// an image pyramid of step 5/6, scored by one 10 x 10-cell linear filter held as separable components per plane.
// Image coordinates: x to the right, y downwards, pixels of the image handed to `dlib_detect`.

#include "engine/fvec.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <istream>

namespace vendrill {

/// The feature image of one pyramid level: 31 planes of rows x cols, plane after plane, each row by row.
struct hog_data {
    int rows = 0;
    int cols = 0;
    fvec<float> features;
};

/// The linear window classifier. `weights` holds the full 31 x 10 x 10 filter and then the bias (index 3100); each
/// plane's filter is also held as `num_components` separable components of 10 row taps (along x) and 10 column taps
/// (along y).
struct dlib_classifier {
    fvec<double> weights;
    int num_components[31] = {};
    fvec<float> components[31];
};

struct rect_detection {
    double score; // window score less the bias
    int level;    // pyramid level, 0 at full size
    int center_y, center_x;
    cv::Rect rect; // square box

    /// Highest score first in an ascending sort.
    bool operator<(const rect_detection& other) const { return score > other.score; }
};

/// A remembered face: its level (-1 for none) and centre, as found in the image searched.
struct dlib_face_data {
    int level = -1;
    int center_y = 0, center_x = 0;
};

inline constexpr int hogPlanes = 31;
inline constexpr int hogWindowCells = 10;
inline constexpr int hogBiasIndex = hogPlanes * hogWindowCells * hogWindowCells;

/// The orientation bin (0..17) of the integer gradient (dx, dy), both in -255..255.
int gradient_bin(int dx, int dy);

/// Features of an 8-bit one-channel image. With `center` (x, y) the gradients are gathered only in a window of a
/// quarter of the image's width and height around it.
void compute_hog_features(const cv::Mat& image, hog_data* hog, int cellSize, int filterRowsPadding,
                          int filterColsPadding, const int* center);

/// Adds the separably filtered `in` (rows x cols) to `out` and returns the area written; `scratch` holds rows x cols.
/// With `occupied`, `in` is zero outside that area and only the work that meets it is done: the same sums bit for
/// bit, where `out` holds no -0.
cv::Rect filter_image_separable(const float* in, int rows, int cols, float* out, const float* rowFilter,
                                const float* colFilter, int rowTaps, int colTaps, float* scratch,
                                const cv::Rect* occupied = nullptr);

/// Reads the classifier stream (little-endian: int32 n, n + 1 float64 weights, 31 int32 component counts, then 20
/// float32 per component, plane after plane) into an empty record. Returns false, leaving the record empty, on a
/// stream that is cut off, has impossible counts or carries anything after the last component.
bool read_dlib_cfer(dlib_classifier* classifier, std::istream& stream);
/// A new classifier read from the stream, or null when the stream is refused.
dlib_classifier* load_dlib_classifier(std::istream& stream);
/// Null is ignored.
void free_dlib_classifier(dlib_classifier* classifier);

/// The faces of an 8-bit one-channel image whose window score less the bias reaches `thresholdAdjust`, highest score
/// first, overlapping ones removed. A remembered face limits the search to its level, the two beside it and a window
/// around its centre; level -1 searches everything. Throws on a null classifier or an image of another type.
void dlib_detect(const dlib_classifier* classifier, const cv::Mat& image, fvec<rect_detection>& detections,
                 const dlib_face_data* face, double thresholdAdjust);

/// The number of pyramid levels searched in an image of this size.
int hog_pyramid_levels(cv::Size size);

/// Overlap of the suppression: intersection over the enclosing box above `matchThreshold`, or over either box's own
/// area above `coverThreshold`.
bool overlaps(const cv::Rect& a, const cv::Rect& b, float matchThreshold, float coverThreshold);
bool overlaps_any_box(const fvec<rect_detection>& boxes, const cv::Rect& rect, float matchThreshold,
                      float coverThreshold);

} // namespace vendrill
