/*
 * Plays a looping keyframe animation of three angles and a set of coefficients, with randomly
 * timed blinks on top. Both constructors draw the first blink and then parse the keyframes, after
 * which getCoeffs can be sampled at a given time. Sampling redraws the blink timing once a blink
 * has ended, so it changes the object and its random generator.
 */
#include "facial_motion_capture/IdleAnimator.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "resource_system/ResourceManager.h"

#include <cmath>
#include <random>
#include <stdexcept>

namespace {

std::uint32_t randomSeed()
{
    std::random_device device("/dev/urandom");
    return device();
}

} // namespace

IdleAnimator::IdleAnimator() : generator(randomSeed())
{
    const time_point now = std::chrono::steady_clock::now();
    initBlink(now);
    auto resource =
        vendrill::ResourceManager::getInstance()->getResource(pathJoin(filenames::motionCaptureFolder, "idle.bin"));
    CHECK(resource->good()) << "the idle animation cannot be read";
    loadIdleAnimation(resource->getStream(), now);
}

IdleAnimator::IdleAnimator(std::istream& stream, time_point now, std::uint32_t seed) : generator(seed)
{
    initBlink(now);
    loadIdleAnimation(stream, now);
}

void IdleAnimator::loadIdleAnimation(std::istream& stream, time_point now)
{
    const std::string bytes = vendrill::readRemainingBytes(stream);
    vendrill::BinaryReader reader(bytes, "idle animation");
    const auto frames = reader.read<std::int32_t>();
    if (frames < 1)
        reader.fail("has no keyframes");
    const auto rate = reader.read<float>();
    // A rate of zero passes: the position in getCoeffs then stays at 0 and the first keyframe is
    // held.
    if (!std::isfinite(rate) || rate < 0)
        reader.fail("has an invalid frame rate");
    const auto indices = reader.readCountedArray<std::int32_t>();
    for (const std::int32_t index : indices)
        if (index < 0 || index >= outputCoeffsCount)
            reader.fail("names a coefficient outside 0 to 65");
    // One keyframe holds three angles and one float per listed coefficient, so two indices give 5
    // floats, or 20 bytes. The count is checked against this size before the vectors below are
    // sized from it.
    const size_t frameBytes = (3 + indices.size()) * sizeof(float);
    reader.checkCount(frames, frameBytes);

    std::vector<std::array<double, 3>> angles(static_cast<size_t>(frames));
    std::vector<std::vector<float>> coeffs(static_cast<size_t>(frames));
    for (size_t frame = 0; frame < angles.size(); ++frame) {
        for (double& angle : angles[frame])
            angle = reader.read<float>();
        coeffs[frame] = reader.readArray<float>(static_cast<std::int64_t>(indices.size()));
    }

    // Members change only after all keyframes are read, so an exception during parsing leaves them
    // as they were.
    animationStartTime = now;
    framesCount = frames;
    fps = rate;
    idleAngles = std::move(angles);
    idleFrameCoeffs = std::move(coeffs);
    idleBlendshapesList.assign(indices.begin(), indices.end());
}

void IdleAnimator::initBlink(time_point t)
{
    blinkStartTime = t;
    blinkDurationMs =
        blinkDurationRange.first + (blinkDurationRange.second - blinkDurationRange.first) * unitDistribution(generator);
    blinkPauseMs =
        blinkPauseRange.first + (blinkPauseRange.second - blinkPauseRange.first) * unitDistribution(generator);
}

void IdleAnimator::getCoeffs(float& blink, std::array<double, 3>& angles, std::vector<float>& coeffs, time_point t)
{
    constexpr float closingEnd = 0.5f;
    constexpr float closedEnd = 0.6f;
    constexpr float openingRate = 2.5f;

    blink = 0;
    const float sincePause = elapsedMs(blinkStartTime, t) - blinkPauseMs;
    if (sincePause > 0) {
        if (sincePause < blinkDurationMs) {
            const float p = sincePause / blinkDurationMs;
            // Closes over the first half, stays shut until 0.6 and then opens: p = 0.25 gives 0.5,
            // p = 0.55 gives 1 and p = 0.8 gives 0.5. The rate 2.5 is 1 / (1 - 0.6), so opening
            // starts from 1 without a jump.
            blink = p < closingEnd ? 2 * p : p < closedEnd ? 1.0f : (1 - p) * openingRate;
        } else {
            initBlink(t);
        }
    }

    const float position = (fps / 1000) * elapsedMs(animationStartTime, t);
    const auto whole = static_cast<std::int64_t>(std::floor(position));
    const float f = position - static_cast<float>(whole);
    // The % operator keeps the sign of a negative index, which occurs when t lies before the
    // start. With 4 frames, -1 gives 3 and 4 gives 0, so the last keyframe blends into the first.
    const auto wrap = [this](std::int64_t i) {
        const std::int64_t a = i % framesCount;
        return static_cast<size_t>(a < 0 ? a + framesCount : a);
    };
    const size_t a = wrap(whole);
    const size_t b = wrap(whole + 1);
    const double wb = f;
    const double wa = 1.0f - f;
    for (size_t k = 0; k < 3; ++k)
        angles[k] = wa * idleAngles[a][k] + wb * idleAngles[b][k];
    coeffs.resize(idleBlendshapesList.size());
    for (size_t k = 0; k < coeffs.size(); ++k)
        coeffs[k] = (1 - f) * idleFrameCoeffs[a][k] + f * idleFrameCoeffs[b][k];
}
