#pragma once
#include <opencv2/core.hpp>
#include <vector>

// Contours are closed (the last point joins the first), in image pixels. Landmarks follow the 68-point layout:
// outer lip 48-59, inner lip 60-67, eyes 36-41 and 42-47.

/// Replaces the N points by n * N points of the interpolating periodic spline of degree 2r - 1 through them:
/// point k * n of the result is input point k. Throws for fewer than two points, r < 1 or n < 2.
void interpolateContour(std::vector<cv::Point2f>& points, int r, int n);
void interpolateContour(std::vector<cv::Point3f>& points, int r, int n);

/// Fills the polygon of the rounded points (halves to even) with the colour.
void fillContour(const std::vector<cv::Point2f>& contour, const cv::Scalar& colour, cv::Mat& mask);

/// The contour scaled by `scale` about its bounding box, keeping the box centre to within a pixel.
void scaleContour(const std::vector<cv::Point2f>& contour, std::vector<cv::Point2f>& scaled, float scale);

/// Every point moved by `offset`.
void contourOffset(const std::vector<cv::Point2f>& contour, std::vector<cv::Point2f>& moved, const cv::Point2f& offset);

/// Paints the lips 255 and the mouth opening 127. Throws for fewer than 68 landmarks.
void fillLipsMask(cv::Mat& mask, const std::vector<cv::Point2f>& landmarks);

/// Paints 255 in a ring around each eye (the eye outline doubled about its box) and 0 inside the eyes.
/// Throws for fewer than 68 landmarks.
void fillEyesMask(cv::Mat& mask, const std::vector<cv::Point2f>& landmarks);
