/*
 * Builds a closed triangle sphere in plain vectors, so a test can get a joined surface of known
 * size without loading a model. For 24 slices and 16 stacks that is 362 vertices and 720 faces.
 */
#pragma once

// Small closed meshes for the head steps' tests.

#include <opencv2/core.hpp>

#include <cmath>
#include <cstddef>
#include <vector>

namespace head_test {

struct TestMesh {
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
};

/// A latitude-longitude sphere with poles: 2 x slices x (stacks - 1) triangles, all joined.
inline TestMesh makeSphere(cv::Point3f centre, float radius, int slices, int stacks)
{
    TestMesh mesh;
    mesh.vertices.push_back(centre + cv::Point3f(0, radius, 0));
    for (int i = 1; i < stacks; ++i) {
        const double polar = CV_PI * i / stacks;
        for (int j = 0; j < slices; ++j) {
            const double azimuth = 2 * CV_PI * j / slices;
            mesh.vertices.push_back(centre + cv::Point3f(float(radius * std::sin(polar) * std::cos(azimuth)),
                                                         float(radius * std::cos(polar)),
                                                         float(radius * std::sin(polar) * std::sin(azimuth))));
        }
    }
    mesh.vertices.push_back(centre + cv::Point3f(0, -radius, 0));
    const size_t bottom = mesh.vertices.size() - 1;
    // Rings run from 1 to stacks - 1 because vertex 0 is the top pole. The modulo closes the seam:
    // with 24 slices ring(2, 24) gives 25, the same vertex as ring(2, 0).
    const auto ring = [&](int i, int j) { return size_t(1 + (i - 1) * slices + (j % slices)); };
    for (int j = 0; j < slices; ++j) {
        // The corner order makes the right-hand normals point outwards, here as in the side and
        // bottom triangles.
        mesh.faces.push_back({0, ring(1, j + 1), ring(1, j)});
        for (int i = 1; i + 1 < stacks; ++i) {
            mesh.faces.push_back({ring(i, j), ring(i, j + 1), ring(i + 1, j)});
            mesh.faces.push_back({ring(i, j + 1), ring(i + 1, j + 1), ring(i + 1, j)});
        }
        mesh.faces.push_back({bottom, ring(stacks - 1, j), ring(stacks - 1, j + 1)});
    }
    return mesh;
}

} // namespace head_test
