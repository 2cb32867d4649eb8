#include "resources/OpenBody.h"

#include <gtest/gtest.h>
#include <test_support/Files.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vendrill::resources {
namespace {

/// Where the offsets of a target are largest, and how many vertices it moves.
struct Extent {
    int vertex = -1;
    float largest = 0.f;
    int moved = 0;
};

Extent extentOf(const BodyOffsets& offsets)
{
    Extent extent;
    for (std::size_t v = 0; v < offsets.size(); ++v) {
        const auto length = static_cast<float>(cv::norm(offsets[v]));
        extent.moved += length > 0.f;
        if (length > extent.largest)
            extent = {static_cast<int>(v), length, extent.moved};
    }
    return extent;
}

TEST(OpenBody, givesTheBodyInMetresInTheHeadFrame)
{
    const OpenBody body(OPEN_BODY);
    ASSERT_EQ(body.vertices().size(), 19158u);
    ASSERT_EQ(body.faces().size(), 18486u);
    EXPECT_EQ(body.materialNames()[0], "body");

    float top = -1.f, bottom = 1.f, front = -1.f;
    for (const cv::Point3f& p : body.vertices()) {
        top = std::max(top, p.y);
        bottom = std::min(bottom, p.y);
        front = std::max(front, p.z);
    }
    EXPECT_NEAR(top - bottom, 1.7, 0.05) << "life size";
    EXPECT_GT(top, 0.09) << "the crown lies a head's half above the origin";
    EXPECT_LT(top, 0.14);

    // The eyeballs lie left and right of the origin, in front of it, at its height.
    for (const auto& [name, side] : {std::pair{"helper-l-eye", 1.f}, std::pair{"helper-r-eye", -1.f}}) {
        cv::Point3f centre;
        const std::vector<int> eye = verticesOfMaterial(body, body.material(name));
        for (const int v : eye)
            centre += body.vertices()[v] * (1.f / static_cast<float>(eye.size()));
        EXPECT_NEAR(centre.x * side, 0.032, 0.01) << name;
        EXPECT_NEAR(centre.y, 0.0, 1e-4) << name;
        EXPECT_GT(centre.z, 0.05) << name;
    }

    // Texture coordinates stay in the unit square.
    for (const OpenBodyFace& face : body.faces())
        for (const cv::Point2f& uv : face.uvs)
            ASSERT_TRUE(uv.x >= 0.f && uv.x <= 1.f && uv.y >= 0.f && uv.y <= 1.f);
}

TEST(OpenBody, readsTargetsInTheOrderOfTheirSortedNames)
{
    const OpenBody body(OPEN_BODY);
    const std::vector<std::string> names = body.targetNames();
    ASSERT_EQ(names.size(), 1258u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    // Each unit moves what its name says, on the side it names, by centimetres: a wrong index, scale or axis
    // breaks at least one of these.
    const Extent leftLid = extentOf(body.morphTarget("expression/units/caucasian/eye-left-closure"));
    const cv::Point3f lid = body.vertices()[leftLid.vertex];
    EXPECT_GT(lid.x, 0.02) << "the body's left is +x";
    EXPECT_NEAR(lid.y, 0.0, 0.02);
    EXPECT_NEAR(leftLid.largest, 0.016, 0.005);

    const BodyOffsets open = body.morphTarget("expression/units/caucasian/mouth-open");
    const Extent jaw = extentOf(open);
    EXPECT_NEAR(body.vertices()[jaw.vertex].x, 0.0, 0.02);
    EXPECT_LT(body.vertices()[jaw.vertex].y, -0.08) << "the chin";
    EXPECT_LT(open[jaw.vertex].y, -0.01) << "drops";
    EXPECT_NEAR(jaw.largest, 0.041, 0.01);

    const Extent foot = extentOf(body.morphTarget(names.front()));
    EXPECT_EQ(names.front(), "armslegs/l-foot-scale-decr");
    EXPECT_LT(body.vertices()[foot.vertex].y, -1.4);
    EXPECT_GT(body.vertices()[foot.vertex].x, 0.0);
}

TEST(OpenBody, refusesBrokenPackagesWithTheFileNamed)
{
    const test_support::TemporaryDirectory package;
    const auto write = [&](const std::string& file, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(package / file).parent_path());
        test_support::writeFile(package / file, text);
    };
    // One quad of skin and one of each eye, so that the head frame can be found.
    const std::string points =
        R"("vertices": [0,0,1, 1,0,1, 1,1,1, 0,1,1, 0,0.48,-1, 0,0.52,-1, 0.1,0.52,-1, 0.1,0.48,-1],)";
    const std::string rest = R"("uvs": [[0,0, 1,0, 1,1, 0,1]],
        "materials": [{"DbgName": "body"}, {"DbgName": "helper-l-eye"}, {"DbgName": "helper-r-eye"}],)";
    const auto mesh = [&](const std::string& faces) { return "{" + points + rest + R"("faces": [)" + faces + "]}"; };
    const std::string good = "11,0,1,2,3,0,0,1,2,3, 11,4,5,6,7,0,0,1,2,3, 11,4,5,6,7,1,0,1,2,3, 11,4,5,6,7,2,0,1,2,3";
    write(openBodyTargetListFile, R"({"targets": {"data/targets/b/two.target": [], "data/targets/a/one.target": []}})");
    write(openBodyTargetsFile, std::string(2 * 8 * 3 * sizeof(std::int16_t) - 1, '\0'));

    write(openBodyMeshFile, mesh(good));
    const OpenBody body(package.path());
    EXPECT_EQ(body.targetNames(), (std::vector<std::string>{"a/one", "b/two"}));
    EXPECT_EQ(body.morphTarget("a/one").size(), 8u);
    EXPECT_THROW(body.morphTarget("b/two"), std::runtime_error) << "the targets file is one byte short";
    EXPECT_THROW(body.morphTarget("c/three"), std::runtime_error);
    EXPECT_THROW(body.material("helper-tongue"), std::runtime_error);

    for (const std::string& faces : {
             std::string("11,0,1,2,8,0,0,1,2,3"), // a vertex that does not exist
             std::string("11,0,1,2,3,0,0,1,2,4"), // a texture coordinate that does not exist
             std::string("11,0,1,2,3,3,0,1,2,3"), // a material that does not exist
             std::string("10,0,1,2,3,0,0,1,2,3"), // another face type
             std::string("11,0,1,2,3,0,0,1,2"),   // a cut face
         }) {
        write(openBodyMeshFile, mesh(faces + ", " + good));
        try {
            OpenBody{package.path()};
            ADD_FAILURE() << faces << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(openBodyMeshFile), std::string::npos) << error.what();
        }
    }
    std::filesystem::remove(package / openBodyMeshFile);
    EXPECT_THROW(OpenBody{package.path()}, std::runtime_error);
}

} // namespace
} // namespace vendrill::resources
