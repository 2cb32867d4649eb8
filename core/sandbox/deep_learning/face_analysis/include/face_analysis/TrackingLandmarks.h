#pragma once

// The 68-point landmark network as the face tracker runs it on camera frames, and the crop it is given.
//
// Positions in a frame, and in the network's input, put pixel j's centre at j + 0.5: a frame W pixels wide spans
// [0, W] and its middle is W / 2. The network reads its points so, and so do the tracker's camera, the mesh
// renderer's rays and OpenGL's rasteriser. OpenCV's warps and resizes sample pixel j at j; a crop's map is turned into
// theirs only where the crop is cut.

#include "base/Export.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vendrill {

class DANInference;

/// The first stage of the landmark network on a crop cut about a guess of the face's 68 points, such as the last
/// frame's. The network was made on crops about one and a half times the face, upright; a crop that follows the
/// points' own spread zooms in on a face turned out of the picture, whose points then read a smaller turn.
class VENDRILL_EXPORT TrackingLandmarks {
public:
    /// How a crop is read. The network leans: on any face, a real portrait's as much as an avatar's, it puts the
    /// inner points about a frame pixel further left than it puts them on the mirrored face, and it reads a face lit
    /// or painted unevenly differently turned one way than the other. Reading the crop and its mirror and keeping
    /// the mean of the two answers cancels both, for a second run of the network.
    enum class Reading { asCut, withMirror };

    /// Reads "face_analysis/dan1r.bin" and "face_analysis/initLandmarks.csv" through the process's resource
    /// manager; throws when either is missing or malformed.
    explicit TrackingLandmarks(Reading reading = Reading::asCut);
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

    /// The 68 points in `bgr` (8-bit, three channels), found in the crop made from `guide` and read as chosen at
    /// construction; `crop` gets the grey crop. False, with nothing written, when the guide has no extent.
    bool find(const cv::Mat& bgr, const std::vector<cv::Point2f>& guide, std::vector<cv::Point2f>& points,
              cv::Mat& crop);
    /// The 68 points found in a plain box of the frame, for a first look.
    void findInBox(const cv::Mat& bgr, const cv::Rect& box, std::vector<cv::Point2f>& points);
    /// The points the tracker settles on for a still frame: a first look in `box`, then `rounds` crops, each cut
    /// about the points of the one before. Throws when the points collapse.
    void settle(const cv::Mat& bgr, const cv::Rect& box, int rounds, std::vector<cv::Point2f>& points);

private:
    /// The network's points in the input, for the crop as it is or, with `reading`, the mean with its mirror's.
    void read(const cv::Mat& crop, float* values);

    Reading reading;
    std::unique_ptr<DANInference> network;
    /// The mean face's box, taken with the eyes level: its larger side and its centre.
    double meanSide = 0;
    cv::Point2d meanCentre;
    /// The mean face's eye line, as an angle in the input.
    double meanEyeAngle = 0;
};

/// The tracker's pinhole camera for a frame: `focal` in pixels, the principal point at the frame's middle.
VENDRILL_EXPORT cv::Matx33d trackingCamera(double focal, cv::Size frame);

/// The renderings from which a head's tracking points are placed, at known turns: the tracker's camera on a
/// 640 x 480 frame, 45 degrees across its width, and the head's middle 0.55 m in front of it, on a plain background.
inline const cv::Size trackingViewFrame(640, 480);
inline const cv::Scalar trackingViewBackground(112, 108, 100);
inline constexpr float trackingViewFieldOfView = 45.f; ///< degrees across the frame's width
inline constexpr double trackingViewDistance = 0.55;   ///< metres from the camera to the head's middle

/// The pinhole matrix of those renderings, and the camera that renders them (no extrinsics).
VENDRILL_EXPORT cv::Matx33d trackingViewCamera();
VENDRILL_EXPORT PinholeCamera trackingViewPinholeCamera();

/// The middle of the points' bounding box, about which a head is turned; the list must not be empty.
VENDRILL_EXPORT cv::Point3f boundingBoxCentre(const std::vector<cv::Point3f>& points);

/// The model-to-camera pose of a head turned by `angles` (pitch, yaw and roll, in degrees) about `centre`, which
/// lands `trackingViewDistance` in front of the camera. The camera's y points down and its z away from it; the
/// head's y points up and its z towards the camera.
VENDRILL_EXPORT PoseRT trackingViewPose(const cv::Point3f& centre, const cv::Vec3d& angles);

/// The pose as the 3 x 4 matrix [R | t] from the head's frame into the camera's.
VENDRILL_EXPORT cv::Matx34d poseMatrix(const PoseRT& pose);

/// Face point pairs across the lid and lip gaps: (upper, lower) in the 68-point layout.
inline constexpr std::array<std::pair<size_t, size_t>, 7> landmarksAcrossGaps = {
    {{37, 41}, {38, 40}, {43, 47}, {44, 46}, {61, 67}, {62, 66}, {63, 65}}};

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
