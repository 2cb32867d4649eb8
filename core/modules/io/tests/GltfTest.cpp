/*
 * Tests writing and reading glTF at three levels: the JSON layout that the writer produces, whole
 * models saved and loaded again, and documents that the reader has to refuse. A model is added to
 * the writer first, and the mesh index this returns is what textures, shapes, skeleton and
 * animations are attached to before the files are written. The helpers build a flat grid, a chain
 * of joints and an animation whose values can be worked out by hand, so the checks compare against
 * plain numbers. The reader is also fed from memory streams, which need no files.
 */
#include "io/Gltf.h"
#include "io/GltfReader.h"
#include "io/ModelFormats.h"

#include "base/Check.h"
#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <filesystem>
#include <functional>

using namespace vendrill;
using test_support::TemporaryDirectory;

namespace {

// The stream operator of jsoncpp throws on malformed text, so a bad document fails the test here
// rather than giving a null value.
Json::Value parsed(const std::string& text)
{
    Json::Value root;
    std::istringstream stream(text);
    stream >> root;
    return root;
}

/// A grid of n x n vertices in the z = 0 plane, two triangles a cell, texture points from the positions.
struct Grid {
    std::vector<cv::Point3f> vertices;
    Faces faces;
    UvMapping uv;

    explicit Grid(int n)
    {
        // Rows come one after another, so vertex (x, y) has the index y * n + x. The faces below
        // rely on this order.
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                vertices.emplace_back(float(x), float(y), 0.0f);
        // A vertex gets the same texture point in each face that uses it. Saving therefore has no
        // seams to split, and the faces read back can be compared with these directly.
        auto uvOf = [&](size_t v) { return cv::Point2d(vertices[v].x / (n - 1), vertices[v].y / (n - 1)); };
        for (int y = 0; y + 1 < n; ++y)
            for (int x = 0; x + 1 < n; ++x) {
                // The corners of one cell: for n = 5 the cell at x = 1, y = 2 has a = 11, b = 12,
                // c = 16 and d = 17. Both triangles share the diagonal from a to d and turn the
                // same way.
                const size_t a = size_t(y * n + x), b = a + 1, c = a + size_t(n), d = c + 1;
                for (const std::vector<size_t>& face : {std::vector<size_t>{a, b, d}, std::vector<size_t>{a, d, c}}) {
                    faces.push_back(face);
                    uv.push_back({uvOf(face[0]), uvOf(face[1]), uvOf(face[2])});
                }
            }
    }
};

} // namespace

TEST(GltfWriter, OneTriangleLayout)
{
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const Faces faces = {{0, 1, 2}};
    const UvMapping uv = {{{0, 0}, {1, 0}, {0, 1}}};
    GltfWriter writer;
    EXPECT_EQ(writer.AddModel(&vertices, &faces, &uv), 0);
    const Json::Value root = parsed(writer.GetJson());
    const Json::Value& views = root["bufferViews"];
    ASSERT_EQ(views.size(), 3u);
    // Three 4-byte indices take 12 bytes, three positions of three floats take 36, and so the
    // texture points start at 12 + 36 = 48.
    EXPECT_EQ(views[0]["byteLength"].asInt(), 12);
    EXPECT_EQ(views[1]["byteOffset"].asInt(), 12);
    EXPECT_EQ(views[1]["byteLength"].asInt(), 36);
    EXPECT_EQ(views[2]["byteOffset"].asInt(), 48);
    // In glTF 34963 marks a view of vertex indices, and 5125 below is the type of 32-bit unsigned
    // integers.
    EXPECT_EQ(views[0]["target"].asInt(), 34963);
    EXPECT_EQ(root["accessors"][0]["componentType"].asInt(), 5125);
    EXPECT_EQ(root["accessors"][1]["max"][1].asDouble(), 1.0);
    EXPECT_EQ(root["scenes"][0]["nodes"][0].asInt(), 0);

    // The writer itself keeps one texture point a vertex: the last corner's.
    TemporaryDirectory folder;
    const Faces two = {{0, 1, 2}, {2, 1, 0}};
    // The second face runs backwards, so its corners set vertex 2 to (0.5, 0.5) and vertex 0 to
    // (0.25, 0.75) after the first face gave them other values.
    const UvMapping twoUv = {{{0, 0}, {1, 0}, {0, 1}}, {{0.5, 0.5}, {1, 0}, {0.25, 0.75}}};
    GltfWriter shared;
    shared.AddModel(&vertices, &two, &twoUv);
    shared.WriteToFile(folder / "shared.gltf", "", "");
    std::vector<float> readUv;
    GltfReader(folder / "shared.gltf").GetMesh(nullptr, nullptr, &readUv, nullptr, nullptr, nullptr, nullptr);
    // The reader gives two floats a vertex, so vertex 0 is at 0 and 1 and vertex 2 at 4 and 5.
    EXPECT_EQ(std::vector<float>(readUv.begin(), readUv.begin() + 2), (std::vector<float>{0.25f, 0.75f}));
    EXPECT_EQ(std::vector<float>(readUv.begin() + 4, readUv.begin() + 6), (std::vector<float>{0.5f, 0.5f}));

    // With three vertices the highest valid index is 2.
    const Faces bad = {{0, 1, 3}};
    EXPECT_THROW(writer.AddModel(&vertices, &bad, &uv), CheckFailure);
    // A shape needs three floats for each vertex, 9 here. The first has them and the second stops
    // at 6, so the check must look at more than the first shape.
    const std::vector<std::vector<float>> shapes = {std::vector<float>(9), std::vector<float>(6)};
    EXPECT_THROW(writer.AddBlendshapes(0, shapes), CheckFailure);
}

TEST(GltfWriter, SavedModelReadsBackWithSeamsAndTexture)
{
    TemporaryDirectory folder;
    // Two triangles share an edge, but its vertices have other texture points in each.
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const Faces faces = {{0, 1, 2}, {0, 2, 3}};
    // Vertex 0 is at (0, 0) in the first face and (1, 0) in the second, while vertex 2 is at (0.5,
    // 1) in both. Only vertex 0 needs a second copy, which turns four vertices into five.
    const UvMapping uv = {{{0, 0}, {0.5, 0}, {0.5, 1}}, {{1, 0}, {0.5, 1}, {0.75, 1}}};
    const cv::Mat image(8, 8, CV_8UC3, cv::Scalar(40, 80, 120));
    std::filesystem::create_directories(folder / "out");
    ASSERT_TRUE(quillet::saveModelToGLTF(folder / "out/head.gltf", &vertices, &faces, &uv, "", &image, nullptr,
                                         PhysicalUnits::meters, false));
    EXPECT_TRUE(std::filesystem::exists(folder / "out/buffer.bin"));

    std::vector<float> readVertices, readUv;
    Faces readFaces;
    cv::Mat texture;
    ASSERT_TRUE(quillet::loadModelFromGLTFinFloat(folder / "out/head.gltf", &readVertices, &readFaces, &readUv,
                                                  &texture, nullptr, nullptr, nullptr));
    EXPECT_EQ(readVertices.size(), 3u * 5); // vertex 0 is split once
    ASSERT_EQ(readFaces.size(), 2u);
    for (size_t face = 0; face < 2; ++face)
        for (size_t corner = 0; corner < 3; ++corner) {
            // Splitting renumbers the vertices, so the faces cannot be compared index by index;
            // the position behind each corner has to match instead.
            const size_t vertex = readFaces[face][corner];
            EXPECT_EQ(cv::Point3f(readVertices[3 * vertex], readVertices[3 * vertex + 1], readVertices[3 * vertex + 2]),
                      vertices[faces[face][corner]]);
            // This loader returns texture points by corner, not by vertex: six floats a face, so
            // corner 2 of face 1 starts at 6 + 4 = 10.
            EXPECT_EQ(readUv[6 * face + 2 * corner], float(uv[face][corner].x));
            EXPECT_EQ(readUv[6 * face + 2 * corner + 1], float(uv[face][corner].y));
        }
    EXPECT_EQ(texture.size(), image.size());

    // With the last argument true the save is refused, and no file may be left behind.
    EXPECT_FALSE(quillet::saveModelToGLTF(folder / "secret.gltf", &vertices, &faces, &uv, "", nullptr, nullptr,
                                          PhysicalUnits::meters, true));
    EXPECT_FALSE(std::filesystem::exists(folder / "secret.gltf"));

    // A bare file name keeps the buffer in the current folder, not in a folder named after the file.
    const std::filesystem::path previous = std::filesystem::current_path();
    // The current folder belongs to the whole process. The result is kept in a variable and the
    // old folder restored before anything is checked, so later tests and the removal of the
    // temporary folder are not affected.
    std::filesystem::current_path(folder.path());
    const bool saved = quillet::saveModel("bare.gltf", &vertices, nullptr, &faces, &uv, "", nullptr, nullptr, nullptr,
                                          PhysicalUnits::meters, false);
    std::filesystem::current_path(previous);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "buffer.bin"));
}

/// Node 0 carries the mesh and the skin; joints 1 to 4 hang below it in a chain, joint 2 stretched along y.
std::vector<Node> headWithJointChain()
{
    // Node numbers are positions in this vector; children, skin joints and nodesAnimation refer to
    // nodes by them.
    std::vector<Node> nodes(5);
    nodes[0].name = "head";
    nodes[0].mesh = 0;
    nodes[0].skin = 0;
    nodes[0].children = {1};
    for (int j = 1; j <= 4; ++j) {
        nodes[j].name = "joint" + std::to_string(j);
        nodes[j].isJoint = true;
        nodes[j].pose.setTvec(0, 0.5, 0);
        // The angle grows with the joint number, so that joints cannot be confused when read back:
        // joint 3 has 0.3.
        nodes[j].pose.setRvec(0.1 * j, 0, 0);
        // Undoes the steps of 0.5 along y that lead to the joint; for joint 3 that is -1.5.
        nodes[j].inverseBindPose.setTvec(0, -0.5 * j, 0);
        // Joint 4 ends the chain and has no children.
        if (j < 4)
            nodes[j].children = {j + 1};
    }
    nodes[2].scale = {1, 2, 1};
    return nodes;
}

/// "nod" over the chain: the head's weights of `targets` shapes on three keys, joint 1's poses, joint 2's rotations
/// on a time line of its own and joint 3's scales.
Animation nodAnimation(size_t targets)
{
    Animation animation;
    animation.name = "nod";
    // Two time lines: the first with three keys, the second with two. A node picks one through
    // timeframeId, and the number of its values has to match the keys there.
    animation.timeframes = {{0, 0.5f, 1}, {0, 1}};
    // One entry for each of the five nodes of headWithJointChain; joint 4 keeps an empty one and
    // does not move.
    animation.nodesAnimation.resize(5);
    animation.nodesAnimation[0].blendshapesCoeffs.assign(3, std::vector<float>(targets, 0.25f));
    for (int k = 0; k < 3; ++k) {
        PoseRT pose;
        pose.setRvec(0, 0.2 * k, 0);
        // The height at key k is 0.5 + k, so the last key holds 2.5, which the bone animations are
        // checked against.
        pose.setTvec(0, 0.5 + k, 0);
        animation.nodesAnimation[1].poses.push_back(pose);
    }
    animation.nodesAnimation[2].timeframeId = 1;
    // Two quaternions of four floats, one for each key of the second time line, with w last. Both
    // have length 1: 0.36 + 0.64 for the first.
    animation.nodesAnimation[2].quaternions = {0, 0, 0.6f, 0.8f, 0, 0, 0, 1};
    animation.nodesAnimation[3].scales = {{1, 1, 1}, {2, 2, 2}, {1, 1, 1}};
    return animation;
}

TEST(GltfWriter, SkinnedAnimatedModelWithManyTargetsIsValidAndReadsBack)
{
    TemporaryDirectory folder;
    const Grid grid(5);
    const size_t verticesCount = grid.vertices.size();
    constexpr size_t targets = 66;
    std::vector<std::vector<cv::Point3f>> shapes(targets, std::vector<cv::Point3f>(verticesCount));
    std::vector<std::string> shapeNames;
    for (size_t s = 0; s < targets; ++s) {
        shapeNames.push_back("shape" + std::to_string(s));
        // Shape s moves one vertex by its own amount, so a mixed-up order shows. Shape 7 moves
        // vertex 7 by 0.08 along z, which is float 3 * 7 + 2 of the flat list read back.
        shapes[s][s % verticesCount] = cv::Point3f(0, 0, 0.01f * float(s + 1));
    }
    const std::vector<Node> nodes = headWithJointChain();
    BonesData bones;
    bones.joints = {1, 2, 3, 4};
    // The first number of a link is a position in bones.joints, not a node number: 2 stands for
    // node 3. The weights add up to 1 and are exact in binary, so they can be compared without a
    // tolerance.
    bones.links.assign(verticesCount, {{0, 0.5f}, {1, 0.25f}, {2, 0.125f}, {3, 0.125f}});
    const Animation animation = nodAnimation(targets);

    GltfWriter writer;
    const std::int32_t mesh = writer.AddModel(&grid.vertices, &grid.faces, &grid.uv);
    writer.AddTexture(mesh, cv::Mat(4, 4, CV_8UC3, cv::Scalar(0, 0, 255)));
    writer.AddBlendshapes(mesh, shapes, &shapeNames);
    writer.AddSkeleton(mesh, nodes, bones);
    writer.AddAnimations(mesh, {animation});
    // One row for each key and one column for each shape, so this animation has 4 keys.
    cv::Mat talk(4, int(targets), CV_32F, cv::Scalar(0.5f));
    writer.AddAnimation(0, "talk", talk, 0.25f);
    // The refused write is made on a copy, so whatever it does to its writer cannot reach the
    // files written next.
    EXPECT_THROW(GltfWriter(writer).WriteToFile(folder / "x.gltf", folder / "x.bin", ""), CheckFailure);
    writer.WriteToFile(folder / "avatar.gltf", folder / "avatar.bin", folder / "animations.bin");

    const test_support::CommandResult validation = test_support::validateGltf(folder / "avatar.gltf");
    EXPECT_EQ(validation.exitCode, 0) << validation.output;
    const Json::Value root = parsed(test_support::readFile(folder / "avatar.gltf"));
    // glTF allows byteStride only on views of vertex attributes, so views in the animation buffer,
    // number 1, and views without a target must not have one.
    for (const Json::Value& view : root["bufferViews"]) {
        const bool animationOrSkin = view["buffer"].asInt() == 1 || !view.isMember("target");
        EXPECT_TRUE(!animationOrSkin || !view.isMember("byteStride"));
    }
    EXPECT_EQ(root["meshes"][0]["extras"]["targetNames"].size(), targets);

    GltfReader reader(folder / "avatar.gltf");
    std::vector<float> vertices, uv;
    Faces faces;
    cv::Mat texture;
    std::vector<std::vector<float>> blendshapes;
    BonesData readBones;
    std::vector<BoneAnimation> boneAnimations;
    std::vector<Node> readNodes;
    std::vector<Animation> animations;
    reader.GetMesh(&vertices, &faces, &uv, &texture, &blendshapes, &readBones, &boneAnimations, &readNodes,
                   &animations);
    EXPECT_EQ(faces, grid.faces);
    ASSERT_EQ(blendshapes.size(), targets);
    EXPECT_FLOAT_EQ(blendshapes[7][3 * 7 + 2], 0.08f);
    EXPECT_EQ(readBones.joints, bones.joints);
    ASSERT_EQ(readBones.links.size(), verticesCount);
    EXPECT_EQ(readBones.links[3][2].boneIndex, 2);
    EXPECT_EQ(readBones.links[3][2].weight, 0.125f);
    // Bones are numbered by their position among the joints: 0 is joint 1, the top of the chain,
    // and its child 1 is joint 2.
    EXPECT_EQ(readBones.rootBone, 0);
    EXPECT_EQ(readBones.bones.at(0).children, std::vector<int>{1});
    ASSERT_EQ(readNodes.size(), 5u);
    EXPECT_TRUE(readNodes[3].isJoint);
    // The file stores rotations as float quaternions, so the rotation vector comes back only
    // nearly equal.
    EXPECT_NEAR(readNodes[3].pose.rvec.at<double>(0), 0.3, 1e-6);
    EXPECT_NEAR(readNodes[3].inverseBindPose.tvec.at<double>(1), -1.5, 1e-6);
    EXPECT_EQ(readNodes[2].scale, cv::Point3f(1, 2, 1));

    ASSERT_EQ(animations.size(), 2u);
    EXPECT_EQ(animations[0].name, "nod");
    EXPECT_EQ(animations[0].nodesAnimation[0].blendshapesCoeffs.size(), 3u);
    EXPECT_EQ(animations[0].nodesAnimation[0].blendshapesCoeffs[2].size(), targets);
    // The poses went in as rotation vectors and come back as quaternions: 3 keys of 4 floats.
    // Joint 2's were quaternions from the start and return unchanged.
    EXPECT_EQ(animations[0].nodesAnimation[1].quaternions.size(), 12u);
    EXPECT_EQ(animations[0].nodesAnimation[2].quaternions, animation.nodesAnimation[2].quaternions);
    EXPECT_EQ(animations[0].nodesAnimation[2].timeframeId, 1);
    EXPECT_EQ(animations[1].nodesAnimation[0].blendshapesCoeffs.size(), 4u);
    // Translation keys at 0, 0.5, 1 for joint 1 with its rest rotation elsewhere.
    ASSERT_EQ(boneAnimations.size(), 2u);
    EXPECT_EQ(boneAnimations[0].size(), 3u);
    // The outer key is a time and the inner one a node: at 1.0 node 1 has its third pose, 0.5 + 2
    // = 2.5 along y.
    EXPECT_FLOAT_EQ(boneAnimations[0].at(1.0f).at(1).translation.at<float>(1), 2.5f);
}

TEST(GltfReader, RefusesBrokenDocuments)
{
    TemporaryDirectory folder;
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const Faces faces = {{0, 1, 2}};
    const UvMapping uv = {{{0, 0}, {1, 0}, {0, 1}}};
    GltfWriter writer;
    writer.AddModel(&vertices, &faces, &uv);
    writer.WriteToFile(folder / "good.gltf", folder / "good.bin", "");
    const std::string good = test_support::readFile(folder / "good.gltf");
    // Each call parses the good text anew, so edits do not add up from case to case. Assigning
    // through a missing key or index creates it, which lets an edit add children or a translation
    // as well as change a value.
    auto edited = [&](const std::function<void(Json::Value&)>& edit) {
        Json::Value root = parsed(good);
        edit(root);
        Json::StreamWriterBuilder builder;
        return Json::writeString(builder, root);
    };
    // The numbers are picked against the good file. Its position view has 36 bytes, so a count of
    // 4 would need 48; a count of 2 fits, but leaves index 2 without a vertex. The value 1e300 is
    // a valid double far above the largest float. The huge offset is the largest 32-bit signed
    // integer, so adding a length to it in that type would overflow.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{\"asset\": "},
        {"buffer leaves the folder", edited([](Json::Value& r) { r["buffers"][0]["uri"] = "../good.bin"; })},
        {"absolute buffer", edited([](Json::Value& r) { r["buffers"][0]["uri"] = "/etc/passwd"; })},
        {"view past its buffer", edited([](Json::Value& r) { r["bufferViews"][1]["byteLength"] = 4000; })},
        {"view of a missing buffer", edited([](Json::Value& r) { r["bufferViews"][1]["buffer"] = 3; })},
        {"count past the view", edited([](Json::Value& r) { r["accessors"][1]["count"] = 4; })},
        {"negative count", edited([](Json::Value& r) { r["accessors"][1]["count"] = -1; })},
        {"positions not floats", edited([](Json::Value& r) { r["accessors"][1]["componentType"] = 5125; })},
        {"positions not VEC3", edited([](Json::Value& r) { r["accessors"][1]["type"] = "VEC2"; })},
        {"float indices", edited([](Json::Value& r) { r["accessors"][0]["componentType"] = 5126; })},
        {"missing accessor", edited([](Json::Value& r) { r["meshes"][0]["primitives"][0]["indices"] = 9; })},
        {"index beyond the vertices", edited([](Json::Value& r) { r["accessors"][1]["count"] = 2; })},
        {"node cycle", edited([](Json::Value& r) {
             r["nodes"][1]["children"][0] = 0;
             r["nodes"][0]["children"][0] = 1;
         })},
        {"own child", edited([](Json::Value& r) { r["nodes"][0]["children"][0] = 0; })},
        {"text count", edited([](Json::Value& r) { r["accessors"][1]["count"] = "3"; })},
        {"translation beyond floats", edited([](Json::Value& r) {
             for (const double value : {1e300, 0.0, 0.0})
                 r["nodes"][0]["translation"].append(value);
         })},
        {"huge offset", edited([](Json::Value& r) { r["accessors"][1]["byteOffset"] = 2147483647; })},
    };
    // The unedited document has to load first; otherwise the cases below could fail for a reason
    // that has nothing to do with their edit.
    ASSERT_NO_THROW(
        GltfReader(folder / "good.gltf").GetMesh(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    for (const auto& [name, text] : cases) {
        // The file goes next to good.bin, so the buffer is still found and the edit alone makes
        // the document bad.
        test_support::writeFile(folder / "bad.gltf", text);
        std::vector<float> readVertices, readUv;
        Faces readFaces;
        // The reader may refuse in its constructor or only in GetMesh, so both are inside, and the
        // type of exception is left open.
        EXPECT_ANY_THROW({
            GltfReader reader(folder / "bad.gltf");
            reader.GetMesh(&readVertices, &readFaces, &readUv, nullptr, nullptr, nullptr, nullptr);
        }) << name;
    }
}

TEST(GltfReader, HonoursStridesAndNamedStreams)
{
    // Positions and texture points interleaved in one view of stride 20.
    std::string buffer;
    // Three indices are used; the fourth fills up to 8 bytes, so that the floats after them start
    // at a multiple of four. The first view is only 6 bytes long and leaves it out.
    const std::uint16_t indices[4] = {0, 1, 2, 0};
    buffer.append(reinterpret_cast<const char*>(indices), 8);
    for (int v = 0; v < 3; ++v) {
        // Position first, 12 bytes, then the texture point, 8 bytes, which gives the stride of 20.
        // The buffer is 8 + 3 * 20 = 68 bytes long.
        const float record[5] = {float(v), float(2 * v), 3.0f, 0.25f * float(v), 0.5f};
        buffer.append(reinterpret_cast<const char*>(record), 20);
    }
    // Both float accessors use view 1, and the texture points start 12 bytes into each record. The
    // indices have type 5123, 16-bit unsigned integers in glTF.
    const std::string document = R"({"asset": {"version": "2.0"},
        "buffers": [{"uri": "mesh.bin", "byteLength": 68}],
        "bufferViews": [{"buffer": 0, "byteLength": 6}, {"buffer": 0, "byteOffset": 8, "byteLength": 60, "byteStride": 20}],
        "accessors": [{"bufferView": 0, "componentType": 5123, "count": 3, "type": "SCALAR"},
                      {"bufferView": 1, "componentType": 5126, "count": 3, "type": "VEC3"},
                      {"bufferView": 1, "byteOffset": 12, "componentType": 5126, "count": 3, "type": "VEC2"}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 1, "TEXCOORD_0": 2}, "indices": 0}]}],
        "nodes": [{"mesh": 0}]})";
    std::istringstream gltf(document), bin(buffer);
    // The map holds plain pointers to the local streams, which therefore have to outlive the
    // reader's use of them. The buffer is looked up by the uri in the document.
    std::map<std::string, std::istream*> streams = {{"model.gltf", &gltf}, {"mesh.bin", &bin}};
    GltfReader reader("model.gltf", streams);
    std::vector<float> vertices, uv;
    Faces faces;
    reader.GetMesh(&vertices, &faces, &uv, nullptr, nullptr, nullptr, nullptr);
    // Vertex v is (v, 2v, 3). A reader that ignored the stride would take the first texture point
    // for the second position.
    EXPECT_EQ(vertices, (std::vector<float>{0, 0, 3, 1, 2, 3, 2, 4, 3}));
    EXPECT_EQ(uv, (std::vector<float>{0, 0.5f, 0.25f, 0.5f, 0.5f, 0.5f}));

    // A fresh stream, because the first one has already been read.
    std::istringstream other(document);
    std::map<std::string, std::istream*> missing = {{"model.gltf", &other}};
    // The buffer named in the document has no stream, and the constructor reports this itself,
    // before a mesh is asked for.
    EXPECT_THROW(GltfReader("model.gltf", missing), std::runtime_error);
}
