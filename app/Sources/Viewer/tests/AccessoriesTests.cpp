/*
 * Checks an avatar's colours, reveal, glasses, hair and hat through AvatarNode. The fixture
 * prepares a temporary documents folder, a small resource bundle and a generated avatar; each test
 * then changes the avatar and looks at material values, the node tree or rendered pixels. Several
 * settings made by the fixture belong to the whole process, so their order and their reset matter.
 */
#include "MadeAvatar.h"
#include "PlyFiles.h"

#include "viewer/AvatarNode.h"

#include "defaults/UserDefaults.h"
#include "kit/Queues.h"
#include "kit/Storage.h"
#include "kit/TarnwickWrapper.h"
#include "scene/Geometry.h"
#include "scene/Light.h"
#include "scene/Material.h"
#include "scene/Renderer.h"
#include "scene/Scene.h"

#include <test_support/Files.h>

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <filesystem>

using namespace plumora;

namespace {

class Accessories : public testing::Test {
protected:
    void SetUp() override
    {
        // These settings are process-wide and are made before the model exists, so that it is
        // built with them in place.
        setenv("XDG_DOCUMENTS_DIR", (root_ / "Documents").c_str(), 1);
        kit::setModelFolderName("models");
        kit::Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", root_ / "settings"));
        bundle_ = root_ / "bundle";
        std::filesystem::create_directories(bundle_ + "/glasses00");
        for (const char* shader : {"glasses_shader.shader", "hair_shader.shader", "skin_shader.shader"})
            std::filesystem::copy_file(test_support::buildPath("share/plumora/") + shader, bundle_ + "/" + shader);
        // Only the picture of the glasses is put in the bundle. Their mesh is left out on purpose,
        // and the glasses test writes it itself.
        cv::imwrite(bundle_ + "/glasses00/glasses00_base.png", cv::Mat(4, 4, CV_8UC4, cv::Scalar(90, 90, 90, 255)));
        kit::setBundleResourcesFolder(bundle_);
        model_ = std::make_shared<kit::AvatarModel>(std::make_shared<kit::ResponseAvatarModel>(
            "DRESSED", std::nullopt, "Default", "{}", "blendshapes/base/mobile51", "head_1.2", "base/mobile"));
        // The avatar's files are on disk before the model sets up its mesh items, and the node is
        // built last from the finished model.
        std::filesystem::create_directories(model_->folder->generateURL());
        made::writeAvatar(model_->folder->generateURL());
        model_->setupMeshItems();
        avatar_ = std::make_shared<AvatarNode>(model_);
    }
    // Without this, later tests in the same process would keep a resource folder inside this
    // test's temporary directory.
    void TearDown() override { kit::setBundleResourcesFolder(test_support::buildPath("share/plumora")); }

    // Writes a mesh and a picture under the given name and returns the item for them. `alpha`
    // chooses a four- or three-channel picture, which the haircut test uses to tell the results
    // apart. Using a name again overwrites its files.
    kit::PlyItem haircut(const std::string& name, bool alpha)
    {
        const std::string folder = model_->folder->generateURL();
        test_support::writeFile(folder + "/" + name + ".ply", made::seamSquare(0.05f));
        cv::imwrite(folder + "/" + name + ".png", alpha ? cv::Mat(4, 4, CV_8UC4, cv::Scalar(20, 40, 80, 255))
                                                        : cv::Mat(4, 4, CV_8UC3, cv::Scalar(20, 40, 80)));
        return kit::PlyItem(folder + "/" + name + ".ply", folder + "/" + name + ".png", std::nullopt);
    }

    // Declared first and so destroyed last, after the model and the avatar that use files in it.
    test_support::TemporaryDirectory root_;
    std::string bundle_;
    std::shared_ptr<kit::AvatarModel> model_;
    std::shared_ptr<AvatarNode> avatar_;
};

} // namespace

TEST_F(Accessories, SkinValuesLipsHueAndEyeStyle)
{
    scene::Material& skin = *avatar_->textureNode->geometry->materials.front();
    avatar_->setAvatarLipsColor(RGBColor{0.3, 0.7, 0.21});                // hue 0.3 (green), saturation 0.7
    // Blue is the smallest component, so it equals brightness times (1 - saturation): 0.35, where
    // the colour passed in had 0.21. Green, the largest, keeps the brightness.
    EXPECT_NEAR(avatar_->avatarLipsColor()->blue, 0.7 * (1 - 0.5), 1e-9); // saturation 0.5 at brightness 0.7
    EXPECT_NEAR(avatar_->avatarLipsColor()->green, 0.7, 1e-9);
    EXPECT_EQ(avatar_->avatarLipsColor()->alpha, 1);
    avatar_->setAvatarLipsColor(RGBColor{0.8, 0.2, 0.2}); // red keeps its saturation
    EXPECT_NEAR(avatar_->avatarLipsColor()->green, 0.2, 1e-9);
    EXPECT_EQ(skin.value("lipsColorTint"), (scene::Vec4{0, 0, 0, 0})); // nothing measures the lips' own colour
    // Setting the average alone is not enough; updateLipsColor() brings it into the material. The
    // tint is the chosen colour minus the average, here 0.8 - 0.5 in red.
    avatar_->averageLipsColor = AverageColor{{0.5, 0.2, 0.2, 0}, false};
    avatar_->updateLipsColor();
    EXPECT_NEAR(skin.value("lipsColorTint")->x, 0.3f, 1e-6f);

    avatar_->setAvatarScleraColor(RGBColor{1, 0.9, 0.8, 1});
    EXPECT_EQ(skin.value("scleraColor"), (scene::Vec4{1, 0.9f, 0.8f, 1}));
    avatar_->setAvatarEyeStyle(false);
    EXPECT_EQ(skin.value("eyeStyle")->x, 0);
    EXPECT_EQ(skin.lightingModel, scene::LightingModel::physicallyBased); // a finished model
}

TEST_F(Accessories, RevealEasesInOverThreeSeconds)
{
    const scene::Material& skin = *avatar_->textureNode->geometry->materials.front();
    // The test passes the times in seconds itself, so it needs no waiting. 101.5 is halfway, where
    // a linear reveal would show exactly 0.5; 104 is past the end at 103, and 200 checks that the
    // value then stays at 1.
    avatar_->playRevealAnimation(100);
    EXPECT_EQ(skin.value("revealage")->x, 0);
    avatar_->updateReveal(101.5);
    const float half = skin.value("revealage")->x;
    EXPECT_GT(half, 0);
    EXPECT_LT(half, 0.5f); // slow at first
    avatar_->updateReveal(104);
    EXPECT_EQ(skin.value("revealage")->x, 1);
    avatar_->updateReveal(200);
    EXPECT_EQ(skin.value("revealage")->x, 1);
}

TEST_F(Accessories, SkinModifierShowsTheChosenColoursOnTheirOwnPixelsAndTheReveal)
{
    const scene::Material& skin = *avatar_->textureNode->geometry->materials.front();
    ASSERT_FALSE(skin.shaderModifier.empty());
    EXPECT_EQ(skin.value("revealage"), (scene::Vec4{1, 0, 0, 0})); // shown as it is until a reveal plays
    EXPECT_EQ(skin.value("scleraColor"), (scene::Vec4{1, 1, 1, 1}));

    // Four bands in texture order: skin, the white of an eye, a brown iris, the lips.
    const cv::Vec4b bands[] = {{140, 165, 216, 255}, {225, 230, 230, 255}, {25, 50, 90, 255}, {60, 50, 190, 255}};
    cv::Mat picture(16, 64, CV_8UC4);
    // Each band is 16 columns wide, so x / 16 gives its index: 0 to 15 are skin and 48 to 63 are
    // lips.
    for (int x = 0; x < 64; ++x)
        picture.col(x).setTo(cv::Scalar(bands[x / 16]));
    cv::imwrite(root_ / "bands.png", picture);
    scene::Scene stage;
    auto camera = scene::Node::make("camera");
    camera->camera = std::make_shared<scene::Camera>();
    camera->setPosition({0, 0, 1.5f});
    stage.rootNode()->addChild(camera);
    auto plane = scene::Node::make();
    // The plane has the same 4:1 shape as the 64 by 16 picture, so the bands are not distorted.
    plane->geometry = scene::Geometry::plane(1.2f, 0.3f);
    scene::Material& material = *plane->geometry->firstMaterial();
    // Constant lighting leaves out shading, so the rendered bytes can be compared with those of
    // the texture.
    material.lightingModel = scene::LightingModel::constant;
    material.diffuse.setImage(scene::Image::load(root_ / "bands.png"));
    stage.rootNode()->addChild(plane);
    scene::Renderer renderer(1);
    const auto render = [&](const std::vector<std::pair<std::string, scene::Vec4>>& values) {
        material.shaderModifier = skin.shaderModifier;
        // The skin's own values go in first and the overrides after them. The other order would
        // undo the overrides, and without this loop a tint from one render would carry over into
        // the next.
        for (const auto& [key, value] : skin.values())
            material.setValue(key, value);
        for (const auto& [key, value] : values)
            material.setValue(key, value);
        return renderer.render(stage, camera.get(), 320, 80);
    };
    // The middle row, at the centre of each band.
    const auto sample = [](const scene::Image& frame, int band) {
        // Finds the plane by scanning the middle row from both ends for the first pixel that is
        // not black, so the test need not know the projection. With edges at 40 and 279, band 1 is
        // read at 40 + 239 * 3 / 8 = 129. In a wholly black frame the ends cross, but the position
        // stays within the row.
        int left = 0, right = 319;
        const auto at = [&frame](int x) { return &frame.rgba[static_cast<size_t>((40 * 320 + x) * 4)]; };
        while (left < 319 && at(left)[0] + at(left)[1] + at(left)[2] == 0)
            ++left;
        while (right > 0 && at(right)[0] + at(right)[1] + at(right)[2] == 0)
            --right;
        const std::uint8_t* p = at(left + (right - left) * (2 * band + 1) / 8);
        return scene::Vec3{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
    };
    const scene::Image plain = render({});
    const scene::Image coloured = render({{"scleraColor", {0.6f, 0.7f, 1, 1}},
                                          {"eyeColorTint", {0, 0.1f, 0.3f, 0}},
                                          {"lipsColorTint", {0.2f, 0, 0.15f, 0}}});
    const scene::Image hidden = render({{"revealage", {0, 0, 0, 0}}});
    scene::savePng(coloured, test_support::keptFramePath("kit2-skin-colours.png"));
    for (int band = 0; band < 4; ++band) {
        const scene::Vec3 before = sample(plain, band), after = sample(coloured, band);
        // The bands are stored blue first, while rendered pixels are red first, so the order is
        // turned round before comparing.
        const scene::Vec3 texture{static_cast<float>(bands[band][2]), static_cast<float>(bands[band][1]),
                                  static_cast<float>(bands[band][0])};
        EXPECT_LT(scene::length(before - texture), 8) << "band " << band; // no colour chosen: the texture
        const bool changes = band > 0;                                    // skin takes no colour
        // Comparing with `changes` tests both directions: the three coloured bands must move by
        // more than 12, and skin must not.
        EXPECT_EQ(scene::length(after - before) > 12, changes) << "band " << band;
        // Before the reveal every band shows one plain clay colour.
        EXPECT_LT(scene::length(sample(hidden, band) - sample(hidden, 0)), 4) << "band " << band;
    }
    // Equal bands alone do not show which colour covers them; this checks that it is clearly not
    // the skin's own.
    EXPECT_GT(scene::length(sample(hidden, 0) - sample(plain, 0)), 30);
    // In a sample x is red and z is blue.
    EXPECT_GT(sample(coloured, 1).z, sample(coloured, 1).x + 30); // a blue-white sclera
    EXPECT_GT(sample(coloured, 2).z, sample(plain, 2).z + 30);    // the iris turned bluer
    EXPECT_GT(sample(coloured, 3).x, sample(plain, 3).x + 20);    // redder lips
}

TEST_F(Accessories, GlassesNeedTheirMeshAndFollowTheHead)
{
    EXPECT_FALSE(avatar_->accessoryNode("glasses00")); // no mesh fitted to this avatar
    EXPECT_FALSE(avatar_->accessoryNode("../glasses00"));
    // The same name failed just above, so this also shows that a missing mesh is looked for again
    // on the next call.
    test_support::writeFile(model_->folder->generateURL("glasses00.ply"), made::seamSquare(0.02f));
    const auto glasses = avatar_->accessoryNode("glasses00");
    ASSERT_TRUE(glasses);
    const scene::Material& material = *glasses->geometry->materials.front();
    EXPECT_EQ(material.metalness.color.x, 0.9f);
    EXPECT_EQ(material.roughness.color.x, 0.9f);
    EXPECT_EQ(glasses->transform(), avatar_->headAdditionaTransform);
    avatar_->glassesNode = glasses;
    avatar_->applyGlassesShader();
    avatar_->updateGlassesColor();
    EXPECT_FALSE(material.shaderModifier.empty());
    // No glasses colour has been chosen yet, so the tint is black with full alpha.
    EXPECT_EQ(material.value("glassesColorTint"), (scene::Vec4{0, 0, 0, 1}));
    avatar_->headNode->addChild(glasses);

    // Worn at the head's place: the glasses' world position is the mesh file's own.
    const scene::Vec3 corner = glasses->convertPositionTo({0, 0, 0.02f}, avatar_->node().get());
    // The expected point passes through the avatar node's transform alone. The two agree only if
    // the transform on the glasses cancels the head node's placement.
    const scene::Vec3 expected = avatar_->avatarNode->transform().transformPoint({0, 0, 0.02f});
    EXPECT_NEAR(scene::length(corner - expected), 0, 1e-5f);

    avatar_->glassesColor = RGBColor{0.2, 0.4, 0.6, 1};
    avatar_->updateGlassesColor();
    scene::Renderer renderer(1);
    scene::Scene stage;
    stage.rootNode()->addChild(avatar_->node());
    EXPECT_NO_THROW(renderer.render(stage, nullptr, 64, 48)); // the modifier compiles
}

TEST_F(Accessories, LaterHaircutsAttachOnTheMainQueueInOrderAndBadOnesKeepTheOld)
{
    int updates = 0;
    // Counts attached haircuts. The first, made at once, is included, which is why the wait below
    // is for 3 and not 2.
    avatar_->avatarUpdateHandler = [&updates] { ++updates; };
    avatar_->setHaircut(haircut("short", false));
    ASSERT_TRUE(avatar_->hairNode); // the first one at once
    EXPECT_EQ(avatar_->hairNode->parent(), avatar_->avatarNode.get());
    EXPECT_TRUE(avatar_->hairNode->geometry->materials.front()->doubleSided);
    const auto first = avatar_->hairNode;

    // Both are requested before the main queue gets a chance to run, so they wait together and
    // their order can be checked.
    avatar_->setHaircut(haircut("long", true));
    avatar_->setHaircut(haircut("bob", false));
    EXPECT_EQ(avatar_->hairNode, first); // nothing changes the tree off the main thread
    // The test occupies the main thread, so it has to run the queue itself for the waiting
    // haircuts to be attached. ASSERT stops here if they never arrive.
    ASSERT_TRUE(kit::MainQueue::runUntil([&updates] { return updates == 3; }, 30));
    EXPECT_EQ(avatar_->hairNode->parent(), avatar_->avatarNode.get());
    EXPECT_TRUE(avatar_->hairNode->geometry->materials.front()->doubleSided); // "bob" came last
    // The replaced node is detached from the tree; `first` is what still lets the test look at it.
    EXPECT_EQ(first->parent(), nullptr);

    const auto kept = avatar_->hairNode;
    kit::PlyItem broken = haircut("broken", false);
    // haircut() wrote a valid mesh, which is now replaced by a header that announces 7 vertices
    // with no data after it.
    test_support::writeFile(broken.meshFileURL, "ply\nformat binary_little_endian 1.0\nelement vertex 7\nend_header\n");
    // Called directly rather than through setHaircut(), so the result is known at once. A failed
    // load must leave the current hair in place.
    EXPECT_FALSE(avatar_->replaceHairNode(broken));
    EXPECT_EQ(avatar_->hairNode, kept);

    avatar_->avatarHairColor = RGBColor{0.6, 0.3, 0.1, 1};
    avatar_->updateHairColor();
    EXPECT_TRUE(avatar_->hairNode->geometry->materials.front()->value("colorTint"));
}

TEST_F(Accessories, HatNeedsItsSceneAndComesOffAgain)
{
    // The bundle has no hat scene yet, so the hat node must stay off the head.
    avatar_->setHat("hat");
    EXPECT_EQ(avatar_->hatNode->parent(), nullptr);
    std::filesystem::create_directories(bundle_ + "/hat");
    // The avatar's own model serves as the hat. Only the scene file takes the hat's name; its
    // picture keeps the old one.
    std::filesystem::copy_file(model_->folder->generateURL("model.gltf"), bundle_ + "/hat/hat.gltf");
    std::filesystem::copy_file(model_->folder->generateURL("model.png"), bundle_ + "/hat/model.png");
    avatar_->setHat("hat");
    EXPECT_EQ(avatar_->hatNode->parent(), avatar_->headNode.get());
    // Guards the access to the second child on the next line.
    ASSERT_GE(avatar_->hatNode->children().size(), 2u);
    EXPECT_EQ(avatar_->hatNode->children()[1]->scale(), (scene::Vec3{1.2f, 1.2f, 1.2f}));
    avatar_->setHat(std::nullopt);
    EXPECT_EQ(avatar_->hatNode->parent(), nullptr);
    // The hat was taken off just before, so a null parent here shows that a name with a path in it
    // attached nothing.
    avatar_->setHat("../hat");
    EXPECT_EQ(avatar_->hatNode->parent(), nullptr);
}
