/*
 * Tests the first-generation landmark network and the small helpers around it. The helpers for
 * transforms, warping and heat maps are checked on numbers that can be worked out by hand; the
 * network runs on a portrait with a given box, with its first stage alone and with both stages,
 * against reference landmarks. The last test covers networks and mean shapes that must be refused.
 */
#include "face_analysis/DANInference.h"
#include "ReferenceLandmarks.h"
#include "base/Check.h"

#include "StoredResources.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

namespace vendrill {
namespace {

TEST(SixFloatTransforms, fitInvertAndWarp)
{
    const float points[6] = {0, 0, 4, 0, 0, 2};
    float moved[6], t[6], inverse[6];
    for (int i = 0; i < 3; ++i) {
        moved[2 * i] = 2 * points[2 * i] + 5; // scaled by 2, shifted by (5, 7)
        moved[2 * i + 1] = 2 * points[2 * i + 1] + 7;
    }
    // Three points that are not on one line fix the transform exactly. The four factors come first
    // in the six floats and the shift last.
    get_affine_trans(t, points, moved, 3);
    const float expected[6] = {2, 0, 0, 2, 5, 7};
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(t[k], expected[k], 1e-5) << k;
    trans_inv(t, inverse);
    float back[6];
    // The inverse has to bring the moved points back to where they started.
    transform_landmarks(inverse, moved, back, 3);
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(back[k], points[k], 1e-5);
    float zero[6] = {0, 0, 0, 0, 5, 7};
    // Zero factors have no inverse; the shift must then come out as 0 and not as the result of a
    // division by zero.
    trans_inv(zero, inverse);
    EXPECT_EQ(inverse[4], 0.f);

    // The identity reproduces the image but for the last row and column, which repeat the ones before.
    cv::Mat image(4, 4, CV_32F);
    // Each pixel holds 4 * row + column. So (1, 1) is 5, while (1, 3) repeats the 6 of (1, 2), and
    // (3, 0) repeats the 8 of (2, 0).
    for (int k = 0; k < 16; ++k)
        image.ptr<float>()[k] = static_cast<float>(k);
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    cv::Mat warped(4, 4, CV_32F);
    warp_affine(image, warped.ptr<float>(), 4, identity);
    EXPECT_EQ(warped.at<float>(1, 1), 5.f);
    EXPECT_EQ(warped.at<float>(1, 3), 6.f);
    EXPECT_EQ(warped.at<float>(3, 0), 8.f);

    cv::Mat heat(20, 20, CV_32F);
    float corner[2] = {0, 0};
    get_heatmap(heat, corner, 1);
    EXPECT_FLOAT_EQ(heat.at<float>(8, 8), 1.f) << "points are held 8 pixels inside";
    // One pixel from the point the value is half, as 1 / (1 + distance) gives.
    EXPECT_FLOAT_EQ(heat.at<float>(8, 9), 0.5f);
}

// Holds the stored resources for the whole test, so networks can be built by resource name in its
// body.
class FirstGenerationNetwork : public testing::Test {
protected:
    const vendrill::InstalledResources resources_{storedFaceResources()};
};

TEST_F(FirstGenerationNetwork, findsTheFaceFromABoxOneAndAHalfTimesItsSize)
{
    const cv::Mat photo = cv::imread(test_support::astronautPortrait, cv::IMREAD_COLOR);
    const cv::Rect box(150, 45, 150, 150); // about 1.5 times the astronaut's face
    DANInference tracker("face_analysis/dan1r.bin", "", "face_analysis/initLandmarks.csv", cv::Size(112, 112));
    // Room for 68 points as x, y pairs; infer gets a bare pointer, so the caller has to provide
    // enough.
    float first[136];
    // The last argument asks for the first stage only; the call on both passes false there and
    // goes on to the second.
    tracker.infer(photo, box, first, false, true);
    DANInference both;
    float refined[136];
    both.infer(photo, box, refined, false, false);
    const Points reference = referenceLandmarks(photo);
    ASSERT_EQ(reference.size(), 68u);
    for (const float* points : {first, refined}) {
        Points ours;
        for (int i = 0; i < 68; ++i)
            ours.emplace_back(points[2 * i], points[2 * i + 1]);
        // The points are compared with landmarks of the full photo, so infer has to return photo
        // coordinates, not those of the box.
        const double error = innerError(ours, reference);
        std::printf("%s: inner points %.4f outer-eye distances from the reference\n",
                    points == first ? "first stage" : "both stages", error);
        EXPECT_LT(error, 0.08);
    }
    cv::Mat single;
    both.inferSingle(photo, box, single, true, false);
    // Width comes first in cv::Size: one row of 68 columns.
    EXPECT_EQ(single.size(), cv::Size(68, 1));
}

TEST_F(FirstGenerationNetwork, refusesMissingStagesAndEmptyNetworks)
{
    // Construction succeeds here; the refusal is due only when infer asks for a stage that was not
    // loaded.
    DANInference none("", "", "face_analysis/initLandmarks.csv", cv::Size(112, 112));
    float points[136];
    EXPECT_THROW(none.infer(cv::Mat(200, 200, CV_8UC1, cv::Scalar(0)), {10, 10, 100, 100}, points, false, true),
                 CheckFailure);
    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "empty.bin", "x");
    test_support::writeFile(folder / "init.csv", "1 2 3");
    // Declared after the folder and so destroyed before it: the files exist as long as they can be
    // looked up.
    const vendrill::InstalledResources own(folder.path());
    // A file of a single byte is found but holds no network, so it must fail at construction and
    // not at the first use.
    EXPECT_THROW(DANInference("empty.bin", "", "init.csv", cv::Size(112, 112)), CheckFailure);
    EXPECT_THROW(DANInference("", "", "init.csv", cv::Size(112, 112)), CheckFailure) << "136 numbers are needed";
}

} // namespace
} // namespace vendrill
