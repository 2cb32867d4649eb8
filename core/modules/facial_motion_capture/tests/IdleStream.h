/*
 * Serialises an idle animation into a string of raw bytes in the machine's own byte order:
 * keyframe count, rate, coefficient count, indices, then the keyframes.
 */
#pragma once

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

/// Writes an idle stream: per keyframe three head angles, then one value per listed coefficient.
inline std::string idleStream(float fps, const std::vector<std::int32_t>& indices,
                              const std::vector<std::array<float, 3>>& angles,
                              const std::vector<std::vector<float>>& coeffs)
{
    std::ostringstream out;
    const auto put = [&out](const auto& value) { out.write(reinterpret_cast<const char*>(&value), sizeof value); };
    // The cast fixes the field at four bytes; size_t is often wider and would shift all that
    // follows.
    put(static_cast<std::int32_t>(angles.size()));
    put(fps);
    put(static_cast<std::int32_t>(indices.size()));
    for (const std::int32_t index : indices)
        put(index);
    // The angles set the number of keyframes, so coeffs needs at least as many entries.
    for (size_t frame = 0; frame < angles.size(); ++frame) {
        for (const float angle : angles[frame])
            put(angle);
        for (const float value : coeffs[frame])
            put(value);
    }
    return out.str();
}
