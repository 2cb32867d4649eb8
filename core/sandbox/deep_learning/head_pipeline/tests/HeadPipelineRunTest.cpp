// Whole runs that end before the head network: the result codes and what they leave behind.
#include "head_pipeline/HeadPipeline.h"

#include "base/FileSystem.h"
#include "base/LibraryError.h"
#include "config/HeadPipelineParameters.h"
#include "engine/DnnManager.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace vendrill {
namespace {

class NoManager : public DnnManager {
public:
    void dnnPredict(const std::vector<cv::Mat>&, const DnnConfig&, std::map<std::string, cv::Mat>&) override {}
};

class HeadRunFailures : public ::testing::Test {
protected:
    int run(const std::string& photo, const std::string& folder, const HeadPipelineParameters& parameters,
            std::vector<float>* progress = nullptr)
    {
        std::function<void(float)> report;
        if (progress)
            report = [progress](float value) { progress->push_back(value); };
        return runHeadPipelineApp(dnn, photo, parameters, folder, "", report, [](Mesh&) {});
    }

    static size_t filesIn(const std::string& folder)
    {
        std::vector<std::string> files;
        std::vector<std::string> folders;
        listContentInDirectory(folder, &folders, &files, true);
        return files.size() + folders.size();
    }

    const vendrill::InstalledResources served = vendrill::InstalledResources::enciphered(FACE_RESOURCES);
    NoManager dnn;
    test_support::TemporaryDirectory folder;
};

TEST_F(HeadRunFailures, UnreadablePhotosEndWithTheirCodeAndWriteNothing)
{
    const std::string empty = folder / "empty.png";
    test_support::writeFile(empty, "");
    const std::string portrait = test_support::readFile(test_support::astronautPortrait);
    const std::string cut = folder / "cut.png";
    test_support::writeFile(cut, portrait.substr(0, 100));
    // A cut JPEG decodes with grey in place of its missing end; it is still a photo that cannot be read.
    const std::string cutJpeg = folder / "cut.jpg";
    const std::string jpeg = test_support::readFile(test_support::hopperPortrait);
    test_support::writeFile(cutJpeg, jpeg.substr(0, jpeg.size() * 2 / 3));
    const HeadPipelineParameters parameters;
    for (const std::string& photo : {folder / "missing.jpg", empty, cut, cutJpeg}) {
        const std::string output = folder / ("out_" + pathToFilename(photo));
        std::vector<float> progress;
        EXPECT_EQ(run(photo, output, parameters, &progress), 13) << photo;
        EXPECT_EQ(filesIn(output), 0u) << photo;
        EXPECT_TRUE(progress.empty());
    }
}

TEST_F(HeadRunFailures, AFacelessPhotoIsAFaceAnalysisFailureAndAFolderThatCannotBeMadeIsAFailure)
{
    const std::string grey = folder / "grey.png";
    cv::imwrite(grey, cv::Mat(800, 1000, CV_8UC3, cv::Scalar(128, 128, 128)));
    const HeadPipelineParameters parameters;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(grey, folder / "faceless", parameters), 26);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    test_support::writeFile(folder / "file", "");
    EXPECT_EQ(run(grey, folder / "file/avatar", parameters), 1);
}

// A run whose avatar folder lies on a full disk says so, with the folder, instead of a general failure. The small
// disk is mounted in a user and mount namespace of the test's own, so no root is needed and nothing outside sees it:
// the test runs itself again inside one.
TEST_F(HeadRunFailures, AFullDiskIsSaidToBeFull)
{
    const char* const inside = "PLUMORA_TEST_OWN_MOUNTS";
    if (std::getenv(inside) == nullptr) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        // Without the shard variables of a build that runs the program in shards, which would filter the one test
        // out of the child.
        const test_support::CommandResult child = test_support::run(
            {"env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", std::string(inside) + "=1", "unshare",
             "--user", "--map-root-user", "--mount", self, "--gtest_filter=HeadRunFailures.AFullDiskIsSaidToBeFull"});
        if (child.output.find("unshare failed") != std::string::npos)
            GTEST_SKIP() << "no namespace of our own can be made here: " << child.output;
        EXPECT_EQ(child.exitCode, 0) << child.output;
        EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
        return;
    }
    const std::string disk = folder / "disk";
    makeDirectoryWithParents(disk);
    const test_support::CommandResult mounted =
        test_support::run({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.output;
    const HeadPipelineParameters parameters;
    const int result = run(test_support::hopperPortrait, disk + "/avatar", parameters);
    const std::string error = getLibraryError();
    test_support::run({"umount", disk});
    EXPECT_EQ(result, 1);
    EXPECT_NE(error.find("There is no space left on the disk that holds " + disk + "/avatar."), std::string::npos)
        << error;
}

TEST_F(HeadRunFailures, AFaceReachesTheHeadNetworkWhoseUnknownTypeEndsTheRun)
{
    HeadPipelineParameters parameters;
    parameters.removeSmile = false;
    parameters.removeLighting = false;
    parameters.netType = 7;
    std::vector<float> progress;
    // The run fails after the face crop, without a progress report missed.
    EXPECT_EQ(run(test_support::hopperPortrait, folder / "hopper", parameters, &progress), 1);
    EXPECT_EQ(progress, std::vector<float>{0.1f});
    EXPECT_EQ(runHeadPipelineApp(dnn, test_support::hopperPortrait, parameters, "", "", nullptr, nullptr), 1);
}

} // namespace
} // namespace vendrill
