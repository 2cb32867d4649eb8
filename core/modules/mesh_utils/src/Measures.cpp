/*
 * Geometric helpers over plain vertex and face lists: volume, bounding size, a height for a cut, a
 * ray against one triangle, and the joining of two textured meshes. The functions share no state
 * and can be called in any order. Joining is the only one that changes meshes: it puts both
 * textures on one canvas, rewrites the UVs to match, adds the second mesh to the first and can
 * then merge close vertices.
 */
#include "mesh_utils/Measures.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "core/MeshMeasures.h"
#include "mesh_utils/Topology.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

float calcVolume(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces)
{
    cv::Point3f centre;
    float volume = 0;
    vendrill::calcCenterOfMass(vertices, faces, centre, &volume);
    return volume;
}

void findModelSize(const std::vector<cv::Point3f>& vertices, cv::Point3f& modelSize)
{
    if (vertices.empty()) {
        modelSize = cv::Point3f(0, 0, 0);
        return;
    }
    cv::Point3f low = vertices.front(), high = vertices.front();
    for (const auto& p : vertices) {
        low = cv::Point3f(std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z));
        high = cv::Point3f(std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z));
    }
    modelSize = high - low;
}

// Returns the middle of the widest vertex-free range of heights within [minZ, maxZ]. For 0 to 10
// with heights 1, 2, 7 and 9, the widest gap runs from 2 to 7 and the cut falls at 4.5. With no
// vertex in the range, the whole range is the gap.
float findBestCutZ(const std::vector<cv::Point3f>& vertices, float minZ, float maxZ)
{
    std::vector<float> heights;
    for (const auto& p : vertices)
        if (p.z >= minZ && p.z <= maxZ)
            heights.push_back(p.z);
    if (heights.empty())
        return (minZ + maxZ) / 2;
    std::sort(heights.begin(), heights.end());
    float bestLower = minZ, bestUpper = heights.front();
    auto consider = [&](float lower, float upper) {
        // The strict comparison keeps the first of equal gaps, so the order of the calls breaks
        // ties: bottom, top, then the inner gaps upwards.
        if (upper - lower > bestUpper - bestLower) {
            bestLower = lower;
            bestUpper = upper;
        }
    };
    consider(heights.back(), maxZ);
    for (size_t i = 1; i < heights.size(); ++i)
        consider(heights[i - 1], heights[i]);
    return (bestLower + bestUpper) * 0.5f;
}

bool rayIntersectsFace(const std::vector<cv::Point3f>& vertices, const cv::Point3f& rayOrigin,
                       const cv::Point3f& rayDirection, const std::vector<size_t>& face, cv::Point3f* intersection)
{
    constexpr double minSide = 1e-8;
    constexpr float tolerance = 1e-8f;
    const cv::Point3f& p0 = vertices[face[0]];
    const cv::Point3f& p1 = vertices[face[1]];
    const cv::Point3f& p2 = vertices[face[2]];
    auto length = [](const cv::Point3f& d) {
        return std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
    };
    if (length(p0 - p1) < minSide || length(p1 - p2) < minSide || length(p0 - p2) < minSide)
        return false;
    const cv::Vec4f plane = vendrill::face2plane(vertices, face);
    if (std::isnan(plane.dot(plane)))
        return false;
    const cv::Point3f n(plane[0], plane[1], plane[2]);
    const float denominator = n.dot(rayDirection);
    if (std::abs(denominator) < tolerance)
        return false;
    // This t counts in lengths of rayDirection, which need not be a unit vector.
    const float t = (-plane[3] - n.dot(rayOrigin)) / denominator;
    if (t < 0)
        return false;
    const cv::Point3f p = rayOrigin + t * rayDirection;
    const cv::Point3f* corners[3] = {&p0, &p1, &p2};
    // A point inside lies on the inner side of all three edges, which needs n to follow the
    // winding of the corners. The small negative bound lets a point on an edge count as a hit.
    for (int k = 0; k < 3; ++k) {
        const cv::Point3f& a = *corners[k];
        const cv::Point3f& b = *corners[(k + 1) % 3];
        if (n.dot((b - a).cross(p - a)) < -tolerance)
            return false;
    }
    if (intersection)
        *intersection = p;
    return true;
}

// The second mesh is changed as well: its texture may be converted and its UVs are rewritten in
// place.
void mergeMeshes(vendrill::Mesh& mesh, vendrill::Mesh& other, bool normalizedUv, bool mergeVertices)
{
    // The copies below need four channels: copyTo into a region of another type would allocate a
    // new buffer and leave the canvas untouched.
    for (cv::Mat* texture : {&mesh.parametrization.texture, &other.parametrization.texture})
        if (texture->type() == CV_8UC3)
            cv::cvtColor(*texture, *texture, cv::COLOR_BGR2BGRA);
    const cv::Mat& first = mesh.parametrization.texture;
    const cv::Mat& second = other.parametrization.texture;
    const int w1 = first.cols, h1 = first.rows, w2 = second.cols, h2 = second.rows;
    const int width = w1 + w2, height = std::max(h1, h2);

    // With textures of 100x50 and 300x200 the canvas is 400x200, so a normalized (1, 1) of the
    // first mesh becomes (0.25, 0.25) and (0, 0) of the second becomes (0.25, 0). UVs in pixels
    // need only the shift by w1.
    if (normalizedUv) {
        const float sx1 = float(w1) / float(width), sy1 = float(h1) / float(height);
        const float sx2 = float(w2) / float(width), sy2 = float(h2) / float(height);
        const float offset = float(w1) / float(width);
        for (auto& corners : mesh.parametrization.uvMapping)
            for (auto& uv : corners)
                uv = cv::Point2d(uv.x * sx1, uv.y * sy1);
        for (auto& corners : other.parametrization.uvMapping)
            for (auto& uv : corners)
                uv = cv::Point2d(uv.x * sx2 + offset, uv.y * sy2);
    } else {
        for (auto& corners : other.parametrization.uvMapping)
            for (auto& uv : corners)
                uv.x += w1;
    }
    cv::Mat combined(height, width, CV_8UC4, cv::Scalar::all(0));
    if (!first.empty())
        first.copyTo(combined(cv::Rect(0, 0, w1, h1)));
    if (!second.empty())
        second.copyTo(combined(cv::Rect(w1, 0, w2, h2)));
    mesh.parametrization.texture = combined;
    mesh.addMesh(other);

    if (mergeVertices) {
        mergeCloseVertices(mesh.vertices, mesh.faces);
        std::vector<size_t> kept;
        removeUnreferencedVertices(mesh.vertices, mesh.faces, nullptr, &kept);
        // The list kept is read as old vertex indices: {0, 2, 5} reduces a shape to its entries 0,
        // 2 and 5. Without this the shapes would no longer line up with mesh.vertices.
        for (auto& [name, shape] : mesh.blendshapes) {
            std::vector<cv::Point3f> reordered;
            reordered.reserve(kept.size());
            for (size_t index : kept)
                reordered.push_back(shape[index]);
            shape.swap(reordered);
        }
    }
}
