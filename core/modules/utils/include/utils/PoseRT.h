#pragma once

#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <vector>

/// A rigid transform p -> R p + t. `rvec` is the rotation as axis times angle in radians, `tvec` the translation in
/// the caller's length unit; both are continuous 3 x 1 double matrices. Composition `a * b` applies b first.
class PoseRT {
public:
    /// The identity.
    PoseRT();
    /// From a 4 x 4 homogeneous matrix [R t; 0 0 0 1] of floats or doubles.
    explicit PoseRT(const cv::Mat& rt);
    /// `rotation` is a 3 x 1 rotation vector or a 3 x 3 rotation matrix, `translation` a 3 x 1 vector, of any depth.
    PoseRT(const cv::Mat& rotation, const cv::Mat& translation);
    PoseRT(const PoseRT& other);
    PoseRT& operator=(const PoseRT& other);
    PoseRT(PoseRT&& other) noexcept = default;
    PoseRT& operator=(PoseRT&& other) noexcept = default;

    /// Headers on the pose's own storage: writing through them changes the pose.
    cv::Mat getRvec() const { return rvec; }
    cv::Mat getTvec() const { return tvec; }

    cv::Mat getRotationMatrix(int type = CV_64FC1) const;
    cv::Mat getProjectiveMatrix(int type = CV_64FC1) const;
    /// 4 x 1 doubles (x, y, z, w), scalar last and not sign-normalised.
    cv::Mat getQuaternion() const;
    /// 3 x 1 doubles (x, y, z) in radians with R = Rz(z) Ry(y) Rx(x), each rounded to single precision.
    cv::Mat getEuler() const;

    void setRvec(const cv::Mat& _rvec);
    void setTvec(const cv::Mat& _tvec);
    void setRvec(double a, double b, double c);
    void setTvec(double a, double b, double c);
    /// A 3 x 3 double rotation matrix; floats are refused.
    void setRotation(const cv::Mat& rotation);
    /// The quaternion (x, y, z, w) is taken as it is, not normalised; |w| > 1 gives the zero rotation.
    void setQuaternion(double x, double y, double z, double w);
    void setEuler(const cv::Point3d& angles);
    void setProjectiveMatrix(const cv::Mat& rt);

    PoseRT operator*(const PoseRT& other) const;
    PoseRT inv() const;
    /// T M T^-1: the motion of this pose expressed in the frame that T maps into.
    PoseRT obj2cam(const cv::Mat& T) const;
    PoseRT obj2cam(const PoseRT& T) const;
    /// Negates the second component of both vectors.
    PoseRT invertYDirection() const;
    /// Both norms strictly below `eps`.
    bool isIdentityPose(double eps) const;

    /// The file holds "rvec" and "tvec"; a "pose" entry (4 x 4) takes precedence when reading.
    void write(const std::string& path) const;
    void write(cv::FileStorage& fs) const;
    /// Leaves the pose unchanged when the node holds no usable pose.
    void read(const std::string& path);
    void read(const cv::FileNode& node);

    /// Rotation and translation distance of a Mb^-1 (optionally conjugated by T: T^-1 D T), in radians and length.
    static void computeDistance(const PoseRT& a, const PoseRT& b, double& rotationDistance, double& translationDistance,
                                const cv::Mat& T = cv::Mat());
    /// The same for a.inv() * b, measured in a's object frame.
    static void computeObjectDistance(const PoseRT& a, const PoseRT& b, double& rotationDistance,
                                      double& translationDistance);
    /// Mean translation and the rotation nearest to the mean rotation matrix; the identity for an empty list.
    static void computeMeanPose(const std::vector<PoseRT>& poses, PoseRT& meanPose);
    /// A pose with rotation angle `rotationNorm` and translation length `translationNorm`, drawn with rand().
    static PoseRT generateRandomPose(double rotationNorm, double translationNorm);

    cv::Mat rvec;
    cv::Mat tvec;
};

/// `rvec` and `tvec` as bracketed columns separated by one blank, no line break.
std::ostream& operator<<(std::ostream& os, const PoseRT& pose);

/// (x, y, z, w) of a rotation vector.
cv::Vec4d rvec2quaternion(const cv::Vec3d& rvec);
