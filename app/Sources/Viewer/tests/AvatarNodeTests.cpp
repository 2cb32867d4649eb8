/*
 * Checks the avatar node from the files on disk to the pixels on screen. The fixture writes made
 * avatars into a temporary folder, and AvatarNode loads them into scene nodes for joints, morpher
 * and texture. The tests then pose them through setBlendshapes and compare node transforms,
 * deformed vertices or rendered images with values worked out separately. Other tests cover which
 * mesh is chosen from the files present, what the loader caches and which avatars keep a loaded
 * clip. Files must be written before setupMeshItems is called, and it must be called again after
 * they change.
 */
#include "MadeAvatar.h"
#include "PlyFiles.h"

#include "viewer/AvatarNode.h"
#include "viewer/ViewMath.h"

#include "defaults/UserDefaults.h"
#include "kit/Storage.h"
#include "kit/TarnwickWrapper.h"
#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Light.h"
#include "scene/Renderer.h"
#include "scene/Scene.h"

#include <test_support/Files.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstdlib>
#include <filesystem>

using namespace plumora;
using scene::Mat4;
using scene::Vec3;

namespace {

// Rendering and pixelOf share this size; if they differed, the predicted boxes would not match the
// pictures.
constexpr int frameWidth = 720;
constexpr int frameHeight = 480;

// The tolerance is absolute and leaves room for the float rounding of several multiplied matrices.
void expectNear(const Mat4& actual, const Mat4& expected, const std::string& what)
{
    for (size_t i = 0; i < 16; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], 2e-5f) << what << " element " << i;
}

// Matrices here act on row vectors, so the left factor applies first: x, then y, then z.
Mat4 turn(float x, float y, float z)
{
    return Mat4::rotation({1, 0, 0}, x) * Mat4::rotation({0, 1, 0}, y) * Mat4::rotation({0, 0, 1}, z);
}

// Gives each test its own document folder and settings, so avatars and defaults written by one
// test are not found by the next.
class AvatarNodeTest : public testing::Test {
protected:
    // These settings are process-wide, so they are pointed at the new folder before a test makes
    // its first model.
    void SetUp() override
    {
        setenv("XDG_DOCUMENTS_DIR", (root_ / "Documents").c_str(), 1);
        kit::setModelFolderName("models");
        kit::Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", root_ / "settings"));
    }

    // Only describes the avatar and writes no mesh. The caller puts the files in the model's
    // folder and then calls setupMeshItems.
    std::shared_ptr<kit::AvatarModel> avatarModel(const std::string& code, const std::string& pipeline,
                                                  const std::string& subtype)
    {
        return std::make_shared<kit::AvatarModel>(std::make_shared<kit::ResponseAvatarModel>(
            code, std::nullopt, "Default", "{}", "blendshapes/base/mobile51", pipeline, subtype));
    }

    // The code also tells avatars apart: tests that need two at once pass different codes.
    // setupMeshItems comes last because it has to find the files already written.
    std::shared_ptr<kit::AvatarModel> gltfAvatar(const std::string& code = "MADE")
    {
        auto model = avatarModel(code, "head_1.2", "base/mobile");
        std::filesystem::create_directories(model->folder->generateURL());
        made::writeAvatar(model->folder->generateURL());
        model->setupMeshItems();
        return model;
    }

    test_support::TemporaryDirectory root_;
};

/// The avatar under a camera 0.6 m in front of it, lit from the front.
struct Stage {
    // Adds the avatar's outer node, not avatarNode, so that the avatar's own tilt and everything
    // below it are rendered. The scene shares that node, so poses set on the avatar later show in
    // the next render without building a new stage.
    explicit Stage(const AvatarNode& avatar)
    {
        scene.rootNode()->addChild(avatar.node());
        camera->camera = std::make_shared<scene::Camera>();
        camera->camera->fieldOfView = 40;
        camera->camera->zNear = 0.01f;
        camera->camera->zFar = 10;
        camera->setPosition({0, 0, 0.6f});
        scene.rootNode()->addChild(camera);
        auto key = scene::Node::make("key");
        key->light = std::make_shared<scene::Light>();
        key->light->intensity = 700;
        scene.rootNode()->addChild(key);
        auto ambient = scene::Node::make("ambient");
        ambient->light = std::make_shared<scene::Light>();
        ambient->light->type = scene::LightType::ambient;
        ambient->light->intensity = 300;
        scene.rootNode()->addChild(ambient);
    }

    scene::Image render(scene::Renderer& renderer) const
    {
        return renderer.render(scene, camera.get(), frameWidth, frameHeight);
    }

    /// The pixel of a world point.
    scene::Vec2 pixelOf(const Vec3& world) const
    {
        // The cast keeps this from being an integer division, which would give 1 instead of 1.5.
        const float aspect = static_cast<float>(frameWidth) / frameHeight;
        // World to camera first, then projection, with the same camera and aspect as in render.
        const Mat4 viewProjection = scene::inverse(camera->worldTransform()) * camera->camera->projection(aspect);
        const scene::Vec4 clip = viewProjection.transform({world.x, world.y, world.z, 1});
        // Dividing by w gives coordinates from -1 to 1. They are scaled to pixels with y flipped,
        // since image rows run downwards: (0, 0) lands on pixel (360, 240) and (-1, 1) on the top
        // left corner.
        return {(clip.x / clip.w + 1) / 2 * frameWidth, (1 - clip.y / clip.w) / 2 * frameHeight};
    }

    scene::Scene scene;
    std::shared_ptr<scene::Node> camera = scene::Node::make("viewer");
};

// Starts inside out, so the first point added sets all four edges. A box without points contains
// no pixel, and every change then counts as outside.
struct PixelBox {
    float left = 1e9f, top = 1e9f, right = -1e9f, bottom = -1e9f;
    void add(scene::Vec2 p)
    {
        left = std::min(left, p.x), right = std::max(right, p.x), top = std::min(top, p.y),
        bottom = std::max(bottom, p.y);
    }
    bool contains(int x, int y, float margin) const
    {
        return x >= left - margin && x <= right + margin && y >= top - margin && y <= bottom + margin;
    }
};

/// The changed pixels: how many lie inside the box and how many outside.
std::pair<int, int> changedPixels(const scene::Image& before, const scene::Image& after, const PixelBox& box)
{
    int inside = 0, outside = 0;
    for (int y = 0; y < before.height; ++y)
        for (int x = 0; x < before.width; ++x) {
            // Four bytes per pixel, row by row. Both images are read with the size of the first,
            // so they must be equally large.
            const size_t at = static_cast<size_t>((y * before.width + x) * 4);
            int difference = 0;
            for (size_t c = 0; c < 3; ++c)
                difference = std::max(difference, std::abs(before.rgba[at + c] - after.rgba[at + c]));
            // The largest difference of the three colour channels decides, and alpha is ignored. A
            // channel going from 100 to 108 is not a change, to 109 it is. The box is widened by 3
            // pixels to take in smoothed edges.
            if (difference > 8)
                (box.contains(x, y, 3) ? inside : outside) += 1;
        }
    return {inside, outside};
}

} // namespace

TEST_F(AvatarNodeTest, FinishedGltfAvatarFindsItsJointsMorpherAndSkin)
{
    const AvatarNode avatar(gltfAvatar());
    ASSERT_EQ(avatar.modelType, AvatarNodeType::final);
    EXPECT_EQ(avatar.avatarNode->name, "avatar");
    EXPECT_EQ(avatar.node()->children().front(), avatar.avatarNode);
    EXPECT_EQ(avatar.headNode->name, "head");
    EXPECT_EQ(avatar.neckNode->name, "neck");
    EXPECT_EQ(avatar.eyeRightNode->name, "eyeRight");
    ASSERT_TRUE(avatar.morpherNode->morpher);
    // The visemes follow the blendshapes in one list, so a viseme's weight sits at an index past
    // the blendshape names.
    EXPECT_EQ(avatar.morpherNode->morpher->targetCount(), blendshapeNames.size() + made::visemeCount);
    EXPECT_EQ(avatar.textureNode, avatar.morpherNode);
    EXPECT_TRUE(avatar.sceneAnimations);
    // The loaded avatar is tilted by 0.1 radians about x. The hand-composed joint transforms in
    // the next test have to include the same tilt.
    const Vec3 tilt = avatar.avatarNode->eulerAngles();
    EXPECT_NEAR(tilt.x, 0.1f, 1e-6f);
    EXPECT_NEAR(tilt.y, 0, 1e-6f);
    const scene::Material& skin = *avatar.textureNode->geometry->materials.front();
    // The skin carries no metalness map and is set to fully rough and not metallic.
    EXPECT_FALSE(skin.metalness.image);
    EXPECT_EQ(skin.metalness.color.x, 0);
    EXPECT_EQ(skin.roughness.color.x, 1);
    // The correction is a plain translation that brings the head's rest position to the origin;
    // the avatar's tilt is not part of it.
    expectNear(avatar.headAdditionaTransform, scene::inverse(Mat4::translation(made::jointWorld[made::head])),
               "head correction");

    // Weights alone reach the glTF avatar's morpher too, though it sits below the model's root.
    AvatarNode weighted(gltfAvatar("WEIGHTED"));
    std::vector<double> weights(blendshapeNames.size(), 0);
    weights[made::avatarMesh().jawOpenIndex] = 0.6;
    weighted.setBlendshapes(AvatarBlendshapes::initWithAppleBlendshapes(weights));
    EXPECT_FLOAT_EQ(weighted.morpherNode->morpher->weight(made::avatarMesh().jawOpenIndex), 0.6f);
}

// Works out each vertex from the made tables alone, without the node tree, so an error in loading,
// posing or skinning shows as a distance.
TEST_F(AvatarNodeTest, DeformedPositionsEqualAnIndependentEvaluationOfMorphsAndSkin)
{
    AvatarNode avatar(gltfAvatar());
    std::vector<double> weights(blendshapeNames.size() + made::visemeCount, 0);
    const made::Avatar mesh = made::avatarMesh();
    weights[mesh.jawOpenIndex] = 0.7;
    weights[3] = 0.9; // a shape that moves nothing
    weights[made::movingViseme] = 0.4;
    // In the order setBlendshapes takes them: head, neck, chest, left eye, right eye. All differ,
    // so a swapped pair would be noticed.
    const std::vector<Mat4> turns = {turn(0.10f, -0.20f, 0.15f), turn(-0.05f, 0.12f, 0.30f), turn(0.07f, 0.05f, -0.1f),
                                     turn(0.20f, 0.10f, 0.40f), turn(-0.3f, 0.2f, -0.25f)};
    avatar.setBlendshapes(AvatarBlendshapes::initWithAppleBlendshapes(weights), turns);

    // The joints' world transforms, composed by hand: rest offset, the avatar's tilt of 0.1 about x.
    const int incomingOf[made::jointCount] = {2, 1, 0, 3, 4}; // chest, neck, head, eyes take positions 2, 1, 0, 3, 4
    std::array<Mat4, made::jointCount> world;
    const Mat4 avatarWorld = Mat4::rotation({1, 0, 0}, 0.1f);
    // Parents must come before their children in the joint table, because a child reads its
    // parent's finished world transform.
    for (int j = 0; j < made::jointCount; ++j) {
        const int parent = made::jointParent[j];
        // Rest joints are only translated, not rotated, so the difference of two rest positions is
        // the child's offset in its parent's space.
        const Vec3 offset =
            parent < 0 ? Vec3{}
                       : made::jointWorld[static_cast<size_t>(j)] - made::jointWorld[static_cast<size_t>(parent)];
        // The root is first moved to the chest's rest place and then tilted, so the tilt swings
        // its position about the avatar's origin too.
        const Mat4 parentWorld = parent < 0 ? Mat4::translation(made::jointWorld[made::chest]) * avatarWorld
                                            : world[static_cast<size_t>(parent)];
        // The turn applies first, about the joint's own origin, and only then the offset and the
        // parent. In another order the joint would circle its parent instead.
        world[static_cast<size_t>(j)] =
            turns[static_cast<size_t>(incomingOf[j])] * Mat4::translation(offset) * parentWorld;
    }
    const scene::DeformedMesh deformed = scene::deformedMesh(*avatar.morpherNode);
    ASSERT_EQ(deformed.positions.size(), mesh.positions.size());
    float largest = 0;
    for (size_t i = 0; i < mesh.positions.size(); ++i) {
        // Morph targets are offsets added to the base position, each scaled by its weight, and
        // come before the skin.
        const Vec3 morphed = mesh.positions[i] + mesh.jawOpen[i] * 0.7f + mesh.viseme[i] * 0.4f;
        const size_t joint = static_cast<size_t>(mesh.joints[i]);
        // Each vertex follows one joint at full weight. It is moved into the joint's space by the
        // negative rest position, then out by the posed transform. Without any turns the two
        // translations cancel and only the tilt remains.
        const Vec3 expected = (Mat4::translation(-made::jointWorld[joint]) * world[joint]).transformPoint(morphed);
        largest = std::max(largest, scene::length(deformed.positions[i] - expected));
    }
    EXPECT_LT(largest, 1e-5f);
}

// Head and chest each take a quarter of the rotation and the neck takes half, with every joint's z
// angle limited to 0.2.
TEST_F(AvatarNodeTest, OneHeadRotationIsSharedBetweenHeadNeckAndChest)
{
    AvatarNode avatar(gltfAvatar());
    const auto weights = AvatarBlendshapes::empty();
    // The rotation is read back as the node's Euler angles (roll, then yaw, then pitch).
    avatar.setBlendshapes(weights, Mat4::rotation(scene::quaternionFromEuler({0.3f, -0.2f, 0.5f})));
    const auto euler = [](float x, float y, float z) { return eulerRotationMatrix(x, y, z).toScene(); };
    expectNear(avatar.headNode->transform(), euler(0.075f, -0.05f, 0.125f) * avatar.headTransform, "head");
    // Half of 0.5 about z would be 0.25, so the limit gives 0.2, while x and y are exactly half.
    // The rotation stands left of the rest transform and so turns the joint in place.
    expectNear(avatar.neckNode->transform(), euler(0.15f, -0.1f, 0.2f) * avatar.neckTransform, "neck");
    expectNear(avatar.chestNode->transform(), euler(0.075f, -0.05f, 0.125f) * avatar.chestTransform, "chest");
    expectNear(avatar.eyeLeftNode->transform(), avatar.eyeLeftTransform, "left eye");

    // The neck gets 0.4 about x, which shows that the limit of 0.2 holds for z only.
    avatar.setBlendshapes(weights, eulerRotationMatrix(0.8f, 0, 0).toScene());
    expectNear(avatar.neckNode->transform(), euler(0.4f, 0, 0) * avatar.neckTransform, "neck 0.8 about x");
    expectNear(avatar.headNode->transform(), euler(0.2f, 0, 0) * avatar.headTransform, "head 0.8 about x");
    // The shares would be 0.5, 1 and 0.5, so all three joints end at the limit.
    avatar.setBlendshapes(weights, eulerRotationMatrix(0, 0, 2.0f).toScene());
    for (const auto& [node, rest] :
         {std::pair{avatar.headNode, avatar.headTransform}, std::pair{avatar.neckNode, avatar.neckTransform},
          std::pair{avatar.chestNode, avatar.chestTransform}})
        expectNear(node->transform(), euler(0, 0, 0.2f) * rest, node->name + " 2.0 about z");

    // Six transforms: the sixth is ignored; three: the eyes keep what they had.
    const Mat4 eyeTurn = turn(0.1f, 0.2f, 0.3f);
    avatar.setBlendshapes(weights, std::vector<Mat4>(6, eyeTurn));
    expectNear(avatar.eyeRightNode->transform(), eyeTurn * avatar.eyeRightTransform, "right eye");
    avatar.setBlendshapes(weights, std::vector<Mat4>(3, Mat4::identity()));
    expectNear(avatar.headNode->transform(), avatar.headTransform, "head back at rest");
    expectNear(avatar.eyeRightNode->transform(), eyeTurn * avatar.eyeRightTransform, "right eye kept");
}

// Each pose is compared with one rest picture. The area that may change is predicted from the
// deformed vertices, and nothing beyond it may differ.
TEST_F(AvatarNodeTest, EachJointTheJawAndAVisemeChangePixelsInTheirOwnRegionOnly)
{
    AvatarNode avatar(gltfAvatar());
    const Stage stage(avatar);
    scene::Renderer renderer(4);
    const auto weights = AvatarBlendshapes::empty();
    // The rest pose is set before the picture is taken, since the avatar starts without any call
    // to setBlendshapes.
    avatar.setBlendshapes(weights, std::vector<Mat4>(5, Mat4::identity()));
    const scene::Image rest = stage.render(renderer);
    scene::savePng(rest, test_support::keptFramePath("kit-avatar-rest.png"));
    const made::Avatar mesh = made::avatarMesh();

    struct Pose {
        const char* name;
        size_t transform;                     // which of the five turns; 5 for the jaw, 6 for the viseme
        std::vector<made::Joint> movedJoints; // the joints whose vertices may move
    };
    // A joint carries those below it: the neck also moves the head and both eyes, the head both
    // eyes, and an eye only itself. The jaw and the viseme list no joints because they are judged
    // by the mouth region instead.
    const Pose poses[] = {
        {"neck", 1, {made::neck, made::head, made::eyeLeft, made::eyeRight}},
        {"head", 0, {made::head, made::eyeLeft, made::eyeRight}},
        {"eyeLeft", 3, {made::eyeLeft}},
        {"eyeRight", 4, {made::eyeRight}},
        {"jawOpen", 5, {}},
        {"viseme", 6, {}},
    };
    for (const Pose& pose : poses) {
        // The avatar still holds the pose of the previous pass, so it goes back to rest before the
        // starting positions are read.
        avatar.setBlendshapes(weights, std::vector<Mat4>(5, Mat4::identity()));
        const auto before = scene::deformedMesh(*avatar.morpherNode).positions;
        std::vector<Mat4> turns(5, Mat4::identity());
        std::vector<double> shape(blendshapeNames.size() + made::visemeCount, 0);
        // A value below 5 turns one joint and leaves all weights at 0. For 5 or 6 the joints stay
        // at rest and one shape gets its full weight.
        if (pose.transform < 5)
            turns[pose.transform] = turn(0.2f, -0.25f, 0.3f);
        else
            shape[pose.transform == 5 ? mesh.jawOpenIndex : made::movingViseme] = 1;
        avatar.setBlendshapes(AvatarBlendshapes::initWithAppleBlendshapes(shape), turns);
        const auto after = scene::deformedMesh(*avatar.morpherNode).positions;
        PixelBox box;
        for (size_t i = 0; i < mesh.positions.size(); ++i) {
            // For a joint the vertex's own joint decides; for a shape, whether its rest position
            // lies in the mouth.
            const bool moved = pose.transform < 5 ? std::find(pose.movedJoints.begin(), pose.movedJoints.end(),
                                                              mesh.joints[i]) != pose.movedJoints.end()
                                                  : made::inMouth(mesh.positions[i]);
            if (!moved)
                continue;
            // The triangles around a moved vertex stretch too: take its neighbours in the grid.
            const int row = static_cast<int>(i) / made::gridColumns, column = static_cast<int>(i) % made::gridColumns;
            // Clamped to the grid, so a vertex on the border takes only the neighbours it has.
            for (int r = std::max(row - 1, 0); r <= std::min(row + 1, made::gridRows - 1); ++r)
                for (int c = std::max(column - 1, 0); c <= std::min(column + 1, made::gridColumns - 1); ++c) {
                    const size_t k = static_cast<size_t>(r * made::gridColumns + c);
                    // Both places count: pixels change where the surface arrives and also where it
                    // was.
                    box.add(stage.pixelOf(before[k])), box.add(stage.pixelOf(after[k]));
                }
        }
        const scene::Image posed = stage.render(renderer);
        scene::savePng(posed, test_support::keptFramePath(std::string("kit-avatar-") + pose.name + ".png"));
        // Enough changes inside prove that the pose is visible, and none outside prove that it
        // moved nothing else.
        const auto [inside, outside] = changedPixels(rest, posed, box);
        EXPECT_GT(inside, 30) << pose.name;
        EXPECT_EQ(outside, 0) << pose.name;
    }
}

TEST_F(AvatarNodeTest, LoaderCachesOnlyTheLastFinishedGltfAvatar)
{
    const auto first = gltfAvatar("FIRST");
    const auto second = gltfAvatar("SECOND");
    // Held to the end of the test, so a newly built node can't get the same address and pass for
    // the cached one.
    const auto node = AvatarModelLoader::avatarNode(first);
    EXPECT_EQ(AvatarModelLoader::avatarNode(first), node);
    EXPECT_NE(AvatarModelLoader::avatarNode(second), node);
    // Loading the second avatar pushed the first out, so asking for the first again builds a new
    // node.
    EXPECT_NE(AvatarModelLoader::avatarNode(first), node);

    // A glTF file without nodes: nothing to show, not cached.
    const auto empty = avatarModel("EMPTY", "head_1.2", "base/mobile");
    test_support::writeFile(empty->folder->generateURL("model.gltf"),
                            R"({"asset": {"version": "2.0"}, "scenes": [{}]})");
    test_support::writeFile(empty->folder->generateURL("model.png"), "");
    empty->setupMeshItems();
    const auto none = AvatarModelLoader::avatarNode(empty);
    // The loader returns a node of type none, not a null pointer, when there is nothing to show.
    EXPECT_EQ(none->modelType, AvatarNodeType::none);
    EXPECT_NE(AvatarModelLoader::avatarNode(empty), none);
}

TEST_F(AvatarNodeTest, PlyAvatarsTakeTheBestMeshOnDiskAndUnreadableOnesShowNothing)
{
    const auto model = avatarModel("PLY", "animated_face", "vendrill/legacy_styled");
    const std::string folder = model->folder->generateURL();
    test_support::writeFile(folder + "/model.ply", made::seamSquare());
    test_support::writeFile(folder + "/temp_model.ply", made::seamSquare());
    scene::savePng(*scene::Image::filled(4, 4, 0.8f, 0.6f, 0.5f), folder + "/model.png");
    scene::savePng(*scene::Image::filled(4, 4, 0.8f, 0.6f, 0.5f), folder + "/temp_model.jpg");
    model->setupMeshItems();

    // The blendshapes folder is missing, so the finished model is not there; the styled mesh is.
    AvatarNode styled(model);
    EXPECT_EQ(styled.modelType, AvatarNodeType::styled);
    // A PLY mesh has no joints, so the head, the texture and the whole avatar are one node.
    EXPECT_EQ(styled.headNode, styled.avatarNode);
    EXPECT_EQ(styled.textureNode, styled.avatarNode);
    EXPECT_TRUE(styled.usesLegacyOrder());
    const Mat4 turnOnce = turn(0.2f, 0.3f, -0.1f);
    // The first transform, the head's, turns the entire model; the second has no joint to go to.
    styled.setBlendshapes(AvatarBlendshapes::empty(), std::vector<Mat4>{turnOnce, Mat4::identity()});
    expectNear(styled.avatarNode->transform(), turnOnce, "the whole model turns");

    // An empty folder is enough to count as final, but only once setupMeshItems has looked again.
    std::filesystem::create_directories(folder + "/blendshapes");
    model->setupMeshItems();
    EXPECT_EQ(AvatarNode(model).modelType, AvatarNodeType::final);

    std::filesystem::remove(folder + "/model.ply");
    model->setupMeshItems();
    AvatarNode intermediate(model);
    EXPECT_EQ(intermediate.modelType, AvatarNodeType::intermediate);
    EXPECT_EQ(intermediate.textureNode->geometry->materials.front()->lightingModel, scene::LightingModel::blinn);
    EXPECT_FALSE(intermediate.morpherNode->morpher);

    // The header promises 99 vertices and none follow.
    test_support::writeFile(folder + "/model.ply",
                            "ply\nformat binary_little_endian 1.0\nelement vertex 99\nend_header\n");
    model->setupMeshItems();
    const AvatarNode broken(model);
    // The final mesh is chosen again because its file exists. When it can't be read there is no
    // step back to temp_model.ply, which is still on disk.
    EXPECT_EQ(broken.modelType, AvatarNodeType::none);
    EXPECT_FALSE(broken.avatarNode->geometry);
}

TEST_F(AvatarNodeTest, GltfAvatarKeepsALoadedClipAndPlyAvatarsLoadAgain)
{
    const std::string bundle = root_ / "bundle";
    std::filesystem::create_directories(bundle);
    // The storage is closed when the lambda returns, so the clip is complete before it is loaded.
    const auto writeClip = [&] {
        cv::FileStorage storage(bundle + "/smile.yml", cv::FileStorage::WRITE);
        storage << "Animation" << cv::Mat(4, 45, CV_32F, cv::Scalar(0.5));
    };
    writeClip();
    kit::setBundleResourcesFolder(bundle);
    AvatarNode gltf(gltfAvatar());
    ASSERT_EQ(gltf.loadAnimation("smile").size(), 1u);
    EXPECT_EQ(gltf.loadAnimation("smile")[0].target, gltf.morpherNode);
    EXPECT_TRUE(gltf.loadAnimation("absent").empty());

    const auto model = avatarModel("PLY", "head_1.2", "vendrill/legacy_styled");
    test_support::writeFile(model->folder->generateURL("model.ply"), made::seamSquare());
    // An empty texture file is enough here, as only the clip is tested.
    test_support::writeFile(model->folder->generateURL("model.png"), "");
    std::filesystem::create_directories(model->folder->generateURL("blendshapes"));
    model->setupMeshItems();
    AvatarNode ply(model);
    EXPECT_EQ(ply.loadAnimation("smile").size(), 1u);

    // With the file gone, a clip that still loads can only come from memory.
    std::filesystem::remove(bundle + "/smile.yml");
    EXPECT_EQ(gltf.loadAnimation("smile").size(), 1u); // kept from the first load
    EXPECT_TRUE(ply.loadAnimation("smile").empty());   // read again, and gone
    // The resource folder is process-wide, so it goes back to the built resources before the
    // temporary one disappears.
    kit::setBundleResourcesFolder(test_support::buildPath("share/plumora"));
}
