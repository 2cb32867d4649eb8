/*
 * Checks which faces a viewer looking along +z sees, through per-face counters that the caller
 * sizes and zeroes. The sphere tests facing alone, since it cannot hide itself; the two squares
 * test occlusion and the optional per-vertex cull flags.
 */
#include "mesh_utils/OrthogonalVisibility.h"

#include "TestMeshes.h"

#include <gtest/gtest.h>

namespace {

TEST(OrthogonalVisibility, CountsTheFrontOfASphereOnly)
{
    const auto sphere = testmeshes::unitSphere(24, 16);
    std::vector<uint64_t> seen(sphere.faces.size(), 0);
    computeOrthogonalVisibility(sphere.vertices, sphere.faces, seen);
    // The second call adds to the same counters, so a visible face reaches 2; a call that reset
    // them would leave 1.
    computeOrthogonalVisibility(sphere.vertices, sphere.faces, seen);
    for (size_t f = 0; f < sphere.faces.size(); ++f) {
        const auto& face = sphere.faces[f];
        const cv::Point3f n = (sphere.vertices[face[1]] - sphere.vertices[face[0]])
                                  .cross(sphere.vertices[face[2]] - sphere.vertices[face[0]]);
        // A convex surface hides nothing of itself: every face turned towards the viewer (at -z) is seen.
        EXPECT_EQ(seen[f], n.z < 0 ? 2u : 0u) << f;
    }
}

TEST(OrthogonalVisibility, AFaceBehindAnotherIsHiddenAndCulledCornersCullTheFace)
{
    // Two squares facing the viewer (clockwise seen from +z), the second behind the first and smaller.
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    for (const auto& [half, z] : {std::pair<float, float>{1.f, 0.f}, {0.5f, 1.f}}) {
        const size_t base = vertices.size();
        for (const cv::Point2f p : {cv::Point2f(-1, -1), cv::Point2f(-1, 1), cv::Point2f(1, 1), cv::Point2f(1, -1)})
            vertices.emplace_back(p.x * half, p.y * half, z);
        faces.push_back({base, base + 1, base + 2});
        faces.push_back({base, base + 2, base + 3});
    }
    std::vector<uint64_t> seen(faces.size(), 0);
    computeOrthogonalVisibility(vertices, faces, seen);
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 1, 0, 0}));

    std::vector<bool> culled(vertices.size(), false);
    // These are all three corners of face 0 but only two of face 1 (0, 2, 3), whose vertex 3 is
    // still kept. So face 0 drops out and face 1 is still counted.
    culled[0] = culled[1] = culled[2] = true;
    std::vector<uint64_t> again(faces.size(), 0);
    computeOrthogonalVisibility(vertices, faces, again, &culled);
    EXPECT_EQ(again[0], 0u);
    EXPECT_EQ(again[1], 1u);
    // One counter for four faces must be refused.
    std::vector<uint64_t> wrong(1, 0);
    EXPECT_THROW(computeOrthogonalVisibility(vertices, faces, wrong), std::exception);
}

} // namespace
