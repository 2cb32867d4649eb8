/*
 * Writes small blendshape sets to a temporary resource folder, has them transferred onto a head
 * mesh and saved, and compares the results with values worked out by hand. The source, the fitted
 * template and the target mesh are all the same sphere, so a transferred shape should come back as
 * the offset that was written. The work goes in two steps: precomputeBlendshapes fills a
 * BlendshapesData, and computeBlendshapes then reads that data and writes the sets and their JSON
 * list. The last test checks the clean-up of set names alone.
 */
#include "head_pipeline/HeadBlendshapes.h"

#include "HeadTestMeshes.h"

#include "base/FileSystem.h"
#include "core/Mesh.h"
#include "deformation_transfer/BlendshapesTransfer.h"
#include "io/BlendshapeFiles.h"
#include "io/ModelFormats.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <fstream>
#include <sstream>

namespace {

using head_test::makeSphere;
using head_test::TestMesh;
using test_support::TemporaryDirectory;
using vendrill::BlendshapesData;

// Also the switch in writeSet: only a set of exactly this size gets the two specially named
// shapes.
constexpr size_t mobileSetSize = 51;

/// A resource folder with blendshape sets whose shapes are deformed copies of a sphere template.
class HeadBlendshapes : public ::testing::Test {
protected:
    /// Shape k lifts vertex k by 1 mm per step of k + 1 along z.
    void writeSet(const std::string& setName, size_t count)
    {
        const std::string folder = resources / ("blendshapes/" + setName);
        vendrill::makeDirectoryWithParents(folder + "/blendshapes");
        std::string list;
        for (size_t k = 0; k < count; ++k) {
            // The names go into list.txt in index order, so shape k of a loaded set can be checked
            // against vertex k.
            std::string name = "shape" + std::to_string(k);
            if (count == mobileSetSize && k == vendrill::jawForwardBlendshapeIndex)
                name = "jawForward";
            if (count == mobileSetSize && k == vendrill::mouthCloseBlendshapeIndex)
                name = "mouthClose";
            list += name + "\n";
            std::vector<cv::Point3f> moved = sphere.vertices;
            // Shape 3, for example, moves vertex 3 alone, by 0.004 m.
            moved[k].z += 0.001f * float(k + 1);
            // A failed assertion here leaves only writeSet; the calling test runs on.
            ASSERT_TRUE(quillet::saveModel(folder + "/blendshapes/" + name + ".ply", &moved, nullptr, &sphere.faces,
                                           nullptr, "", nullptr, nullptr, nullptr, vendrill::PhysicalUnits::meters,
                                           false));
        }
        test_support::writeFile(folder + "/list.txt", list);
    }

    TemporaryDirectory resources;
    TemporaryDirectory output;
    // Built from the path of resources, so it must be declared after it.
    const vendrill::InstalledResources served{resources.path()};
    // Needs at least 51 vertices, because writeSet indexes vertex k for each shape without a
    // check.
    const TestMesh sphere = makeSphere({0, 0, 0}, 0.1f, 12, 8);
};

TEST_F(HeadBlendshapes, MobileSetsAreTransferredRetargetedAndListed)
{
    writeSet("base/mobile_51", mobileSetSize);
    writeSet("base/visemes_15", 15);
    // Five names, two results: the backslash spelling repeats the first, and the last two have no
    // set to load.
    const std::vector<std::string> sets{"base/mobile_51", "base\\mobile_51", "base/visemes_15", "base/missing",
                                        "../outside"};

    BlendshapesData data;
    std::map<std::string, std::unique_ptr<vendrill::Resource>> cache;
    vendrill::precomputeBlendshapes(sphere.vertices, sphere.vertices, sphere.faces, sets, cache, data);
    ASSERT_EQ(data.size(), 2u) << "failed sets are dropped, repeats made once";
    const auto& [names, shapes] = data.at("base/mobile_51");
    ASSERT_EQ(names.size(), mobileSetSize);

    // The transfer alone, to see what the mouth-closing shape gained.
    std::vector<std::string> plainNames;
    std::vector<std::vector<cv::Point3f>> plain;
    BlendshapesResourceCache plainCache;
    createBlendshapes(sphere.vertices, sphere.faces, sphere.vertices, "blendshapes/base/mobile_51", plainNames, plain,
                      plainCache);
    const size_t jaw = vendrill::jawForwardBlendshapeIndex, mouth = vendrill::mouthCloseBlendshapeIndex;
    // The jaw shape must really move, or the quarter of it added below would be zero and the
    // comparison would prove nothing.
    EXPECT_GT(cv::norm(plain[jaw][jaw]), 0.02);
    for (size_t v = 0; v < sphere.vertices.size(); ++v) {
        // The mouth-closing shape gains a quarter of the jaw-forward shape, while the jaw shape
        // itself stays as transferred.
        const cv::Point3f expected = plain[mouth][v] + 0.25f * plain[jaw][v];
        EXPECT_LT(cv::norm(shapes[mouth][v] - expected), 1e-6) << v;
        EXPECT_LT(cv::norm(shapes[jaw][v] - plain[jaw][v]), 1e-6) << v;
    }

    vendrill::Mesh mesh;
    mesh.vertices = sphere.vertices;
    mesh.faces = sphere.faces;
    // Succeeds although two of the requested sets failed earlier.
    EXPECT_TRUE(vendrill::computeBlendshapes(mesh, sphere.vertices, sphere.faces, output.path(), sets, data));
    std::vector<std::vector<cv::Point3f>> saved;
    ASSERT_TRUE(loadBinBlendshapes(output / "blendshapes/base/visemes_15", sphere.vertices.size(),
                                   data.at("base/visemes_15").first, saved));
    // Shape 3 survives the round trip through the binary file: vertex 3 is lifted 4 mm and its
    // neighbour in the list stays exactly still.
    EXPECT_NEAR(saved[3][3].z, 0.004, 1e-4);
    EXPECT_EQ(saved[3][4], cv::Point3f(0, 0, 0));

    Json::Value list;
    std::ifstream listFile(output / "blendshapes.json");
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), listFile, &list, nullptr));
    // JsonCpp returns member names sorted, so this order does not depend on the order of the
    // request.
    EXPECT_EQ(list.getMemberNames(), (std::vector<std::string>{"base/mobile_51", "base/visemes_15"}));
    EXPECT_EQ(list["base/visemes_15"].asString(), "blendshapes/base/visemes_15");
    EXPECT_FALSE(vendrill::doesDirectoryExist(output / "blendshapes/base/missing"));
}

TEST_F(HeadBlendshapes, NoFolderWritesNothingAndNoSetWritesNoList)
{
    writeSet("base/visemes_15", 15);
    const std::vector<std::string> sets{"base/visemes_15"};
    vendrill::Mesh mesh;
    mesh.vertices = sphere.vertices;
    mesh.faces = sphere.faces;

    BlendshapesData data;
    std::map<std::string, std::unique_ptr<vendrill::Resource>> cache;
    vendrill::precomputeBlendshapes(sphere.vertices, sphere.vertices, sphere.faces, sets, cache, data);
    EXPECT_TRUE(vendrill::computeBlendshapes(mesh, sphere.vertices, sphere.faces, "", sets, data));
    EXPECT_EQ(data.at("base/visemes_15").second.size(), 15u) << "retargeted, though not saved";

    // Nothing was precomputed: every set fails, and the list is not written.
    BlendshapesData none;
    EXPECT_TRUE(vendrill::computeBlendshapes(mesh, sphere.vertices, sphere.faces, output.path(), sets, none));
    EXPECT_FALSE(vendrill::doesFileExist(output / "blendshapes.json"));
    // Looking up a set that was not precomputed must not insert an empty entry for it.
    EXPECT_TRUE(none.empty());
}

TEST(BlendshapeSetNames, BackslashesAndRepeats)
{
    // The first name becomes base/mobile_51, which makes the third a repeat; the first occurrence
    // keeps its place.
    EXPECT_EQ(vendrill::uniqueBlendshapeSetNames({"base\\mobile_51", "base/visemes_15", "base/mobile_51"}),
              (std::vector<std::string>{"base/mobile_51", "base/visemes_15"}));
}

} // namespace
