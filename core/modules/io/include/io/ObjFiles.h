#pragma once

// OBJ meshes with their MTL material files. Indices are 1-based in the file and 0-based in memory; only the first
// "map_Kd" texture of the material file is loaded. Corners of the forms v, v/t, v/t/n and v//n are read (v//n
// carries no texture point); a face whose corners mix forms, or whose indices name no vertex or texture point
// read so far, is refused. Texture points take two numbers, or three when a w component follows.

#include "io/ModelFiles.h"

#include <fstream>

namespace quillet {

using vendrill::PhysicalUnits;

using vendrill::Faces;
using vendrill::UvMapping;

/// Appends to the given lists. False when the file cannot be read.
bool loadModelFromOBJ(const std::string& path, std::vector<cv::Point3f>* vertices,
                      std::vector<cv::Point3f>* verticesNormals, Faces* faces, UvMapping* uvMapping, cv::Mat* texture,
                      std::string* texturePath, PhysicalUnits* units);

/// Writes the OBJ file, "<path>.mtl" beside it (when faces are given) and `texture` to `textureName`.
void saveModelToOBJ(const std::string& path, const std::vector<cv::Point3f>* vertices,
                    const std::vector<cv::Point3f>* verticesNormals, const Faces* faces, const UvMapping* uvMapping,
                    const std::string& textureName, const cv::Mat* texture, const std::vector<std::string>* comments,
                    PhysicalUnits units, bool needEncryption, const vendrill::VertexColors* verticesColors = nullptr,
                    const std::vector<float>* verticesWeights = nullptr,
                    const std::vector<std::string>* textureNames = nullptr,
                    const std::vector<int>* facesTextureIndices = nullptr);

/// The same from flat lists: x, y, z per vertex and six floats per triangle.
void saveFloatModelToOBJ(const std::string& path, const std::vector<float>* vertices, const Faces* faces,
                         const std::vector<float>* uv, const std::string& textureName, const cv::Mat* texture,
                         const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption);

} // namespace quillet

/// Writes a material file: "material_<i>" for each texture path, then "material_unknown" when asked.
void saveMTL(const std::string& path, const std::vector<std::string>& textureNames, bool addUnknownMaterial);

/// Appends one material block.
void addMaterialToMTL(std::ostream& stream, const std::string& materialName, const std::string& textureName);
