#pragma once

// The person's own head shape: modes of the open body's head on the head grid, fitted to the 68 face points that the
// landmark network reads off the photo. The head network decodes the mean head; the fit moves its grid cells (and
// the face's colours with them) to the shape that the photo's points show.
//
// Frame of the modes: the head grid's own (metres; y grows downwards, the face looks towards -z, +x is the person's
// left). Seen by a camera in front of the face, +x runs to the image's right and +y down it.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vendrill {

inline constexpr int headShapeLandmarks = 68;

struct HeadShapeModes {
    int modes = 0;
    int cells = 0;
    /// Where the mean head has its 68 face points. The jaw's outline points that lie on the face's silhouette are
    /// NaN: they are matched to the silhouette of the grid instead.
    std::vector<cv::Point3f> meanLandmarks;
    /// modes x 68: each point's change for one unit of each mode; one unit is one standard deviation of the prior.
    std::vector<cv::Point3f> landmarkChanges;
    /// modes x cells: each grid cell's change for one unit of each mode.
    std::vector<cv::Point3f> cellChanges;

    const cv::Point3f& landmarkChange(int mode, int point) const
    {
        return landmarkChanges[static_cast<size_t>(mode) * headShapeLandmarks + point];
    }
    const cv::Point3f& cellChange(int mode, int cell) const
    {
        return cellChanges[static_cast<size_t>(mode) * cells + cell];
    }
};

/// The stored form: "PLHS", int32 version 1, modes, cells, points (68); float32 68 x 3 mean points; float32 modes x
/// 68 x 3 point changes; float16 modes x cells x 3 cell changes.
std::string serializeHeadShapeModes(const HeadShapeModes& modes);
/// Throws std::runtime_error naming what is wrong with a file that is not one of these.
HeadShapeModes parseHeadShapeModes(const std::string& bytes);

struct HeadShapeFitSettings {
    /// The landmarks' expected error, as a share of the outer-eye distance: the larger, the nearer the mean head.
    float landmarkNoise = 0.065f;
    /// Weight of the jaw's outline points against the inner ones.
    float outlineWeight = 0.5f;
    int iterations = 10;
    /// A portrait looks straight at the camera: the camera is then held level (no pitch, yaw and roll free), so that
    /// the shape, not a nod, explains how high the face's features lie. A head that the photo shows nodding would
    /// otherwise keep the mean head's proportions and read as nodding wherever it is tracked.
    bool levelPitch = true;
    /// How far round from the face's middle, in radians, the silhouette is sought: not as far as the ears, which stick
    /// out beyond the face's outline.
    float outlineReach = 1.2f;
    /// Grid rows on whose silhouette the jaw's outline points are sought, and the grid's width.
    int firstOutlineRow = 85, lastOutlineRow = 165, gridColumns = 256;
};

/// A scaled orthographic camera: image point = scale x (first two rows of rotation) x point + translation.
struct HeadShapeCamera {
    cv::Matx33f rotation = cv::Matx33f::eye();
    float scale = 1;
    cv::Point2f translation;
    cv::Point2f project(const cv::Point3f& p) const;
};

struct HeadShapeFit {
    std::vector<float> coefficients;
    HeadShapeCamera camera;
    /// Mean distance of the fitted points from the photo's, as a share of the outer-eye distance.
    float meanError = 0;
};

/// Fits the modes and the camera to the 68 face points of a photo (pixels). `grid` holds the head's cells (grid
/// frame, row-major, `settings.gridColumns` a row) before the fit, on whose silhouette the jaw's outline is matched.
/// Throws std::invalid_argument for a point count other than 68, points that are not finite, or a grid of another
/// size than the modes'.
HeadShapeFit fitHeadShape(const HeadShapeModes& modes, const std::vector<cv::Point3f>& grid,
                          const std::vector<cv::Point2f>& landmarks, const HeadShapeFitSettings& settings = {});

/// The cells moved by the coefficients.
void applyHeadShape(const HeadShapeModes& modes, const std::vector<float>& coefficients,
                    std::vector<cv::Point3f>& grid);

} // namespace vendrill
