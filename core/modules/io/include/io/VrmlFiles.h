#pragma once

// VRML 2.0 files holding one indexed face set of triangles. The reader knows the layout its writer produces:
// number lists open with "[" and close with "]" on lines of their own.

#include "io/ModelFiles.h"

namespace quillet {

using vendrill::PhysicalUnits;

using vendrill::Faces;
using vendrill::UvMapping;

/// False when the file cannot be read. Malformed lists are logged ("Wrong VRML file!") and read as far as they fit;
/// texture indices outside the texture points are refused.
bool loadModelFromVRML(const std::string& path, std::vector<cv::Point3f>* vertices, Faces* faces, UvMapping* uvMapping,
                       cv::Mat* texture, std::string* texturePath, PhysicalUnits* units);

void saveModelToVRML(const std::string& path, const std::vector<cv::Point3f>* vertices, const Faces* faces,
                     const UvMapping* uvMapping, const std::string& textureName, const cv::Mat* texture,
                     const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption);

void saveFloatModelToVRML(const std::string& path, const std::vector<float>* vertices, const Faces* faces,
                          const std::vector<float>* uv, const std::string& textureName, const cv::Mat* texture,
                          const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption);

} // namespace quillet
