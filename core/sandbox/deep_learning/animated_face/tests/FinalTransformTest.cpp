#include "animated_face/AnimatedFaceTexturing.h"

#include <gtest/gtest.h>
#include <test_support/Files.h>

#include <filesystem>

namespace {

using vendrill::Mesh;

constexpr int side = 6;
constexpr float spacing = 0.02f;

/// A flat square grid of side x side vertices; its bottom row is the neck, held (weight 1) unless it may change.
Mesh neckGrid()
{
    Mesh mesh;
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            mesh.vertices.emplace_back(spacing * float(i), -spacing * float(j), 0.f);
            mesh.verticesWeights.push_back(j == side - 1 ? 1.f : 0.f);
        }
    for (int j = 0; j + 1 < side; ++j)
        for (int i = 0; i + 1 < side; ++i) {
            const size_t a = size_t(j * side + i), b = a + 1, c = a + size_t(side), d = c + 1;
            mesh.faces.push_back({a, c, b});
            mesh.faces.push_back({b, c, d});
        }
    return mesh;
}

/// The largest change of any distance between two of the listed vertices.
double largestStretch(const std::vector<cv::Point3f>& a, const std::vector<cv::Point3f>& b,
                      const std::vector<size_t>& vertices)
{
    double largest = 0;
    for (size_t p : vertices)
        for (size_t q : vertices)
            largest = std::max(largest, std::abs(cv::norm(a[p] - a[q]) - cv::norm(b[p] - b[q])));
    return largest;
}

TEST(FinalTransform, theNeckIsHeldAtTheTemplateUnlessItMayChange)
{
    const Mesh initial = neckGrid();
    // The head as the fit left it: away from the origin, and the neck row bent out of its plane.
    Mesh fitted = initial;
    for (size_t v = 0; v < fitted.vertices.size(); ++v) {
        const float x = fitted.vertices[v].x;
        fitted.vertices[v] += cv::Point3f(0.3f, 0.2f, 0.5f);
        if (initial.verticesWeights[v] > 0)
            fitted.vertices[v].z += 20.f * (x - 0.05f) * (x - 0.05f);
    }
    std::vector<size_t> neck, all;
    for (size_t v = 0; v < initial.vertices.size(); ++v) {
        all.push_back(v);
        if (initial.verticesWeights[v] > 0)
            neck.push_back(v);
    }
    ASSERT_GT(largestStretch(fitted.vertices, initial.vertices, neck), 0.003) << "the bend must show";

    test_support::TemporaryDirectory folder;
    AnimatedFacePipelineParameters parameters;
    parameters.subtype = AnimatedFacePipelineSubtype::vendrillLegacyStyled;
    parameters.saveFiles = false;
    const TexturingParams params(parameters.subtype, parameters.outputMeshFormat);
    for (const bool allowModifyNeck : {false, true}) {
        SCOPED_TRACE(allowModifyNeck ? "the neck may change" : "the neck is held");
        parameters.allowModifyNeck = allowModifyNeck;
        Mesh mesh = fitted, lod;
        runFinalTransformMesh(mesh, lod, initial.vertices, nullptr, folder.path(), parameters, params);
        ASSERT_EQ(mesh.vertices.size(), initial.vertices.size());
        if (allowModifyNeck) {
            // Only turned into the stored system and centred on its surface (60 cm off before): the bent neck
            // stays bent.
            EXPECT_LT(largestStretch(mesh.vertices, fitted.vertices, all), 1e-5);
            cv::Point3d mean(0, 0, 0);
            for (const cv::Point3f& v : mesh.vertices)
                mean += cv::Point3d(v) * (1.0 / double(mesh.vertices.size()));
            EXPECT_LT(cv::norm(mean), 0.03);
        } else {
            // The neck row takes the template's shape again.
            EXPECT_LT(largestStretch(mesh.vertices, initial.vertices, neck), 1e-4);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "nothing is written without saveFiles";
}

} // namespace
