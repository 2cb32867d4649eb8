/*
 * Checks depth conversion between millimetres and metres, the invalid-depth mask, depth edges and
 * column medians, then the merging of disjoint sets. Small hand-made matrices put boundary values
 * next to ordinary ones, and the set test is one sequence in which later expectations depend on
 * earlier merges.
 */
#include "utils/DisjointSetsNaive.h"
#include "utils/depth.h"

#include "base/Check.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Depth, Conversions)
{
    // Zero means no measurement and becomes NaN; other values are divided by 1000.
    const cv::Mat millimetres = (cv::Mat_<unsigned short>(1, 4) << 0, 1, 1500, 65535);
    const cv::Mat metres = depth2float(millimetres);
    EXPECT_TRUE(std::isnan(metres.at<float>(0)));
    EXPECT_FLOAT_EQ(metres.at<float>(1), 0.001f);
    EXPECT_FLOAT_EQ(metres.at<float>(3), 65.535f);
    // Float input comes back sharing its pixels, so writing to the result also changes the
    // argument.
    EXPECT_EQ(depth2float(metres).data, metres.data);
    EXPECT_THROW(depth2float(cv::Mat(2, 2, CV_8UC1)), cv::Exception);

    // Metres are rounded to the nearest millimetre: 1.4 gives 1 and 1.6 gives 2. NaN and negative
    // depths become 0, and 70 m, or 70000 mm, saturates at 65535.
    const cv::Mat floats = (cv::Mat_<float>(1, 6) << NAN, 0.0014f, 0.0016f, -1, 1.5f, 70);
    const cv::Mat expected = (cv::Mat_<unsigned short>(1, 6) << 0, 1, 2, 0, 1500, 65535);
    EXPECT_EQ(cv::norm(depth2ushort(floats), expected, cv::NORM_INF), 0);
    EXPECT_THROW(depth2ushort(millimetres), cv::Exception);
    EXPECT_EQ(depth2Confidence(NAN), 1);
}

TEST(Depth, MasksEdgesAndMedians)
{
    // Only the third pixel is invalid: it has neither depth nor a registration mark. The first
    // lacks depth but is marked, and the second has depth.
    const cv::Mat depth = (cv::Mat_<unsigned short>(1, 3) << 0, 5, 0);
    const cv::Mat registration = (cv::Mat_<uchar>(1, 3) << 255, 0, 0);
    const cv::Mat invalid = (cv::Mat_<uchar>(1, 3) << 0, 0, 255);
    EXPECT_EQ(cv::norm(getInvalidDepthMask(depth, registration), invalid, cv::NORM_INF), 0);
    EXPECT_THROW(getInvalidDepthMask(depth, cv::Mat()), cv::Exception);

    cv::Mat step(4, 10, CV_32FC1, cv::Scalar(1));
    step.colRange(5, 10).setTo(2);
    cv::Mat edges;
    findDepthEdges(step, 0.5f, edges);
    // The jump from 1 to 2 marks the columns on both sides, 2 * 4 rows = 8 pixels. A threshold
    // equal to the jump finds nothing, so the comparison is strict.
    EXPECT_EQ(cv::countNonZero(edges), 8);
    EXPECT_EQ(edges.at<uchar>(2, 4), 255);
    EXPECT_EQ(edges.at<uchar>(2, 5), 255);
    findDepthEdges(step, 1.0f, edges);
    EXPECT_EQ(cv::countNonZero(edges), 0);

    cv::Mat medians;
    computeMedianPerColumn((cv::Mat_<float>(3, 1) << 3, 1, 2), medians);
    EXPECT_EQ(medians.at<float>(0), 2);
    // An even count takes the upper middle value without averaging: 1, 2, 3, 4 gives 3.
    computeMedianPerColumn((cv::Mat_<uchar>(4, 1) << 4, 1, 3, 2), medians);
    EXPECT_EQ(medians.at<uchar>(0), 3);
    computeMedianPerColumn(cv::Mat(), medians);
    EXPECT_TRUE(medians.empty());
}

TEST(DisjointSets, MergesKeepTheSmallerRoot)
{
    DisjointSetsNaive sets(5);
    EXPECT_EQ(sets.size(), 5u);
    sets.merge(3, 1);
    EXPECT_EQ(sets.merge(4, 3), 1u);
    // Both elements already share root 1, so this merge changes nothing and the count stays at 5 -
    // 2 = 3.
    EXPECT_EQ(sets.merge(1, 4), 1u);
    EXPECT_EQ(sets.size(), 3u);
    std::vector<unsigned int> grouping;
    sets.getFinalGrouping(grouping);
    EXPECT_EQ(grouping, (std::vector<unsigned int>{0, 1, 2, 1, 1}));
    std::vector<std::vector<unsigned int>> groups;
    sets.getGroupsCombined(groups);
    EXPECT_EQ(groups, (std::vector<std::vector<unsigned int>>{{0}, {1, 3, 4}, {2}}));
    // The new index follows the number of elements, whereas size() counts groups, which rise from
    // 3 to 4. Valid indices now end at 5.
    EXPECT_EQ(sets.addNew(), 5u);
    EXPECT_EQ(sets.size(), 4u);
    EXPECT_THROW(sets.findGroup(6), vendrill::CheckFailure);
    EXPECT_THROW(sets.merge(0, 7), vendrill::CheckFailure);
    sets.clear();
    EXPECT_TRUE(sets.empty());
    EXPECT_TRUE(DisjointSetsNaive(0).empty());
}

} // namespace
