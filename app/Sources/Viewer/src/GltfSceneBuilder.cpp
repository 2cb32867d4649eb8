/*
 * Loads a glTF file, text or binary, and turns it into scene nodes with geometry, materials,
 * skins, morph targets and keyframe animations. parse reads the file and lets the reader open
 * further files only inside the model's folder. Builder then walks the node tree of each scene and
 * converts the animations after that, since morph weight channels look for child nodes that the
 * walk adds. Nodes are shared by their index, so joints and animation targets are the same objects
 * as in the tree. Accessor data is checked against its buffer before a byte is read, and broken
 * references throw std::runtime_error.
 */
#include "viewer/GltfSceneBuilder.h"

#include "viewer/PlyMeshBuffers.h"

#include "base/Check.h"
#include "base/WholeFile.h"

#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Image.h"
#include "scene/Material.h"

#include "TinyGltf.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace plumora {
namespace {

namespace fs = std::filesystem;
using scene::Vec3;
using scene::Vec4;

// A channel value that stands for the picture as a whole. Other values name the single channel to
// cut out of it, as 0 does for occlusion.
constexpr int wholeImage = 255;
// Bounds the recursion of recursiveAddNode. A file whose nodes form a loop has no other end to its
// walk, so it fails here instead of using up the stack.
constexpr int maximumDepth = 512;
// The wrap codes that glTF samplers share with OpenGL. wrapMode treats any code but these two as
// repeat.
constexpr int clampToEdge = 33071;
constexpr int mirroredRepeat = 33648;

[[noreturn]] void invalid(const std::string& what)
{
    throw std::runtime_error("The glTF file is invalid: " + what);
}

// File access for the reader: only regular files inside the model's folder.

struct Folder {
    // Holds a canonical path, because insideFolder compares it part by part with a path whose
    // links and dots are resolved.
    fs::path root;
};

// Resolves links and ".." before comparing, and compares whole path components, not characters:
// with the root /models/a, the file /models/a/x.bin is inside and /models/ab/x.bin is not. A
// folder or a missing file gives false as well, so the reader can use this as its test for
// existence.
bool insideFolder(const std::string& path, void* user)
{
    const auto& folder = *static_cast<const Folder*>(user);
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error || !fs::is_regular_file(resolved, error))
        return false;
    const auto [end, rest] = std::mismatch(folder.root.begin(), folder.root.end(), resolved.begin(), resolved.end());
    return end == folder.root.end();
}

// Stands in for the reader's path expansion and changes nothing, so the path that is checked is
// the path that is opened.
std::string keepPath(const std::string& path, void*)
{
    return path;
}

// Repeats the folder test itself, so it does not depend on the reader having called insideFolder
// first for the same path.
bool readInsideFolder(std::vector<unsigned char>* out, std::string* error, const std::string& path, void* user)
{
    if (!insideFolder(path, user)) {
        *error = "only files inside the model's folder are read";
        return false;
    }
    const std::optional<std::string> bytes = vendrill::tryReadFile(path);
    if (!bytes) {
        *error = "cannot read it";
        return false;
    }
    out->assign(bytes->begin(), bytes->end());
    return true;
}

bool refuseWriting(std::string* error, const std::string&, const std::vector<unsigned char>&, void*)
{
    *error = "the reader writes nothing";
    return false;
}

/// Decodes into 8-bit RGBA. A picture that cannot be decoded stays empty, and its material falls back to its colour.
bool decodePicture(tinygltf::Image* image, const int, std::string*, std::string* warning, int, int,
                   const unsigned char* bytes, int size, void*)
{
    try {
        const auto picture =
            scene::Image::decode(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)));
        image->width = picture->width;
        image->height = picture->height;
        // These values describe what scene::Image holds, not the encoded file. picture later
        // accepts four components of 8 bits and nothing else.
        image->component = 4;
        image->bits = 8;
        image->pixel_type = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE;
        image->image = picture->rgba;
    } catch (const std::exception& error) {
        *warning += std::string(error.what()) + "\n";
        image->width = image->height = 0;
        image->image.clear();
    }
    // True even after a failed decode, because the reader takes false as a failure of the whole
    // file. The empty picture is sorted out later by the size test in picture.
    return true;
}

tinygltf::Model parse(const std::string& path)
{
    const std::string bytes = vendrill::readFile(path);
    // The reader takes the length as an unsigned int, so a larger file would reach it with its
    // size cut short by the casts further down.
    if (bytes.size() > std::numeric_limits<unsigned int>::max())
        invalid("it is too large");
    // Made absolute first: a bare name such as model.gltf has an empty parent path. The reader
    // keeps a pointer to this object, so it has to live until loading is over.
    Folder folder{fs::weakly_canonical(fs::absolute(path)).parent_path()};
    tinygltf::TinyGLTF reader;
    reader.SetImageLoader(decodePicture, nullptr);
    reader.SetFsCallbacks({insideFolder, keepPath, readInsideFolder, refuseWriting, &folder});
    tinygltf::Model model;
    std::string error, warning;
    // A binary glTF starts with these four letters. The file's ending plays no part, and a file
    // shorter than four bytes is handed over as text.
    const bool binary = bytes.size() >= 4 && bytes.compare(0, 4, "glTF") == 0;
    bool ok = false;
    try {
        ok = binary ? reader.LoadBinaryFromMemory(&model, &error, &warning,
                                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                                  static_cast<unsigned int>(bytes.size()), folder.root.string())
                    : reader.LoadASCIIFromString(&model, &error, &warning, bytes.data(),
                                                 static_cast<unsigned int>(bytes.size()), folder.root.string());
    } catch (const std::exception& failure) {
        // The JSON parser throws its own errors for some malformed documents.
        error = failure.what();
        ok = false;
    }
    if (!warning.empty())
        LOG(WARNING) << "glTF " << path << ": " << warning;
    if (!ok)
        throw std::runtime_error("Cannot read the glTF file " + path + ": " + error);
    return model;
}

// Looks up an index that comes from the file and throws when it does not fit the list. The reader
// marks an absent reference with -1, which fails here too, so callers test optional references
// before they ask. `what` only serves the message.
template <typename T>
const T& itemAt(const std::vector<T>& list, int index, const char* what)
{
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        invalid(std::string(what) + " " + std::to_string(index) + " does not exist");
    return list[static_cast<size_t>(index)];
}

/// An accessor's bytes, checked to lie inside its buffer.
struct AccessorData {
    // Points into the model's own buffer and owns nothing, so it is valid while the model is. It
    // stays null when count is 0.
    const unsigned char* bytes = nullptr;
    size_t count = 0;
    // The distance from one element's start to the next. It is larger than elementSize where a
    // view interleaves several attributes.
    size_t stride = 0;
    size_t elementSize = 0;
    int componentType = 0;
    int components = 0;
    bool normalized = false;

    // Does no check of its own: i must be below count, which accessorData has proved to lie inside
    // the view.
    const unsigned char* at(size_t i) const { return bytes + i * stride; }
};

// The one place where raw bytes are located, used by the typed readers below. It checks from the
// outside in: first that the view lies in its buffer, then that the accessor's elements lie in the
// view. The component type is only checked for a known size; whether it suits the purpose is up to
// the caller.
AccessorData accessorData(const tinygltf::Model& model, int index)
{
    const tinygltf::Accessor& accessor = itemAt(model.accessors, index, "accessor");
    if (accessor.sparse.isSparse)
        invalid("sparse accessors are not supported");
    const int componentSize = tinygltf::GetComponentSizeInBytes(static_cast<std::uint32_t>(accessor.componentType));
    const int components = tinygltf::GetNumComponentsInType(static_cast<std::uint32_t>(accessor.type));
    if (componentSize <= 0 || components <= 0)
        invalid("accessor " + std::to_string(index) + " has an unknown type");
    AccessorData data;
    data.count = accessor.count;
    data.componentType = accessor.componentType;
    data.components = components;
    data.normalized = accessor.normalized;
    data.elementSize = static_cast<size_t>(componentSize) * static_cast<size_t>(components);
    // An empty accessor needs no buffer view, so none is looked up. The readers loop over count
    // and do not touch the null pointer.
    if (data.count == 0)
        return data;
    const tinygltf::BufferView& view = itemAt(model.bufferViews, accessor.bufferView, "buffer view");
    const tinygltf::Buffer& buffer = itemAt(model.buffers, view.buffer, "buffer");
    // Compares by subtraction, after the offset alone has been tested, because the sum of offset
    // and length could wrap around and seem to fit.
    if (view.byteOffset > buffer.data.size() || view.byteLength > buffer.data.size() - view.byteOffset)
        invalid("buffer view " + std::to_string(accessor.bufferView) + " lies outside its buffer");
    // A stride of 0 means tightly packed elements: three floats each give 12 bytes.
    data.stride = view.byteStride == 0 ? data.elementSize : view.byteStride;
    if (data.stride < data.elementSize)
        invalid("accessor " + std::to_string(index) + " has a stride shorter than its elements");
    // The last element starts (count - 1) strides in and must end inside the view.
    const size_t offset = accessor.byteOffset;
    // Division takes the place of count times stride, which could overflow. With a view of 100
    // bytes, an offset of 4 and elements and stride of 12, (100 - 4 - 12) / 12 is 7, so count - 1
    // may be up to 7: eight elements, the last of which ends at byte 100. The first two tests keep
    // the subtractions from going below zero.
    if (offset > view.byteLength || view.byteLength - offset < data.elementSize ||
        data.count - 1 > (view.byteLength - offset - data.elementSize) / data.stride)
        invalid("accessor " + std::to_string(index) + " reaches past its buffer view");
    data.bytes = buffer.data.data() + view.byteOffset + offset;
    return data;
}

/// The components of each element as floats; integers count as normalised when the accessor says so.
std::vector<float> readFloats(const tinygltf::Model& model, int index, std::initializer_list<int> allowedComponents)
{
    // The result is flat: component c of element i is at i times components plus c, with the
    // stride already taken out. Callers that accept several widths, such as colours, have to ask
    // for the component count themselves.
    const AccessorData data = accessorData(model, index);
    if (std::find(allowedComponents.begin(), allowedComponents.end(), data.components) == allowedComponents.end())
        invalid("accessor " + std::to_string(index) + " has " + std::to_string(data.components) + " components");
    std::vector<float> values(data.count * static_cast<size_t>(data.components));
    for (size_t i = 0; i < data.count; ++i)
        for (int c = 0; c < data.components; ++c) {
            // One component's size is the element's size over its component count: for two
            // unsigned shorts that is 4 / 2, so the second starts 2 bytes in. Larger values are
            // copied with memcpy because a byte offset from the file need not be aligned for them.
            const unsigned char* p =
                data.at(i) + static_cast<size_t>(c) * (data.elementSize / static_cast<size_t>(data.components));
            float value = 0;
            switch (data.componentType) {
            case TINYGLTF_COMPONENT_TYPE_FLOAT: std::memcpy(&value, p, 4); break;
            // Normalised bytes map 0 to 255 onto 0 to 1, so 51 becomes 0.2; without the flag it
            // stays 51.
            case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: value = data.normalized ? *p / 255.0f : *p; break;
            case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
                std::uint16_t v;
                std::memcpy(&v, p, 2);
                value = data.normalized ? v / 65535.0f : v;
                break;
            }
            default: invalid("accessor " + std::to_string(index) + " holds a component type that is not read here");
            }
            values[i * static_cast<size_t>(data.components) + static_cast<size_t>(c)] = value;
        }
    return values;
}

// For data that is accepted as floats only, such as positions, key times and matrices. Integers
// are refused even when normalised, unlike in readFloats, and the component count has to match
// exactly.
std::vector<float> readPlainFloats(const tinygltf::Model& model, int index, int components)
{
    const AccessorData data = accessorData(model, index);
    if (data.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT || data.components != components)
        invalid("accessor " + std::to_string(index) + " must hold " + std::to_string(components) + " floats each");
    return readFloats(model, index, {components});
}

std::vector<Vec3> readVec3(const tinygltf::Model& model, int index)
{
    const std::vector<float> v = readPlainFloats(model, index, 3);
    std::vector<Vec3> result(v.size() / 3);
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
    return result;
}

// Widens unsigned bytes, shorts and ints to 32 bits. Whether an index names an existing vertex is
// not known here; geometryOf checks that against its positions.
std::vector<std::uint32_t> readIndices(const tinygltf::Model& model, int index)
{
    const AccessorData data = accessorData(model, index);
    if (data.components != 1)
        invalid("index accessor " + std::to_string(index) + " is not scalar");
    std::vector<std::uint32_t> indices(data.count);
    for (size_t i = 0; i < data.count; ++i) {
        const unsigned char* p = data.at(i);
        switch (data.componentType) {
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: indices[i] = *p; break;
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            indices[i] = v;
            break;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: std::memcpy(&indices[i], p, 4); break;
        default: invalid("index accessor " + std::to_string(index) + " holds no unsigned integers");
        }
    }
    return indices;
}

// Joint numbers are indices into the skin's joint list, not node indices. Their range is left to
// skinnerOf, which also knows the weights and can pass over influences that have none.
std::vector<std::array<std::uint16_t, 4>> readJoints(const tinygltf::Model& model, int index)
{
    const AccessorData data = accessorData(model, index);
    if (data.components != 4 || (data.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
                                 data.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT))
        invalid("joint accessor " + std::to_string(index) + " must hold four unsigned bytes or shorts");
    std::vector<std::array<std::uint16_t, 4>> joints(data.count);
    for (size_t i = 0; i < data.count; ++i)
        for (size_t k = 0; k < 4; ++k) {
            if (data.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE)
                joints[i][k] = data.at(i)[k];
            else
                std::memcpy(&joints[i][k], data.at(i) + 2 * k, 2);
        }
    return joints;
}

// Applies the sRGB curve, with its straight part near black; values outside 0 to 1 are clamped
// first. For example, 0.5 gives about 0.214.
float srgbToLinear(double c)
{
    const double v = std::clamp(c, 0.0, 1.0);
    return static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

/// A colour given in sRGB, as the material's fallback colours are.
Vec4 srgbColor(const std::vector<double>& c, double alpha)
{
    // Missing components count as 1, so an empty list with alpha 1 is opaque white. A fourth entry
    // takes the place of the alpha argument, and alpha goes through no sRGB curve.
    const auto at = [&](size_t i, double fallback) { return i < c.size() ? c[i] : fallback; };
    return {srgbToLinear(at(0, 1)), srgbToLinear(at(1, 1)), srgbToLinear(at(2, 1)),
            static_cast<float>(std::clamp(c.size() > 3 ? at(3, 1) : alpha, 0.0, 1.0))};
}

scene::WrapMode wrapMode(int code)
{
    return code == clampToEdge      ? scene::WrapMode::clamp
           : code == mirroredRepeat ? scene::WrapMode::mirror
                                    : scene::WrapMode::repeat;
}

/// The texture transform extension as a contents transform (row convention): scale, then rotate, then move.
scene::Mat4 textureTransform(const tinygltf::ExtensionMap& extensions)
{
    const auto found = extensions.find("KHR_texture_transform");
    if (found == extensions.end() || !found->second.IsObject())
        return {};
    const tinygltf::Value& value = found->second;
    // A value of the wrong type is replaced by its fallback and does not fail the file: offset
    // falls back to 0, scale to 1 and rotation to 0. An array shorter than two gives the fallback
    // for both entries.
    const auto number = [](const tinygltf::Value& v, double fallback) {
        return v.IsNumber() ? v.GetNumberAsDouble() : fallback;
    };
    const auto pair = [&](const char* key, double fallback) {
        const tinygltf::Value& v = value.Get(key);
        if (!v.IsArray() || v.ArrayLen() < 2)
            return std::array<double, 2>{fallback, fallback};
        return std::array<double, 2>{number(v.Get(0), fallback), number(v.Get(1), fallback)};
    };
    const auto offset = pair("offset", 0);
    const auto scale = pair("scale", 1);
    const double rotation = number(value.Get("rotation"), 0);
    const double c = std::cos(rotation), s = std::sin(rotation);
    // u' = c sx u + s sy v + ox, v' = -s sx u + c sy v + oy, as the extension defines it.
    scene::Mat4 m;
    // Row 0 holds what u adds to u' and v', row 1 what v adds, and row 3 the move. Without
    // rotation, a scale of 2 and an offset of 0.5 take u = 0.25 to 0.25 * 2 + 0.5 = 1.
    m(0, 0) = static_cast<float>(c * scale[0]), m(0, 1) = static_cast<float>(-s * scale[0]);
    m(1, 0) = static_cast<float>(s * scale[1]), m(1, 1) = static_cast<float>(c * scale[1]);
    m(3, 0) = static_cast<float>(offset[0]), m(3, 1) = static_cast<float>(offset[1]);
    return m;
}

// Converts one parsed model. Its tables are keyed by indices into that model, so a builder cannot
// be used for another file. They make nodes, bind matrices and pictures come into being once,
// however often the file refers to them.
class Builder {
public:
    /// A builder over a parsed file, with its node, skin and picture tables empty.
    static Builder initWithGLTFAsset(tinygltf::Model& model) { return Builder(model); }

    GltfSceneAsset buildSceneContainer()
    {
        GltfSceneAsset asset;
        for (const tinygltf::Scene& gltfScene : model_.scenes) {
            auto built = std::make_shared<scene::Scene>();
            // Several roots may hang under one scene; each starts its own depth count at 0.
            for (const int root : gltfScene.nodes)
                recursiveAddNode(root, *built->rootNode(), 0);
            asset.scenes.push_back(built);
        }
        for (const tinygltf::Animation& animation : model_.animations) {
            // Names are the keys of the result, so of two animations with the same name the later
            // one replaces the earlier.
            const std::string name = animation.name.empty() ? _nextAnonymousAnimationName() : animation.name;
            std::vector<GltfSceneAnimationTargetPair> pairs;
            // Channels that convertChannel cannot use are left out, and the animation keeps its
            // entry even if no channel remains.
            for (const tinygltf::AnimationChannel& channel : animation.channels)
                if (auto pair = convertChannel(animation, channel))
                    pairs.push_back(std::move(*pair));
            asset.animations[name] = std::move(pairs);
        }
        // A file that names no default scene shows its first one.
        const size_t chosen = model_.defaultScene >= 0 ? static_cast<size_t>(model_.defaultScene) : 0;
        // A file without scenes, or a default index past the end, leaves defaultScene as it was
        // made instead of failing.
        if (chosen < asset.scenes.size())
            asset.defaultScene = asset.scenes[chosen];
        return asset;
    }

private:
    explicit Builder(tinygltf::Model& model) : model_(model) {}

    /// "UNNAMED_0", "UNNAMED_1" and so on, for the animations of the file that have no name.
    std::string _nextAnonymousAnimationName() { return "UNNAMED_" + std::to_string(anonymousAnimationIndex_++); }

    // Makes a node when its index is first asked for, and gives the same object from then on. The
    // node has its local transform but no parent yet: a skin may ask for a joint before the walk
    // reaches it, and recursiveAddNode attaches it later. Without this sharing, an animation would
    // move a node that is not the one in the scene.
    std::shared_ptr<scene::Node> nodeFor(int index)
    {
        const tinygltf::Node& gltfNode = itemAt(model_.nodes, index, "node");
        auto& slot = nodes_[index];
        if (!slot) {
            slot = scene::Node::make(gltfNode.name);
            slot->setTransform(localTransform(gltfNode));
        }
        return slot;
    }

    static scene::Mat4 localTransform(const tinygltf::Node& node)
    {
        scene::Mat4 m;
        // A full matrix takes precedence; translation, rotation and scale are then not looked at.
        // A matrix of any other size counts as absent.
        if (node.matrix.size() == 16) {
            // Column-major for column vectors is row-major for row vectors: the same sixteen numbers.
            for (size_t i = 0; i < 16; ++i)
                m.m[i] = static_cast<float>(node.matrix[i]);
            return m;
        }
        // Fills in what the file leaves out: no move, the quaternion (0, 0, 0, 1), which turns
        // nothing, and a scale of 1.
        const auto at = [](const std::vector<double>& v, size_t i, double fallback) {
            return static_cast<float>(i < v.size() ? v[i] : fallback);
        };
        const Vec3 translation{at(node.translation, 0, 0), at(node.translation, 1, 0), at(node.translation, 2, 0)};
        const scene::Quat rotation{at(node.rotation, 0, 0), at(node.rotation, 1, 0), at(node.rotation, 2, 0),
                                   at(node.rotation, 3, 1)};
        const Vec3 scale{at(node.scale, 0, 1), at(node.scale, 1, 1), at(node.scale, 2, 1)};
        return scene::Mat4::compose(translation, rotation, scale);
    }

    // Attaches the node, then its mesh, then its children. The mesh does not go on the node
    // itself: each primitive becomes a child node with its own geometry, ahead of the children
    // from the file, and convertChannel relies on this when it looks for morphers.
    void recursiveAddNode(int index, scene::Node& parent, int depth)
    {
        if (depth > maximumDepth)
            invalid("the node tree is deeper than " + std::to_string(maximumDepth));
        const tinygltf::Node& gltfNode = itemAt(model_.nodes, index, "node");
        const auto node = nodeFor(index);
        parent.addChild(node);
        if (gltfNode.mesh >= 0)
            for (const auto& primitive : nodesForGLTFMesh(itemAt(model_.meshes, gltfNode.mesh, "mesh"), gltfNode.skin))
                node->addChild(primitive);
        for (const int child : gltfNode.children)
            recursiveAddNode(child, *node, depth + 1);
    }

    /// The scene nodes of a skin's joints, in joint order; none without a skin.
    std::vector<std::shared_ptr<scene::Node>> bonesForGLTFSkin(int skinIndex)
    {
        std::vector<std::shared_ptr<scene::Node>> bones;
        // The bones are the tree's own nodes, so an animation that moves a joint node moves the
        // bone.
        if (skinIndex >= 0)
            for (const int joint : itemAt(model_.skins, skinIndex, "skin").joints)
                bones.push_back(nodeFor(joint));
        return bones;
    }

    /// One node per primitive of the mesh, skinned by the skin when it has one.
    std::vector<std::shared_ptr<scene::Node>> nodesForGLTFMesh(const tinygltf::Mesh& mesh, int skinIndex)
    {
        // Worked out once and shared by the primitives of the mesh, since the skin belongs to the
        // node that uses the mesh.
        const std::vector<std::shared_ptr<scene::Node>> bones = bonesForGLTFSkin(skinIndex);
        std::vector<scene::Mat4> inverseBind;
        if (skinIndex >= 0)
            inverseBind = inverseBindMatricesForGLTFSkin(skinIndex, itemAt(model_.skins, skinIndex, "skin"));
        std::vector<std::shared_ptr<scene::Node>> result;
        for (const tinygltf::Primitive& primitive : mesh.primitives) {
            auto node = scene::Node::make();
            node->geometry = geometryOf(primitive);
            const size_t vertices = node->geometry->vertexCount();
            const auto joints = primitive.attributes.find("JOINTS_0");
            const auto weights = primitive.attributes.find("WEIGHTS_0");
            // A primitive is skinned only with a skin that has joints and with both attributes
            // present. Otherwise it is left without a skinner.
            if (!bones.empty() && joints != primitive.attributes.end() && weights != primitive.attributes.end())
                node->skinner = skinnerOf(joints->second, weights->second, vertices, bones, inverseBind);
            node->morpher = morpherOf(primitive, mesh, vertices);
            result.push_back(std::move(node));
        }
        return result;
    }

    // Builds one drawable part. The number of positions sets the measure: the other attributes
    // must have as many entries, and indices must stay below it. Attributes that the primitive
    // lacks stay empty, apart from normals, which are worked out for plain triangles.
    std::shared_ptr<scene::Geometry> geometryOf(const tinygltf::Primitive& primitive)
    {
        auto geometry = std::make_shared<scene::Geometry>();
        // Gives the accessor's index, or -1 for an attribute the primitive does not have, so a
        // test for 0 or more decides whether to read it.
        const auto attribute = [&](const char* name) {
            const auto found = primitive.attributes.find(name);
            return found == primitive.attributes.end() ? -1 : found->second;
        };
        if (attribute("POSITION") < 0)
            invalid("a primitive has no positions");
        geometry->positions = readVec3(model_, attribute("POSITION"));
        const size_t count = geometry->positions.size();
        const auto sameCount = [&](size_t size, const char* name) {
            if (size != count)
                invalid(std::string("a primitive has ") + std::to_string(size) + " " + name + " for " +
                        std::to_string(count) + " positions");
        };
        if (attribute("NORMAL") >= 0) {
            geometry->normals = readVec3(model_, attribute("NORMAL"));
            sameCount(geometry->normals.size(), "normals");
            for (auto& n : geometry->normals)
                n = scene::normalized(n);
        }
        if (attribute("TANGENT") >= 0) {
            const std::vector<float> t = readPlainFloats(model_, attribute("TANGENT"), 4);
            for (size_t i = 0; i + 3 < t.size(); i += 4)
                geometry->tangents.push_back({t[i], t[i + 1], t[i + 2], t[i + 3]});
            sameCount(geometry->tangents.size(), "tangents");
        }
        if (attribute("TEXCOORD_0") >= 0) {
            const std::vector<float> uv = readFloats(model_, attribute("TEXCOORD_0"), {2});
            for (size_t i = 0; i + 1 < uv.size(); i += 2)
                geometry->texcoords.push_back({uv[i], uv[i + 1]});
            sameCount(geometry->texcoords.size(), "texture coordinates");
        }
        if (attribute("COLOR_0") >= 0) {
            // Asked for separately because readFloats returns a flat list: the component count
            // tells whether a colour is three or four floats long. Three get an alpha of 1.
            const AccessorData data = accessorData(model_, attribute("COLOR_0"));
            const std::vector<float> c = readFloats(model_, attribute("COLOR_0"), {3, 4});
            const auto n = static_cast<size_t>(data.components);
            for (size_t i = 0; i + n - 1 < c.size(); i += n)
                geometry->colors.push_back({c[i], c[i + 1], c[i + 2], n == 4 ? c[i + 3] : 1.0f});
            sameCount(geometry->colors.size(), "colours");
        }
        scene::GeometryElement element;
        switch (primitive.mode) {
        case TINYGLTF_MODE_TRIANGLES: element.type = scene::PrimitiveType::triangles; break;
        case TINYGLTF_MODE_TRIANGLE_STRIP: element.type = scene::PrimitiveType::triangleStrip; break;
        case TINYGLTF_MODE_LINE: element.type = scene::PrimitiveType::lines; break;
        default: element.type = scene::PrimitiveType::points; break;
        }
        if (primitive.indices >= 0) {
            element.indices = readIndices(model_, primitive.indices);
            // Comes before the normals, which are computed from positions and these indices. With
            // 4 positions, index 3 is the last that passes.
            for (const std::uint32_t index : element.indices)
                if (index >= count)
                    invalid("an index names vertex " + std::to_string(index) + " of " + std::to_string(count));
        }
        // Strips, lines and points without normals keep none; only separate triangles get them
        // here.
        if (geometry->normals.empty() && element.type == scene::PrimitiveType::triangles)
            geometry->normals = NormalComputer::computeNormalsForVertex(geometry->positions, element);
        geometry->elements.push_back(std::move(element));
        if (primitive.material >= 0)
            geometry->materials.push_back(
                materialForGLTFMaterial(itemAt(model_.materials, primitive.material, "material")));
        geometry->validate();
        return geometry;
    }

    // Gives one matrix for each joint, in joint order. They are built on the first call for a skin
    // and come back as a copy. A skin that brings no matrices gets identities, and one without
    // joints gets an empty list.
    std::vector<scene::Mat4> inverseBindMatricesForGLTFSkin(int skinIndex, const tinygltf::Skin& skin)
    {
        auto& cached = inverseBind_[skinIndex];
        if (!cached.empty() || skin.joints.empty())
            return cached;
        cached.assign(skin.joints.size(), scene::Mat4::identity());
        if (skin.inverseBindMatrices < 0)
            return cached;
        const std::vector<float> values = readPlainFloats(model_, skin.inverseBindMatrices, 16);
        // Surplus matrices are accepted and ignored, as only the first ones, one a joint, are
        // copied.
        if (values.size() < 16 * skin.joints.size())
            invalid("a skin has fewer inverse bind matrices than joints");
        // Joint j takes the floats from 16 * j on: joint 2 starts at 32. They are copied in file
        // order, for the same reason as in localTransform: column-major for column vectors is
        // row-major for row vectors.
        for (size_t j = 0; j < skin.joints.size(); ++j)
            std::copy_n(values.begin() + static_cast<long>(16 * j), 16, cached[j].m.begin());
        return cached;
    }

    // Joins each vertex with up to four bones. Both accessors must cover the vertices exactly, as
    // entry i of either belongs to vertex i.
    std::shared_ptr<scene::Skinner> skinnerOf(int jointsAccessor, int weightsAccessor, size_t vertices,
                                              const std::vector<std::shared_ptr<scene::Node>>& bones,
                                              const std::vector<scene::Mat4>& inverseBind)
    {
        const auto joints = readJoints(model_, jointsAccessor);
        const std::vector<float> w = readFloats(model_, weightsAccessor, {4});
        if (joints.size() != vertices || w.size() != 4 * vertices)
            invalid("a skinned primitive has influences for another vertex count");
        std::vector<Vec4> weights(vertices);
        for (size_t i = 0; i < vertices; ++i) {
            Vec4 v{w[4 * i], w[4 * i + 1], w[4 * i + 2], w[4 * i + 3]};
            // Weights of 2, 1, 1 and 0 sum to 4 and become 0.5, 0.25, 0.25 and 0. A sum of 0 is
            // left alone to avoid a division by it, and a sum that is not finite leaves the
            // weights as they were read.
            const float sum = v.x + v.y + v.z + v.w;
            // Weights are made to sum to 1; a vertex without weight stays where it is bound.
            if (sum != 1 && sum != 0 && std::isfinite(sum))
                v = {v.x / sum, v.y / sum, v.z / sum, v.w / sum};
            weights[i] = v;
            // The joint number matters only where the weight is not 0, so an unused slot may hold
            // any number without failing the file.
            const float each[4] = {v.x, v.y, v.z, v.w};
            for (size_t k = 0; k < 4; ++k)
                if (each[k] != 0 && joints[i][k] >= bones.size())
                    invalid("an influence names joint " + std::to_string(joints[i][k]) + " of " +
                            std::to_string(bones.size()));
        }
        return std::make_shared<scene::Skinner>(bones, inverseBind, joints, std::move(weights));
    }

    std::shared_ptr<scene::Morpher> morpherOf(const tinygltf::Primitive& primitive, const tinygltf::Mesh& mesh,
                                              size_t vertices)
    {
        std::vector<std::vector<Vec3>> targets;
        for (const auto& target : primitive.targets) {
            const auto position = target.find("POSITION");
            // A target without positions becomes all zero offsets and is not skipped, because
            // weights find their target by its place in the list; leaving one out would shift
            // those behind it.
            std::vector<Vec3> offsets =
                position == target.end() ? std::vector<Vec3>(vertices) : readVec3(model_, position->second);
            if (offsets.size() != vertices)
                invalid("a morph target has " + std::to_string(offsets.size()) + " positions for " +
                        std::to_string(vertices) + " vertices");
            targets.push_back(std::move(offsets));
        }
        // No targets means no morpher, and convertChannel tests for that null.
        if (targets.empty())
            return nullptr;
        auto morpher = std::make_shared<scene::Morpher>();
        // The targets hold offsets from the base positions, not finished positions, so they have
        // to be added.
        morpher->calculationMode = scene::MorpherCalculationMode::additive;
        morpher->unifiesNormals = true;
        morpher->setTargets(std::move(targets));
        // The mesh's weights are the starting values; a "weights" channel animates the same slots.
        for (size_t i = 0; i < mesh.weights.size(); ++i)
            morpher->setWeight(i, static_cast<float>(mesh.weights[i]));
        return morpher;
    }

    // Gives a whole picture or one channel of it, and null when the picture is unusable. A single
    // channel first asks this method for the whole, so both end up in the table under keys of
    // their own and the image is copied out of the model once.
    std::shared_ptr<const scene::Image> picture(int imageIndex, int channel)
    {
        const auto key = std::pair{imageIndex, channel};
        if (const auto found = pictures_.find(key); found != pictures_.end())
            return found->second;
        std::shared_ptr<const scene::Image> result;
        if (channel == wholeImage) {
            const tinygltf::Image& image = itemAt(model_.images, imageIndex, "image");
            // Negative sizes are raised to 0 before the cast, as -1 would turn into a huge
            // unsigned number. A picture of 2 by 3 has to have 24 bytes.
            const size_t expected =
                static_cast<size_t>(std::max(image.width, 0)) * static_cast<size_t>(std::max(image.height, 0)) * 4;
            // An image that did not decode has a size of 0 and fails this test, so the result
            // stays null.
            if (image.width > 0 && image.height > 0 && image.component == 4 && image.bits == 8 &&
                image.image.size() == expected) {
                auto decoded = std::make_shared<scene::Image>();
                decoded->width = image.width;
                decoded->height = image.height;
                decoded->rgba = image.image;
                result = std::move(decoded);
            }
        } else if (const auto whole = picture(imageIndex, wholeImage)) {
            result = scene::channel(*whole, channel);
        }
        // Null is stored too, so a broken picture is not examined again for each material that
        // uses it.
        return pictures_[key] = result;
    }

    // Sets up one property from a texture reference. The caller has checked that textureIndex is
    // not negative; the picture and the sampler are optional in the texture itself, and without
    // them the property keeps its picture and wrap modes.
    void mapTexture(scene::MaterialProperty& property, int textureIndex, int texCoord,
                    const tinygltf::ExtensionMap& extensions, int channel)
    {
        const tinygltf::Texture& texture = itemAt(model_.textures, textureIndex, "texture");
        if (texture.source >= 0)
            property.image = picture(texture.source, channel);
        if (texture.sampler >= 0) {
            const tinygltf::Sampler& sampler = itemAt(model_.samplers, texture.sampler, "sampler");
            property.wrapS = wrapMode(sampler.wrapS);
            property.wrapT = wrapMode(sampler.wrapT);
        }
        property.mappingChannel = texCoord;
        property.contentsTransform = textureTransform(extensions);
    }

    std::shared_ptr<scene::Material> materialForGLTFMaterial(const tinygltf::Material& gltf)
    {
        auto material = std::make_shared<scene::Material>();
        material->name = gltf.name;
        // The lighting model, double sides and alpha blending are fixed for every material,
        // whatever the file says about them.
        material->lightingModel = scene::LightingModel::physicallyBased;
        material->doubleSided = true;
        material->blendMode = scene::BlendMode::alpha;
        const auto& base = gltf.pbrMetallicRoughness;
        material->diffuse.color = srgbColor(base.baseColorFactor, 1);
        if (base.baseColorTexture.index >= 0) {
            mapTexture(material->diffuse, base.baseColorTexture.index, base.baseColorTexture.texCoord,
                       base.baseColorTexture.extensions, wholeImage);
            // The base picture serves twice, for colour and for transparency. The second use finds
            // it in the table and shares it.
            mapTexture(material->transparent, base.baseColorTexture.index, base.baseColorTexture.texCoord,
                       base.baseColorTexture.extensions, wholeImage);
        }
        if (gltf.normalTexture.index >= 0)
            mapTexture(material->normal, gltf.normalTexture.index, gltf.normalTexture.texCoord,
                       gltf.normalTexture.extensions, wholeImage);
        // glTF keeps occlusion in the red channel, so channel 0 is cut out and used alone.
        if (gltf.occlusionTexture.index >= 0)
            mapTexture(material->ambientOcclusion, gltf.occlusionTexture.index, gltf.occlusionTexture.texCoord,
                       gltf.occlusionTexture.extensions, 0);
        material->emission.color = srgbColor(gltf.emissiveFactor, 1);
        // Keeps the alpha of the emission at 1 even if the factor came with a fourth number.
        material->emission.color.w = 1;
        if (gltf.emissiveTexture.index >= 0)
            mapTexture(material->emission, gltf.emissiveTexture.index, gltf.emissiveTexture.texCoord,
                       gltf.emissiveTexture.extensions, wholeImage);
        return material;
    }

    /// `keys` values of `components` floats each from an accessor of plain floats.
    std::vector<std::vector<float>> vectorArrayFromAccessor(int accessor, size_t keys, int components) const
    {
        const std::vector<float> values = readPlainFloats(model_, accessor, components);
        const auto width = static_cast<size_t>(components);
        // More values than the keys need are accepted; only the first keys * width are read.
        if (values.size() < keys * width)
            invalid("an animation has fewer values than key times");
        std::vector<std::vector<float>> result;
        // Key i takes the floats from i * width up to, but not including, (i + 1) * width: with
        // three components, key 2 gets floats 6 to 8.
        for (size_t i = 0; i < keys; ++i)
            result.emplace_back(values.begin() + static_cast<long>(i * width),
                                values.begin() + static_cast<long>((i + 1) * width));
        return result;
    }

    /// Rotation keys: a quaternion (x, y, z, w) a key.
    std::vector<std::vector<float>> arrayFromQuaternionAccessor(int accessor, size_t keys) const
    {
        return vectorArrayFromAccessor(accessor, keys, 4);
    }

    // Turns one channel into an animation with the node it acts on. Without key times, without an
    // existing target or with a path other than the four below it gives nothing, and the caller
    // goes on with the next channel. Bad accessors and samplers still throw.
    std::optional<GltfSceneAnimationTargetPair> convertChannel(const tinygltf::Animation& animation,
                                                               const tinygltf::AnimationChannel& channel)
    {
        const tinygltf::AnimationSampler& sampler = itemAt(animation.samplers, channel.sampler, "animation sampler");
        const std::vector<float> times = readPlainFloats(model_, sampler.input, 1);
        if (times.empty())
            return std::nullopt;
        // The start is the earliest key time, not 0, so an animation may begin late in the file's
        // time.
        const auto [low, high] = std::minmax_element(times.begin(), times.end());
        const double start = *low, end = *high, duration = end - start;
        std::vector<float> keyTimes(times.size());
        for (size_t i = 0; i < times.size(); ++i) {
            // Key times become fractions of the duration: 1, 2 and 5 seconds start at 1, last 4
            // and give 0, 0.25 and 1.
            const float t = static_cast<float>((times[i] - start) / (end - start));
            // When all keys share one time, the duration is 0 and 0 / 0 is not a number; such keys
            // go to 0.
            keyTimes[i] = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
        }
        // Tested by hand instead of through itemAt, which would throw: a channel without a node
        // costs only itself, not the file.
        if (channel.target_node < 0 || static_cast<size_t>(channel.target_node) >= model_.nodes.size()) {
            LOG(WARNING) << "WARNING: Could not find node for channel target node identifier " << channel.target_node;
            return std::nullopt;
        }
        std::shared_ptr<scene::Node> target = nodeFor(channel.target_node);
        const double forever = std::numeric_limits<float>::max();

        const auto keyframes = [&](const std::string& keyPath, std::vector<std::vector<float>> values) {
            return KeyframeAnimation{keyPath, keyTimes, std::move(values), start, duration, forever};
        };
        GltfSceneAnimationTargetPair pair{KeyframeAnimation{}, target};
        if (channel.target_path == "rotation") {
            // The file calls this path "rotation", while the key path on the node is
            // "orientation".
            pair.animation = keyframes("orientation", arrayFromQuaternionAccessor(sampler.output, times.size()));
        } else if (channel.target_path == "translation" || channel.target_path == "scale") {
            pair.animation = keyframes(channel.target_path, vectorArrayFromAccessor(sampler.output, times.size(), 3));
        } else if (channel.target_path == "weights") {
            const std::vector<float> values = readPlainFloats(model_, sampler.output, 1);
            // The file does not state the number of targets here, so it follows from the lengths:
            // 6 values at 3 key times make 2 targets. The early return for empty times rules out a
            // division by 0.
            const size_t targets = values.size() / times.size();
            AnimationGroup group{{}, start, duration, forever};
            for (size_t j = 0; j < targets; ++j) {
                KeyframeAnimation weights{
                    "morpher.weights[" + std::to_string(j) + "]", keyTimes, {}, start, duration, forever};
                // Values are stored key by key, with the targets side by side. With 2 targets,
                // target 1 takes values 1, 3 and 5, and each target gets an animation of its own
                // in the group.
                for (size_t i = 0; i < times.size(); ++i)
                    weights.values.push_back({values[i * targets + j]});
                group.animations.push_back(std::move(weights));
            }
            // The morphers sit on the primitives' nodes below the target, so the pair is moved to
            // a child with the same number of targets; if several match, the last one wins. If
            // none does, the pair stays with the node itself. The children are there only once the
            // scenes are built.
            for (const auto& child : target->children())
                if (child->morpher && child->morpher->targetCount() == targets)
                    pair.target = child;
            pair.animation = std::move(group);
        } else {
            return std::nullopt;
        }
        return pair;
    }

    // A reference, so the model has to outlive the builder.
    tinygltf::Model& model_;
    // Nodes by glTF index, filled by nodeFor from the tree walk, the skins and the animation
    // channels alike.
    std::map<int, std::shared_ptr<scene::Node>> nodes_;
    std::map<int, std::vector<scene::Mat4>> inverseBind_;
    // Keyed by image index and channel, with wholeImage for the complete picture. An entry may be
    // null.
    std::map<std::pair<int, int>, std::shared_ptr<const scene::Image>> pictures_;
    int anonymousAnimationIndex_ = 0;
};

} // namespace

// The model lives only during this call. That is enough, because geometry, pictures and key values
// are copied out of it and the result does not point back into it. Errors from parsing and
// building pass through to the caller.
GltfSceneAsset loadGltfSceneAsset(const std::string& path)
{
    tinygltf::Model model = parse(path);
    return Builder::initWithGLTFAsset(model).buildSceneContainer();
}

} // namespace plumora
