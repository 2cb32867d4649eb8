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

    /// The face mesh's points (when given): weight of each one's depth where it is one of the 68 points, and of
    /// each other one's distance from the head's surface along the surface's normal, against a landmark's.
    float meshDepthWeight = 0.05f;
    float meshSurfaceWeight = 0.05f;
    /// A mesh point's distance from the surface, as a share of the outer-eye distance, beyond which it counts
    /// less and less (an open mouth, hair over the brow).
    float meshSurfaceReach = 0.05f;
    /// Lips parted by more than this share of the outer-eye distance leave the mesh's lower face out.
    float partedLips = 0.06f;
    /// Whether the mesh's depth gain is the photo's own (else 1).
    bool fitDepthGain = true;
    /// The photo is taken for one from this far (metres; 0: from afar, orthographic). The head is tracked before a
    /// camera about this far away, so that a face fitted so looks, there, as the photo does: the nose, nearer the
    /// camera than the eyes, shows larger from near than from afar.
    float cameraDistance = 0.f;
    /// Grid rows and the reach round from the face's middle (radians) in which the mesh's points are sought.
    int firstSurfaceRow = 30, lastSurfaceRow = 195;
    float surfaceReach = 1.3f;
    /// Only mesh points on the head's sides count, where the surface's normal turns at least this far (its sideways
    /// share) from the camera: the cheeks and the jaw, whose width the face's outline shows.
    float surfaceSideFacing = 0.3f;
};

/// A scaled orthographic camera, or a perspective one when `distance` is set: image point = scale x m x (first two
/// rows of rotation) x point + translation, m = distance / (distance + third row of rotation x point), 1 without a
/// distance. `distance` (metres) is that of the head's middle from the camera.
struct HeadShapeCamera {
    cv::Matx33f rotation = cv::Matx33f::eye();
    float scale = 1;
    float distance = 0;
    cv::Point2f translation;
    /// The face mesh's depth of a point: `depthGain` x scale x (third row of rotation) x point + `depthOffset`. The
    /// mesh's depth is read for a face of any depth alike, so its gain is the photo's own: it tells the profile's
    /// shape, not how deep the whole face is.
    float depthGain = 1;
    float depthOffset = 0;
    cv::Point2f project(const cv::Point3f& p) const;
    /// The image point and its depth.
    cv::Point3f projectWithDepth(const cv::Point3f& p) const;
};

struct HeadShapeFit {
    std::vector<float> coefficients;
    HeadShapeCamera camera;
    /// Mean distance of the fitted points from the photo's, as a share of the outer-eye distance.
    float meanError = 0;
    /// Mean distance of the face mesh's points from the fitted head (the 68 points' depth, the others' distance
    /// from the surface), as a share of the outer-eye distance; 0 without a mesh.
    float meshError = 0;
};

/// Fits the modes and the camera to the 68 face points of a photo (pixels) and, when `meshPoints` is not empty, to
/// the landmark network's face mesh (x, y in the photo's pixels, z the depth; the 68 points are its points
/// `faceMeshPointOfLandmark`): the 68 points' depth, and every other point's distance from the head's surface. `grid`
/// holds the head's cells (grid frame, row-major, `settings.gridColumns` a row) before the fit, on whose silhouette
/// the jaw's outline is matched. Throws std::invalid_argument for a point count other than 68 (or than the mesh's),
/// points that are not finite, or a grid of another size than the modes'.
HeadShapeFit fitHeadShape(const HeadShapeModes& modes, const std::vector<cv::Point3f>& grid,
                          const std::vector<cv::Point2f>& landmarks, const std::vector<cv::Point3f>& meshPoints,
                          const HeadShapeFitSettings& settings = {});
HeadShapeFit fitHeadShape(const HeadShapeModes& modes, const std::vector<cv::Point3f>& grid,
                          const std::vector<cv::Point2f>& landmarks, const HeadShapeFitSettings& settings = {});

/// The geometry map's cells (angle about the axis, height growing downwards, distance from the axis) as points in
/// the grid's frame, row-major: x to the right, y downwards, z towards the back.
std::vector<cv::Point3f> geometryMapPoints(const cv::Mat& geometryMap);
/// Writes `points` (as `geometryMapPoints` gives them) back into the geometry map's cells.
void setGeometryMapPoints(const std::vector<cv::Point3f>& points, cv::Mat& geometryMap);

/// The cells moved by the coefficients.
void applyHeadShape(const HeadShapeModes& modes, const std::vector<float>& coefficients,
                    std::vector<cv::Point3f>& grid);

} // namespace vendrill
