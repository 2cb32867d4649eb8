// Both portraits through the whole head pipeline on the built resources, and a look at the avatars they make.
#include "head_pipeline/HeadPipeline.h"
#include "head_pipeline/MotionCaptureData.h"

#include "base/FileSystem.h"
#include "config/HeadPipelineParameters.h"
#include "core/Mesh.h"
#include "core/SkeletonFiles.h"
#include "engine/DnnManager.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Rendering.h"
#include "resource_system/InstalledResources.h"
#include "resource_system/ResourceManager.h"
#include "rgbd_utils/SingleThread.h"
#include "test_support/Files.h"
#include "utils/PinholeCamera.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <thread>
#include <tuple>

namespace vendrill {
namespace {

class NoManager : public DnnManager {
public:
    void dnnPredict(const std::vector<cv::Mat>&, const DnnConfig&, std::map<std::string, cv::Mat>&) override {}
};

Json::Value readJson(const std::string& path)
{
    std::ifstream file(path);
    Json::CharReaderBuilder builder;
    builder["allowSpecialFloats"] = true;
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, file, &root, &errors)) << path << ": " << errors;
    return root;
}

/// The avatar seen from `yaw` radians to its left, 0.8 m away, in a 600 x 600 picture.
cv::Mat renderAvatar(const Mesh& avatar, double yaw, cv::Mat& coverage)
{
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(600, 600));
    camera.setIntrinsicParameters(1500, 1500, 300, 300);
    PoseRT turn;
    turn.setRvec(0, yaw, 0);
    PoseRT upright;
    upright.setRvec(std::numbers::pi, 0, 0);
    PoseRT away;
    away.setTvec(0, 0, 0.8);
    cv::Rect rect;
    cv::Mat mask;
    cv::Mat image;
    renderMesh(avatar, camera, away * upright * turn, rect, &mask, nullptr, nullptr, &image);
    cv::Mat picture(600, 600, CV_8UC3, cv::Scalar(255, 255, 255));
    coverage = cv::Mat::zeros(600, 600, CV_8UC1);
    if (!rect.empty()) {
        image.copyTo(picture(rect), mask);
        mask.copyTo(coverage(rect));
    }
    return picture;
}

/// How much the colour of a head's rendered neck changes from column to column, beyond its smooth shading: the
/// mean difference, in levels, between the neck's column means and those means smoothed over 15 columns, in the
/// channel where it is largest. The neck is the band 1.5 to 4 cm above the lowest covered row, inside the middle
/// three fifths of each row's covered span; -1 when the view shows no such band.
double neckBanding(const cv::Mat& picture, const cv::Mat& coverage, double pixelsPerMetre)
{
    int bottom = -1;
    for (int row = 0; row < coverage.rows; ++row)
        if (cv::countNonZero(coverage.row(row)) > 0)
            bottom = row;
    const int from = bottom - static_cast<int>(0.04 * pixelsPerMetre);
    const int to = bottom - static_cast<int>(0.015 * pixelsPerMetre);
    if (bottom < 0 || from < 0)
        return -1;
    int left = 0, right = coverage.cols;
    for (int row = from; row < to; ++row) {
        std::vector<cv::Point> covered;
        cv::findNonZero(coverage.row(row), covered);
        if (covered.empty())
            return -1;
        const int first = covered.front().x, last = covered.back().x;
        left = std::max(left, first + (last - first) / 5);
        right = std::min(right, last - (last - first) / 5);
    }
    if (right - left < 30)
        return -1;
    cv::Mat profile;
    cv::reduce(picture(cv::Range(from, to), cv::Range(left, right)), profile, 0, cv::REDUCE_AVG, CV_32F);
    cv::Mat smooth;
    cv::blur(profile, smooth, cv::Size(15, 1), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    const cv::Scalar banding = cv::mean(cv::abs(profile - smooth));
    return std::max({banding[0], banding[1], banding[2]});
}

/// The edges of a mesh, told apart by their ends' positions, as texture seams split vertices.
struct MeshEdges {
    std::map<int, size_t> bySharing; ///< how many edges so many faces share
    size_t undirected = 0, directed = 0;
};

MeshEdges meshEdges(const Mesh& mesh)
{
    using Position = std::tuple<float, float, float>;
    const auto position = [&mesh](size_t v) {
        return Position(mesh.vertices[v].x, mesh.vertices[v].y, mesh.vertices[v].z);
    };
    std::map<std::pair<Position, Position>, int> edges, directed;
    for (const auto& face : mesh.faces)
        for (size_t k = 0; k < face.size(); ++k) {
            const Position a = position(face[k]), b = position(face[(k + 1) % face.size()]);
            ++edges[{std::min(a, b), std::max(a, b)}];
            ++directed[{a, b}];
        }
    MeshEdges counts;
    for (const auto& [edge, count] : edges)
        ++counts.bySharing[count];
    counts.undirected = edges.size();
    counts.directed = directed.size();
    return counts;
}

/// Whether the mesh has texture coordinates, all of them on the texture.
bool onTexture(const Mesh& mesh)
{
    for (const auto& corners : mesh.parametrization.uvMapping)
        for (const cv::Point2d& uv : corners)
            if (!(uv.x >= 0 && uv.x <= 1 && uv.y >= 0 && uv.y <= 1))
                return false;
    return !mesh.parametrization.uvMapping.empty();
}

/// Hands everything but the reading of resources to another store, whose root it never changes.
class ForwardingManager : public ResourceManager {
public:
    explicit ForwardingManager(std::shared_ptr<ResourceManager> inner)
        : ResourceManager(nullptr), inner(std::move(inner))
    {}
    void putResource(const std::string& name, const std::string& file) override { inner->putResource(name, file); }
    std::string getResourcePath(const std::string& name) override { return inner->getResourcePath(name); }
    std::string getRootPath() override { return inner->getRootPath(); }
    void setRootPath(const std::string&) override {}

protected:
    std::shared_ptr<ResourceManager> inner;
};

/// Serves the built resources, except one that it reports missing or hands out cut to half its bytes.
class DamagingManager : public ForwardingManager {
public:
    DamagingManager(std::shared_ptr<ResourceManager> inner, std::string damaged, bool cut)
        : ForwardingManager(std::move(inner)), damaged(std::move(damaged)), cut(cut)
    {}
    std::unique_ptr<Resource> getResource(const std::string& name) override
    {
        std::unique_ptr<Resource> resource = inner->getResource(name);
        if (name != damaged)
            return resource;
        if (!cut || !resource->good())
            return std::make_unique<ResourceInMemory>(std::string(), false);
        std::string bytes = resource->extractData();
        bytes.resize(bytes.size() / 2);
        return std::make_unique<ResourceInMemory>(std::move(bytes), true);
    }

private:
    std::string damaged;
    bool cut;
};

/// Serves some resources under the names of others: the levels of detail then follow the mobile template itself.
class RenamingManager : public ForwardingManager {
public:
    RenamingManager(std::shared_ptr<ResourceManager> inner, std::map<std::string, std::string> names)
        : ForwardingManager(std::move(inner)), names(std::move(names))
    {}
    std::unique_ptr<Resource> getResource(const std::string& name) override
    {
        if (const auto made = madeResources.find(name); made != madeResources.end())
            return std::make_unique<ResourceInMemory>(made->second, true);
        const auto renamed = names.find(name);
        return inner->getResource(renamed == names.end() ? name : renamed->second);
    }
    /// Resources that no build makes, by name.
    std::map<std::string, std::string> madeResources;

private:
    std::map<std::string, std::string> names;
};

/// The saved lips mask covers a mouth-sized part of the final texture, which is painted there in the asked colour.
void expectLipsMaskOnThePaintedLips(const std::string& folder, cv::Size textureSize, const cv::Scalar& colour)
{
    const cv::Mat mask = cv::imread(folder + "/lips_mask.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(mask.size(), textureSize);
    ASSERT_EQ(mask.type(), CV_8UC1);
    const cv::Mat lips = mask > 0;
    const int area = cv::countNonZero(lips);
    EXPECT_GT(area, textureSize.area() / 5000);
    EXPECT_LT(area, textureSize.area() / 20);
    const cv::Mat texture = cv::imread(folder + "/model.jpg");
    ASSERT_EQ(texture.size(), textureSize);
    // The colour is shifted onto the lips before the occlusion darkens them, so only its hue is asked for here:
    // the channel the colour leads with leads on the lips too.
    const cv::Scalar painted = cv::mean(texture, mask > 200);
    int leading = 0;
    for (int channel = 1; channel < 3; ++channel)
        if (colour[channel] > colour[leading])
            leading = channel;
    for (int channel = 0; channel < 3; ++channel) {
        if (channel != leading) {
            EXPECT_GT(painted[leading], painted[channel] + 30) << painted;
        }
    }
    if (const char* renders = std::getenv("PLUMORA_AVATAR_RENDERS")) {
        cv::Mat view = texture.clone();
        view.setTo(cv::Scalar(0, 255, 0), (mask > 0) & (mask <= 200));
        cv::imwrite(std::string(renders) + "/lips_" + std::to_string(textureSize.width) + ".png", view);
    }
}

/// A shape modification of the template's first 9338 vertices (the part the legacy head keeps) that widens them by
/// a tenth, as the bytes of its "mesh.ply".
std::string widerHeadModification(ResourceManager& manager)
{
    std::vector<cv::Point3f> vertices;
    quillet::loadModelFromBinPLY(manager.getResource("templates/base/mobile/template_full.ply")->getStream(), &vertices,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
    vertices.resize(std::min<size_t>(vertices.size(), 9338));
    for (cv::Point3f& v : vertices)
        v.x *= 1.1f;
    const std::vector<float> weights(vertices.size(), 1e-6f);
    test_support::TemporaryDirectory folder;
    quillet::saveModelToBinPLY(folder / "mesh.ply", &vertices, nullptr, nullptr, nullptr, "", nullptr, nullptr, nullptr,
                               PhysicalUnits::meters, false, nullptr, &weights);
    return test_support::readFile(folder / "mesh.ply");
}

class HeadPortraits : public ::testing::Test {
protected:
    bool resourcesAreBuilt()
    {
        return built->getResource("deep_learning/net.bin")->good() &&
               built->getResource("templates/base/mobile/template_full.ply")->good();
    }

    /// Runs the pipeline on Grace Hopper's portrait while `resources` serve.
    int runServedBy(
        std::shared_ptr<ResourceManager> resources, const HeadPipelineParameters& parameters, const std::string& folder,
        std::function<void(Mesh&)> meshCallback = [](Mesh&) {})
    {
        const vendrill::InstalledResources served(std::move(resources));
        return runHeadPipelineApp(dnn, test_support::hopperPortrait, parameters, folder, "", nullptr,
                                  std::move(meshCallback));
    }

    /// The sanitizer builds may read the resources of another build folder.
    static std::string resourcesFolder()
    {
        const char* folder = std::getenv("PLUMORA_HEAD_RESOURCES");
        return folder ? folder : FACE_RESOURCES;
    }

    const vendrill::InstalledResources built = vendrill::InstalledResources::enciphered(resourcesFolder());
    NoManager dnn;
};

TEST_F(HeadPortraits, BecomeCompleteAvatarsWithoutHolesOrBlackTexels)
{
    if (!resourcesAreBuilt())
        GTEST_SKIP() << "the head network or the mobile template is not built yet";
    const char* renders = std::getenv("PLUMORA_AVATAR_RENDERS");
    const HeadPipelineParameters parameters;
    for (const std::string portrait : {test_support::astronautPortrait, test_support::hopperPortrait}) {
        SCOPED_TRACE(portrait);
        test_support::TemporaryDirectory folder;
        std::vector<float> progress;
        Mesh avatar;
        ASSERT_EQ(runHeadPipelineApp(
                      dnn, portrait, parameters, folder.path(), "",
                      [&progress](float value) { progress.push_back(value); },
                      [&avatar](Mesh& mesh) { avatar = mesh; }),
                  0);
        EXPECT_EQ(progress, (std::vector<float>{0.1f, 0.55f, 0.6f, 0.65f, 0.75f, 0.8f, 0.9f, 0.95f, 1.0f}));

        for (const char* file :
             {"model.ply", "model.jpg", "model.json", "model.gltf", "buffer.bin", "blendshapes.json",
              "facial_landmarks.bin", "motion_capture_submesh.ply", "metallic_map.jpg", "roughness_map.jpg"})
            EXPECT_TRUE(doesFileExist(folder / file)) << file;
        const Json::Value gltf = readJson(folder / "model.gltf");
        EXPECT_EQ(gltf["meshes"][0]["primitives"][0]["targets"].size(), 66u);
        EXPECT_EQ(gltf["skins"][0]["joints"].size(), 5u);

        std::vector<cv::Point3f> saved;
        ASSERT_TRUE(quillet::loadModelFromBinPLY(folder / "model.ply", &saved, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr));
        size_t shapes = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "blendshapes"))
            if (entry.path().extension() == ".bin") {
                EXPECT_EQ(entry.file_size(), saved.size() * 12) << entry.path();
                ++shapes;
            }
        EXPECT_EQ(shapes, 66u);

        // Seen from the front, at 35 degrees and from the side, the head is whole and nowhere black.
        ASSERT_FALSE(avatar.vertices.empty());
        denormalizeMapping(avatar.parametrization.uvMapping, avatar.parametrization.texture);
        std::vector<cv::Mat> views;
        for (const double degrees : {0.0, 35.0, 90.0}) {
            cv::Mat coverage;
            const cv::Mat picture = renderAvatar(avatar, degrees * std::numbers::pi / 180, coverage);
            const int covered = cv::countNonZero(coverage);
            EXPECT_GT(covered, 600 * 600 / 10) << degrees;
            cv::Mat black;
            cv::inRange(picture, cv::Scalar::all(0), cv::Scalar::all(4), black);
            EXPECT_LT(cv::countNonZero(black & coverage), covered / 500) << degrees;
            views.push_back(picture);
            // Neck cells that repeated the chin's colours straight down showed here as bands of 0.8 to 3.3 levels.
            if (degrees < 90) {
                const double banding = neckBanding(picture, coverage, 1500 / 0.8);
                EXPECT_GE(banding, 0) << degrees << ": no neck in view";
                EXPECT_LT(banding, 0.3) << degrees;
            }
        }
        if (renders) {
            cv::Mat strip;
            cv::hconcat(views, strip);
            cv::resize(strip, strip, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
            cv::imwrite(std::string(renders) + "/" + getFilenameWithoutExtension(portrait) + "_views.png", strip);
        }
    }
}

/// Every file of the folder, by its path inside it, with its bytes.
std::map<std::string, std::string> folderBytes(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) {
            std::ifstream file(entry.path(), std::ios::binary);
            files[std::filesystem::relative(entry.path(), folder).string()] =
                std::string(std::istreambuf_iterator<char>(file), {});
        }
    return files;
}

/// The names of the files that differ, or that only one of the folders holds.
std::vector<std::string> differingFiles(const std::map<std::string, std::string>& a,
                                        const std::map<std::string, std::string>& b)
{
    std::vector<std::string> differing;
    for (const auto& [name, bytes] : a)
        if (!b.contains(name) || b.at(name) != bytes)
            differing.push_back(name);
    for (const auto& [name, bytes] : b)
        if (!a.contains(name))
            differing.push_back(name);
    return differing;
}

// The run's stages share the processors in an order that changes from run to run; what they write must not.
TEST_F(HeadPortraits, TheSamePortraitGivesTheSameFilesByteForByte)
{
    if (!resourcesAreBuilt())
        GTEST_SKIP() << "the head network or the mobile template is not built yet";
    const HeadPipelineParameters parameters;
    test_support::TemporaryDirectory first, second;
    Mesh avatar;
    for (const std::string& folder : {first.path(), second.path()})
        ASSERT_EQ(runHeadPipelineApp(dnn, test_support::astronautPortrait, parameters, folder, "", nullptr,
                                     [&avatar](Mesh& mesh) { avatar = mesh; }),
                  0);
    const auto files = folderBytes(first.path());
    EXPECT_GT(files.size(), 20u);
    EXPECT_TRUE(files.contains("facial_landmarks_nods.bin"));
    EXPECT_EQ(differingFiles(files, folderBytes(second.path())), std::vector<std::string>{});

    // The tracking points, read from renderings of the painted head side by side, are those of one thread alone.
    ASSERT_FALSE(avatar.parametrization.texture.empty());
    denormalizeMapping(avatar.parametrization.uvMapping, avatar.parametrization.texture);
    test_support::TemporaryDirectory parallel, serial;
    computeDataForMotionCapture(avatar, avatar, parallel.path(), 0, 2);
    std::thread([&] {
        SingleThreadScope alone;
        computeDataForMotionCapture(avatar, avatar, serial.path(), 0, 2);
    }).join();
    const auto tracked = folderBytes(parallel.path());
    EXPECT_TRUE(tracked.contains("facial_landmarks.bin"));
    EXPECT_EQ(differingFiles(tracked, folderBytes(serial.path())), std::vector<std::string>{});
}

TEST_F(HeadPortraits, TheStaticHeadAndTheLevelsOfDetailCompleteTheirRuns)
{
    if (!resourcesAreBuilt())
        GTEST_SKIP() << "the head network or the mobile template is not built yet";
    HeadPipelineParameters parameters;
    parameters.headPipelineSubtype = HeadPipelineSubtype::baseStatic;
    parameters.computeMotionCaptureData = false;
    parameters.saveLandmarks = true;
    {
        test_support::TemporaryDirectory folder;
        Mesh head;
        ASSERT_EQ(runHeadPipelineApp(dnn, test_support::hopperPortrait, parameters, folder.path(), "", nullptr,
                                     [&head](Mesh& mesh) { head = mesh; }),
                  0);
        EXPECT_TRUE(doesFileExist(folder / "model.ply"));
        EXPECT_TRUE(doesFileExist(folder / "model.jpg"));
        EXPECT_FALSE(doesFileExist(folder / "model.gltf"));
        EXPECT_EQ(readJson(folder / "model.json")["facial_landmarks_68"].size(), 204u);
        EXPECT_GT(head.vertices.size(), 10000u);
    }

    // Each level template is the full template itself.
    std::map<std::string, std::string> names = {
        {"templates/base/mobile/template_lod.ply", "templates/base/mobile/template_full.ply"}};
    for (int level = 0; level < 8; ++level)
        names["templates/base/mobile/LOD/LOD" + std::to_string(level) + ".ply"] =
            "templates/base/mobile/template_full.ply";
    auto renaming = std::make_shared<RenamingManager>(built.manager(), names);
    // The mobile template is longer than the modification, so it is carried along with the head.
    renaming->madeResources["shape_modifications/test/wider/mesh.ply"] = widerHeadModification(*built);
    HeadPipelineParameters lods;
    lods.shapeModifications = {{"test/wider", 1.f}};
    lods.createLods = true;
    // The lips are measured on the merged texture, painted and saved as a mask.
    lods.withLipsMask = true;
    lods.saveLipsColor = true;
    lods.lipsColor = cv::Scalar(60, 200, 40, 255);
    test_support::TemporaryDirectory folder;
    const int code = runServedBy(renaming, lods, folder.path());
    ASSERT_EQ(code, 0);
    expectLipsMaskOnThePaintedLips(folder.path(), cv::Size(2048, 2048), lods.lipsColor);
    EXPECT_EQ(readJson(folder / "model.json")["lips_color"].size(), 3u);
    std::vector<cv::Point3f> saved;
    ASSERT_TRUE(quillet::loadModelFromBinPLY(folder / "model.ply", &saved, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr));
    for (int level = 0; level < 8; ++level) {
        std::vector<cv::Point3f> vertices;
        std::vector<std::vector<size_t>> faces;
        ASSERT_TRUE(quillet::loadModelFromBinPLY(folder / ("LOD/LOD" + std::to_string(level) + ".ply"), &vertices,
                                                 nullptr, &faces, nullptr, nullptr, nullptr, nullptr))
            << level;
        EXPECT_EQ(vertices.size(), saved.size()) << level;
        EXPECT_LE(faces.size(), level == 0 ? std::numeric_limits<size_t>::max() : lods.lodFacesCount[level]) << level;
    }
}

TEST_F(HeadPortraits, TheLegacyHeadCompletesItsRunOnTheMobileTemplate)
{
    if (!resourcesAreBuilt())
        GTEST_SKIP() << "the head network or the mobile template is not built yet";
    std::map<std::string, std::string> names;
    for (const char* file : {"template_nicp.ply", "template_full.ply", "template_landmarks.ply", "template_mask.png",
                             "template_teeth_mask.png", "AO.jpg", "metallic_map.jpg", "roughness_map.jpg"})
        names[std::string("templates/base/legacy/") + file] = std::string("templates/base/mobile/") + file;
    auto renaming = std::make_shared<RenamingManager>(built.manager(), names);
    // The legacy template, cut to its limit, is as long as the modification.
    renaming->madeResources["shape_modifications/test/wider/mesh.ply"] = widerHeadModification(*built);
    HeadPipelineParameters parameters;
    parameters.shapeModifications = {{"test/wider", 0.5f}};
    parameters.headPipelineSubtype = HeadPipelineSubtype::baseLegacy;
    parameters.computeMotionCaptureData = false;
    parameters.withLipsMask = true;
    parameters.lipsColor = cv::Scalar(200, 60, 40, 255);
    test_support::TemporaryDirectory folder;
    Mesh head;
    const int code = runServedBy(renaming, parameters, folder.path(), [&head](Mesh& mesh) { head = mesh; });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(head.parametrization.texture.size(), cv::Size(1024, 1024));
    expectLipsMaskOnThePaintedLips(folder.path(), cv::Size(1024, 1024), parameters.lipsColor);
    EXPECT_EQ(readJson(folder / "model.gltf")["meshes"][0]["primitives"][0]["targets"].size(), 66u);
}

TEST_F(HeadPortraits, TheFullBodyHeadCompletesItsRunOnTheMobileTemplate)
{
    if (!resourcesAreBuilt())
        GTEST_SKIP() << "the head network or the mobile template is not built yet";
    std::map<std::string, std::string> names;
    for (const char* file : {"template_nicp.ply", "template_full.ply", "template_landmarks.ply"})
        names[std::string("templates/farrowgate/static/") + file] = std::string("templates/base/mobile/") + file;
    auto renaming = std::make_shared<RenamingManager>(built.manager(), names);

    // One bone for every template vertex, and a skin texture with its mask.
    std::vector<cv::Point3f> templateVertices;
    quillet::loadModelFromBinPLY(built->getResource("templates/base/mobile/template_full.ply")->getStream(),
                                 &templateVertices, nullptr, nullptr, nullptr, nullptr, nullptr);
    test_support::TemporaryDirectory made;
    saveSkeletonData(made / "skeleton.bin", {{0, 0, 0}, {0, 0.1f, 0}}, {{0, 1}},
                     std::vector<cv::Vec<float, 4>>(templateVertices.size(), {1, 0, 0, 0}),
                     std::vector<cv::Vec<int, 4>>(templateVertices.size(), {0, 0, 0, 0}));
    cv::imwrite(made / "texture.jpg", cv::Mat(64, 64, CV_8UC3, cv::Scalar(104, 141, 204)));
    cv::imwrite(made / "mask.png", cv::Mat(64, 64, CV_8UC1, cv::Scalar(255)));
    const std::string folder = "templates/farrowgate/static/";
    renaming->madeResources[folder + "skeleton.bin"] = test_support::readFile(made / "skeleton.bin");
    renaming->madeResources[folder + "additional_textures/body/texture.jpg"] =
        test_support::readFile(made / "texture.jpg");
    renaming->madeResources[folder + "additional_textures/body/mask.png"] = test_support::readFile(made / "mask.png");

    HeadPipelineParameters parameters;
    parameters.headPipelineSubtype = HeadPipelineSubtype::farrowgateStatic;
    parameters.computeMotionCaptureData = false;
    test_support::TemporaryDirectory output;
    const int code = runServedBy(renaming, parameters, output.path());
    ASSERT_EQ(code, 0);
    for (const char* file : {"model.ply", "model.jpg", "skeleton.bin", "body.jpg"})
        EXPECT_TRUE(doesFileExist(output / file)) << file;
    EXPECT_FALSE(doesFileExist(output / "model.gltf"));
}

TEST_F(HeadPortraits, TheClientFigureIsAClosedMillimetreHeadWithItsLogoAndLabel)
{
    if (!resourcesAreBuilt())
        GTEST_SKIP() << "the head network or the mobile template is not built yet";
    ASSERT_TRUE(built->getResource("templates/pemrick/tressil/logo.png")->good());
    HeadPipelineParameters parameters;
    parameters.headPipelineSubtype = HeadPipelineSubtype::pemrickTressil;
    parameters.computeMotionCaptureData = false;
    parameters.bottomLabel = "AB";
    test_support::TemporaryDirectory folder;
    std::vector<float> progress;
    Mesh figure;
    ASSERT_EQ(runHeadPipelineApp(
                  dnn, test_support::hopperPortrait, parameters, folder.path(), "",
                  [&progress](float value) { progress.push_back(value); }, [&figure](Mesh& mesh) { figure = mesh; }),
              0);
    EXPECT_EQ(progress, (std::vector<float>{0.1f, 0.55f, 0.6f, 0.65f, 0.9f, 0.95f, 1.0f}));
    EXPECT_EQ(readJson(folder / "model.json")["bottom_label"].asString(), "AB");
    EXPECT_TRUE(doesFileExist(folder / "model.ply"));
    EXPECT_FALSE(doesFileExist(folder / "model.gltf"));

    // 22 mm high, standing on y = 0 with its flat back at z = 0.
    EXPECT_EQ(figure.physicalUnits, PhysicalUnits::millimeters);
    cv::Point3f low(1e9f, 1e9f, 1e9f), high(-1e9f, -1e9f, -1e9f);
    for (const cv::Point3f& v : figure.vertices) {
        low = cv::Point3f(std::min(low.x, v.x), std::min(low.y, v.y), std::min(low.z, v.z));
        high = cv::Point3f(std::max(high.x, v.x), std::max(high.y, v.y), std::max(high.z, v.z));
    }
    EXPECT_NEAR(low.y, 0, 1e-3);
    EXPECT_NEAR(low.z, 0, 1e-3);
    EXPECT_NEAR(high.y, 22, 0.5);
    EXPECT_NEAR(low.x + high.x, 0, 1e-3);
    // The cuts, the pocket and the plates leave no hole: every edge joins two faces.
    const MeshEdges edges = meshEdges(figure);
    EXPECT_EQ(edges.bySharing.size(), 1u) << ::testing::PrintToString(edges.bySharing);
    // Every face turns the same way: each edge is walked once in each direction.
    EXPECT_EQ(edges.directed, 2 * edges.undirected);

    // Every texture coordinate stays on the texture, also with the default empty label, which keeps its area.
    EXPECT_TRUE(onTexture(figure));
    HeadPipelineParameters unlabelled = parameters;
    unlabelled.bottomLabel.clear();
    Mesh plain;
    test_support::TemporaryDirectory second;
    ASSERT_EQ(runHeadPipelineApp(dnn, test_support::hopperPortrait, unlabelled, second.path(), "", nullptr,
                                 [&plain](Mesh& mesh) { plain = mesh; }),
              0);
    EXPECT_TRUE(onTexture(plain));

    if (const char* renders = std::getenv("PLUMORA_AVATAR_RENDERS")) {
        Mesh shown = figure;
        for (cv::Point3f& v : shown.vertices)
            v = (v - cv::Point3f(0, 11, 5)) * 0.01f;
        denormalizeMapping(shown.parametrization.uvMapping, shown.parametrization.texture);
        std::vector<cv::Mat> views;
        for (const double degrees : {0.0, 35.0, 180.0}) {
            cv::Mat coverage;
            views.push_back(renderAvatar(shown, degrees * std::numbers::pi / 180, coverage));
        }
        cv::Mat strip;
        cv::hconcat(views, strip);
        cv::imwrite(std::string(renders) + "/figure_views.png", strip);
        cv::imwrite(std::string(renders) + "/figure_texture.png", figure.parametrization.texture);
    }
}

TEST_F(HeadPortraits, AMissingOrCutResourceFailsTheRunAndTheNextRunSucceeds)
{
    if (!resourcesAreBuilt())
        GTEST_SKIP() << "the head network or the mobile template is not built yet";
    HeadPipelineParameters parameters;
    parameters.removeSmile = false;
    // One resource of each loaded group and of each worker.
    const std::vector<std::string> resources = {
        "face_analysis/danv2_stage1r.bin",
        "deep_learning/net.bin",
        "templates/base/mobile/template_full.ply",
        "templates/base/mobile/template_mask.png",
        "templates/base/mobile/template_eyes_mask.png",
        "templates/shared/metallic_map.jpg",
        "blendshapes/base/mobile_51/list.txt",
        "blendshapes/base/visemes_15/list.txt",
        "motion_capture/motion_capture_submesh.ply",
    };
    for (const std::string& resource : resources)
        for (const bool cut : {false, true}) {
            SCOPED_TRACE(resource + (cut ? " cut" : " missing"));
            test_support::TemporaryDirectory folder;
            EXPECT_NE(runServedBy(std::make_shared<DamagingManager>(built.manager(), resource, cut), parameters,
                                  folder.path()),
                      0);
        }
    test_support::TemporaryDirectory folder;
    EXPECT_EQ(
        runHeadPipelineApp(dnn, test_support::hopperPortrait, parameters, folder.path(), "", nullptr, [](Mesh&) {}), 0);
}

} // namespace
} // namespace vendrill
