/*
 * Fits transforms to point correspondences and picks robust centres of point sets. Rigid 3D poses
 * come from centring both sets, solving for the rotation by SVD and deriving the translation from
 * the centroids; 2D similarity and affine fits go through normal equations. The camera pose search
 * tries an iterative solve first and falls back to a second solver whose result seeds a
 * refinement, using medians to judge whether a pose is plausible. Points are stored in single
 * precision, while most sums are accumulated in double.
 */
#include "base/Check.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr int dim = 3;
constexpr float coincidenceDistance = 1e-6f;
constexpr double inverseWeightFloor = 1e-6;
constexpr float medoidSlack = 1e-6f;

// Needs at least one point, because the sum is divided by the count; estimatePose asserts this
// before calling.
cv::Point3_<double> centroid(const std::vector<cv::Point3f>& points)
{
    cv::Point3_<double> sum(0, 0, 0);
    for (const cv::Point3f& p : points)
        sum += cv::Point3_<double>(p);
    return sum * (1.0 / static_cast<double>(points.size()));
}

std::vector<cv::Point3f> centred(const std::vector<cv::Point3f>& points, const cv::Point3_<double>& centre)
{
    std::vector<cv::Point3f> result(points.size());
    for (size_t i = 0; i < points.size(); ++i)
        result[i] = cv::Point3f(cv::Point3_<double>(points[i]) - centre);
    return result;
}

double distanceSum(const std::vector<cv::Point3f>& points, const cv::Point3f& y)
{
    double sum = 0;
    for (const cv::Point3f& p : points)
        sum += cv::norm(cv::Point3_<double>(p) - cv::Point3_<double>(y));
    return sum;
}

/// The input point with the smallest sum of distances to all points; the first of equal ones.
size_t findMedoid(const std::vector<cv::Point3f>& points, float& bestSum)
{
    size_t best = 0;
    bestSum = std::numeric_limits<float>::max();
    for (size_t i = 0; i < points.size(); ++i) {
        const double sum = distanceSum(points, points[i]);
        if (sum < bestSum) {
            bestSum = static_cast<float>(sum);
            best = i;
        }
    }
    return best;
}

/// The normal-equation solve of the similarity or affine fit, products in single precision and sums in double.
void getRTMatrix(const cv::Point2f* a, const cv::Point2f* b, int count, cv::Mat& M, bool fullAffine)
{
    // The full affine branch solves straight into M through a reshaped header, which works only on
    // continuous storage.
    CV_Assert(M.isContinuous());
    if (fullAffine) {
        double sa[6][6] = {}, sb[6] = {};
        // A and B are headers over sa and sb, so the sums written into the arrays below are what
        // the solver reads.
        cv::Mat A(6, 6, CV_64F, &sa[0][0]), B(6, 1, CV_64F, sb);
        cv::Mat MM = M.reshape(1, 6);
        for (int i = 0; i < count; ++i) {
            sa[0][0] += a[i].x * a[i].x;
            sa[0][1] += a[i].y * a[i].x;
            sa[0][2] += a[i].x;
            sa[1][1] += a[i].y * a[i].y;
            sa[1][2] += a[i].y;
            sb[0] += a[i].x * b[i].x;
            sb[1] += a[i].y * b[i].x;
            sb[2] += b[i].x;
            sb[3] += a[i].x * b[i].y;
            sb[4] += a[i].y * b[i].y;
            sb[5] += b[i].y;
        }
        // Both output coordinates depend on the input in the same way, so the 3x3 block of sums
        // appears twice on the diagonal. Only part of it is accumulated; the rest is mirrored
        // because DECOMP_EIG needs a symmetric matrix.
        sa[3][4] = sa[4][3] = sa[1][0] = sa[0][1];
        sa[3][5] = sa[5][3] = sa[2][0] = sa[0][2];
        sa[4][5] = sa[5][4] = sa[2][1] = sa[1][2];
        sa[3][3] = sa[0][0];
        sa[4][4] = sa[1][1];
        sa[5][5] = sa[2][2] = count;
        cv::solve(A, B, MM, cv::DECOMP_EIG);
    } else {
        // The unknowns are m = (p, q, tx, ty) with x' = p*x - q*y + tx and y' = q*x + p*y + ty,
        // which allows rotation, uniform scale and shift. Mapping (0,0) to (1,0) and (1,0) to
        // (1,2) gives m = (0, 2, 1, 0), a quarter turn with scale 2 and a shift of 1 in x.
        double sa[4][4] = {}, sb[4] = {}, m[4];
        cv::Mat A(4, 4, CV_64F, &sa[0][0]), B(4, 1, CV_64F, sb), MM(4, 1, CV_64F, m);
        for (int i = 0; i < count; ++i) {
            sa[0][0] += a[i].x * a[i].x + a[i].y * a[i].y;
            sa[0][2] += a[i].x;
            sa[0][3] += a[i].y;
            sb[0] += a[i].x * b[i].x + a[i].y * b[i].y;
            sb[1] += a[i].x * b[i].y - a[i].y * b[i].x;
            sb[2] += b[i].x;
            sb[3] += b[i].y;
        }
        sa[1][1] = sa[0][0];
        sa[2][1] = sa[1][2] = -sa[0][3];
        sa[3][1] = sa[1][3] = sa[2][0] = sa[0][2];
        sa[2][2] = sa[3][3] = count;
        sa[3][0] = sa[0][3];
        cv::solve(A, B, MM, cv::DECOMP_EIG);
        double* om = M.ptr<double>();
        om[0] = om[4] = m[0];
        om[1] = -m[1];
        om[3] = m[1];
        om[2] = m[2];
        om[5] = m[3];
    }
}

/// Any unit vector perpendicular to `v`.
cv::Point3f perpendicularTo(const cv::Point3f& v)
{
    // Takes the coordinate axis with the smallest component in v, which keeps the cross product
    // well away from zero. For (0, 0, 2) the x axis is chosen and the result is (0, 1, 0). v
    // itself must not be zero.
    const cv::Point3f candidate = std::abs(v.x) <= std::abs(v.y) && std::abs(v.x) <= std::abs(v.z)
                                      ? cv::Point3f(1, 0, 0)
                                  : std::abs(v.y) <= std::abs(v.z) ? cv::Point3f(0, 1, 0)
                                                                   : cv::Point3f(0, 0, 1);
    const cv::Point3f axis = v.cross(candidate);
    return axis * static_cast<float>(1.0 / cv::norm(axis));
}

double medianReprojectionError(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& projections,
                               const PinholeCamera& camera, const PoseRT& pose)
{
    std::vector<cv::Point2f> reprojected;
    camera.projectPoints(points, pose, reprojected);
    std::vector<double> errors(points.size());
    for (size_t i = 0; i < points.size(); ++i)
        errors[i] = cv::norm(reprojected[i] - projections[i]);
    // A partial sort is enough for the middle element; an even count gives the upper of the two
    // middle errors. There must be at least one point, which findPose ensures by calling
    // isPoseBehindCamera first.
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    return errors[errors.size() / 2];
}

} // namespace

// Returns the R that best maps points_1 onto points_2 in the least-squares sense. Nothing is
// centred here, so a caller whose sets differ by a shift has to subtract the centroids first.
cv::Mat estimateRotation(const std::vector<cv::Point3f>& points_1, const std::vector<cv::Point3f>& points_2)
{
    CV_Assert(points_1.size() == points_2.size());
    CV_Assert(!points_1.empty());
    const cv::Mat pointsMat_1 = cv::Mat(points_1).reshape(1);
    const cv::Mat pointsMat_2 = cv::Mat(points_2).reshape(1);
    CV_Assert(pointsMat_1.cols == dim && pointsMat_2.cols == dim);
    cv::Mat H;
    // Points are rows here, so this product is the 3x3 sum of outer products of corresponding
    // points.
    cv::Mat(pointsMat_1.t() * pointsMat_2).convertTo(H, CV_64F);
    cv::Mat w, u, vt;
    cv::SVD::compute(H, w, u, vt, cv::SVD::MODIFY_A | cv::SVD::FULL_UV);
    CV_Assert(u.rows == dim && u.cols == dim);
    CV_Assert(vt.rows == dim && vt.cols == dim);
    CV_Assert(isRotationMatrixOrthogonal(u));
    CV_Assert(isRotationMatrixOrthogonal(vt));
    cv::Mat v = vt.t();
    cv::Mat R = v * u.t();
    // A negative determinant means that the best orthogonal matrix is a reflection. Singular
    // values come in descending order, so flipping the last column of v gives a proper rotation at
    // the least cost to the fit.
    if (cv::determinant(R) < 0) {
        v.col(dim - 1) *= -1;
        R = v * u.t();
    }
    CV_Assert(isRotationMatrixOrthogonal(R));
    return R;
}

void estimatePose(const std::vector<cv::Point3f>& srcPoints, const std::vector<cv::Point3f>& dstPoints, PoseRT& pose,
                  double* errorBefore, double* errorAfter)
{
    CV_Assert(!srcPoints.empty());
    CV_Assert(!dstPoints.empty());
    const cv::Point3_<double> srcCentre = centroid(srcPoints);
    const cv::Point3_<double> dstCentre = centroid(dstPoints);
    // estimateRotation also asserts that both sets have the same size, on which the error loop
    // below relies.
    const cv::Mat R = estimateRotation(centred(srcPoints, srcCentre), centred(dstPoints, dstCentre));
    // The translation takes the rotated source centroid onto the destination centroid.
    const cv::Mat t = cv::Mat(cv::Vec3d(dstCentre.x, dstCentre.y, dstCentre.z)) -
                      R * cv::Mat(cv::Vec3d(srcCentre.x, srcCentre.y, srcCentre.z));
    pose = PoseRT(R, t);
    // Both error outputs are optional. Each is a mean distance between corresponding points, taken
    // before or after applying the pose, and the extra pass is skipped if neither is wanted.
    if (errorBefore == nullptr && errorAfter == nullptr)
        return;
    std::vector<cv::Point3f> moved;
    project3dPoints(srcPoints, pose, moved);
    double before = 0, after = 0;
    for (size_t i = 0; i < srcPoints.size(); ++i) {
        before += cv::norm(srcPoints[i] - dstPoints[i]);
        after += cv::norm(moved[i] - dstPoints[i]);
    }
    const double n = static_cast<double>(srcPoints.size());
    if (errorBefore)
        *errorBefore = before / n;
    if (errorAfter)
        *errorAfter = after / n;
}

cv::Mat estimateAffineTransform(cv::InputArray src, cv::InputArray dst, bool fullAffine)
{
    cv::Mat M(2, 3, CV_64F);
    const cv::Mat srcPointsMat = src.getMat(), dstPointsMat = dst.getMat();
    CHECK_EQ(srcPointsMat.depth(), CV_32F);
    CHECK_EQ(dstPointsMat.depth(), CV_32F);
    // Counts coordinates and halves them, so five points may come as five two-channel elements or
    // as a 5x2 single-channel matrix.
    const int srcNumberOfPoints = static_cast<int>(srcPointsMat.total()) * srcPointsMat.channels() / 2;
    const int dstNumberOfPoints = static_cast<int>(dstPointsMat.total()) * dstPointsMat.channels() / 2;
    CHECK_EQ(srcNumberOfPoints, dstNumberOfPoints);
    // The data is read below as one flat array of cv::Point2f, which row padding would break.
    CHECK(srcPointsMat.isContinuous() && dstPointsMat.isContinuous());
    getRTMatrix(srcPointsMat.ptr<cv::Point2f>(), dstPointsMat.ptr<cv::Point2f>(), srcNumberOfPoints, M, fullAffine);
    return M;
}

PoseRT getPoseFromCorrespondingVectors(cv::Point3f from, cv::Point3f to)
{
    PoseRT pose;
    if (from == to) {
        pose.setRvec(0, 0, 0);
        return pose;
    }
    // Rounding can push the quotient slightly past 1 or -1, where std::acos returns NaN. The
    // lengths cancel out, so only directions matter.
    const double cosine = std::clamp(from.dot(to) / (cv::norm(to) * cv::norm(from)), -1.0, 1.0);
    const double angle = std::acos(cosine);
    cv::Point3f axis = from.cross(to);
    const double axisLength = cv::norm(axis);
    // The cross product vanishes for parallel and opposite directions: no turn, or a half turn about any axis
    // perpendicular to the directions.
    if (!(axisLength > 0)) {
        // The length test keeps a zero `from` away from perpendicularTo, which would divide by a
        // zero length.
        if (cosine > 0 || !(cv::norm(from) > 0))
            return pose;
        axis = perpendicularTo(from);
    } else {
        axis *= static_cast<float>(1.0 / axisLength);
    }
    // Axis times angle: from (1, 0, 0) to (0, 2, 0) the unit axis is (0, 0, 1) and the angle pi /
    // 2, giving (0, 0, 1.571).
    const cv::Point3f rotation = axis * static_cast<float>(angle);
    pose.setRvec(cv::Mat(cv::Vec3d(rotation.x, rotation.y, rotation.z)));
    return pose;
}

// Minimises the sum of distances by repeated averaging with weights 1 / distance, starting at the
// best input point. An empty input gives NaN coordinates, which the caller has to test for.
cv::Point3f computeGeometricMedian(const std::vector<cv::Point3f>& points, int maxIterations, float tolerance)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (points.empty())
        return {nan, nan, nan};
    if (points.size() == 1)
        return points[0];
    // Every point on the segment between two points has the same sum, so the midpoint is as good
    // as any.
    if (points.size() == 2)
        return (points[0] + points[1]) * 0.5f;

    float medoidSum;
    const cv::Point3f medoid = points[findMedoid(points, medoidSum)];
    cv::Point3_<double> y(medoid);
    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        cv::Point3_<double> pull(0, 0, 0), weighted(0, 0, 0);
        double inverseSum = 0;
        int coincident = 0;
        for (const cv::Point3f& p : points) {
            const cv::Point3_<double> difference = cv::Point3_<double>(p) - y;
            const double d = cv::norm(difference);
            // Points at the current estimate would get an infinite weight, so they are counted
            // apart. This happens in the first iteration, since the start is an input point.
            if (d < coincidenceDistance) {
                ++coincident;
                continue;
            }
            pull += difference * (1 / d);
            weighted += cv::Point3_<double>(p) * (1 / d);
            inverseSum += 1 / d;
        }
        // If every point coincides with y the weights sum to zero; the floor avoids that division.
        const cv::Point3_<double> T =
            inverseSum > inverseWeightFloor ? weighted * (1 / inverseSum) : cv::Point3_<double>(0, 0, 0);
        const double pullLength = cv::norm(pull);
        // pull adds up unit vectors towards the points and vanishes at an optimum away from them.
        // A positive tolerance also ends the loop before a zero pull becomes a divisor.
        if (tolerance > pullLength)
            break;
        // r weighs the coincident points against the pull of the others. One coincident point and
        // a pull of 2 give r = 0.5, a step halfway to T; a pull of 0.8 gives r = 1.25, and y stays
        // where it is because that point is already optimal.
        const double r = coincident / pullLength;
        y = y * std::min(1.0, r) + T * std::max(0.0, 1 - r);
    }
    const cv::Point3f median(y);
    const double sum = distanceSum(points, median);
    // Guards against an iteration that ended worse than its start: the best input point is
    // returned instead. The slack absorbs rounding.
    if (sum > medoidSum + medoidSlack) {
        LOG(ERROR) << "geometric median is not optimal: " << sum << " " << medoidSum;
        return medoid;
    }
    return median;
}

bool isPoseBehindCamera(const std::vector<cv::Point3f>& points, const PoseRT& pose)
{
    CHECK(!points.empty());
    std::vector<cv::Point3f> moved;
    project3dPoints(points, pose, moved);
    std::vector<float> depths(moved.size());
    for (size_t i = 0; i < moved.size(); ++i)
        depths[i] = moved[i].z;
    std::nth_element(depths.begin(), depths.begin() + depths.size() / 2, depths.end());
    // Uses the median depth, so a few stray points do not decide: depths of -1, 2 and 3 give 2,
    // which counts as in front.
    return depths[depths.size() / 2] < 0;
}

// On false, pose may still hold a rejected attempt, because each solve writes straight into its
// vectors.
bool findPose(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& projections,
              const PinholeCamera& camera, PoseRT& pose, float maxMedianError)
{
    CHECK_EQ(points.size(), projections.size());
    if (cv::solvePnP(points, projections, camera.cameraMatrix, camera.distCoeffs, pose.rvec, pose.tvec, false,
                     cv::SOLVEPNP_ITERATIVE)) {
        if (!isPoseBehindCamera(points, pose)) {
            const double median = medianReprojectionError(points, projections, camera, pose);
            LOG(INFO) << "Median reprojection error: " << median;
            // maxMedianError is applied to this first solve only; the fallback is accepted on the
            // solver's result and the side of the camera.
            if (median <= maxMedianError)
                return true;
            LOG(ERROR) << "pose found with solvePnP is invalid!";
        } else {
            LOG(WARNING) << "pose found with solvePnP is behind the camera";
        }
    }
    if (!cv::solvePnP(points, projections, camera.cameraMatrix, camera.distCoeffs, pose.rvec, pose.tvec, false,
                      cv::SOLVEPNP_EPNP))
        return false;
    if (isPoseBehindCamera(points, pose))
        LOG(WARNING) << "pose after EPnP is behind the camera";
    // The true flag makes the iterative solver start from the EPnP pose. A pose behind the camera
    // is only logged before this step, since the refinement may still bring it to the front.
    const bool refined = cv::solvePnP(points, projections, camera.cameraMatrix, camera.distCoeffs, pose.rvec, pose.tvec,
                                      true, cv::SOLVEPNP_ITERATIVE);
    if (!isPoseBehindCamera(points, pose))
        return refined;
    LOG(WARNING) << "pose after final solvePnP is behind the camera";
    return false;
}
