#pragma once

// One photo of a face becomes a head avatar: a textured head mesh with blendshapes, skeleton, motion-capture data
// and model information, written into an output folder.

#include <functional>
#include <string>

struct HeadPipelineParameters;

namespace vendrill {

class DnnManager;
class Mesh;

/// Runs the head pipeline and returns 0 for an avatar, 13 for a photo that cannot be read, 14 when the head network
/// could not run, 26 when the face analysis failed and 1 for any other failure; nothing is thrown. `progress`
/// receives increasing fractions up to 1 (an empty function is allowed); `meshCallback` receives the finished head
/// mesh once, with one texture coordinate (0..1) per vertex. The network manager and the server address are not
/// used: the networks run in this process. With an empty output folder nothing is written.
int runHeadPipelineApp(DnnManager& manager, const std::string& imagePath, const HeadPipelineParameters& parameters,
                       const std::string& outputFolder, const std::string& mxnetServer,
                       std::function<void(float)> progress, std::function<void(Mesh&)> meshCallback);

/// The same with the default parameters: reading them from `parametersPath` is switched off.
int runHeadPipelineApp(DnnManager& manager, const std::string& imagePath, const std::string& parametersPath,
                       const std::string& outputFolder, const std::string& mxnetServer,
                       std::function<void(float)> progress);

} // namespace vendrill
