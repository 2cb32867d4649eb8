/*
 * Checks the averaging of a picture's colour and the recolouring of eyes, eyelashes and lips on
 * pictures a few pixels wide, small enough to work out by hand. Each test writes its inputs as PNG
 * files to a temporary folder, passes their paths to the functions under test, and reads the
 * written result back. Pixels are in OpenCV's order of blue, green, red, alpha, while the colours
 * given in braces start with red. Later steps reuse files saved earlier in the same test, so their
 * order matters.
 */
#include "viewer/TextureRecolouring.h"

#include <test_support/Files.h>

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

using namespace plumora;

namespace {

std::string save(const test_support::TemporaryDirectory& folder, const std::string& name, const cv::Mat& picture)
{
    // The name's extension picks the format: PNG is lossless and keeps alpha, so exact pixel
    // comparisons hold.
    const std::string path = folder / name;
    cv::imwrite(path, picture);
    return path;
}

cv::Mat read(const std::string& path)
{
    // Without the unchanged flag a four-channel file would load as three channels, and reading it
    // as Vec4b would be wrong.
    return cv::imread(path, cv::IMREAD_UNCHANGED);
}

} // namespace

TEST(TextureRecolouring, AverageColour)
{
    test_support::TemporaryDirectory folder;
    // The empty frame here still averages the picture: red is 153 / 255 = 0.6.
    const AverageColor uniform = Common::computeAverageColor(
        save(folder, "u.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar(51, 102, 153))), std::nullopt, {0, 0, 0, 0});
    EXPECT_NEAR(uniform.color.red, 0.6, 1e-6);
    EXPECT_NEAR(uniform.color.green, 0.4, 1e-6);
    EXPECT_NEAR(uniform.color.blue, 0.2, 1e-6);
    EXPECT_EQ(uniform.color.alpha, 0);
    EXPECT_FALSE(uniform.withAlpha);

    // Alpha 225 is just too low for a pixel to count, so nothing is averaged and the fallback 0.15
    // comes back, though the alpha channel is still reported.
    cv::Mat translucent(4, 4, CV_8UC4, cv::Scalar(200, 200, 200, 225));
    const AverageColor none = Common::computeAverageColor(save(folder, "t.png", translucent), std::nullopt, {});
    // The expected value is the float 0.15 widened to double; a plain double 0.15 differs by about
    // 6e-9 and would fail.
    EXPECT_DOUBLE_EQ(none.color.red, 0.15f);
    EXPECT_TRUE(none.withAlpha);
    // At alpha 226 this one pixel counts, so it alone sets the average: red 102 / 255 = 0.4, blue
    // 1. Its green of 0 comes out as 0.15.
    translucent.at<cv::Vec4b>(2, 1) = {255, 0, 102, 226};
    const AverageColor one = Common::computeAverageColor(save(folder, "t.png", translucent), std::nullopt, {});
    EXPECT_NEAR(one.color.red, 0.4, 1e-6);
    EXPECT_NEAR(one.color.blue, 1.0, 1e-6);
    EXPECT_DOUBLE_EQ(one.color.green, 0.15f);

    // A mask weighs by its blue byte and skips where it is transparent; a frame past the picture is cut to it.
    cv::Mat two(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
    two.at<cv::Vec3b>(0, 0) = {0, 0, 255};
    cv::Mat mask(2, 2, CV_8UC4, cv::Scalar(255, 0, 0, 255));
    mask.at<cv::Vec4b>(1, 1)[3] = 0;
    mask.at<cv::Vec4b>(0, 1)[0] = 0;
    const AverageColor masked =
        Common::computeAverageColor(save(folder, "two.png", two), save(folder, "m.png", mask), {0, 0, 10, 10});
    EXPECT_NEAR(masked.color.red, 0.5, 1e-6); // (255 + 0) over weights 1 + 1, the zero-weight pixel adds nothing
    // An absent file gives the fallback colour rather than an exception.
    const AverageColor missing = Common::computeAverageColor(folder / "absent.png", std::nullopt, {});
    EXPECT_DOUBLE_EQ(missing.color.green, 0.15f);
    EXPECT_FALSE(missing.withAlpha);
}

TEST(TextureRecolouring, IrisScleraAndEyelashes)
{
    test_support::TemporaryDirectory folder;
    cv::Mat texture(2, 3, CV_8UC4, cv::Scalar(200, 200, 200, 10));
    cv::Mat eye(2, 3, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    eye.at<cv::Vec4b>(0, 0) = {40, 60, 80, 255};    // iris
    eye.at<cv::Vec4b>(0, 1) = {128, 128, 128, 128}; // sclera edge
    eye.at<cv::Vec4b>(0, 2) = {200, 10, 10, 255};   // bright iris: the factor saturates
    const AverageColor reference{{0.5, 0.5, 0.5, 0}, true};
    const RGBColor iris{0.8, 0.7, 0.6}; // less the reference: blue 0.1, green 0.2, red 0.3
    // The frame is five rows high on a picture of two, so it also has to be cut to fit.
    Common::generateRecoloredEyeTexture(save(folder, "tex.png", texture), save(folder, "eye.png", eye),
                                        folder / "out.png", iris, {1, 1, 1}, reference, {0, 0, 3, 5});
    const cv::Mat out = read(folder / "out.png");
    EXPECT_EQ(out.at<cv::Vec4b>(0, 0), (cv::Vec4b{49, 79, 109, 255}));
    // The value matches white at 128 / 255 over the texture's 200: 128 + 99.6 = 227.6, with the
    // fraction dropped.
    EXPECT_EQ(out.at<cv::Vec4b>(0, 1), (cv::Vec4b{227, 227, 227, 255}));
    EXPECT_EQ(out.at<cv::Vec4b>(0, 2), (cv::Vec4b{220, 51, 71, 255}));   // f = 255: d = (20, 41, 61)
    EXPECT_EQ(out.at<cv::Vec4b>(1, 0), (cv::Vec4b{200, 200, 200, 255})); // untouched but made opaque

    // The frame is x, y, width, height, so it covers only row 0, column 1, which is cleared
    // entirely. The other pixel checked keeps its alpha of 10, unlike in the eye texture.
    Common::generateRecoloredEyelashesTexture(folder / "tex.png", folder / "lashes.png", {1, 0, 1, 1});
    const cv::Mat lashes = read(folder / "lashes.png");
    EXPECT_EQ(lashes.at<cv::Vec4b>(0, 1), (cv::Vec4b{0, 0, 0, 0}));
    EXPECT_EQ(lashes.at<cv::Vec4b>(0, 0), (cv::Vec4b{200, 200, 200, 10}));
    const cv::Mat plain(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    Common::generateRecoloredEyelashesTexture(save(folder, "plain.png", plain), folder / "copy.png", {0, 0, 2, 2});
    EXPECT_EQ(cv::norm(read(folder / "copy.png"), plain, cv::NORM_INF), 0);
}

TEST(TextureRecolouring, LipsFollowTheMaskAndFramesStayInside)
{
    test_support::TemporaryDirectory folder;
    const cv::Mat texture(3, 3, CV_8UC3, cv::Scalar(100, 100, 100));
    cv::Mat mask(3, 3, CV_8UC1, cv::Scalar(0));
    mask.at<std::uint8_t>(0, 0) = 255;
    mask.at<std::uint8_t>(0, 1) = 128;
    mask.at<std::uint8_t>(2, 2) = 255;
    // Target less predicted: blue 0.2, green 0, red -0.2.
    Common::generateRecoloredLipsTexture(save(folder, "tex.png", texture), save(folder, "lips.png", mask),
                                         folder / "out.png", {0.3, 0.5, 0.7}, {0.5, 0.5, 0.5}, {-5, -5, 7.5, 6.5});
    const cv::Mat out = read(folder / "out.png");
    // Full mask: 0.2 * 255 = 51 is added to blue and taken from red.
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), (cv::Vec3b{151, 100, 49}));
    // Mask 128 scales the shift to 51 * 128 / 255 = 25.6, giving 125.6 and 74.4 before rounding.
    EXPECT_EQ(out.at<cv::Vec3b>(0, 1), (cv::Vec3b{126, 100, 74}));
    EXPECT_EQ(out.at<cv::Vec3b>(1, 1), (cv::Vec3b{100, 100, 100}));
    EXPECT_EQ(out.at<cv::Vec3b>(2, 2), (cv::Vec3b{100, 100, 100})); // outside the frame's end (row 1.5)

    Common::generateRecoloredLipsTexture(folder / "tex.png",
                                         save(folder, "small.png", cv::Mat(1, 1, CV_8UC1, cv::Scalar(255))),
                                         folder / "small-out.png", {1, 1, 1}, {0, 0, 0}, {0, 0, 3, 3});
    const cv::Mat small = read(folder / "small-out.png");
    // The shift of 255 on top of 100 is clipped at 255 instead of wrapping round.
    EXPECT_EQ(small.at<cv::Vec3b>(0, 0), (cv::Vec3b{255, 255, 255}));
    EXPECT_EQ(small.at<cv::Vec3b>(2, 2), (cv::Vec3b{100, 100, 100})); // no mask there
}
