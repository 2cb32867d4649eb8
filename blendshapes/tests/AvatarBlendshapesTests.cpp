/*
 * Converts face weights between the 51-name Apple order and the 45-name legacy order through
 * AvatarBlendshapes, in both directions, and checks the results. The conversion tests feed a
 * numbered source and look weights up by name, so an expected value is read from the source
 * instead of being typed in. This relies on a name's position in its table being the position of
 * its weight in the list. The other tests cover the order of the tables, the all-zero set, and
 * short, NaN and infinite input. The tests share no mutable state, so their order does not matter.
 */
#include "blendshapes/AvatarBlendshapes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

using namespace plumora;
using testing::Each;
using testing::ElementsAreArray;

namespace {

// ASSERT_NE needs a function that returns void, so a missing name is recorded as a failure and N
// is returned. `at` in the callers then throws for a list of exactly N weights, while a longer
// one, such as the 66-weight source below, still yields a number.
template <size_t N>
size_t indexOf(const std::array<std::string_view, N>& names, std::string_view name)
{
    const auto found = std::find(names.begin(), names.end(), name);
    EXPECT_NE(found, names.end()) << name;
    return static_cast<size_t>(found - names.begin());
}

double apple(const std::vector<double>& weights, std::string_view name)
{
    return weights.at(indexOf(blendshapeNames, name));
}

double legacy(const std::vector<double>& weights, std::string_view name)
{
    return weights.at(indexOf(blendshapeLegacyNames, name));
}

/// Weight i is i + 1, so every weight says where it came from.
std::vector<double> numbered(size_t count)
{
    std::vector<double> weights(count);
    std::iota(weights.begin(), weights.end(), 1.0);
    return weights;
}

} // namespace

TEST(AvatarBlendshapes, NamesAreSortedAndDistinct)
{
    EXPECT_TRUE(std::is_sorted(blendshapeNames.begin(), blendshapeNames.end()));
    // Comparing neighbours finds every duplicate only because the list has just been checked to be
    // sorted.
    EXPECT_TRUE(std::adjacent_find(blendshapeNames.begin(), blendshapeNames.end()) == blendshapeNames.end());
    // The order is by byte, with capitals before small letters: "EyeSquint_R" stands before
    // "EyesDown", and "base_head" comes last.
    EXPECT_TRUE(std::is_sorted(blendshapeLegacyNames.begin(), blendshapeLegacyNames.end()));
}

TEST(AvatarBlendshapes, LegacyWeightsFeedBothSidesAndLeaveUnmatchedAppleWeightsZero)
{
    const std::vector<double> source = numbered(45);
    const auto shapes = AvatarBlendshapes::initWithLegacyBlendshapes(source);
    const auto& weights = shapes.appleBlendshapes();
    ASSERT_EQ(weights.size(), 51u);

    // A sideways gaze turns one eye inward and the other outward, so EyesLeft feeds eyeLookInRight
    // and eyeLookOutLeft. It is legacy index 16, so both must read 17.
    const std::pair<std::string_view, std::string_view> pairs[] = {{"eyeLookDownLeft", "EyesDown"},
                                                                   {"eyeLookDownRight", "EyesDown"},
                                                                   {"eyeLookInRight", "EyesLeft"},
                                                                   {"eyeLookOutLeft", "EyesLeft"},
                                                                   {"eyeLookInLeft", "EyesRight"},
                                                                   {"eyeLookOutRight", "EyesRight"},
                                                                   {"eyeLookUpLeft", "EyesUp"},
                                                                   {"mouthLowerDownLeft", "LipsLowerDown"},
                                                                   {"mouthUpperUpRight", "LipsUpperUp"},
                                                                   {"noseSneerLeft", "Sneer"},
                                                                   {"cheekPuff", "Puff"},
                                                                   {"mouthRollUpper", "LipsUpperClose"},
                                                                   {"eyeWideLeft", "EyeOpen_L"},
                                                                   {"browInnerUp", "BrowsU_C"}};
    for (const auto& [appleName, legacyName] : pairs)
        EXPECT_EQ(apple(weights, appleName), legacy(source, legacyName)) << appleName;
    // No source weight is 0, so a zero here shows that nothing was copied in.
    for (const auto name : {"mouthClose", "mouthPressLeft", "mouthPressRight"})
        EXPECT_EQ(apple(weights, name), 0.0) << name;
}

TEST(AvatarBlendshapes, RoundTripKeepsLegacyWeightsWithAnAppleSource)
{
    const std::vector<double> source = numbered(45);
    const std::vector<double> back = AvatarBlendshapes::initWithLegacyBlendshapes(source).legacyBlendshapes();
    ASSERT_EQ(back.size(), 45u);
    for (size_t i = 0; i < back.size(); ++i) {
        const std::string_view name = blendshapeLegacyNames[i];
        // These names have no Apple weight to travel through, so the first conversion drops them:
        // JawChew enters as 20 and comes back as 0.
        const bool unmatched =
            name == "ChinLowerRaise" || name == "ChinUpperRaise" || name == "JawChew" || name == "base_head";
        EXPECT_EQ(back[i], unmatched ? 0.0 : source[i]) << name;
    }
}

TEST(AvatarBlendshapes, AppleToLegacyTakesTheRightSideAndOnlyTheFirst51)
{
    // Fifteen weights more than there are Apple names. Reading past the names would bring in
    // values from 52 to 66, which the maximum check at the end catches.
    std::vector<double> source = numbered(66);
    const auto shapes = AvatarBlendshapes::initWithAppleBlendshapes(source);
    EXPECT_EQ(shapes.appleBlendshapes(), source);
    EXPECT_EQ(shapes.blendshapesArrayForApple(true), source);

    const std::vector<double> weights = shapes.blendshapesArrayForApple(false);
    ASSERT_EQ(weights.size(), 45u);
    // Both sides carry different numbers here, so the choice shows: eyeLookDownRight is 12,
    // eyeLookDownLeft 11.
    EXPECT_EQ(legacy(weights, "EyesDown"), apple(source, "eyeLookDownRight"));
    EXPECT_EQ(legacy(weights, "EyesLeft"), apple(source, "eyeLookOutLeft"));
    EXPECT_EQ(legacy(weights, "Sneer"), apple(source, "noseSneerRight"));
    EXPECT_EQ(legacy(weights, "JawChew"), 0.0);
    EXPECT_LE(*std::max_element(weights.begin(), weights.end()), 51.0);
}

TEST(AvatarBlendshapes, EmptyHas67AppleAnd45LegacyZeros)
{
    const auto shapes = AvatarBlendshapes::empty();
    // Sixteen more than blendshapeNames has, so an Apple list's length is not the number of names.
    EXPECT_EQ(shapes.appleBlendshapes().size(), 67u);
    EXPECT_THAT(shapes.appleBlendshapes(), Each(0.0));
    EXPECT_EQ(shapes.legacyBlendshapes(), std::vector<double>(45, 0.0));
}

TEST(AvatarBlendshapes, ShortAndNonFiniteListsReadAsZero)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();

    // BrowsD_L passes 0.5 to browDownLeft. The NaN of BrowsD_R and the 43 absent weights must
    // become 0.
    const auto fromShortLegacy = AvatarBlendshapes::initWithLegacyBlendshapes({0.5, nan});
    std::vector<double> expected(51, 0.0);
    expected[0] = 0.5;
    EXPECT_THAT(fromShortLegacy.appleBlendshapes(), ElementsAreArray(expected));
    EXPECT_EQ(AvatarBlendshapes::initWithLegacyBlendshapes({}).appleBlendshapes(), std::vector<double>(51, 0.0));

    const auto fromShortApple = AvatarBlendshapes::initWithAppleBlendshapes({0.25, inf, nan});
    // An Apple list keeps its own length, three here, instead of being filled up to 51. A NaN left
    // in place would fail this, since NaN equals nothing.
    EXPECT_EQ(fromShortApple.appleBlendshapes(), (std::vector<double>{0.25, 0.0, 0.0}));
    const std::vector<double> weights = fromShortApple.legacyBlendshapes();
    ASSERT_EQ(weights.size(), 45u);
    EXPECT_EQ(weights[0], 0.25);
    EXPECT_TRUE(std::all_of(weights.begin() + 1, weights.end(), [](double w) { return w == 0.0; }));
}
