/*
 * Builds idle animators from byte streams made in memory and asks them for a pose at chosen
 * moments after a fixed start, so no test waits or reads a file. One call to getCoeffs fills the
 * blink, the three head angles and the listed coefficients together. The blink schedule comes from
 * a seeded generator, which lets a test draw the same numbers and know when the blink falls.
 * Broken streams must be refused by the constructor.
 */
#include "facial_motion_capture/IdleAnimator.h"
#include "IdleStream.h"

#include <gmock/gmock.h>

#include <cmath>
#include <random>
#include <stdexcept>

namespace {

using std::chrono::milliseconds;
using time_point = IdleAnimator::time_point;

const time_point start{std::chrono::hours(1)};

// An exception from the constructor passes straight through, which the test of malformed streams
// relies on.
IdleAnimator animatorFrom(const std::string& bytes, std::uint32_t seed = 7)
{
    std::istringstream stream(bytes);
    return IdleAnimator(stream, start, seed);
}

TEST(IdleAnimator, InterpolatesKeyframesAndLoops)
{
    // Three keyframes at 30 per second: 75 ms is keyframe position 2.25, between the last keyframe and the first.
    IdleAnimator animator = animatorFrom(
        idleStream(30, {20, 40}, {{0.0f, 0.1f, 0.2f}, {1, 1, 1}, {0.4f, 0.5f, 0.6f}}, {{1, 2}, {0, 0}, {5, 6}}));
    // Starts at a value no blink has, so a later 0 proves that getCoeffs wrote it.
    float blink = -1;
    std::array<double, 3> angles{};
    std::vector<float> coeffs;
    animator.getCoeffs(blink, angles, coeffs, start + milliseconds(75));
    // The last keyframe weighs 0.75 and the first 0.25. The first coefficient is thus 0.75 * 5 +
    // 0.25 * 1 = 4.
    EXPECT_NEAR(angles[0], 0.75 * 0.4, 1e-6);
    EXPECT_NEAR(angles[1], 0.75 * 0.5 + 0.25 * 0.1, 1e-6);
    EXPECT_NEAR(angles[2], 0.75 * 0.6 + 0.25 * 0.2, 1e-6);
    EXPECT_THAT(coeffs, testing::ElementsAre(testing::FloatNear(4, 1e-5f), testing::FloatNear(5, 1e-5f)));
    EXPECT_EQ(blink, 0);
    EXPECT_THAT(animator.blendshapesList(), testing::ElementsAre(20, 40));

    // 100 ms later the position is 5.25: the same place one loop on.
    animator.getCoeffs(blink, angles, coeffs, start + milliseconds(175));
    EXPECT_NEAR(angles[1], 0.75 * 0.5 + 0.25 * 0.1, 1e-6);
}

TEST(IdleAnimator, WithoutCoefficientsGivesAnglesOnly)
{
    IdleAnimator animator = animatorFrom(idleStream(30, {}, {{0.1f, 0.2f, 0.3f}}, {{}}));
    float blink = -1;
    std::array<double, 3> angles{};
    // Filled beforehand to show that the call empties the vector instead of leaving old values.
    std::vector<float> coeffs{1, 2};
    animator.getCoeffs(blink, angles, coeffs, start + milliseconds(1000));
    EXPECT_TRUE(coeffs.empty());
    EXPECT_NEAR(angles[2], 0.3, 1e-6);
}

TEST(IdleAnimator, BlinksClosingThenOpeningOnItsSchedule)
{
    constexpr std::uint32_t seed = 11;
    IdleAnimator animator = animatorFrom(idleStream(30, {}, {{0, 0, 0}}, {{}}), seed);

    // The schedule is drawn from the seeded generator: first the length of the blink, then the pause before it.
    std::mt19937 generator(seed);
    // The order of the two draws is part of the contract: swapping them in the animator shifts the
    // schedule. The ranges are 100 to 200 ms and 2000 to 6000 ms.
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float duration = 100 + 100 * unit(generator);
    const float pause = 2000 + 4000 * unit(generator);

    // Microseconds keep the fraction of the drawn times, which whole milliseconds would cut off.
    const auto blinkAt = [&](float ms) {
        float blink = -1;
        std::array<double, 3> angles{};
        std::vector<float> coeffs;
        animator.getCoeffs(blink, angles, coeffs, start + std::chrono::microseconds(static_cast<long>(ms * 1000)));
        return blink;
    };
    EXPECT_EQ(blinkAt(pause - 1), 0);
    EXPECT_NEAR(blinkAt(pause + 0.25f * duration), 0.5f, 0.03f);
    EXPECT_EQ(blinkAt(pause + 0.55f * duration), 1.0f);
    EXPECT_NEAR(blinkAt(pause + 0.8f * duration), 0.5f, 0.03f);
    // At the end of the blink a new schedule begins, at least 2 s away.
    EXPECT_EQ(blinkAt(pause + duration + 1), 0);
    // One millisecond short of the shortest pause, so no draw can have started a blink yet.
    EXPECT_EQ(blinkAt(pause + duration + 1 + 1999), 0);
}

TEST(IdleAnimator, RefusesMalformedStreams)
{
    // The header takes 16 bytes here, so the cut at 10 falls inside the coefficient count;
    // dropping 2 bytes at the end splits the last float.
    const std::string good = idleStream(30, {3}, {{0, 0, 0}, {1, 1, 1}}, {{0.5f}, {0.25f}});
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no keyframes", idleStream(30, {3}, {}, {})},
        {"a cut header", good.substr(0, 10)},
        {"a cut keyframe", good.substr(0, good.size() - 2)},
        {"an index past the coefficients", idleStream(30, {66}, {{0, 0, 0}}, {{1}})},
        {"a negative index", idleStream(30, {-1}, {{0, 0, 0}}, {{1}})},
        {"a rate that is not a number", idleStream(std::nanf(""), {}, {{0, 0, 0}}, {{}})},
        {"a negative rate", idleStream(-30, {}, {{0, 0, 0}}, {{}})},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_THROW(animatorFrom(bytes), std::runtime_error) << name;
    // The undamaged stream must load, or the throws above would prove nothing about the damage.
    EXPECT_NO_THROW(animatorFrom(good));

    // A negative coefficient count.
    std::string negative = good;
    const std::int32_t minusOne = -1;
    // The count sits at byte 8, after the keyframe count and the rate.
    negative.replace(8, 4, reinterpret_cast<const char*>(&minusOne), 4);
    EXPECT_THROW(animatorFrom(negative), std::runtime_error);
}

} // namespace
