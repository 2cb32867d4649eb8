#pragma once

// Triangles in the plane are three `cv::Point2d` in any winding; segments and triangles include their boundary.

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include <vector>

/// Whether two triangles overlap; touching counts.
bool triTriOverlapTest2D(const std::vector<cv::Point2d>& P, const std::vector<cv::Point2d>& Q);
/// Whether one side is at least 0.99 times the sum of the other two.
bool checkIsTriangleDegenerative(const std::vector<cv::Point2d>& triangleVertexCoordinates);
/// Whether q lies strictly inside the angle (under 180 degrees) at apex a between the rays to r1 and r2.
bool isPointInsideCone(const cv::Point2d& a, const cv::Point2d& r1, const cv::Point2d& r2, const cv::Point2d& q);
/// Sharing one vertex or one edge without overlapping.
bool areFacesNeighbours(const std::vector<cv::Point2d>& A, const std::vector<cv::Point2d>& B);
/// Overlap that is not mere neighbourhood.
bool doUVTrianglesIntersect(const std::vector<cv::Point2d>& A, const std::vector<cv::Point2d>& B);
/// The unit-normal plane of each listed face; faces whose normal has no length are marked degenerate.
void computePlaneCoeffForTriangles(const std::vector<cv::Point3f>& vertices,
                                   const std::vector<std::vector<size_t>>& faces,
                                   const std::vector<int>& faceNotCulledIndex2initialIndex,
                                   std::vector<bool>& isFaceDegenerate, std::vector<cv::Vec4f>& planeCoefficient);
