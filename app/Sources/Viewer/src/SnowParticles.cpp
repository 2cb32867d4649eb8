/*
 * Simulates falling snow on the CPU and shows it as one mesh of small quads on a single node.
 * reset() scatters the flakes and update() moves them by the time since its last call; both hand
 * over to rebuild(), which writes the whole geometry again from flakes_. The random generator runs
 * on across resets, so a second reset() gives a different scatter.
 */
#include "viewer/SnowParticles.h"

#include "scene/Geometry.h"
#include "scene/Material.h"

#include <algorithm>

namespace plumora {

SnowParticles::SnowParticles(unsigned seed) : random_(seed)
{
    node_->geometry = std::make_shared<scene::Geometry>();
    auto material = std::make_shared<scene::Material>();
    material->lightingModel = scene::LightingModel::constant;
    material->diffuse.setColor({1, 1, 1, 0.85f});
    material->doubleSided = true;
    material->writesToDepthBuffer = false;
    node_->geometry->materials.push_back(material);
    node_->castsShadow = false;
    node_->renderingOrder = 1; // over the avatar's opaque surfaces, under the crack
    // Must come after the geometry is set, because rebuild() dereferences it.
    reset();
}

void SnowParticles::reset()
{
    std::uniform_real_distribution<float> unit(0, 1);
    flakes_.clear();
    for (int i = 0; i < flakeCount; ++i)
        flakes_.push_back({{(unit(random_) - 0.5f) * width, -unit(random_) * fallHeight, -unit(random_) * depth},
                           0.25f + 0.25f * unit(random_),
                           0,
                           0.006f + 0.01f * unit(random_)});
    last_.reset();
    rebuild();
}

void SnowParticles::update(double now)
{
    // The first call after reset() only records the time. A clock that runs backwards gives 0, and
    // a pause of 3 s moves the flakes by 0.5 s only.
    const float step = last_ ? static_cast<float>(std::clamp(now - *last_, 0.0, 0.5)) : 0;
    last_ = now;
    if (step <= 0)
        return;
    std::uniform_real_distribution<float> unit(0, 1);
    for (Flake& flake : flakes_) {
        flake.drift += acceleration.x * step;
        flake.position.x += flake.drift * step;
        flake.position.y -= flake.speed * step;
        // Flakes start within half of width from the centre but are lost only beyond the full
        // width, which leaves room to drift. A new one keeps its size and speed.
        if (flake.position.y < -fallHeight || std::abs(flake.position.x) > width) {
            flake.position = {(unit(random_) - 0.5f) * width, 0, -unit(random_) * depth};
            flake.drift = 0;
        }
    }
    rebuild();
}

void SnowParticles::rebuild()
{
    scene::Geometry& geometry = *node_->geometry;
    geometry.positions.clear();
    geometry.normals.clear();
    geometry.elements.assign(1, {});
    std::vector<std::uint32_t>& indices = geometry.elements.front().indices;
    for (const Flake& flake : flakes_) {
        const auto first = static_cast<std::uint32_t>(geometry.positions.size());
        const float s = flake.size;
        for (const scene::Vec3 corner : {scene::Vec3{-s, -s, 0}, {s, -s, 0}, {s, s, 0}, {-s, s, 0}}) {
            geometry.positions.push_back(flake.position + corner);
            geometry.normals.push_back({0, 0, 1});
        }
        // Two triangles share the diagonal: the second flake, with first = 4, adds 4, 5, 6 and 4,
        // 6, 7.
        indices.insert(indices.end(), {first, first + 1, first + 2, first, first + 2, first + 3});
    }
    geometry.changed();
}

} // namespace plumora
