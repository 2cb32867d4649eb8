/*
 * Loads a body from its package folder and converts it from body units about the package's origin
 * to metres about a point inside the skull. The constructor reads the mesh and the list of morph
 * targets; offsets stay on disk until morphTarget asks for one target. The order of construction
 * matters, since the skull origin is found through the object's own material names and faces.
 * Malformed input ends in a runtime_error, and indices are range-checked while reading, so later
 * code uses them without testing.
 */
#include "resources/OpenBody.h"
#include "resources/ResourceFolder.h"

#include "base/WholeFile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>

namespace vendrill::resources {
namespace {

/// The body is modelled in decimetres.
constexpr float metresPerBodyUnit = 0.1f;
/// Targets store offsets as integers in thousandths of a body unit.
constexpr float bodyUnitsPerTargetStep = 0.001f;
// One type, four vertices, one material and four texture coordinates make up the ten.
constexpr int valuesPerFace = 10;
/// Face type of a quad with a material and a texture coordinate per corner; the only type the body uses.
constexpr int quadWithMaterialAndUvs = 11;
/// Half the height of the band around the eyes in which the skull's depth is measured, in body units.
constexpr float skullBandHalfHeight = 0.05f;

const char* targetPrefix = "data/targets/";
const char* targetSuffix = ".target";

[[noreturn]] void malformed(const std::string& path, const std::string& what)
{
    throw std::runtime_error(path + ": " + what);
}

// The result refers into the parent, so the parent has to outlive it. Passing a temporary document
// would leave the reference dangling.
const Json::Value& member(const Json::Value& parent, const char* name, Json::ValueType type, const std::string& path)
{
    if (!parent.isObject() || !parent.isMember(name) || parent[name].type() != type)
        malformed(path, std::string("no ") + name + " of the expected kind");
    return parent[name];
}

/// The short name of a target key, or an empty string for a key that is not a target file.
std::string shortTargetName(const std::string& key)
{
    const std::string prefix = targetPrefix, suffix = targetSuffix;
    // The key must be longer than prefix and suffix together, 13 + 7 = 20 characters, so that a
    // bare "data/targets/.target" counts as no target. "data/targets/nose/wide.target" becomes
    // "nose/wide".
    if (key.size() <= prefix.size() + suffix.size() || key.compare(0, prefix.size(), prefix) != 0 ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    return key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
}

/// The mesh's points, in body units.
std::vector<cv::Point3f> readPoints(const Json::Value& mesh, const std::string& meshPath)
{
    const Json::Value& coordinates = member(mesh, "vertices", Json::arrayValue, meshPath);
    if (coordinates.size() == 0 || coordinates.size() % 3 != 0)
        malformed(meshPath, "the vertex list is not a list of points");
    std::vector<cv::Point3f> body(coordinates.size() / 3);
    // The flat list runs x, y, z point by point: entry 7 is the y of point 2, as 7 / 3 = 2 and 7 %
    // 3 = 1.
    for (Json::ArrayIndex i = 0; i < coordinates.size(); ++i) {
        if (!coordinates[i].isNumeric())
            malformed(meshPath, "a vertex coordinate is not a number");
        (&body[i / 3].x)[i % 3] = coordinates[i].asFloat();
    }
    return body;
}

/// The first layer of texture coordinates, u and v in turn.
const Json::Value& textureCoordinates(const Json::Value& mesh, const std::string& meshPath)
{
    const Json::Value& uvLayers = member(mesh, "uvs", Json::arrayValue, meshPath);
    // An odd number of values is refused, so that the value after each u is certain to be its v.
    if (uvLayers.size() == 0 || !uvLayers[0].isArray() || uvLayers[0].size() % 2 != 0)
        malformed(meshPath, "no texture coordinates");
    return uvLayers[0];
}

std::vector<std::string> readMaterialNames(const Json::Value& mesh, const std::string& meshPath)
{
    std::vector<std::string> names;
    for (const Json::Value& entry : member(mesh, "materials", Json::arrayValue, meshPath))
        names.push_back(member(entry, "DbgName", Json::stringValue, meshPath).asString());
    return names;
}

/// The textured quads, each naming points, texture coordinates and a material that exist.
std::vector<OpenBodyFace> readFaces(const Json::Value& mesh, const std::string& meshPath, size_t pointsCount,
                                    const Json::Value& uvValues, size_t materialsCount)
{
    const auto uvCount = static_cast<int>(uvValues.size() / 2);
    const Json::Value& faceValues = member(mesh, "faces", Json::arrayValue, meshPath);
    if (faceValues.size() % valuesPerFace != 0)
        malformed(meshPath, "the face list does not hold whole faces");
    const auto value = [&](Json::ArrayIndex i) {
        if (!faceValues[i].isInt())
            malformed(meshPath, "a face entry is not an integer");
        return faceValues[i].asInt();
    };
    std::vector<OpenBodyFace> faces(faceValues.size() / valuesPerFace);
    for (std::size_t f = 0; f < faces.size(); ++f) {
        // Within a face the type is at +0, the vertices at +1 to +4, the material at +5 and the
        // texture coordinates at +6 to +9. The fixed stride holds only because any other face type
        // is refused here.
        const auto at = static_cast<Json::ArrayIndex>(f * valuesPerFace);
        if (value(at) != quadWithMaterialAndUvs)
            malformed(meshPath, "face " + std::to_string(f) + " is not a textured quad");
        OpenBodyFace& face = faces[f];
        for (int k = 0; k < 4; ++k) {
            face.vertices[k] = value(at + 1 + k);
            if (face.vertices[k] < 0 || face.vertices[k] >= static_cast<int>(pointsCount))
                malformed(meshPath, "face " + std::to_string(f) + " names a vertex that does not exist");
            const int uv = value(at + 6 + k);
            if (uv < 0 || uv >= uvCount)
                malformed(meshPath, "face " + std::to_string(f) + " names a texture coordinate that does not exist");
            // The coordinates are copied into the face, so nothing refers to the JSON document
            // once the constructor returns.
            face.uvs[k] = {uvValues[2 * uv].asFloat(), uvValues[2 * uv + 1].asFloat()};
        }
        face.material = value(at + 5);
        if (face.material < 0 || face.material >= static_cast<int>(materialsCount))
            malformed(meshPath, "face " + std::to_string(f) + " names a material that does not exist");
    }
    return faces;
}

/// The origin, in body units: on the symmetry plane, at the eyeball centres' height, halfway through the skull there.
cv::Point3f skullOrigin(const OpenBody& body, const std::vector<cv::Point3f>& points, const std::string& meshPath)
{
    // verticesOfMaterial lists each vertex once, so a vertex shared by several faces does not pull
    // the mean height towards itself.
    std::vector<int> eyes = verticesOfMaterial(body, body.material("helper-l-eye"));
    const std::vector<int> rightEye = verticesOfMaterial(body, body.material("helper-r-eye"));
    eyes.insert(eyes.end(), rightEye.begin(), rightEye.end());
    float eyeHeight = 0.f;
    for (const int v : eyes)
        eyeHeight += points[v].y / static_cast<float>(eyes.size());
    // The limits start crossed over. They remain so only if no skin vertex falls within the band,
    // which the test below recognises; a single vertex gives front equal to back and passes.
    float front = -std::numeric_limits<float>::max(), back = std::numeric_limits<float>::max();
    for (const int v : verticesOfMaterial(body, body.material("body")))
        if (std::abs(points[v].y - eyeHeight) < skullBandHalfHeight) {
            front = std::max(front, points[v].z);
            back = std::min(back, points[v].z);
        }
    if (front < back)
        malformed(meshPath, "no skin at the height of the eyes");
    // The x is set to zero rather than measured. With the front at z = 1.2 and the back at -0.6,
    // the origin's z is 0.3.
    return {0.f, eyeHeight, 0.5f * (front + back)};
}

/// Each target's short name with its place in the sorted list of target files.
std::map<std::string, std::size_t> readTargetIndex(const std::string& listPath)
{
    const Json::Value list = readJsonFile(listPath);
    const Json::Value& targets = member(list, "targets", Json::objectValue, listPath);
    std::vector<std::string> keys = targets.getMemberNames();
    // The place in this sorted order is the target's block number in the offsets file, and
    // morphTarget seeks by it. Sorting the names differently would silently pair them with other
    // targets' offsets.
    std::sort(keys.begin(), keys.end());
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string name = shortTargetName(keys[i]);
        if (name.empty())
            malformed(listPath, "\"" + keys[i] + "\" is not the name of a target file");
        index.emplace(name, i);
    }
    return index;
}

} // namespace

OpenBody::OpenBody(const std::string& packageFolder) : targetsPath_(packageFolder + "/" + openBodyTargetsFile)
{
    const std::string meshPath = packageFolder + "/" + openBodyMeshFile;
    const Json::Value mesh = readJsonFile(meshPath);
    const std::vector<cv::Point3f> body = readPoints(mesh, meshPath);
    const Json::Value& uvValues = textureCoordinates(mesh, meshPath);
    materialNames_ = readMaterialNames(mesh, meshPath);
    faces_ = readFaces(mesh, meshPath, body.size(), uvValues, materialNames_.size());
    // This calls material() and faces() on the object under construction, so the names and faces
    // must already be set. The points are passed separately because vertices_ is still empty.
    originInBody_ = skullOrigin(*this, body, meshPath);
    vertices_.resize(body.size());
    // Shift first, then scale, as the origin is in body units: a point at y = 7.3 with the origin
    // at 7.0 lands at 0.03 m.
    std::transform(body.begin(), body.end(), vertices_.begin(),
                   [&](const cv::Point3f& p) { return (p - originInBody_) * metresPerBodyUnit; });
    targetIndex_ = readTargetIndex(packageFolder + "/" + openBodyTargetListFile);
}

// Returns the place in the material list, the same number that faces carry. If a name occurs
// twice, the first one wins.
int OpenBody::material(const std::string& name) const
{
    const auto found = std::find(materialNames_.begin(), materialNames_.end(), name);
    if (found == materialNames_.end())
        throw std::runtime_error("the body has no material \"" + name + "\"");
    return static_cast<int>(found - materialNames_.begin());
}

// The names come out in sorted order, since they are the keys of a map.
std::vector<std::string> OpenBody::targetNames() const
{
    std::vector<std::string> names;
    names.reserve(targetIndex_.size());
    for (const auto& [name, index] : targetIndex_)
        names.push_back(name);
    return names;
}

BodyOffsets OpenBody::morphTarget(const std::string& name) const
{
    const auto found = targetIndex_.find(name);
    if (found == targetIndex_.end())
        throw std::runtime_error("the body has no morph target \"" + name + "\"");
    // Every target takes one block of the same size, three 16-bit integers per vertex. For a body
    // of 10 vertices that is 60 bytes, so target 2 starts at byte 120.
    const std::size_t values = 3 * vertices_.size();
    std::vector<std::int16_t> steps(values);
    std::ifstream file(targetsPath_, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(found->second * values * sizeof(std::int16_t)));
    file.read(reinterpret_cast<char*>(steps.data()), static_cast<std::streamsize>(values * sizeof(std::int16_t)));
    // A file that did not open, a failed seek and a short read all leave the stream in a failed
    // state, so one test after the read covers them.
    if (!file)
        throw std::runtime_error(targetsPath_ + " is missing or too short for the target \"" + name + "\"");
    BodyOffsets offsets(vertices_.size());
    // One step is 0.001 * 0.1 = 0.0001 m, so a stored 25 means 2.5 mm. Offsets are differences
    // between positions, hence the origin is not subtracted from them.
    constexpr float scale = bodyUnitsPerTargetStep * metresPerBodyUnit;
    for (std::size_t v = 0; v < offsets.size(); ++v)
        offsets[v] = cv::Point3f(steps[3 * v], steps[3 * v + 1], steps[3 * v + 2]) * scale;
    return offsets;
}

std::vector<int> verticesOfMaterial(const OpenBody& body, int material)
{
    std::vector<int> used;
    for (const OpenBodyFace& face : body.faces())
        if (face.material == material)
            used.insert(used.end(), face.vertices.begin(), face.vertices.end());
    // unique removes only neighbouring duplicates, so the sort has to come first. The result is
    // ascending, and empty if no face uses the material.
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    return used;
}

} // namespace vendrill::resources
