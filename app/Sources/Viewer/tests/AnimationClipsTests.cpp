/*
 * Checks how blendshape clips and bone tracks are read and turned into animations. A float matrix
 * written through OpenCV's FileStorage is loaded back as one set of weights per row, and
 * clipAnimation turns those sets into a group with one weight channel per blendshape. Input that
 * can't be used must give an empty clip or no animation, and a bad bone frame must become zeros so
 * that the frames after it keep their place.
 */
#include "viewer/AnimationClips.h"

#include <test_support/Files.h>

#include <opencv2/core.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace plumora;
using testing::ElementsAre;
using testing::FloatEq;

namespace {

// Releasing the storage flushes and closes the file, so the caller can read it at once. The name
// is fixed: a second call with the same folder replaces the first clip.
std::string writeClip(const test_support::TemporaryDirectory& folder, const cv::Mat& frames)
{
    const std::string path = folder / "clip.yml";
    cv::FileStorage storage(path, cv::FileStorage::WRITE);
    storage << "Animation" << frames;
    storage.release();
    return path;
}

} // namespace

TEST(AnimationClips, ClipBecomesAnEndlessGroupOfWeightChannels)
{
    test_support::TemporaryDirectory folder;
    cv::Mat frames(3, 45, CV_32F, cv::Scalar(0));
    // The 45 columns are in the legacy order, so the column is looked up by its legacy name. The
    // same shape is looked up again below in the 51-name order, which shows that loading maps one
    // order to the other.
    const auto jawOpen = std::find(blendshapeLegacyNames.begin(), blendshapeLegacyNames.end(), "JawOpen") -
                         blendshapeLegacyNames.begin();
    for (int row = 0; row < 3; ++row)
        frames.at<float>(row, static_cast<int>(jawOpen)) = 0.25f * static_cast<float>(row + 1);
    const std::vector<AvatarBlendshapes> clip = loadBlendshapeAnimation(writeClip(folder, frames));
    ASSERT_EQ(clip.size(), 3u);

    const auto target = scene::Node::make("morpher");
    const auto pair = clipAnimation(clip, target, true);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->target, target);
    const auto& group = std::get<AnimationGroup>(pair->animation);
    // Three frames of 1/30 s each. Key times are fractions of that duration, so the last key is at
    // 2/3, not 1, and the last frame is held as long as the others.
    EXPECT_FLOAT_EQ(static_cast<float>(group.duration), 0.1f);
    EXPECT_GT(group.repeatDuration, 1e38);
    ASSERT_EQ(group.animations.size(), 51u);
    const auto apple = std::find(blendshapeNames.begin(), blendshapeNames.end(), "jawOpen") - blendshapeNames.begin();
    const KeyframeAnimation& channel = group.animations[static_cast<size_t>(apple)];
    EXPECT_EQ(channel.keyPath, "morpher.weights[" + std::to_string(apple) + "]");
    EXPECT_THAT(channel.keyTimes, ElementsAre(0, FloatEq(1.0f / 3), FloatEq(2.0f / 3)));
    EXPECT_THAT(channel.values, ElementsAre(ElementsAre(0.25f), ElementsAre(0.5f), ElementsAre(0.75f)));

    // The flag picks the channel set: 51 channels when true, the 45 legacy ones when false.
    const auto legacy = clipAnimation(clip, target, false);
    EXPECT_EQ(std::get<AnimationGroup>(legacy->animation).animations.size(), 45u);
    // One frame still lasts a whole frame, so the group never gets a duration of zero.
    const auto single = clipAnimation({clip.front()}, target, true);
    EXPECT_FLOAT_EQ(static_cast<float>(std::get<AnimationGroup>(single->animation).duration), clipFrameDuration);
    EXPECT_FALSE(clipAnimation({}, target, true));
}

TEST(AnimationClips, UnreadableClipsLoadEmpty)
{
    test_support::TemporaryDirectory folder;
    EXPECT_TRUE(loadBlendshapeAnimation(folder / "missing.yml").empty());
    test_support::writeFile(folder / "other.yml", "%YAML:1.0\n---\nSomething: 1\n");
    EXPECT_TRUE(loadBlendshapeAnimation(folder / "other.yml").empty());
    // The node is tagged as a matrix but has neither columns nor data, so the key is found and
    // reading its value fails.
    test_support::writeFile(folder / "broken.yml", "%YAML:1.0\n---\nAnimation: !!opencv-matrix\n   rows: 9\n");
    EXPECT_TRUE(loadBlendshapeAnimation(folder / "broken.yml").empty());
    // On which the parser once looped for ever.
    test_support::writeFile(folder / "looping.yml", "%YAML:1.0\n Animation: -s\n:\n:");
    EXPECT_TRUE(loadBlendshapeAnimation(folder / "looping.yml").empty());
    // The shape is right but the elements are bytes, not floats.
    EXPECT_TRUE(loadBlendshapeAnimation(writeClip(folder, cv::Mat(2, 45, CV_8U, cv::Scalar(1)))).empty());
}

TEST(AnimationClips, BoneTracks)
{
    using Frame = std::array<double, 3>;
    struct Case {
        const char* text;
        std::vector<Frame> frames;
    };
    // Wrong words, too few numbers or a carriage return after the third one turn the whole frame
    // into zeros, while a fourth number is dropped. Empty fields and line breaks between bars make
    // no frame.
    const Case cases[] = {
        {"0.1 0.2 0.3|0 0 0.5|\n", {{0.1, 0.2, 0.3}, {0, 0, 0.5}}},
        {"  0.1   0.2  0.3  |", {{0.1, 0.2, 0.3}}},
        {"0.1 x 0.3|1 2 3 4", {{0, 0, 0}, {1, 2, 3}}},
        {"0.1 0.2 0.3\r|0.1 0.2", {{0, 0, 0}, {0, 0, 0}}},
        {"\n\n||1e-3 -2 3|\n", {{1e-3, -2, 3}}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseBonesAnimation(c.text), c.frames) << c.text;
}
