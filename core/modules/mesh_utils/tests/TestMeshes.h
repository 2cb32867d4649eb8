#pragma once

// Small procedural meshes shared by the mesh tests and benchmarks.

#include <opencv2/core/types.hpp>

#include <cmath>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace testmeshes {

struct Lists {
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
};

/// A closed latitude-longitude sphere of `segments` x `rings` quads (poles as fans), faces counter-clockwise seen
/// from outside; `radius(theta, phi)` shapes it (theta from the +z pole, phi around z).
template <typename Radius>
Lists sphere(size_t segments, size_t rings, Radius radius)
{
    Lists mesh;
    const double pi = 3.14159265358979323846;
    mesh.vertices.emplace_back(0.f, 0.f, float(radius(0.0, 0.0)));
    for (size_t r = 1; r < rings; ++r)
        for (size_t s = 0; s < segments; ++s) {
            const double theta = pi * double(r) / double(rings), phi = 2 * pi * double(s) / double(segments);
            const double rho = radius(theta, phi);
            mesh.vertices.emplace_back(float(rho * std::sin(theta) * std::cos(phi)),
                                       float(rho * std::sin(theta) * std::sin(phi)), float(rho * std::cos(theta)));
        }
    mesh.vertices.emplace_back(0.f, 0.f, float(-radius(pi, 0.0)));
    const size_t south = mesh.vertices.size() - 1;
    auto at = [&](size_t r, size_t s) { return 1 + (r - 1) * segments + s % segments; };
    for (size_t s = 0; s < segments; ++s)
        mesh.faces.push_back({0, at(1, s), at(1, s + 1)});
    for (size_t r = 1; r + 1 < rings; ++r)
        for (size_t s = 0; s < segments; ++s) {
            mesh.faces.push_back({at(r, s), at(r + 1, s), at(r + 1, s + 1)});
            mesh.faces.push_back({at(r, s), at(r + 1, s + 1), at(r, s + 1)});
        }
    for (size_t s = 0; s < segments; ++s)
        mesh.faces.push_back({south, at(rings - 1, s + 1), at(rings - 1, s)});
    return mesh;
}

inline Lists unitSphere(size_t segments, size_t rings)
{
    return sphere(segments, rings, [](double, double) { return 1.0; });
}

/// A head-sized closed surface (metres, z up) with a chin, a nose and a skull bump; 42,900 faces.
inline Lists head()
{
    return sphere(150, 144, [](double theta, double phi) {
        const double nose = 0.012 * std::exp(-(std::pow(theta - 1.6, 2) + std::pow(phi - 1.57, 2)) / 0.02);
        const double chin = 0.01 * std::exp(-(std::pow(theta - 2.2, 2) + std::pow(phi - 1.57, 2)) / 0.05);
        return 0.09 + 0.01 * std::cos(2 * theta) + nose + chin + 0.002 * std::sin(5 * phi) * std::sin(theta);
    });
}

/// A closed torus of `around` x `across` quads (two triangles each).
inline Lists torus(size_t around, size_t across, float major = 1.f, float minor = 0.3f)
{
    Lists mesh;
    const double pi = 3.14159265358979323846;
    for (size_t i = 0; i < around; ++i)
        for (size_t j = 0; j < across; ++j) {
            const double u = 2 * pi * double(i) / double(around), v = 2 * pi * double(j) / double(across);
            mesh.vertices.emplace_back(float((major + minor * std::cos(v)) * std::cos(u)),
                                       float((major + minor * std::cos(v)) * std::sin(u)), float(minor * std::sin(v)));
        }
    auto at = [&](size_t i, size_t j) { return (i % around) * across + j % across; };
    for (size_t i = 0; i < around; ++i)
        for (size_t j = 0; j < across; ++j) {
            mesh.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            mesh.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    return mesh;
}

/// A flat open grid of n x n quads over [0, 1]^2 at z = `height(x, y)`, counter-clockwise seen from +z.
template <typename Height>
Lists grid(size_t n, Height height)
{
    Lists mesh;
    for (size_t y = 0; y <= n; ++y)
        for (size_t x = 0; x <= n; ++x) {
            const float fx = float(x) / float(n), fy = float(y) / float(n);
            mesh.vertices.emplace_back(fx, fy, float(height(fx, fy)));
        }
    auto at = [&](size_t x, size_t y) { return y * (n + 1) + x; };
    for (size_t y = 0; y < n; ++y)
        for (size_t x = 0; x < n; ++x) {
            mesh.faces.push_back({at(x, y), at(x + 1, y), at(x + 1, y + 1)});
            mesh.faces.push_back({at(x, y), at(x + 1, y + 1), at(x, y + 1)});
        }
    return mesh;
}

/// Directed edge -> number of faces that walk it.
inline std::map<std::pair<size_t, size_t>, int> directedEdges(const std::vector<std::vector<size_t>>& faces)
{
    std::map<std::pair<size_t, size_t>, int> edges;
    for (const auto& face : faces)
        for (size_t k = 0; k < face.size(); ++k)
            ++edges[{face[k], face[(k + 1) % face.size()]}];
    return edges;
}

/// V - E + F over the vertices the faces use.
inline long eulerNumber(const std::vector<std::vector<size_t>>& faces)
{
    std::map<std::pair<size_t, size_t>, int> undirected;
    std::map<size_t, int> used;
    for (const auto& face : faces)
        for (size_t k = 0; k < face.size(); ++k) {
            const size_t a = face[k], b = face[(k + 1) % face.size()];
            ++undirected[{std::min(a, b), std::max(a, b)}];
            used[a] = 1;
        }
    return long(used.size()) - long(undirected.size()) + long(faces.size());
}

} // namespace testmeshes
