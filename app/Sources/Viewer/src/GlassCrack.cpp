#include "viewer/GlassCrack.h"

#include "kit/TarnwickWrapper.h"
#include "scene/Geometry.h"
#include "scene/Material.h"

#include "base/Check.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace plumora {

GlassCrack::GlassCrack()
{
    crackNode->geometry = scene::Geometry::plane(1, 1);
    for (size_t i = 0; i < images.size(); ++i)
        if (const auto path = kit::pathForResource("glassCrack" + std::to_string(i + 1) + ".png"))
            try {
                images[i] = scene::Image::load(*path);
            } catch (const std::exception& error) {
                LOG(WARNING) << error.what();
            }
    node_->opacity = 0;
    const scene::Vec3 angles = positioningNode->eulerAngles();
    positioningNode->setEulerAngles({static_cast<float>(M_PI / 2), angles.y, angles.z});
    positioningNode->setScale({1.5f, 1.5f, 1.5f});
    scene::Material& material = *crackNode->geometry->firstMaterial();
    material.doubleSided = true;
    material.lightingModel = scene::LightingModel::constant;
    positioningNode->addChild(crackNode);
    applyOverlayOrder(*positioningNode, true);
    node_->addChild(positioningNode);
    node_->setTransform(scene::Mat4::identity());
    node_->setEulerAngles({static_cast<float>(M_PI / 2), 0, 0});
    node_->setPosition({0, 0, -0.8f});
}

void GlassCrack::applyOverlayOrder(scene::Node& node, bool onTop)
{
    node.forEach([onTop](scene::Node& each) {
        each.renderingOrder = onTop ? 2 : 0;
        if (each.geometry)
            for (const auto& material : each.geometry->materials)
                material->readsFromDepthBuffer = !onTop;
    });
}

void GlassCrack::show(std::optional<int> stage, double now)
{
    if (!stage) {
        hide(now);
        return;
    }
    fadeStart_.reset();
    node_->opacity = 1;
    applyOverlayOrder(*positioningNode, true);
    if (*stage >= 1 && *stage <= 4)
        crackNode->geometry->firstMaterial()->diffuse.image = images[static_cast<size_t>(*stage - 1)];
}

void GlassCrack::hide(double now)
{
    if (fadeStart_ && now < *fadeStart_ + fadeOutDuration)
        return;
    applyOverlayOrder(*positioningNode, true);
    fadeStart_ = now;
}

void GlassCrack::update(double now)
{
    if (!fadeStart_)
        return;
    const double faded = std::clamp((now - *fadeStart_) / fadeOutDuration, 0.0, 1.0);
    node_->opacity = std::min(node_->opacity, static_cast<float>(1 - faded));
}

} // namespace plumora
