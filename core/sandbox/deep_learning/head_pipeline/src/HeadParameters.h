#pragma once

// What the stages read of the head parameters beyond their plain fields.

#include "config/HeadPipelineParameters.h"

#include <opencv2/core.hpp>

#include <cmath>

namespace vendrill {

inline int subtypeOf(const HeadPipelineParameters& parameters)
{
    return static_cast<int>(parameters.headPipelineSubtype);
}

/// The resource groups a subtype's route reads: the static and client heads need none of the template's.
struct HeadRoute {
    bool usesTemplate = false;
    bool usesBlendshapes = false;
    /// The masks and material maps of the texture merge.
    bool usesMasks = false;
};

inline HeadRoute routeOf(const HeadPipelineParameters& parameters)
{
    switch (subtypeOf(parameters)) {
    case 1:
    case 2: return {true, true, true};
    case 3: return {true, false, false};
    default: return {};
    }
}

/// A colour counts as given when its first `channels` components are numbers.
inline bool isColorGiven(const cv::Scalar& color, int channels = 4)
{
    for (int i = 0; i < channels; ++i)
        if (std::isnan(color[i]))
            return false;
    return true;
}

} // namespace vendrill
