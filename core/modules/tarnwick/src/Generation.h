#pragma once

#include "config/ConfigHelpers.h"
#include "tarnwick/records.h"

#include <functional>

namespace tarnwick {

/// The mesh format a request names: OBJ, or PLY for anything else.
inline MeshFormat meshFormatOf(TarnwickMeshFormat format)
{
    return format == OBJ_FORMAT ? MeshFormat::obj : MeshFormat::ply;
}

/// What the head's and the face's parameter records both take from a request's model information.
template <typename Parameters>
void takeModelInfo(const TarnwickModelInfo& info, Parameters& parameters)
{
    parameters.classifyGender = info.gender;
    parameters.saveScleraColor = info.eyeScleraColor;
    parameters.saveIrisColor = info.eyeIrisColor;
    parameters.saveSkinColor = info.skinColor;
    parameters.classifyAge = info.age;
    parameters.saveLandmarks = info.facialLandmarks68;
    parameters.saveLipsColor = info.lipsColor;
}

/// The pipelines call their progress function unchecked: a request without one gets one that does nothing.
inline std::function<void(float)> progressFunction(void (*progress)(float))
{
    if (!progress)
        return [](float) {};
    return [progress](float fraction) { progress(fraction); };
}

} // namespace tarnwick
