/*
 * Loads generated glTF files through loadGltfSceneAsset and checks the scenes, skins, morphs,
 * animations and materials that come out, and that damaged files are refused. The central sample
 * is a rigged quad: one test reads it as it is, another breaks one detail of it at a time or cuts
 * its text short. Files are written to temporary folders first, because the loader takes a path
 * and resolves pictures and buffers against the model's folder.
 */
#include "GltfFiles.h"

#include "viewer/GltfSceneBuilder.h"

#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Renderer.h"

#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace plumora;
using nlohmann::json;
using testing::ElementsAre;

namespace {

constexpr int unsignedShort = 5123;

/// Two joints under a rig, a skinned quad with three morph targets, and two unnamed animations.
made::GltfDocument riggedQuad()
{
    made::GltfDocument d;
    // The order of these calls fixes the accessor numbers: positions 0, indices 1, joints 2,
    // weights 3, morph targets 4 to 6, inverse bind matrices 7. The refusal test edits them by
    // number, so a new array belongs at the end.
    const int positions = d.floats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, "VEC3", 3);
    const int indices = d.accessor(std::vector<std::uint16_t>{0, 1, 2, 0, 2, 3}, unsignedShort, "SCALAR", 1);
    const int joints = d.accessor(std::vector<std::uint16_t>{0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
                                  unsignedShort, "VEC4", 4);
    // The first vertex has weights that add up to 2 on purpose, so the loader has to scale them.
    const int weights = d.floats({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4", 4);
    std::vector<int> targets;
    for (int t = 0; t < 3; ++t) {
        std::vector<float> offsets(12, 0);
        // Target t lifts only vertex t, by 1 along z, so each target's effect can be told apart.
        offsets[3 * static_cast<size_t>(t) + 2] = 1;
        targets.push_back(d.floats(offsets, "VEC3", 3));
    }
    // Joint 1 sits at x = 1; its inverse bind matrix moves it back to the origin.
    const int inverseBind = d.floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0,  0, 0, 1, //
                                      1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, 0, 0, 1},
                                     "MAT4", 16);
    const int times = d.floats({1, 3}, "SCALAR", 1);
    const int rotations = d.floats({0, 0, 0, 1, 0, 0, 0.7071f, 0.7071f}, "VEC4", 4);
    // Two keys of three weights each, one per target: 0, 0.5, 1 at time 1 and 1, 0.5, 0 at time 3.
    const int morphWeights = d.floats({0, 0.5f, 1, 1, 0.5f, 0}, "SCALAR", 1);
    // Children, joints and channels refer to nodes by their place here: rig 0, root joint 1, tip
    // joint 2, quad 3.
    d.json["nodes"] = {{{"name", "rig"}, {"children", {1, 2}}},
                       {{"name", "root joint"}},
                       {{"name", "tip joint"}, {"translation", {1, 0, 0}}},
                       {{"name", "quad"}, {"mesh", 0}, {"skin", 0}}};
    d.json["scenes"] = {{{"nodes", {0, 3}}}};
    d.json["skins"] = {{{"joints", {1, 2}}, {"inverseBindMatrices", inverseBind}}};
    json targetList = json::array();
    for (const int target : targets)
        targetList.push_back({{"POSITION", target}});
    const json primitive = {{"attributes", {{"POSITION", positions}, {"JOINTS_0", joints}, {"WEIGHTS_0", weights}}},
                            {"indices", indices},
                            {"targets", targetList}};
    // json::array spells out the one-element lists, since plain braces around a single json value
    // may be taken as that value itself.
    d.json["meshes"] = json::array({{{"weights", {0.25, 0, 0}}, {"primitives", json::array({primitive})}}});
    const auto channel = [](int node, const char* path) {
        return json{{"sampler", 0}, {"target", {{"node", node}, {"path", path}}}};
    };
    // Each animation gets its own list with one sampler, so channels can always name sampler 0.
    // Both animations share the key times.
    const auto sampler = [&](int output) { return json::array({json{{"input", times}, {"output", output}}}); };
    d.json["animations"] =
        json::array({json{{"samplers", sampler(rotations)}, {"channels", json::array({channel(2, "rotation")})}},
                     json{{"samplers", sampler(morphWeights)},
                          {"channels", json::array({channel(3, "weights"), channel(3, "pointer")})}}});
    return d;
}

std::string write(const test_support::TemporaryDirectory& folder, const std::string& name, const std::string& text)
{
    test_support::writeFile(folder / name, text);
    return folder / name;
}

// The picture goes through a file because savePng writes to a path; the bytes are read back before
// the folder goes out of scope.
std::string pngBytes(float red, float green, float blue)
{
    test_support::TemporaryDirectory folder;
    scene::savePng(*scene::Image::filled(2, 2, red, green, blue), folder / "picture.png");
    return test_support::readFile(folder / "picture.png");
}

} // namespace

TEST(GltfSceneBuilder, BuildsOneNodePerGltfNodeWithSkinMorpherAndAnimations)
{
    test_support::TemporaryDirectory folder;
    const GltfSceneAsset asset = loadGltfSceneAsset(write(folder, "model.gltf", riggedQuad().text()));
    ASSERT_EQ(asset.scenes.size(), 1u);
    EXPECT_EQ(asset.defaultScene, asset.scenes[0]); // the file names no default scene

    scene::Node& root = *asset.defaultScene->rootNode();
    const auto rig = root.childNamed("rig", false);
    const auto tip = root.childNamed("tip joint");
    const auto quad = root.childNamed("quad", false);
    ASSERT_TRUE(rig && tip && quad);
    // The mesh doesn't sit on the quad node itself: its primitive becomes a child, which carries
    // geometry, skinner and morpher.
    ASSERT_EQ(quad->children().size(), 1u);
    const auto primitive = quad->children()[0];
    ASSERT_TRUE(primitive->skinner);
    EXPECT_EQ(primitive->skinner->bones()[1], tip); // the joint is the hierarchy node itself
    // Four weights of 0.5 are divided by their sum, 2.
    EXPECT_EQ(primitive->skinner->boneWeights()[0], (scene::Vec4{0.25f, 0.25f, 0.25f, 0.25f}));
    EXPECT_EQ(primitive->skinner->boneWeights()[2], (scene::Vec4{1, 0, 0, 0}));

    // Without their own normals the faces get smooth ones; the morpher keeps the mesh's default weights.
    ASSERT_EQ(primitive->geometry->normals.size(), 4u);
    // The corners run counterclockwise in the z = 0 plane, so the computed normal points along +z.
    EXPECT_EQ(primitive->geometry->normals[0], (scene::Vec3{0, 0, 1}));
    ASSERT_TRUE(primitive->morpher);
    EXPECT_EQ(primitive->morpher->calculationMode, scene::MorpherCalculationMode::additive);
    EXPECT_THAT(primitive->morpher->weights(), ElementsAre(0.25f, 0, 0));

    // In the bind pose the skin leaves the vertices where they are (but for the morph).
    const scene::DeformedMesh rest = scene::deformedMesh(*primitive);
    // The default weight 0.25 of target 0 lifts this vertex by 0.25. Vertex 2 belongs to target 2,
    // whose weight is 0, and stays put.
    EXPECT_EQ(rest.positions[0], (scene::Vec3{0, 0, 0.25f}));
    EXPECT_EQ(rest.positions[2], (scene::Vec3{1, 1, 0}));

    ASSERT_EQ(asset.animations.size(), 2u);
    // Animations without a name are keyed by their position in the file.
    const auto& rotation = asset.animations.at("UNNAMED_0");
    ASSERT_EQ(rotation.size(), 1u);
    EXPECT_EQ(rotation[0].target, tip);
    const auto& keys = std::get<KeyframeAnimation>(rotation[0].animation);
    EXPECT_EQ(keys.keyPath, "orientation");
    // Key times are stored relative to the span: with keys at 1 and 3 the start is 1, the duration
    // 2, and the times become 0 and 1.
    EXPECT_THAT(keys.keyTimes, ElementsAre(0, 1));
    EXPECT_EQ(keys.beginTime, 1);
    EXPECT_EQ(keys.duration, 2);
    EXPECT_THAT(keys.values[1], ElementsAre(0, 0, 0.7071f, 0.7071f));

    const auto& morphs = asset.animations.at("UNNAMED_1");
    ASSERT_EQ(morphs.size(), 1u); // the unknown path is skipped
    // The target is the child that holds the morpher, not the quad node named in the channel.
    EXPECT_EQ(morphs[0].target, primitive);
    const auto& group = std::get<AnimationGroup>(morphs[0].animation);
    ASSERT_EQ(group.animations.size(), 3u);
    EXPECT_EQ(group.animations[2].keyPath, "morpher.weights[2]");
    // The weights, stored key by key, are regrouped by target: target 0 goes from 0 to 1 and
    // target 2 from 1 to 0.
    EXPECT_EQ(group.animations[0].values, (std::vector<std::vector<float>>{{0}, {1}}));
    EXPECT_EQ(group.animations[2].values, (std::vector<std::vector<float>>{{1}, {0}}));
}

TEST(GltfSceneBuilder, TakesTheNamedDefaultScene)
{
    test_support::TemporaryDirectory folder;
    made::GltfDocument d;
    d.json["nodes"] = {{{"name", "first"}}, {{"name", "second"}}};
    d.json["scenes"] = {{{"nodes", {0}}}, {{"nodes", {1}}}};
    // Picks the second scene, so a loader that simply took the first would fail here.
    d.json["scene"] = 1;
    const GltfSceneAsset asset = loadGltfSceneAsset(write(folder, "two.gltf", d.text()));
    ASSERT_EQ(asset.scenes.size(), 2u);
    EXPECT_EQ(asset.defaultScene, asset.scenes[1]);
    EXPECT_TRUE(asset.defaultScene->rootNode()->childNamed("second"));
}

TEST(GltfSceneBuilder, MapsMaterialsAndReadsPicturesOnlyFromDataAndTheModelFolder)
{
    test_support::TemporaryDirectory outside;
    // This picture really exists next to the model's folder, so an empty image slot later isn't
    // due to a file that can't be found.
    test_support::writeFile(outside / "secret.png", pngBytes(0, 0, 1));
    const std::string modelFolder = outside / "model";
    std::filesystem::create_directories(modelFolder);
    test_support::writeFile(modelFolder + "/emission.png", pngBytes(0, 1, 0));

    made::GltfDocument d;
    const int positions = d.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
    const int indices = d.accessor(std::vector<std::uint16_t>{0, 1, 2}, unsignedShort, "SCALAR", 1);
    d.json["images"] = {{{"uri", "data:image/png;base64," + made::standardBase64(pngBytes(1, 0.5f, 0))}},
                        {{"uri", "emission.png"}},
                        {{"uri", "../secret.png"}},
                        {{"uri", outside / "secret.png"}}};
    // The two codes are glTF's clamp to edge and mirrored repeat. They differ so that swapped axes
    // would show.
    d.json["samplers"] = {{{"wrapS", 33071}, {"wrapT", 33648}}};
    d.json["textures"] = {{{"source", 0}, {"sampler", 0}}, {{"source", 1}}, {{"source", 2}}, {{"source", 3}}};
    d.json["materials"] = {
        {{"name", "skin"},
         {"pbrMetallicRoughness",
          {{"baseColorTexture",
            {{"index", 0},
             {"texCoord", 0},
             {"extensions", {{"KHR_texture_transform", {{"offset", {0.5, 0.25}}, {"scale", {2, 2}}}}}}}}}},
         {"occlusionTexture", {{"index", 0}}},
         {"emissiveTexture", {{"index", 1}}}},
        {{"name", "escaping"},
         {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 2}}}, {"baseColorFactor", {1, 0, 0, 1}}}},
         {"normalTexture", {{"index", 3}}},
         {"emissiveFactor", {0.5, 0.5, 0.5}}}};
    // Both primitives share positions and indices and differ only in their material.
    const auto primitive = [&](int material) {
        return json{{"attributes", {{"POSITION", positions}}}, {"indices", indices}, {"material", material}};
    };
    d.json["meshes"] = json::array({json{{"primitives", json::array({primitive(0), primitive(1)})}}});
    d.json["nodes"] = json::array({json{{"mesh", 0}}});
    d.json["scenes"] = json::array({json{{"nodes", {0}}}});
    const GltfSceneAsset asset = loadGltfSceneAsset(write(outside, "model/model.gltf", d.text()));

    const auto& primitives = asset.defaultScene->rootNode()->children()[0]->children();
    ASSERT_EQ(primitives.size(), 2u);
    // Primitives keep their order in the file, so child 0 has the first material and child 1 the
    // second.
    const scene::Material& skin = *primitives[0]->geometry->materials[0];
    EXPECT_EQ(skin.name, "skin");
    EXPECT_EQ(skin.lightingModel, scene::LightingModel::physicallyBased);
    // The file doesn't set doubleSided, whose glTF default is false, yet the built material shows
    // both sides.
    EXPECT_TRUE(skin.doubleSided);
    ASSERT_TRUE(skin.diffuse.image);
    // The base colour picture also fills the transparent slot, as the same object and not as a
    // copy.
    EXPECT_EQ(skin.diffuse.image, skin.transparent.image);
    EXPECT_THAT(std::vector<int>(skin.diffuse.image->rgba.begin(), skin.diffuse.image->rgba.begin() + 4),
                ElementsAre(255, 128, 0, 255));
    EXPECT_EQ(skin.diffuse.wrapS, scene::WrapMode::clamp);
    EXPECT_EQ(skin.diffuse.wrapT, scene::WrapMode::mirror);
    // Scale comes before offset: 0.25 x 2 + 0.5 = 1 and 0.5 x 2 + 0.25 = 1.25. The other order
    // would give 1.5 for both.
    const scene::Vec3 uv = skin.diffuse.contentsTransform.transformPoint({0.25f, 0.5f, 0});
    EXPECT_FLOAT_EQ(uv.x, 1);
    EXPECT_FLOAT_EQ(uv.y, 1.25f);
    // Occlusion uses the orange base picture, yet comes out white: only its red channel, 255,
    // counts and is spread over the others.
    ASSERT_TRUE(skin.ambientOcclusion.image);
    EXPECT_THAT(
        std::vector<int>(skin.ambientOcclusion.image->rgba.begin(), skin.ambientOcclusion.image->rgba.begin() + 4),
        ElementsAre(255, 255, 255, 255));
    ASSERT_TRUE(skin.emission.image);
    EXPECT_EQ(skin.emission.image->rgba[1], 255);

    // Pictures outside the model's folder are not read: the colours stand in.
    const scene::Material& escaping = *primitives[1]->geometry->materials[0];
    EXPECT_EQ(escaping.diffuse.image, nullptr);
    EXPECT_EQ(escaping.normal.image, nullptr);
    EXPECT_EQ(escaping.diffuse.color, (scene::Vec4{1, 0, 0, 1}));
    // Decoding 0.5 from sRGB gives about 0.214 in linear light.
    EXPECT_NEAR(escaping.emission.color.x, 0.214f, 1e-3f); // the factor is taken as sRGB
}

TEST(GltfSceneBuilder, RefusesCutAndHostileFiles)
{
    test_support::TemporaryDirectory outside;
    test_support::writeFile(outside / "outside.bin", std::string(64, '\0'));
    const std::string folder = outside / "model";
    std::filesystem::create_directories(folder);

    using Change = std::function<void(json&)>;
    // Each entry spoils one detail of a document that loads otherwise. Position data fills 48
    // bytes, so an offset of 48 leaves nothing to read, and a stride of 4 is shorter than one
    // 12-byte position. With a single joint left, the vertices still refer to joint 1. The cycle
    // makes the rig a child of its own child.
    const std::pair<const char*, Change> cases[] = {
        {"count past the buffer", [](json& j) { j["accessors"][0]["count"] = 1000000; }},
        {"offset past the view", [](json& j) { j["accessors"][0]["byteOffset"] = 48; }},
        {"view past the buffer", [](json& j) { j["bufferViews"][0]["byteLength"] = 1 << 30; }},
        {"view offset past the buffer", [](json& j) { j["bufferViews"][0]["byteOffset"] = 1 << 30; }},
        {"missing view", [](json& j) { j["accessors"][0]["bufferView"] = 99; }},
        {"short stride", [](json& j) { j["bufferViews"][0]["byteStride"] = 4; }},
        {"index past the vertices",
         [](json& j) { j["meshes"][0]["primitives"][0]["indices"] = j["accessors"].size() - 1; }},
        {"influence past the joints", [](json& j) { j["skins"][0]["joints"] = {1}; }},
        {"positions of the wrong type", [](json& j) { j["accessors"][0]["type"] = "VEC2"; }},
        {"positions of integers", [](json& j) { j["accessors"][0]["componentType"] = 5125; }},
        {"target of another length", [](json& j) { j["accessors"][4]["count"] = 2; }},
        {"missing mesh", [](json& j) { j["nodes"][3]["mesh"] = 7; }},
        {"missing child", [](json& j) { j["nodes"][0]["children"] = {42}; }},
        {"cycle", [](json& j) { j["nodes"][1]["children"] = {0}; }},
        {"sparse accessor",
         [](json& j) {
             // Asks for one replaced position, with its index and value taken from views 1 and 0,
             // which both exist.
             j["accessors"][0]["sparse"] = {{"count", 1},
                                            {"indices", {{"bufferView", 1}, {"componentType", 5123}}},
                                            {"values", {{"bufferView", 0}}}};
         }},
        {"buffer outside the folder", [](json& j) { j["buffers"][0]["uri"] = "../outside.bin"; }},
        {"absolute buffer", [&](json& j) { j["buffers"][0]["uri"] = outside / "outside.bin"; }},
        {"few inverse bind matrices", [](json& j) { j["accessors"][7]["count"] = 1; }},
    };
    for (const auto& [name, change] : cases) {
        // A fresh document each round keeps one change from leaking into the next case.
        made::GltfDocument d = riggedQuad();
        // Parsed back from the text because the buffers entry, which some cases edit, exists only
        // there.
        nlohmann::json document = json::parse(d.text());
        change(document);
        const std::string path = write(outside, "model/hostile.gltf", document.dump());
        // The loader must throw std::runtime_error or a type derived from it; another exception
        // fails the case. The label tells which one it was.
        EXPECT_THROW(loadGltfSceneAsset(path), std::runtime_error) << name;
    }

    const std::string good = riggedQuad().text();
    // The cuts leave nothing, one character, half the text, and everything but the closing brace.
    // The JSON library's own parse error isn't a std::runtime_error, so it has to be turned into
    // one before it leaves the loader.
    for (const size_t length : {size_t{0}, size_t{1}, good.size() / 2, good.size() - 1})
        EXPECT_THROW(loadGltfSceneAsset(write(outside, "model/cut.gltf", good.substr(0, length))), std::runtime_error)
            << length;

    // A binary container whose chunk lengths lie.
    std::string glb = "glTF";
    // After the magic word come version 2, a total length of 1000, a chunk length of 100 and the
    // JSON chunk type. The file really has 22 bytes, 2 of them in the chunk, so a reader has to
    // compare both lengths with what is there.
    const std::uint32_t header[] = {2, 1000, 100, 0x4E4F534A};
    glb.append(reinterpret_cast<const char*>(header), sizeof header);
    glb += "{}";
    EXPECT_THROW(loadGltfSceneAsset(write(outside, "model/cut.glb", glb)), std::runtime_error);
    // Nothing was written under this name: a file that can't be opened must give the same kind of
    // error as a damaged one.
    EXPECT_THROW(loadGltfSceneAsset(outside / "model/none.gltf"), std::runtime_error);
}
