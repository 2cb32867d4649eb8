#pragma once

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <optional>
#include <vector>

namespace vendrill {
class Mesh;
}

// Texture coordinates are per face corner, in texture pixels (pixel centres at +0.5).

/// Duplicates every vertex that carries more than one texture coordinate, so that each vertex has one. Copies go to
/// the end, vertex by vertex; the corners with a vertex's first coordinate keep it. `verticesArray` lists follow
/// the vertices; `sourceIndices` receives the original vertex of every vertex.
void splitVerticesByUvMapping(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                              const std::vector<std::vector<cv::Point2d>>& uvMapping,
                              std::vector<std::vector<cv::Point3f>>* verticesArray = nullptr,
                              std::vector<size_t>* sourceIndices = nullptr);

/// The same on flat lists: three floats per vertex, six texture values per triangle. Returns, for each input
/// vertex, its own index followed by those of its copies.
std::vector<std::vector<size_t>> splitVerticesByUvMapping(std::vector<float>& vertices,
                                                          std::vector<std::vector<size_t>>& faces,
                                                          const std::vector<float>& uvMapping,
                                                          std::vector<std::vector<float>>* verticesArray = nullptr);

/// (s, t) with p - c0 = s (c1 - c0) + t (c2 - c0) in the least-squares sense (the orthogonal projection for a 3-D
/// point), from the 2 x 2 normal equations; unclamped, so points outside extrapolate. Empty, with a
/// "Wrong system: " error line, for a degenerate triangle.
std::optional<cv::Vec2f> solveBarycentric(const cv::Vec3f& e1, const cv::Vec3f& e2, const cv::Vec3f& offset);

/// The surface point of a texture pixel inside a face's texture triangle; NaN when the face index or the pixel is
/// invalid or the texture triangle is degenerate.
cv::Point3f pixel2point(const vendrill::Mesh& mesh, const size_t& faceIndex, const cv::Point2d& pixel);
/// The texture pixel of a surface point (projected onto the face's plane); NaN when it cannot be computed.
cv::Point2d point2pixel(const vendrill::Mesh& mesh, const size_t& faceIndex, const cv::Point3f& point);
cv::Point2d point2pixel(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                        const std::vector<std::vector<cv::Point2d>>& uvMapping, const size_t& faceIndex,
                        const cv::Point3f& point);
/// The pixel of the destination triangle with the barycentric coordinates `pixel` has in the source one.
cv::Point2d pixel2pixel(const std::vector<cv::Point2d>& fromCorners, const std::vector<cv::Point2d>& toCorners,
                        const cv::Point2d& pixel);
