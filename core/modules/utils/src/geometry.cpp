/*
 * Converts between rotation and translation pairs and 4x4 homogeneous matrices, and moves 3D
 * points by a pose. The project3dPoints overloads reduce their arguments to a list of points, a
 * 3x3 rotation and a translation, and project3dPointsInternal does the arithmetic in single
 * precision. Composition goes through createProjectiveMatrix, while getRvecTvec takes a matrix
 * apart once its rotation block passes isRotationMatrixOrthogonal. No state is kept between calls.
 */
#include "utils/geometry.h"

#include "utils/PoseRT.h"

#include <opencv2/calib3d.hpp>

namespace {

constexpr int dim = 3;
constexpr double orthogonalityTolerance = 0.001f;

} // namespace

// R may be a 3x3 matrix or a Rodrigues vector: whatever is not 3x3 goes to cv::Rodrigues. t has to
// be 3x1 to match the one-column view it is copied into.
void createProjectiveMatrix(const cv::Mat& R, const cv::Mat& t, cv::Mat& out)
{
    CV_Assert(R.type() == CV_64FC1);
    CV_Assert(t.type() == CV_64FC1);
    // A matching 4x4 buffer is reused, so other headers on it see the new values. Fresh memory
    // from create is uninitialised, which is why the bottom row is written explicitly below.
    if (out.dims != 2 || out.rows != 4 || out.cols != 4 || out.type() != CV_64FC1 || out.data == nullptr)
        out.create(4, 4, CV_64FC1);
    out.row(3).setTo(0.0);
    out.at<double>(3, 3) = 1.0;
    cv::Mat roi_R = out(cv::Rect(0, 0, 3, 3));
    CV_Assert(roi_R.rows == 3 && roi_R.cols == 3);
    if (R.rows == 3 && R.cols == 3) {
        R.copyTo(roi_R);
    } else {
        cv::Mat rotation;
        cv::Rodrigues(R, rotation);
        rotation.copyTo(roi_R);
    }
    t.copyTo(out(cv::Rect(3, 0, 1, 3)));
}

void getRvecTvec(const cv::Mat& input, cv::Mat& rvec, cv::Mat& tvec)
{
    cv::Mat projectiveMatrix = input;
    // The depth differs, so convertTo allocates a new buffer and the caller's matrix, shared until
    // here, stays unchanged.
    if (projectiveMatrix.type() == CV_32FC1)
        input.convertTo(projectiveMatrix, CV_64F);
    CV_Assert(projectiveMatrix.rows == 4 && projectiveMatrix.cols == 4);
    cv::Mat rotation = projectiveMatrix(cv::Rect(0, 0, 3, 3));
    // cv::Rodrigues does not refuse a scaled or sheared block, so this assertion is what keeps
    // such a matrix from yielding a plausible but meaningless vector.
    CV_Assert(isRotationMatrixOrthogonal(rotation));
    cv::Rodrigues(rotation, rvec);
    tvec = projectiveMatrix(cv::Rect(3, 0, 1, 3)).clone();
    CV_Assert(rvec.rows == 3 && rvec.cols == 1);
    CV_Assert(tvec.rows == 3 && tvec.cols == 1);
    CV_Assert(rvec.type() == CV_64FC1 && tvec.type() == CV_64FC1);
}

bool isRotationMatrixOrthogonal(const cv::Mat& rotationMatrix)
{
    CV_Assert(rotationMatrix.rows == dim);
    CV_Assert(rotationMatrix.cols == dim);
    CV_Assert(rotationMatrix.type() == CV_64FC1);
    // For an orthogonal matrix the transpose is the inverse, so the product minus identity is
    // zero. The norm is taken over the nine entries together: a uniform scale of 1.0002 gives
    // about 0.0007 and passes, 1.001 gives about 0.0035 and fails.
    const cv::Mat deviation = rotationMatrix.t() * rotationMatrix - cv::Mat::eye(dim, dim, CV_64FC1);
    return cv::norm(deviation, cv::NORM_L2) < orthogonalityTolerance;
}

void getTransformationMatrix(const cv::Mat& R1, const cv::Mat& t1, const cv::Mat& R2, const cv::Mat& t2, cv::Mat& out)
{
    cv::Mat T1;
    createProjectiveMatrix(R1, t1, T1);
    getTransformationMatrix(T1, R2, t2, out);
}

void getTransformationMatrix(const cv::Mat& T1, const cv::Mat& R2, const cv::Mat& t2, cv::Mat& out)
{
    cv::Mat T2;
    createProjectiveMatrix(R2, t2, T2);
    // Conjugation: undo T1, apply T2, then apply T1 again, which expresses the motion T2 in the
    // frame T1 maps into. The factors do not commute, so their order matters.
    out = (T1 * T2) * T1.inv(cv::DECOMP_SVD);
}

void getRotationTranslation(const cv::Mat& projectiveMatrix, cv::Mat& R, cv::Mat& t)
{
    CV_Assert(projectiveMatrix.rows >= 3 && projectiveMatrix.cols >= 4);
    // The clones detach R and t from the source matrix, so later writes to either side do not show
    // in the other.
    R = projectiveMatrix(cv::Rect(0, 0, 3, 3)).clone();
    t = projectiveMatrix(cv::Rect(3, 0, 1, 3)).clone();
}

void rotateVertices(std::vector<cv::Point3f>& vertices, const cv::Mat& rotationVector)
{
    PoseRT rotation;
    rotation.setRvec(rotationVector);
    std::vector<cv::Point3f> rotated;
    // The points go through the inverse of the pose built from rotationVector, not through that
    // pose itself.
    project3dPoints(vertices, rotation.inv(), rotated);
    vertices = std::move(rotated);
}

void rotateVertex(cv::Point3f& vertex, const cv::Mat& rotationVector)
{
    std::vector<cv::Point3f> one{vertex};
    rotateVertices(one, rotationVector);
    vertex = one[0];
}

void project3dPoints(const std::vector<cv::Point3f>& points, const PoseRT& pose, std::vector<cv::Point3f>& out)
{
    project3dPointsInternal(points, pose.getRotationMatrix(CV_64F), pose.getTvec(), out);
}

void project3dPoints(const cv::Point3f& point, const PoseRT& pose, cv::Point3f& out)
{
    std::vector<cv::Point3f> moved;
    project3dPoints(std::vector<cv::Point3f>{point}, pose, moved);
    out = moved[0];
}

void project3dPoints(const std::vector<cv::Point3f>& points, float scale, const PoseRT& pose,
                     std::vector<cv::Point3f>& out)
{
    std::vector<cv::Point3f> scaled(points.size());
    // Scaling comes before the pose, so the translation is not scaled: (1, 0, 0) with scale 2, no
    // rotation and translation (0, 0, 5) becomes (2, 0, 5).
    for (size_t i = 0; i < points.size(); ++i)
        scaled[i] = points[i] * scale;
    project3dPoints(scaled, pose, out);
}

void project3dPoints(cv::Point3f point, float scale, const PoseRT& pose, cv::Point3f& out)
{
    std::vector<cv::Point3f> moved;
    project3dPoints(std::vector<cv::Point3f>{point}, scale, pose, moved);
    out = moved[0];
}

void project3dPoints(const std::vector<cv::Point3f>& points, const cv::Mat& rvec, const cv::Mat& tvec,
                     std::vector<cv::Point3f>& out)
{
    cv::Mat R;
    // cv::Rodrigues returns the depth of its input, so rvec must be CV_64F for R to pass the type
    // assertion in project3dPointsInternal.
    cv::Rodrigues(rvec, R);
    project3dPointsInternal(points, R, tvec, out);
}

void project3dPointsInternal(const std::vector<cv::Point3f>& points, const cv::Mat& R, const cv::Mat& tvec,
                             std::vector<cv::Point3f>& out)
{
    CV_Assert(R.type() == CV_64FC1);
    CV_Assert(tvec.type() == CV_64FC1);
    CV_Assert(R.rows == 3 && R.cols == 3 && tvec.total() == 3);
    // Narrowing to float happens once here, so the loop over the points runs without matrix
    // lookups or conversions.
    cv::Matx33f r;
    cv::Vec3f t;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            r(i, j) = static_cast<float>(R.at<double>(i, j));
        t[i] = static_cast<float>(tvec.at<double>(i));
    }
    // Each point is read before its image is written, so the output may be the input.
    out.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const cv::Point3f p = points[i];
        out[i].x = (r(0, 0) * p.x + r(0, 1) * p.y) + r(0, 2) * p.z + t[0];
        out[i].y = (r(1, 0) * p.x + r(1, 1) * p.y) + r(1, 2) * p.z + t[1];
        out[i].z = (r(2, 0) * p.x + r(2, 1) * p.y) + r(2, 2) * p.z + t[2];
    }
}

void transformPoint(const cv::Mat& matrix, const cv::Point3_<double>& p, cv::Point3_<double>& out)
{
    // One pixel with three channels is how cv::perspectiveTransform takes a single 3D point. It
    // needs a 4x4 matrix here and divides by the fourth homogeneous coordinate, which is 1 when
    // the bottom row is 0 0 0 1.
    const cv::Mat source(1, 1, CV_64FC3, cv::Scalar(p.x, p.y, p.z));
    cv::Mat result;
    cv::perspectiveTransform(source, result, matrix);
    out = result.at<cv::Point3_<double>>(0);
}
