#pragma once

// Model files chosen by the end of their name. Reading knows ".ply"/".PLY", ".obj"/".OBJ",
// ".vrml"/".wrl"/".VRML"/".WRL", ".smd"/".SMD" and ".stl"/".STL"; writing ".ply", ".obj", ".vrml"/".wrl", ".gltf",
// ".stl" and refuses ".fbx". Attributes a format cannot carry are left as the caller gave them.
//
// Each returns false, with the reason logged, when the file cannot be read, the name has no known ending or the
// format cannot do what is asked (FBX, enciphered glTF or STL). Malformed content and failed writes throw.

#include "io/ModelFiles.h"
#include "io/Skeleton.h"

#include <istream>

namespace quillet {

using vendrill::PhysicalUnits;

using vendrill::Faces;
using vendrill::UvMapping;

bool loadModel(const std::string& path, std::vector<cv::Point3f>* vertices, std::vector<cv::Point3f>* verticesNormals,
               Faces* faces, UvMapping* uvMapping, cv::Mat* texture, std::string* texturePath, PhysicalUnits* units);

/// Only PLY can be read from a stream; `name` chooses the format, and `texturePath` gets the name in the file.
bool loadModel(const std::string& name, std::istream& stream, std::vector<cv::Point3f>* vertices,
               std::vector<cv::Point3f>* verticesNormals, Faces* faces, UvMapping* uvMapping, std::string* texturePath,
               PhysicalUnits* units);

/// The texture name as the model file at `modelPath` holds it, from the path that `loadModel` gives, which joins it to
/// the model's folder.
std::string storedTextureName(const std::string& modelPath, const std::string& texturePath);

bool saveModel(const std::string& path, const std::vector<cv::Point3f>* vertices,
               const std::vector<cv::Point3f>* verticesNormals, const Faces* faces, const UvMapping* uvMapping,
               const std::string& textureName, const cv::Mat* texture, const std::vector<int>* facesFlags,
               const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption,
               const vendrill::VertexColors* verticesColors = nullptr,
               const std::vector<float>* verticesWeights = nullptr,
               const std::vector<std::string>* textureNames = nullptr,
               const std::vector<int>* facesTextureIndices = nullptr);

/// Flat lists: x, y, z per vertex and six floats (u, v of three corners) per triangle. PLY, OBJ, VRML and glTF.
bool saveFloatModel(const std::string& path, const std::vector<float>* vertices, const Faces* faces,
                    const std::vector<float>* uv, const std::string& textureName, const cv::Mat* texture,
                    const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption);

/// Reads a glTF file into flat lists (six floats of texture points per face), its first image, its morph targets,
/// its skin and its per-bone animations. False when the file cannot be read.
bool loadModelFromGLTFinFloat(const std::string& path, std::vector<float>* vertices, Faces* faces,
                              std::vector<float>* uv, cv::Mat* texture, std::vector<std::vector<float>>* blendshapes,
                              vendrill::BonesData* bonesData, std::vector<vendrill::BoneAnimation>* boneAnimations);

} // namespace quillet
