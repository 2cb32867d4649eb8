#include "fitting/BlendshapeRetargeting.h"

#include "TestShapes.h"
#include "base/Check.h"

#include <gtest/gtest.h>

namespace {

cv::Point3f field(const cv::Point3f& p)
{
    return {p.x, 2 * p.y, -p.z + 0.01f};
}

/// The finer sphere holds the coarse one's vertices bit for bit, and its other vertices lie within a millimetre of
/// the coarse faces. Vertex `outside` is pushed 5 mm off the surface; the last vertex floats alone.
struct Meshes {
    Meshes() : coarse(makeIcosphere(3, 0.1f)), fine(makeIcosphere(4, 0.1f))
    {
        outside = coarse.vertices.size() + 5;
        fine.vertices[outside] *= 1.05f;
        fine.vertices.emplace_back(1, 1, 1);
        for (const cv::Point3f& p : coarse.vertices)
            shape.push_back(field(p));
    }
    Shape coarse, fine;
    size_t outside;
    std::vector<cv::Point3f> shape;
};

TEST(BlendshapeRetargeting, RetargetKeepsTemplateValuesAndFillsTheRest)
{
    Meshes m;
    VertexShapes shapes = {m.shape};
    retargetBlendshapes(m.fine.vertices, m.fine.faces, m.coarse.vertices, m.coarse.faces, shapes);
    ASSERT_EQ(shapes.size(), 1u);
    ASSERT_EQ(shapes[0].size(), m.fine.vertices.size());
    for (size_t k = 0; k < m.coarse.vertices.size(); ++k)
        EXPECT_EQ(shapes[0][k], m.shape[k]) << "coinciding vertices take the template value unchanged";
    for (size_t k = m.coarse.vertices.size(); k + 1 < m.fine.vertices.size(); ++k) {
        if (k == m.outside)
            continue;
        EXPECT_LT(cv::norm(shapes[0][k] - field(m.fine.vertices[k])), 0.001) << k;
    }
    // Off the surface: a membrane between its neighbours, pulled towards zero; alone: zero.
    EXPECT_LT(cv::norm(shapes[0][m.outside]), cv::norm(field(m.fine.vertices[m.outside])));
    EXPECT_EQ(shapes[0].back(), cv::Point3f(0, 0, 0));

    VertexShapes wrong = {std::vector<cv::Point3f>(3)};
    EXPECT_THROW(retargetBlendshapes(m.fine.vertices, m.fine.faces, m.coarse.vertices, m.coarse.faces, wrong),
                 vendrill::CheckFailure);
}

TEST(BlendshapeRetargeting, TransferWeakensWithDistanceAndAppendsInterpolatedValues)
{
    Meshes m;
    VertexShapes templateShapes = {m.shape};
    VertexShapes deltas;
    transferBlendshapes(m.fine.vertices, m.fine.faces, m.coarse.vertices, m.coarse.faces, templateShapes, deltas);
    ASSERT_EQ(deltas.size(), 1u);
    ASSERT_EQ(deltas[0].size(), m.fine.vertices.size());
    // Every fine vertex but the two away from the surface found a place inside a coarse face.
    EXPECT_EQ(templateShapes[0].size(),
              m.coarse.vertices.size() + (m.fine.vertices.size() - m.coarse.vertices.size() - 2));
    for (size_t k = 0; k < m.coarse.vertices.size(); ++k)
        EXPECT_EQ(deltas[0][k], m.shape[k]);
    EXPECT_TRUE(std::isfinite(deltas[0][m.outside].x));
    EXPECT_EQ(deltas[0].back(), cv::Point3f(0, 0, 0)) << "nothing ties the lone vertex to the template";
}

} // namespace
