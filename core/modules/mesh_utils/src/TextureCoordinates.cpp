/*
 * Duplicates vertices that carry several texture points, and maps positions between a face's
 * texture triangle and its triangle in space. Splitting collects the distinct points per vertex,
 * appends a copy for each beyond the first, then renumbers the face corners. The mapping functions
 * share one solver that expresses an offset from the first corner through the two sides leaving
 * it, and apply the two factors to the other triangle. A degenerate triangle or a NaN input gives
 * NaN coordinates.
 */
#include "mesh_utils/TextureCoordinates.h"

#include "base/Check.h"
#include "core/Mesh.h"

#include <cmath>
#include <limits>

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr float notANumberF = std::numeric_limits<float>::quiet_NaN();

/// The distinct coordinates of a vertex, in order of first appearance.
using Coordinates = std::vector<cv::Point2d>;

// Comparison is exact, so points that differ by rounding count as different. The list size means
// not found, which is also the answer for NaN.
size_t findCoordinate(const Coordinates& list, const cv::Point2d& uv)
{
    for (size_t k = 0; k < list.size(); ++k)
        if (list[k].x == uv.x && list[k].y == uv.y)
            return k;
    return list.size();
}

std::vector<Coordinates> collectCoordinates(size_t verticesCount, const std::vector<std::vector<size_t>>& faces,
                                            const std::vector<std::vector<cv::Point2d>>& uvMapping)
{
    std::vector<Coordinates> distinct(verticesCount);
    for (size_t f = 0; f < faces.size(); ++f)
        for (size_t c = 0; c < faces[f].size(); ++c) {
            Coordinates& list = distinct[faces[f][c]];
            if (findCoordinate(list, uvMapping[f][c]) == list.size())
                list.push_back(uvMapping[f][c]);
        }
    return distinct;
}

/// Points every corner at the copy of its vertex that carries the corner's coordinate.
void renumberCorners(std::vector<std::vector<size_t>>& faces, const std::vector<Coordinates>& distinct,
                     const std::vector<std::vector<size_t>>& copies,
                     const std::vector<std::vector<cv::Point2d>>& uvMapping)
{
    for (size_t f = 0; f < faces.size(); ++f)
        for (size_t c = 0; c < faces[f].size(); ++c) {
            // Each corner is visited once, so vertex is still an original index here; distinct and
            // copies have no entries for appended vertices.
            const size_t vertex = faces[f][c];
            if (distinct[vertex].size() < 2)
                continue;
            const size_t k = findCoordinate(distinct[vertex], uvMapping[f][c]);
            // k is 0 for the original vertex and the list size for a NaN point; both leave the
            // corner as it is.
            if (k > 0 && k < distinct[vertex].size())
                faces[f][c] = copies[vertex][k];
        }
}

} // namespace

void splitVerticesByUvMapping(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                              const std::vector<std::vector<cv::Point2d>>& uvMapping,
                              std::vector<std::vector<cv::Point3f>>* verticesArray, std::vector<size_t>* sourceIndices)
{
    CHECK(faces.size() == uvMapping.size());
    if (verticesArray)
        for (size_t j = 0; j < verticesArray->size(); ++j)
            CHECK((*verticesArray)[j].size() == vertices.size());
    const size_t n = vertices.size();
    if (sourceIndices) {
        sourceIndices->resize(n);
        for (size_t i = 0; i < n; ++i)
            (*sourceIndices)[i] = i;
    }
    const auto distinct = collectCoordinates(n, faces, uvMapping);
    std::vector<std::vector<size_t>> copies(n);
    for (size_t v = 0; v < n; ++v) {
        copies[v].push_back(v);
        // The original vertex serves the first point and copies serve the rest. If, of 4 vertices,
        // only vertex 2 has three points, copies[2] becomes {2, 4, 5} and sourceIndices {0, 1, 2,
        // 3, 2, 2}.
        for (size_t k = 1; k < distinct[v].size(); ++k) {
            copies[v].push_back(vertices.size());
            vertices.push_back(vertices[v]);
            if (sourceIndices)
                sourceIndices->push_back(v);
            if (verticesArray)
                for (auto& array : *verticesArray)
                    array.push_back(array[v]);
        }
    }
    renumberCorners(faces, distinct, copies, uvMapping);
}

// Works on flat arrays: three floats per vertex, in verticesArray too, and six texture floats per
// triangle, so corner 1 of face 2 is read from positions 14 and 15. The returned lists hold, per
// original vertex, its own index followed by those of its copies.
std::vector<std::vector<size_t>> splitVerticesByUvMapping(std::vector<float>& vertices,
                                                          std::vector<std::vector<size_t>>& faces,
                                                          const std::vector<float>& uvMapping,
                                                          std::vector<std::vector<float>>* verticesArray)
{
    std::vector<std::vector<cv::Point2d>> corners(faces.size());
    for (size_t i = 0; i < faces.size(); ++i) {
        CHECK(faces[i].size() == 3);
        for (size_t j = 0; j < 3; ++j)
            corners[i].emplace_back(uvMapping[6 * i + 2 * j], uvMapping[6 * i + 2 * j + 1]);
    }
    const size_t n = vertices.size() / 3;
    const auto distinct = collectCoordinates(n, faces, corners);
    std::vector<std::vector<size_t>> copies(n);
    for (size_t v = 0; v < n; ++v) {
        copies[v].push_back(v);
        for (size_t k = 1; k < distinct[v].size(); ++k) {
            copies[v].push_back(vertices.size() / 3);
            for (int c = 0; c < 3; ++c)
                vertices.push_back(vertices[3 * v + c]);
            if (verticesArray)
                for (auto& array : *verticesArray)
                    for (int c = 0; c < 3; ++c)
                        array.push_back(array[3 * v + c]);
        }
    }
    renumberCorners(faces, distinct, copies, corners);
    return copies;
}

// Returns the s and t for which s * e1 + t * e2 comes closest to offset, so an offset out of the
// triangle's plane is projected onto it. For e1 (2,0,0), e2 (0,4,0) and offset (1,1,0), a is 4, b
// 0, c 16 and det 64, giving s 0.5 and t 0.25.
std::optional<cv::Vec2f> solveBarycentric(const cv::Vec3f& e1, const cv::Vec3f& e2, const cv::Vec3f& offset)
{
    // Entries in single precision, the 2 x 2 solve by Cramer's rule in double.
    const float a = e1.dot(e1), b = e1.dot(e2), c = e2.dot(e2);
    const float r1 = e1.dot(offset), r2 = e2.dot(offset);
    const double det = double(a) * c - double(b) * b;
    // A triangle whose sides are parallel to within float rounding counts as degenerate.
    constexpr double collinear = 1e-10;
    // det over a * c is the squared sine of the angle between the sides, so the limit does not
    // depend on the triangle's size. The negated comparison also sends NaN and zero-length sides
    // into this branch.
    if (!(std::abs(det) > collinear * double(a) * c)) {
        cv::Matx22f matrix(a, b, b, c);
        cv::Matx21f rhs(r1, r2);
        LOG(ERROR) << "Wrong system: " << cv::Mat(matrix) << " " << cv::Mat(rhs);
        return std::nullopt;
    }
    return cv::Vec2f(float((double(r1) * c - double(b) * r2) / det), float((double(a) * r2 - double(b) * r1) / det));
}

// The pixel is not tested against the triangle: outside it the factors leave the range 0 to 1 and
// the result is extrapolated in the face's plane.
cv::Point3f pixel2point(const vendrill::Mesh& mesh, const size_t& faceIndex, const cv::Point2d& pixel)
{
    const auto& uv = mesh.parametrization.uvMapping;
    const cv::Point3f invalid(notANumberF, notANumberF, notANumberF);
    if (faceIndex >= mesh.faces.size() || faceIndex >= uv.size() || std::isnan(pixel.x) || std::isnan(pixel.y))
        return invalid;
    const auto& t = uv[faceIndex];
    const cv::Vec3f e1(float(t[1].x - t[0].x), float(t[1].y - t[0].y), 0);
    const cv::Vec3f e2(float(t[2].x - t[0].x), float(t[2].y - t[0].y), 0);
    const cv::Vec3f offset(float(pixel.x - t[0].x), float(pixel.y - t[0].y), 0);
    const auto st = solveBarycentric(e1, e2, offset);
    if (!st)
        return invalid;
    const auto& face = mesh.faces[faceIndex];
    const cv::Point3f& v0 = mesh.vertices[face[0]];
    return v0 + (*st)[0] * (mesh.vertices[face[1]] - v0) + (*st)[1] * (mesh.vertices[face[2]] - v0);
}

cv::Point2d point2pixel(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                        const std::vector<std::vector<cv::Point2d>>& uvMapping, const size_t& faceIndex,
                        const cv::Point3f& point)
{
    const cv::Point2d invalid(notANumber, notANumber);
    if (faceIndex >= faces.size() || faceIndex >= uvMapping.size() || std::isnan(point.x) || std::isnan(point.y) ||
        std::isnan(point.z))
        return invalid;
    const auto& face = faces[faceIndex];
    // The sides are taken in space and the factors applied in texture space, the reverse of
    // pixel2point. A point off the face's plane maps like its projection.
    const cv::Vec3f v0(vertices[face[0]]);
    const auto st =
        solveBarycentric(cv::Vec3f(vertices[face[1]]) - v0, cv::Vec3f(vertices[face[2]]) - v0, cv::Vec3f(point) - v0);
    if (!st)
        return invalid;
    const auto& t = uvMapping[faceIndex];
    const double s = (*st)[0], r = (*st)[1];
    return t[0] + s * (t[1] - t[0]) + r * (t[2] - t[0]);
}

cv::Point2d point2pixel(const vendrill::Mesh& mesh, const size_t& faceIndex, const cv::Point3f& point)
{
    return point2pixel(mesh.vertices, mesh.faces, mesh.parametrization.uvMapping, faceIndex, point);
}

// Both lists need at least three corners. From (0,0), (2,0), (0,2) to (10,10), (14,10), (10,14),
// pixel (1,0.5) has the factors 0.5 and 0.25 and lands on (12,11).
cv::Point2d pixel2pixel(const std::vector<cv::Point2d>& fromCorners, const std::vector<cv::Point2d>& toCorners,
                        const cv::Point2d& pixel)
{
    if (std::isnan(pixel.x) || std::isnan(pixel.y))
        return {notANumber, notANumber};
    const cv::Vec3f e1(float(fromCorners[1].x - fromCorners[0].x), float(fromCorners[1].y - fromCorners[0].y), 0);
    const cv::Vec3f e2(float(fromCorners[2].x - fromCorners[0].x), float(fromCorners[2].y - fromCorners[0].y), 0);
    const cv::Vec3f offset(float(pixel.x - fromCorners[0].x), float(pixel.y - fromCorners[0].y), 0);
    const auto st = solveBarycentric(e1, e2, offset);
    if (!st)
        return {notANumber, notANumber};
    const double s = (*st)[0], r = (*st)[1];
    return toCorners[0] + s * (toCorners[1] - toCorners[0]) + r * (toCorners[2] - toCorners[0]);
}
