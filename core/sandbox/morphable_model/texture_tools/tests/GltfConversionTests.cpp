/*
 * Converts a tiny avatar folder to glTF against a tiny template rig, both written to temporary
 * directories before each test. The first test reads the result back as JSON and also runs it
 * through a validator, to check geometry, blendshapes, texture reference and joint positions. The
 * second damages the skeleton, the template and the shapes in turn and expects the conversion to
 * throw without leaving output. Its damage stays on disk until something rewrites it, so the order
 * of its steps matters.
 */
#include "core/SkeletonFiles.h"
#include "io/BlendshapeFiles.h"
#include "io/Gltf.h"
#include "io/ModelFormats.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Commands.h"
#include "test_support/Files.h"
#include "texture_tools/GltfConversion.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <sstream>

namespace {

/// A template rig: a root with a neck joint and a head joint below it, and the node that carries the skinned mesh.
std::vector<vendrill::Node> templateNodes()
{
    // Children, joints and the avatar's skeleton refer to nodes by their position in this list, so
    // reordering it would break the other helpers.
    std::vector<vendrill::Node> nodes(4);
    nodes[0].name = "root";
    nodes[0].children = {1, 3};
    nodes[1].name = "neck";
    nodes[1].children = {2};
    nodes[1].isJoint = true;
    // The neck's height of 1 differs from the avatar's 1.5, so a neck left at the template's place
    // would be noticed.
    nodes[1].pose.setTvec(0, 1, 0);
    nodes[1].pose.setRvec(0, 0.3, 0);
    nodes[2].name = "head";
    nodes[2].isJoint = true;
    nodes[2].pose.setTvec(0, 0.2, 0);
    nodes[3].name = "body";
    nodes[3].mesh = 0;
    nodes[3].skin = 0;
    return nodes;
}

// Writing to the same folder again replaces the template, which is how the refusal test installs
// damaged node trees.
void writeTemplate(const std::string& folder, const std::vector<vendrill::Node>& nodes)
{
    std::filesystem::create_directories(folder);
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const vendrill::Faces faces = {{0, 1, 2}};
    const vendrill::UvMapping uv = {{{0, 0}, {1, 0}, {0, 1}}};
    vendrill::BonesData bones;
    bones.joints = {1, 2};
    // Each of the three vertices has four links, with the full weight on the first.
    bones.links.assign(3, {{0, 1.f}, {1, 0.f}, {0, 0.f}, {0, 0.f}});
    vendrill::GltfWriter writer;
    const auto model = writer.AddModel(&vertices, &faces, &uv, nullptr);
    writer.AddSkeleton(model, nodes, bones);
    writer.WriteToFile(folder + "/template.gltf", folder + "/buffer.bin", folder + "/animations.bin");
}

class GltfConversion : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeTemplate(resources_ / "templates/base/mobile", templateNodes());
        writeAvatar();
    }

    /// Two triangles whose shared edge is a texture seam.
    void writeAvatar()
    {
        const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
        const vendrill::Faces faces = {{0, 1, 2}, {1, 3, 2}};
        // Vertex 1 has u = 0.5 in the first face and 0.6 in the second, and vertex 2 has 0 and
        // 0.5. A glTF vertex holds one UV per set, so both must be split and 4 vertices become 6.
        const vendrill::UvMapping uv = {{{0, 0}, {0.5, 0}, {0, 1}}, {{0.6, 0}, {1, 1}, {0.5, 1}}};
        ASSERT_TRUE(quillet::saveModel(avatar_ / "model.ply", &vertices, nullptr, &faces, &uv, "textures/model.jpg",
                                       nullptr, nullptr, nullptr, vendrill::PhysicalUnits::meters, false));
        std::vector<std::string> names;
        std::vector<std::vector<cv::Point3f>> shapes;
        for (int i = 0; i < 51; ++i) {
            // The padding makes the alphabetical order equal the numeric one: shape09 comes before
            // shape10.
            names.push_back((i < 10 ? "shape0" : "shape") + std::to_string(i));
            shapes.emplace_back(vertices.size(), cv::Point3f(0, 0, 0.01f * float(i)));
        }
        saveBinBlendshapes(avatar_ / "blendshapes/base/mobile_51", names, shapes, 0.f);
        // A stray file among the shapes: the conversion must still find 51 targets.
        test_support::writeFile(avatar_ / "blendshapes/base/mobile_51/.notes", "not a shape");
        // The positions go one per template node, while the last two lists go one entry per avatar
        // vertex. Both counts happen to be four.
        saveSkeletonData(avatar_ / "skeleton.bin", {{0, 0, 0}, {0, 1.5f, 0}, {0, 1.8f, 0}, {0, 0, 0}}, {{1, 2}},
                         std::vector<cv::Vec4f>(4, {1, 0, 0, 0}), std::vector<cv::Vec4i>(4, {0, 1, 0, 0}));
    }

    test_support::TemporaryDirectory resources_, avatar_, output_;
    // Declared after resources_ because members are initialised in order and this one needs its
    // path.
    const vendrill::InstalledResources served_{resources_.path()};
};

TEST_F(GltfConversion, WritesARiggedMorphableModelThatTheValidatorAccepts)
{
    ASSERT_EQ(convertAvatarToGLTF(avatar_.path(), output_.path()), 0);
    // The texture lies beside the model, as in an avatar folder.
    cv::imwrite(output_ / "model.jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(90, 120, 200)));
    const test_support::CommandResult validation = test_support::validateGltf(output_ / "model.gltf");
    EXPECT_EQ(validation.exitCode, 0) << validation.output;

    Json::Value document;
    std::istringstream text(test_support::readFile(output_ / "model.gltf"));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &document, nullptr));
    const Json::Value& primitive = document["meshes"][0]["primitives"][0];
    EXPECT_EQ(primitive["targets"].size(), 51u);
    // Both seam vertices became two.
    EXPECT_EQ(document["accessors"][primitive["attributes"]["POSITION"].asInt()]["count"].asInt(), 6);
    // The model file names textures/model.jpg, but the glTF must refer to the bare file name
    // beside it.
    EXPECT_EQ(document["images"][0]["uri"].asString(), "model.jpg");
    // The neck moved to the avatar's joint (world y 1.5) and keeps its turn; the head follows 0.3 above it.
    const Json::Value& neck = document["nodes"][1];
    const Json::Value& head = document["nodes"][2];
    // A glTF node may store its transform as a translation or as a 4 x 4 matrix. The matrix is
    // column-major, so the translation is at 12 to 14, and y at 13.
    const auto component = [](const Json::Value& node, int i) {
        return node.isMember("translation") ? node["translation"][i].asDouble() : node["matrix"][12 + i].asDouble();
    };
    EXPECT_NEAR(component(neck, 1), 1.5, 1e-6);
    // The head's offset is relative to the turned neck. Its length, 1.8 - 1.5 = 0.3, does not
    // depend on that turn.
    EXPECT_NEAR(std::hypot(component(head, 0), component(head, 1), component(head, 2)), 0.3, 1e-6);
}

TEST_F(GltfConversion, RefusesBadInputBeforeWritingAnything)
{
    // A bone list that does not cover every vertex.
    saveSkeletonData(avatar_ / "skeleton.bin", {{0, 0, 0}, {0, 1.5f, 0}, {0, 1.8f, 0}, {0, 0, 0}}, {{1, 2}},
                     std::vector<cv::Vec4f>(3, {1, 0, 0, 0}), std::vector<cv::Vec4i>(3, {0, 1, 0, 0}));
    EXPECT_ANY_THROW(convertAvatarToGLTF(avatar_.path(), output_.path()));
    // A joint list of another length than the template's nodes.
    saveSkeletonData(avatar_ / "skeleton.bin", {{0, 0, 0}}, {}, std::vector<cv::Vec4f>(4), std::vector<cv::Vec4i>(4));
    EXPECT_ANY_THROW(convertAvatarToGLTF(avatar_.path(), output_.path()));
    // A node that two parents list.
    std::vector<vendrill::Node> nodes = templateNodes();
    // Node 2 is already a child of node 1.
    nodes[3].children = {2};
    writeTemplate(resources_ / "templates/base/mobile", nodes);
    // Restores the skeleton that the previous case replaced; otherwise that damage alone could
    // still cause the throw.
    writeAvatar();
    EXPECT_ANY_THROW(convertAvatarToGLTF(avatar_.path(), output_.path()));
    // A cycle of nodes.
    nodes = templateNodes();
    // The chain 0, 3, 0 closes on itself, yet each node has exactly one parent, so counting
    // parents would not reveal it.
    nodes[3].children = {0};
    writeTemplate(resources_ / "templates/base/mobile", nodes);
    EXPECT_ANY_THROW(convertAvatarToGLTF(avatar_.path(), output_.path()));
    // 52 shapes.
    saveBinBlendshapes(avatar_ / "blendshapes/base/mobile_51", {"extra"}, {std::vector<cv::Point3f>(4)}, 0.f);
    EXPECT_ANY_THROW(convertAvatarToGLTF(avatar_.path(), output_.path()));
    // Looked at once after all the refused calls, so a file left by any of them would show.
    EXPECT_FALSE(std::filesystem::exists(output_ / "model.gltf"));
    EXPECT_FALSE(std::filesystem::exists(output_ / "buffer.bin"));
}

} // namespace
