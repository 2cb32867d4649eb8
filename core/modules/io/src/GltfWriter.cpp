/*
 * Builds a glTF 2.0 document in memory and saves it as JSON plus binary buffers. Raw bytes go to
 * the end of a buffer, a view marks their range, an accessor gives the range a type, and meshes,
 * skins and animations refer to accessors by index. The GltfWriter methods share the JSON root and
 * two byte buffers, one of them kept for the key times and values of AddAnimations. A model must
 * be added before its texture, blendshapes or skeleton, and WriteToFile comes last because it
 * lists the buffers. The save functions at the end split texture seams and then run that sequence
 * for one mesh.
 */
#include "io/Gltf.h"

#include "Common.h"

#include "base/Base64.h"
#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Strings.h"
#include "base/WholeFile.h"

#include <json/writer.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

namespace vendrill {
namespace {

namespace names = GltfNodeNames;

constexpr size_t quaternionDim = 4;

// Wraps the bytes in streams because the encoder reads and writes streams. The string is built
// from pointer and size, so zero bytes inside the data don't cut it short.
std::string base64Standard(const void* data, size_t size)
{
    std::istringstream in(std::string(static_cast<const char*>(data), size));
    std::ostringstream out;
    base64::encoder(65536, true, false).encode(in, out);
    return std::move(out).str();
}

// Narrows a size to the signed 32-bit numbers stored in the JSON. 2147483647 passes and 2147483648
// fails the check, so an oversized buffer stops here instead of wrapping to a negative offset.
std::int32_t checkedSize(size_t size)
{
    CHECK_LE(size, size_t{std::numeric_limits<std::int32_t>::max()}) << "glTF sizes are 32-bit";
    return static_cast<std::int32_t>(size);
}

// Widening float to double is exact, so bounds written through this function keep the values that
// the binary data holds.
Json::Value realArray(std::initializer_list<float> values)
{
    Json::Value array(Json::arrayValue);
    for (const float value : values)
        array.append(double(value));
    return array;
}

// An empty matrix counts as length zero, so a pose without a rotation or translation vector is
// treated as being at rest.
double norm3(const cv::Mat& vector)
{
    return vector.empty() ? 0.0 : cv::norm(vector);
}

// Copies the floats in the host's byte order. glTF buffers are little-endian, so the host has to
// be little-endian too.
void appendFloats(std::vector<char>& block, std::initializer_list<float> values)
{
    for (const float value : values) {
        const char* bytes = reinterpret_cast<const char*>(&value);
        block.insert(block.end(), bytes, bytes + sizeof value);
    }
}

// Checks the shape and type up front because callers read the result with at<double>(0) to
// at<double>(3). They write the four values in that order, and glTF reads them as x, y, z, w.
cv::Mat quaternionOf(const PoseRT& pose)
{
    const cv::Mat quaternion = pose.getQuaternion();
    CHECK(quaternion.total() == 4);
    CHECK_EQ(quaternion.type(), CV_64FC1);
    return quaternion;
}

} // namespace

std::int32_t InsertToJsonArray(Json::Value& array, const Json::Value& value)
{
    // A missing member reads as null, which is no array, so the first insert creates the list. Any
    // other non-array value is replaced as well.
    if (!array.isArray())
        array = Json::Value(Json::arrayValue);
    // The size before the append is the new element's index: 0 for the first insert, 2 for the
    // third. glTF objects refer to each other by these indices.
    const std::int32_t index = checkedSize(array.size());
    array.append(value);
    return index;
}

// Makes the buffer's JSON entry from the first length bytes of data. With an empty filename the
// bytes are embedded as a base64 data URI; otherwise they are written to that file at once, before
// the caller has saved any JSON.
Json::Value CreateBuffer(const std::vector<char>& data, std::int32_t length, const std::string& filename)
{
    // A negative length turns into a huge size_t and fails here too, so the conversions below get
    // a length within data.
    CHECK_LE(static_cast<size_t>(length), data.size());
    Json::Value buffer(Json::objectValue);
    buffer[names::byteLength] = length;
    if (filename.empty()) {
        buffer[names::uri] = "data:application/octet-stream;base64," + base64Standard(data.data(), size_t(length));
    } else {
        writeFileAtomically(filename, std::string_view(data.data(), size_t(length)));
        buffer[names::uri] = pathToFilename(filename);
    }
    return buffer;
}

Json::Value CreateBufferView(std::int32_t buffer, std::int32_t byteOffset, std::int32_t byteLength,
                             BufferViewTarget target, std::optional<std::int32_t> byteStride)
{
    Json::Value view(Json::objectValue);
    view[names::buffer] = buffer;
    view[names::byteOffset] = byteOffset;
    view[names::byteLength] = byteLength;
    // Target and stride are left out of the JSON when not given. Without a stride, glTF takes the
    // elements of the view as tightly packed.
    if (target != NO_TARGET)
        view[names::target] = static_cast<std::int32_t>(target);
    if (byteStride)
        view[names::byteStride] = *byteStride;
    return view;
}

// Describes count elements of the given type, starting byteOffset bytes into the view rather than
// into the buffer. Bounds are optional here, but glTF demands them for vertex positions and for
// animation key times, so callers pass them in those cases.
Json::Value CreateAccessor(std::int32_t bufferView, std::int32_t byteOffset, ComponentType componentType,
                           std::int32_t count, const char* type, const Json::Value* min, const Json::Value* max)
{
    Json::Value accessor(Json::objectValue);
    accessor[names::bufferView] = bufferView;
    accessor[names::byteOffset] = byteOffset;
    accessor[names::componentType] = static_cast<std::int32_t>(componentType);
    accessor[names::count] = count;
    accessor[names::type] = type;
    if (min)
        accessor["min"] = *min;
    if (max)
        accessor["max"] = *max;
    return accessor;
}

// Takes accessor indices and puts everything into a single primitive. The writer's other methods
// rely on this and go straight to primitive 0. No mode is set, so glTF's default applies and the
// indices are read as triangles.
Json::Value CreateMesh(std::int32_t indices, std::int32_t position, std::int32_t texcoord)
{
    Json::Value primitive(Json::objectValue);
    primitive[names::attributes][names::POSITION] = position;
    primitive[names::attributes][names::TEXCOORD_0] = texcoord;
    primitive[names::indices] = indices;
    Json::Value mesh(Json::objectValue);
    mesh[names::primitives].append(primitive);
    return mesh;
}

Json::Value CreateAnimation(std::int32_t node, std::int32_t input, std::int32_t output, const std::string& path,
                            const std::string& name)
{
    Json::Value sampler(Json::objectValue);
    sampler[names::input] = input;
    sampler[names::interpolation] = names::LINEAR;
    sampler[names::output] = output;
    Json::Value channel(Json::objectValue);
    // Sampler indices count within their own animation, and this animation has one sampler, hence
    // 0. The input and output above are indices into the document's accessors instead.
    channel[names::sampler] = 0;
    channel[names::target][names::node] = node;
    channel[names::target][names::path] = path;
    Json::Value animation(Json::objectValue);
    animation[names::samplers].append(sampler);
    animation[names::channels].append(channel);
    animation[names::name] = name;
    return animation;
}

// Finds the smallest and largest value per axis over a flat x, y, z list. The points (1, 5, 0) and
// (3, 2, 0) give min (1, 2, 0) and max (3, 5, 0).
void FindBounds(const std::vector<float>& points, Json::Value& min, Json::Value& max)
{
    CHECK_GE(points.size(), 3u) << "Bounds need at least one point";
    // Starting from the first point rather than from zero keeps the bounds right when every
    // coordinate lies on one side of zero.
    float low[3] = {points[0], points[1], points[2]}, high[3] = {points[0], points[1], points[2]};
    // The condition i + 2 < size skips an incomplete point at the end: of seven floats, two points
    // are read and the last float is ignored.
    for (size_t i = 0; i + 2 < points.size(); i += 3)
        for (size_t axis = 0; axis < 3; ++axis) {
            low[axis] = std::min(low[axis], points[i + axis]);
            high[axis] = std::max(high[axis], points[i + axis]);
        }
    min = realArray({low[0], low[1], low[2]});
    max = realArray({high[0], high[1], high[2]});
}

// Reads element index of a tightly packed integer array and widens it to 64 bits, which holds
// every supported type, including the full unsigned 32-bit range. FLOAT isn't handled: it is
// logged and gives -1, like any unknown type. A signed element may also be -1, so the result alone
// doesn't prove an error.
std::int64_t GetValByIndex(const void* data, std::int32_t index, std::int32_t componentType)
{
    // The argument serves just to pass a type: its value is ignored and its size sets the step, so
    // index 3 of UNSIGNED_SHORT starts at byte 6.
    auto at = [&](auto type) {
        decltype(type) value;
        // Copying the bytes avoids a read through a misaligned pointer, as data may start at any
        // address.
        std::memcpy(&value, static_cast<const char*>(data) + size_t(index) * sizeof value, sizeof value);
        return static_cast<std::int64_t>(value);
    };
    switch (componentType) {
    case BYTE: return at(std::int8_t());
    case UNSIGNED_BYTE: return at(std::uint8_t());
    case SHORT: return at(std::int16_t());
    case UNSIGNED_SHORT: return at(std::uint16_t());
    case UNSIGNED_INT: return at(std::uint32_t());
    default: LOG(ERROR) << "Unsupported component type: " << componentType; return -1;
    }
}

GltfWriter::GltfWriter() : root(Json::objectValue)
{
    // glTF requires the asset version in every document, so it is set before anything is added.
    root["asset"]["version"] = "2.0";
}

// Adds bytes to the end of a buffer and returns where they start: with 36 bytes present, a block
// of 24 returns 36 and leaves 60. No padding is added. glTF wants four-byte components on
// four-byte offsets, which holds because the blocks appended here are all multiples of four bytes
// long. A new kind of block has to keep to that.
std::int32_t GltfWriter::appendBlock(std::vector<char>& buffer, const void* data, size_t size)
{
    const std::int32_t offset = checkedSize(buffer.size());
    // The end of the block is checked before the insert, so a buffer that would grow past the
    // 32-bit limit is left unchanged.
    checkedSize(buffer.size() + size);
    const char* bytes = static_cast<const char*>(data);
    buffer.insert(buffer.end(), bytes, bytes + size);
    return offset;
}

std::int32_t GltfWriter::addView(std::int32_t buffer, std::int32_t offset, size_t length, BufferViewTarget target)
{
    return InsertToJsonArray(root[names::bufferViews], CreateBufferView(buffer, offset, checkedSize(length), target));
}

// Gives access to a mesh for editing, and fails the check on a negative or unknown index, or when
// no model has been added yet. Without the check, jsoncpp would quietly create a new element for
// an unknown index.
Json::Value& GltfWriter::meshAt(std::int32_t meshIndex)
{
    CHECK(meshIndex >= 0 && root[names::meshes].isArray() &&
          static_cast<Json::ArrayIndex>(meshIndex) < root[names::meshes].size())
        << "No mesh " << meshIndex;
    return root[names::meshes][meshIndex];
}

// The vertex count isn't stored separately: it is read back from the accessor that the mesh's
// POSITION attribute names.
std::int32_t GltfWriter::verticesOf(std::int32_t meshIndex)
{
    const std::int32_t positions = meshAt(meshIndex)[names::primitives][0][names::attributes][names::POSITION].asInt();
    return root[names::accessors][positions][names::count].asInt();
}

// Flattens points and per-face texture corners into the layout of the other overload and passes
// them on. There must be one texture entry per face.
std::int32_t GltfWriter::AddModel(const std::vector<cv::Point3f>* vertices, const Faces* faces,
                                  const UvMapping* uvMapping, const std::string* name)
{
    CHECK(vertices && faces && uvMapping);
    CHECK_EQ(uvMapping->size(), faces->size());
    std::vector<float> flat(3 * vertices->size()), uv(6 * faces->size(), 0.0f);
    for (size_t i = 0; i < vertices->size(); ++i) {
        flat[3 * i] = (*vertices)[i].x;
        flat[3 * i + 1] = (*vertices)[i].y;
        flat[3 * i + 2] = (*vertices)[i].z;
    }
    for (size_t face = 0; face < faces->size(); ++face) {
        const std::vector<cv::Point2d>& points = (*uvMapping)[face];
        // A face with too few texture points is logged and still exported, with 0 for the missing
        // corners. Points after the third are dropped.
        if (points.size() != 3)
            LOG(ERROR) << "Unexpected face size: " << points.size();
        for (size_t corner = 0; corner < std::min<size_t>(3, points.size()); ++corner) {
            uv[6 * face + 2 * corner] = static_cast<float>(points[corner].x);
            uv[6 * face + 2 * corner + 1] = static_cast<float>(points[corner].y);
        }
    }
    return AddModel(&flat, faces, &uv, name);
}

// Adds one triangle mesh, a node that shows it and that node's place in scene 0. The texture
// values come per face corner, but glTF wants them per vertex, so they are rearranged here. The
// return value is the mesh index, which AddTexture, AddBlendshapes and AddSkeleton expect.
std::int32_t GltfWriter::AddModel(const std::vector<float>* vertices, const Faces* faces,
                                  const std::vector<float>* uvMapping, const std::string* name)
{
    CHECK(vertices && faces && uvMapping);
    const size_t verticesCount = vertices->size() / 3;
    CHECK_GT(verticesCount, 0u) << "A glTF mesh needs vertices";
    CHECK_EQ(uvMapping->size(), 6 * faces->size()) << "Six texture values per face";

    // Vertices that no face uses keep the texture point (0, 0).
    std::vector<float> vertexUv(2 * verticesCount, 0.0f);
    std::vector<std::uint32_t> indices(3 * faces->size());
    for (size_t face = 0; face < faces->size(); ++face) {
        CHECK_GE((*faces)[face].size(), 3u) << "Face " << face << " is no triangle";
        // Only the first three corners are used, even if a face has more. Corner 1 of face 2 fills
        // indices[7] and takes its texture point from values 14 and 15.
        for (size_t corner = 0; corner < 3; ++corner) {
            const size_t vertex = (*faces)[face][corner];
            CHECK_LT(vertex, verticesCount) << "Face " << face << " names a missing vertex";
            indices[3 * face + corner] = static_cast<std::uint32_t>(vertex);
            // A vertex has room for one texture point, so where faces disagree the last one
            // written wins. Callers with texture seams must split such vertices first, as
            // splitSeams does.
            vertexUv[2 * vertex] = (*uvMapping)[6 * face + 2 * corner];
            vertexUv[2 * vertex + 1] = (*uvMapping)[6 * face + 2 * corner + 1];
        }
    }
    const std::int32_t indicesOffset = appendBlock(mainBuffer, indices.data(), indices.size() * 4);
    // Twelve bytes are three floats per vertex. verticesCount was rounded down, so stray floats at
    // the end of the input are not written.
    const std::int32_t positionsOffset = appendBlock(mainBuffer, vertices->data(), verticesCount * 12);
    const std::int32_t uvOffset = appendBlock(mainBuffer, vertexUv.data(), vertexUv.size() * 4);
    const std::int32_t indicesView = addView(mainBufferId, indicesOffset, indices.size() * 4, ELEMENT_ARRAY_BUFFER);
    const std::int32_t positionsView = addView(mainBufferId, positionsOffset, verticesCount * 12, ARRAY_BUFFER);
    const std::int32_t uvView = addView(mainBufferId, uvOffset, vertexUv.size() * 4, ARRAY_BUFFER);

    Json::Value min, max;
    FindBounds(std::vector<float>(vertices->begin(), vertices->begin() + std::ptrdiff_t(3 * verticesCount)), min, max);
    // This reference stays usable while other members are added to root, because jsoncpp keeps
    // members in a std::map, whose elements don't move.
    Json::Value& accessors = root[names::accessors];
    const std::int32_t indicesAccessor = InsertToJsonArray(
        accessors, CreateAccessor(indicesView, 0, UNSIGNED_INT, checkedSize(indices.size()), GLTFType::SCALAR));
    const std::int32_t positionsAccessor = InsertToJsonArray(
        accessors, CreateAccessor(positionsView, 0, FLOAT, checkedSize(verticesCount), GLTFType::VEC3, &min, &max));
    const std::int32_t uvAccessor =
        InsertToJsonArray(accessors, CreateAccessor(uvView, 0, FLOAT, checkedSize(verticesCount), GLTFType::VEC2));

    const std::int32_t mesh =
        InsertToJsonArray(root[names::meshes], CreateMesh(indicesAccessor, positionsAccessor, uvAccessor));
    Json::Value node(Json::objectValue);
    node[names::mesh] = mesh;
    if (name)
        node[names::name] = *name;
    const std::int32_t nodeIndex = InsertToJsonArray(root[names::nodes], node);
    // glTF shows the nodes that a scene reaches, so the new node has to be listed as one of the
    // scene's roots.
    InsertToJsonArray(root["scenes"][0][names::nodes], nodeIndex);
    return mesh;
}

void GltfWriter::AddTexture(std::int32_t meshIndex, const std::string& uri)
{
    // Checking the mesh first means a bad index fails before an image entry is added that nothing
    // would use.
    meshAt(meshIndex);
    Json::Value image(Json::objectValue);
    image[names::uri] = uri;
    AddImage(meshIndex, InsertToJsonArray(root[names::images], image));
}

// Embeds the picture in the JSON as a JPEG data URI, so no image file is needed beside it.
// OpenCV's encoder expects colour images in BGR order, and JPEG is lossy and keeps no
// transparency.
void GltfWriter::AddTexture(std::int32_t meshIndex, const cv::Mat& image)
{
    meshAt(meshIndex);
    std::vector<uchar> jpeg;
    CHECK(!image.empty() && cv::imencode(".jpg", image, jpeg)) << "Cannot encode the texture";
    Json::Value entry(Json::objectValue);
    entry[names::uri] = "data:image/jpeg;base64," + base64Standard(jpeg.data(), jpeg.size());
    AddImage(meshIndex, InsertToJsonArray(root[names::images], entry));
}

// Links mesh to image through the chain glTF prescribes: primitive, material, texture, image.
// Every call makes a new texture and material, and a second call for the same mesh replaces the
// material it points to.
void GltfWriter::AddImage(std::int32_t meshIndex, std::int32_t imageIndex)
{
    Json::Value& mesh = meshAt(meshIndex);
    CHECK(imageIndex >= 0 && static_cast<Json::ArrayIndex>(imageIndex) < root[names::images].size());
    Json::Value texture(Json::objectValue);
    texture["source"] = imageIndex;
    const std::int32_t textureIndex = InsertToJsonArray(root[names::textures], texture);
    Json::Value material(Json::objectValue);
    material["pbrMetallicRoughness"]["baseColorTexture"]["index"] = textureIndex;
    // glTF takes a missing metallicFactor as 1, which would render the surface as metal, so 0 is
    // written explicitly.
    material["pbrMetallicRoughness"]["metallicFactor"] = 0.0;
    mesh[names::primitives][0]["material"] = InsertToJsonArray(root["materials"], material);
}

void GltfWriter::AddBlendshapes(std::int32_t meshIndex, const std::vector<std::vector<cv::Point3f>>& blendshapes,
                                const std::vector<std::string>* names)
{
    std::vector<std::vector<float>> flat;
    flat.reserve(blendshapes.size());
    for (const std::vector<cv::Point3f>& shape : blendshapes) {
        // Reads the points as a flat float list, which works because cv::Point3f is three floats
        // with no gap between them.
        const float* begin = reinterpret_cast<const float*>(shape.data());
        flat.emplace_back(begin, begin + 3 * shape.size());
    }
    AddBlendshapes(meshIndex, flat, names);
}

// Adds morph targets to a mesh. Every shape holds x, y, z displacements from the base positions,
// not positions, and in the same vertex order. All sizes are checked before the first byte is
// appended.
void GltfWriter::AddBlendshapes(std::int32_t meshIndex, const std::vector<std::vector<float>>& blendshapes,
                                const std::vector<std::string>* names)
{
    if (names)
        CHECK(names->size() == blendshapes.size());
    if (blendshapes.empty())
        return;
    Json::Value& mesh = meshAt(meshIndex);
    const size_t floatsPerShape = 3 * size_t(verticesOf(meshIndex));
    for (const std::vector<float>& shape : blendshapes)
        CHECK_EQ(shape.size(), floatsPerShape) << "Every blendshape holds one displacement per vertex";

    // The shapes are appended back to back and share one view, so its offset has to be taken
    // before the loop.
    const std::int32_t offset = checkedSize(mainBuffer.size());
    for (const std::vector<float>& shape : blendshapes)
        appendBlock(mainBuffer, shape.data(), shape.size() * 4);
    const std::int32_t view = InsertToJsonArray(
        root[names::bufferViews],
        CreateBufferView(mainBufferId, offset, checkedSize(4 * floatsPerShape * blendshapes.size()), ARRAY_BUFFER, 12));
    // Counts from the start of the view, not of the buffer. With 100 vertices a shape takes 1200
    // bytes, so two shapes sit at 0 and 1200 in a view of 2400 bytes.
    std::int32_t shapeOffset = 0;
    Json::Value& primitive = mesh[names::primitives][0];
    for (const std::vector<float>& shape : blendshapes) {
        Json::Value min, max;
        FindBounds(shape, min, max);
        Json::Value target(Json::objectValue);
        target[names::POSITION] = InsertToJsonArray(
            root[names::accessors],
            CreateAccessor(view, shapeOffset, FLOAT, checkedSize(shape.size() / 3), GLTFType::VEC3, &min, &max));
        InsertToJsonArray(primitive["targets"], target);
        // One weight per target, all 0, so the mesh starts in its base shape.
        InsertToJsonArray(mesh["weights"], 0);
        shapeOffset += checkedSize(shape.size() * 4);
    }
    // glTF itself has no field for target names. They go to the mesh's extras, matched to the
    // targets by position.
    if (names)
        for (const std::string& name : *names)
            InsertToJsonArray(mesh[names::extras][names::targetNames], name);
}

// Writes one inverse bind matrix per joint and returns the skin's index. The order of joints
// matters: vertices refer to a joint by its position in this list, not by its node index.
std::int32_t GltfWriter::addSkin(const std::vector<Node>& nodes, const std::vector<int>& joints)
{
    std::vector<float> matrices;
    Json::Value skin(Json::objectValue);
    for (const int nodeIndex : joints) {
        CHECK(nodeIndex >= 0 && static_cast<size_t>(nodeIndex) < nodes.size()) << "Joint " << nodeIndex;
        CHECK(nodes[nodeIndex].isJoint);
        const cv::Mat matrix = nodes[nodeIndex].inverseBindPose.getProjectiveMatrix(CV_32F);
        // glTF stores matrices column by column, while cv::Mat is indexed by row first, so the
        // outer loop runs over columns. The translation in column 3 thus lands at values 12 to 14
        // of each 16.
        for (int column = 0; column < 4; ++column)
            for (int row = 0; row < 4; ++row)
                matrices.push_back(matrix.at<float>(row, column));
        skin[names::joints].append(nodeIndex);
    }
    const std::int32_t offset = appendBlock(mainBuffer, matrices.data(), matrices.size() * 4);
    const std::int32_t view = addView(mainBufferId, offset, matrices.size() * 4, NO_TARGET);
    skin[names::inverseBindMatrices] = InsertToJsonArray(
        root[names::accessors], CreateAccessor(view, 0, FLOAT, checkedSize(joints.size()), GLTFType::MAT4));
    return InsertToJsonArray(root[names::skins], skin);
}

// Turns a node into JSON. Rotation, translation and scale within epsilon of rest are left out,
// since glTF's defaults for them are the identity.
Json::Value GltfWriter::nodeEntry(const Node& node, size_t nodesCount, std::int32_t modelId, std::int32_t skinId) const
{
    Json::Value entry(Json::objectValue);
    if (!node.name.empty())
        entry[names::name] = node.name;
    if (node.mesh >= 0) {
        // A node may show just the model being rigged. Likewise a skin must be the one made in the
        // same call; without joints skinId is -1, so any node that names a skin fails the check
        // below.
        CHECK(node.mesh == modelId);
        entry[names::mesh] = node.mesh;
    }
    if (node.skin >= 0) {
        CHECK(node.skin == skinId);
        entry[names::skin] = node.skin;
    }
    for (const int child : node.children) {
        CHECK(child >= 0 && static_cast<size_t>(child) < nodesCount) << "Child " << child;
        entry[names::children].append(child);
    }
    if (norm3(node.pose.rvec) > epsilon) {
        const cv::Mat q = quaternionOf(node.pose);
        entry[names::rotation] =
            realArray({float(q.at<double>(0)), float(q.at<double>(1)), float(q.at<double>(2)), float(q.at<double>(3))});
    }
    if (norm3(node.pose.tvec) > epsilon) {
        const cv::Mat& t = node.pose.tvec;
        entry[names::translation] = realArray({float(t.at<double>(0)), float(t.at<double>(1)), float(t.at<double>(2))});
    }
    if (cv::norm(node.scale - cv::Point3f(1, 1, 1)) > epsilon)
        entry[names::scale] = realArray({node.scale.x, node.scale.y, node.scale.z});
    return entry;
}

// Adds the joint indices and weights of every vertex to the mesh. The links must follow the mesh's
// own vertex order, and the weights are written as given, without being normalised.
void GltfWriter::addJointLinks(std::int32_t modelId, const BonesData& bonesData)
{
    const size_t verticesCount = bonesData.links.size();
    CHECK_EQ(verticesCount, size_t(verticesOf(modelId))) << "One link list per vertex of the mesh";
    std::vector<std::uint16_t> joints;
    std::vector<float> weights;
    for (size_t i = 0; i < verticesCount; ++i) {
        // Both attributes are four-component vectors, so vertices with fewer bones must arrive
        // padded to four links.
        CHECK(bonesData.links[i].size() == 4);
        for (const BoneLink& link : bonesData.links[i]) {
            // With an empty joint list the limit is still 1, so links to index 0 pass and others
            // fail.
            CHECK(link.boneIndex >= 0 &&
                  static_cast<size_t>(link.boneIndex) < std::max<size_t>(bonesData.joints.size(), 1))
                << "Vertex " << i << " links to joint " << link.boneIndex;
            joints.push_back(static_cast<std::uint16_t>(link.boneIndex));
            weights.push_back(link.weight);
        }
    }
    Json::Value& attributes = meshAt(modelId)[names::primitives][0][names::attributes];
    // Four two-byte indices make eight bytes per vertex, so the weights that follow still start on
    // a multiple of four.
    const std::int32_t jointsOffset = appendBlock(mainBuffer, joints.data(), joints.size() * 2);
    attributes[names::JOINTS_0] = InsertToJsonArray(
        root[names::accessors], CreateAccessor(addView(mainBufferId, jointsOffset, joints.size() * 2, NO_TARGET), 0,
                                               UNSIGNED_SHORT, checkedSize(verticesCount), GLTFType::VEC4));
    const std::int32_t weightsOffset = appendBlock(mainBuffer, weights.data(), weights.size() * 4);
    attributes[names::WEIGHTS_0] = InsertToJsonArray(
        root[names::accessors], CreateAccessor(addView(mainBufferId, weightsOffset, weights.size() * 4, NO_TARGET), 0,
                                               FLOAT, checkedSize(verticesCount), GLTFType::VEC4));
}

// Rigs the model: the skin comes first, because the nodes written next have to name its index.
// Joints are looked up in nodes, so a non-empty joint list needs a non-empty node list.
void GltfWriter::AddSkeleton(std::int32_t modelId, const std::vector<Node>& nodes, const BonesData& bonesData)
{
    meshAt(modelId);
    const std::int32_t skinId = bonesData.joints.empty() ? -1 : addSkin(nodes, bonesData.joints);
    if (!nodes.empty()) {
        Json::Value list(Json::arrayValue);
        for (const Node& node : nodes)
            list.append(nodeEntry(node, nodes.size(), modelId, skinId));
        // This replaces the whole node list, including the node AddModel made, so one of the new
        // nodes has to name the mesh for it to be shown. The scene's root list isn't touched, and
        // its indices now refer to the new list.
        root[names::nodes] = list;
    }
    if (!bonesData.links.empty())
        addJointLinks(modelId, bonesData);
}

void GltfWriter::AddAnimations(std::int32_t, const std::vector<Animation>& animations)
{
    for (const Animation& animation : animations)
        addAnimation(animation);
}

// Stores each key-time list once and returns its accessor index at the same position, so nodes
// with the same timeframeId share one accessor.
std::vector<std::int32_t> GltfWriter::addKeyTimes(const Animation& animation)
{
    Json::Value& accessors = root[names::accessors];
    std::vector<std::int32_t> inputs;
    for (const std::vector<float>& times : animation.timeframes) {
        CHECK(!times.empty()) << "An animation's key-time list is empty";
        CHECK(std::is_sorted(times.begin(), times.end())) << "Key times must ascend";
        const std::int32_t offset = appendBlock(animationsBuffer, times.data(), times.size() * 4);
        const std::int32_t view = addView(animationsBufferId, offset, times.size() * 4, NO_TARGET);
        // The list is sorted, so its first and last times are the bounds glTF requires for
        // animation input.
        const Json::Value min = realArray({times.front()}), max = realArray({times.back()});
        inputs.push_back(InsertToJsonArray(
            accessors, CreateAccessor(view, 0, FLOAT, checkedSize(times.size()), GLTFType::SCALAR, &min, &max)));
    }
    return inputs;
}

// Stores one animated property of one node: the values in block become an accessor, a sampler
// pairs them with the key times in input, and a channel points the sampler at the node. count is
// in elements of type, not bytes, so 10 rotations are 10 VEC4 in a block of 160 bytes.
void GltfWriter::addChannel(Json::Value& animation, size_t node, std::int32_t input, const std::vector<char>& block,
                            std::int32_t count, const char* type, const char* path)
{
    const std::int32_t offset = appendBlock(animationsBuffer, block.data(), block.size());
    const std::int32_t view = addView(animationsBufferId, offset, block.size(), NO_TARGET);
    Json::Value sampler(Json::objectValue);
    sampler[names::input] = input;
    sampler[names::interpolation] = names::LINEAR;
    sampler[names::output] = InsertToJsonArray(root[names::accessors], CreateAccessor(view, 0, FLOAT, count, type));
    Json::Value channel(Json::objectValue);
    // This is the index within the animation's own sampler list, so it starts at 0 for each
    // animation.
    channel[names::sampler] = InsertToJsonArray(animation[names::samplers], sampler);
    channel[names::target][names::node] = checkedSize(node);
    channel[names::target][names::path] = path;
    InsertToJsonArray(animation[names::channels], channel);
}

namespace {

/// Which of a node's keys move it: a key of rotation (as turns or as quaternions), translation or scale counts only
/// where it differs from rest.
struct MovingKeys {
    bool rotation = false, translation = false, scale = false, quaternion = false;
};

// Compares the keys with rest, so that addNodeChannels can leave out properties that never move.
// One key beyond epsilon is enough to keep the whole track.
MovingKeys movingKeys(const NodeAnimation& keys, double epsilon)
{
    MovingKeys moving;
    for (const PoseRT& pose : keys.poses) {
        moving.rotation |= norm3(pose.rvec) > epsilon;
        moving.translation |= norm3(pose.tvec) > epsilon;
    }
    for (const cv::Point3f& scale : keys.scales)
        moving.scale |= cv::norm(scale - cv::Point3f(1, 1, 1)) > epsilon;
    // The quaternions are a flat list whose rest value is (0, 0, 0, 1), so every fourth number is
    // compared with 1: number 7 is the last of the second key.
    for (size_t i = 0; i < keys.quaternions.size(); ++i)
        moving.quaternion |= std::abs(keys.quaternions[i] - (i % 4 == 3 ? 1.0f : 0.0f)) > epsilon;
    return moving;
}

} // namespace

// Writes a channel for each property that moves. Each needs exactly one key per key time, and this
// is checked just for the properties that are written.
void GltfWriter::addNodeChannels(Json::Value& animation, size_t nodeIndex, const NodeAnimation& keys,
                                 size_t framesCount, std::int32_t input)
{
    const MovingKeys moving = movingKeys(keys, epsilon);
    std::vector<char> block;
    if (moving.quaternion) {
        // Rotation may come as quaternions or inside the poses, but not both, since the two would
        // drive the same property of the node. Translation from the poses can still go with
        // quaternions.
        CHECK(!(moving.quaternion && moving.rotation));
        CHECK(framesCount * quaternionDim == keys.quaternions.size());
        const char* bytes = reinterpret_cast<const char*>(keys.quaternions.data());
        block.assign(bytes, bytes + keys.quaternions.size() * 4);
        addChannel(animation, nodeIndex, input, block, checkedSize(framesCount), GLTFType::VEC4,
                   GltfAnimatedProperty::rotation);
    } else if (moving.rotation) {
        CHECK(keys.poses.size() == framesCount);
        block.clear();
        for (const PoseRT& pose : keys.poses) {
            const cv::Mat q = quaternionOf(pose);
            appendFloats(block, {float(q.at<double>(0)), float(q.at<double>(1)), float(q.at<double>(2)),
                                 float(q.at<double>(3))});
        }
        addChannel(animation, nodeIndex, input, block, checkedSize(framesCount), GLTFType::VEC4,
                   GltfAnimatedProperty::rotation);
    }
    if (moving.translation) {
        CHECK(keys.poses.size() == framesCount);
        block.clear();
        for (const PoseRT& pose : keys.poses) {
            CHECK_EQ(pose.tvec.type(), CV_64FC1);
            CHECK_EQ(pose.tvec.total(), 3u);
            appendFloats(block, {float(pose.tvec.at<double>(0)), float(pose.tvec.at<double>(1)),
                                 float(pose.tvec.at<double>(2))});
        }
        addChannel(animation, nodeIndex, input, block, checkedSize(framesCount), GLTFType::VEC3,
                   GltfAnimatedProperty::translation);
    }
    if (moving.scale) {
        CHECK(keys.scales.size() == framesCount);
        block.clear();
        for (const cv::Point3f& scale : keys.scales)
            appendFloats(block, {scale.x, scale.y, scale.z});
        addChannel(animation, nodeIndex, input, block, checkedSize(framesCount), GLTFType::VEC3,
                   GltfAnimatedProperty::scale);
    }
    // Unlike the other properties, morph weights are written whenever present, even if all are
    // zero.
    if (!keys.blendshapesCoeffs.empty()) {
        CHECK(keys.blendshapesCoeffs.size() == framesCount);
        const size_t targets = keys.blendshapesCoeffs.front().size();
        CHECK_GT(targets, 0u) << "Morph-weight keys need weights";
        block.clear();
        for (const std::vector<float>& weights : keys.blendshapesCoeffs) {
            CHECK_EQ(weights.size(), targets) << "Every key holds one weight per morph target";
            const char* bytes = reinterpret_cast<const char*>(weights.data());
            block.insert(block.end(), bytes, bytes + weights.size() * 4);
        }
        // glTF stores morph weights as single numbers, all targets of one key after another, so 10
        // keys with 5 targets count 50.
        addChannel(animation, nodeIndex, input, block, checkedSize(framesCount * targets), GLTFType::SCALAR,
                   GltfAnimatedProperty::weights);
    }
}

// Writes the key times first, as the channels need their accessor indices. A node is identified by
// its position in nodesAnimation, which must match the document's node list.
void GltfWriter::addAnimation(const Animation& animation)
{
    const std::vector<std::int32_t> inputs = addKeyTimes(animation);
    Json::Value entry(Json::objectValue);
    entry[names::name] = animation.name;
    for (size_t nodeIndex = 0; nodeIndex < animation.nodesAnimation.size(); ++nodeIndex) {
        const NodeAnimation& keys = animation.nodesAnimation[nodeIndex];
        const bool animated =
            !keys.poses.empty() || !keys.scales.empty() || !keys.quaternions.empty() || !keys.blendshapesCoeffs.empty();
        // Nodes without keys are skipped before timeframeId is checked, so theirs may hold any
        // value.
        if (!animated)
            continue;
        CHECK(keys.timeframeId >= 0 && static_cast<size_t>(keys.timeframeId) < animation.timeframes.size())
            << "Node " << nodeIndex << " names the key-time list " << keys.timeframeId;
        addNodeChannels(entry, nodeIndex, keys, animation.timeframes[keys.timeframeId].size(),
                        inputs[keys.timeframeId]);
    }
    InsertToJsonArray(root[names::animations], entry);
}

// Adds a morph-weight track with evenly spaced keys: a row of weights per key, a column per morph
// target. It goes to the main buffer, so it needs no separate animations file.
void GltfWriter::AddAnimation(std::int32_t nodeIndex, const std::string& name, const cv::Mat& weights, float timeStep)
{
    // The weights are copied with one memcpy below, which needs float values and no gaps between
    // rows.
    CHECK(!weights.empty() && weights.type() == CV_32FC1 && weights.isContinuous())
        << "Morph weights are one continuous CV_32F block";
    const size_t rows = size_t(weights.rows), columns = size_t(weights.cols);
    // Times and weights share one block and one view. With 3 rows, 2 columns and a step of 0.5,
    // the times 0, 0.5 and 1 fill bytes 0 to 11 and the six weights start at byte 12.
    std::vector<float> block(rows + rows * columns);
    for (size_t i = 0; i < rows; ++i)
        block[i] = float(i) * timeStep;
    std::memcpy(block.data() + rows, weights.ptr<float>(), rows * columns * 4);
    const std::int32_t offset = appendBlock(mainBuffer, block.data(), block.size() * 4);
    const std::int32_t view = addView(mainBufferId, offset, block.size() * 4, NO_TARGET);
    const Json::Value min = realArray({0.0f}), max = realArray({float(rows - 1) * timeStep});
    Json::Value& accessors = root[names::accessors];
    const std::int32_t times =
        InsertToJsonArray(accessors, CreateAccessor(view, 0, FLOAT, checkedSize(rows), GLTFType::SCALAR, &min, &max));
    const std::int32_t values = InsertToJsonArray(
        accessors, CreateAccessor(view, checkedSize(rows * 4), FLOAT, checkedSize(rows * columns), GLTFType::SCALAR));
    InsertToJsonArray(root[names::animations],
                      CreateAnimation(nodeIndex, times, values, GltfAnimatedProperty::weights, name));
}

// Finishes the document and saves it. Call it once, after everything has been added, because each
// call appends buffer entries to the root. An empty bufferFilename embeds the main buffer in the
// JSON, while animation data must have a file of its own.
void GltfWriter::WriteToFile(const std::string& gltfFilename, const std::string& bufferFilename,
                             const std::string& animationsBufferFilename)
{
    CHECK(animationsBuffer.empty() || !animationsBufferFilename.empty()) << "Animations need a file for their buffer";
    // Views refer to buffers by index, so the main buffer has to be listed first and the
    // animations buffer second, in line with mainBufferId and animationsBufferId.
    InsertToJsonArray(root[names::buffers], CreateBuffer(mainBuffer, checkedSize(mainBuffer.size()), bufferFilename));
    if (!animationsBuffer.empty())
        InsertToJsonArray(root[names::buffers], CreateBuffer(animationsBuffer, checkedSize(animationsBuffer.size()),
                                                             animationsBufferFilename));
    // The JSON is written after the buffers, so a failure while writing a buffer leaves no new
    // JSON that refers to it.
    writeFileAtomically(gltfFilename, GetJson());
}

// Gives the document as it stands. Before WriteToFile has run, it lacks the buffer list that the
// views refer to.
std::string GltfWriter::GetJson() const
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    return Json::writeString(builder, root) + '\n';
}

} // namespace vendrill

namespace quillet {
namespace {

/// Gives every vertex one texture point: each further point a vertex takes gets a copy of the vertex.
void splitSeams(std::vector<float>& vertices, vendrill::Faces& faces, const std::vector<float>& uv)
{
    // The original count is kept for the range check. Copies are added behind the originals, so
    // existing vertices keep their indices.
    const size_t verticesCount = vertices.size() / 3;
    // For each original vertex, the texture points met so far and the vertex that carries each of
    // them.
    std::vector<std::vector<std::pair<std::pair<float, float>, size_t>>> copies(verticesCount);
    for (size_t face = 0; face < faces.size(); ++face) {
        CHECK(faces[face].size() == 3);
        for (size_t corner = 0; corner < 3; ++corner) {
            // A reference into faces, so assigning to it below redirects this corner to the right
            // copy.
            size_t& vertex = faces[face][corner];
            CHECK_LT(vertex, verticesCount) << "Face " << face << " names a missing vertex";
            const std::pair<float, float> point(uv[6 * face + 2 * corner], uv[6 * face + 2 * corner + 1]);
            auto& known = copies[vertex];
            auto found =
                std::find_if(known.begin(), known.end(), [&](const auto& entry) { return entry.first == point; });
            if (found != known.end()) {
                vertex = found->second;
                continue;
            }
            // The first point stays on the original vertex. With 10 vertices, a second point on
            // vertex 7 creates vertex 10, and later corners with that same point reuse it.
            size_t copy = vertex;
            if (!known.empty()) {
                copy = vertices.size() / 3;
                // The braces copy the three values before the insert starts, so it doesn't matter
                // that the vector may reallocate while growing.
                vertices.insert(vertices.end(),
                                {vertices[3 * vertex], vertices[3 * vertex + 1], vertices[3 * vertex + 2]});
            }
            known.emplace_back(point, copy);
            vertex = copy;
        }
    }
}

// Takes vertices and faces by value because splitSeams changes both. Returns false with nothing
// written when encryption is asked for.
bool writeGltf(const std::string& path, std::vector<float> vertices, vendrill::Faces faces,
               const std::vector<float>& uv, const cv::Mat* texture, bool encrypt)
{
    if (encrypt) {
        LOG(ERROR) << "Encription isn't implemented for GLTF: " << path << " is not written";
        return false;
    }
    // This must come before AddModel, which keeps a single texture point per vertex.
    splitSeams(vertices, faces, uv);
    vendrill::GltfWriter writer;
    const std::int32_t mesh = writer.AddModel(&vertices, &faces, &uv);
    if (texture)
        writer.AddTexture(mesh, *texture);
    // glTF resolves relative URIs from the folder of the JSON file, so the buffer goes into that
    // folder. No animations are added here, so their file name can stay empty.
    writer.WriteToFile(path, pathJoin(vendrill::getParentDirectory(path), "buffer.bin"), "");
    return true;
}

} // namespace

// Flattens the points and texture corners and hands them to writeGltf. Missing input is logged and
// gives false, while inconsistent sizes fail a check. A null texture is allowed and leaves the
// mesh without a material.
bool saveModelToGLTF(const std::string& path, const std::vector<cv::Point3f>* vertices, const vendrill::Faces* faces,
                     const vendrill::UvMapping* uvMapping, const std::string&, const cv::Mat* texture,
                     const std::vector<std::string>*, PhysicalUnits, bool encrypt)
{
    if (!vertices || !faces || !uvMapping) {
        LOG(ERROR) << "Unable to save model in GLTF. Some data is undefined!";
        return false;
    }
    CHECK_EQ(uvMapping->size(), faces->size());
    std::vector<float> flat, uv(6 * faces->size());
    for (const cv::Point3f& vertex : *vertices)
        flat.insert(flat.end(), {vertex.x, vertex.y, vertex.z});
    for (size_t face = 0; face < faces->size(); ++face) {
        // Stricter than AddModel, which logs a face with a wrong number of texture points and
        // carries on.
        CHECK_EQ((*uvMapping)[face].size(), 3u) << "glTF faces are triangles";
        for (size_t corner = 0; corner < 3; ++corner) {
            uv[6 * face + 2 * corner] = static_cast<float>((*uvMapping)[face][corner].x);
            uv[6 * face + 2 * corner + 1] = static_cast<float>((*uvMapping)[face][corner].y);
        }
    }
    return writeGltf(path, std::move(flat), *faces, uv, texture, encrypt);
}

bool saveFloatModelToGLTF(const std::string& path, const std::vector<float>* vertices, const vendrill::Faces* faces,
                          const std::vector<float>* uvMapping, const std::string&, const cv::Mat* texture,
                          const std::vector<std::string>*, PhysicalUnits, bool encrypt)
{
    if (!vertices || !faces || !uvMapping) {
        LOG(ERROR) << "Unable to save model in GLTF. Some data is undefined!";
        return false;
    }
    // splitSeams reads six values per face without checking, so the size has to be verified before
    // the call.
    CHECK_EQ(uvMapping->size(), 6 * faces->size()) << "Six texture values per face";
    return writeGltf(path, *vertices, *faces, *uvMapping, texture, encrypt);
}

} // namespace quillet
