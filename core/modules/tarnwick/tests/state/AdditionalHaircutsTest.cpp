// The typed haircut export on its own: what it sets on the caller's record, and that its failures reach the caller.

#include "tarnwick/records.h"

#include "base/LibraryError.h"
#include "config/AnimatedFacePipelineParameters.h"
#include "io/PlyFiles.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

std::string lastError()
{
    char text[128];
    getLastError(text, sizeof text);
    return text;
}

/// A closed band of rings, as a head template is closed round its axis.
void band(std::vector<cv::Point3f>& vertices, quillet::Faces& faces)
{
    constexpr int rings = 6, around = 12;
    for (int r = 0; r < rings; ++r)
        for (int k = 0; k < around; ++k)
            vertices.emplace_back(float(0.1 * std::cos(2 * CV_PI * k / around)), 0.03f * float(r),
                                  float(0.1 * std::sin(2 * CV_PI * k / around)));
    for (size_t r = 0; r + 1 < rings; ++r)
        for (size_t k = 0; k < around; ++k) {
            const size_t a = r * around + k, b = r * around + (k + 1) % around;
            faces.push_back({a, a + around, b});
            faces.push_back({b, a + around, b + around});
        }
}

/// A resource folder whose legacy template is a band, and an avatar folder holding that mesh.
class TypedHaircuts : public testing::Test {
protected:
    void SetUp() override
    {
        std::vector<cv::Point3f> vertices;
        quillet::Faces faces;
        band(vertices, faces);
        std::filesystem::create_directories(resources / "templates/base/legacy");
        quillet::saveModelToBinPLY(resources / "templates/base/legacy/template_full.ply", &vertices, nullptr, &faces,
                                   nullptr, "", nullptr, nullptr, nullptr, quillet::PhysicalUnits::meters, false);
        quillet::saveModelToBinPLY(mesh, &vertices, nullptr, &faces, nullptr, "", nullptr, nullptr, nullptr,
                                   quillet::PhysicalUnits::meters, false);
        const std::vector<cv::Point3f> fewer(vertices.begin(), vertices.begin() + 3);
        const quillet::Faces one{{0, 1, 2}};
        quillet::saveModelToBinPLY(otherMesh, &fewer, nullptr, &one, nullptr, "", nullptr, nullptr, nullptr,
                                   quillet::PhysicalUnits::meters, false);
        parameters.subtype = AnimatedFacePipelineSubtype::baseLegacy;
        parameters.haircuts = {"base/none"};
    }

    test_support::TemporaryDirectory resources, avatar;
    const std::string mesh = avatar / "model.ply", otherMesh = avatar / "other.ply";
    const std::string folder = avatar / "made";
    const vendrill::InstalledResources served{resources.path()};
    AnimatedFacePipelineParameters parameters{std::string()};
};

TEST_F(TypedHaircuts, setsTheRecordFirstEvenForMissingArguments)
{
    struct Case {
        TarnwickMeshFormat format;
        bool pointClouds;
        MeshFormat written;
    };
    for (const Case& c : {Case{OBJ_FORMAT, true, MeshFormat::obj}, Case{PLY_FORMAT, false, MeshFormat::ply},
                          Case{static_cast<TarnwickMeshFormat>(2), true, MeshFormat::ply}}) {
        parameters.needEncryption = true;
        parameters.outputMeshFormat = MeshFormat::fbx;
        EXPECT_EQ(generateAdditionalHaircuts(parameters, nullptr, nullptr, c.format, c.pointClouds), -102);
        EXPECT_EQ(parameters.outputMeshFormat, c.written);
        EXPECT_FALSE(parameters.needEncryption);
        EXPECT_EQ(parameters.saveHaircutMeshes, !c.pointClouds);
    }
    EXPECT_EQ(generateAdditionalHaircuts(parameters, mesh.c_str(), nullptr, PLY_FORMAT, true), -103);
}

TEST_F(TypedHaircuts, aCallThatMakesNoHaircutListsNothingAndKeepsAnOldList)
{
    ASSERT_EQ(generateAdditionalHaircuts(parameters, mesh.c_str(), folder.c_str(), PLY_FORMAT, true), 0);
    EXPECT_EQ(test_support::readFile(folder + "/haircuts.json"), "null");

    test_support::writeFile(folder + "/haircuts.json", R"({"base/a": "haircuts/cloud_a.ply"})");
    ASSERT_EQ(generateAdditionalHaircuts(parameters, mesh.c_str(), folder.c_str(), PLY_FORMAT, true), 0);
    EXPECT_NE(test_support::readFile(folder + "/haircuts.json").find("\"base/a\" : \"haircuts/cloud_a.ply\""),
              std::string::npos);
}

TEST_F(TypedHaircuts, failuresReachTheCallerWithTheOldListBackAndNoLastError)
{
    vendrill::setLibraryError("earlier failure");
    const std::string old = R"({"base/a": "haircuts/cloud_a.ply"})";
    test_support::writeFile(folder + "/haircuts.json", old);
    EXPECT_ANY_THROW(generateAdditionalHaircuts(parameters, otherMesh.c_str(), folder.c_str(), PLY_FORMAT, true));
    EXPECT_EQ(test_support::readFile(folder + "/haircuts.json"), old);
    test_support::writeFile(folder + "/haircuts.json", "[1]");
    EXPECT_ANY_THROW(generateAdditionalHaircuts(parameters, mesh.c_str(), folder.c_str(), PLY_FORMAT, true));
    EXPECT_EQ(test_support::readFile(folder + "/haircuts.json"), "[1]");
    EXPECT_EQ(lastError(), "earlier failure");
}

} // namespace
