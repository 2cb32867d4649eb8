/*
 * Holds a rigid transform as a rotation vector and a translation, and converts it to and from
 * matrices, quaternions, Euler angles and files. Both vectors are kept as 3 x 1 columns of
 * doubles, because elements are read with at<double>, so inputs are checked or converted before
 * they are stored. Products work on the two vectors directly, while inverses go through 4 x 4
 * matrices. The length of the rotation vector is the angle in radians, which the distance
 * functions return.
 */
#include "utils/PoseRT.h"

#include "base/Check.h"
#include "base/StoredRecords.h"
#include "utils/FileNodes.h"
#include "utils/geometry.h"

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <ostream>

namespace {

constexpr int dim = 3;
constexpr double quaternionAngleEpsilon = 1e-7;
constexpr double gimbalLockThreshold = 1e-6;
constexpr double randomDivisor = 2147483647.0;

/// A vector read from a file as a continuous 3 x 1 double column; empty when the node holds no three numbers.
cv::Mat readVector(const cv::FileNode& node)
{
    const cv::Mat stored = readMatrixNode(node);
    if (stored.empty() || stored.channels() != 1 || stored.total() != dim)
        return cv::Mat();
    cv::Mat converted;
    stored.reshape(1, dim).convertTo(converted, CV_64F);
    return converted;
}

// The angle theta is measured from the z axis and phi around it, which gives a vector of length 1;
// theta 0 is (0, 0, 1) for any phi.
cv::Vec3d unitDirection(double phi, double theta)
{
    return {std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta)};
}

double randomFraction()
{
    return std::rand() / randomDivisor;
}

} // namespace

PoseRT::PoseRT() : rvec(cv::Mat::zeros(dim, 1, CV_64FC1)), tvec(cv::Mat::zeros(dim, 1, CV_64FC1)) {}

PoseRT::PoseRT(const cv::Mat& rt)
{
    setProjectiveMatrix(rt);
}

// Takes the rotation as a 3 x 3 orthogonal matrix or a 3 x 1 vector; a 1 x 3 row is refused. Since
// convertTo keeps the number of channels, the type checks after it still reject multi-channel
// input.
PoseRT::PoseRT(const cv::Mat& rotationInput, const cv::Mat& translationInput)
{
    cv::Mat rotation;
    cv::Mat translation;
    rotationInput.convertTo(rotation, CV_64F);
    translationInput.convertTo(translation, CV_64F);
    CV_Assert(rotation.type() == CV_64FC1);
    CV_Assert(translation.type() == CV_64FC1);
    CV_Assert(translation.rows == dim && translation.cols == 1);
    cv::Mat newTvec = translation.clone();
    if (rotation.rows == 3 && rotation.cols == 3) {
        CV_Assert(isRotationMatrixOrthogonal(rotation));
        cv::Rodrigues(rotation, rvec);
    } else if (rotation.rows == 3 && rotation.cols == 1) {
        rvec = rotation.clone();
    } else {
        CV_Assert(false);
    }
    tvec = newTvec;
}

// Clones, because copying a cv::Mat only shares its data and invertYDirection writes into the
// vectors of a copy.
PoseRT::PoseRT(const PoseRT& other) : rvec(other.rvec.clone()), tvec(other.tvec.clone()) {}

PoseRT& PoseRT::operator=(const PoseRT& other)
{
    if (this != &other) {
        rvec = other.rvec.clone();
        tvec = other.tvec.clone();
    }
    return *this;
}

cv::Mat PoseRT::getRotationMatrix(int type) const
{
    cv::Mat rotation;
    cv::Rodrigues(rvec, rotation);
    if (type != CV_64FC1)
        rotation.convertTo(rotation, type);
    return rotation;
}

cv::Mat PoseRT::getProjectiveMatrix(int type) const
{
    cv::Mat matrix;
    createProjectiveMatrix(rvec, tvec, matrix);
    if (type != CV_64FC1)
        matrix.convertTo(matrix, type);
    return matrix;
}

// The order is x, y, z, w. The flag makes the matrix own a copy, as q is gone after the return.
cv::Mat PoseRT::getQuaternion() const
{
    const cv::Vec4d q = rvec2quaternion(cv::Vec3d(rvec.at<double>(0), rvec.at<double>(1), rvec.at<double>(2)));
    return cv::Mat(q, true);
}

// The axis is scaled by sin(theta / 2), and w is cos(theta / 2): a quarter turn about z, (0, 0,
// 1.5708), gives (0, 0, 0.7071, 0.7071). Near zero the division would tend to 0 / 0, so the
// identity is returned.
cv::Vec4d rvec2quaternion(const cv::Vec3d& rvec)
{
    const double theta = cv::norm(rvec);
    if (std::abs(theta) < quaternionAngleEpsilon)
        return {0, 0, 0, 1};
    const double s = std::sin(theta / 2) / theta;
    return {rvec[0] * s, rvec[1] * s, rvec[2] * s, std::cos(theta / 2)};
}

// Reads the angles, in radians, from R = Rz * Ry * Rx, the product that setEuler builds. Here sy
// is the size of cos y, so y lies between -90 and 90 degrees. When sy is almost zero, x and z turn
// about the same axis and cannot be told apart, so z is set to 0 and x takes the whole turn. The
// results are rounded to float precision.
cv::Mat PoseRT::getEuler() const
{
    const cv::Mat R = getRotationMatrix(CV_64FC1);
    auto r = [&R](int i, int j) { return R.at<double>(i, j); };
    const float sy = static_cast<float>(std::sqrt(r(0, 0) * r(0, 0) + r(1, 0) * r(1, 0)));
    double x, y, z;
    if (sy < gimbalLockThreshold) {
        x = std::atan2(-r(1, 2), r(1, 1));
        y = std::atan2(-r(2, 0), sy);
        z = 0;
    } else {
        x = std::atan2(r(2, 1), r(2, 2));
        y = std::atan2(-r(2, 0), sy);
        z = std::atan2(r(1, 0), r(0, 0));
    }
    cv::Mat angles(dim, 1, CV_64FC1);
    angles.at<double>(0) = static_cast<float>(x);
    angles.at<double>(1) = static_cast<float>(y);
    angles.at<double>(2) = static_cast<float>(z);
    return angles;
}

// Stores a copy in doubles, so later changes to the caller's matrix do not reach the pose.
void PoseRT::setRvec(const cv::Mat& _rvec)
{
    CV_Assert(_rvec.rows == dim && _rvec.cols == 1);
    CV_Assert(_rvec.type() == CV_64FC1 || _rvec.type() == CV_32FC1);
    if (_rvec.type() == CV_32FC1)
        _rvec.convertTo(rvec, CV_64F);
    else
        rvec = _rvec.clone();
    CV_Assert(rvec.type() == CV_64FC1);
}

void PoseRT::setTvec(const cv::Mat& _tvec)
{
    CV_Assert(_tvec.rows == dim && _tvec.cols == 1);
    CV_Assert(_tvec.type() == CV_64FC1 || _tvec.type() == CV_32FC1);
    if (_tvec.type() == CV_32FC1)
        _tvec.convertTo(tvec, CV_64F);
    else
        tvec = _tvec.clone();
    CV_Assert(tvec.type() == CV_64FC1);
}

void PoseRT::setRvec(double a, double b, double c)
{
    rvec = (cv::Mat_<double>(dim, 1) << a, b, c);
}

void PoseRT::setTvec(double a, double b, double c)
{
    tvec = (cv::Mat_<double>(dim, 1) << a, b, c);
}

void PoseRT::setRotation(const cv::Mat& rotation)
{
    CV_Assert(rotation.rows == 3 && rotation.cols == 3);
    CV_Assert(rotation.type() == CV_64FC1);
    CV_Assert(isRotationMatrixOrthogonal(rotation));
    cv::Rodrigues(rotation, rvec);
}

// A unit quaternion holds the axis times sin(theta / 2), so a factor of theta / sin(theta / 2)
// gives the rotation vector: for (0, 0, 0.7071, 0.7071), theta is 1.5708 and the factor 2.2214.
// The input is not normalised here.
void PoseRT::setQuaternion(double x, double y, double z, double w)
{
    const double theta = 2 * std::acos(w);
    rvec = (cv::Mat_<double>(dim, 1) << x, y, z);
    const double s = std::sin(theta / 2);
    // A NaN angle (|w| > 1) fails the comparison and gives the zero rotation.
    if (std::abs(s) > quaternionAngleEpsilon)
        rvec *= theta / s;
    else
        rvec *= 0;
}

void PoseRT::setEuler(const cv::Point3d& angles)
{
    const double sx = std::sin(angles.x), cx = std::cos(angles.x);
    const double sy = std::sin(angles.y), cy = std::cos(angles.y);
    const double sz = std::sin(angles.z), cz = std::cos(angles.z);
    const cv::Mat R = (cv::Mat_<double>(3, 3) << cy * cz, cz * sy * sx - sz * cx, sz * sx + cz * sy * cx, //
                       cy * sz, cz * cx + sz * sy * sx, sz * sy * cx - cz * sx,                           //
                       -sy, cy * sx, cy * cx);
    setRotation(R);
}

// Works into new matrices, so an exception on the way leaves the pose unchanged.
void PoseRT::setProjectiveMatrix(const cv::Mat& rt)
{
    CV_Assert(!rt.empty());
    cv::Mat newRvec, newTvec;
    getRvecTvec(rt, newRvec, newTvec);
    rvec = newRvec;
    tvec = newTvec;
}

// composeRT expects the transform that acts first as its first pair, so other goes before this
// one, as in the matrix product. A quarter turn about z times a shift by (1, 0, 0) has the
// translation (0, 1, 0).
PoseRT PoseRT::operator*(const PoseRT& other) const
{
    PoseRT result;
    cv::composeRT(other.rvec, other.tvec, rvec, tvec, result.rvec, result.tvec);
    return result;
}

PoseRT PoseRT::inv() const
{
    return PoseRT(getProjectiveMatrix(CV_64FC1).inv(cv::DECOMP_SVD));
}

// Conjugates the pose with T, which expresses the same motion in the frame that T leads to.
PoseRT PoseRT::obj2cam(const cv::Mat& T) const
{
    return PoseRT(cv::Mat(T * getProjectiveMatrix(CV_64FC1) * T.inv(cv::DECOMP_SVD)));
}

PoseRT PoseRT::obj2cam(const PoseRT& T) const
{
    return obj2cam(T.getProjectiveMatrix(CV_64FC1));
}

PoseRT PoseRT::invertYDirection() const
{
    PoseRT result(*this);
    result.rvec.at<double>(1) = -result.rvec.at<double>(1);
    result.tvec.at<double>(1) = -result.tvec.at<double>(1);
    return result;
}

// One eps serves both the angle in radians and the translation in its own unit. The comparison is
// strict, so an eps of 0 is never met.
bool PoseRT::isIdentityPose(double eps) const
{
    return cv::norm(rvec) < eps && cv::norm(tvec) < eps;
}

void PoseRT::write(const std::string& path) const
{
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    CHECK(fs.isOpened()) << path;
    write(fs);
    fs.release();
}

// Writes bare keys, so a caller that wants them in a map has to open it, as PinholeCamera does.
void PoseRT::write(cv::FileStorage& fs) const
{
    fs << "rvec" << rvec;
    fs << "tvec" << tvec;
}

void PoseRT::read(const std::string& path)
{
    cv::FileStorage fs = vendrill::openRecordForReading(path);
    CHECK(fs.isOpened()) << "cannot open the file " << path;
    read(fs.root());
    fs.release();
}

// A "pose" entry is read as a projective matrix and wins over rvec and tvec; without it, both
// vectors are required.
void PoseRT::read(const cv::FileNode& node)
{
    if (!node["pose"].empty()) {
        setProjectiveMatrix(readMatrixNode(node["pose"]));
        return;
    }
    // Converted and checked apart from the pose, which changes only once both are usable.
    const cv::Mat rvec = readVector(node["rvec"]);
    const cv::Mat tvec = readVector(node["tvec"]);
    CHECK(!rvec.empty() && !tvec.empty());
    this->rvec = rvec;
    this->tvec = tvec;
}

std::ostream& operator<<(std::ostream& os, const PoseRT& pose)
{
    return os << pose.rvec << " " << pose.tvec;
}

// Measures a * b^-1, in which a difference in rotation also swings the translation: two poses with
// equal translations but different rotations can get a translation distance above 0. A non-empty T
// changes the frame in which the difference is expressed.
void PoseRT::computeDistance(const PoseRT& a, const PoseRT& b, double& rotationDistance, double& translationDistance,
                             const cv::Mat& T)
{
    cv::Mat D = a.getProjectiveMatrix(CV_64FC1) * b.getProjectiveMatrix(CV_64FC1).inv(cv::DECOMP_SVD);
    if (!T.empty())
        D = T.inv(cv::DECOMP_SVD) * D * T;
    cv::Mat r, t;
    getRvecTvec(D, r, t);
    rotationDistance = cv::norm(r);
    translationDistance = cv::norm(t);
}

// In a^-1 * b the translation is the difference of the two translations, merely turned, so its
// length does not depend on the rotations.
void PoseRT::computeObjectDistance(const PoseRT& a, const PoseRT& b, double& rotationDistance,
                                   double& translationDistance)
{
    const PoseRT difference = a.inv() * b;
    rotationDistance = cv::norm(difference.rvec);
    translationDistance = cv::norm(difference.tvec);
}

// Rotations are averaged as matrices. Such a mean is in general no rotation, so the SVD brings it
// back to one: turns of 0 and 90 degrees about z give 45 degrees. An empty list gives the
// identity. The output is reset before the list is read, so it must not be an element of it.
void PoseRT::computeMeanPose(const std::vector<PoseRT>& poses, PoseRT& meanPose)
{
    meanPose = PoseRT();
    if (poses.empty())
        return;
    cv::Mat translationSum = cv::Mat::zeros(dim, 1, CV_64FC1);
    cv::Mat rotationSum = cv::Mat::zeros(dim, dim, CV_64FC1);
    for (const PoseRT& pose : poses) {
        translationSum += pose.tvec;
        rotationSum += pose.getRotationMatrix(CV_64FC1);
    }
    const double n = static_cast<double>(poses.size());
    translationSum /= n;
    rotationSum /= n;

    cv::Mat w, u, vt;
    cv::SVD::compute(rotationSum, w, u, vt, cv::SVD::FULL_UV);
    // The nearest orthogonal matrix may be a reflection; flipping the direction of the smallest singular value
    // gives the nearest rotation instead.
    if (cv::determinant(u * vt) < 0)
        u.col(dim - 1) *= -1;
    meanPose.tvec = translationSum;
    meanPose.setRotation(u * vt);
}

// The rotation angle in radians and the length of the translation are given; only the directions
// are random. The four draws from std::rand come in a fixed order, so the same seed repeats a pose
// and reordering the draws would change it.
PoseRT PoseRT::generateRandomPose(double rotationNorm, double translationNorm)
{
    PoseRT pose;
    const double rotationPhi = randomFraction() * 2 * std::numbers::pi;
    const double rotationTheta = randomFraction() * std::numbers::pi;
    const cv::Vec3d rotation = unitDirection(rotationPhi, rotationTheta) * rotationNorm;
    const double translationPhi = randomFraction() * 2 * std::numbers::pi;
    const double translationTheta = randomFraction() * std::numbers::pi;
    const cv::Vec3d translation = unitDirection(translationPhi, translationTheta) * translationNorm;
    pose.rvec = cv::Mat(rotation, true);
    pose.tvec = cv::Mat(translation, true);
    return pose;
}
