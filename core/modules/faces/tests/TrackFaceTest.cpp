/*
 * Checks that trackFace picks the candidate box with the largest intersection over union with the
 * previous box, and what it hands back when none reaches the threshold.
 */
#include "faces/TrackFace.h"

#include <gtest/gtest.h>

namespace vendrill {
namespace {

TEST(TrackFace, continuesTheMostOverlappingFace)
{
    const cv::Rect previous(10, 10, 20, 20);
    const std::vector<cv::Rect> faces{{100, 100, 20, 20}, {15, 10, 20, 20}, {10, 10, 20, 20}, {10, 10, 20, 20}};
    const std::vector<float> scores{0.1f, 0.2f, 0.3f, 0.4f};
    cv::Rect face;
    float score = -1;
    EXPECT_TRUE(trackFace(previous, faces, face, &scores, &score, 0.2f));
    // Boxes 2 and 3 both match exactly, and the higher score of box 3 does not break the tie.
    EXPECT_EQ(face, faces[2]) << "equal overlaps: the earlier wins";
    EXPECT_EQ(score, 0.3f);
}

TEST(TrackFace, losesTheFaceBelowTheThreshold)
{
    cv::Rect face(1, 2, 3, 4);
    float score = -1;
    // With no candidates even a threshold of -1 fails, and the prefilled face and score are reset.
    EXPECT_FALSE(trackFace({0, 0, 10, 10}, {}, face, nullptr, &score, -1.f));
    EXPECT_EQ(face, cv::Rect());
    EXPECT_EQ(score, 0.f);

    // Apart both ways: overlap 0, which a threshold of 0 accepts with the first candidate.
    const std::vector<cv::Rect> apart{{50, 50, 10, 10}, {70, 70, 10, 10}};
    EXPECT_TRUE(trackFace({0, 0, 10, 10}, apart, face, nullptr, nullptr, 0.f));
    EXPECT_EQ(face, apart[0]);
    EXPECT_FALSE(trackFace({0, 0, 10, 10}, apart, face, nullptr, &score, 0.01f));
    // Half the width overlaps: 50 / 150.
    EXPECT_FALSE(trackFace({0, 0, 10, 10}, {{5, 0, 10, 10}}, face, nullptr, nullptr, 0.34f));
    // The union is 100 + 100 - 50 = 150, so the overlap is 0.333.
    EXPECT_TRUE(trackFace({0, 0, 10, 10}, {{5, 0, 10, 10}}, face, nullptr, nullptr, 0.33f));
}

} // namespace
} // namespace vendrill
