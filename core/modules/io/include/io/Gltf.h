#pragma once

// The glTF 2.0 keys and codes that the writer and the reader share, and the writer.
//
// The writer appends every element at the end of its document array and every binary block at the end of its
// buffer, without padding (every block is a whole number of 4-byte units). Buffer 0 holds all blocks except those
// of `AddAnimations`, which go to buffer 1; buffer 0 is embedded as a data URI when it gets no file name.
// Morph-target names go to the mesh's "extras"."targetNames".

#include "io/ModelFiles.h"
#include "io/Skeleton.h"

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vendrill {

namespace GltfNodeNames {
inline constexpr const char *LINEAR = "LINEAR", *JOINTS_0 = "JOINTS_0", *POSITION = "POSITION",
                            *TEXCOORD_0 = "TEXCOORD_0", *WEIGHTS_0 = "WEIGHTS_0", *accessors = "accessors",
                            *animations = "animations", *attributes = "attributes", *buffer = "buffer",
                            *buffers = "buffers", *bufferView = "bufferView", *bufferViews = "bufferViews",
                            *byteLength = "byteLength", *byteOffset = "byteOffset", *byteStride = "byteStride",
                            *channels = "channels", *children = "children", *componentType = "componentType",
                            *count = "count", *indices = "indices", *input = "input", *interpolation = "interpolation",
                            *inverseBindMatrices = "inverseBindMatrices", *joints = "joints", *matrix = "matrix",
                            *mesh = "mesh", *meshes = "meshes", *name = "name", *node = "node", *nodes = "nodes",
                            *output = "output", *path = "path", *primitives = "primitives", *rotation = "rotation",
                            *sampler = "sampler", *samplers = "samplers", *scale = "scale", *skeleton = "skeleton",
                            *skin = "skin", *skins = "skins", *target = "target", *translation = "translation",
                            *type = "type", *uri = "uri", *images = "images", *textures = "textures",
                            *extras = "extras", *targetNames = "targetNames";
} // namespace GltfNodeNames

namespace GLTFType {
inline constexpr const char *SCALAR = "SCALAR", *VEC2 = "VEC2", *VEC3 = "VEC3", *VEC4 = "VEC4", *MAT2 = "MAT2",
                            *MAT3 = "MAT3", *MAT4 = "MAT4";
} // namespace GLTFType

namespace GltfAnimatedProperty {
inline constexpr const char *translation = "translation", *rotation = "rotation", *scale = "scale",
                            *weights = "weights";
} // namespace GltfAnimatedProperty

enum ComponentType : std::int32_t {
    BYTE = 5120,
    UNSIGNED_BYTE = 5121,
    SHORT = 5122,
    UNSIGNED_SHORT = 5123,
    UNSIGNED_INT = 5125,
    FLOAT = 5126,
};

enum BufferViewTarget : std::int32_t { NO_TARGET = 0, ARRAY_BUFFER = 34962, ELEMENT_ARRAY_BUFFER = 34963 };

/// Appends `value` and returns its index.
std::int32_t InsertToJsonArray(Json::Value& array, const Json::Value& value);

/// {"byteLength", "uri"}: the bytes go to `filename` (its file name becomes the uri), or into a data URI when it is
/// empty. Throws when the file cannot be written.
Json::Value CreateBuffer(const std::vector<char>& data, std::int32_t length, const std::string& filename);

Json::Value CreateBufferView(std::int32_t buffer, std::int32_t byteOffset, std::int32_t byteLength,
                             BufferViewTarget target, std::optional<std::int32_t> byteStride = std::nullopt);

Json::Value CreateAccessor(std::int32_t bufferView, std::int32_t byteOffset, ComponentType componentType,
                           std::int32_t count, const char* type, const Json::Value* min = nullptr,
                           const Json::Value* max = nullptr);

Json::Value CreateMesh(std::int32_t indices, std::int32_t position, std::int32_t texcoord);

/// One animation with one sampler and one channel.
Json::Value CreateAnimation(std::int32_t node, std::int32_t input, std::int32_t output, const std::string& path,
                            const std::string& name);

/// Per-axis bounds of x, y, z points; at least one point.
void FindBounds(const std::vector<float>& points, Json::Value& min, Json::Value& max);

/// Element `index` of an integer array of the given component type; -1 (and an error line) for other types.
std::int64_t GetValByIndex(const void* data, std::int32_t index, std::int32_t componentType);

/// Builds one glTF document with its binary buffers. Calls go: `AddModel` per mesh, then `AddTexture`,
/// `AddBlendshapes`, `AddSkeleton`, `AddAnimations`, and `WriteToFile` once. Refused input fails a check; what was
/// added before stays.
class GltfWriter {
public:
    GltfWriter();

    /// Triangles (the first three indices of each face), with one texture point per vertex: a vertex keeps the
    /// point of the last corner that names it. Returns the mesh index.
    std::int32_t AddModel(const std::vector<cv::Point3f>* vertices, const Faces* faces, const UvMapping* uvMapping,
                          const std::string* name = nullptr);
    /// Flat lists: x, y, z per vertex and six floats per face.
    std::int32_t AddModel(const std::vector<float>* vertices, const Faces* faces, const std::vector<float>* uvMapping,
                          const std::string* name = nullptr);

    /// An image by uri, taken as given.
    void AddTexture(std::int32_t meshIndex, const std::string& uri);
    /// An image embedded as JPEG.
    void AddTexture(std::int32_t meshIndex, const cv::Mat& image);
    void AddImage(std::int32_t meshIndex, std::int32_t imageIndex);

    /// Morph targets: per shape one displacement per vertex of the mesh.
    void AddBlendshapes(std::int32_t meshIndex, const std::vector<std::vector<cv::Point3f>>& blendshapes,
                        const std::vector<std::string>* names = nullptr);
    void AddBlendshapes(std::int32_t meshIndex, const std::vector<std::vector<float>>& blendshapes,
                        const std::vector<std::string>* names = nullptr);

    /// The skin of `bonesData.joints`, the node list (replacing the one `AddModel` made) and four joint influences
    /// per vertex of mesh `modelId`.
    void AddSkeleton(std::int32_t modelId, const std::vector<Node>& nodes, const BonesData& bonesData);
    /// One glTF animation per entry; node animation k animates node k.
    void AddAnimations(std::int32_t modelId, const std::vector<Animation>& animations);
    /// Morph weights of one node, one row of `weights` (CV_32F, one column per target) per key, keys
    /// `timeStep` seconds apart.
    void AddAnimation(std::int32_t nodeIndex, const std::string& name, const cv::Mat& weights, float timeStep);

    /// Writes the buffer files, then the .gltf file. `animationsBufferFilename` is required once animations were
    /// added. Throws when a file cannot be written.
    void WriteToFile(const std::string& gltfFilename, const std::string& bufferFilename,
                     const std::string& animationsBufferFilename);

    /// The document as `WriteToFile` would write it, without the buffers.
    std::string GetJson() const;

private:
    std::int32_t appendBlock(std::vector<char>& buffer, const void* data, size_t size);
    std::int32_t addView(std::int32_t buffer, std::int32_t offset, size_t length, BufferViewTarget target);
    Json::Value& meshAt(std::int32_t meshIndex);
    std::int32_t verticesOf(std::int32_t meshIndex);
    /// The skin of the joints (node indices) with their inverse bind matrices; returns its index.
    std::int32_t addSkin(const std::vector<Node>& nodes, const std::vector<int>& joints);
    /// The node's entry of the node list.
    Json::Value nodeEntry(const Node& node, size_t nodesCount, std::int32_t modelId, std::int32_t skinId) const;
    /// Four joint indices and weights per vertex of the mesh.
    void addJointLinks(std::int32_t modelId, const BonesData& bonesData);
    void addAnimation(const Animation& animation);
    /// The accessors of the animation's key-time lists, in its order.
    std::vector<std::int32_t> addKeyTimes(const Animation& animation);
    /// One channel of a node's keys, `block` holding its values, with its sampler, into the animation's entry.
    void addChannel(Json::Value& animation, size_t node, std::int32_t input, const std::vector<char>& block,
                    std::int32_t count, const char* type, const char* path);
    /// The channels of the keys that move node `nodeIndex`, over `framesCount` key times read from `input`.
    void addNodeChannels(Json::Value& animation, size_t nodeIndex, const NodeAnimation& keys, size_t framesCount,
                         std::int32_t input);

    Json::Value root;
    std::vector<char> mainBuffer;
    std::vector<char> animationsBuffer;
    std::int32_t mainBufferId = 0;
    std::int32_t animationsBufferId = 1;
    double epsilon = 0.0000001;
};

} // namespace vendrill

namespace quillet {

using vendrill::PhysicalUnits;

/// Writes `path` and "buffer.bin" beside it, splitting vertices whose corners have different texture points so
/// that every corner keeps its own. `textureName`, `names` and `units` are not stored. False, with the reason
/// logged, when data is missing or encipherment is asked (glTF files are never enciphered).
bool saveModelToGLTF(const std::string& path, const std::vector<cv::Point3f>* vertices, const vendrill::Faces* faces,
                     const vendrill::UvMapping* uvMapping, const std::string& textureName, const cv::Mat* texture,
                     const std::vector<std::string>* names, PhysicalUnits units, bool encrypt);
bool saveFloatModelToGLTF(const std::string& path, const std::vector<float>* vertices, const vendrill::Faces* faces,
                          const std::vector<float>* uvMapping, const std::string& textureName, const cv::Mat* texture,
                          const std::vector<std::string>* names, PhysicalUnits units, bool encrypt);

} // namespace quillet
