#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vendrill {

class Mesh;

/// Fills the face's uv polygon (texture pixels, rounded halves to even) with `colour`; a face with a corner
/// outside the mask is not drawn at all.
void fillFaceMask(const std::vector<cv::Point2d>& uv, cv::Mat& mask, const cv::Scalar& colour);
/// 255 where a face that lies wholly inside the mask covers it.
void computeUvMask(const std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Size& size, cv::Mat& mask);
/// The first rectangle of `size`, row by row, that no face covers (faces leaving the texture count as far as
/// they reach into it).
bool findFreeUvSpace(const Mesh& mesh, const cv::Size& size, cv::Point& topLeft);
/// Paints a free rectangle with the colour and gives the uv of its centre; without free space, the uv of the
/// rectangle closest to the colour, painting nothing.
void findUvSpaceForColor(Mesh& mesh, cv::Point2d& uv, const cv::Size& size, const cv::Vec3b& colour);
/// Gives a sphere mesh the panorama as its texture (its start repeated at the right end) and spherical uv, then
/// turns it: (x, y, z) goes to (x, z, -y).
void textureBackgroundSphere(const cv::Mat& image, Mesh& mesh);

} // namespace vendrill

/// The smallest power of two not below `side`; sides below 3 stay.
int roundTextureSize(int side);
/// The rounded smaller of the two sizes, side by side.
cv::Size getTextureSize(const cv::Size& a, const cv::Size& b);
/// Shrinks the texture (and its uv) to fit powers of two under the limit, keeping its aspect; with `pad` the
/// result is exactly that size, the image at its top-left corner.
void resizeTexture(vendrill::Mesh& mesh, const cv::Size& limit, bool pad);
