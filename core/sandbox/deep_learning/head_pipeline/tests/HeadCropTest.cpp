// The head crop as programs outside the run cut it.
#include "head_pipeline/HeadCrop.h"

#include "HeadRun.h"

#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "resource_system/InstalledResources.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace vendrill {
namespace {

// A face seen from a little above (nose tip low, chin high), so that the crop's rows are registered, and one far out
// of proportion, whose crop is only aligned. Marks drawn on the photo must lie in the crop where `place` puts them,
// the registered rows included, and the crop must be the run's size.
TEST(HeadCrop, PlacesPhotoPointsWhereTheCropShowsThem)
{
    const cv::Mat canonic = getCanonicLandmarks_head({512, 512});
    for (const float noseDown : {9.f, 70.f}) {
        SCOPED_TRACE(noseDown);
        std::vector<cv::Point2f> points;
        for (int k = 0; k < 68; ++k)
            points.emplace_back(1.4f * canonic.at<float>(k, 0) + 120, 1.4f * canonic.at<float>(k, 1) + 60);
        points[30].y += noseDown;
        points[8].y -= 6;
        cv::Mat photo(960, 960, CV_8UC3, cv::Scalar(128, 128, 128));
        const std::vector<cv::Point2f> marks{{300, 250}, {500, 380}, {420, 520}, {380, 650}, {640, 300}};
        for (const cv::Point2f& m : marks)
            cv::circle(photo, m, 3, cv::Scalar(0, 0, 255), -1);
        const HeadCrop crop = cutHeadCrop(photo, points, false);
        ASSERT_EQ(crop.image.size(), cv::Size(512, 512));
        EXPECT_NEAR(crop.scale, 1 / 1.4, 0.02);
        for (const cv::Point2f& m : marks) {
            const cv::Point2f at = crop.place(m);
            SCOPED_TRACE(testing::Message() << m << " -> " << at);
            // The red mark's centre of mass near the placed point.
            const cv::Rect near(cvRound(at.x) - 8, cvRound(at.y) - 8, 17, 17);
            ASSERT_TRUE((near & cv::Rect(0, 0, 512, 512)) == near);
            cv::Mat red;
            cv::inRange(crop.image(near), cv::Scalar(0, 0, 160), cv::Scalar(100, 100, 255), red);
            const cv::Moments moments = cv::moments(red, true);
            ASSERT_GT(moments.m00, 3);
            EXPECT_NEAR(near.x + moments.m10 / moments.m00, at.x, 0.7);
            EXPECT_NEAR(near.y + moments.m01 / moments.m00, at.y, 0.7);
        }
    }
}

// With the smile-removal network the crop is the run's own, bit for bit, for the smiling portrait (whose smile the
// run repaints) and for the other; without it the smile stays.
TEST(HeadCrop, RemovesASmileAsTheRunDoes)
{
    const auto served = vendrill::InstalledResources::enciphered(FACE_RESOURCES);
    HeadPipelineParameters parameters;
    fvec<net_layer> smileRemoval;
    read_net("deep_learning/smile_removal_net.bin", smileRemoval);
    for (const auto& [path, smiles] :
         {std::pair{test_support::astronautPortrait, true}, std::pair{test_support::hopperPortrait, false}}) {
        SCOPED_TRACE(path);
        HeadRun run(parameters, path, "", nullptr);
        run.cache.loadPipelineResources();
        readPhoto(run);
        findFaceLandmarks(run);
        cutFaceCrop(run);
        removeCropLighting(run);
        ASSERT_EQ(run.modelInfo["remove_smile"].asBool(), smiles);

        const HeadCrop crop = cutHeadCrop(run.photo, run.detectedLandmarks2d, true, &smileRemoval);
        EXPECT_EQ(cv::norm(crop.image, run.faceCrop, cv::NORM_INF), 0);
        const HeadCrop kept = cutHeadCrop(run.photo, run.detectedLandmarks2d, true);
        EXPECT_EQ(cv::norm(kept.image, run.faceCrop, cv::NORM_INF) > 0, smiles);
    }
}

} // namespace
} // namespace vendrill
