#pragma once

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

class PoseRT;

// Rotations are 3 x 3 double matrices or 3 x 1 double rotation vectors (axis times angle in radians), translations
// 3 x 1 double columns. A transform maps p to R p + t; "projecting" points means applying one, with no intrinsics.
// An output point list may be the input list.

/// Whether a point has a NaN coordinate, which marks it as missing.
inline bool hasNaN(const cv::Point3f& p)
{
    return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z);
}

/// The length of a float vector, its squares summed and rooted in double precision.
inline double vectorLength(const cv::Point3f& v)
{
    return std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
}

/// The distance of two points: single-precision differences, their length rounded to single precision.
inline float pointDistance(const cv::Point3f& a, const cv::Point3f& b)
{
    return static_cast<float>(vectorLength(a - b));
}

/// out = [R t; 0 0 0 1] as a 4 x 4 double matrix. R is 3 x 3 (copied untested) or a rotation vector.
void createProjectiveMatrix(const cv::Mat& R, const cv::Mat& t, cv::Mat& out);
/// Splits a 4 x 4 float or double matrix whose rotation block is orthogonal; the last row is not examined.
void getRvecTvec(const cv::Mat& projectiveMatrix, cv::Mat& rvec, cv::Mat& tvec);
/// ||R^T R - I|| < 0.001. Reflections pass; only a shape or type other than 3 x 3 double fails.
bool isRotationMatrixOrthogonal(const cv::Mat& rotationMatrix);
/// out = T1 T2 T1^-1: the motion T2 expressed in the frame that T1 maps into.
void getTransformationMatrix(const cv::Mat& R1, const cv::Mat& t1, const cv::Mat& R2, const cv::Mat& t2, cv::Mat& out);
void getTransformationMatrix(const cv::Mat& T1, const cv::Mat& R2, const cv::Mat& t2, cv::Mat& out);
/// Copies of the top-left 3 x 3 block and of rows 0 to 2 of column 3, depth kept.
void getRotationTranslation(const cv::Mat& projectiveMatrix, cv::Mat& R, cv::Mat& t);

/// Turns the points by the INVERSE of the given rotation: p <- R^T p. Callers pass the negated vector to turn by R.
void rotateVertex(cv::Point3f& vertex, const cv::Mat& rotationVector);
void rotateVertices(std::vector<cv::Point3f>& vertices, const cv::Mat& rotationVector);

void project3dPoints(const std::vector<cv::Point3f>& points, const PoseRT& pose, std::vector<cv::Point3f>& out);
void project3dPoints(const cv::Point3f& point, const PoseRT& pose, cv::Point3f& out);
/// R (scale p) + t.
void project3dPoints(const std::vector<cv::Point3f>& points, float scale, const PoseRT& pose,
                     std::vector<cv::Point3f>& out);
void project3dPoints(cv::Point3f point, float scale, const PoseRT& pose, cv::Point3f& out);
void project3dPoints(const std::vector<cv::Point3f>& points, const cv::Mat& rvec, const cv::Mat& tvec,
                     std::vector<cv::Point3f>& out);
/// out[i] = R points[i] + t in single precision; R 3 x 3 double, tvec 3 x 1 double.
void project3dPointsInternal(const std::vector<cv::Point3f>& points, const cv::Mat& R, const cv::Mat& tvec,
                             std::vector<cv::Point3f>& out);

/// The point through a 4 x 4 matrix, divided by the homogeneous coordinate.
void transformPoint(const cv::Mat& matrix, const cv::Point3_<double>& p, cv::Point3_<double>& out);

class PinholeCamera;

// Estimation from correspondences; point i of one set corresponds to point i of the other.

/// The rotation R minimising sum |R p1 - p2|^2 about the origin (the points are not centred); never a reflection.
cv::Mat estimateRotation(const std::vector<cv::Point3f>& points_1, const std::vector<cv::Point3f>& points_2);
/// The rigid pose mapping the source set onto the destination set (no scale). The optional outputs are the mean
/// distances between corresponding points before and after the pose.
void estimatePose(const std::vector<cv::Point3f>& srcPoints, const std::vector<cv::Point3f>& dstPoints, PoseRT& pose,
                  double* errorBefore = nullptr, double* errorAfter = nullptr);
/// A 2 x 3 double matrix [A | b] mapping the float source points onto the destination points in the least-squares
/// sense: a full affine map, or a similarity [[m0, -m1, m2], [m1, m0, m3]].
cv::Mat estimateAffineTransform(cv::InputArray src, cv::InputArray dst, bool fullAffine);
/// The rotation turning the direction of `from` onto that of `to`: the identity for parallel directions, a half turn
/// about a perpendicular axis for opposite ones.
PoseRT getPoseFromCorrespondingVectors(cv::Point3f from, cv::Point3f to);
/// Weiszfeld's iteration from the medoid; NaN for no points.
cv::Point3f computeGeometricMedian(const std::vector<cv::Point3f>& points, int maxIterations, float tolerance);
/// Whether the median depth of the posed points is negative; needs at least one point.
bool isPoseBehindCamera(const std::vector<cv::Point3f>& points, const PoseRT& pose);
/// A camera pose from 3D-2D correspondences (at least six non-planar points), falling back to EPnP plus refinement
/// when the first solution is behind the camera or its median reprojection error exceeds the limit (pixels).
bool findPose(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& projections,
              const PinholeCamera& camera, PoseRT& pose, float maxMedianError);

// Planes are (a, b, c, d) for a x + b y + c z + d = 0 with a unit normal (a, b, c); positive is the normal's side.

float distFromPointToPlane(const cv::Point3f& point, const cv::Vec4f& plane);
/// (a, b, c), normalised on request; a normal shorter than 1e-6 is logged and left as it is.
cv::Point3f getPlaneNormal(const cv::Vec4f& plane, bool normalize);
/// Two unit vectors spanning the plane of normal `n`, with (e1, e2, n) right-handed.
void getPlanarBasis(cv::Point3f n, cv::Point3f& e1, cv::Point3f& e2);
/// The plane moved together with points mapped by p' = R p + T.
cv::Vec4f transformPlane(const cv::Vec4f& plane, const cv::Mat& R, const cv::Mat& T);
cv::Vec4f transformPlane(const cv::Vec4f& plane, const PoseRT& pose);
/// The common point of three planes; NaN coordinates when their normals are linearly dependent.
cv::Point3f intersectPlanes(const cv::Vec4f& plane_1, const cv::Vec4f& plane_2, const cv::Vec4f& plane_3);
/// The line where two planes meet: a point on it and its direction m1 x m2 (unnormalised). Parallel planes fail.
void intersectPlanes(const cv::Vec4f& plane_1, const cv::Vec4f& plane_2, cv::Point3f& linePoint, cv::Point3f& tangent);
void projectPointsToLine(const std::vector<cv::Point3f>& points, cv::Point3f linePoint, cv::Point3f lineTangentVector,
                         std::vector<cv::Point3f>& out);
void projectPointsToPlane(const std::vector<cv::Point3f>& points, const cv::Vec4f& plane,
                          std::vector<cv::Point3f>& out);
cv::Point3f projectPointsToPlane(cv::Point3f point, const cv::Vec4f& plane);
float calcTriangleArea(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c);
/// (b - a) x (c - a), unnormalised: a, b, c run counter-clockwise seen from the side it points to.
cv::Point3f triangleNormal(const cv::Point3f& a, const cv::Point3f& b, const cv::Point3f& c);
