/*
 * Fits a template mesh to target surfaces made in code and measures how far the result lies from
 * the known answer. The tests bend, shift or scale the shapes from TestShapes.h, pass some exact
 * vertex pairs as presets and run the fast or the classic solver. Error is measured against the
 * surface where the target has a tessellation of its own, and vertex by vertex where the true
 * position is known. Lengths are in metres, so a bound of 0.0005 means half a millimetre.
 */
#include "fitting/Nicp.h"

#include "TestShapes.h"
#include "base/Check.h"
#include "core/ClosestPointFinder.h"
#include "deformation_transfer/PointSetAlignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

/// A smooth warp of a 10 cm sphere into an egg-like head: stretched, bulged and shifted by a few centimetres.
cv::Point3f warp(const cv::Point3f& p)
{
    return {1.15f * p.x + 0.006f * std::sin(20.0f * p.y) + 0.01f, 0.95f * p.y + 0.2f * p.x * p.x,
            1.05f * p.z + 0.005f * std::cos(25.0f * p.x) - 0.02f};
}

// Averages the distance from the points to the nearest place on the target's triangles, so a point
// needs no partner among the target's vertices. It looks one way: a target area that no point
// comes near does not raise it. The list must not be empty, as the sum is divided by its size.
double meanSurfaceError(const std::vector<cv::Point3f>& points, const Shape& target)
{
    const ClosestPointFinder finder(target.vertices, target.faces);
    double sum = 0;
    for (const cv::Point3f& p : points)
        sum += cv::norm(finder.getClosestPoint(p) - p);
    return sum / double(points.size());
}

TEST(Nicp, RecoversASmoothWarpOfADenseTemplate)
{
    const Shape templ = makeIcosphere(5, 0.1f);
    ASSERT_EQ(templ.vertices.size(), 10242u);
    // A latitude-longitude mesh has no vertex order in common with the icosphere, so apart from
    // the presets the fit has only the surface to go by. 2 * 150 * 143 gives the 42900 triangles.
    Shape target = makeUvSphere(144, 150, 0.1f);
    ASSERT_EQ(target.faces.size(), 42900u);
    for (cv::Point3f& p : target.vertices)
        p = warp(p);
    std::vector<cv::Point3f> warped;
    for (const cv::Point3f& p : templ.vertices)
        warped.push_back(warp(p));
    // Landmark-like preset matches on a dozen template vertices.
    PresetMatches presets;
    // makeIcosphere puts the 12 icosahedron corners first and appends edge middles after them, so
    // these pairs are spread over the whole sphere.
    for (size_t i = 0; i < 12; ++i)
        presets.emplace_back(templ.vertices[i], warped[i]);
    const std::vector<float> weights(templ.vertices.size(), 1.0f);

    std::vector<cv::Point3f> fitted;
    transformTemplateToTargetFast(templ.vertices, weights, templ.faces, presets, target.vertices, target.faces, fitted,
                                  10, 0.1f, false);
    ASSERT_EQ(fitted.size(), templ.vertices.size());

    double scale = 0;
    PoseRT pose;
    // The yardstick is a similarity computed from the true positions of all template vertices, of
    // which the fit was given 12.
    computePoseAndScale(templ.vertices, warped, scale, pose);
    std::vector<cv::Point3f> similar;
    applyTransform(templ.vertices, similar, float(scale), pose);

    const double fitError = meanSurfaceError(fitted, target);
    const double similarityError = meanSurfaceError(similar, target);
    RecordProperty("meanSurfaceErrorMm", std::to_string(fitError * 1000));
    RecordProperty("similarityErrorMm", std::to_string(similarityError * 1000));
    EXPECT_LT(fitError, 0.0005);
    EXPECT_LT(fitError * 10, similarityError) << fitError << " against " << similarityError;
    size_t flipped = 0;
    // A triangle counts as flipped when its normal points away from that of the exactly warped
    // one. A product of 0, which a collapsed triangle gives, counts too.
    for (const std::vector<size_t>& f : templ.faces)
        flipped += triangleNormal(fitted, f).dot(triangleNormal(warped, f)) <= 0;
    EXPECT_EQ(flipped, 0u);
}

TEST(Nicp, PresetMatchesAloneDriveASingleSolve)
{
    const Shape templ = makeIcosphere(2, 0.1f);
    std::vector<float> weights(templ.vertices.size(), 1.0f);
    const cv::Point3f shift(0.003f, 0, 0);
    PresetMatches presets;
    // Pulls 54 of the 162 vertices; the other 108 have to be carried along through the mesh.
    for (size_t i = 0; i < templ.vertices.size(); i += 3)
        presets.emplace_back(templ.vertices[i], templ.vertices[i] + shift);
    presets.emplace_back(cv::Point3f(1, 1, 1), cv::Point3f(2, 2, 2)); // too far from every vertex: no effect
    std::vector<cv::Point3f> fitted;
    transformTemplateToTargetFast(templ.vertices, weights, templ.faces, presets, {}, {}, fitted, 0, 0.1f, true);
    for (size_t i = 0; i < fitted.size(); ++i)
        EXPECT_LT(cv::norm(fitted[i] - templ.vertices[i] - shift), 2e-4) << i;

    // A piece that nothing pulls keeps its rest position instead of making the system singular.
    Shape two = templ;
    // The copy's indices start at 162 and no face joins the two spheres, so the pull on the first
    // cannot reach the second.
    const size_t offset = two.vertices.size();
    for (const cv::Point3f& p : templ.vertices)
        two.vertices.push_back(p + cv::Point3f(1, 0, 0));
    for (const std::vector<size_t>& f : templ.faces)
        two.faces.push_back({f[0] + offset, f[1] + offset, f[2] + offset});
    weights.resize(two.vertices.size(), 1.0f);
    presets.pop_back();
    transformTemplateToTargetFast(two.vertices, weights, two.faces, presets, {}, {}, fitted, 0, 0.1f, false);
    // Compared without a tolerance: the unpulled copy has to come back exactly.
    for (size_t i = offset; i < two.vertices.size(); ++i)
        EXPECT_EQ(fitted[i], two.vertices[i]);

    // The weights must match the vertices in number; an empty list against 324 vertices is
    // refused.
    EXPECT_THROW(transformTemplateToTargetFast(two.vertices, {}, two.faces, presets, {}, {}, fitted, 0, 0.1f, false),
                 vendrill::CheckFailure);
}

TEST(Nicp, FrozenVerticesAreNeverMatched)
{
    // The target sphere is 5 mm larger; the frozen cap must follow only its neighbours.
    const Shape templ = makeIcosphere(3, 0.05f);
    const Shape target = makeIcosphere(4, 0.055f);
    std::vector<float> weights(templ.vertices.size(), 1.0f);
    for (size_t i = 0; i < templ.vertices.size(); ++i)
        if (templ.vertices[i].z > 0.02f)
            weights[i] = 0.0f;
    std::vector<cv::Point3f> fitted;
    transformTemplateToTargetFast(templ.vertices, weights, templ.faces, {}, target.vertices, target.faces, fitted, 10,
                                  0.1f, false);
    double frozenError = 0;
    double matchedError = 0;
    for (size_t i = 0; i < fitted.size(); ++i) {
        // Both spheres are centred on the origin, so a point's distance from it, compared with
        // 0.055, gives the error. A vertex that has not moved has 0.005.
        const double error = std::abs(cv::norm(fitted[i]) - 0.055);
        // Compares the matched lower half with the tip of the cap. Vertices from z = 0 to 0.045
        // are left out, because near the border the cap is still drawn along by its matched
        // neighbours.
        if (weights[i] > 0 && templ.vertices[i].z < 0.0f)
            matchedError = std::max(matchedError, error);
        else if (templ.vertices[i].z > 0.045f)
            frozenError = std::max(frozenError, error);
    }
    EXPECT_LT(matchedError, 0.0005);
    EXPECT_GT(frozenError, 0.001) << "the cap far from matched vertices lags behind";
}

TEST(Nicp, ClassicVariantFollowsTheSimilarityOfThePresets)
{
    const Shape templ = makeIcosphere(2, 0.05f);
    Shape target = templ;
    // Moving the vertices in place keeps vertex i of the target the partner of vertex i of the
    // template, on which the presets and the final comparison rely.
    for (cv::Point3f& p : target.vertices)
        p = p * 1.2f + cv::Point3f(0.01f, 0, 0);
    PresetMatches presets;
    for (size_t i = 0; i < 12; ++i)
        presets.emplace_back(templ.vertices[i], target.vertices[i]);
    std::vector<cv::Point3f> fitted;
    transformTemplateToTarget(templ.vertices, std::vector<float>(templ.vertices.size(), 1.0f), templ.faces, presets,
                              target.vertices, target.faces, fitted, false);
    ASSERT_EQ(fitted.size(), templ.vertices.size());
    // Distance to the partner vertex is stricter than distance to the surface, since sliding along
    // the sphere counts as an error as well.
    for (size_t i = 0; i < fitted.size(); ++i)
        EXPECT_LT(cv::norm(fitted[i] - target.vertices[i]), 0.001) << i;

    std::vector<cv::Point3f> moved;
    applyTransforms({}, {}, moved);
    EXPECT_TRUE(moved.empty());
    // The last entry of a column is a constant offset. Two columns move x and y by 0.5 and leave z
    // alone, so (1, 2, 3) becomes (1.5, 2.5, 3); four columns for a single point are refused.
    const cv::Mat shift = (cv::Mat_<float>(4, 1) << 0, 0, 0, 0.5f);
    applyTransforms({cv::Point3f(1, 2, 3)}, {shift, shift}, moved);
    EXPECT_EQ(moved[0], cv::Point3f(1.5f, 2.5f, 3));
    EXPECT_THROW(applyTransforms({cv::Point3f(1, 2, 3)}, {shift, shift, shift, shift}, moved), vendrill::CheckFailure);
}

} // namespace
