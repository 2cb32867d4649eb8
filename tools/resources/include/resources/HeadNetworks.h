#pragma once

// The head networks, constructed rather than trained: their fixed topologies carry a head grid (a point and a place
// in the photo for every cell of the 256 x 256 cylinder grid) and pass the photo's colours on to the colour map.
//
// Grid frame (the networks' own, a camera's): metres, y down, the face looks along -z, +x is the image's right (the
// subject's left). Row 0 is the crown, row 255 the bottom of the neck; column c lies at the angle
// theta = pi (2 c / 256 - 1) about the vertical axis x = z = 0, so column 128 is mid-face and columns 0 and 255 meet
// at the back. Cell (row, column) is shown at pixel (2 column + 0.5, 2 row + 0.5) of the 512 x 512 colour map.

#include "resources/ConvertedNetwork.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vendrill::resources {

inline constexpr int headGridSide = 256;
inline constexpr int headCropSide = 512;

struct HeadGrid {
    /// Per cell, row-major: the surface point and its distance from the vertical axis.
    std::vector<cv::Point3f> points;
    /// Per cell: where in the 512 x 512 head crop its colour is taken (pixel centres at whole numbers), and how far
    /// apart, in pixels, the nine taps that average it lie.
    std::vector<cv::Point2f> samples;
    std::vector<float> blur;
};

/// The grid angle of a column.
float headGridTheta(int column);

/// What the map output encodes for a point: (theta / pi, 4 (y - 0.025), 8 r - 1), each in -1..1; the pipeline
/// decodes the map o as theta = pi (2 o0 - 1), y = o1 / 2 - 0.225, r = o2 / 4.
cv::Vec3f encodeHeadPoint(int column, const cv::Point3f& point);

/// Shape modes that the regressor drives, as (row-major) changes of the three map channels before their tanh, per
/// unit of the mode's coefficient.
struct HeadShapeMode {
    std::vector<cv::Vec3f> change;
    /// Changes of the cells' sample positions (y, then x) and blur, crop pixels; empty where the mode moves none.
    std::vector<cv::Vec3f> samples;
};

/// Number of shape modes the networks decode.
inline constexpr int headShapeModes = 16;

/// The 59 layers that the full head network runs: the photo's colours resampled along the grid, and the grid's
/// points. The regressor is in place with zero weights, so every photo gets the grid's head until it is trained.
/// The decoder's shape modes are stored in `decoderWeights` (16 bits; the compact variant takes 8, which ripples
/// once the modes are driven; the grid itself sits in the float biases either way).
std::vector<ConvertedLayer> buildHeadNetwork(const HeadGrid& grid, const std::vector<HeadShapeMode>& modes,
                                             WeightType decoderWeights = WeightType::uint16);

/// The trained shape regressor: weights and biases (without the carry) of its trained layers, in network order, and
/// the modes whose coefficients it predicts.
struct HeadShapeRegressor {
    std::vector<std::vector<float>> weights, biases;
    std::vector<HeadShapeMode> modes;
};

/// Reads the regressor file that the training writes (tools/training/head_shape.py). Throws std::runtime_error naming
/// the file when it is missing, malformed or made for another number of modes.
HeadShapeRegressor readHeadShapeRegressor(const std::string& path);

/// Puts the regressor's weights into a network made by `buildHeadNetwork` from the regressor's modes.
void setHeadShapeRegressor(std::vector<ConvertedLayer>& network, const HeadShapeRegressor& regressor);

/// The 69 layers of the reduced head network: the same outputs by its own topology (its regressor decodes 11 modes).
std::vector<ConvertedLayer> buildFastHeadNetwork(const HeadGrid& grid, const std::vector<HeadShapeMode>& modes);

/// A warp of the 512 x 512 smile frame, one offset per 2 x 2 pixels (256 x 256, row-major): each pixel takes its
/// colour from (x + dx, y + dy).
struct SmileWarpField {
    std::vector<float> dy, dx;
};

/// The smile that the warp undoes, in pixels of the smile frame: where the relaxed mouth's lips meet and how wide it
/// is, how far a smile raises and widens its corners, how far it parts the lips above and below that seam, and how
/// far up, down (in pixels) and to the sides (in mouth half-widths) the change fades out.
struct SmileWarpShape {
    cv::Point2f mouthCentre{256.f, 388.f};
    float mouthHalfWidth = 57.f;
    float cornerLift = 16.f, cornerSpread = 9.f;
    float upperGap = 13.f, lowerGap = 11.f;
    float upperFall = 24.f, lowerFall = 14.f, cornerFade = 0.35f;
};

/// The warp that relaxes a smile of `shape` into a closed neutral mouth: the upper lip is taken from above the
/// parted teeth and the lower lip from below them, so that the lips meet where the teeth showed, and the corners
/// come down and in. It is continuous but along the seam between the lips, and zero away from the mouth.
SmileWarpField smileRelaxingWarp(const SmileWarpShape& shape = {});

/// The smile removal network (59 layers): the photo resampled along `field`. The regressor is in place with zero
/// weights, so the same warp applies to every face it is given.
std::vector<ConvertedLayer> buildSmileRemovalNetwork(const SmileWarpField& field);

/// The light that the relighting takes out, in pixels of its 256 x 256 picture (the head crop at half size): the
/// face's ellipse, and the share of the brightness difference between the face's two halves that goes.
struct RelightingShape {
    cv::Point2f faceCentre{128.f, 122.f};
    cv::Size2f faceRadii{42.f, 52.f};
    float strength = 1.3f;
};

/// The correction's fully connected layer over the brightness at 16 x 16 (the mean of the colours' inverse tanh):
/// each cell of the face loses `strength` times half its difference to the mirrored cell across the face's middle,
/// averaged with the rows above and below. Row-major, 256 rows of 256 weights.
std::vector<float> relightingCorrection(const RelightingShape& shape = {});

/// The relighting network (44 layers at 256 x 256): the face's brightness made even between its left and right
/// halves, in the colours' inverse tanh and the same for each colour, smoothly; everything else is passed on.
std::vector<ConvertedLayer> buildRelightingNetwork(const RelightingShape& shape = {});

/// A trained correction of the relighting: the change of the colours' natural logarithms at 16 x 16 is
/// `weights` (256 rows of 256, row-major) times the brightness there (the mean of the logarithms) plus `bias`.
struct RelightingCorrection {
    std::vector<float> weights, bias;
};

/// The relighting network of the same topology with a trained correction, which alone sets the change of
/// brightness. Throws std::invalid_argument for a correction of the wrong size.
std::vector<ConvertedLayer> buildRelightingNetwork(const RelightingCorrection& trained);

/// Shape modes of the grid's head that need no training data: overall width and height about the nose tip.
std::vector<HeadShapeMode> basicShapeModes(const HeadGrid& grid);

} // namespace vendrill::resources
