/*
 * Builds closed triangle meshes of spheres and computes triangle normals for the fitting tests.
 * makeIcosphere refines an icosahedron and spreads its vertices almost evenly; makeUvSphere lays
 * rings between two poles, which gives a quite different tessellation of the same surface. Both
 * return a Shape by value and keep the vertex order fixed, so callers may pick vertices by index.
 */
#pragma once
// Closed surfaces made in code for the fitting tests. Coordinates are in metres; faces are wound outwards.
#include <opencv2/core/types.hpp>

#include <cmath>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

// A face is three indices into vertices, counter-clockwise when seen from outside.
struct Shape {
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
};

/// An icosahedron split `levels` times onto the sphere: 10 * 4^levels + 2 vertices.
inline Shape makeIcosphere(int levels, float radius)
{
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    std::vector<cv::Point3f> unit = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                                     {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    // The corners start at length sqrt(1 + t * t), about 1.902. Work goes on with radius 1, and
    // the real radius is applied at the end.
    for (cv::Point3f& p : unit)
        p *= 1.0f / std::sqrt(p.dot(p));
    std::vector<std::vector<size_t>> faces = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                              {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                              {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                              {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    for (int level = 0; level < levels; ++level) {
        // A new map for each level, since the edges of the level before have been split and do not
        // come up again.
        std::map<std::pair<size_t, size_t>, size_t> middles;
        const auto middle = [&](size_t a, size_t b) {
            // Sorting the two indices gives an edge the same key from both of its faces, which run
            // along it in opposite directions. Without this the middle would be added twice and
            // the surface would come apart.
            const auto key = std::minmax(a, b);
            // unit.size() is the index the new point is about to get, so a point must be appended
            // whenever the insertion succeeds.
            const auto [found, inserted] = middles.try_emplace(key, unit.size());
            if (inserted) {
                const cv::Point3f m = (unit[a] + unit[b]) * 0.5f;
                unit.push_back(m * (1.0f / std::sqrt(m.dot(m))));
            }
            return found->second;
        };
        std::vector<std::vector<size_t>> split;
        // The three corner triangles and the middle one keep the winding of the face they replace.
        // Each level makes four faces of one: 20, 80, 320.
        for (const std::vector<size_t>& f : faces) {
            const size_t ab = middle(f[0], f[1]);
            const size_t bc = middle(f[1], f[2]);
            const size_t ca = middle(f[2], f[0]);
            split.push_back({f[0], ab, ca});
            split.push_back({f[1], bc, ab});
            split.push_back({f[2], ca, bc});
            split.push_back({ab, bc, ca});
        }
        faces.swap(split);
    }
    Shape shape;
    for (const cv::Point3f& p : unit)
        shape.vertices.push_back(p * radius);
    shape.faces = std::move(faces);
    return shape;
}

/// A latitude-longitude sphere: 2 * slices * (stacks - 1) triangles. The points are worked out with the radius in
/// its own type, float or double.
template <typename Radius>
Shape makeUvSphere(size_t stacks, size_t slices, Radius radius)
{
    Shape shape;
    const double pi = 3.14159265358979323846;
    shape.vertices.emplace_back(0, 0, radius);
    // Rings run from 1 to stacks - 1, as the poles are single vertices. Stacks must be at least 2,
    // and slices at least 3, for a closed surface.
    for (size_t s = 1; s < stacks; ++s) {
        const double theta = pi * double(s) / double(stacks);
        for (size_t l = 0; l < slices; ++l) {
            const double phi = 2 * pi * double(l) / double(slices);
            shape.vertices.emplace_back(float(radius * std::sin(theta) * std::cos(phi)),
                                        float(radius * std::sin(theta) * std::sin(phi)),
                                        float(radius * std::cos(theta)));
        }
    }
    shape.vertices.emplace_back(0, 0, -radius);
    // Index 0 is the north pole, hence the 1. The remainder closes the ring: with 150 slices
    // ring(2, 150) is 151, the same as ring(2, 0).
    const auto ring = [&](size_t s, size_t l) { return 1 + (s - 1) * slices + l % slices; };
    const size_t south = shape.vertices.size() - 1;
    for (size_t l = 0; l < slices; ++l) {
        shape.faces.push_back({0, ring(1, l), ring(1, l + 1)});
        // Runs along the ring the other way round from the north cap, so that these faces point
        // outwards too.
        shape.faces.push_back({south, ring(stacks - 1, l + 1), ring(stacks - 1, l)});
    }
    // Each of the stacks - 2 bands between rings has two triangles per slice. With the two caps
    // this makes 2 * slices * (stacks - 1).
    for (size_t s = 1; s + 1 < stacks; ++s)
        for (size_t l = 0; l < slices; ++l) {
            shape.faces.push_back({ring(s, l), ring(s + 1, l), ring(s + 1, l + 1)});
            shape.faces.push_back({ring(s, l), ring(s + 1, l + 1), ring(s, l + 1)});
        }
    return shape;
}

// Not normalised: the length is twice the triangle's area, and a collapsed triangle gives zero.
// The sign follows the winding, so swapping two indices turns the normal round.
inline cv::Point3f triangleNormal(const std::vector<cv::Point3f>& v, const std::vector<size_t>& f)
{
    return (v[f[1]] - v[f[0]]).cross(v[f[2]] - v[f[0]]);
}
