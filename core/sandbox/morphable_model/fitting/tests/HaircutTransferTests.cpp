/*
 * Moves a small sphere of hair points along with a head sphere that is left alone, shifted or
 * enlarged, and checks where the points end up. The hair is changed in place, so each run starts
 * from a fresh copy. The spheres are centred on the origin, which lets a plain distance from it
 * measure the height above the head. Unusable templates must throw and leave the hair untouched.
 */
#include "fitting/HaircutTransfer.h"

#include "TestShapes.h"

#include <gtest/gtest.h>

namespace {

// Squares in double only after the float dot product; the tolerance of 5e-4 is far above that
// rounding.
double radiusOf(const cv::Point3f& p)
{
    return std::sqrt(double(p.dot(p)));
}

TEST(HaircutTransfer, KeepsTheOffsetsFromTheTemplateSurface)
{
    const Shape head = makeIcosphere(3, 0.1f);
    const std::vector<cv::Point3f> hair = makeIcosphere(1, 0.11f).vertices;

    std::vector<cv::Point3f> vertices = hair;
    transferTransform_hair(head.vertices, head.faces, head.vertices, vertices, 0.f);
    for (size_t i = 0; i < hair.size(); ++i)
        EXPECT_LT(cv::norm(vertices[i] - hair[i]), 1e-5) << "an unchanged template moves nothing, vertex " << i;

    const cv::Point3f shift(0.01f, -0.02f, 0.005f);
    std::vector<cv::Point3f> moved = head.vertices;
    for (cv::Point3f& p : moved)
        p += shift;
    vertices = hair;
    transferTransform_hair(head.vertices, head.faces, moved, vertices, 0.f);
    for (size_t i = 0; i < hair.size(); ++i)
        EXPECT_LT(cv::norm(vertices[i] - (hair[i] + shift)), 1e-5) << i;

    // A head grown by 10 %: the hair keeps its 1 cm above the surface rather than growing with it, and `offset`
    // lifts it further along the normals.
    std::vector<cv::Point3f> grown = head.vertices;
    for (cv::Point3f& p : grown)
        p *= 1.1f;
    // The grown head has radius 0.11, so hair kept 0.01 above it lies at 0.12, and an offset of
    // 0.005 gives 0.125. Hair that grew with the head would be at 0.121, which the tolerance of
    // 0.0005 still tells apart.
    for (const auto& [offset, radius] : {std::pair{0.f, 0.12}, std::pair{0.005f, 0.125}}) {
        vertices = hair;
        transferTransform_hair(head.vertices, head.faces, grown, vertices, offset);
        for (size_t i = 0; i < hair.size(); ++i)
            EXPECT_NEAR(radiusOf(vertices[i]), radius, 5e-4) << "offset " << offset << ", vertex " << i;
    }

    // A haircut without vertices is valid input and simply stays empty.
    std::vector<cv::Point3f> none;
    transferTransform_hair(head.vertices, head.faces, grown, none, 0.f);
    EXPECT_TRUE(none.empty());
}

TEST(HaircutTransfer, BadTemplatesFailWithoutMovingAnything)
{
    const Shape head = makeIcosphere(2, 0.1f);
    std::vector<cv::Point3f> vertices = {{0, 0, 0.11f}, {0.11f, 0, 0}};
    const std::vector<cv::Point3f> before = vertices;
    std::vector<cv::Point3f> shorter(head.vertices.begin(), head.vertices.end() - 1);
    EXPECT_THROW(transferTransform_hair(head.vertices, head.faces, shorter, vertices, 0.f), std::exception);
    // One flat triangle: every normal is the same, so the planes fix only one direction.
    const std::vector<cv::Point3f> flat = {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}};
    EXPECT_THROW(transferTransform_hair(flat, {{0, 1, 2}}, flat, vertices, 0.f), std::exception);
    // Checked after both failures, so neither call may have moved a point before throwing.
    EXPECT_EQ(vertices, before);
}

} // namespace
