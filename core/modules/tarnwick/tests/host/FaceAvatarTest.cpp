// Animated-face avatars as a host makes them: through the public header, on the pipeline's own resource root.

#include "tarnwick/tarnwick.h"

#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <json/reader.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>

namespace {

const std::string headResources = test_support::buildPath("share/plumora/tarnwick_resources");
const std::string faceResources = test_support::buildPath("share/plumora/animated_face_resources");

std::vector<float> progressSeen;

void recordFaceProgress(float fraction)
{
    progressSeen.push_back(fraction);
}

Json::Value readJsonFile(const std::string& path)
{
    std::ifstream file(path);
    Json::Value value;
    Json::CharReaderBuilder builder;
    EXPECT_TRUE(Json::parseFromStream(builder, file, &value, nullptr)) << path;
    return value;
}

class FaceGeneration : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(initTarnwick("tarnwick_generation_tests", headResources.c_str()), 0);
        setResourcesPath(ANIMATED_FACE_PIPELINE, faceResources.c_str());
    }
    static void TearDownTestSuite() { releaseTarnwick(); }

    int generate(const std::string& photo, const std::string& folder, std::vector<const char*> haircuts,
                 std::vector<const char*> sets)
    {
        TarnwickParams params;
        params.type = ANIMATED_FACE_PIPELINE;
        params.photoPath = photo.c_str();
        params.outputDir = folder.c_str();
        params.parametersJson = R"({"pipeline_subtype": "vendrill/legacy_styled"})";
        params.addHaircuts(haircuts.data(), static_cast<int>(haircuts.size()));
        params.addBlendshapes(sets.data(), static_cast<int>(sets.size()));
        progressSeen.clear();
        return generateAvatar(&params, recordFaceProgress);
    }

    test_support::TemporaryDirectory scratch;
};

TEST_F(FaceGeneration, portraitBecomesAnAvatarWithHaircutsAndExpressions)
{
    const std::string folder = scratch / "astronaut";
    ASSERT_EQ(generate(test_support::astronautPortrait, folder, {"base\\short", "base/long"},
                       {"base\\mobile_51", "base/legacy_45"}),
              0);
    for (const char* file : {"model.ply", "model.jpg", "model.json", "haircuts.json", "blendshapes.json",
                             "haircuts/model_short.ply", "haircuts/short.png", "haircuts/model_long.ply"})
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + file)) << file;
    const Json::Value haircuts = readJsonFile(folder + "/haircuts.json");
    EXPECT_EQ(haircuts["base/short"].asString(), "haircuts/model_short.ply");
    const Json::Value info = readJsonFile(folder + "/model.json");
    EXPECT_EQ(info["pipeline"].asString(), "animated_face");
    EXPECT_EQ(info["pipeline_subtype"].asString(), "vendrill/legacy_styled");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder + "/blendshapes/base/legacy_45"),
                            std::filesystem::directory_iterator()),
              45);
    ASSERT_FALSE(progressSeen.empty());
    EXPECT_TRUE(std::is_sorted(progressSeen.begin(), progressSeen.end()));
    EXPECT_FLOAT_EQ(progressSeen.back(), 0.99f);
}

} // namespace
