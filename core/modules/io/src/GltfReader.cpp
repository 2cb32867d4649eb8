/*
 * Loads a glTF JSON document with its buffers and images into tables whose positions serve as the
 * document's own indices, then extracts geometry, bones, animations and nodes from them. Both
 * constructors lead to init, which fills the tables in order of dependence, and external bytes
 * come from the document's folder or from named streams. Accessors are only recorded at first:
 * GetDataPointer checks one each time its data is wanted, and the Read methods go through it.
 * GetMesh joins all meshes into one vertex list and fills just the outputs asked for. Malformed
 * content ends in refuse, which throws.
 */
#include "io/GltfReader.h"

#include "Common.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/SafePath.h"
#include "base/Strings.h"
#include "base/WholeFile.h"

#include <json/reader.h>
#include <json/writer.h>
#include <opencv2/imgcodecs.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vendrill {
namespace {

namespace names = GltfNodeNames;

// The problem text continues a sentence that starts with "glTF file", so callers begin it with a
// verb. Being noreturn, it can end a branch of a function that must return a value.
[[noreturn]] void refuse(const std::string& problem)
{
    throw std::runtime_error("glTF file " + problem);
}

std::string styled(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    return Json::writeString(builder, value);
}

/// The member as a 32-bit integer, `fallback` when absent; anything but an integer is refused.
std::int32_t intOf(const Json::Value& object, const char* key, std::int32_t fallback)
{
    // A container that is not an object counts as lacking the member, so a primitive without
    // attributes gives -1 for each of them. The test also keeps isMember away from arrays and
    // scalars, on which jsoncpp raises an error.
    if (!object.isObject() || !object.isMember(key))
        return fallback;
    const Json::Value& value = object[key];
    // jsoncpp counts a real with no fraction as an integer, so 3.0 passes as 3 while 3.5 is
    // refused.
    if (!value.isInt())
        refuse(std::string("has \"") + key + "\" that is not a 32-bit integer: " + styled(value));
    return value.asInt();
}

std::string textOf(const Json::Value& object, const char* key)
{
    // Absent and empty texts look the same to callers; ParseTextures relies on this to recognise
    // an image without a uri.
    if (!object.isObject() || !object.isMember(key))
        return {};
    if (!object[key].isString())
        refuse(std::string("has \"") + key + "\" that is not a text");
    return object[key].asString();
}

std::vector<float> floatsOf(const Json::Value& object, const char* key, size_t count)
{
    // An absent member gives an empty vector, which later code reads as "keep the default". The
    // caller must already know that the value is an object, as ParseNodes does.
    if (!object.isMember(key))
        return {};
    const Json::Value& array = object[key];
    if (!array.isArray() || array.size() < count)
        refuse(std::string("has \"") + key + "\" with fewer than " + std::to_string(count) + " numbers");
    std::vector<float> values;
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        // A value that is no number becomes NaN, and NaN fails every comparison. The negated test
        // below therefore catches it together with infinities and numbers too large for a float,
        // such as 1e39. Numbers beyond count are ignored.
        const double value = array[i].isNumeric() ? array[i].asDouble() : std::nan("");
        if (!(std::abs(value) <= double(std::numeric_limits<float>::max())))
            refuse(std::string("has \"") + key + "\" holding something that is not a float");
        values.push_back(static_cast<float>(value));
    }
    return values;
}

std::vector<int> intsOf(const Json::Value& object, const char* key)
{
    std::vector<int> values;
    if (!object.isMember(key))
        return values;
    const Json::Value& array = object[key];
    if (!array.isArray())
        refuse(std::string("has \"") + key + "\" that is not an array");
    for (const Json::Value& value : array) {
        if (!value.isInt())
            refuse(std::string("has \"") + key + "\" holding something that is not an integer");
        values.push_back(value.asInt());
    }
    return values;
}

/// The section's array, or null (after the message) when it is none.
const Json::Value* sectionOf(const Json::Value& root, const char* key, const char* refusal)
{
    // Reading through a const reference yields a null value for a missing key and adds nothing to
    // root. The returned pointer refers into root, so root must not change while it is in use.
    const Json::Value& section = root[key];
    if (section.isArray())
        return &section;
    if (refusal)
        LOG(ERROR) << refusal << styled(section);
    return nullptr;
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // This also covers '='. decodeDataUri removes padding from the end beforehand, so one in the
    // middle of the text is refused.
    return -1;
}

/// The bytes of a "data:...;base64," URI, strictly decoded.
std::string decodeDataUri(const std::string& uri)
{
    const size_t comma = uri.find(',');
    if (comma == std::string::npos || !endsWith(uri.substr(0, comma), ";base64"))
        refuse("has a data URI that is not base64");
    std::string text = uri.substr(comma + 1);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    // The difference in length is the number of '=' removed, and base64 uses at most two. One
    // character left over from the groups of four holds 6 bits, too few for a byte. Padding may be
    // absent altogether.
    if (uri.size() - comma - 1 - text.size() > 2 || text.size() % 4 == 1)
        refuse("has a data URI with broken padding");
    std::string bytes;
    bytes.reserve(text.size() * 3 / 4);
    unsigned bits = 0;
    int held = 0;
    for (const char c : text) {
        const int value = base64Value(c);
        if (value < 0)
            refuse("has a data URI with a character outside base64");
        // held counts the low bits not yet written out, and older bits simply shift off the top.
        // For "TWE=", T makes held 6, W makes it 12 and releases 'M' leaving 4, and E makes it 10
        // and releases 'a'. The last 2 bits are dropped.
        bits = (bits << 6) | unsigned(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes += char((bits >> held) & 0xff);
        }
    }
    return bytes;
}

bool isDataUri(const std::string& uri)
{
    return startsWith(uri, "data:");
}

// File names taken from the document for buffers and images pass through here before they are
// opened, so a new kind of external file should do the same.
std::string fileBelow(const std::string& directory, const std::string& uri, const char* what)
{
    if (!isSafeRelativePath(uri))
        refuse(std::string("has the ") + what + " uri \"" + uri + "\" that leaves its folder");
    return pathJoin(directory, uri);
}

constexpr size_t componentSize(std::int32_t componentType)
{
    switch (componentType) {
    case BYTE:
    case UNSIGNED_BYTE: return 1;
    case SHORT:
    case UNSIGNED_SHORT: return 2;
    case UNSIGNED_INT:
    case FLOAT: return 4;
    // Zero marks an unknown type; ReadFaces and GetDataPointer both test for it before using the
    // size.
    default: return 0;
    }
}

size_t componentsOf(const std::string& type)
{
    static const std::map<std::string, size_t> counts = {
        {GLTFType::SCALAR, 1}, {GLTFType::VEC2, 2}, {GLTFType::VEC3, 3}, {GLTFType::VEC4, 4},
        {GLTFType::MAT2, 4},   {GLTFType::MAT3, 9}, {GLTFType::MAT4, 16}};
    const auto found = counts.find(type);
    return found == counts.end() ? 0 : found->second;
}

// The sign is tested before the cast, so the -1 that stands for an absent reference is refused
// like any index past the end. Some callers want only the check and drop the result.
template <typename T>
const T& at(const std::vector<T>& list, std::int32_t index, const char* what)
{
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        refuse(std::string("names ") + what + ' ' + std::to_string(index) + " of " + std::to_string(list.size()));
    return list[size_t(index)];
}

/// 16 floats of a column-major glTF matrix as a row-major 4 x 4 rigid transform.
PoseRT poseOfColumns(const float* values)
{
    cv::Mat matrix(4, 4, CV_64F);
    // Four consecutive values fill one column: value 12 lands in row 0, column 3, the x
    // translation.
    for (int i = 0; i < 16; ++i)
        matrix.at<double>(i % 4, i / 4) = values[i];
    PoseRT pose;
    pose.setProjectiveMatrix(matrix);
    return pose;
}

} // namespace

float GltfData::floatAt(size_t index, size_t component) const
{
    float value;
    // The bytes may start at an address not aligned for a float, so they are copied and not read
    // through a cast pointer. Nothing is bounds-checked here: index must be below count and
    // component within the element type that was requested.
    std::memcpy(&value, element(index) + component * sizeof(float), sizeof value);
    return value;
}

void ReadBuffer(const std::string& directory, GltfBuffer& buffer)
{
    // A data URI carries its own bytes, so directory matters only for file names. The buffer's
    // size is that of the bytes obtained, and ParseBufferViews measures views against it.
    std::string bytes = isDataUri(buffer.uri) ? decodeDataUri(buffer.uri) : [&] {
        const std::string path = fileBelow(directory, buffer.uri, "buffer");
        std::optional<std::string> read = tryReadFile(path);
        CHECK(read.has_value()) << path;
        return std::move(*read);
    }();
    buffer.data.assign(bytes.begin(), bytes.end());
}

GltfReader::GltfReader(const std::string& path) : folder(getParentDirectory(path))
{
    const std::optional<std::string> text = tryReadFile(path);
    if (!text) {
        // A file that cannot be read does not throw: the constructor finishes with empty tables
        // and without setting good_. Malformed content does throw, with the path put in front of
        // the message below.
        LOG(ERROR) << "Can't open gltf file!";
        return;
    }
    std::istringstream stream(*text);
    try {
        init(stream);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

// The streams are borrowed and never deleted here. They are read only during construction, since
// buffers and images are both loaded by init. The folder goes unused in this mode.
GltfReader::GltfReader(const std::string& name, std::map<std::string, std::istream*>& streams)
    : namesStreams(streams), namedStreamsMode_(true)
{
    const auto it = namesStreams.find(name);
    CHECK(it != namesStreams.end());
    CHECK(it->second != nullptr);
    init(*it->second);
}

GltfReader::~GltfReader() = default;

void GltfReader::init(std::istream& stream)
{
    CHECK(stream.good());
    const std::string text = io_detail::readWholeStream(stream, "glTF stream");
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    // The parser recurses into nested values, so the limit makes it stop with an exception on deep
    // nesting before the call stack runs out.
    builder["stackLimit"] = 200;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
        LOG(ERROR) << "Could not parse gltf file!";
        refuse("is not a JSON object: " + errors);
    }
    // Views are checked against the buffers, meshes take their skin from the nodes, and skins are
    // checked against both nodes and meshes, so these steps cannot change places freely. good_ is
    // set last and thus means that all steps finished.
    ReadBuffers();
    ParseBufferViews();
    ParseAccessors();
    ParseNodes();
    ParseMeshes();
    ParseSkins();
    ParseAnimations();
    ParseTextures();
    good_ = true;
}

std::string GltfReader::readNamed(const std::string& uri, const char* what)
{
    const auto it = namesStreams.find(uri);
    if (it == namesStreams.end() || !it->second)
        refuse(std::string("names the ") + what + " \"" + uri + "\" that is not among its streams");
    // The stream may already have been read to its end, for example when two images share a uri.
    // The error state must be cleared first, as seekg does nothing on a failed stream.
    it->second->clear();
    it->second->seekg(0);
    return io_detail::readWholeStream(*it->second, uri);
}

void GltfReader::ReadBuffers()
{
    const Json::Value* section = sectionOf(root, names::buffers, "Unable to parse buffers: ");
    if (!section)
        return;
    for (const Json::Value& entry : *section) {
        GltfBuffer buffer;
        buffer.uri = textOf(entry, names::uri);
        if (namedStreamsMode_ && !isDataUri(buffer.uri)) {
            const std::string bytes = readNamed(buffer.uri, "buffer");
            buffer.data.assign(bytes.begin(), bytes.end());
        } else {
            ReadBuffer(folder, buffer);
        }
        // One entry is added per section element, so positions here match the buffer numbers used
        // by the views.
        buffers.push_back(std::move(buffer.data));
    }
}

void GltfReader::ParseBufferViews()
{
    const Json::Value* section = sectionOf(root, names::bufferViews, "Unable to parse bufferViews: ");
    if (!section)
        return;
    for (const Json::Value& entry : *section) {
        GltfBufferView view{intOf(entry, names::buffer, -1), intOf(entry, names::byteOffset, 0),
                            intOf(entry, names::byteLength, 0), intOf(entry, names::byteStride, 0),
                            intOf(entry, names::target, 0)};
        const std::vector<char>& buffer = at(buffers, view.buffer, "buffer");
        // Negative values are ruled out before the casts, and the sum is formed in size_t, where
        // two 32-bit values cannot overflow. An offset of 8 with a length of 96 needs a buffer of
        // at least 104 bytes.
        if (view.byteOffset < 0 || view.byteLength < 0 ||
            size_t(view.byteOffset) + size_t(view.byteLength) > buffer.size())
            refuse("has a buffer view outside its " + std::to_string(buffer.size()) + "-byte buffer");
        // glTF allows strides up to 252 bytes. Zero stands for an absent stride, which
        // GetDataPointer takes as tightly packed.
        if (view.byteStride < 0 || view.byteStride > 252)
            refuse("has a buffer view stride of " + std::to_string(view.byteStride));
        bufferViews.push_back(view);
    }
}

void GltfReader::ParseAccessors()
{
    const Json::Value* section = sectionOf(root, names::accessors, "Unable to parse acessors: ");
    if (!section)
        return;
    // Nothing is checked against the views yet, so a bad accessor that is never read does not stop
    // the load.
    for (const Json::Value& entry : *section)
        accessors.push_back({intOf(entry, names::bufferView, -1), intOf(entry, names::byteOffset, 0),
                             intOf(entry, names::componentType, 0), intOf(entry, names::count, 0),
                             textOf(entry, names::type)});
}

void GltfReader::ParseNodes()
{
    const Json::Value* section = sectionOf(root, names::nodes, "Unable to parse nodes: ");
    if (!section)
        return;
    for (const Json::Value& entry : *section) {
        // floatsOf and intsOf call isMember without looking at the kind of value, so that has to
        // be settled here.
        if (!entry.isObject())
            refuse("has a node that is not an object");
        GltfNode node;
        node.name = textOf(entry, names::name);
        node.mesh = intOf(entry, names::mesh, -1);
        node.skin = intOf(entry, names::skin, -1);
        node.translation = floatsOf(entry, names::translation, 3);
        node.rotation = floatsOf(entry, names::rotation, 4);
        node.scale = floatsOf(entry, names::scale, 3);
        node.matrix = floatsOf(entry, names::matrix, 16);
        node.children = intsOf(entry, names::children);
        nodes.push_back(std::move(node));
    }
    // The nodes must form trees: each child in range, with one parent, and no node its own ancestor.
    for (size_t i = 0; i < nodes.size(); ++i)
        for (const int child : nodes[i].children) {
            at(nodes, child, "the child node");
            // A parent already set means that another node, or an earlier entry in the same list,
            // has claimed this child. The parent links written here are what the bone code later
            // follows upwards.
            if (nodes[size_t(child)].parent != -1 || size_t(child) == i)
                refuse("has node " + std::to_string(child) + " with more than one parent");
            nodes[size_t(child)].parent = std::int32_t(i);
        }
    // Single parents alone do not exclude loops: nodes 0 and 1 may each list the other. In a tree
    // of n nodes a walk up takes at most n - 1 steps, so with 2 nodes the third step proves a
    // cycle.
    for (size_t i = 0; i < nodes.size(); ++i) {
        size_t steps = 0;
        for (std::int32_t up = nodes[i].parent; up >= 0; up = nodes[size_t(up)].parent)
            if (++steps > nodes.size())
                refuse("has a cycle through node " + std::to_string(i));
    }
}

void GltfReader::ParseMeshes()
{
    const Json::Value* section = sectionOf(root, names::meshes, "Unable to parse meshes: ");
    if (!section)
        return;
    for (const Json::Value& entry : *section) {
        const Json::Value& primitives = entry[names::primitives];
        if (!primitives.isArray() || primitives.empty()) {
            LOG(ERROR) << "Unable to parse primitives: " << styled(primitives);
            refuse("has a mesh without primitives");
        }
        if (primitives.size() > 1)
            LOG(WARNING) << "Mesh contains several primitives. The first will be used";
        const Json::Value& primitive = primitives[0];
        const Json::Value& attributes = primitive[names::attributes];
        GltfMesh mesh;
        // Absent accessors stay -1 and are refused only when GetMesh needs them, so a mesh without
        // indices still yields its vertices.
        mesh.indices = intOf(primitive, names::indices, -1);
        mesh.positions = intOf(attributes, names::POSITION, -1);
        mesh.texcoords = intOf(attributes, names::TEXCOORD_0, -1);
        mesh.jointsAccessor = intOf(attributes, names::JOINTS_0, -1);
        mesh.weightsAccessor = intOf(attributes, names::WEIGHTS_0, -1);
        const Json::Value& targets = primitive["targets"];
        if (!targets.isNull() && !targets.isArray())
            refuse("has morph targets that are not an array");
        // A null value iterates zero times, so a primitive without targets needs no special case.
        for (const Json::Value& target : targets)
            mesh.targets.push_back(intOf(target, names::POSITION, -1));
        meshes.push_back(std::move(mesh));
    }
    // glTF attaches the skin to the node, but GetMesh works mesh by mesh, so the number is copied
    // over. When several nodes share a mesh, the last one in node order decides.
    for (const GltfNode& node : nodes)
        if (node.mesh >= 0) {
            at(meshes, node.mesh, "mesh");
            meshes[size_t(node.mesh)].skin = node.skin;
        }
}

void GltfReader::ParseSkins()
{
    const Json::Value* section = sectionOf(root, names::skins, "Unable to parse skins: ");
    if (!section)
        return;
    for (const Json::Value& entry : *section) {
        GltfSkin skin{intOf(entry, names::inverseBindMatrices, -1), intOf(entry, names::skeleton, -1),
                      intsOf(entry, names::joints)};
        // readNodes later indexes its node list with these joints and has no check of its own.
        for (const int joint : skin.joints)
            at(nodes, joint, "the joint node");
        skins.push_back(std::move(skin));
    }
    // The skin numbers were copied from the nodes before this table was filled, so only now can
    // they be compared with it.
    for (const GltfMesh& mesh : meshes)
        if (mesh.skin >= 0)
            at(skins, mesh.skin, "skin");
}

void GltfReader::ParseAnimations()
{
    // Passing no message makes the section optional: a document without animations loads silently.
    // Images are treated the same way.
    const Json::Value* section = sectionOf(root, names::animations, nullptr);
    if (!section)
        return;
    for (const Json::Value& entry : *section) {
        GltfAnimation animation;
        animation.name = textOf(entry, names::name);
        const Json::Value& samplers = entry[names::samplers];
        const Json::Value& channels = entry[names::channels];
        if (!channels.isNull() && !channels.isArray())
            refuse("has animation channels that are not an array");
        for (const Json::Value& channel : channels) {
            const std::int32_t samplerIndex = intOf(channel, names::sampler, 0);
            // The order matters: size has meaning only for an array, and the sign must be known
            // before the index is cast to unsigned.
            if (!samplers.isArray() || samplerIndex < 0 || Json::ArrayIndex(samplerIndex) >= samplers.size())
                refuse("has a channel naming the missing sampler " + std::to_string(samplerIndex));
            const Json::Value& sampler = samplers[samplerIndex];
            const Json::Value& target = channel[names::target];
            // The sampler's accessors are copied into the target, so reading an animation later
            // needs no sampler table.
            GltfAnimationTarget result{intOf(target, names::node, 0), textOf(target, names::path),
                                       intOf(sampler, names::input, 0), intOf(sampler, names::output, 0),
                                       textOf(sampler, names::interpolation)};
            animation.targets.push_back(std::move(result));
        }
        animations.push_back(std::move(animation));
    }
}

void GltfReader::ParseTextures()
{
    const Json::Value* section = sectionOf(root, names::images, nullptr);
    if (!section)
        return;
    for (const Json::Value& entry : *section) {
        CHECK(entry.isObject());
        const std::string name = textOf(entry, names::name), uri = textOf(entry, names::uri);
        cv::Mat image;
        auto decode = [&image](const std::string& bytes) {
            // The cv::Mat header only wraps the bytes, so they must outlive the call, and the
            // const_cast is there because its constructor takes a non-const pointer.
            // IMREAD_UNCHANGED keeps an alpha channel and the stored bit depth.
            if (!bytes.empty())
                image = cv::imdecode(cv::Mat(1, int(bytes.size()), CV_8U, const_cast<char*>(bytes.data())),
                                     cv::IMREAD_UNCHANGED);
        };
        // An image without a uri still gets an entry with an empty picture, which keeps the
        // positions in step with the document.
        if (uri.empty())
            ;
        else if (isDataUri(uri))
            decode(decodeDataUri(uri));
        else if (namedStreamsMode_)
            decode(readNamed(uri, "image"));
        else
            image = cv::imread(fileBelow(folder, uri, "image"), cv::IMREAD_UNCHANGED);
        textures.emplace_back(name, image);
    }
}

const GltfAccessor& GltfReader::accessorAt(std::int32_t accessorIndex) const
{
    return at(accessors, accessorIndex, "accessor");
}

// Turns an accessor number into a start pointer, stride and count after checking that the elements
// lie inside their view. Types must match exactly, as nothing is converted. The pointer leads into
// buffers and is valid only as long as they are.
GltfData GltfReader::GetDataPointer(std::int32_t accessorIndex, std::int32_t componentType, const char* type) const
{
    const GltfAccessor& accessor = accessorAt(accessorIndex);
    if (accessor.componentType != componentType) {
        LOG(ERROR) << "Invalid component type: " << accessor.componentType << ". Expected: " << componentType;
        refuse("has accessor " + std::to_string(accessorIndex) + " of the component type " +
               std::to_string(accessor.componentType));
    }
    if (accessor.type != type) {
        LOG(ERROR) << "Invalid data type: " << accessor.type << ". Expected: " << type;
        refuse("has accessor " + std::to_string(accessorIndex) + " of the type " + accessor.type);
    }
    const size_t elementSize = componentSize(componentType) * componentsOf(accessor.type);
    if (elementSize == 0)
        refuse("has accessor " + std::to_string(accessorIndex) + " of an unknown layout");
    const GltfBufferView& view = at(bufferViews, accessor.bufferView, "buffer view");
    const size_t stride = view.byteStride > 0 ? size_t(view.byteStride) : elementSize;
    if (stride < elementSize)
        refuse("has accessor " + std::to_string(accessorIndex) + " whose elements overlap in their view");
    if (accessor.count < 0 || accessor.byteOffset < 0)
        refuse("has accessor " + std::to_string(accessorIndex) + " with a negative count or offset");
    const size_t count = size_t(accessor.count);
    // The last element needs its own size but not a full stride. With offset 4, stride 16, count 3
    // and 12-byte elements the end is 4 + 2 * 16 + 12 = 48, so a 48-byte view is enough. A count
    // of 0 skips the test because count - 1 would wrap around.
    if (count > 0 && size_t(accessor.byteOffset) + (count - 1) * stride + elementSize > size_t(view.byteLength))
        refuse("has accessor " + std::to_string(accessorIndex) + " running past the end of its view");
    const std::vector<char>& buffer = buffers[size_t(view.buffer)];
    return {buffer.data() + view.byteOffset + accessor.byteOffset, stride, count};
}

void GltfReader::ReadFaces(std::int32_t accessorIndex, Faces& faces, size_t offset, size_t verticesCount) const
{
    const GltfAccessor& accessor = accessorAt(accessorIndex);
    // FLOAT has a valid size, so it must be excluded by name; the size test only catches unknown
    // types.
    if (accessor.componentType == FLOAT || componentSize(accessor.componentType) == 0) {
        LOG(ERROR) << "Unsupported component type: " << accessor.componentType;
        refuse("has face indices of the component type " + std::to_string(accessor.componentType));
    }
    const GltfData data = GetDataPointer(accessorIndex, accessor.componentType, GLTFType::SCALAR);
    // The division drops one or two trailing indices: 8 indices give 2 faces.
    for (size_t f = 0; f < data.count / 3; ++f) {
        std::vector<size_t>& face = faces.emplace_back(3);
        for (size_t corner = 0; corner < 3; ++corner) {
            // Indices are local to the mesh and are compared with its own vertex count before
            // being shifted. With offset 100, index 5 becomes 105 in the joined list.
            const std::int64_t index = GetValByIndex(data.element(3 * f + corner), 0, accessor.componentType);
            if (index < 0 || size_t(index) >= verticesCount)
                refuse("has the face index " + std::to_string(index) + " outside its mesh's " +
                       std::to_string(verticesCount) + " vertices");
            face[corner] = size_t(index) + offset;
        }
    }
}

size_t GltfReader::ReadVertices(std::int32_t accessorIndex, std::vector<float>& list) const
{
    const GltfData data = GetDataPointer(accessorIndex, FLOAT, GLTFType::VEC3);
    // Appends to the list, three floats per vertex, but returns the number of vertices. GetMesh
    // relies on appending to join meshes and to collect blendshapes.
    for (size_t i = 0; i < data.count; ++i)
        list.insert(list.end(), {data.floatAt(i, 0), data.floatAt(i, 1), data.floatAt(i, 2)});
    return data.count;
}

size_t GltfReader::ReadVerticesUv(std::int32_t accessorIndex, std::vector<float>& list) const
{
    // A mesh without texture coordinates carries -1 here and is refused by the accessor lookup.
    const GltfData data = GetDataPointer(accessorIndex, FLOAT, GLTFType::VEC2);
    for (size_t i = 0; i < data.count; ++i)
        list.insert(list.end(), {data.floatAt(i, 0), data.floatAt(i, 1)});
    return data.count;
}

// A null pointer means that the output is not wanted. Pass empty containers: vertices, faces and
// uv are appended to, while the face offset starts at 0 and so counts only vertices read by this
// call.
void GltfReader::GetMesh(std::vector<float>* vertices, Faces* faces, std::vector<float>* uv, cv::Mat* texture,
                         std::vector<std::vector<float>>* blendshapes, BonesData* bonesData,
                         std::vector<BoneAnimation>* boneAnimations, std::vector<Node>* nodesData,
                         std::vector<Animation>* animationsData)
{
    std::vector<float> localVertices, verticesUv;
    Faces localFaces;
    BonesData localBones;
    // Local lists stand in for outputs the caller left out but other steps need: uv is built from
    // the faces, and bone animations start from the bones.
    std::vector<float>& allVertices = vertices ? *vertices : localVertices;
    Faces& allFaces = faces ? *faces : localFaces;
    BonesData* bones = bonesData ? bonesData : boneAnimations ? &localBones : nullptr;

    size_t offset = 0;
    for (const GltfMesh& mesh : meshes) {
        const GltfAccessor& positions = accessorAt(mesh.positions);
        // ReadFaces runs before the positions accessor is fully checked, so a negative count is
        // cut to 0 here and does not turn into a huge limit.
        const size_t verticesCount = size_t(std::max(positions.count, 0));
        if (faces || uv) {
            if (mesh.indices < 0)
                refuse("has a mesh without indices");
            ReadFaces(mesh.indices, allFaces, offset, verticesCount);
        }
        const size_t n = ReadVertices(mesh.positions, allVertices);
        if (uv) {
            const size_t uvCount = ReadVerticesUv(mesh.texcoords, verticesUv);
            // Each vertex needs its own texture coordinate, because the uv step below looks both
            // up with the same index.
            CHECK_EQ(uvCount, n);
        }
        if (blendshapes) {
            blendshapes->resize(mesh.targets.size());
            for (size_t k = 0; k < mesh.targets.size(); ++k) {
                // A target's floats pair one for one with the mesh's positions, hence the equal
                // counts demanded next.
                const size_t verticesInBlendshape = ReadVertices(mesh.targets[k], (*blendshapes)[k]);
                CHECK_EQ(verticesInBlendshape, n);
            }
        }
        if (bones && mesh.skin >= 0) {
            ReadBones(mesh, *bones);
            // The links name joints by position in the skin's list, which is stored right after so
            // that a caller can turn them into node numbers.
            ReadJointsAndWeights(mesh, n, bones->links);
            bones->joints = skins[size_t(mesh.skin)].joints;
        }
        offset += n;
    }
    const size_t totalVertices = offset;

    if (uv) {
        CHECK_EQ(verticesUv.size(), totalVertices * 2);
        // The output holds one pair per face corner, not per vertex: face {0, 2, 1} adds the pairs
        // of vertices 0, 2 and 1, and two triangles give 12 floats. ReadFaces has already limited
        // the indices to existing vertices.
        for (const std::vector<size_t>& face : allFaces)
            for (const size_t vertex : face)
                uv->insert(uv->end(), {verticesUv[2 * vertex], verticesUv[2 * vertex + 1]});
    }
    // This waits until the mesh loop has gathered the bones of all skins. The bones pointer cannot
    // be null here, since asking for boneAnimations made it point at localBones at least.
    if (boneAnimations && !animations.empty())
        for (size_t a = 0; a < animations.size(); ++a)
            ReadAnimation(a, bones->bones, boneAnimations->emplace_back());
    if (animationsData && !animations.empty())
        readAnimationRecords(*animationsData, blendshapes);
    if (texture) {
        // Only the first image is returned. Assigning a cv::Mat shares its pixels, so drawing into
        // the result would also change the reader's own picture.
        CHECK_GE(textures.size(), 1u);
        *texture = textures.front().second;
    }
    if (nodesData)
        readNodes(*nodesData, bonesData);
}

GltfData GltfReader::InverseBindMatrices(const GltfSkin& skin) const
{
    // A skin may omit its matrices. The empty result has a null first, which callers test before
    // copying, leaving their default in place.
    if (skin.inverseBindMatrices < 0)
        return {};
    GltfData matrices = GetDataPointer(skin.inverseBindMatrices, FLOAT, GLTFType::MAT4);
    // Matrix i belongs to joint i of the skin, so there must be at least as many; extra ones are
    // ignored.
    if (matrices.count < skin.joints.size())
        refuse("has fewer inverse bind matrices than joints");
    return matrices;
}

void GltfReader::ReadBones(const GltfMesh& mesh, BonesData& bonesData) const
{
    const GltfSkin& skin = skins[size_t(mesh.skin)];
    const GltfData matrices = InverseBindMatrices(skin);
    for (size_t i = 0; i < skin.joints.size(); ++i) {
        const int joint = skin.joints[i];
        bonesData.rootBone = AddNodeAndParentsToBones(joint, -1, bonesData.bones);
        // The matrix is found by position in the skin but the bone by node number, and that bone
        // exists because the call above added it. The 64 bytes are 16 floats copied in file order,
        // column after column, whereas poseOfColumns rearranges them.
        if (matrices.first)
            std::memcpy(bonesData.bones[joint].inverseBindMatrix.ptr<float>(), matrices.element(i), 64);
    }
}

// Adds the node and all its ancestors, linking each parent to the child just visited, and returns
// the root. For joint 5 below node 3 below node 0 it adds 5, then 3 with child 5, then 0 with
// child 3, and returns 0. A childIndex of -1 marks the start of the walk.
int GltfReader::AddNodeAndParentsToBones(int nodeIndex, int childIndex, std::map<int, Bone>& bones) const
{
    // The node lists were checked to form trees, so the walk up ends.
    for (;;) {
        const GltfNode& node = at(nodes, nodeIndex, "node");
        // Joints share ancestors, so a bone may already exist; try_emplace then keeps it and its
        // properties are not copied again.
        auto [entry, added] = bones.try_emplace(nodeIndex);
        Bone& bone = entry->second;
        if (added) {
            bone.name = node.name;
            if (!node.translation.empty())
                std::memcpy(bone.translation.ptr<float>(), node.translation.data(), 12);
            if (!node.rotation.empty())
                std::memcpy(bone.rotation.ptr<float>(), node.rotation.data(), 16);
            if (!node.scale.empty())
                std::memcpy(bone.scale.ptr<float>(), node.scale.data(), 12);
        }
        // Walks from several joints pass through the same parent, and without the search a shared
        // child would be listed once per walk.
        if (childIndex >= 0 && std::find(bone.children.begin(), bone.children.end(), childIndex) == bone.children.end())
            bone.children.push_back(childIndex);
        if (node.parent < 0)
            return nodeIndex;
        childIndex = nodeIndex;
        nodeIndex = node.parent;
    }
}

void GltfReader::ReadJointsAndWeights(const GltfMesh& mesh, size_t verticesCount,
                                      std::vector<std::vector<BoneLink>>& links) const
{
    const GltfData joints = GetDataPointer(mesh.jointsAccessor, UNSIGNED_SHORT, GLTFType::VEC4);
    const GltfData weights = GetDataPointer(mesh.weightsAccessor, FLOAT, GLTFType::VEC4);
    if (joints.count < verticesCount || weights.count < verticesCount)
        refuse("has fewer joint influences than vertices");
    const size_t jointsCount = skins[size_t(mesh.skin)].joints.size();
    for (size_t v = 0; v < verticesCount; ++v) {
        // Each vertex gets four links, including those with zero weight. Weights are stored as
        // read, without normalising them.
        std::vector<BoneLink>& vertexLinks = links.emplace_back(4);
        for (size_t k = 0; k < 4; ++k) {
            std::uint16_t joint;
            std::memcpy(&joint, joints.element(v) + 2 * k, 2);
            // The joint number is a position in the skin's joint list, not a node number, so it is
            // measured against that list.
            if (joint >= jointsCount)
                refuse("has vertex " + std::to_string(v) + " influenced by joint " + std::to_string(joint) + " of " +
                       std::to_string(jointsCount));
            vertexLinks[k] = {joint, weights.floatAt(v, k)};
        }
    }
}

void GltfReader::ReadAnimation(size_t animationIndex, const std::map<int, Bone>& bones, BoneAnimation& result) const
{
    for (const GltfAnimationTarget& target : animations[animationIndex].targets) {
        const auto bone = bones.find(target.node);
        // Channels that move a node outside the skeletons are left out without a message.
        if (bone == bones.end())
            continue;
        if (target.interpolation != names::LINEAR)
            LOG(WARNING) << "Unexpected interpolation type: " << target.interpolation;
        const GltfData times = GetDataPointer(target.input, FLOAT, GLTFType::SCALAR);
        if (times.count == 0)
            refuse("has an animation channel without keys");
        for (size_t k = 0; k < times.count; ++k) {
            auto& bonesAtTime = result[times.floatAt(k, 0)];
            // The first channel to reach a bone at this time copies its rest state, and later
            // channels overwrite their own part. Translation and rotation keys at 0.5 thus share
            // one Bone, whose scale stays at rest. Times must be equal as floats to meet.
            auto [entry, added] = bonesAtTime.try_emplace(target.node, bone->second);
            ReadAnimatedPropertyForBone(k, entry->second, target);
        }
    }
}

void GltfReader::ReadAnimatedPropertyForBone(size_t keyIndex, Bone& bone, const GltfAnimationTarget& target) const
{
    auto copyKey = [&](const char* type, cv::Mat& into, size_t components) {
        const GltfData data = GetDataPointer(target.output, FLOAT, type);
        // Values and keys come from separate accessors, so GetDataPointer cannot notice that one
        // is shorter. components must agree with type, as it sets how many bytes are copied.
        if (keyIndex >= data.count)
            refuse("has fewer animation values than keys");
        std::memcpy(into.ptr<float>(), data.element(keyIndex), components * sizeof(float));
    };
    if (target.path == GltfAnimatedProperty::translation)
        copyKey(GLTFType::VEC3, bone.translation, 3);
    else if (target.path == GltfAnimatedProperty::rotation)
        copyKey(GLTFType::VEC4, bone.rotation, 4);
    else if (target.path == GltfAnimatedProperty::scale)
        copyKey(GLTFType::VEC3, bone.scale, 3);
    else
        LOG(WARNING) << "Unknown animated property: " << target.path;
}

void GltfReader::readAnimationRecords(std::vector<Animation>& animationsData,
                                      const std::vector<std::vector<float>>* blendshapes) const
{
    animationsData.resize(animations.size());
    for (size_t i = 0; i < animations.size(); ++i) {
        Animation& animation = animationsData[i];
        animation.name = animations[i].name;
        animation.nodesAnimation.resize(nodes.size());
        // Maps an input accessor to its place in timeframes, so channels driven by the same
        // accessor share one list of times.
        std::map<std::int32_t, int> listOfInput;
        for (const GltfAnimationTarget& animationTarget : animations[i].targets) {
            CHECK(animationTarget.node < static_cast<std::int32_t>(nodes.size()));
            CHECK(animationTarget.node >= 0);
            NodeAnimation& keys = animation.nodesAnimation[size_t(animationTarget.node)];
            if (!listOfInput.count(animationTarget.input)) {
                const GltfData times = GetDataPointer(animationTarget.input, FLOAT, GLTFType::SCALAR);
                // An empty list would also make the division by frames below a division by zero.
                if (times.count == 0)
                    refuse("has an animation channel without keys");
                std::vector<float>& list = animation.timeframes.emplace_back();
                for (size_t k = 0; k < times.count; ++k)
                    list.push_back(times.floatAt(k, 0));
                listOfInput[animationTarget.input] = int(animation.timeframes.size() - 1);
            }
            keys.timeframeId = listOfInput[animationTarget.input];
            const char* type = animationTarget.path == GltfAnimatedProperty::weights    ? GLTFType::SCALAR
                               : animationTarget.path == GltfAnimatedProperty::rotation ? GLTFType::VEC4
                                                                                        : GLTFType::VEC3;
            const size_t width = componentsOf(type);
            const GltfAccessor& dataAccessor = accessorAt(animationTarget.output);
            const size_t frames = animation.timeframes[size_t(keys.timeframeId)].size();
            // For weights each frame stores one value per blendshape in a row: 30 values over 10
            // frames mean 3 blendshapes. A negative count is taken as 0 in the quotient and then
            // fails the comparison that follows.
            const size_t blendshapesCount = size_t(std::max(dataAccessor.count, 0)) / frames;
            CHECK(size_t(dataAccessor.count) == frames * blendshapesCount);
            const GltfData data = GetDataPointer(animationTarget.output, FLOAT, type);
            if (animationTarget.path == GltfAnimatedProperty::weights) {
                if (blendshapes)
                    CHECK(blendshapes->size() == blendshapesCount);
                keys.blendshapesCoeffs.assign(frames, std::vector<float>(blendshapesCount));
                // With 3 blendshapes, weight 1 of frame 2 is element 2 * 3 + 1 = 7.
                for (size_t f = 0; f < frames; ++f)
                    for (size_t w = 0; w < blendshapesCount; ++w)
                        keys.blendshapesCoeffs[f][w] = data.floatAt(f * blendshapesCount + w, 0);
            } else if (animationTarget.path == GltfAnimatedProperty::rotation) {
                // Quaternions are stored flat, four floats per key in file order, so key k starts
                // at 4 * k.
                keys.quaternions.clear();
                for (size_t k = 0; k < data.count; ++k)
                    for (size_t c = 0; c < width; ++c)
                        keys.quaternions.push_back(data.floatAt(k, c));
            } else if (animationTarget.path != GltfAnimatedProperty::translation &&
                       animationTarget.path != GltfAnimatedProperty::scale) {
                LOG(ERROR) << "Unknown animation type: " << animationTarget.path;
            }
        }
    }
}

void GltfReader::readNodes(std::vector<Node>& nodesData, BonesData* bonesData) const
{
    nodesData.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        const GltfNode& g = nodes[i];
        Node& node = nodesData[i];
        node.name = g.name;
        node.children = g.children;
        node.mesh = g.mesh;
        node.skin = g.skin;
        // The matrix goes first, so a rotation or translation given separately replaces that part
        // of the pose. Scale is kept beside the pose, with 1 on each axis when absent.
        if (g.matrix.size() == 16)
            node.pose = poseOfColumns(g.matrix.data());
        node.scale = g.scale.size() == 3 ? cv::Point3f(g.scale[0], g.scale[1], g.scale[2]) : cv::Point3f(1, 1, 1);
        if (g.rotation.size() == 4)
            node.pose.setQuaternion(g.rotation[0], g.rotation[1], g.rotation[2], g.rotation[3]);
        if (g.translation.size() == 3)
            node.pose.setTvec(g.translation[0], g.translation[1], g.translation[2]);
    }
    for (const GltfMesh& mesh : meshes) {
        if (mesh.skin < 0)
            continue;
        const GltfSkin& skin = skins[size_t(mesh.skin)];
        const GltfData matrices = InverseBindMatrices(skin);
        for (size_t k = 0; k < skin.joints.size(); ++k) {
            const size_t nodeIdx = size_t(skin.joints[k]);
            // A node has room for a single inverseBindPose, so it may be taken as a joint only
            // once over all skinned meshes.
            CHECK(!nodesData[nodeIdx].isJoint);
            nodesData[nodeIdx].isJoint = true;
            if (matrices.first) {
                float values[16];
                // Copying into a local array gives poseOfColumns properly aligned floats, which
                // the raw buffer bytes need not be.
                std::memcpy(values, matrices.element(k), sizeof values);
                nodesData[nodeIdx].inverseBindPose = poseOfColumns(values);
            }
        }
        if (bonesData)
            bonesData->joints = skin.joints;
    }
}

} // namespace vendrill
