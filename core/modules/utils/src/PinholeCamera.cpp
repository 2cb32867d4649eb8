/*
 * Turns 3D points into pixels through an optional camera pose, lens distortion and a 3x3 intrinsic
 * matrix, and turns pixels back into viewing rays or points on a plane. Projection uses the stored
 * pose itself, while the way back uses an inverse pose and inverse rotation kept beside it, which
 * must be derived again after each change of the pose. The way back accepts only a camera without
 * distortion. Single-point overloads wrap the vector ones, and the plane version builds on the
 * rays.
 */
#include "utils/PinholeCamera.h"

#include "base/Check.h"
#include "base/StoredRecords.h"
#include "utils/FileNodes.h"
#include "utils/conversions.h"

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <limits>
#include <ostream>

namespace {

// One tolerance for several checks: the norm of the distortion, the offset of the ray origin, the
// z of a ray and the denominator of the plane cut. Changing it moves all of them.
constexpr double eps = 1e-4f;
constexpr double extrinsicsIdentityEpsilon = 1e-15;
constexpr int distortionCount = 5;

cv::Mat defaultDistortion()
{
    return cv::Mat::zeros(distortionCount, 1, CV_32FC1);
}

cv::Point3f missingPoint()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return {nan, nan, nan};
}

} // namespace

// A CV_64FC1 K and a non-empty D are taken as headers that share the caller's data. Another K type
// is converted into its own buffer, because the matrix is later read with at<double>.
PinholeCamera::PinholeCamera(const cv::Mat& K, const cv::Mat& D, const PoseRT& extrinsicsPose, const cv::Size& size)
    : imageSize(size), extrinsics(extrinsicsPose)
{
    if (K.type() == CV_64FC1)
        cameraMatrix = K;
    else
        K.convertTo(cameraMatrix, CV_64F);
    distCoeffs = (D.data != nullptr && D.total() != 0) ? D : defaultDistortion();
    deriveExtrinsics();
}

PinholeCamera::PinholeCamera(float fov, cv::Size size)
{
    const float focal = fov2focal(fov, size.width);
    // Pixel centres lie at whole coordinates, so the middle of 640 columns is 319.5, halfway
    // between 0 and 639.
    const float cx = static_cast<float>((size.width - 1) * 0.5);
    const float cy = static_cast<float>((size.height - 1) * 0.5);
    setIntrinsicParameters(focal, focal, cx, cy);
    imageSize = size;
    distCoeffs = defaultDistortion();
    invExtrinsicsRotation = cv::Mat::eye(4, 4, CV_64FC1);
}

PinholeCamera::PinholeCamera(const std::string& path) : invExtrinsicsRotation(cv::Mat::eye(4, 4, CV_64FC1))
{
    read(path);
}

PinholeCamera::PinholeCamera(const PinholeCamera& other)
{
    *this = other;
}

// Clones each matrix, since plain cv::Mat assignment shares data and resize, which scales the
// intrinsics in place, would then change both cameras. The copy constructor goes through here for
// the same reason.
PinholeCamera& PinholeCamera::operator=(const PinholeCamera& other)
{
    if (this == &other)
        return *this;
    cameraMatrix = other.cameraMatrix.clone();
    distCoeffs = other.distCoeffs.clone();
    extrinsics = other.extrinsics;
    imageSize = other.imageSize;
    invExtrinsics = other.invExtrinsics;
    invExtrinsicsRotation = other.invExtrinsicsRotation.clone();
    areExtrinsicsSet = other.areExtrinsicsSet;
    return *this;
}

// Has to run after every change of extrinsics. The inverse rotation is kept without its
// translation, because rays are directions and must turn with the camera but not move with it. The
// flag is false for an identity pose, which lets projectPoints skip the composition.
void PinholeCamera::deriveExtrinsics()
{
    invExtrinsics = extrinsics.inv();
    PoseRT rotationOnly;
    rotationOnly.setRvec(invExtrinsics.getRvec());
    invExtrinsicsRotation = rotationOnly.getProjectiveMatrix(CV_64FC1);
    areExtrinsicsSet = !extrinsics.isIdentityPose(extrinsicsIdentityEpsilon);
}

void PinholeCamera::setIntrinsicParameters(double fx, double fy, double cx, double cy)
{
    cameraMatrix = (cv::Mat_<double>(3, 3) << fx, 0, cx, 0, fy, cy, 0, 0, 1);
}

void PinholeCamera::getIntrinsicParameters(double* fx, double* fy, double* cx, double* cy) const
{
    CV_Assert(cameraMatrix.type() == CV_64FC1);
    CV_Assert(cameraMatrix.rows == 3 && cameraMatrix.cols == 3);
    if (fx)
        *fx = cameraMatrix.at<double>(0, 0);
    if (fy)
        *fy = cameraMatrix.at<double>(1, 1);
    if (cx)
        *cx = cameraMatrix.at<double>(0, 2);
    if (cy)
        *cy = cameraMatrix.at<double>(1, 2);
}

// The object pose is applied first and the camera pose second. Empty input logs an error and
// leaves imagePoints empty and the jacobian untouched.
void PinholeCamera::projectPoints(const std::vector<cv::Point3f>& objectPoints, const PoseRT& objectPose,
                                  std::vector<cv::Point2f>& imagePoints, cv::OutputArray jacobian) const
{
    imagePoints.clear();
    if (objectPoints.empty()) {
        LOG(ERROR) << "Trying to project an empty vector of points";
        return;
    }
    const PoseRT fullPose = areExtrinsicsSet ? extrinsics * objectPose : objectPose;
    // A header over the caller's vector, without a copy. The const_cast is there because the
    // constructor takes a plain pointer; the points are only read.
    const cv::Mat points(static_cast<int>(objectPoints.size()), 1, CV_32FC3,
                         const_cast<cv::Point3f*>(objectPoints.data()));
    cv::projectPoints(points, fullPose.rvec, fullPose.tvec, cameraMatrix, distCoeffs, imagePoints, jacobian, 0);
}

cv::Point2f PinholeCamera::projectPoints(cv::Point3f objectPoint, const PoseRT& objectPose,
                                         cv::OutputArray jacobian) const
{
    std::vector<cv::Point2f> imagePoints;
    projectPoints(std::vector<cv::Point3f>{objectPoint}, objectPose, imagePoints, jacobian);
    return imagePoints.at(0);
}

// Multiplies each pixel (u, v, 1) by the inverse intrinsic matrix, then turns the result out of
// the camera's frame. The rays start at origin and are not unit vectors: before the turn their z
// is 1. With fx 500 and cx 320, column 420 gives x = (420 - 320) / 500 = 0.2. Empty input gives no
// rays but still sets origin.
void PinholeCamera::reprojectPoints(const std::vector<cv::Point2f>& imagePoints, std::vector<cv::Point3f>& rays,
                                    cv::Point3f& origin) const
{
    CV_Assert(norm(distCoeffs) < eps);
    CV_Assert(cameraMatrix.rows == 3 && cameraMatrix.cols == 3);
    std::vector<cv::Point3f> homogeneous;
    if (!imagePoints.empty())
        cv::convertPointsToHomogeneous(imagePoints, homogeneous);
    cv::Mat intrinsics;
    cameraMatrix.convertTo(intrinsics, CV_32F);
    const cv::Mat inverse = intrinsics.inv(cv::DECOMP_LU);
    std::vector<cv::Point3f> directions;
    if (!homogeneous.empty()) {
        const cv::Mat points(static_cast<int>(homogeneous.size()), 3, CV_32FC1, homogeneous.data());
        // The points are rows, so the inverse is applied transposed from the right.
        const cv::Mat reprojectedRaysMat = points * inverse.t();
        CV_Assert(reprojectedRaysMat.type() == CV_32FC1);
        // One row of three-channel points: a point vector is written as a single row, and the transform wants
        // its input and output of one shape.
        cv::perspectiveTransform(reprojectedRaysMat.reshape(3, 1), directions, invExtrinsicsRotation);
    }
    rays = std::move(directions);
    const cv::Mat centre = invExtrinsics.getTvec();
    origin = cv::Point3f(static_cast<float>(centre.at<double>(0)), static_cast<float>(centre.at<double>(1)),
                         static_cast<float>(centre.at<double>(2)));
}

// For a camera without a pose. The last checks confirm that each ray starts at zero and has z = 1,
// so t times a ray is the point at depth t.
void PinholeCamera::reprojectPoints(const std::vector<cv::Point2f>& imagePoints, std::vector<cv::Point3f>& rays) const
{
    CV_Assert(norm(distCoeffs) < eps);
    CV_Assert(!areExtrinsicsSet);
    cv::Point3f origin;
    reprojectPoints(imagePoints, rays, origin);
    CV_Assert(norm(origin) < eps);
    for (size_t i = 0; i < rays.size(); ++i)
        CV_Assert(fabs(rays[i].z - 1.0) < eps);
}

cv::Point3f PinholeCamera::reprojectPoints(cv::Point2f imagePoint) const
{
    std::vector<cv::Point3f> rays;
    reprojectPoints(std::vector<cv::Point2f>{imagePoint}, rays);
    return rays.at(0);
}

// Cuts each ray with the plane ax + by + cz + d = 0, given in the camera's frame. A point on the
// ray is t times the ray, so t = -d / (ax + by + cz): the plane (0, 0, 1, -2) and the ray (0.2,
// 0.1, 1) give t = 2 and the point (0.4, 0.2, 2). A plane with a NaN, or a ray nearly parallel to
// it, gives NaN points, so that output and input indices still match.
void PinholeCamera::reprojectPointsOnTable(const std::vector<cv::Point2f>& imagePoints, const cv::Vec4f& tablePlane,
                                           std::vector<cv::Point3f>& points) const
{
    if (imagePoints.empty()) {
        points.clear();
        return;
    }
    const float a = tablePlane[0], b = tablePlane[1], c = tablePlane[2], d = tablePlane[3];
    if (std::isnan(a) || std::isnan(b) || std::isnan(c) || std::isnan(d)) {
        points.assign(imagePoints.size(), missingPoint());
        return;
    }
    std::vector<cv::Point3f> rays;
    reprojectPoints(imagePoints, rays);
    points.clear();
    points.reserve(rays.size());
    for (const cv::Point3f& ray : rays) {
        const float denominator = (a * ray.x + b * ray.y) + c * ray.z;
        if (std::fabs(denominator) < eps) {
            points.push_back(missingPoint());
            continue;
        }
        CV_Assert(fabs(denominator) > eps);
        const double t = -static_cast<double>(d) / denominator;
        points.emplace_back(static_cast<float>(ray.x * t), static_cast<float>(ray.y * t),
                            static_cast<float>(ray.z * t));
    }
}

cv::Point3f PinholeCamera::reprojectPointsOnTable(cv::Point2f imagePoint, const cv::Vec4f& tablePlane) const
{
    std::vector<cv::Point3f> points;
    reprojectPointsOnTable(std::vector<cv::Point2f>{imagePoint}, tablePlane, points);
    return points.at(0);
}

// Scales the first intrinsic row by the width ratio and the second by the height ratio: from 640
// to 320 columns, fx 500 becomes 250 and cx 320 becomes 160. An unchanged size returns before the
// checks.
void PinholeCamera::resize(cv::Size newSize)
{
    if (newSize == imageSize)
        return;
    CHECK(imageSize.width > 0 && imageSize.height > 0);
    CHECK(cameraMatrix.type() == CV_64FC1 && cameraMatrix.rows == 3 && cameraMatrix.cols == 3);
    const double sx = static_cast<double>(newSize.width) / imageSize.width;
    const double sy = static_cast<double>(newSize.height) / imageSize.height;
    cameraMatrix.row(0) *= sx;
    cameraMatrix.row(1) *= sy;
    imageSize = newSize;
}

void PinholeCamera::write(const std::string& path) const
{
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    if (!fs.isOpened())
        CV_Error(cv::Error::StsBadArg, "Cannot open pinhole camera file: " + path);
    write(fs);
    fs.release();
}

// The pose gets its own map inside "camera", because PoseRT writes bare rvec and tvec keys. The
// reader looks for the same names.
void PinholeCamera::write(cv::FileStorage& fs) const
{
    fs << "camera"
       << "{";
    fs << "K" << cameraMatrix;
    fs << "D" << distCoeffs;
    fs << "width" << imageSize.width;
    fs << "height" << imageSize.height;
    fs << "pose"
       << "{";
    extrinsics.write(fs);
    fs << "}";
    fs << "}";
}

void PinholeCamera::read(const std::string& path)
{
    cv::FileStorage fs = vendrill::openRecordForReading(path);
    if (!fs.isOpened())
        CV_Error(cv::Error::StsBadArg, "Cannot open pinhole camera file: " + path);
    read(fs.root());
    fs.release();
}

void PinholeCamera::read(const cv::FileNode& node)
{
    const cv::FileNode camera = node["camera"];
    // Everything is read and checked first, so that a bad file leaves the camera as it was. Callers read the
    // intrinsics as raw doubles, so they are converted; the distortion keeps its stored element type.
    cv::Mat K = readMatrixNode(camera["K"]);
    if (!K.empty()) {
        CV_Assert(K.rows == 3 && K.cols == 3 && K.channels() == 1);
        K.convertTo(K, CV_64F);
    }
    const cv::Mat D = readMatrixNode(camera["D"]);
    CV_Assert(D.empty() || (D.channels() == 1 && (D.rows == 1 || D.cols == 1)));
    int width = 0, height = 0;
    camera["width"] >> width;
    camera["height"] >> height;
    const cv::Mat rvec = readMatrixNode(camera["pose"]["rvec"]);
    const cv::Mat tvec = readMatrixNode(camera["pose"]["tvec"]);
    // Half a pose counts as none: the present extrinsics and what is derived from them then stay,
    // while intrinsics, distortion and size are replaced even by empty or zero values.
    const bool hasPose = !rvec.empty() && !tvec.empty();
    PoseRT pose = extrinsics;
    if (hasPose) {
        cv::Mat rotation, translation;
        rvec.convertTo(rotation, CV_64F);
        tvec.convertTo(translation, CV_64F);
        pose = PoseRT(rotation, translation);
    }

    cameraMatrix = K;
    distCoeffs = D;
    imageSize = cv::Size(width, height);
    if (hasPose) {
        extrinsics = pose;
        deriveExtrinsics();
    }
}

std::ostream& operator<<(std::ostream& os, const PinholeCamera& camera)
{
    os << "cameraMatrix:" << std::endl << camera.cameraMatrix << std::endl;
    os << "distCoeffs:" << std::endl << camera.distCoeffs << std::endl;
    os << "imageSize:" << std::endl
       << "[" << camera.imageSize.width << " x " << camera.imageSize.height << "]" << std::endl;
    return os;
}
