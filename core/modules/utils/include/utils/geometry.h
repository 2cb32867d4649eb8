#pragma once

#include <opencv2/core.hpp>

#include <vector>

class PoseRT;

// Rotations are 3 x 3 double matrices or 3 x 1 double rotation vectors (axis times angle in radians), translations
// 3 x 1 double columns. A transform maps p to R p + t; "projecting" points means applying one, with no intrinsics.
// An output point list may be the input list.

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
