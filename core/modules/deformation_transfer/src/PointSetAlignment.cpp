/*
 * Fits one point set to another and applies the result. There are two kinds of fit: a uniform
 * scale with a pose, and a least-squares affine map stored as a 4 x 3 matrix of offsets. Both pair
 * points by index and leave out pairs with a NaN, whereas the functions that apply a transform
 * process every point. A scale and pose belong together, since the pose is estimated on points
 * that are already scaled.
 */
#include "deformation_transfer/PointSetAlignment.h"

#include "base/Check.h"
#include "utils/geometry.h"

#include <cmath>

namespace {

/// Per-axis population standard deviations, each rounded to single precision.
cv::Vec3f axisDeviations(const std::vector<cv::Point3f>& points)
{
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(cv::Mat(points).reshape(3), mean, deviation);
    return {static_cast<float>(deviation[0]), static_cast<float>(deviation[1]), static_cast<float>(deviation[2])};
}

// Square root of the summed variances, so it does not depend on how the points are rotated, apart
// from rounding. Deviations (1, 2, 2) give 3.
double spread(const cv::Vec3f& deviation)
{
    const double x = deviation[0];
    const double y = deviation[1];
    const double z = deviation[2];
    return std::sqrt(x * x + y * y + z * z);
}

} // namespace

// Nothing is filtered here, so the points must be free of NaN to give a usable number.
double getStdDev(const std::vector<cv::Point3f>& points)
{
    return spread(axisDeviations(points));
}

// The scale is the ratio of the spreads, and the pose is then estimated from the scaled points to
// the targets. Spreads of 2 and 3 give 1.5, so (2, 0, 0) enters the pose estimate as (3, 0, 0).
// Both outputs are written at the end, once the checks have passed.
void computePoseAndScale(const std::vector<cv::Point3f>& currentPoints, const std::vector<cv::Point3f>& targetPoints,
                         double& scale, PoseRT& pose)
{
    CHECK(currentPoints.size() == targetPoints.size());
    std::vector<cv::Point3f> current;
    std::vector<cv::Point3f> target;
    current.reserve(currentPoints.size());
    target.reserve(targetPoints.size());
    for (size_t i = 0; i < currentPoints.size(); ++i) {
        if (hasNaN(currentPoints[i]) || hasNaN(targetPoints[i]))
            continue;
        // Both lists grow together, so equal indices still form a pair after skipping.
        current.push_back(currentPoints[i]);
        target.push_back(targetPoints[i]);
    }
    CHECK(!current.empty()) << "no pair of points without NaN to align";
    const double targetSpread = spread(axisDeviations(target));
    const double currentSpread = spread(axisDeviations(current));
    const double ratio = targetSpread / currentSpread;
    // Catches points that all coincide: a zero current spread makes the ratio infinite or NaN, and
    // a zero target spread makes it 0.
    CHECK(std::isfinite(ratio) && ratio > 0)
        << "the point sets have no finite spread: " << currentSpread << " and " << targetSpread;
    for (cv::Point3f& p : current)
        p = cv::Point3f(static_cast<float>(p.x * ratio), static_cast<float>(p.y * ratio),
                        static_cast<float>(p.z * ratio));
    PoseRT estimated;
    estimatePose(current, target, estimated);
    scale = ratio;
    pose = estimated;
}

// Solves the 4 x 4 normal equations for the map from (x, y, z, 1) to the offset target - current.
// For well-spread points that are all shifted by (0.1, 0, 0), the last row becomes (0.1, 0, 0) and
// the others about zero.
void computeTransform(const std::vector<cv::Point3f>& currentPoints, const std::vector<cv::Point3f>& targetPoints,
                      cv::Mat& transform)
{
    CHECK(currentPoints.size() == targetPoints.size());
    cv::Matx44f normal = cv::Matx44f::zeros();
    cv::Matx43f right = cv::Matx43f::zeros();
    for (size_t i = 0; i < currentPoints.size(); ++i) {
        const cv::Point3f& c = currentPoints[i];
        const cv::Point3f& t = targetPoints[i];
        if (hasNaN(c) || hasNaN(t))
            continue;
        const float h[4] = {c.x, c.y, c.z, 1.0f};
        const float d[3] = {t.x - c.x, t.y - c.y, t.z - c.z};
        for (int r = 0; r < 4; ++r) {
            for (int k = 0; k < 4; ++k)
                normal(r, k) += h[r] * h[k];
            for (int k = 0; k < 3; ++k)
                right(r, k) += h[r] * d[k];
        }
    }
    cv::Mat solution;
    // A singular system, such as one with no usable pair, yields the zero matrix, which leaves
    // points where they are because the map holds offsets.
    if (!cv::solve(cv::Mat(normal), cv::Mat(right), solution, cv::DECOMP_LU))
        solution = cv::Mat::zeros(4, 3, CV_32F);
    transform = solution;
}

void applyTransform(std::vector<cv::Point3f>& points, const cv::Mat& transform)
{
    CHECK(transform.rows == 4 && transform.cols == 3 && transform.type() == CV_32F);
    for (cv::Point3f& p : points) {
        // Collected apart from p, since all three columns need the unmoved coordinates.
        float moved[3];
        for (int c = 0; c < 3; ++c) {
            float value = p.x * transform.at<float>(0, c);
            value += p.y * transform.at<float>(1, c);
            value += p.z * transform.at<float>(2, c);
            value += transform.at<float>(3, c);
            moved[c] = (c == 0 ? p.x : c == 1 ? p.y : p.z) + value;
        }
        p = cv::Point3f(moved[0], moved[1], moved[2]);
    }
}

// Moves a neutral cloud and rewrites its deltas so that neutral plus delta still gives the moved
// shape. Each full shape is rebuilt from the saved neutral, moved, and reduced by the moved
// neutral. The translation thus cancels out: a pure shift leaves the deltas unchanged up to
// rounding.
void applyTransform(std::vector<cv::Point3f>& cloud, std::vector<std::vector<cv::Point3f>>& deltaVertices,
                    const cv::Mat& transform)
{
    const std::vector<cv::Point3f> neutral = cloud;
    applyTransform(cloud, transform);
    for (size_t blendshapeIndex = 0; blendshapeIndex < deltaVertices.size(); ++blendshapeIndex) {
        std::vector<cv::Point3f>& delta = deltaVertices[blendshapeIndex];
        CHECK(cloud.size() == deltaVertices[blendshapeIndex].size());
        std::vector<cv::Point3f> shape(neutral.size());
        for (size_t i = 0; i < neutral.size(); ++i)
            shape[i] = neutral[i] + delta[i];
        applyTransform(shape, transform);
        for (size_t i = 0; i < neutral.size(); ++i)
            delta[i] = shape[i] - cloud[i];
    }
}

// Scales first and applies the pose second, the order computePoseAndScale assumes; swapping the
// steps would scale the translation too.
void applyTransform(std::vector<cv::Point3f>& points, float scale, const PoseRT& pose)
{
    for (cv::Point3f& p : points)
        p *= scale;
    std::vector<cv::Point3f> moved;
    project3dPoints(points, pose, moved);
    points.swap(moved);
}

void applyTransform(const std::vector<cv::Point3f>& source, std::vector<cv::Point3f>& destination, float scale,
                    const PoseRT& pose)
{
    // Source and destination may be the same vector: the resize then changes nothing, and each
    // element is read before it is overwritten.
    destination.resize(source.size());
    for (size_t i = 0; i < source.size(); ++i)
        destination[i] = source[i] * scale;
    std::vector<cv::Point3f> moved;
    project3dPoints(destination, pose, moved);
    destination.swap(moved);
}
