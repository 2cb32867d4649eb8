#pragma once

// A small glTF avatar made in the test: a flat checkered face 0.2 m wide and 0.3 m tall in the z = 0 plane, facing
// +z, skinned to a chest, neck, head and two eyes, with the 51 face shapes and 15 visemes of which only "jawOpen"
// (the mouth, 1 cm down at weight 1) and one viseme (the mouth, wider and forward) move anything.

#include "GltfFiles.h"

#include "blendshapes/AvatarBlendshapes.h"
#include "scene/Image.h"
#include "scene/Math.h"

#include <test_support/Files.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace made {

constexpr int gridColumns = 41;
constexpr int gridRows = 61;
constexpr float faceWidth = 0.2f;
constexpr float faceHeight = 0.3f;

/// Joint order of the skin; world positions at rest (before the avatar's own tilt).
enum Joint { chest, neck, head, eyeLeft, eyeRight, jointCount };
inline const char* jointNames[jointCount] = {"chest", "neck", "head", "eyeLeft", "eyeRight"};
inline const std::array<plumora::scene::Vec3, jointCount> jointWorld = {
    {{0, -0.13f, 0}, {0, -0.10f, 0}, {0, -0.06f, 0}, {0.04f, 0.05f, 0}, {-0.04f, 0.05f, 0}}};
inline const int jointParent[jointCount] = {-1, chest, neck, head, head};
constexpr float eyeHalf = 0.015f;
/// The visemes follow the 51 face shapes; this one moves the mouth.
constexpr size_t visemeCount = 15;
constexpr size_t movingViseme = plumora::blendshapeNames.size() + 4;

inline bool inMouth(const plumora::scene::Vec3& p)
{
    return std::fabs(p.x) < 0.03f && p.y > -0.05f && p.y < -0.02f;
}

inline Joint jointOf(const plumora::scene::Vec3& p)
{
    for (Joint eye : {eyeLeft, eyeRight})
        if (std::fabs(p.x - jointWorld[eye].x) < eyeHalf && std::fabs(p.y - jointWorld[eye].y) < eyeHalf)
            return eye;
    if (p.y >= jointWorld[head].y)
        return head;
    if (p.y >= jointWorld[neck].y)
        return neck;
    return chest;
}

struct Avatar {
    std::vector<plumora::scene::Vec3> positions;
    std::vector<Joint> joints;
    std::vector<plumora::scene::Vec3> jawOpen; // offsets of the one moving face shape
    std::vector<plumora::scene::Vec3> viseme;  // and of the moving viseme
    size_t jawOpenIndex = 0;
};

inline Avatar avatarMesh()
{
    Avatar avatar;
    for (int r = 0; r < gridRows; ++r)
        for (int c = 0; c < gridColumns; ++c) {
            const plumora::scene::Vec3 p{faceWidth * (static_cast<float>(c) / (gridColumns - 1) - 0.5f),
                                         faceHeight * (static_cast<float>(r) / (gridRows - 1) - 0.5f), 0};
            avatar.positions.push_back(p);
            avatar.joints.push_back(jointOf(p));
            avatar.jawOpen.push_back(inMouth(p) ? plumora::scene::Vec3{0, -0.01f, 0} : plumora::scene::Vec3{});
            avatar.viseme.push_back(inMouth(p) ? plumora::scene::Vec3{p.x * 0.3f, 0, 0.004f} : plumora::scene::Vec3{});
        }
    avatar.jawOpenIndex =
        static_cast<size_t>(std::find(plumora::blendshapeNames.begin(), plumora::blendshapeNames.end(), "jawOpen") -
                            plumora::blendshapeNames.begin());
    return avatar;
}

/// The accessor of offsets, one VEC3 per vertex.
inline int offsetsAccessor(GltfDocument& d, const std::vector<plumora::scene::Vec3>& offsets)
{
    std::vector<float> values;
    for (const auto& offset : offsets)
        values.insert(values.end(), {offset.x, offset.y, offset.z});
    return d.floats(values, "VEC3", 3);
}

/// The avatar's one primitive: the grid of the face, each vertex bound wholly to its joint, and a target per shape
/// name, of which only the jaw's opening and the moving viseme move anything.
inline nlohmann::json avatarPrimitive(GltfDocument& d, const Avatar& avatar)
{
    using nlohmann::json;
    std::vector<float> positions, texcoords, weights;
    std::vector<std::uint16_t> joints, indices;
    for (size_t i = 0; i < avatar.positions.size(); ++i) {
        const auto& p = avatar.positions[i];
        positions.insert(positions.end(), {p.x, p.y, p.z});
        texcoords.insert(texcoords.end(), {p.x / faceWidth + 0.5f, 0.5f - p.y / faceHeight});
        joints.insert(joints.end(), {static_cast<std::uint16_t>(avatar.joints[i]), 0, 0, 0});
        weights.insert(weights.end(), {1, 0, 0, 0});
    }
    for (int r = 0; r + 1 < gridRows; ++r)
        for (int c = 0; c + 1 < gridColumns; ++c) {
            const auto at = [](int row, int column) { return static_cast<std::uint16_t>(row * gridColumns + column); };
            indices.insert(indices.end(),
                           {at(r, c), at(r, c + 1), at(r + 1, c + 1), at(r, c), at(r + 1, c + 1), at(r + 1, c)});
        }
    const int positionAccessor = d.floats(positions, "VEC3", 3);
    const int texcoordAccessor = d.floats(texcoords, "VEC2", 2);
    const int jointAccessor = d.accessor(joints, 5123, "VEC4", 4);
    const int weightAccessor = d.floats(weights, "VEC4", 4);
    const int indexAccessor = d.accessor(indices, 5123, "SCALAR", 1);
    json targets = json::array();
    const int zeroTarget = d.floats(std::vector<float>(positions.size(), 0), "VEC3", 3);
    const int jawTarget = offsetsAccessor(d, avatar.jawOpen);
    const int visemeTarget = offsetsAccessor(d, avatar.viseme);
    for (size_t t = 0; t < plumora::blendshapeNames.size() + visemeCount; ++t)
        targets.push_back({{"POSITION", t == avatar.jawOpenIndex ? jawTarget
                                        : t == movingViseme      ? visemeTarget
                                                                 : zeroTarget}});
    return {{"attributes",
             {{"POSITION", positionAccessor},
              {"TEXCOORD_0", texcoordAccessor},
              {"JOINTS_0", jointAccessor},
              {"WEIGHTS_0", weightAccessor}}},
            {"indices", indexAccessor},
            {"material", 0},
            {"targets", targets}};
}

/// The scene's nodes: the avatar holding the mesh and the skeleton, whose joints stand at `jointWorld`; and the skin
/// over the joints with their inverse bind matrices.
inline void addSkeleton(GltfDocument& d)
{
    using nlohmann::json;
    std::vector<float> inverseBind;
    for (const auto& joint : jointWorld)
        inverseBind.insert(inverseBind.end(), {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -joint.x, -joint.y, -joint.z, 1});
    const int inverseBindAccessor = d.floats(inverseBind, "MAT4", 16);
    const auto local = [](Joint j) {
        const auto parent = jointParent[j] < 0 ? jointWorld[chest] : jointWorld[jointParent[j]];
        const auto& own = jointWorld[j];
        return json::array({own.x - parent.x, own.y - parent.y, own.z - parent.z});
    };
    d.json["nodes"] = json::array({
        {{"name", "avatar"}, {"children", {1, 2}}},
        {{"name", "mesh"}, {"mesh", 0}, {"skin", 0}},
        {{"name", "skeleton"}, {"translation", {0, jointWorld[chest].y, 0}}, {"children", {3}}},
        {{"name", "chest"}, {"children", {4}}},
        {{"name", "neck"}, {"translation", local(neck)}, {"children", {5}}},
        {{"name", "head"}, {"translation", local(head)}, {"children", {6, 7}}},
        {{"name", "eyeLeft"}, {"translation", local(eyeLeft)}},
        {{"name", "eyeRight"}, {"translation", local(eyeRight)}},
    });
    d.json["skins"] = {{{"joints", {3, 4, 5, 6, 7}}, {"inverseBindMatrices", inverseBindAccessor}}};
}

/// A checker of 1 cm squares in two calm tones, so that every turn shows.
inline plumora::scene::Image checkerTexture()
{
    plumora::scene::Image texture;
    texture.width = 200;
    texture.height = 300;
    texture.rgba.resize(static_cast<size_t>(texture.width * texture.height * 4));
    for (int y = 0; y < texture.height; ++y)
        for (int x = 0; x < texture.width; ++x) {
            const bool light = ((x / 10) + (y / 10)) % 2 == 0;
            std::uint8_t* pixel = &texture.rgba[static_cast<size_t>((y * texture.width + x) * 4)];
            pixel[0] = light ? 230 : 60;
            pixel[1] = light ? 200 : 90;
            pixel[2] = light ? 170 : 140;
            pixel[3] = 255;
        }
    return texture;
}

/// Writes "model.gltf" and its checkered "model.png" into the folder.
inline void writeAvatar(const std::string& folder)
{
    using nlohmann::json;
    GltfDocument d;
    const json primitive = avatarPrimitive(d, avatarMesh());
    addSkeleton(d);
    d.json["scenes"] = {{{"nodes", {0}}}};
    d.json["materials"] = {{{"name", "skin"}, {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
    d.json["textures"] = {{{"source", 0}}};
    d.json["images"] = {{{"uri", "model.png"}}};
    d.json["meshes"] = json::array({{{"primitives", json::array({primitive})}}});
    test_support::writeFile(folder + "/model.gltf", d.text());
    plumora::scene::savePng(checkerTexture(), folder + "/model.png");
}

} // namespace made
