/*
 * Fits a two-component shape model to meshes whose weights and placement are known, then compares
 * the JSON result and the rebuilt mesh with them. The model is written in memory as a text header
 * followed by binary arrays, and covers only every second template vertex, so the remaining
 * vertices have to be filled in by the fit. The second test damages that data or the mesh sizes
 * and expects an exception; for damaged data it also expects the mesh to stay as it was.
 */
#include "fitting/DecompositionFit.h"

#include "TestShapes.h"
#include "test_support/Files.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>

namespace {

// Returns a displacement, not a moved point. With weight 0.4 a vertex at z = 0.1 moves by 0.4 *
// 0.05 to 0.12.
cv::Point3f stretchZ(const cv::Point3f& p)
{
    return {0, 0, 0.5f * p.z};
}
cv::Point3f stretchX(const cv::Point3f& p)
{
    return {0.5f * p.x, 0, 0};
}

/// Decomposition data over every other template vertex with the components "tall" and "wide".
std::string decompositionData(const Shape& head, const std::vector<std::string>& names = {"tall", "wide"})
{
    std::vector<std::int32_t> indices;
    for (size_t i = 0; i < head.vertices.size(); i += 2)
        indices.push_back(std::int32_t(i));
    // Order matters here: component count, index count and one name per line as text, then the
    // 4-byte indices, the mean points and one block of displacements per component.
    std::ostringstream out;
    out << names.size() << "\n" << indices.size() << "\n";
    for (const std::string& name : names)
        out << name << "\n";
    out.write(reinterpret_cast<const char*>(indices.data()), std::streamsize(indices.size() * 4));
    const auto points = [&](const std::function<cv::Point3f(const cv::Point3f&)>& f) {
        for (std::int32_t i : indices) {
            const cv::Point3f p = f(head.vertices[size_t(i)]);
            out.write(reinterpret_cast<const char*>(&p), sizeof p);
        }
    };
    points([](const cv::Point3f& p) { return p; });
    for (size_t k = 0; k < names.size(); ++k)
        points(k % 2 ? stretchX : stretchZ);
    return out.str();
}

/// The template shaped by the two weights and placed by a similarity.
std::vector<cv::Point3f> fitted(const Shape& head, float tall, float wide, float scale, const PoseRT& pose)
{
    std::vector<cv::Point3f> shape = head.vertices, placed;
    // The right-hand side is computed from the unmoved p before the addition, so the two
    // displacements do not influence each other.
    for (cv::Point3f& p : shape)
        p += tall * stretchZ(p) + wide * stretchX(p);
    project3dPoints(shape, scale, pose, placed);
    return placed;
}

TEST(DecompositionFit, FindsTheWeightsAndPlacementAndRebuildsTheMesh)
{
    const Shape head = makeIcosphere(3, 0.1f);
    PoseRT pose;
    pose.setRvec(0.1, 0.2, -0.1);
    pose.setTvec(0.01, 0.02, 0.03);
    const std::vector<cv::Point3f> target = fitted(head, 0.4f, 0.f, 1.2f, pose);
    std::vector<cv::Point3f> vertices = target;
    Json::Value result;
    std::istringstream data(decompositionData(head));
    // `vertices` is both input and output: it enters as the mesh to fit and leaves as the rebuilt
    // one, which is why `target` is kept apart.
    applyDecomposition(data, head.vertices, vertices, head.faces, result, 10, 0.00001);
    EXPECT_NEAR(result["tall"].asDouble(), 0.4, 0.01);
    EXPECT_NEAR(result["wide"].asDouble(), 0.0, 0.01);
    EXPECT_GE(result["wide"].asDouble(), 0.0);
    EXPECT_NEAR(result["scale"].asDouble(), 1.2, 0.01);
    EXPECT_NEAR(result["rigidPoseRvecY"].asDouble(), 0.2, 0.01);
    EXPECT_NEAR(result["rigidPoseTvecZ"].asDouble(), 0.03, 0.001);
    double worst = 0;
    // Runs over all vertices, including the odd ones that the model data does not hold.
    for (size_t i = 0; i < vertices.size(); ++i)
        worst = std::max(worst, cv::norm(vertices[i] - target[i]));
    EXPECT_LT(worst, 0.002) << "the rebuilt mesh, model points and the rest in between, lies on the fitted one";

    // A shape the model can only reach with a negative weight: that component stays at 0.
    vertices = fitted(head, 0.3f, -0.4f, 1.f, PoseRT());
    // Each call reads its stream to the end of the data, so every fit gets a fresh one.
    std::istringstream again(decompositionData(head));
    applyDecomposition(again, head.vertices, vertices, head.faces, result, 10, 0.00001);
    EXPECT_EQ(result["wide"].asDouble(), 0.0);
    EXPECT_GT(result["tall"].asDouble(), 0.1);

    // No passes: zero weights and the placement of the mean onto the mesh.
    vertices = target;
    std::istringstream none(decompositionData(head));
    applyDecomposition(none, head.vertices, vertices, head.faces, result, 0, 0.00001);
    EXPECT_EQ(result["tall"].asDouble(), 0.0);
    // The target is 1.2 times the template in x and y but 1.2 * 1.2 = 1.44 times in z, so a single
    // scale that fits the unstretched mean lies between the two.
    EXPECT_GT(result["scale"].asDouble(), 1.2) << "the mean is smaller than the tall fitted mesh";
}

TEST(DecompositionFit, BrokenDataFailsBeforeTheMeshChanges)
{
    const Shape head = makeIcosphere(2, 0.1f);
    const std::string good = decompositionData(head);
    std::string badIndex = good;
    // The binary part begins right after the last name and its newline, five characters in all, so
    // this is the offset of the first vertex index.
    const size_t binary = good.find("wide\n") + 5;
    // Equal to the vertex count, which makes it the smallest index that is out of range.
    const std::int32_t outside = std::int32_t(head.vertices.size());
    badIndex.replace(binary, 4, reinterpret_cast<const char*>(&outside), 4);
    // Each case breaks a different stage of reading: the end of the arrays, the list of names, the
    // two counts and the values of the indices.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"short data", good.substr(0, good.size() - 1)},
        {"names cut off", "3\n10\ntall\n"},
        {"a huge count", "2000000000\n5\n"},
        {"a negative count", "-1\n5\n"},
        {"an index outside the mesh", badIndex},
    };
    for (const auto& [name, bytes] : cases) {
        std::vector<cv::Point3f> vertices = head.vertices;
        // Makes the mesh differ from the template, so that even overwriting it with the template
        // would show up in the comparison.
        vertices[0].x += 0.01f;
        const std::vector<cv::Point3f> before = vertices;
        Json::Value result;
        std::istringstream data(bytes);
        EXPECT_THROW(applyDecomposition(data, head.vertices, vertices, head.faces, result, 3, 1e-5), std::exception)
            << name;
        EXPECT_EQ(vertices, before) << name;
    }
    std::vector<cv::Point3f> vertices = head.vertices;
    Json::Value result;
    EXPECT_THROW(applyDecomposition(std::string("/nonexistent/blendshapes.bin"), head.vertices, vertices, head.faces,
                                    result, 3, 1e-5),
                 std::exception);
    // The data is intact here, so the throw can only come from the mesh having one vertex fewer
    // than the template.
    std::vector<cv::Point3f> fewer(head.vertices.begin(), head.vertices.end() - 1);
    std::istringstream data(good);
    EXPECT_THROW(applyDecomposition(data, head.vertices, fewer, head.faces, result, 3, 1e-5), std::exception);
}

} // namespace
