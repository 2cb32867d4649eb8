/*
 * Writes a small resource folder to disk for each test and checks how CachedResources loads from
 * it, group by group. The fixture's writers lay down only the files a test asks for, so a missing
 * file is itself an input. The loaders run on a second thread or directly on the test's own, and a
 * group's fields are read only after its wait() has returned. Complete, failed, untextured,
 * skipped and stopped loads are covered.
 */
#include "head_pipeline/CachedResources.h"

#include "config/HeadPipelineParameters.h"
#include "io/PlyFiles.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <memory>
#include <thread>

namespace vendrill {
namespace {

/// A resource folder with a two-triangle "base/mobile" template, its masks and one blendshape set.
class MadeResources : public ::testing::Test {
protected:
    std::string subtype(const std::string& name) const { return folder / ("templates/base/mobile/" + name); }

    /// Without weights the full template gets ones.
    void writeTemplate(const std::string& textureName, bool withWeights)
    {
        // The placeholder goes first so that base/mobile exists before models or images are saved
        // into it.
        test_support::writeFile(subtype("keep"), "");
        const std::vector<std::vector<size_t>> faces = {{0, 1, 2}, {0, 2, 3}};
        // UV is given per face corner, in the order of the faces, and repeats the x and y of the
        // square's vertices: corner 1 of face 0 is vertex 1, at (1, 0). Tests read that corner
        // back as uvMapping[0][1].
        const std::vector<std::vector<cv::Point2d>> uv = {{{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 1}, {0, 1}}};
        const std::vector<float> nicpWeights(4, 1.f);
        // Zeros differ from the ones that a weightless template receives, so a test can tell
        // stored weights from the default.
        const std::vector<float> fullWeights(4, 0.f);
        quillet::saveModelToBinPLY(subtype("template_nicp.ply"), &square, nullptr, &faces, nullptr, "", nullptr,
                                   nullptr, nullptr, PhysicalUnits::meters, false, nullptr, &nicpWeights);
        quillet::saveModelToBinPLY(subtype("template_full.ply"), &square, nullptr, &faces, &uv, textureName, nullptr,
                                   nullptr, nullptr, PhysicalUnits::meters, false, nullptr,
                                   withWeights ? &fullWeights : nullptr);
        quillet::saveModelToBinPLY(subtype("template_landmarks.ply"), &square, nullptr, nullptr, nullptr, "", nullptr,
                                   nullptr, nullptr, PhysicalUnits::meters, false);
    }

    // Call writeTemplate first: cv::imwrite does not create directories, and only templates/shared
    // is prepared here.
    void writeImages()
    {
        // cv::Mat takes rows before columns, so the image is 16 wide and 8 high; unequal sides
        // would reveal swapped axes.
        const cv::Mat colour(8, 16, CV_8UC3, cv::Scalar(10, 20, 30));
        // The header names the texture by its resource name: here one at the top of the folder.
        cv::imwrite(folder / "texture.png", colour);
        cv::imwrite(subtype("metallic_map.jpg"), colour);
        cv::imwrite(subtype("roughness_map.jpg"), colour);
        cv::imwrite(subtype("template_mask.png"), cv::Mat(8, 16, CV_8UC1, cv::Scalar(85)));
        cv::imwrite(subtype("AO.jpg"), colour);
        test_support::writeFile(folder / "templates/shared/keep", "");
        cv::imwrite(folder / "templates/shared/metallic_map.jpg", colour);
        cv::imwrite(folder / "templates/shared/roughness_map.jpg", colour);
    }

    void writeBlendshapeSet(const std::string& set, const std::string& list)
    {
        test_support::writeFile(folder / ("blendshapes/" + set + "/list.txt"), list);
        test_support::writeFile(folder / ("blendshapes/" + set + "/data.yml"), "%YAML:1.0\n");
        // Only smile gets a file, whatever the list names, so any other listed shape is a missing
        // one.
        test_support::writeFile(folder / ("blendshapes/" + set + "/blendshapes/smile"), "gradients");
    }

    // The declaration order matters: served is built from the folder's path, and being declared
    // later it is also destroyed before the folder.
    test_support::TemporaryDirectory folder;
    const vendrill::InstalledResources served{folder.path()};
    const std::vector<cv::Point3f> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
};

TEST_F(MadeResources, LoadsEveryGroupOfTheMobileRoute)
{
    writeTemplate("texture.png", false);
    writeImages();
    writeBlendshapeSet("base/mobile_51", "smile\nblink\n");
    HeadPipelineParameters parameters;
    parameters.blendshapeSets = {"base/mobile_51"};
    CachedResources cache(parameters);
    // Loading on another thread lets the waits begin before their groups are published.
    std::thread loader(loadSubtypeResources, std::ref(cache));
    cache.templates.wait();
    cache.blendshapes.wait();
    cache.texturesAndMasks.wait();
    loader.join();

    const Mesh& mesh = cache.alignedTemplateMesh;
    EXPECT_EQ(cache.templateNicpVertices.size(), 4u);
    EXPECT_EQ(cache.templateNicpVerticesWeights.size(), 4u);
    EXPECT_EQ(cache.templateLandmarks.size(), 4u);
    // A template without weights gets ones.
    EXPECT_EQ(mesh.verticesWeights, std::vector<float>(4, 1.f));
    ASSERT_EQ(mesh.parametrization.texture.size(), cv::Size(16, 8));
    // With a texture, UV is scaled to pixels: u = 1 times the width of 16 gives 16.
    EXPECT_NEAR(mesh.parametrization.uvMapping[0][1].x, 16, 1e-9);
    EXPECT_EQ(mesh.additionalTextures.size(), 2u);
    EXPECT_EQ(cache.templateMask.type(), CV_8UC1);
    EXPECT_EQ(cache.ambientOcclusionMask.type(), CV_8UC3);
    EXPECT_EQ(cache.sharedTextures.size(), 2u);

    const std::string set = "blendshapes/base/mobile_51/";
    auto& resources = cache.blendshapesResources;
    EXPECT_TRUE(resources.at(set + "blendshapes/smile")->good());
    EXPECT_FALSE(resources.count(set + "blendshapes/smile.ply"));
    // The ".ply" name is a fallback: smile was found under its plain name and has no such entry,
    // while blink has no file, so its plain stream is bad and the ".ply" key appears as well.
    EXPECT_FALSE(resources.at(set + "blendshapes/blink")->good());
    EXPECT_TRUE(resources.count(set + "blendshapes/blink.ply"));
    // The list reads whole again.
    std::string first;
    // This fails if the stream is left at its end after the loader has parsed the list.
    resources.at(set + "list.txt")->getStream() >> first;
    EXPECT_EQ(first, "smile");
}

TEST_F(MadeResources, PublishesAFailedGroupSoThatItsWaiterFailsInsteadOfWaiting)
{
    writeTemplate("texture.png", true);
    cv::imwrite(folder / "texture.png", cv::Mat(8, 16, CV_8UC3, cv::Scalar(10, 20, 30)));
    HeadPipelineParameters parameters;
    // The name climbs out of the blendshapes folder: blendshapes/base/../../outside resolves to
    // outside at the top of the resource folder.
    parameters.blendshapeSets = {"base/../../outside"};
    CachedResources cache(parameters);
    // The call itself must not throw; each failure is kept with its group and comes out of that
    // group's wait().
    cache.loadSubtypeResources();
    EXPECT_ANY_THROW(cache.templates.wait()); // the material maps are missing
    EXPECT_ANY_THROW(cache.blendshapes.wait());
    EXPECT_ANY_THROW(cache.texturesAndMasks.wait());

    // A second cache covers the other loader; the fixture writes no network files, so these groups
    // fail too.
    CachedResources networks(parameters);
    networks.loadPipelineResources();
    EXPECT_ANY_THROW(networks.faceNetworks.wait());
    EXPECT_ANY_THROW(networks.mainNetwork.wait());
    EXPECT_ANY_THROW(networks.smileRemoval.wait());
}

TEST_F(MadeResources, KeepsATemplateWithoutTexture)
{
    // No material maps are written either, yet the group must load: they are required only when
    // the template names a texture.
    writeTemplate("", true);
    HeadPipelineParameters parameters;
    CachedResources cache(parameters);
    cache.loadSubtypeResources();
    ASSERT_NO_THROW(cache.templates.wait());
    EXPECT_TRUE(cache.alignedTemplateMesh.parametrization.texture.empty());
    // With no image size to scale by, u stays 1 instead of becoming 16.
    EXPECT_NEAR(cache.alignedTemplateMesh.parametrization.uvMapping[0][1].x, 1, 1e-9);
    EXPECT_EQ(cache.alignedTemplateMesh.verticesWeights, std::vector<float>(4, 0.f));
}

TEST_F(MadeResources, LoadsOnlyWhatTheRouteUsesAndNothingOnceStopped)
{
    HeadPipelineParameters parameters;
    // This route uses none of the three groups, so they must stay unloaded even though the loader
    // ran to its end.
    parameters.headPipelineSubtype = HeadPipelineSubtype::baseStatic;
    CachedResources cache(parameters);
    cache.loadSubtypeResources();
    EXPECT_FALSE(cache.templates.isLoaded());
    EXPECT_FALSE(cache.blendshapes.isLoaded());
    EXPECT_FALSE(cache.texturesAndMasks.isLoaded());

    parameters.headPipelineSubtype = HeadPipelineSubtype::baseMobile;
    parameters.removeSmile = false;
    CachedResources stopped(parameters);
    // The stop comes before both loaders, which must then return without publishing the groups
    // checked below.
    stopped.stopLoading();
    stopped.loadPipelineResources();
    stopped.loadSubtypeResources();
    EXPECT_FALSE(stopped.faceNetworks.isLoaded());
    EXPECT_FALSE(stopped.templates.isLoaded());
    EXPECT_EQ(mainNetworkFilename(2), "net_fast.bin");
    // An unknown number is an error, not a reason to fall back to another network.
    EXPECT_ANY_THROW(mainNetworkFilename(3));
}

} // namespace
} // namespace vendrill
