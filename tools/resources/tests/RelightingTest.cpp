// The relighting on renderings of the open body's head lit from one side, in each of its skins: the face's halves
// come closer in brightness and its colour stays.
#include "OpenHeadRenderer.h"

#include "engine/ImageNetworks.h"
#include "face_analysis/Relighting.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "resources/OpenLooks.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <resource_system/InstalledResources.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

namespace vendrill::resources {
namespace {

/// Mean brightness of the skin on the picture's right half less that on its left.
double sideDifference(const cv::Mat& image, const cv::Mat& skin)
{
    cv::Mat left = skin.clone(), right = skin.clone();
    left.colRange(256, 512).setTo(0);
    right.colRange(0, 256).setTo(0);
    const cv::Scalar l = cv::mean(image, left), r = cv::mean(image, right);
    return (r[0] + r[1] + r[2] - l[0] - l[1] - l[2]) / 3.0;
}

TEST(Relighting, EvensOutASideLightAndKeepsEverySkinTone)
{
    const auto served = vendrill::InstalledResources::enciphered(FACE_RESOURCES);
    HeadRenderer renderer;
    const std::vector<cv::Mat> skins = loadOpenSkins(OPEN_BODY_LOOKS);
    ASSERT_EQ(skins.size(), openSkinNames.size());
    std::vector<cv::Mat> sheet;
    for (std::size_t skin = 0; skin < skins.size(); ++skin)
        for (const double side : {-1.0, 1.0}) {
            const std::string tone = openSkinNames[skin];
            const Rendering lit = renderer.render(skins[skin], {side, -0.3, -0.6});
            cv::Mat relit = lit.image.clone();
            relightPortrait(relit);
            const double before = sideDifference(lit.image, lit.skin), after = sideDifference(relit, lit.skin);
            EXPECT_GT(std::abs(before), 15) << tone;
            // At least half the difference goes (about four fifths do).
            EXPECT_LE(std::abs(after), 0.5 * std::abs(before)) << tone << " lit from " << side;
            const cv::Scalar toneBefore = cv::mean(lit.image, lit.skin), toneAfter = cv::mean(relit, lit.skin);
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(toneAfter[c], toneBefore[c], 0.05 * toneBefore[c] + 2) << tone << " channel " << c;
            if (side > 0 && skin % 3 == 0) {
                cv::Mat pair;
                cv::vconcat(lit.image(cv::Rect(128, 96, 256, 320)), relit(cv::Rect(128, 96, 256, 320)), pair);
                sheet.push_back(pair);
            }
        }
    // At the network's own size the picture becomes the network's output; only 8-bit colour pictures are taken.
    const Rendering small = renderer.render(skins[4], {1, -0.3, -0.6});
    cv::Mat half, relitHalf, network;
    cv::resize(small.image, half, {256, 256}, 0, 0, cv::INTER_AREA);
    relitHalf = half.clone();
    relightPortrait(relitHalf);
    mxnet_relight_portrait("relighting/net_small_qntz.bin", half, network, nullptr);
    EXPECT_EQ(cv::norm(relitHalf, network, cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(relitHalf, half, cv::NORM_INF), 10);
    cv::Mat grey(64, 64, CV_8UC1, cv::Scalar(100));
    EXPECT_ANY_THROW(relightPortrait(grey));

    // A face lit from the front keeps its light.
    const Rendering front = renderer.render(skins[0], {0, -0.3, -1});
    cv::Mat relit = front.image.clone();
    relightPortrait(relit);
    cv::Mat change;
    cv::absdiff(relit, front.image, change);
    EXPECT_LT(cv::mean(change, front.skin)[0], 2.0);
    if (const char* renders = std::getenv("PLUMORA_AVATAR_RENDERS")) {
        cv::Mat joined;
        cv::hconcat(sheet, joined);
        cv::imwrite(std::string(renders) + "/relighting.png", joined);
    }
}

} // namespace
} // namespace vendrill::resources
