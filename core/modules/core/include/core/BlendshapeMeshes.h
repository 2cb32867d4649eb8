#pragma once

// Weighted blendshapes applied to meshes and mesh files, and blendshape sets written as meshes. The shapes are the
// ".bin" displacement files of io/BlendshapeFiles.h.

#include <opencv2/core.hpp>

#include <map>
#include <string>
#include <vector>

namespace vendrill {
class Mesh;
} // namespace vendrill

/// Writes "<name>.ply" per shape: the mesh's faces with its vertices moved by the shape (geometry only, meters).
/// Every shape must hold one displacement per vertex; names must be plain file names.
void savePLYBlendshapes(const vendrill::Mesh& mesh, const std::vector<std::string>& blendshapesNames,
                        const std::vector<std::vector<cv::Point3f>>& deltaVertices, const std::string& outputDirPath);

/// Drops the vertices no face uses (with their normals, colours, weights and blendshapes), then adds each shape
/// times its weight. The shapes are read against the vertex count before the drop.
void moveMeshVertices(vendrill::Mesh& mesh, const std::string& blendshapesDirPath, std::vector<float> blendshapeCoeffs,
                      std::vector<std::string> blendshapesNames);

/// The same with weights by name.
void applyBlendshapes(vendrill::Mesh& mesh, const std::string& blendshapesDirPath,
                      const std::map<std::string, float>& coefficients);

/// Reads a mesh file, applies the weighted shapes and saves the result (units meters, in the clear), keeping the
/// texture coordinates and naming `textureName` or else the input's texture. False, with the reason logged, when
/// the input cannot be read or the output is FBX.
bool applyBlendshapes(const std::string& inputMeshFilename, const std::string& outputMeshFilename,
                      const std::string& blendshapesDirPath, const std::string& textureName,
                      const std::vector<std::string>& blendshapesNames, const std::vector<float>& blendshapeCoeffs);
bool applyBlendshapes(const std::string& inputMeshFilename, const std::string& outputMeshFilename,
                      const std::string& blendshapesDirPath, const std::string& textureName,
                      const std::map<std::string, float>& coefficients);

namespace quillet {

/// FBX is not supported: logs that and writes nothing. Always false.
bool saveModelToFbx(const std::string& path, const vendrill::Mesh& mesh, const std::string& textureName);

} // namespace quillet
