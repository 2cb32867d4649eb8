/*
 * Checks recolouring by pixel values: a masked colour shift, a squeeze of haircut tones about a
 * target, and a pass over named additional textures. The first two change one-row images in place.
 * The third reads what the fixture wrote under a temporary resource folder and leaves one JPEG per
 * name in an output folder, which the test reads back.
 */
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"
#include "texture_tools/Recoloring.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>

namespace {

TEST(Recoloring, TextureShiftFollowsTheMaskWeight)
{
    cv::Mat texture(1, 3, CV_8UC4, cv::Scalar(100, 100, 100, 77));
    // The shift is scaled by mask / 255 and clamped to a byte: 128 gives 10 * 128 / 255 = 5.02,
    // hence 105, while 100 - 300 ends at 0. The fourth channel keeps its 77.
    cv::Mat mask = (cv::Mat_<uchar>(1, 3) << 0, 255, 128);
    recolorTexture(texture, mask, cv::Scalar(10, -300, 0));
    EXPECT_EQ(texture.at<cv::Vec4b>(0, 0), cv::Vec4b(100, 100, 100, 77));
    EXPECT_EQ(texture.at<cv::Vec4b>(0, 1), cv::Vec4b(110, 0, 100, 77));
    EXPECT_EQ(texture.at<cv::Vec4b>(0, 2)[0], 105);
    cv::Mat grey(1, 3, CV_8UC1);
    EXPECT_ANY_THROW(recolorTexture(grey, mask, cv::Scalar()));
    EXPECT_ANY_THROW(recolorTexture(texture, cv::Mat(1, 2, CV_8UC1), cv::Scalar()));
}

TEST(Recoloring, HaircutSqueezesAboutTheTarget)
{
    // These values already average 100, so merely moving the mean onto the target would change
    // nothing; 9, 50 and 246 come from drawing each tone towards 100.
    cv::Mat texture = (cv::Mat_<uchar>(1, 3) << 0, 45, 255);
    recolorHaircut(texture, cv::Scalar(100));
    EXPECT_EQ(texture.at<uchar>(0, 0), 9);
    EXPECT_EQ(texture.at<uchar>(0, 1), 50);
    EXPECT_EQ(texture.at<uchar>(0, 2), 246);
}

class AdditionalTextures : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string body = resources_ / "head/additional_textures/body";
        std::filesystem::create_directories(body);
        cv::imwrite(body + "/texture.jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar(100, 140, 200)));
        cv::imwrite(body + "/mask.png", cv::Mat(16, 16, CV_8UC1, cv::Scalar(255)));
        const std::string eyes = resources_ / "head/additional_textures/eyes";
        std::filesystem::create_directories(eyes);
        cv::imwrite(eyes + "/texture.jpg", cv::Mat(512, 512, CV_8UC3, cv::Scalar(194, 194, 194)));
        test_support::writeFile(eyes + "/params.json", R"({"scleraDefaultColor": [230, 230, 230]})");
    }

    test_support::TemporaryDirectory resources_, output_;
    // Built from resources_.path(), so it has to be declared after resources_: members are
    // constructed in declaration order.
    const vendrill::InstalledResources served_{resources_.path()};
};

TEST_F(AdditionalTextures, SkinIsShiftedAndEyesOfTheMeasuredColourStayAsDrawn)
{
    const cv::Scalar sclera(230, 230, 230, 0);
    recolorAdditionalTextures({"body", "eyes"}, "head", output_.path(), cv::Scalar(100, 140, 200, 0),
                              cv::Scalar(-20, -10, 0, 0), nullptr, &sclera);
    const cv::Mat body = cv::imread(output_ / "body.jpg");
    ASSERT_FALSE(body.empty());
    // 100 - 20 = 80 and 140 - 10 = 130; the tolerance of 2 allows for JPEG loss.
    EXPECT_NEAR(body.at<cv::Vec3b>(8, 8)[0], 80, 2);
    EXPECT_NEAR(body.at<cv::Vec3b>(8, 8)[1], 130, 2);
    // The options give the sclera the measured colour as its template's, so it is not shifted.
    const cv::Mat eyes = cv::imread(output_ / "eyes.jpg");
    ASSERT_FALSE(eyes.empty());
    EXPECT_NEAR(eyes.at<cv::Vec3b>(10, 10)[0], 194, 2);

    // An 8 x 8 mask no longer fits the 16 x 16 texture.
    cv::imwrite(resources_ / "head/additional_textures/body/mask.png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(255)));
    EXPECT_ANY_THROW(recolorAdditionalTextures({"body"}, "head", output_.path(), cv::Scalar(), cv::Scalar(1, 0, 0, 0),
                                               nullptr, nullptr));
    EXPECT_ANY_THROW(recolorAdditionalTextures({"eyes"}, "head", output_ / "missing/folder", cv::Scalar(),
                                               cv::Scalar(1, 0, 0, 0), nullptr, nullptr));
}

} // namespace
