/*
 * Reads the stored motion capture resources back through the encrypted resource manager and hands
 * them to the library's own readers. The idle stream is played in the animator and compared with
 * `calmIdleAnimation`, which also supplies the good animation that the rule checks spoil one value
 * at a time. The name list and the pipeline list are checked for content and order.
 */
#include "resources/MotionCaptureFiles.h"

#include "config/PipelineSubtypes.h"
#include "facial_motion_capture/IdleAnimator.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace vendrill::resources {
namespace {

// Opens the store anew for each call. A resource that cannot be read marks the test as failed but
// does not stop it; the caller then goes on with an empty string.
std::string storedResource(const std::string& name)
{
    ResourceManagerFilesystem stored(
        FACE_RESOURCES, std::make_unique<ResourcePolicyEncrypted>(true, std::make_unique<ResourceEncryptor>()));
    const auto resource = stored.getResource(name);
    EXPECT_TRUE(resource->good()) << name;
    return resource->good() ? resource->extractData() : std::string();
}

// The stored idle motion plays in the library's idle animator and comes back to where it started, smoothly.
TEST(IdleAnimation, storedStreamLoopsSmoothlyInTheAnimator)
{
    std::istringstream stream(storedResource("motion_capture/idle.bin"));
    const auto start = std::chrono::steady_clock::now();
    IdleAnimator animator(stream, start, 1);
    const IdleAnimation idle = calmIdleAnimation();
    EXPECT_EQ(animator.blendshapesList(), idle.coefficients);

    // One frame per entry of `angles`: 240 frames at 24 a second, for example, would loop after
    // 10000 ms.
    const double loopMs = 1000.0 * static_cast<double>(idle.angles.size()) / idle.fps;
    float blink = 0;
    std::array<double, 3> first{}, atLoop{}, previous{}, now{};
    std::vector<float> coeffs;
    animator.getCoeffs(blink, first, coeffs, start);
    animator.getCoeffs(blink, atLoop, coeffs, start + std::chrono::milliseconds(static_cast<int>(loopMs)));
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(atLoop[k], first[k], 1e-6);
    double largestJump = 0, largestAngle = 0;
    previous = first;
    // Two loops long, so that the step from the last frame back to the first is measured too. It
    // starts at 20 ms because `previous` already holds the pose at 0.
    for (int ms = 20; ms <= 2 * loopMs; ms += 20) {
        animator.getCoeffs(blink, now, coeffs, start + std::chrono::milliseconds(ms));
        for (int k = 0; k < 3; ++k) {
            largestJump = std::max(largestJump, std::abs(now[k] - previous[k]));
            largestAngle = std::max(largestAngle, std::abs(now[k]));
        }
        previous = now;
    }
    EXPECT_LT(largestJump, 0.003); // rad in 20 ms: a slow sway
    EXPECT_GT(largestAngle, 0.02); // but it does move
}

TEST(IdleAnimation, checksNameTheirRule)
{
    // True only for a breach that carries the idle animation's rule. A breach of another rule
    // gives false, and any other exception passes through and fails the test.
    const auto breaks = [](const IdleAnimation& animation) {
        try {
            checkIdleAnimation(animation);
        } catch (const RuleBreach& breach) {
            return breach.rule() == idleAnimationRule;
        }
        return false;
    };
    // The unspoilt animation has to pass first, or the refusals of its altered copies would prove
    // nothing.
    EXPECT_FALSE(breaks(calmIdleAnimation()));
    IdleAnimation jump = calmIdleAnimation();
    // The last frame is the one that meets the first when the loop closes, whereas the next copy
    // has its jump inside the loop, at frame 100.
    jump.angles.back()[1] += 0.05f;
    IdleAnimation midway = calmIdleAnimation();
    midway.angles[100][0] += 0.02f;
    IdleAnimation blink = calmIdleAnimation();
    blink.coefficients[0] = 8;
    IdleAnimation outside = calmIdleAnimation();
    outside.coefficients[0] = 66;
    IdleAnimation heavy = calmIdleAnimation();
    heavy.weights[3][1] = 1.5f;
    IdleAnimation empty;
    // With a frame rate set, the lack of frames is what remains to be refused.
    empty.fps = 24;
    for (const IdleAnimation* broken : {&jump, &midway, &blink, &outside, &heavy, &empty})
        EXPECT_TRUE(breaks(*broken));
}

// The tracker's names and the pipeline's resource list are what the library's readers expect.
TEST(MotionCaptureFiles, storedNamesAndResourceList)
{
    std::istringstream names(storedResource("motion_capture/list.txt"));
    // Splits at white space, so a name with a space in it would count as two and break the count
    // below.
    std::vector<std::string> read{std::istream_iterator<std::string>(names), {}};
    ASSERT_EQ(read.size(), 51u);
    EXPECT_EQ(read[22], "jawForward");
    EXPECT_EQ(read[26], "mouthClose");
    EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));

    const std::string text = storedResource("resources_all.json");
    const std::vector<std::string> expected{"base/mobile_51", "base/visemes_15"};
    // Each reader gets a stream of its own, since reading uses a stream up.
    std::istringstream defaults(text), offered(text);
    std::vector<std::string> sets;
    ASSERT_EQ(getDefaultResourcesForPipelineSubtype(defaults, "base/mobile", nullptr, &sets), 0);
    EXPECT_EQ(sets, expected);
    // Keeps the first call's sets out of the second comparison.
    sets.clear();
    ASSERT_EQ(getResourcesForPipelineSubtype(offered, "base/mobile", nullptr, &sets), 0);
    EXPECT_EQ(sets, expected);
}

} // namespace
} // namespace vendrill::resources
