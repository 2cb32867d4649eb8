#pragma once

// Reads glTF 2.0 models in their JSON form with buffers and images beside the .gltf file, embedded as data URIs,
// or taken from named streams. Everything is validated before it is used: indices, counts, offsets and strides
// must stay inside their lists and buffers, accessors must have the component type and type the data needs, the
// nodes must form trees, and "uri" values must not leave the model's folder. A refusal throws
// `std::runtime_error` (or a `vendrill::CheckFailure` where a check names the broken rule).

#include "io/Gltf.h"

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vendrill {

/// One buffer of a document being read.
struct GltfBuffer {
    std::vector<char> data;
    std::string uri;
};

/// Fills the buffer's bytes from its uri: a data URI, or a file below `directory`.
void ReadBuffer(const std::string& directory, GltfBuffer& buffer);

struct GltfBufferView {
    std::int32_t buffer = -1, byteOffset = 0, byteLength = 0, byteStride = 0, target = 0;
};

struct GltfAccessor {
    std::int32_t bufferView = -1, byteOffset = 0, componentType = 0, count = 0;
    std::string type;
};

struct GltfNode {
    std::string name;
    std::int32_t mesh = -1, skin = -1;
    std::vector<float> matrix, translation, rotation, scale; ///< empty where the file has none
    std::vector<int> children;
    std::int32_t parent = -1;
};

struct GltfMesh {
    std::int32_t indices = -1, positions = -1, jointsAccessor = -1, weightsAccessor = -1, texcoords = -1;
    std::int32_t skin = -1;   ///< the skin of a node that carries the mesh
    std::vector<int> targets; ///< the POSITION accessor of each morph target
};

struct GltfSkin {
    std::int32_t inverseBindMatrices = -1, skeleton = -1;
    std::vector<int> joints;
};

struct GltfAnimationTarget {
    std::int32_t node = -1;
    std::string path;
    std::int32_t input = -1, output = -1;
    std::string interpolation;
};

struct GltfAnimation {
    std::string name;
    std::vector<GltfAnimationTarget> targets; ///< one per channel, with its sampler
};

/// The elements of an accessor inside its buffer, with the view's stride.
struct GltfData {
    const char* first = nullptr;
    size_t stride = 0;
    size_t count = 0;
    const char* element(size_t index) const { return first + index * stride; }
    float floatAt(size_t index, size_t component) const;
};

class GltfReader {
public:
    /// Logs "Can't open gltf file!" and stays empty when the file cannot be read; see `good`.
    explicit GltfReader(const std::string& path);
    /// The document is the stream named `name`; every uri must be a name of the map or a data URI.
    GltfReader(const std::string& name, std::map<std::string, std::istream*>& namesStreams);
    ~GltfReader();

    /// Whether a document was read.
    bool good() const { return good_; }

    /// Every argument may be null. Several meshes come back merged: vertices in mesh order, face indices shifted by
    /// the vertices before them. `uv` holds six floats (u, v of three corners) per face, unflipped.
    void GetMesh(std::vector<float>* vertices, Faces* faces, std::vector<float>* uv, cv::Mat* texture,
                 std::vector<std::vector<float>>* blendshapes, BonesData* bonesData,
                 std::vector<BoneAnimation>* boneAnimations, std::vector<Node>* nodesData = nullptr,
                 std::vector<Animation>* animationsData = nullptr);

private:
    void init(std::istream& stream);
    void ReadBuffers();
    void ParseBufferViews();
    void ParseAccessors();
    void ParseNodes();
    void ParseMeshes();
    void ParseSkins();
    void ParseAnimations();
    void ParseTextures();
    std::string readNamed(const std::string& uri, const char* what);

    GltfData GetDataPointer(std::int32_t accessorIndex, std::int32_t componentType, const char* type) const;
    const GltfAccessor& accessorAt(std::int32_t accessorIndex) const;
    void ReadFaces(std::int32_t accessorIndex, Faces& faces, size_t offset, size_t verticesCount) const;
    size_t ReadVertices(std::int32_t accessorIndex, std::vector<float>& list) const;
    size_t ReadVerticesUv(std::int32_t accessorIndex, std::vector<float>& list) const;

    /// The skin's inverse bind matrices, one per joint; none when the skin has none.
    GltfData InverseBindMatrices(const GltfSkin& skin) const;
    void ReadBones(const GltfMesh& mesh, BonesData& bonesData) const;
    int AddNodeAndParentsToBones(int nodeIndex, int childIndex, std::map<int, Bone>& bones) const;
    void ReadJointsAndWeights(const GltfMesh& mesh, size_t verticesCount,
                              std::vector<std::vector<BoneLink>>& links) const;
    void ReadAnimation(size_t animationIndex, const std::map<int, Bone>& bones, BoneAnimation& result) const;
    void ReadAnimatedPropertyForBone(size_t keyIndex, Bone& bone, const GltfAnimationTarget& target) const;
    void readAnimationRecords(std::vector<Animation>& animationsData,
                              const std::vector<std::vector<float>>* blendshapes) const;
    void readNodes(std::vector<Node>& nodesData, BonesData* bonesData) const;

    Json::Value root;
    std::string folder;
    std::vector<std::vector<char>> buffers;
    std::vector<GltfBufferView> bufferViews;
    std::vector<GltfAccessor> accessors;
    std::vector<GltfMesh> meshes;
    std::vector<GltfSkin> skins;
    std::vector<GltfNode> nodes;
    std::vector<GltfAnimation> animations;
    std::vector<std::pair<std::string, cv::Mat>> textures;
    std::map<std::string, std::istream*> namesStreams;
    bool namedStreamsMode_ = false;
    bool good_ = false;
};

} // namespace vendrill
