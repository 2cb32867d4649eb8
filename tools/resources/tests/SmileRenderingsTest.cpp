// Smile removal on renderings of the open body's head: neutral faces go through unchanged, broad smiles relax.
#include "OpenHeadRenderer.h"

#include "config/HeadPipelineParameters.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "head_pipeline/CachedResources.h"
#include "head_pipeline/SmileRemoval.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "resources/OpenLooks.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <resource_system/InstalledResources.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vendrill::resources {
namespace {

/// The 68 landmarks of a picture (taken as the photo) in the smile frame; the pipeline's head crop and its landmarks
/// when asked for.
cv::Mat smileFrameLandmarks(const cv::Mat& picture, CachedResources& cache, cv::Mat* crop = nullptr,
                            cv::Mat* cropLandmarks = nullptr)
{
    std::vector<cv::Point2f> points;
    rawImage2landmarksForAvatar(picture, cache.faceDetector, cache.landmarksDetector, points, nullptr, nullptr, 1.0f);
    EXPECT_EQ(points.size(), 68u);
    cv::Mat landmarks = cv::Mat(points).reshape(2).clone(), transform;
    if (crop) {
        *crop =
            image2roi(picture, points, getCanonicLandmarks_head({512, 512}), nullptr, nullptr, &transform, {512, 512});
        cv::transform(landmarks, landmarks, transform);
        *cropLandmarks = landmarks;
    }
    cv::Mat frame;
    cv::transform(landmarks, frame, smileFrameTransform(landmarks));
    return frame;
}

/// Mean distance between the mouths' 20 landmarks.
double mouthDistance(const cv::Mat& a, const cv::Mat& b)
{
    double sum = 0;
    for (int i = 48; i < 68; ++i)
        sum += cv::norm(a.at<cv::Point2f>(i) - b.at<cv::Point2f>(i));
    return sum / 20;
}

/// The picture as the pipeline has it after reading a photo of it: its shorter side 960 pixels.
cv::Mat asPhoto(const cv::Mat& rendering)
{
    cv::Mat photo;
    cv::resize(rendering, photo, cv::Size(960, 960), 0, 0, cv::INTER_CUBIC);
    return photo;
}

/// Whether smile removal changes the head crop that the pipeline cuts from `picture`, taken as the photo.
bool smileRemovalChanges(const cv::Mat& picture, CachedResources& cache, bool& removed)
{
    cv::Mat crop, landmarks;
    smileFrameLandmarks(asPhoto(picture), cache, &crop, &landmarks);
    cv::Mat changed = crop.clone();
    removed = imageSmileRemove(changed, landmarks, cache);
    return cv::norm(changed, crop, cv::NORM_INF) > 0;
}

TEST(SmileRemoval, LeavesNeutralRenderingsAsTheyWere)
{
    const auto served = vendrill::InstalledResources::enciphered(FACE_RESOURCES);
    HeadPipelineParameters parameters;
    CachedResources cache(parameters);
    cache.loadPipelineResources();
    cache.faceNetworks.wait();
    HeadRenderer renderer;
    const std::vector<cv::Mat> skins = loadOpenSkins(OPEN_BODY_LOOKS);
    // Neutral faces of several skins, turned a little, lit from the front and from a side, some with their mouths
    // a little open.
    const std::vector<std::pair<std::string, float>> closed, parted{{"expression/units/caucasian/mouth-open", 0.3f}};
    int checked = 0;
    for (std::size_t skin = 0; skin < skins.size(); skin += 3)
        for (const double yaw : {-12.0, 0.0, 12.0}) {
            const auto& expression = skin % 2 ? parted : closed;
            const cv::Vec3d light = yaw < 0 ? cv::Vec3d(0.6, -0.3, -0.8) : cv::Vec3d(0, -0.3, -1);
            bool removed = true;
            EXPECT_FALSE(
                smileRemovalChanges(renderer.render(skins[skin], light, expression, yaw).image, cache, removed))
                << openSkinNames[skin] << " turned " << yaw;
            EXPECT_FALSE(removed) << openSkinNames[skin] << " turned " << yaw;
            ++checked;
        }
    EXPECT_EQ(checked, 18);
}

// Broad smiles of the renderings (the body's corner puller at twice and more its weight, the second with parted lips)
// are found, and their removal brings the mouth most of the way back to the same face's neutral one.
TEST(SmileRemoval, RelaxesBroadRenderedSmilesTowardsTheNeutralMouth)
{
    const auto served = vendrill::InstalledResources::enciphered(FACE_RESOURCES);
    HeadPipelineParameters parameters;
    HeadRenderer renderer;
    const std::vector<cv::Mat> skins = loadOpenSkins(OPEN_BODY_LOOKS);
    const std::vector<std::vector<std::pair<std::string, float>>> smiles{
        {{"expression/units/caucasian/mouth-corner-puller", 2.f}},
        {{"expression/units/caucasian/mouth-corner-puller", 2.5f}, {"expression/units/caucasian/mouth-parling", 1.f}}};
    const cv::Vec3d light(0, -0.3, -1);
    for (const int skin : {0, 4, 9, 13})
        for (const auto& smile : smiles) {
            // The network serves one removal per resource cache.
            CachedResources cache(parameters);
            cache.loadPipelineResources();
            cache.faceNetworks.wait();
            const cv::Mat neutral = smileFrameLandmarks(asPhoto(renderer.render(skins[skin], light).image), cache);
            cv::Mat crop, cropLandmarks;
            const cv::Mat smiling = smileFrameLandmarks(asPhoto(renderer.render(skins[skin], light, smile).image),
                                                        cache, &crop, &cropLandmarks);
            ASSERT_TRUE(imageSmileRemove(crop, cropLandmarks, cache)) << openSkinNames[skin];
            const cv::Mat relaxed = smileFrameLandmarks(crop, cache);
            const double before = mouthDistance(smiling, neutral), after = mouthDistance(relaxed, neutral);
            EXPECT_GT(before, 5) << openSkinNames[skin];
            EXPECT_LT(after, 0.65 * before) << openSkinNames[skin];
        }
}

} // namespace
} // namespace vendrill::resources
