#pragma once

#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <vector>

/// A pinhole camera: intrinsics in pixels, distortion in the computer-vision library's order (k1, k2, p1, p2, k3...),
/// and extrinsics that map reference coordinates into camera coordinates (x right, y down, z forward).
///
/// Projection and its inverse take the principal point as given: where a pixel's centre lies is its users' choice.
/// The mesh renderer (`renderMesh`) and the preview renderer's projection read image points with pixel j's centre at
/// j + 0.5, an image W pixels wide spanning [0, W], and so does the face tracker's camera (principal point at W / 2).
/// The field-of-view constructor and the animated-face pipeline's photo camera put pixel j's centre at j (principal
/// point at (W - 1) / 2); that pipeline hands its camera to the renderer moved by half a pixel, while a renderer
/// given such a camera directly draws the image half a pixel up and left of its points.
class PinholeCamera {
public:
    /// Keeps headers on K (when double) and D (when not empty), so the caller shares their storage.
    PinholeCamera(const cv::Mat& K = cv::Mat(), const cv::Mat& D = cv::Mat(), const PoseRT& extrinsics = PoseRT(),
                  const cv::Size& imageSize = cv::Size());
    /// A camera without extrinsics whose field of view `fov` (degrees) spans the image width, for pixel indices: the
    /// principal point at ((W - 1) / 2, (H - 1) / 2).
    PinholeCamera(float fov, cv::Size imageSize);
    explicit PinholeCamera(const std::string& path);
    /// Copies deep.
    PinholeCamera(const PinholeCamera& other);
    PinholeCamera& operator=(const PinholeCamera& other);
    PinholeCamera(PinholeCamera&& other) noexcept = default;
    PinholeCamera& operator=(PinholeCamera&& other) noexcept = default;

    void setIntrinsicParameters(double fx, double fy, double cx, double cy);
    /// Null pointers are skipped.
    void getIntrinsicParameters(double* fx, double* fy, double* cx, double* cy) const;

    /// The object pose is applied first, then the extrinsics. `imagePoints` is replaced; an empty list is logged.
    void projectPoints(const std::vector<cv::Point3f>& objectPoints, const PoseRT& objectPose,
                       std::vector<cv::Point2f>& imagePoints, cv::OutputArray jacobian = cv::noArray()) const;
    cv::Point2f projectPoints(cv::Point3f objectPoint, const PoseRT& objectPose,
                              cv::OutputArray jacobian = cv::noArray()) const;

    /// Rays through the points in reference coordinates (not normalised) and the camera centre; needs no distortion.
    void reprojectPoints(const std::vector<cv::Point2f>& imagePoints, std::vector<cv::Point3f>& rays,
                         cv::Point3f& origin) const;
    /// Rays (x, y, 1) in camera coordinates, for a camera without distortion and extrinsics.
    void reprojectPoints(const std::vector<cv::Point2f>& imagePoints, std::vector<cv::Point3f>& rays) const;
    cv::Point3f reprojectPoints(cv::Point2f imagePoint) const;
    /// Rays met with the plane a X + b Y + c Z + d = 0 in camera coordinates; NaN points where they miss it.
    void reprojectPointsOnTable(const std::vector<cv::Point2f>& imagePoints, const cv::Vec4f& tablePlane,
                                std::vector<cv::Point3f>& points) const;
    cv::Point3f reprojectPointsOnTable(cv::Point2f imagePoint, const cv::Vec4f& tablePlane) const;

    /// Scales rows 0 and 1 of the intrinsics in place, principal point included.
    void resize(cv::Size newSize);

    /// A "camera" node with "K", "D", "width", "height" and "pose".
    void write(const std::string& path) const;
    void write(cv::FileStorage& fs) const;
    /// The camera changes only when the whole node reads; "pose" is optional.
    void read(const std::string& path);
    void read(const cv::FileNode& node);

    cv::Mat cameraMatrix;
    cv::Mat distCoeffs;
    cv::Size imageSize;
    PoseRT extrinsics;
    PoseRT invExtrinsics;
    cv::Mat invExtrinsicsRotation;
    bool areExtrinsicsSet = false;

private:
    void deriveExtrinsics();
};

std::ostream& operator<<(std::ostream& os, const PinholeCamera& camera);
