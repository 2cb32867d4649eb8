#pragma once

// The 68-point landmark network as the face tracker runs it on camera frames, and the crop it is given.
//
// Positions in a frame, and in the network's input, put pixel j's centre at j + 0.5: a frame W pixels wide spans
// [0, W] and its middle is W / 2. The network reads its points so, and so do the tracker's camera, the mesh
// renderer's rays and OpenGL's rasteriser. OpenCV's warps and resizes sample pixel j at j; a crop's map is turned into
// theirs only where the crop is cut.

#include "base/Export.h"

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace vendrill {

class DANInference;

/// The first stage of the landmark network on a crop cut about a guess of the face's 68 points, such as the last
/// frame's. The network was made on crops about one and a half times the face, upright; a crop that follows the
/// points' own spread zooms in on a face turned out of the picture, whose points then read a smaller turn.
class VENDRILL_EXPORT TrackingLandmarks {
public:
    /// Reads "face_analysis/dan1r.bin" and "face_analysis/initLandmarks.csv" through the process's resource
    /// manager; throws when either is missing or malformed.
    TrackingLandmarks();
    ~TrackingLandmarks();
    TrackingLandmarks(const TrackingLandmarks&) = delete;
    TrackingLandmarks& operator=(const TrackingLandmarks&) = delete;

    static constexpr int inputSide = 112;
    static constexpr size_t pointCount = 68;

    /// The similarity (six floats, as `vendrill::transform_landmarks` takes them) from frame positions into the
    /// network's input positions for a face near `guide`: turned upright by the line through the eyes, and scaled and
    /// moved so that the guide's box, taken upright, has the size and the centre of the box of the network's mean
    /// face. False when the guide has no extent.
    bool cropTransform(const std::vector<cv::Point2f>& guide, float toInput[6]) const;
    /// The map `cv::warpAffine` is given to cut the crop of `toInput`, from pixel indices to pixel indices.
    static cv::Matx23d samplingMap(const float toInput[6]);

    /// The 68 points in `bgr` (8-bit, three channels), found in the crop made from `guide`; `crop` gets the grey
    /// crop. False, with nothing written, when the guide has no extent.
    bool find(const cv::Mat& bgr, const std::vector<cv::Point2f>& guide, std::vector<cv::Point2f>& points,
              cv::Mat& crop);
    /// The 68 points found in a plain box of the frame, for a first look.
    void findInBox(const cv::Mat& bgr, const cv::Rect& box, std::vector<cv::Point2f>& points);
    /// The points the tracker settles on for a still frame: a first look in `box`, then `rounds` crops, each cut
    /// about the points of the one before. Throws when the points collapse.
    void settle(const cv::Mat& bgr, const cv::Rect& box, int rounds, std::vector<cv::Point2f>& points);

private:
    std::unique_ptr<DANInference> network;
    /// The mean face's box, taken with the eyes level: its larger side and its centre.
    double meanSide = 0;
    cv::Point2d meanCentre;
    /// The mean face's eye line, as an angle in the input.
    double meanEyeAngle = 0;
};

/// The tracker's pinhole camera for a frame: `focal` in pixels, the principal point at the frame's middle.
VENDRILL_EXPORT cv::Matx33d trackingCamera(double focal, cv::Size frame);

/// The box of a first look at a face whose points are known, such as a rendering's: the points' bounding square,
/// 1.6 times as large, as the face finder's box would be. Points that are not finite are passed over; none when no
/// extent is left.
VENDRILL_EXPORT std::optional<cv::Rect> firstLookBox(const std::vector<cv::Point2f>& points);

/// Where each of the 68 points lies in the model, in least squares over views of known pose: a point seen at (u, v)
/// by a pinhole camera from the model-to-camera pose P satisfies (P X)_x - u (P X)_z = 0 and (P X)_y - v (P X)_z = 0.
class VENDRILL_EXPORT LandmarkTriangulation {
public:
    explicit LandmarkTriangulation(const cv::Matx33d& camera) : camera(camera) {}

    /// One view: its model-to-camera pose (rotation and translation) and the 68 points found in it, in pixels.
    void add(const cv::Matx34d& pose, const std::vector<cv::Point2f>& points);
    /// Point k; NaN until two views that see it from different sides have been added.
    cv::Point3f point(size_t k) const;

private:
    cv::Matx33d camera;
    std::array<cv::Matx33d, TrackingLandmarks::pointCount> normal{};
    std::array<cv::Vec3d, TrackingLandmarks::pointCount> right{};
};

} // namespace vendrill
