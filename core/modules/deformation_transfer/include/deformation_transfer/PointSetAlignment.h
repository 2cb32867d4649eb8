#pragma once
// Similarity and affine alignment of corresponding point sets: point i of one set corresponds to point i of the
// other, and a pair with a NaN coordinate on either side takes no part.
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <vector>

/// The root of the summed per-axis population variances.
double getStdDev(const std::vector<cv::Point3f>& points);

/// The scale s and the rigid pose with pose(s * current) close to target. Throws when no pair is left, or when either
/// kept set has no spread or an infinite one, since the scale would then not be finite.
void computePoseAndScale(const std::vector<cv::Point3f>& currentPoints, const std::vector<cv::Point3f>& targetPoints,
                         double& scale, PoseRT& pose);

/// The least-squares affine displacement as a 4 x 3 CV_32F matrix M: p moves to p + (x, y, z, 1) M. A singular
/// system (fewer than four valid pairs, or all on one plane) gives the zero matrix.
void computeTransform(const std::vector<cv::Point3f>& currentPoints, const std::vector<cv::Point3f>& targetPoints,
                      cv::Mat& transform);

/// Moves every point by the affine displacement matrix.
void applyTransform(std::vector<cv::Point3f>& points, const cv::Mat& transform);
/// Moves the cloud and keeps every delta list relative to the moved cloud.
void applyTransform(std::vector<cv::Point3f>& cloud, std::vector<std::vector<cv::Point3f>>& deltaVertices,
                    const cv::Mat& transform);
/// Scales about the origin, then moves by the pose.
void applyTransform(std::vector<cv::Point3f>& points, float scale, const PoseRT& pose);
void applyTransform(const std::vector<cv::Point3f>& source, std::vector<cv::Point3f>& destination, float scale,
                    const PoseRT& pose);
