#pragma once

#include "tarnwick/tarnwick.h"

#include "resource_system/InstalledResources.h"

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vendrill {
class DnnInit;
class DnnManager;
} // namespace vendrill

namespace tarnwick {

/// The process-wide state of the exported interface, created on first use. No lock: the exported functions are
/// called from one thread at a time.
struct TarnwickVars {
    TarnwickVars();
    ~TarnwickVars();
    TarnwickVars(const TarnwickVars&) = delete;
    TarnwickVars& operator=(const TarnwickVars&) = delete;

    // The last result mesh kept in memory.
    std::vector<float> resultVertices;     ///< x, y, z per vertex
    std::vector<std::int32_t> resultFaces; ///< three vertex indices per triangle
    std::vector<double> resultUVMapping;   ///< per triangle, u and v of its first, second and third corner
    cv::Mat resultTexture;                 ///< shares its pixels with the mesh it came from
    std::string loadedMeshFile;            ///< the file whose content the result holds, if it came from one

    std::map<TarnwickPipelineType, std::string> resourceRoots;
    bool advancedLogs = false;
    std::string logFilePath; ///< empty when none was given

    // Destroyed in the reverse order: the network start-up first.
    std::unique_ptr<vendrill::DnnManager> networkManager;
    std::optional<vendrill::InstalledResources> resourceFilesystem; ///< installed while the library is started
    std::unique_ptr<vendrill::DnnInit> networkStartup;
};

TarnwickVars& vars();

} // namespace tarnwick
