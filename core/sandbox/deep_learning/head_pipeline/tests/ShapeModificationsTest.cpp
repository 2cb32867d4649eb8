// Named shape modifications carried from template space onto an avatar mesh.
#include "head_pipeline/ShapeModifications.h"

#include "HeadTestMeshes.h"

#include "base/FileSystem.h"
#include "io/PlyFiles.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <limits>

namespace vendrill {
namespace {

using head_test::makeSphere;
using head_test::TestMesh;

/// A sphere template and an avatar lying on it, with modifications made in the test's own resource folder.
class ShapeModifications : public ::testing::Test {
protected:
    /// The template with vertex `bumped` pushed 2 cm outwards, every vertex free to follow.
    void writeModification(const std::string& name, size_t bumped)
    {
        std::vector<cv::Point3f> vertices = sphere.vertices;
        vertices[bumped] *= 1.2f;
        const std::vector<float> weights(vertices.size(), 1e-6f);
        const std::string folder = resources / ("shape_modifications/" + name);
        makeDirectoryWithParents(folder);
        quillet::saveModelToBinPLY(folder + "/mesh.ply", &vertices, nullptr, &sphere.faces, nullptr, "", nullptr,
                                   nullptr, nullptr, PhysicalUnits::meters, false, nullptr, &weights);
    }

    Mesh avatar() const
    {
        Mesh mesh;
        mesh.vertices = sphere.vertices;
        mesh.faces = sphere.faces;
        return mesh;
    }

    /// How far vertex `v` stands out from the sphere's centre, beyond its radius.
    static float lift(const std::vector<cv::Point3f>& vertices, size_t v)
    {
        return static_cast<float>(cv::norm(vertices[v])) - 0.1f;
    }

    test_support::TemporaryDirectory resources;
    const vendrill::InstalledResources served{resources.path()};
    const TestMesh sphere = makeSphere({0, 0, 0}, 0.1f, 16, 10);
    const size_t nose = 1 + 4 * 16 + 4; ///< on the equator
};

TEST_F(ShapeModifications, MoveTheAvatarAndTheTemplateByTheWeightedChange)
{
    writeModification("wide_nose", nose);
    float full = 0;
    for (const float weight : {1.f, 0.5f}) {
        SCOPED_TRACE(weight);
        Mesh mesh = avatar();
        std::vector<cv::Point3f> templateVertices = sphere.vertices;
        applyShapeModifications(mesh, templateVertices, sphere.faces, {{"absent", 1.f}, {"wide_nose", weight}});
        const float moved = lift(mesh.vertices, nose);
        EXPECT_GT(moved, 0.004f);
        // Far from the change the avatar keeps its shape.
        const size_t opposite = 1 + 4 * 16 + 12;
        EXPECT_LT(std::abs(lift(mesh.vertices, opposite) - (lift(mesh.vertices, opposite - 16))), 0.002f);
        // The template describes the whole avatar: it moves with it, so later stages see the modified shape.
        ASSERT_EQ(templateVertices.size(), sphere.vertices.size());
        for (size_t v = 0; v < mesh.vertices.size(); ++v)
            ASSERT_LT(cv::norm(templateVertices[v] - mesh.vertices[v]), 1e-4) << v;
        if (weight == 1.f)
            full = moved;
        else
            EXPECT_NEAR(moved, full / 2, full / 10) << "half the weight, half the change";
    }
}

TEST_F(ShapeModifications, CarryTheTemplatesExtraPartsAlongWithTheAvatar)
{
    writeModification("wide_nose", nose);
    // The template has an eyeball the modifications know nothing of.
    std::vector<cv::Point3f> templateVertices = sphere.vertices;
    std::vector<std::vector<size_t>> templateFaces = sphere.faces;
    const TestMesh eye = makeSphere({0.03f, 0.02f, 0.09f}, 0.01f, 8, 6);
    for (const auto& face : eye.faces)
        templateFaces.push_back(
            {face[0] + sphere.vertices.size(), face[1] + sphere.vertices.size(), face[2] + sphere.vertices.size()});
    templateVertices.insert(templateVertices.end(), eye.vertices.begin(), eye.vertices.end());

    Mesh mesh = avatar();
    applyShapeModifications(mesh, templateVertices, templateFaces, {{"wide_nose", 1.f}});
    EXPECT_EQ(mesh.vertices.size(), sphere.vertices.size());
    EXPECT_EQ(mesh.faces.size(), sphere.faces.size());
    ASSERT_EQ(templateVertices.size(), sphere.vertices.size() + eye.vertices.size());
    EXPECT_GT(lift(mesh.vertices, nose), 0.004f);
    EXPECT_GT(lift(templateVertices, nose), 0.004f);
}

TEST_F(ShapeModifications, NothingUsableChangesNothingAndOutsideNamesAreRefused)
{
    writeModification("wide_nose", nose);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const std::map<std::string, float>& modifications :
         std::vector<std::map<std::string, float>>{{}, {{"wide_nose", 0.f}}, {{"absent", 1.f}}, {{"wide_nose", nan}}}) {
        Mesh mesh = avatar();
        std::vector<cv::Point3f> templateVertices = sphere.vertices;
        applyShapeModifications(mesh, templateVertices, sphere.faces, modifications);
        EXPECT_EQ(mesh.vertices, sphere.vertices);
        EXPECT_EQ(templateVertices, sphere.vertices);
    }
    for (const std::string name : {"../shape_modifications/wide_nose", "/etc", "wide_nose/../wide_nose"}) {
        Mesh mesh = avatar();
        std::vector<cv::Point3f> templateVertices = sphere.vertices;
        EXPECT_THROW(applyShapeModifications(mesh, templateVertices, sphere.faces, {{name, 1.f}}), std::exception)
            << name;
    }
    // A template shorter than the modifications cannot take their change.
    Mesh mesh = avatar();
    std::vector<cv::Point3f> shortTemplate(sphere.vertices.begin(), sphere.vertices.end() - 1);
    EXPECT_THROW(applyShapeModifications(mesh, shortTemplate, {}, {{"wide_nose", 1.f}}), std::exception);
}

} // namespace
} // namespace vendrill
