#pragma once

#include "base/Export.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <random>
#include <utility>
#include <vector>

/// The motion an avatar shows while nothing live drives it: a looping keyframe animation of the head angles and a
/// few output coefficients, and random blinks.
///
/// The idle stream is little-endian: int32 keyframe count F (at least 1), float32 keyframes per second, int32 n,
/// n int32 indices among the mixer's 66 output coefficients, then per keyframe three float32 head Euler angles in
/// radians (R = Rz Ry Rx) and n float32 coefficient values.
class VENDRILL_EXPORT IdleAnimator {
public:
    using time_point = std::chrono::steady_clock::time_point;

    /// The number of output coefficients an index of the idle stream may name.
    static constexpr int outputCoeffsCount = 66;

    /// Reads "motion_capture/idle.bin" through the process-wide resource manager; throws when it cannot be read or
    /// is malformed.
    IdleAnimator();
    /// Reads the idle stream from `stream`; keyframe time counts from `now`. Throws `std::runtime_error` for a
    /// stream that is cut short or holds F < 1, a negative or non-finite rate or an index outside 0 to 65.
    IdleAnimator(std::istream& stream, time_point now, std::uint32_t seed);

    /// Replaces the animation and restarts keyframe time at `now`.
    void loadIdleAnimation(std::istream& stream, time_point now);
    /// Draws a new blink schedule starting at `t`.
    void initBlink(time_point t);
    /// At `t`: the blink (0 open, 1 closed), the interpolated head angles and the n coefficients in list order.
    void getCoeffs(float& blink, std::array<double, 3>& angles, std::vector<float>& coeffs, time_point t);

    const std::vector<int>& blendshapesList() const { return idleBlendshapesList; }

private:
    time_point blinkStartTime{};
    float blinkPauseMs = 0;
    float blinkDurationMs = 0;
    std::mt19937 generator;
    std::uniform_real_distribution<float> unitDistribution{0.0f, 1.0f};
    std::pair<float, float> blinkDurationRange{100, 200};
    std::pair<float, float> blinkPauseRange{2000, 6000};

    time_point animationStartTime{};
    std::int32_t framesCount = 0;
    float fps = 0;
    std::vector<std::array<double, 3>> idleAngles;
    std::vector<std::vector<float>> idleFrameCoeffs;
    std::vector<int> idleBlendshapesList;
};

/// Milliseconds from `from` to `to`: whole milliseconds, truncated towards zero, as the mixer's windows count them.
inline float elapsedMs(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1000000);
}
