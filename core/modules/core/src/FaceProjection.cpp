/*
 * Relates a single face to points and pixels, in two independent functions without shared state.
 * One expresses a 3D point as weights of the triangle's corners and rejects a point too far from
 * its plane. The other rasterizes a projected face into a mask cropped to its bounding box.
 */
#include "base/Check.h"
#include "core/MeshMeasures.h"
#include "utils/meshLists.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <sstream>

namespace vendrill {
namespace {

constexpr double planeDistanceLimit = 0.1;
// Lower bound for the divisor of the perimeter ratio, so a face that collapses to a line or a
// pixel still gives a finite value.
constexpr double smallestArea = 0.1;
constexpr size_t dim = 3;

std::string text(const cv::Point3_<double>& p)
{
    std::ostringstream out;
    out << "[" << p.x << ", " << p.y << ", " << p.z << "]";
    return out.str();
}

} // namespace

cv::Point3f findBarycentricCoordinates(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face,
                                       const cv::Point3f& p)
{
    CHECK_EQ(face.size(), dim);
    const cv::Point3f &p0 = vertices.at(face[0]), &p1 = vertices.at(face[1]), &p2 = vertices.at(face[2]);
    // With the third weight fixed as 1 - alpha - beta, the problem becomes b = alpha * e0 + beta *
    // e1: three equations for two unknowns, solved by least squares. For corners (1, 0, 0), (0, 1,
    // 0), (0, 0, 0) and p (0.25, 0.25, 0) the weights are 0.25, 0.25 and 0.5.
    const cv::Point3f e0 = p0 - p2, e1 = p1 - p2, b = p - p2;
    const cv::Mat A = (cv::Mat_<float>(3, 2) << e0.x, e1.x, e0.y, e1.y, e0.z, e1.z);
    const cv::Mat rhs = (cv::Mat_<float>(3, 1) << b.x, b.y, b.z);
    cv::Mat sol;
    cv::solve(A, rhs, sol, cv::DECOMP_SVD);
    CV_Assert(sol.type() == CV_32FC1);
    const float alpha = sol.at<float>(0), beta = sol.at<float>(1);
    const float gamma = static_cast<float>(1.0 - alpha - beta);
    cv::Point3_<double> q(0, 0, 0);
    q += cv::Point3_<double>(alpha * p0);
    q += cv::Point3_<double>(beta * p1);
    q += cv::Point3_<double>(gamma * p2);
    // Least squares returns weights for an off-plane point too, so the point is rebuilt from them
    // and compared with p. A point in the plane but outside the triangle passes, with a negative
    // weight.
    const double distance = cv::norm(q - cv::Point3_<double>(p));
    if (distance > planeDistanceLimit) {
        const cv::Point3f n = computeFaceNormal(vertices, face);
        const cv::Point3_<double> unit = cv::Point3_<double>(n) * (1 / cv::norm(cv::Point3_<double>(n)));
        const cv::Point3_<double> toPoint(p - p0);
        const cv::Vec4f plane = face2plane(vertices, face);
        LOG(INFO) << "face normal: " << text(n);
        LOG(INFO) << "does belong to the plane (angle): "
                  << std::acos(toPoint.dot(unit) / cv::norm(toPoint)) * 180 / CV_PI;
        LOG(INFO) << "does belong to the plane (distance): "
                  << plane[0] * p.x + plane[1] * p.y + plane[2] * p.z + plane[3];
        LOG(INFO) << "face area: " << 0.5 * cv::norm((p1 - p0).cross(p2 - p0));
        LOG(INFO) << "barycentric coordinates:";
        LOG(INFO) << text(p0) << " " << text(p1) << " " << text(p2);
        LOG(INFO) << text(p);
        LOG(INFO) << text(q);
        LOG(INFO) << text(cv::Point3f(alpha, beta, gamma));
        // Reached only after the diagnostics are logged; CV_Assert(false) then throws.
        CV_Assert(false);
    }
    return {alpha, beta, gamma};
}

void computeFaceProjectionMask(const std::vector<size_t>& face, const std::vector<cv::Point2f>& positions,
                               cv::Mat& mask, cv::Point& topLeft, double* perimeterRatio)
{
    CHECK(!face.empty());
    std::vector<cv::Point> polygon;
    polygon.reserve(face.size());
    for (size_t v : face) {
        CHECK_LT(v, positions.size());
        polygon.push_back(cv::Point(cvRound(positions[v].x), cvRound(positions[v].y)));
    }
    // The box includes both end pixels: corners (10, 20), (14, 20), (10, 23) give a mask 5 wide
    // and 4 high with topLeft (10, 20).
    const cv::Rect rect = cv::boundingRect(polygon);
    if (mask.dims != 2 || mask.rows != rect.height || mask.cols != rect.width || mask.type() != CV_8UC1 ||
        mask.data == nullptr)
        mask.create(rect.height, rect.width, CV_8UC1);
    mask.setTo(0);
    topLeft = rect.tl();
    // Shifts the corners into mask coordinates. topLeft has to be taken first, as it is what leads
    // back to image coordinates.
    for (cv::Point& p : polygon)
        p -= topLeft;
    cv::fillConvexPoly(mask, polygon, cv::Scalar(255), cv::LINE_8, 0);
    // For the corners (10, 20), (14, 20), (10, 23) the perimeter is 12 and the area 6, so the
    // ratio is 2.
    if (perimeterRatio)
        *perimeterRatio = cv::arcLength(polygon, true) / std::max(cv::contourArea(polygon, false), smallestArea);
}

} // namespace vendrill
