#pragma once
// Cutting a folder of per-vertex files down to a subset of the vertices, for a level-of-detail mesh.
#include <cstddef>
#include <string>
#include <vector>

/// Rewrites the folder tree into `outputFolder`: raw files of one (x, y, z) float record per full-mesh vertex and
/// ".ply" meshes with the full vertex count keep the records of `keptIndices` in that order (the meshes with `faces`);
/// any other file is copied unchanged, with an error line. Throws when an index is not below `verticesCount`, or a
/// folder or file cannot be made.
void compressBlendshapesFolder(const std::vector<size_t>& keptIndices, const size_t& verticesCount,
                               const std::vector<std::vector<size_t>>& faces, const std::string& inputFolder,
                               const std::string& outputFolder);
