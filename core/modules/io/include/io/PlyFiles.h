#pragma once

// PLY files: the binary little-endian and ASCII forms of the polygon format.
//
// The writer stores positions (x, y, z), normals (nx, ny, nz), colours (red, green, blue, alpha as bytes) and a
// weight (w) per vertex; vertex indices (vertex_indices, a byte count then 32-bit indices), texture coordinates
// (texcoord, a byte count 2n then u, 1 - v per corner), a texture number and flags per face. The reader takes
// those properties from the vertex and face elements wherever they stand, also of other types, and passes over
// every other property and element. Faces whose indices lie outside the vertex list are refused.

#include "io/ModelFiles.h"

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace vendrill {

enum class PlyFormat { ascii, binaryLittleEndian };

enum class PlyType : std::uint8_t { int8, uint8, int16, uint16, int32, uint32, float32, float64 };

struct PlyProperty {
    std::string name;
    PlyType type = PlyType::float32; ///< the item type of a list
    bool isList = false;
    PlyType countType = PlyType::uint8;
};

struct PlyElement {
    std::string name;
    size_t count = 0;
    std::vector<PlyProperty> properties;

    const PlyProperty* find(std::string_view propertyName) const;
};

struct PlyHeader {
    PlyFormat format = PlyFormat::binaryLittleEndian;
    std::vector<PlyElement> elements;
    std::vector<std::string> textureNames; ///< from "comment TextureFile" lines, in order
    std::optional<PhysicalUnits> units;    ///< from the first "Physical units:" line
    size_t size = 0;                       ///< bytes up to and including the "end_header" line

    const PlyElement* find(std::string_view elementName) const;
};

/// Parses the header at the start of `bytes`. Throws `std::runtime_error` for anything but a PLY header of the
/// two supported formats whose element counts the remaining bytes can hold.
PlyHeader parsePlyHeader(std::string_view bytes);

/// The header that the writers produce, "end_header\n" included.
std::string dumpPlyHeader(const std::vector<std::string>& textureNames, bool hasVertices, bool hasNormals,
                          bool hasFaces, bool hasTexcoords, bool hasFlags, bool hasTextureNumbers, bool binary,
                          size_t verticesCount, size_t facesCount, const std::vector<std::string>* comments,
                          PhysicalUnits units, bool hasColors = false, bool hasWeights = false);

} // namespace vendrill

namespace quillet {

using vendrill::PhysicalUnits;

using vendrill::Faces;
using vendrill::UvMapping;
using vendrill::VertexColors;

/// Reads a PLY file (either form) from a stream at its start. `texturePath` receives the first texture name as
/// written and `textureNames` all of them; no texture is loaded.
void loadModelFromBinPLY(std::istream& stream, std::vector<cv::Point3f>* vertices,
                         std::vector<cv::Point3f>* verticesNormals, Faces* faces, UvMapping* uvMapping,
                         std::string* texturePath, PhysicalUnits* units, VertexColors* verticesColors = nullptr,
                         std::vector<float>* verticesWeights = nullptr,
                         std::vector<std::string>* textureNames = nullptr,
                         std::vector<int>* facesTextureIndices = nullptr);

/// Reads a PLY file, then the texture named first in its header from the file's folder. False when the file
/// cannot be read.
bool loadModelFromBinPLY(const std::string& path, std::vector<cv::Point3f>* vertices,
                         std::vector<cv::Point3f>* verticesNormals, Faces* faces, UvMapping* uvMapping,
                         cv::Mat* texture, std::string* texturePath, PhysicalUnits* units,
                         VertexColors* verticesColors = nullptr, std::vector<float>* verticesWeights = nullptr,
                         std::vector<std::string>* textureNames = nullptr,
                         std::vector<int>* facesTextureIndices = nullptr, bool encrypted = false);

/// Reads a PLY file in its ASCII form (the binary form is read as well); also the vertex weights.
bool loadModelFromTextPLY(const std::string& path, std::vector<cv::Point3f>* vertices,
                          std::vector<cv::Point3f>* verticesNormals, Faces* faces, UvMapping* uvMapping,
                          cv::Mat* texture, std::string* texturePath, PhysicalUnits* units,
                          std::vector<float>* verticesWeights = nullptr);

/// Reads into flat lists: x, y, z per vertex and six floats (u, v of three corners) per face. Files with texture
/// numbers are refused.
void loadModelFromBinPLYinFloat(std::istream& stream, std::vector<float>* vertices, std::vector<float>* verticesNormals,
                                Faces* faces, std::vector<float>* uv, PhysicalUnits* units, std::string* texturePath);

/// False, without a message, when the file cannot be read.
bool loadModelFromBinPLYinFloat(const std::string& path, bool encrypted, std::vector<float>* vertices,
                                std::vector<float>* verticesNormals, Faces* faces, std::vector<float>* uv,
                                PhysicalUnits* units, std::string* texturePath);

/// The same, never deciphering, with "Error: can't load mesh from" logged when the file cannot be read.
bool loadModelFromBinPLYinFloat(const std::string& path, std::vector<float>* vertices,
                                std::vector<float>* verticesNormals, Faces* faces, std::vector<float>* uv,
                                PhysicalUnits* units, std::string* texturePath);

/// Writes a binary PLY, then `texture` to `textureName` (a full path; the header keeps its file name).
void saveModelToBinPLY(const std::string& path, const std::vector<cv::Point3f>* vertices,
                       const std::vector<cv::Point3f>* verticesNormals, const Faces* faces, const UvMapping* uvMapping,
                       const std::string& textureName, const cv::Mat* texture, const std::vector<int>* facesFlags,
                       const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption,
                       const VertexColors* verticesColors = nullptr,
                       const std::vector<float>* verticesWeights = nullptr,
                       const std::vector<std::string>* textureNames = nullptr,
                       const std::vector<int>* facesTextureIndices = nullptr);

/// Writes an ASCII PLY (numbers with 10 significant digits), then the texture.
void saveModelToTextPLY(const std::string& path, const std::vector<cv::Point3f>* vertices,
                        const std::vector<cv::Point3f>* verticesNormals, const Faces* faces, const UvMapping* uvMapping,
                        const std::string& textureName, const cv::Mat* texture, const std::vector<int>* facesFlags,
                        const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption);

/// Writes flat lists (x, y, z per vertex; six floats per triangle) as a binary PLY.
void saveFloatModelToBinPLY(const std::string& path, const std::vector<float>* vertices, const Faces* faces,
                            const std::vector<float>* uv, const std::string& textureName, const cv::Mat* texture,
                            const std::vector<std::string>* comments, PhysicalUnits units, bool needEncryption);

} // namespace quillet
