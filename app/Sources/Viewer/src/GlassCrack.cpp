/*
 * Shows one of four crack pictures on a plane, eases from one to the next and fades the whole out.
 * show and hide record start times and set up the planes; update moves the opacities, so it has to
 * be called with the running time until both are done. All three take the time from the caller and
 * need the same clock.
 */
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
    // The picture that a new stage replaces stays underneath while the new one eases in over it.
    previousNode->geometry = scene::Geometry::plane(1, 1);
    scene::Material& previous = *previousNode->geometry->firstMaterial();
    previous.doubleSided = true;
    previous.lightingModel = scene::LightingModel::constant;
    previousNode->hidden = true;
    positioningNode->addChild(previousNode);
    positioningNode->addChild(crackNode);
    applyOverlayOrder(*positioningNode, true);
    node_->addChild(positioningNode);
    node_->setTransform(scene::Mat4::identity());
    node_->setEulerAngles({static_cast<float>(M_PI / 2), 0, 0});
    node_->setPosition({0, 0, -0.8f});
}

// On top means a higher rendering order and no reading of depth, so nearer geometry does not hide
// the crack.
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
    // A stage outside 1 to 4 still ends a fade and makes the node visible, but the picture stays.
    if (*stage < 1 || *stage > 4)
        return;
    scene::MaterialProperty& shown = crackNode->geometry->firstMaterial()->diffuse;
    const std::shared_ptr<const scene::Image>& next = images[static_cast<size_t>(*stage - 1)];
    if (shown.image == next)
        return;
    previousNode->geometry->firstMaterial()->diffuse.image = shown.image;
    previousNode->hidden = shown.image == nullptr;
    shown.image = next;
    changeStart_ = now;
    update(now);
}

void GlassCrack::hide(double now)
{
    // A second call during a fade does not start it over.
    if (fadeStart_ && now < *fadeStart_ + fadeOutDuration)
        return;
    applyOverlayOrder(*positioningNode, true);
    fadeStart_ = now;
}

void GlassCrack::update(double now)
{
    if (changeStart_) {
        const double t = std::clamp((now - *changeStart_) / imageChangeDuration, 0.0, 1.0);
        // Half way through, t = 0.5 gives an opacity of 1 - 0.25 = 0.75.
        crackNode->opacity = static_cast<float>(1 - (1 - t) * (1 - t)); // easing out
        if (t >= 1) {
            changeStart_.reset();
            previousNode->hidden = true;
        }
    }
    if (!fadeStart_)
        return;
    const double faded = std::clamp((now - *fadeStart_) / fadeOutDuration, 0.0, 1.0);
    // The minimum keeps the opacity from rising: when hide restarts the fade on a crack already at
    // 0, 1 - faded is 1 but the opacity stays 0.
    node_->opacity = std::min(node_->opacity, static_cast<float>(1 - faded));
}

} // namespace plumora
