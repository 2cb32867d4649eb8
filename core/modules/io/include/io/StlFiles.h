#pragma once

// Binary STL files: an 80-byte header, a 32-bit triangle count and 50 bytes per triangle (facet normal, three
// corners, two attribute bytes). In memory `verticesNormals` holds one normal per face; corners are not shared.

#include "io/ModelFiles.h"

namespace quillet {

using vendrill::PhysicalUnits;

using vendrill::Faces;
using vendrill::UvMapping;

/// Replaces the lists. False when the file cannot be read; a count the file cannot hold is refused.
bool loadModelFromBinSTL(const std::string& path, std::vector<cv::Point3f>* vertices,
                         std::vector<cv::Point3f>* verticesNormals, Faces* faces);

/// Without normals, each face gets the unnormalised cross product of its edges. Never enciphered.
void saveModelToBinSTL(const std::string& path, const std::vector<cv::Point3f>* vertices,
                       const std::vector<cv::Point3f>* verticesNormals, const Faces* faces);

/// FBX is not supported: logs that and writes nothing. Always false.
bool saveModelToFbx(const std::string& path, const std::vector<cv::Point3f>* vertices, const Faces* faces,
                    const UvMapping* uvMapping, const std::string& textureName, const cv::Mat* texture);

} // namespace quillet
