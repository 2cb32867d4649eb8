// Smile removal on renderings of the open body's head: neutral faces go through unchanged.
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

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vendrill::resources {
namespace {

/// Whether smile removal changes the head crop that the pipeline cuts from `picture`, taken as the photo.
bool smileRemovalChanges(const cv::Mat& picture, CachedResources& cache, bool& removed)
{
    cv::Mat photo;
    cv::resize(picture, photo, cv::Size(960, 960), 0, 0, cv::INTER_CUBIC);
    std::vector<cv::Point2f> points;
    rawImage2landmarksForAvatar(photo, cache.faceDetector, cache.landmarksDetector, points, nullptr, nullptr, 1.0f);
    EXPECT_EQ(points.size(), 68u);
    if (points.size() != 68)
        return false;
    cv::Mat transform, landmarks;
    const cv::Mat crop =
        image2roi(photo, points, getCanonicLandmarks_head({512, 512}), nullptr, nullptr, &transform, {512, 512});
    cv::transform(cv::Mat(points).reshape(2), landmarks, transform);
    landmarks.convertTo(landmarks, CV_32FC2);
    cv::Mat changed = crop.clone();
    removed = imageSmileRemove(changed, landmarks, cache);
    return cv::norm(changed, crop, cv::NORM_INF) > 0;
}

TEST(SmileRemoval, LeavesNeutralRenderingsAsTheyWere)
{
    const auto manager = std::make_shared<ResourceManagerFilesystem>(
        FACE_RESOURCES, std::make_unique<ResourcePolicyEncrypted>(true, std::make_unique<ResourceEncryptor>()));
    ResourceManager::initializeResourceManager(manager);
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
    ResourceManager::cleanResourceManager(manager.get());
}

} // namespace
} // namespace vendrill::resources
