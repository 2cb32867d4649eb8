/*
 * Builds small dataset folders and checks the parameters that PipelineParams derives from them,
 * along with the parsing of configuration names and command lines. Each folder gets the depth
 * camera, the client information and the volume size from writeScan, and some tests add further
 * files. The cases show how the client information can change the pipeline type and override
 * values that the settings of the single steps choose for themselves.
 */
#include "config/PipelineParams.h"

#include "base/ImageSizes.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using test_support::TemporaryDirectory;
using test_support::writeFile;
using vendrill::PipelineType;

/// A dataset folder with a 640 x 480 depth camera and the given client information.
void writeScan(const TemporaryDirectory& folder, const std::string& clientInfo, float volumeSide = 1.0f)
{
    // The matrix sets both focal lengths to 500 and the principal point to 320, 240, the middle of
    // the image.
    writeFile(folder / "intrinsics_depth.yml", "%YAML:1.0\n---\ncamera:\n"
                                               "   K: !!opencv-matrix\n      rows: 3\n      cols: 3\n      dt: d\n"
                                               "      data: [ 500., 0., 320., 0., 500., 240., 0., 0., 1. ]\n"
                                               "   width: 640\n   height: 480\n");
    writeFile(folder / "client_info.json", clientInfo);
    writeFile(folder / "volume_size.yml", "%YAML:1.0\n---\nvolume_size: " + std::to_string(volumeSide) + "\n");
}

TEST(PipelineConfigNames, ParseAndCommandLine)
{
    EXPECT_EQ(string2pipelineConfig("fast"), PipelineConfig::fast);
    // Names are case-sensitive, and an unknown one gives the default configuration.
    EXPECT_EQ(string2pipelineConfig("Fast"), PipelineConfig::defaultConfig);
    EXPECT_EQ(string2pipelineConfig(""), PipelineConfig::defaultConfig);
    EXPECT_EQ(pipelineConfig2string(static_cast<PipelineConfig>(-1)), "");

    // The argument list is taken by value because argv needs pointers to characters that can be
    // changed; they stay valid while args lives, which covers the call.
    auto fromArgs = [](std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        return getConfigFromArgs(static_cast<int>(argv.size()), argv.data());
    };
    EXPECT_EQ(fromArgs({"prog", "dataset", "--config", "fast"}), PipelineConfig::fast);
    EXPECT_EQ(fromArgs({"prog", "--config", "fast"}), PipelineConfig::defaultConfig); // index 1 is not examined
    // When the option is repeated, the last one wins.
    EXPECT_EQ(fromArgs({"prog", "d", "--config", "fast", "--config", "default"}), PipelineConfig::defaultConfig);
    EXPECT_EQ(fromArgs({"prog", "d"}), PipelineConfig::defaultConfig);
    // The option as the last argument has no value to read, which is an error and not a fallback.
    EXPECT_THROW(fromArgs({"prog", "d", "--config"}), std::exception);
}

TEST(PipelineParams, TabletFaceScanWithoutOnlineFaceBecomesFullBody)
{
    TemporaryDirectory folder;
    writeScan(folder, R"({"scanningType": "face_scanning", "deviceVersion": "iPad5,3", "onlineFace": false})");
    const PipelineParams params(PipelineConfig::defaultConfig, folder.path());
    EXPECT_EQ(params.pipelineType, PipelineType::fullBodyPipeline);
    // MesherParams sets 0.05 for a full-body scan, so the infinity shows that the switch from face
    // to full body overrides it.
    EXPECT_TRUE(std::isinf(params.mesher.joinedCloud.value5));
    EXPECT_TRUE(params.option1);
    EXPECT_FALSE(params.option2);
    EXPECT_EQ(params.mainParams.imageSize, IMAGE_SIZE_VGA);

    // The same scan without the onlineFace key: a missing key does not count as false, so the scan
    // stays a face scan.
    writeScan(folder, R"({"scanningType": "face_scanning", "deviceVersion": "iPad5,3"})");
    const PipelineParams kept(PipelineConfig::defaultConfig, folder.path());
    EXPECT_EQ(kept.pipelineType, PipelineType::facePipeline);
    EXPECT_FLOAT_EQ(kept.mesher.joinedCloud.value5, 0.05f);
    EXPECT_TRUE(kept.option2);
}

TEST(PipelineParams, FastFullBodyDependsOnTheTablet)
{
    struct Case {
        const char* device;
        int value1;
        std::size_t textureValue2;
        cv::Size textureValue38;
    };
    // Three tablets run through the same scan and configuration; the value columns depend on the
    // device, while the checks from the Poisson depth on hold for each of them.
    for (const Case& c : {Case{"iPad5,3", 25, 5000, {0, 0}}, Case{"iPad4,7", 15, 1000, IMAGE_SIZE_QXGA},
                          Case{"iPad3,4", 30, 10000, {0, 0}}}) {
        TemporaryDirectory folder;
        // The closing quote and brace are added by hand because the device name is put in the
        // middle of the JSON text.
        writeScan(folder,
                  std::string(R"({"scanningType": "full_body_scanning", "deviceVersion": ")") + c.device + "\"}", 2.0f);
        const PipelineParams params(PipelineConfig::fast, folder.path());
        EXPECT_EQ(params.pipelineType, PipelineType::fullBodyPipeline) << c.device;
        EXPECT_EQ(params.value1, c.value1) << c.device;
        EXPECT_EQ(params.textureMapper.value2, c.textureValue2) << c.device;
        EXPECT_EQ(params.textureMapper.value38, c.textureValue38) << c.device;
        EXPECT_EQ(params.mesher.prepareMesh.poisson.depth, 8);
        EXPECT_EQ(params.mesher.prepareMesh.poisson.solverDivide, 7);
        // The image size comes from the depth camera file, which is 640 x 480 in each case.
        EXPECT_EQ(params.value3, IMAGE_SIZE_VGA);
        EXPECT_TRUE(params.additionalBundles.empty());
    }
}

TEST(PipelineParams, OnlineMeshAndDatasetFlags)
{
    TemporaryDirectory folder;
    // The file is empty; these cases need it to exist under this name.
    writeFile(folder / "onlineMesh.ply", "");
    writeScan(folder, R"({"scanningType": "object_scanning", "useOnlineMesh": true})");
    // An object scan that asks for the online mesh is refused although the mesh file is there.
    EXPECT_THROW(PipelineParams(PipelineConfig::defaultConfig, folder.path()), std::exception);

    writeScan(folder, R"({"scanningType": "face_scanning", "useOnlineMesh": true, "is_scanning_box": true,
                          "additional_bundles_list": ["hair"]})");
    // The EEG flag comes from this second file and not from the client information.
    writeFile(folder / "additional_server_info.json", R"({"scan_for_eeg": true})");
    const PipelineParams params(PipelineConfig::defaultConfig, folder.path());
    EXPECT_EQ(params.poisson.depth, 9);
    EXPECT_FLOAT_EQ(params.poisson.value1, 100.0f);
    EXPECT_EQ(params.mesher.prepareMesh.value8, 100u);
    EXPECT_TRUE(params.textureMapper.option5);
    EXPECT_FLOAT_EQ(params.mesher.prepareMesh.value1, 0.7f);
    EXPECT_FALSE(params.simplificationWeights.enabled);
    // ProcessMeshParams gives a face scan 50000 and 100000; here both bounds end up at 500000.
    EXPECT_EQ(params.mesher.processMesh.simplificationRules[0].minCount, 500000u);
    EXPECT_EQ(params.mesher.processMesh.simplificationRules[0].maxCount, 500000u);
    EXPECT_TRUE(params.scanForEEG);
    EXPECT_EQ(params.additionalBundles, (std::vector<std::string>{"hair"}));
}

TEST(PipelineParams, MissingDepthCameraThrows)
{
    // Only the client information is written and writeScan is not called, so the folder has no
    // depth camera file.
    TemporaryDirectory folder;
    writeFile(folder / "client_info.json", R"({"scanningType": "face_scanning"})");
    EXPECT_THROW(PipelineParams(PipelineConfig::defaultConfig, folder.path()), std::exception);
}

} // namespace
