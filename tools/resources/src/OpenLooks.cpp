/*
 * Loads the hair styles and skin textures that go with an open body. Each hair is bound to the
 * body by three body vertices, weights and an offset per hair vertex; the same binding later lets
 * OpenHair::following carry the hair along with a morph. Within a hair, vertices are placed before
 * faces are read, because the faces are checked against the vertex count. A bad file throws, so a
 * caller gets either the complete list or none.
 */
#include "resources/OpenLooks.h"
#include "resources/ResourceFolder.h"

#include "base/WholeFile.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <stdexcept>

namespace vendrill::resources {
namespace {

constexpr float metresPerBodyUnit = 0.1f;

const Json::Value& listOf(const Json::Value& root, const char* name, const std::string& path)
{
    // Looking up an absent name in a const object gives a null value, which is not an array, so
    // one test covers both a missing and a wrong entry.
    if (!root.isObject() || !root[name].isArray())
        throw std::runtime_error(path + ": no " + name + " list");
    return root[name];
}

/// The texture with its transparent texels given the mean colour of the opaque ones.
cv::Mat opaqueTexture(const std::string& path)
{
    // The unchanged mode keeps the alpha channel, which the default mode would drop and which the
    // branch below needs.
    const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (image.empty() || image.depth() != CV_8U)
        throw std::runtime_error("Cannot read the 8-bit picture " + path);
    cv::Mat colour;
    if (image.channels() == 4) {
        std::vector<cv::Mat> planes;
        cv::split(image, planes);
        // An alpha of 128 or more counts as opaque, 127 or less as transparent. The mask holds 255
        // or 0, so ~opaque is exactly the complement.
        cv::Mat opaque = planes[3] > 127;
        cv::merge(std::vector<cv::Mat>(planes.begin(), planes.begin() + 3), colour);
        // The mean is taken before the fill and through the mask, so the colours hidden under
        // transparent texels do not affect it. A wholly transparent picture has an empty mask, and
        // the mean is then black.
        const cv::Scalar mean = cv::mean(colour, opaque);
        colour.setTo(mean, ~opaque);
    } else if (image.channels() == 3) {
        colour = image;
    } else {
        // A single grey channel is repeated into three, so the result has three channels here as
        // well.
        cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
    }
    return colour;
}

/// The hair's vertices placed on this body. The stored vertices fit another body: each vertex is placed on this one
/// by its three body vertices' weighted mean and its offset from there (body units).
void placeHairVertices(const Json::Value& root, const std::string& path, const OpenBody& body, OpenHair& hair)
{
    const Json::Value& references = listOf(root, "ref_vIdxs", path);
    const Json::Value& weights = listOf(root, "weights", path);
    const Json::Value& offsets = listOf(root, "offsets", path);
    const std::size_t count = references.size();
    // The three lists run in parallel, one entry per hair vertex; a shorter one would leave
    // vertices without a complete binding.
    if (weights.size() != count || offsets.size() != count)
        throw std::runtime_error(path + ": the hair's references, weights and offsets do not match");
    for (Json::ArrayIndex v = 0; v < count; ++v) {
        if (!references[v].isArray() || references[v].size() != 3 || !weights[v].isArray() || weights[v].size() != 3 ||
            !offsets[v].isArray() || offsets[v].size() != 3)
            throw std::runtime_error(path + ": a hair vertex is not placed by three body vertices");
        std::array<int, 3> reference{};
        std::array<float, 3> weight{};
        for (Json::ArrayIndex k = 0; k < 3; ++k) {
            reference[k] = references[v][k].asInt();
            weight[k] = weights[v][k].asFloat();
            if (reference[k] < 0 || reference[k] >= static_cast<int>(body.vertices().size()))
                throw std::runtime_error(path + ": a hair vertex follows a body vertex that does not exist");
        }
        cv::Point3f placed(offsets[v][0].asFloat(), offsets[v][1].asFloat(), offsets[v][2].asFloat());
        // Only the offset needs scaling, as the body's vertices are in metres already: an offset
        // of 0.2 body units becomes 0.02 m. The loop then adds the weighted body vertices.
        placed *= metresPerBodyUnit;
        for (int k = 0; k < 3; ++k)
            placed += weight[k] * body.vertices()[static_cast<std::size_t>(reference[k])];
        // The three vectors grow together, so one index serves them all. following depends on
        // this.
        hair.vertices.push_back(placed);
        hair.reference.push_back(reference);
        hair.weights.push_back(weight);
    }
}

/// The hair's triangles with their texture points, quads split in two. Faces as the package stores them: a type
/// whose bits say what follows (quad, material, face texture coordinate, corner texture coordinates, face normal,
/// corner normals, face colour, corner colours).
void readHairFaces(const Json::Value& root, const std::string& path, OpenHair& hair)
{
    const auto count = static_cast<int>(hair.vertices.size());
    const Json::Value& uvLayers = listOf(root, "uvs", path);
    if (uvLayers.empty() || !uvLayers[0].isArray())
        throw std::runtime_error(path + ": no texture coordinates");
    const Json::Value& uvValues = uvLayers[0];
    const auto uvCount = static_cast<int>(uvValues.size() / 2);
    const Json::Value& faces = listOf(root, "faces", path);
    // The loop header has no increment because faces differ in length; each read moves i on. Type
    // 43 = 1 + 2 + 8 + 32 is a quad with a material, corner texture coordinates and corner
    // normals: 1 + 4 + 1 + 4 + 4 = 14 values.
    for (Json::ArrayIndex i = 0; i < faces.size();) {
        const int type = faces[i++].asInt();
        const int corners = (type & 1) ? 4 : 3;
        std::array<int, 4> corner{}, uv{};
        for (int k = 0; k < corners; ++k)
            corner[k] = faces[i++].asInt();
        // The material and the face's own texture coordinate are not used, but they stand between
        // the corners and the corner coordinates and must be stepped over.
        i += (type & 2) ? 1 : 0;
        i += (type & 4) ? 1 : 0;
        if (!(type & 8))
            throw std::runtime_error(path + ": a face without texture coordinates");
        for (int k = 0; k < corners; ++k)
            uv[k] = faces[i++].asInt();
        i += ((type & 16) ? 1 : 0) + ((type & 32) ? corners : 0) + ((type & 64) ? 1 : 0) + ((type & 128) ? corners : 0);
        // The end is tested after the reads. Reading a const JSON array beyond its end gives null,
        // which converts to 0, so a truncated face gets this far and is refused before anything is
        // stored.
        if (i > faces.size())
            throw std::runtime_error(path + ": the face list ends inside a face");
        for (int k = 0; k < corners; ++k)
            if (corner[k] < 0 || corner[k] >= count || uv[k] < 0 || uv[k] >= uvCount)
                throw std::runtime_error(path + ": a face names a vertex or coordinate that does not exist");
        const auto uvAt = [&](int k) {
            return cv::Point2f(uvValues[2 * uv[k]].asFloat(), uvValues[2 * uv[k] + 1].asFloat());
        };
        // A quad is split along the diagonal from corner 0 to corner 2. Both triangles keep the
        // winding of the quad, and the texture points are pushed in the same order as the corners,
        // so triangles and uvs share their index.
        hair.triangles.push_back({corner[0], corner[1], corner[2]});
        hair.uvs.push_back({uvAt(0), uvAt(1), uvAt(2)});
        if (corners == 4) {
            hair.triangles.push_back({corner[0], corner[2], corner[3]});
            hair.uvs.push_back({uvAt(0), uvAt(2), uvAt(3)});
        }
    }
}

} // namespace

// Adds to each hair vertex the weighted movement of its three body vertices. With weights 0.5,
// 0.25 and 0.25, and only the first vertex moved by 0.01 m, the hair vertex moves by 0.005 m. The
// offset is neither turned nor scaled. The body argument must be the shape the hair was placed on,
// or the difference between the two shapes would be added as well.
std::vector<cv::Point3f> OpenHair::following(const std::vector<cv::Point3f>& body,
                                             const std::vector<cv::Point3f>& morphed) const
{
    if (body.size() != morphed.size())
        throw std::invalid_argument("A morph of the open body needs one point per body vertex");
    // The movement is added to a copy, so the stored hair stays unmorphed and repeated calls do
    // not accumulate.
    std::vector<cv::Point3f> moved = vertices;
    for (std::size_t v = 0; v < moved.size(); ++v)
        for (int k = 0; k < 3; ++k) {
            const auto r = static_cast<std::size_t>(reference[v][k]);
            moved[v] += weights[v][k] * (morphed[r] - body[r]);
        }
    return moved;
}

// The result follows the order of openHairNames. The given body fixes where the hair sits, so hair
// loaded for one body does not fit another.
std::vector<OpenHair> loadOpenHair(const std::string& packageFolder, const OpenBody& body)
{
    std::vector<OpenHair> hairs;
    for (const char* name : openHairNames) {
        const std::string folder = packageFolder + "/" + openHairFolder + "/" + name;
        const std::string path = folder + "/" + name + ".json";
        const Json::Value root = readJsonFile(path);
        OpenHair hair;
        hair.name = name;
        placeHairVertices(root, path, body, hair);
        readHairFaces(root, path, hair);
        const Json::Value& materials = listOf(root, "materials", path);
        // Only the first material supplies the picture, and its file name is taken relative to the
        // hair's own folder.
        if (materials.empty() || !materials[0]["mapDiffuse"].isString())
            throw std::runtime_error(path + ": no texture");
        hair.texture = opaqueTexture(folder + "/" + materials[0]["mapDiffuse"].asString());
        hairs.push_back(std::move(hair));
    }
    return hairs;
}

// The result follows the order of openSkinNames. Unlike a hair file, a skin file names its picture
// at the top level and not in a list of materials.
std::vector<cv::Mat> loadOpenSkins(const std::string& packageFolder)
{
    std::vector<cv::Mat> skins;
    for (const char* name : openSkinNames) {
        const std::string folder = packageFolder + "/" + openSkinFolder + "/" + name;
        const std::string path = folder + "/" + name + ".json";
        const Json::Value root = readJsonFile(path);
        if (!root["mapDiffuse"].isString())
            throw std::runtime_error(path + ": no texture");
        skins.push_back(opaqueTexture(folder + "/" + root["mapDiffuse"].asString()));
    }
    return skins;
}

} // namespace vendrill::resources
