/*
 * Exercises the landmark code in layers: template scaling and cropping first, then the static
 * heat-map, mirror and box-averaging helpers, and last the two-stage network itself. The helper
 * tests use small synthetic inputs whose results can be worked out by hand. The network tests
 * share a fixture that loads the stages from plain file copies, which are made once per process
 * and reused. Bad input is expected to raise CheckFailure, while an absent second stage is
 * tolerated until a call needs it.
 */
#include "face_analysis/Landmarks.h"
#include "base/Check.h"
#include "face_analysis/CanonicLandmarks.h"
#include "resource_system/ResourcePolicy.h"

#include "StoredResources.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

namespace vendrill {
namespace {

/// Plain copies of the landmark stages in a folder of their own, for the form that reads file paths.
const std::string& plainStages()
{
    // Must be declared before `path`, whose initializer copies into it. Being static, the folder
    // outlives each fixture that holds paths into it.
    static const test_support::TemporaryDirectory folder;
    // The lambda runs on the first call alone, so later fixtures skip the copying. The returned
    // path ends in a slash because callers append bare file names.
    static const std::string path = [] {
        for (const char* file : {"danv2_stage1r.bin", "danv2_mean_shape1.csv", "danv2_config1.json",
                                 "danv2_stage2r.bin", "danv2_mean_shape2.csv", "danv2_config2.json"})
            plainCopy(std::string("face_analysis/") + file, folder);
        return folder.path() + "/";
    }();
    return path;
}

TEST(CanonicLandmarks, scaleTheTemplatesToSquareSizes)
{
    const cv::Mat head = getCanonicLandmarks_head(cv::Size(512, 512));
    EXPECT_EQ(head.at<float>(8, 0), 256.238f);
    EXPECT_EQ(head.at<float>(8, 1), 322.037f);
    const cv::Mat doubled = getCanonicLandmarks_head(cv::Size(1024, 1024));
    EXPECT_FLOAT_EQ(doubled.at<float>(8, 0), 512.476f);
    EXPECT_FLOAT_EQ(doubled.at<float>(8, 1), 644.074f);
    const cv::Mat face = getCanonicLandmarks_face(cv::Size(224, 224));
    // The factor is 224 / 256, so the expected value treats the face template as drawn on a
    // 256-pixel square.
    EXPECT_FLOAT_EQ(face.at<float>(0, 0), 82.90023f * 0.875f);
    EXPECT_THROW(getCanonicLandmarks_head(cv::Size(512, 511)), CheckFailure);
}

TEST(CanonicLandmarks, cropsAlongTheTemplateWithGreyOutside)
{
    cv::Mat photo(300, 300, CV_8UC3);
    cv::randu(photo, 0, 255);
    const cv::Mat points = getCanonicLandmarks_face(cv::Size(256, 256));
    cv::Mat transform;
    // Source and target points are the same, so the fitted transform must be the identity and the
    // crop an exact copy of the photo's top-left 256 x 256 pixels. Null is accepted for the mask
    // arguments.
    const cv::Mat crop = image2roi(photo, points, points, nullptr, nullptr, &transform, cv::Size(256, 256));
    EXPECT_LT(cv::norm(transform, cv::Mat(cv::Matx23d(1, 0, 0, 0, 1, 0)), cv::NORM_INF), 1e-9);
    EXPECT_EQ(cv::norm(crop, photo(cv::Rect(0, 0, 256, 256)), cv::NORM_INF), 0);

    // Moved 100 pixels right in the photo: the crop's left 100 columns lie outside it.
    const cv::Mat moved = points - cv::Scalar(100, 0);
    const cv::Mat mask = cv::Mat::zeros(photo.size(), CV_8U);
    cv::Mat maskOut;
    // Crop column 50 falls at x = 50 - 100 = -50, outside the photo, and column 150 at x = 50,
    // inside it. The input mask is all zeros, so the 255 expected in `maskOut` can come only from
    // the area outside the photo.
    const cv::Mat shifted = image2roi(photo, moved, points, &mask, &maskOut, nullptr, cv::Size(256, 256));
    EXPECT_EQ(shifted.at<cv::Vec3b>(128, 50), cv::Vec3b(127, 127, 127));
    EXPECT_EQ(maskOut.at<std::uint8_t>(128, 50), 255);
    EXPECT_EQ(maskOut.at<std::uint8_t>(128, 150), 0);
}

TEST(LandmarkHelpers, heatMapNormalisationAndMirror)
{
    // 67 points sit at (10, 10) and point 0 at (3, 4), given as x, y; `at` takes the row first, so
    // its peak is at (4, 3). One pixel away the value is 0.5, which fits 1 / (1 + distance). The
    // other points, about 9.2 pixels off, must add nothing to the peak.
    cv::Mat points(68, 2, CV_32F, cv::Scalar(10.f));
    points.at<float>(0, 0) = 3.f;
    points.at<float>(0, 1) = 4.f;
    const cv::Mat heat = DANV2Inference::calcHeatmap(points, cv::Size(20, 16));
    EXPECT_EQ(heat.size(), cv::Size(20, 16));
    EXPECT_FLOAT_EQ(heat.at<float>(4, 3), 1.f);
    EXPECT_FLOAT_EQ(heat.at<float>(4, 4), 0.5f);

    const cv::Mat normal = DANV2Inference::normalizeImage((cv::Mat_<std::uint8_t>(1, 2) << 0, 255));
    EXPECT_FLOAT_EQ(normal.at<float>(0), -1.f);
    EXPECT_FLOAT_EQ(normal.at<float>(1), 1.f);

    cv::Mat shape(68, 2, CV_32F);
    cv::randu(shape, 0, 100);
    cv::Mat once, twice;
    mirrorLandmarks(shape, 120, once);
    EXPECT_FLOAT_EQ(once.at<float>(28, 0), 120 - shape.at<float>(28, 0)) << "the nose bridge keeps its index";
    EXPECT_FLOAT_EQ(once.at<float>(45, 1), shape.at<float>(36, 1)) << "outer eye corners swap";
    // Mirroring is its own inverse: 120 - (120 - x) = x, and swapped indices swap back. The
    // tolerance covers float rounding.
    mirrorLandmarks(once, 120, twice);
    EXPECT_LT(cv::norm(twice, shape, cv::NORM_INF), 1e-4);
    // The same numbers as one row of 68 two-channel points are refused; this function takes the 68
    // x 2 single-channel layout.
    EXPECT_THROW(mirrorLandmarks(shape.reshape(2, 1), 120, once), CheckFailure);
}

TEST(LandmarkHelpers, averageOverSixBoxesAroundTheFace)
{
    // Each box gives all 68 points at its own top-left corner, so the mean and the spread follow from the boxes.
    std::vector<cv::Rect> boxes;
    const auto corner = [&](const cv::Rect& box) {
        boxes.push_back(box);
        return cv::Mat(1, 68, CV_32FC2, cv::Scalar(box.x, box.y));
    };
    // Starts at a value no spread can have, so the check below fails if the output is never
    // written.
    float spread = -1;
    const cv::Mat mean = averageLandmarksOverBoxes({100, 50, 40, 40}, corner, &spread);
    // The 40-pixel box first grows by a tenth (4 pixels) on each side to 48. The next four boxes
    // push two adjoining sides out by 4 more, and the last pushes out all four. The order matters
    // because the vectors are compared element by element.
    const std::vector<cv::Rect> expected{{96, 46, 48, 48}, {92, 42, 52, 52}, {96, 42, 52, 52},
                                         {96, 46, 52, 52}, {92, 46, 52, 52}, {92, 42, 56, 56}};
    EXPECT_EQ(boxes, expected);
    ASSERT_EQ(mean.size(), cv::Size(68, 1));
    ASSERT_EQ(mean.type(), CV_32FC2);
    // The x corners are 96, 92, 96, 96, 92, 92 with mean 564 / 6 = 94, and the y corners sum to
    // 264, giving 44.
    EXPECT_EQ(mean.at<cv::Vec2f>(0, 67), cv::Vec2f(94, 44));
    // Every coordinate lies 2 pixels either side of its mean; the grown box is 48 pixels wide.
    EXPECT_FLOAT_EQ(spread, 2.f / 48);

    // Edges are truncated towards zero: -2 - 1.7 gives -3, not -4.
    boxes.clear();
    averageLandmarksOverBoxes({-2, 0, 17, 17}, corner, nullptr);
    // The side is 17 + 2 * 1.7 = 20.4, cut to 20, and the top edge is 0 - 1.7, cut to -1.
    EXPECT_EQ(boxes.front(), cv::Rect(-3, -1, 20, 20));

    // Returns the 68 x 2 single-channel layout, where `corner` returned 1 x 68 with two channels;
    // the averaging has to accept both.
    const auto still = [](const cv::Rect&) { return cv::Mat(68, 2, CV_32F, cv::Scalar(7)); };
    averageLandmarksOverBoxes({0, 0, 30, 30}, still, &spread);
    EXPECT_EQ(spread, 0.f) << "six equal results do not spread";
    const auto short67 = [](const cv::Rect&) { return cv::Mat(67, 2, CV_32F, cv::Scalar(7)); };
    EXPECT_THROW(averageLandmarksOverBoxes({0, 0, 30, 30}, short67, nullptr), CheckFailure);
}

// GoogleTest builds a new fixture for each test, so the network and the photo are loaded afresh
// each time. `resources` must stay declared before `network`, whose initializer reads it.
class LandmarkNetwork : public testing::Test {
protected:
    const std::string resources = plainStages();
    DANV2Inference network{resources + "danv2_stage1r.bin",
                           resources + "danv2_mean_shape1.csv",
                           resources + "danv2_config1.json",
                           resources + "danv2_stage2r.bin",
                           resources + "danv2_mean_shape2.csv",
                           resources + "danv2_config2.json",
                           false};
    cv::Mat photo = cv::imread(test_support::astronautPortrait, cv::IMREAD_COLOR);
};

TEST_F(LandmarkNetwork, fromResourcesNeedsEveryResourceButWarnsOnUnreadableSecondStageContent)
{
    const vendrill::InstalledResources served(resources);
    const auto make = [](const std::string& stage1, const std::string& config1) {
        // The final `true` makes the constructor look names up in the installed resources; the
        // fixture passes `false` with full file paths.
        return DANV2Inference("danv2_stage1r.bin", "danv2_mean_shape1.csv", "danv2_config1.json", stage1,
                              "danv2_mean_shape2.csv", config1, true);
    };
    EXPECT_EQ(make("danv2_stage2r.bin", "danv2_config2.json").getResolution(1), network.getResolution(1));
    EXPECT_THROW(make("missing.bin", "danv2_config2.json"), std::exception) << "a resource that is not there";
    // Present but no configuration: the second stage loses its resolution only.
    const DANV2Inference noResolution = make("danv2_stage2r.bin", "danv2_mean_shape2.csv");
    // -1 marks a stage without a usable configuration, and stage 0 must be unaffected.
    EXPECT_EQ(noResolution.getResolution(1), -1);
    EXPECT_GT(noResolution.getResolution(0), 0);
}

TEST_F(LandmarkNetwork, refusesBadFacesAndArguments)
{
    cv::Mat points;
    // In turn: a box that is not square, a box starting outside the photo with the fifth argument
    // false, and the last argument false.
    EXPECT_THROW(network.infer(photo, {10, 10, 100, 90}, points, false, true, false, true), CheckFailure);
    EXPECT_THROW(network.infer(photo, {-10, 10, 100, 100}, points, false, false, false, true), CheckFailure);
    EXPECT_THROW(network.infer(photo, {10, 10, 100, 100}, points, false, true, false, false), CheckFailure);
    float spread = 0;
    // A spread can be asked for only when the fourth argument turns on averaging over boxes; one
    // box has nothing to spread.
    EXPECT_THROW(network.infer(photo, {10, 10, 100, 100}, points, false, true, false, true, &spread), CheckFailure);
    cv::Mat grey;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    EXPECT_THROW(network.infer(grey, {10, 10, 100, 100}, points, false, true, false, true), CheckFailure);
    // Stages are counted from 0, so 2 is the first index past the end.
    EXPECT_THROW(network.getResolution(2), CheckFailure);
    EXPECT_THROW(network.getMeanShape(2), CheckFailure);
}

TEST_F(LandmarkNetwork, runsOnFacesPartlyOutsideAndWithoutItsSecondStage)
{
    // The face of the portrait, moved half out of the picture on the left.
    cv::Mat points;
    // The box covers x from -60 to 90, so 60 of its 150 columns have no pixels. The fifth argument
    // allows this.
    network.infer(photo, {-60, 60, 150, 150}, points, false, true, true, true);
    ASSERT_EQ(points.size(), cv::Size(68, 1));
    EXPECT_EQ(points.type(), CV_32FC2);

    // With file paths, missing second-stage files do not stop construction, unlike a missing name
    // in the resource form. A missing first stage does, as the last check shows.
    DANV2Inference firstOnly(resources + "danv2_stage1r.bin", resources + "danv2_mean_shape1.csv",
                             resources + "danv2_config1.json", resources + "missing.bin", resources + "missing.csv",
                             resources + "missing.json", false);
    EXPECT_EQ(firstOnly.getResolution(1), -1);
    float spread = -1;
    firstOnly.infer(photo, {160, 60, 130, 130}, points, true, true, true, true, &spread);
    EXPECT_GT(spread, 0.f);
    EXPECT_LT(spread, 0.05f) << "a real face gives steady landmarks";
    // With the sixth argument false the second stage is required, so the call must fail rather
    // than quietly return first-stage points.
    EXPECT_THROW(firstOnly.infer(photo, {160, 60, 130, 130}, points, false, true, false, true), CheckFailure);
    EXPECT_THROW(DANV2Inference(resources + "missing.bin", resources + "danv2_mean_shape1.csv",
                                resources + "danv2_config1.json", "", "", "", false),
                 CheckFailure);
}

} // namespace
} // namespace vendrill
