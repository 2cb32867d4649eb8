/*
 * Builds the small scenes that the renderer tests draw: a flat grid mesh, the same grid bound to
 * three bones with an optional morph, and a fixed camera, light and background. SkinnedGrid takes
 * its mesh from grid() and derives bone indices, weights and morph displacements from that mesh's
 * positions, so these lists match the vertices index by index. The pixel arithmetic in
 * RendererTests.cpp repeats the camera's distance and field of view, so a change to either here
 * must be made there too.
 */
#pragma once

#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Light.h"
#include "scene/Node.h"
#include "scene/Scene.h"

#include <memory>

namespace made {

using namespace plumora::scene;

/// A flat grid facing +z over x in [-1.5, 1.5] and y in [-1, 1], `columns` x `rows` cells.
inline std::shared_ptr<Geometry> grid(int columns = 30, int rows = 20)
{
    auto geometry = std::make_shared<Geometry>();
    for (int r = 0; r <= rows; ++r)
        for (int c = 0; c <= columns; ++c) {
            const float u = float(c) / float(columns), v = float(r) / float(rows);
            geometry->positions.push_back({-1.5f + 3 * u, 1 - 2 * v, 0});
            geometry->texcoords.push_back({u, v});
        }
    GeometryElement element;
    // A row holds columns + 1 vertices, so with 30 columns the first cell uses 0 and 1 above, 31
    // and 32 below. Its triangles 0, 31, 32 and 0, 32, 1 run counter-clockwise seen from +z.
    const auto at = [columns](int c, int r) { return std::uint32_t(r * (columns + 1) + c); };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            element.indices.insert(element.indices.end(), {at(c, r), at(c, r + 1), at(c + 1, r + 1), at(c, r),
                                                           at(c + 1, r + 1), at(c + 1, r)});
    geometry->elements.push_back(element);
    auto material = std::make_shared<Material>();
    material->lightingModel = LightingModel::lambert;
    material->diffuse.setColor({0.6f, 0.6f, 0.6f, 1});
    geometry->materials.push_back(material);
    return geometry;
}

/// Bones: 0 in the middle, 1 at x = -1 for the vertices left of x = -0.5, 2 at x = 1 for those right of x = 0.5.
struct SkinnedGrid {
    std::shared_ptr<Node> root = Node::make("root");
    std::shared_ptr<Node> mesh = Node::make("mesh");
    std::shared_ptr<Node> bones[3] = {Node::make("middle"), Node::make("left"), Node::make("right")};

    SkinnedGrid()
    {
        mesh->geometry = grid();
        root->addChild(mesh);
        root->addChild(bones[0]);
        bones[0]->addChild(bones[1]);
        bones[0]->addChild(bones[2]);
        bones[1]->setPosition({-1, 0, 0});
        bones[2]->setPosition({1, 0, 0});
        std::vector<std::array<std::uint16_t, 4>> indices;
        std::vector<Vec4> weights;
        for (const Vec3& p : mesh->geometry->positions) {
            // Columns of the default grid are 0.1 apart, so 0.55 falls midway between two of them
            // and float rounding cannot move a vertex to another bone.
            const std::uint16_t bone = p.x < -0.55f ? 1 : p.x > 0.55f ? 2 : 0;
            indices.push_back({bone, 0, 0, 0});
            weights.push_back({1, 0, 0, 0});
        }
        std::vector<Mat4> inverseBind;
        // The bones must already be in place here: the inverses record this pose as the one that
        // leaves the mesh undeformed.
        for (const auto& bone : bones)
            inverseBind.push_back(inverse(bone->worldTransform()));
        mesh->skinner = std::make_shared<Skinner>(std::vector<std::shared_ptr<Node>>(bones, bones + 3), inverseBind,
                                                  indices, weights);
    }

    /// One target lifting the vertices of the top middle (|x| < 0.25, y > 0.35) towards the viewer; another moves the
    /// left edge.
    void addMorph()
    {
        auto morpher = std::make_shared<Morpher>();
        morpher->unifiesNormals = true;
        std::vector<Vec3> lift(mesh->geometry->vertexCount());
        std::vector<Vec3> other(lift.size());
        for (size_t i = 0; i < lift.size(); ++i) {
            const Vec3& p = mesh->geometry->positions[i];
            // The lift forms a ridge: 0.4 * 0.3 = 0.12 towards the viewer at x = 0, falling to
            // 0.04 at |x| = 0.2, the last column inside the limit.
            if (std::abs(p.x) < 0.25f && p.y > 0.35f)
                lift[i] = {0, 0.05f, 0.4f * (0.3f - std::abs(p.x))};
            if (p.x < -1.2f)
                other[i] = {0, 0, 0.2f};
        }
        // The order gives the weight index: 0 drives the lift, 1 the left edge.
        morpher->setTargets({lift, other});
        mesh->morpher = morpher;
    }
};

/// A camera at z = 5 looking at the origin, a light from the viewer and a grey background.
inline void addViewerAndLight(Scene& scene)
{
    auto camera = Node::make("camera");
    camera->camera = std::make_shared<Camera>();
    camera->camera->fieldOfView = 40;
    camera->camera->zNear = 0.1f;
    camera->camera->zFar = 20;
    camera->setPosition({0, 0, 5});
    scene.rootNode()->addChild(camera);
    auto sun = Node::make("sun");
    sun->light = std::make_shared<Light>();
    sun->setEulerAngles({-0.3f, 0.2f, 0});
    scene.rootNode()->addChild(sun);
    scene.background.color = {0.2f, 0.25f, 0.3f, 1};
}

} // namespace made
