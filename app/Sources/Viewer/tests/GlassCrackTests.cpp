/*
 * Steps a glass crack effect through its stages with hand-fed times and then renders it once.
 * Calls to show and hide start a change at a given time, and update moves the opacities on to a
 * later time, so the fades can be checked without waiting. The same crack object goes through the
 * whole test, so later checks build on the stage shown earlier.
 */
#include "viewer/GlassCrack.h"

#include "kit/TarnwickWrapper.h"
#include "scene/Geometry.h"
#include "scene/Light.h"
#include "scene/Material.h"
#include "scene/Renderer.h"
#include "scene/Scene.h"

#include <test_support/Files.h>

#include <gtest/gtest.h>

using namespace plumora;

TEST(GlassCrack, GrowsOverTheAvatarAndFadesOnce)
{
    kit::setBundleResourcesFolder(test_support::buildPath("share/plumora"));
    GlassCrack crack;
    EXPECT_EQ(crack.node()->opacity, 0);
    EXPECT_EQ(crack.node()->position(), (scene::Vec3{0, 0, -0.8f}));
    EXPECT_EQ(crack.positioningNode->scale(), (scene::Vec3{1.5f, 1.5f, 1.5f}));
    for (const auto& image : crack.images)
        ASSERT_TRUE(image);

    crack.show(3, 10);
    EXPECT_EQ(crack.node()->opacity, 1);
    // Stages count from 1 and the pictures from 0, so stage 3 shows images[2].
    EXPECT_EQ(crack.crackNode->geometry->firstMaterial()->diffuse.image, crack.images[2]);
    crack.show(7, 10);
    // Stage 7 leaves the picture of stage 3 in place.
    EXPECT_EQ(crack.crackNode->geometry->firstMaterial()->diffuse.image, crack.images[2]);

    // No stage starts the fade at 20. It lasts 0.5 s, so 20.25 is halfway; had the later hide
    // restarted it, the end would move to 20.7.
    crack.show(std::nullopt, 20);
    crack.hide(20.2); // ignored: the first fade goes on
    crack.update(20.25);
    EXPECT_NEAR(crack.node()->opacity, 0.5f, 1e-6f);
    crack.update(20.5);
    EXPECT_EQ(crack.node()->opacity, 0);

    // In front of the camera the crack covers a nearer quad, whatever their depths.
    scene::Scene stage;
    auto camera = scene::Node::make("camera");
    camera->camera = std::make_shared<scene::Camera>();
    camera->camera->zNear = 0.01f;
    camera->setPosition({0, 0, 1.5f});
    stage.rootNode()->addChild(camera);
    auto quad = scene::Node::make();
    quad->geometry = scene::Geometry::plane(4, 4);
    quad->geometry->firstMaterial()->lightingModel = scene::LightingModel::constant;
    quad->geometry->firstMaterial()->diffuse.setColor({0.1f, 0.1f, 0.1f, 1});
    // The quad is 1 away from the camera and the crack, at z = -0.8, is 2.3 away, so plain depth
    // order would hide the crack.
    quad->setPosition({0, 0, 0.5f});
    stage.rootNode()->addChild(quad);
    stage.rootNode()->addChild(crack.node());
    // The next stage eases in over the last one in 0.1 s, which then goes.
    crack.show(4, 30);
    EXPECT_EQ(crack.crackNode->geometry->firstMaterial()->diffuse.image, crack.images[3]);
    EXPECT_EQ(crack.crackNode->opacity, 0);
    EXPECT_FALSE(crack.previousNode->hidden);
    EXPECT_EQ(crack.previousNode->geometry->firstMaterial()->diffuse.image, crack.images[2]);
    crack.update(30.05);
    // Halfway in time the opacity is already 0.75, as 1 - 0.5 x 0.5: the change starts fast and
    // slows down.
    EXPECT_NEAR(crack.crackNode->opacity, 0.75f, 1e-6f);
    crack.update(30.1);
    EXPECT_EQ(crack.crackNode->opacity, 1);
    EXPECT_TRUE(crack.previousNode->hidden);
    scene::Renderer renderer(4);
    const scene::Image frame = renderer.render(stage, camera.get(), 360, 240);
    scene::savePng(frame, test_support::keptFramePath("kit-crack.png"));
    int bright = 0;
    for (size_t i = 0; i < frame.rgba.size(); i += 4)
        bright += frame.rgba[i] > 150;
    EXPECT_GT(bright, 300); // the quad alone is dark grey
}
