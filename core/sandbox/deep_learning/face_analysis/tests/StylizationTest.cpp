#include "face_analysis/Stylization.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc.hpp>
#include <test_support/Files.h>

namespace vendrill {
namespace {

// At full size the fast filter is the published colour-guided filter, as the contributed module computes it.
TEST(Stylization, guidedFilterAtFullSizeEqualsTheReference)
{
    const cv::Mat portrait = cv::imread(test_support::astronautPortrait, cv::IMREAD_COLOR);
    ASSERT_FALSE(portrait.empty());
    const cv::Mat patch = portrait(cv::Rect(150, 60, 160, 130)).clone();
    for (const auto& [radius, eps] : {std::pair{10, 400.0}, std::pair{3, 50.0}}) {
        cv::Mat ours, reference;
        fastGuidedFilter(patch, patch, ours, radius, eps, -1, 1);
        cv::ximgproc::guidedFilter(patch, patch, reference, radius, eps, -1);
        ASSERT_EQ(ours.type(), CV_8UC3);
        EXPECT_LE(cv::norm(ours, reference, cv::NORM_INF), 1) << radius;
        EXPECT_GT(cv::norm(ours, patch, cv::NORM_INF), 5) << "it does smooth";

        // A grey source steered by the colour guide.
        cv::Mat grey, oursGrey, referenceGrey;
        cv::cvtColor(patch, grey, cv::COLOR_BGR2GRAY);
        fastGuidedFilter(patch, grey, oursGrey, radius, eps, CV_32F, 1);
        cv::ximgproc::guidedFilter(patch, grey, referenceGrey, radius, eps, CV_32F);
        EXPECT_LE(cv::norm(oursGrey, referenceGrey, cv::NORM_INF), 0.05) << radius;
    }

    // Shrunk by four it stays close to the full-size result.
    cv::Mat fast, full;
    fastGuidedFilter(portrait, portrait, fast, 10, 400, -1, 0.25);
    cv::ximgproc::guidedFilter(portrait, portrait, full, 10, 400, -1);
    EXPECT_LT(cv::norm(fast, full, cv::NORM_L1) / static_cast<double>(fast.total() * 3), 3);
}

TEST(Stylization, inksTheLinesOfARegion)
{
    // A flat region: nothing is darker than its surroundings.
    cv::Mat flat(64, 64, CV_8UC3, cv::Scalar(40, 120, 200));
    const cv::Mat flatBefore = flat.clone();
    cartoonify({{0, 0, 64, 64}}, flat);
    EXPECT_LE(cv::norm(flat, flatBefore, cv::NORM_INF), 1) << "only the colour round trip";

    // A thin dark line on a light ground is drawn black; the ground away from it and the picture outside the
    // rectangle stay.
    cv::Mat lines(64, 96, CV_8UC3, cv::Scalar(180, 190, 200));
    cv::line(lines, {10, 32}, {54, 32}, cv::Scalar(90, 95, 100), 1);
    const cv::Mat before = lines.clone();
    cartoonify({{0, 0, 64, 64}}, lines);
    EXPECT_LT(lines.at<cv::Vec3b>(32, 30)[0], 30) << "the line is inked";
    EXPECT_LE(cv::norm(lines.row(5), before.row(5), cv::NORM_INF), 1);
    EXPECT_EQ(cv::norm(lines.colRange(64, 96), before.colRange(64, 96), cv::NORM_INF), 0);
}

TEST(Stylization, scalesTheTextureRegionsAndSmoothsOnlyTheGivenOne)
{
    EXPECT_EQ(textureRegions({2048, 2048}),
              (std::vector<cv::Rect>{{0, 0, 1536, 1536}, {1635, 717, 210, 210}, {1734, 312, 216, 204}}));
    EXPECT_EQ(textureRegions({1024, 768}),
              (std::vector<cv::Rect>{{0, 0, 768, 576}, {818, 269, 105, 79}, {867, 117, 108, 76}}));

    cv::Mat texture = cv::imread(test_support::astronautPortrait, cv::IMREAD_COLOR);
    const cv::Mat before = texture.clone();
    const cv::Rect region(100, 50, 200, 150);
    stylizeTexture(texture, &region);
    cv::Mat outside = cv::Mat::ones(texture.size(), CV_8UC1);
    outside(region).setTo(0);
    EXPECT_EQ(cv::norm(texture, before, cv::NORM_INF, outside), 0);
    EXPECT_GT(cv::norm(texture(region), before(region), cv::NORM_L1), 0);

    stylizeTexture(texture, nullptr);
    if (const char* folder = std::getenv("PLUMORA_TEST_PICTURES"))
        cv::imwrite(std::string(folder) + "/stylized_texture.png", texture);
}

} // namespace
} // namespace vendrill
