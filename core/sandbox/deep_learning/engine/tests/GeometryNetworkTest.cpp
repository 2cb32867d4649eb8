/*
 * Checks the code around an external geometry predictor: the fixed frame it works in, the parsing
 * of its number file, the run of the program itself and the back-projection of a depth image. The
 * predictor is replaced by short shell scripts that the fixture writes into a temporary folder, so
 * a test decides what the program sees, writes and returns. Parameters come back as one column of
 * floats.
 */
#include "engine/GeometryNetwork.h"
#include "base/Check.h"

#include <gtest/gtest.h>
#include <test_support/Files.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>

namespace vendrill {
namespace {

TEST(GeometryNetworkFrame, isAQuarterOfTheScaledFiveMegapixelPicture)
{
    EXPECT_FLOAT_EQ(getModelScale(), 0.4376069903373718f);
    EXPECT_EQ(getModelSize(), cv::Size(284, 212));
    // The region covers columns 114 to 177 and rows 31 to 94, which lies within the 284 x 212
    // frame.
    EXPECT_EQ(getModelRoi(), cv::Rect(114, 31, 64, 64));
}

TEST(MorphableParameters, readNumbersUpToTheFirstOtherToken)
{
    test_support::TemporaryDirectory folder;
    struct Case {
        const char* text;
        std::vector<float> values;
    };
    // Parsing stops at the first token that is not a number, without an error: "1 2 x 3" gives two
    // values, and the 3 is never reached. An empty file gives an empty matrix that still has the
    // float type.
    for (const Case& c :
         {Case{"1.5 2 -3\n4e-1\n", {1.5f, 2.f, -3.f, 0.4f}}, Case{"", {}}, Case{"1 2 x 3", {1.f, 2.f}}}) {
        test_support::writeFile(folder / "p.csv", c.text);
        cv::Mat parameters;
        loadParameters(folder / "p.csv", parameters);
        ASSERT_EQ(parameters.type(), CV_32F) << c.text;
        ASSERT_EQ(parameters.rows, static_cast<int>(c.values.size())) << c.text;
        ASSERT_TRUE(parameters.empty() || parameters.cols == 1);
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_FLOAT_EQ(parameters.at<float>(static_cast<int>(i)), c.values[i]);
    }
    cv::Mat parameters;
    // Unlike an empty file, a missing one is an error.
    EXPECT_THROW(loadParameters(folder / "missing.csv", parameters), CheckFailure);
}

class Predictor : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(work_);
        std::filesystem::create_directories(folder_ / "scripts");
        params_.geometryRoiSize = {256, 256};
        params_.inputImageFilename = "in.png";
        params_.scriptFolder = "scripts";
        params_.scriptFilename = "predict.sh";
        params_.networkFilename = "net.pb";
        // A colour that the picture does not contain, so padding can be told from content.
        params_.paddingValue = cv::Scalar(9, 9, 9);
        params_.delaySeconds = 0;
        params_.programName = "sh";
    }
    void script(const std::string& body) { test_support::writeFile(folder_ / "scripts/predict.sh", body); }

    test_support::TemporaryDirectory folder_;
    // The space in the name is deliberate: a path that is split at blanks on its way to the script
    // would not be found.
    const std::string work_ = folder_ / "work folder";
    MorphableGeometryParams params_;
    cv::Mat image_ = cv::Mat(256, 201, CV_8UC3, cv::Scalar(200, 100, 50));
};

TEST_F(Predictor, passesPathsWholeAndReadsItsResult)
{
    // The script reads its paths from shell variables. Its tests are chained with &&, so a wrong
    // picture path or network name ends it with a failure and leaves no result file.
    script("test -f \"$input_image\" && test \"${network_file##*/}\" = net.pb && echo 0.5 -2 > \"$out_file\"\n");
    cv::Mat parameters;
    predictMorphableParameters(folder_.path(), work_, image_, parameters, params_);
    ASSERT_EQ(parameters.rows, 2);
    EXPECT_FLOAT_EQ(parameters.at<float>(1), -2.f);
    // 55 columns more: 27 at the left, 28 at the right.
    const cv::Mat written = cv::imread(work_ + "/in.png");
    ASSERT_EQ(written.size(), cv::Size(256, 256));
    // The picture fills columns 27 to 227 (27 + 201 = 228). The four pixels sit on both sides of
    // each edge, and PNG is lossless, so they can be compared exactly.
    EXPECT_EQ(written.at<cv::Vec3b>(0, 26), cv::Vec3b(9, 9, 9));
    EXPECT_EQ(written.at<cv::Vec3b>(0, 27), cv::Vec3b(200, 100, 50));
    EXPECT_EQ(written.at<cv::Vec3b>(0, 227), cv::Vec3b(200, 100, 50));
    EXPECT_EQ(written.at<cv::Vec3b>(0, 228), cv::Vec3b(9, 9, 9));
}

TEST_F(Predictor, failsRatherThanReturningAStaleResult)
{
    // A result left by an earlier run. It must be gone after the failed run, or its numbers could
    // be taken for new ones.
    test_support::writeFile(work_ + "/pca_coeffs.csv", "1 2 3");
    script("exit 3\n");
    cv::Mat parameters;
    EXPECT_THROW(predictMorphableParameters(folder_.path(), work_, image_, parameters, params_), CheckFailure);
    EXPECT_FALSE(std::filesystem::exists(work_ + "/pca_coeffs.csv"));
    // Exit code 0 alone is not enough; the result file must exist as well.
    script("true\n");
    EXPECT_THROW(predictMorphableParameters(folder_.path(), work_, image_, parameters, params_), CheckFailure)
        << "a predictor that leaves no result";
    // A program that cannot be started has to surface as the same exception type as one that
    // fails.
    params_.programName = "no-such-predictor-program";
    EXPECT_THROW(predictMorphableParameters(folder_.path(), work_, image_, parameters, params_), CheckFailure);
    params_.programName = "sh";
    EXPECT_THROW(predictMorphableParameters(folder_.path(), work_, cv::Mat(255, 201, CV_8UC3), parameters, params_),
                 CheckFailure)
        << "a picture of another height";
}

TEST(GeneratedPointCloud, backProjectsEveryPixel)
{
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 100, 0, 1.5, 0, 100, 1.5, 0, 0, 1);
    PinholeCamera camera(K, cv::Mat(), PoseRT(), cv::Size(4, 4));
    const cv::Mat depth(4, 4, CV_32F, cv::Scalar(2.f));
    cv::Mat points, normals;
    reconstructGeneratedPointCloud(camera, depth, &points, &normals);
    ASSERT_EQ(points.size(), cv::Size(4, 4));
    const cv::Vec3f corner = points.at<cv::Vec3f>(0, 0);
    // Pixel (0, 0) lies 1.5 pixels left of the principal point; with focal length 100 and depth 2
    // this gives x = -1.5 / 100 * 2 = -0.03.
    EXPECT_NEAR(corner[0], -1.5 / 100 * 2, 1e-6);
    EXPECT_NEAR(corner[2], 2, 1e-6);
    ASSERT_EQ(normals.size(), cv::Size(4, 4));
    // The absolute value leaves open whether the normal points towards the camera or away from it.
    EXPECT_NEAR(std::abs(normals.at<cv::Vec3f>(1, 1)[2]), 1, 1e-3) << "a flat depth faces the camera";
    // Both outputs are optional; this call only has to return.
    reconstructGeneratedPointCloud(camera, depth, nullptr, nullptr);
}

} // namespace
} // namespace vendrill
