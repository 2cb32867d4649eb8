#include "resources/AnimatedFace.h"

#include "resources/FaceNetworks.h"
#include "resources/GraphModel.h"
#include "resources/OpenLooks.h"
#include "resources/TemplateImages.h"

#include "base/Filenames.h"
#include "base/WholeFile.h"
#include "core/Mesh.h"
#include "core/MeshAdjacency.h"
#include "deformation_transfer/PreprocessedTransfer.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Rendering.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <json/writer.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>

namespace vendrill::resources {
namespace {

constexpr const char* imagesRule = "animated-face template images";
constexpr const char* modelRule = "animated-face face model";
constexpr const char* haircutRule = "haircuts";
constexpr const char* modificationRule = "shape modifications";
constexpr const char* listRule = "animated-face resource list";
constexpr int textureSide = 2048;
/// Components of the face model and outputs of the geometry network.
constexpr int faceModelComponents = 40;
/// How far below the chin the photo reaches on the neck.
constexpr float photoBelowChin = 0.015f;

void writeImage(const std::string& path, const cv::Mat& image)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (!cv::imwrite(path, image))
        throw std::runtime_error("cannot write " + path);
}

void writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFileAtomically(path, text);
}

std::string styled(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    return Json::writeString(writer, value) + "\n";
}

/// Fills a triangle of texture points (pixels, texel centres at +0.5) with `value`.
void fillTriangle(cv::Mat& image, const std::vector<cv::Point2d>& uvs, const cv::Scalar& value)
{
    constexpr int shift = 4;
    std::array<cv::Point, 3> corners;
    for (size_t k = 0; k < 3; ++k)
        corners[k] = cv::Point(static_cast<int>(std::lround((uvs[k].x - 0.5) * (1 << shift))),
                               static_cast<int>(std::lround((uvs[k].y - 0.5) * (1 << shift))));
    cv::fillConvexPoly(image, corners.data(), 3, value, cv::LINE_8, shift);
}

bool isPhotoFace(const AnimatedFaceTemplate& face, const std::vector<size_t>& corners)
{
    return std::all_of(corners.begin(), corners.end(), [&](size_t v) { return face.weights[v] < 0; });
}

/// A photo face that shows from outside: skin (the mouth's own parts keep the template's colours) with a corner
/// that is not hidden.
bool takesPhoto(const AnimatedFaceTemplate& face, const std::vector<size_t>& corners)
{
    // The neck below the jaw keeps the template's skin, blended towards the photo's colours: in photos it is often
    // in shadow or behind a collar.
    const float lowest = face.head.landmarks[8].y - photoBelowChin;
    return isPhotoFace(face, corners) && face.head.parts[corners[0]] == TemplatePart::skin &&
           !std::all_of(corners.begin(), corners.end(), [&](size_t v) { return face.head.hidden[v]; }) &&
           std::all_of(corners.begin(), corners.end(), [&](size_t v) { return face.head.vertices[v].y > lowest; });
}

/// The writer names the texture by its file name; the pipeline asks the resource manager for the name in the header,
/// which must therefore be the texture's whole resource name.
void nameTextureByResource(const std::string& path, const std::string& fileName, const std::string& resourceName)
{
    std::string bytes = readFile(path);
    const std::string written = "comment TextureFile " + fileName + "\n";
    const auto at = bytes.find(written);
    if (at == std::string::npos || at > bytes.find("end_header"))
        throw std::runtime_error(path + " does not name its texture");
    bytes.replace(at, written.size(), "comment TextureFile " + resourceName + "\n");
    writeFileAtomically(path, bytes);
}

UvMapping fractionsOf(const CornerUvs& uvs, double side)
{
    UvMapping fractions = uvs;
    for (auto& face : fractions)
        for (cv::Point2d& uv : face)
            uv *= 1.0 / side;
    return fractions;
}

void writeTemplateFolder(const AnimatedFaceTemplate& face, const AnimatedFaceImages& images,
                         const std::string& rootFolder, const std::string& templateFolder)
{
    const std::string folder = rootFolder + "/" + templateFolder;
    std::filesystem::create_directories(folder + "/parametric_cartoonish");
    const std::string textureName = templateFolder + "/" + templateTextureFile;
    const UvMapping uvs = fractionsOf(face.head.uvs, textureSide);
    const std::string full = folder + "/" + filenames::templateFullFilename;
    quillet::saveModelToBinPLY(full, &face.head.vertices, nullptr, &face.head.faces, &uvs, textureName, nullptr,
                               nullptr, nullptr, PhysicalUnits::meters, false, nullptr, &face.weights);
    nameTextureByResource(full, templateTextureFile, textureName);
    const std::vector<float> fitWeights(face.fitVertices.size(), 1.f);
    quillet::saveModelToBinPLY(folder + "/" + filenames::templateNicpFilename, &face.fitVertices, nullptr,
                               &face.fitFaces, nullptr, "", nullptr, nullptr, nullptr, PhysicalUnits::meters, false,
                               nullptr, &fitWeights);
    writeImage(folder + "/" + templateTextureFile, images.texture);
    writeImage(folder + "/" + filenames::templateMaskFilename, images.mask);
    writeImage(folder + "/" + filenames::templateTeethMask, images.teethMask);
    writeImage(folder + "/" + filenames::ambientOcclusionsMaskFilename, images.ambientOcclusion);
    writeImage(folder + "/parametric_cartoonish/" + filenames::browsMaskFilename, images.browsMask);
    writeImage(folder + "/parametric_cartoonish/" + filenames::ambientOcclusionsMaskFilename, images.ambientOcclusion);
}

// ---- the face model ----

/// The body's targets that change a face: its local face and head targets (less the head's pure moves, which a photo
/// cannot show), and the grown-up peoples of both sexes, which change the whole face at once.
bool isFaceTarget(const std::string& name)
{
    static const std::set<std::string> groups{"cheek",    "chin", "ears",  "eyebrows", "eyes",
                                              "forehead", "head", "mouth", "nose"};
    const auto slash = name.find('/');
    if (slash == std::string::npos)
        return false;
    const std::string group = name.substr(0, slash), rest = name.substr(slash + 1);
    if (group == "macrodetails")
        return rest.find('/') == std::string::npos && rest.find("universal") == std::string::npos &&
               (rest.find("-young") != std::string::npos || rest.find("-old") != std::string::npos);
    return groups.count(group) != 0 && rest.rfind("head-trans-", 0) != 0;
}

/// The offsets less their similarity part: the shape mean + offsets placed onto the mean by the rotation, scale and
/// shift that fit it best. A photo shows a face's shape, not where it is nor, without its distance, its size.
void removeSimilarity(const std::vector<cv::Point3f>& mean, std::vector<cv::Point3d>& offsets)
{
    const size_t n = mean.size();
    cv::Point3d centreMean(0, 0, 0), centreShape(0, 0, 0);
    for (size_t v = 0; v < n; ++v) {
        centreMean += cv::Point3d(mean[v]);
        centreShape += cv::Point3d(mean[v]) + offsets[v];
    }
    centreMean *= 1.0 / double(n);
    centreShape *= 1.0 / double(n);
    cv::Matx33d cross = cv::Matx33d::zeros();
    double shapeSpread = 0;
    for (size_t v = 0; v < n; ++v) {
        const cv::Point3d a = cv::Point3d(mean[v]) + offsets[v] - centreShape, b = cv::Point3d(mean[v]) - centreMean;
        cross += cv::Matx31d(b.x, b.y, b.z) * cv::Matx13d(a.x, a.y, a.z);
        shapeSpread += a.dot(a);
    }
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(cross), w, u, vt);
    cv::Mat d = cv::Mat::eye(3, 3, CV_64F);
    if (cv::determinant(u * vt) < 0)
        d.at<double>(2, 2) = -1;
    const cv::Matx33d rotation(cv::Mat(u * d * vt));
    const double scale = cv::sum(cv::Mat(w).mul(d.diag()))[0] / shapeSpread;
    for (size_t v = 0; v < n; ++v) {
        const cv::Point3d a = cv::Point3d(mean[v]) + offsets[v] - centreShape;
        const cv::Vec3d placed = scale * (rotation * cv::Vec3d(a.x, a.y, a.z));
        offsets[v] = cv::Point3d(placed[0], placed[1], placed[2]) + centreMean - cv::Point3d(mean[v]);
    }
}

void writeFaceModel(const FaceModel& model, const std::string& folder)
{
    std::filesystem::create_directories(folder);
    const std::vector<float> weights(model.mean.size(), 1.f);
    quillet::saveModelToBinPLY(folder + "/" + filenames::pcaMeanModelFilename, &model.mean, nullptr, nullptr, nullptr,
                               "", nullptr, nullptr, nullptr, PhysicalUnits::meters, false, nullptr, &weights);
    double largest = 0;
    for (const auto& component : model.components)
        for (const cv::Point3f& p : component)
            largest = std::max({largest, double(std::abs(p.x)), double(std::abs(p.y)), double(std::abs(p.z))});
    const double scale = largest > 0 ? largest / 32767.0 : 1.0;
    std::string bytes;
    const auto put = [&](const auto& value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
    put(static_cast<std::int32_t>(model.mean.size()));
    put(static_cast<std::int32_t>(model.components.size()));
    put(std::int32_t{3});
    put(scale);
    for (size_t v = 0; v < model.mean.size(); ++v)
        for (const auto& component : model.components)
            for (float c : {component[v].x, component[v].y, component[v].z})
                put(static_cast<std::int16_t>(std::lround(c / scale)));
    writeFileAtomically(folder + "/" + filenames::pcaBinDataFilename, bytes);
}

// ---- the geometry network ----

} // namespace

Net buildGeometryNetwork(const GraphModel& mesh, const cv::Mat& weights, const cv::Mat& bias, const cv::Mat& fovWeights,
                         float fovBias)
{
    constexpr int meshResolution = 192;
    Net net;
    net.setInputNames({"input_1"});
    const float means[3] = {0.485f, 0.456f, 0.406f}, deviations[3] = {0.229f, 0.224f, 0.225f};
    cv::Mat gains = cv::Mat::zeros(3, 3, CV_32F), offsets(1, 3, CV_32F);
    for (int c = 0; c < 3; ++c) {
        gains.at<float>(c, c) = deviations[c];
        offsets.at<float>(c) = means[c];
    }
    cv::dnn::LayerParams colour;
    colour.blobs = {gains.reshape(1, std::vector<int>{3, 3, 1, 1}), offsets};
    colour.set("kernel_size", 1);
    colour.set("num_output", 3);
    const int unit = net.addLayer("unnormalise", "Convolution", colour, {{0, 0}});
    cv::dnn::LayerParams resize;
    resize.set("width", meshResolution);
    resize.set("height", meshResolution);
    resize.set("interpolation", "opencv_linear");
    const int resized = net.addLayer("resize", "Resize", resize, {{unit, 0}});
    const auto tensors =
        addGraph(net, mesh, GraphTensor{{resized, 0}, {1, meshResolution, meshResolution, 3}, true}, "mesh/");
    const LayerPin points = tensors.at("Identity_2").pin;
    cv::dnn::LayerParams fovLayer;
    fovLayer.blobs = {fovWeights.clone(), cv::Mat(1, 1, CV_32F, cv::Scalar(fovBias))};
    fovLayer.set("num_output", 1);
    net.addLayer("dense_fov/MatMul", "InnerProduct", fovLayer, {points});
    cv::dnn::LayerParams scores;
    scores.blobs = {weights.clone(), bias.clone()};
    scores.set("num_output", weights.rows);
    net.addLayer("scores", "InnerProduct", scores, {points});
    return net;
}

std::string geometryPointsLayer(const Net& network)
{
    const LayerRecord& scores = network.graph().layers.at(network.layerId("scores"));
    return network.graph().layers.at(scores.inputs.at(0).first).name;
}

GeometryLayers readGeometryLayers(const std::string& path, int components)
{
    constexpr int points = 468 * 3;
    const std::string bytes = readFile(path);
    const auto fail = [&](const std::string& why) { throw RuleBreach(modelRule, path + ": " + why); };
    std::int32_t header[3];
    if (bytes.size() < 4 + sizeof header || bytes.compare(0, 4, "PLGL") != 0)
        fail("not a geometry layer file");
    std::memcpy(header, bytes.data() + 4, sizeof header);
    if (header[0] != 1 || header[1] != components || header[2] != points)
        fail("version, components or points differ");
    const size_t floats = size_t(components) * points + size_t(components) + points + 1;
    if (bytes.size() != 4 + sizeof header + floats * sizeof(float))
        fail("wrong size");
    const float* values = reinterpret_cast<const float*>(bytes.data() + 4 + sizeof header);
    GeometryLayers layers;
    layers.weights = cv::Mat(components, points, CV_32F, const_cast<float*>(values)).clone();
    layers.bias = cv::Mat(1, components, CV_32F, const_cast<float*>(values + components * points)).clone();
    layers.fovWeights =
        cv::Mat(1, points, CV_32F, const_cast<float*>(values + components * points + components)).clone();
    layers.fovBias = values[floats - 1];
    for (const cv::Mat& m : {layers.weights, layers.bias, layers.fovWeights})
        if (!cv::checkRange(m))
            fail("holds a value that is not finite");
    if (!std::isfinite(layers.fovBias))
        fail("holds a value that is not finite");
    return layers;
}

namespace {

// ---- expressions ----

/// The legacy names as mixes of the mobile shapes.
const std::vector<std::pair<std::string, std::vector<std::pair<std::string, float>>>>& legacyRecipes()
{
    static const std::vector<std::pair<std::string, std::vector<std::pair<std::string, float>>>> recipes = {
        {"BrowsD_L", {{"browDownLeft", 1}}},
        {"BrowsD_R", {{"browDownRight", 1}}},
        {"BrowsU_C", {{"browInnerUp", 1}}},
        {"BrowsU_L", {{"browOuterUpLeft", 1}}},
        {"BrowsU_R", {{"browOuterUpRight", 1}}},
        {"CheekSquint_L", {{"cheekSquintLeft", 1}}},
        {"CheekSquint_R", {{"cheekSquintRight", 1}}},
        {"ChinLowerRaise", {{"mouthShrugLower", 1}}},
        {"ChinUpperRaise", {{"mouthShrugUpper", 1}}},
        {"EyeBlink_L", {{"eyeBlinkLeft", 1}}},
        {"EyeBlink_R", {{"eyeBlinkRight", 1}}},
        {"EyeOpen_L", {{"eyeWideLeft", 1}}},
        {"EyeOpen_R", {{"eyeWideRight", 1}}},
        {"EyeSquint_L", {{"eyeSquintLeft", 1}}},
        {"EyeSquint_R", {{"eyeSquintRight", 1}}},
        {"EyesDown", {{"eyeLookDownLeft", 1}, {"eyeLookDownRight", 1}}},
        {"EyesLeft", {{"eyeLookOutLeft", 1}, {"eyeLookInRight", 1}}},
        {"EyesRight", {{"eyeLookInLeft", 1}, {"eyeLookOutRight", 1}}},
        {"EyesUp", {{"eyeLookUpLeft", 1}, {"eyeLookUpRight", 1}}},
        {"JawChew", {{"jawOpen", 0.4f}, {"mouthClose", 1}}},
        {"JawFwd", {{"jawForward", 1}}},
        {"JawLeft", {{"jawLeft", 1}}},
        {"JawOpen", {{"jawOpen", 1}}},
        {"JawRight", {{"jawRight", 1}}},
        {"LipsFunnel", {{"mouthFunnel", 1}}},
        {"LipsLowerClose", {{"mouthRollLower", 1}}},
        {"LipsLowerDown", {{"mouthLowerDownLeft", 1}, {"mouthLowerDownRight", 1}}},
        {"LipsLowerOpen", {{"mouthLowerDownLeft", 0.6f}, {"mouthLowerDownRight", 0.6f}, {"jawOpen", 0.3f}}},
        {"LipsPucker", {{"mouthPucker", 1}}},
        {"LipsStretch_L", {{"mouthStretchLeft", 1}}},
        {"LipsStretch_R", {{"mouthStretchRight", 1}}},
        {"LipsUpperClose", {{"mouthRollUpper", 1}}},
        {"LipsUpperOpen", {{"mouthUpperUpLeft", 1}, {"mouthUpperUpRight", 1}}},
        {"LipsUpperUp", {{"mouthUpperUpLeft", 0.5f}, {"mouthUpperUpRight", 0.5f}, {"mouthShrugUpper", 0.5f}}},
        {"MouthDimple_L", {{"mouthDimpleLeft", 1}}},
        {"MouthDimple_R", {{"mouthDimpleRight", 1}}},
        {"MouthFrown_L", {{"mouthFrownLeft", 1}}},
        {"MouthFrown_R", {{"mouthFrownRight", 1}}},
        {"MouthLeft", {{"mouthLeft", 1}}},
        {"MouthRight", {{"mouthRight", 1}}},
        {"MouthSmile_L", {{"mouthSmileLeft", 1}}},
        {"MouthSmile_R", {{"mouthSmileRight", 1}}},
        {"Puff", {{"cheekPuff", 1}}},
        {"Sneer", {{"noseSneerLeft", 1}, {"noseSneerRight", 1}}},
        {"base_head", {}},
    };
    return recipes;
}

ShapeSet legacyShapes(const ShapeSet& mobile)
{
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < mobile.names.size(); ++i)
        index[mobile.names[i]] = i;
    ShapeSet legacy;
    const size_t n = mobile.offsets.front().size();
    for (const auto& [name, parts] : legacyRecipes()) {
        std::vector<cv::Point3f> offsets(n, cv::Point3f(0, 0, 0));
        for (const auto& [part, weight] : parts) {
            const auto found = index.find(part);
            if (found == index.end())
                throw RuleBreach(blendshapeSetRule, "the legacy shape " + name + " needs " + part);
            for (size_t v = 0; v < n; ++v)
                offsets[v] += mobile.offsets[found->second][v] * weight;
        }
        legacy.names.push_back(name);
        legacy.offsets.push_back(std::move(offsets));
    }
    return legacy;
}

/// Every shape of the legacy set but the neutral one moves the head, and no two are alike.
void checkLegacyShapes(const ShapeSet& legacy)
{
    if (legacy.names.size() != 45)
        throw RuleBreach(blendshapeSetRule, "the legacy set holds " + std::to_string(legacy.names.size()) + " shapes");
    for (size_t i = 0; i < legacy.names.size(); ++i) {
        double largest = 0;
        for (const cv::Point3f& p : legacy.offsets[i]) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                throw RuleBreach(blendshapeSetRule, legacy.names[i] + " holds a number that is not finite");
            largest = std::max(largest, cv::norm(p));
        }
        if ((largest < 0.001) != (legacy.names[i] == "base_head"))
            throw RuleBreach(blendshapeSetRule, legacy.names[i] + " moves the head by " + std::to_string(largest));
        for (size_t j = 0; j < i; ++j) {
            double difference = 0;
            for (size_t v = 0; v < legacy.offsets[i].size(); ++v)
                difference = std::max(difference, cv::norm(legacy.offsets[i][v] - legacy.offsets[j][v]));
            if (difference < 0.0005)
                throw RuleBreach(blendshapeSetRule, legacy.names[i] + " is alike " + legacy.names[j]);
        }
    }
}

// ---- haircuts ----

/// A haircut of the resources: one of the open body's hair meshes, which its makers fitted to the same body as our
/// template, so it sits on the template's scalp as it is. The two bobs of the package are left out: their fringe
/// falls over an eye down to the cheek, and nothing of them is left to cut away without a hole.
struct HaircutStyle {
    std::string name;
    std::string openHair;
};

const std::vector<HaircutStyle>& haircutStyles()
{
    static const std::vector<HaircutStyle> styles = {
        {"buzz", "short04"}, {"short", "short02"}, {"side_part", "short01"},   {"quiff", "short03"},
        {"long", "long01"},  {"afro", "afro01"},   {"ponytail", "ponytail01"},
    };
    return styles;
}

struct Haircut {
    std::vector<cv::Point3f> vertices;
    TriangleFaces faces;
    UvMapping uvs; ///< fractions, y downwards
    cv::Mat texture;
};

/// The hair mesh, less the strands that fall over the eyes: an avatar's eyes must show, for the face tracker and for
/// the person.
Haircut makeHaircut(const AnimatedFaceTemplate& face, const OpenHair& hair)
{
    const std::vector<cv::Point3f>& marks = face.head.landmarks;
    float brows = 0;
    for (int i = 17; i <= 26; ++i)
        brows += marks[size_t(i)].y / 10.f;
    const float outer = std::max(std::abs(marks[36].x), std::abs(marks[45].x)) + 0.015f;
    const float behindEyes = std::min(marks[36].z, marks[45].z) - 0.01f;
    const auto overTheEyes = [&](const cv::Point3f& p) {
        return p.y < brows + 0.008f && p.y > marks[30].y && std::abs(p.x) < outer && p.z > behindEyes;
    };
    Haircut cut;
    cut.vertices = hair.vertices;
    for (size_t t = 0; t < hair.triangles.size(); ++t) {
        if (std::any_of(hair.triangles[t].begin(), hair.triangles[t].end(),
                        [&](int v) { return overTheEyes(hair.vertices[size_t(v)]); }))
            continue;
        cut.faces.push_back({size_t(hair.triangles[t][0]), size_t(hair.triangles[t][1]), size_t(hair.triangles[t][2])});
        std::vector<cv::Point2d> corners;
        for (const cv::Point2f& uv : hair.uvs[t])
            corners.emplace_back(uv.x, 1.0 - uv.y);
        cut.uvs.push_back(corners);
    }
    cut.texture = hair.texture;
    return cut;
}

const OpenHair& openHairNamed(const std::vector<OpenHair>& hairs, const std::string& name)
{
    for (const OpenHair& hair : hairs)
        if (hair.name == name)
            return hair;
    throw RuleBreach(haircutRule, "the open body has no hair mesh " + name);
}

/// Distance from each point to the nearest of `to` (brute force over a coarse grid of cells).
std::vector<float> nearestDistances(const std::vector<cv::Point3f>& from, const std::vector<cv::Point3f>& to)
{
    constexpr float cell = 0.02f;
    std::map<std::array<int, 3>, std::vector<size_t>> grid;
    const auto key = [&](const cv::Point3f& p) {
        return std::array<int, 3>{int(std::floor(p.x / cell)), int(std::floor(p.y / cell)),
                                  int(std::floor(p.z / cell))};
    };
    for (size_t v = 0; v < to.size(); ++v)
        grid[key(to[v])].push_back(v);
    std::vector<float> distances;
    for (const cv::Point3f& p : from) {
        const std::array<int, 3> k = key(p);
        float best = std::numeric_limits<float>::infinity();
        for (int reach = 1; reach <= 6 && !std::isfinite(best); ++reach)
            for (int dx = -reach; dx <= reach; ++dx)
                for (int dy = -reach; dy <= reach; ++dy)
                    for (int dz = -reach; dz <= reach; ++dz) {
                        const auto found = grid.find({k[0] + dx, k[1] + dy, k[2] + dz});
                        if (found != grid.end())
                            for (size_t v : found->second)
                                best = std::min(best, float(cv::norm(p - to[v])));
                    }
        distances.push_back(best);
    }
    return distances;
}

/// The rules the pipeline and the viewer rely on: enough faces, finite numbers, hair over the crown and close to the
/// scalp there, and no strand far from the head.
void checkHaircut(const AnimatedFaceTemplate& face, const HaircutStyle& style, const Haircut& cut)
{
    if (cut.faces.size() < 500)
        throw RuleBreach(haircutRule, style.name + " has only " + std::to_string(cut.faces.size()) + " faces");
    float top = -1;
    for (const cv::Point3f& p : cut.vertices) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            throw RuleBreach(haircutRule, style.name + " holds a number that is not finite");
        top = std::max(top, p.y);
    }
    std::vector<cv::Point3f> skin;
    float skinTop = -1;
    for (size_t v = 0; v < face.head.vertices.size(); ++v)
        if (face.head.parts[v] == TemplatePart::skin) {
            skin.push_back(face.head.vertices[v]);
            skinTop = std::max(skinTop, face.head.vertices[v].y);
        }
    if (!(top > skinTop && top < skinTop + 0.06f))
        throw RuleBreach(haircutRule,
                         style.name + " does not sit on the crown (" + std::to_string(top - skinTop) + " m above it)");
    // Above the eyes the hair lies on the scalp; below, long hair may hang free.
    const float eyes = 0.5f * (face.head.landmarks[36].y + face.head.landmarks[45].y);
    std::vector<cv::Point3f> crown;
    for (const cv::Point3f& p : cut.vertices)
        if (p.y > eyes)
            crown.push_back(p);
    const std::vector<float> distances = nearestDistances(crown, skin);
    const float farthest = distances.empty() ? 0.f : *std::max_element(distances.begin(), distances.end());
    if (!(farthest < 0.06f))
        throw RuleBreach(haircutRule,
                         style.name + " stands " + std::to_string(farthest) + " m off the scalp above the eyes");
}

void drawHaircutSheet(const AnimatedFaceTemplate& face, const cv::Mat& texture, const std::vector<Haircut>& cuts,
                      const std::string& path)
{
    constexpr int side = 360;
    cv::Mat sheet(side * int(cuts.size()), side * 2, CV_8UC3, cv::Scalar(60, 60, 60));
    Mesh head;
    head.vertices = face.head.vertices;
    head.faces = face.head.faces;
    head.parametrization.uvMapping = face.head.uvs;
    head.parametrization.texture = texture;
    const cv::Vec3d light = cv::normalize(cv::Vec3d(-0.4, -0.5, -1.0));
    for (size_t c = 0; c < cuts.size(); ++c) {
        Mesh hair;
        hair.vertices = cuts[c].vertices;
        hair.faces = cuts[c].faces;
        hair.parametrization.uvMapping = cuts[c].uvs;
        hair.parametrization.texture = cuts[c].texture;
        denormalizeMapping(hair.parametrization.uvMapping, hair.parametrization.texture);
        for (int view = 0; view < 2; ++view) {
            const double a = view * 35.0 * CV_PI / 180.0;
            const cv::Matx33d turn(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
            const cv::Matx33d rotation = cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1) * turn;
            const PoseRT pose{cv::Mat(rotation), cv::Mat(cv::Vec3d(0, 0.02, 0.75))};
            const PinholeCamera camera(30.f, cv::Size(side, side));
            cv::Mat canvas(side, side, CV_8UC3, cv::Scalar(60, 60, 60));
            cv::Mat nearest(side, side, CV_32F, cv::Scalar(std::numeric_limits<float>::infinity()));
            for (const Mesh* mesh : {&head, &hair}) {
                cv::Rect rect(0, 0, side, side);
                cv::Mat ids, depth, colour;
                renderMesh(*mesh, camera, pose, rect, nullptr, &ids, &depth, &colour);
                for (int y = 0; y < ids.rows; ++y)
                    for (int x = 0; x < ids.cols; ++x) {
                        const int id = ids.at<int>(y, x);
                        const float d = depth.at<float>(y, x);
                        float& best = nearest.at<float>(rect.y + y, rect.x + x);
                        if (id < 0 || !(d < best))
                            continue;
                        best = d;
                        const auto& f = mesh->faces[size_t(id)];
                        const cv::Point3f n3 = (mesh->vertices[f[1]] - mesh->vertices[f[0]])
                                                   .cross(mesh->vertices[f[2]] - mesh->vertices[f[0]]);
                        cv::Vec3d n = rotation * cv::normalize(cv::Vec3d(n3.x, n3.y, n3.z));
                        if (n[2] > 0)
                            n = -n;
                        const double shade = 0.35 + 0.65 * std::max(0.0, n.dot(light));
                        canvas.at<cv::Vec3b>(rect.y + y, rect.x + x) = colour.at<cv::Vec3b>(y, x) * shade;
                    }
            }
            canvas.copyTo(sheet(cv::Rect(view * side, int(c) * side, side, side)));
        }
    }
    writeImage(path, sheet);
}

void writeHaircut(const AnimatedFaceTemplate& face, const Haircut& cut, const std::string& folder)
{
    std::filesystem::create_directories(folder);
    const std::vector<float> pull(cut.vertices.size(), 1.f);
    quillet::saveModelToBinPLY(folder + "/mesh.ply", &cut.vertices, nullptr, &cut.faces, &cut.uvs, "texture.png",
                               nullptr, nullptr, nullptr, PhysicalUnits::meters, false, nullptr, &pull);
    writeImage(folder + "/texture.png", cut.texture);
    transferTransformPrepareData(face.head.vertices, cut.vertices, cut.faces, folder + "/data.bin");
}

// ---- shape modifications ----

struct Modification {
    std::string name;
    std::vector<std::pair<std::string, float>> targets;
};

const std::vector<Modification>& modifications()
{
    static const std::vector<Modification> list = {
        {"nose_longer", {{"nose/nose-scale-vert-incr", 1.f}}},
        {"chin_wider", {{"chin/chin-width-max", 1.f}}},
        {"eyes_higher", {{"eyes/l-eye-height1-max", 1.f}, {"eyes/r-eye-height1-max", 1.f}}},
    };
    return list;
}

} // namespace

AnimatedFaceImages paintAnimatedFaceImages(const AnimatedFaceTemplate& face, const TemplateImages& mobileImages)
{
    AnimatedFaceImages images;
    const cv::Vec3b skin = mobileImages.texture.at<cv::Vec3b>(fallbackTexel);
    images.texture = cv::Mat(textureSide, textureSide, CV_8UC3, cv::Scalar(skin[0], skin[1], skin[2]));
    cv::resize(mobileImages.texture, images.texture(animatedFacePhotoRect), animatedFacePhotoRect.size(), 0, 0,
               cv::INTER_AREA);
    // The eye: a grey iris with a black pupil inside a light sclera, the ring between them blended.
    cv::Mat eye = images.texture(animatedFaceEyeRect);
    for (int y = 0; y < eye.rows; ++y)
        for (int x = 0; x < eye.cols; ++x) {
            const double r = std::hypot(x - animatedFaceEyeCentre.x, y - animatedFaceEyeCentre.y);
            double grey = 194;
            if (r < 40)
                grey = 0;
            else if (r <= animatedFaceIrisRadius)
                grey = 40;
            else if (r < animatedFaceScleraRadius)
                grey = 40 +
                       (194 - 40) * (r - animatedFaceIrisRadius) / (animatedFaceScleraRadius - animatedFaceIrisRadius);
            eye.at<cv::Vec3b>(y, x) = cv::Vec3b::all(static_cast<uchar>(grey));
        }

    images.mask = cv::Mat(textureSide, textureSide, CV_8UC1, cv::Scalar(maskKeep));
    cv::Mat photo = cv::Mat::zeros(images.mask.size(), CV_8UC1);
    images.teethMask = cv::Mat::zeros(images.mask.size(), CV_8UC1);
    for (size_t f = 0; f < face.head.faces.size(); ++f) {
        const auto& corners = face.head.faces[f];
        const TemplatePart part = face.head.parts[corners[0]];
        if (takesPhoto(face, corners))
            fillTriangle(photo, face.head.uvs[f], cv::Scalar(255));
        if (part == TemplatePart::upperTeeth || part == TemplatePart::lowerTeeth)
            fillTriangle(images.teethMask, face.head.uvs[f], cv::Scalar(255));
    }
    // Photo texels reach a little past their charts, so that lookups at a chart's rim find the photo's colour.
    cv::dilate(photo, photo, cv::Mat::ones(7, 7, CV_8UC1));
    photo(cv::Rect(0, animatedFacePhotoRect.height, textureSide, textureSide - animatedFacePhotoRect.height)).setTo(0);
    images.mask.setTo(maskPhoto, photo);
    images.ambientOcclusion = cv::Mat(images.mask.size(), CV_8UC3, cv::Scalar::all(255));

    // Brows: dark along the brow line, for the flat-coloured texture.
    images.browsMask = cv::Mat(images.mask.size(), CV_8UC1, cv::Scalar(255));
    for (size_t f = 0; f < face.head.faces.size(); ++f) {
        const cv::Point3f c = (face.head.vertices[face.head.faces[f][0]] + face.head.vertices[face.head.faces[f][1]] +
                               face.head.vertices[face.head.faces[f][2]]) *
                              (1.f / 3.f);
        for (int i = 17; i < 26; ++i) {
            if (i == 21)
                continue;
            const cv::Point3f a = face.head.landmarks[size_t(i)], b = face.head.landmarks[size_t(i + 1)];
            const cv::Point3f ab = b - a;
            const float t = std::clamp((c - a).dot(ab) / ab.dot(ab), 0.f, 1.f);
            if (cv::norm(c - (a + ab * t)) < 0.004)
                fillTriangle(images.browsMask, face.head.uvs[f], cv::Scalar(0));
        }
    }
    cv::GaussianBlur(images.browsMask, images.browsMask, cv::Size(9, 9), 0);
    return images;
}

void checkAnimatedFaceImages(const AnimatedFaceTemplate& face, const AnimatedFaceImages& images)
{
    const auto broken = [](const std::string& detail) { throw RuleBreach(imagesRule, detail); };
    const cv::Size size(textureSide, textureSide);
    for (const cv::Mat* image :
         {&images.texture, &images.mask, &images.teethMask, &images.ambientOcclusion, &images.browsMask})
        if (image->size() != size)
            broken("an image is not 2048 x 2048");
    if (images.texture.type() != CV_8UC3 || images.ambientOcclusion.type() != CV_8UC3)
        broken("the texture and the ambient occlusion have three channels");
    if (images.mask.type() != CV_8UC1 || images.teethMask.type() != CV_8UC1 || images.browsMask.type() != CV_8UC1)
        broken("the masks have one channel");
    // Mask values: only the four levels; texels to be filled never next to kept ones, where black would bleed in.
    cv::Mat levels = (images.mask == maskInpaint) | (images.mask == maskKeep) | (images.mask == maskPhotoMainOnly) |
                     (images.mask == maskPhoto);
    if (cv::countNonZero(levels) != levels.rows * levels.cols)
        broken("the mask holds a value other than 0, 85, 170 and 255");
    cv::Mat filled = images.mask == maskInpaint, kept = images.mask == maskKeep, grown;
    cv::dilate(filled, grown, cv::Mat::ones(3, 3, CV_8UC1));
    if (cv::countNonZero(grown & kept) != 0)
        broken("a texel to be filled touches a kept one");
    if (cv::countNonZero(images.mask(cv::Rect(0, animatedFacePhotoRect.height, textureSide,
                                              textureSide - animatedFacePhotoRect.height)) != maskKeep) != 0)
        broken("the mask takes photo texels outside the photo rectangle");
    // Every corner of a face that takes the photo lies on a photo texel.
    for (size_t f = 0; f < face.head.faces.size(); ++f)
        if (takesPhoto(face, face.head.faces[f]))
            for (const cv::Point2d& uv : face.head.uvs[f])
                if (images.mask.at<uchar>(cv::Point(int(uv.x), int(uv.y))) != maskPhoto)
                    broken("face " + std::to_string(f) + " takes the photo but its texels do not");
    // The eye picture: a grey iris, a black pupil, a light sclera, centred where the eye recolouring looks.
    const cv::Mat eye = images.texture(animatedFaceEyeRect);
    const auto grey = [&](int dx, int dy) { return eye.at<cv::Vec3b>(animatedFaceEyeCentre + cv::Point(dx, dy))[0]; };
    if (grey(0, 0) != 0 || grey(70, 0) != 40 || grey(0, -animatedFaceIrisRadius) != 40 ||
        grey(animatedFaceScleraRadius + 5, 0) != 194)
        broken("the eye picture is not iris, pupil and sclera about its centre");
    if (cv::countNonZero(images.teethMask) == 0)
        broken("the teeth mask is empty");
}

FaceModel buildFaceModel(const OpenBody& body, const AnimatedFaceTemplate& face, int components)
{
    if (face.head.hidden.size() != face.head.vertices.size())
        throw RuleBreach(modelRule, "the template does not tell its hidden skin");
    FaceModel model;
    model.mean = face.fitVertices;
    std::vector<int> bodyOf;
    for (size_t full : face.fitToFull) {
        const int b = face.head.bodyVertex[full];
        if (b < 0)
            throw RuleBreach(modelRule, "a fit vertex has no body vertex to take morph targets from");
        bodyOf.push_back(b);
    }
    std::vector<std::string> names;
    for (const std::string& name : body.targetNames())
        if (isFaceTarget(name))
            names.push_back(name);
    if (static_cast<int>(names.size()) < components)
        throw RuleBreach(modelRule, "only " + std::to_string(names.size()) + " face targets");
    const int columns = static_cast<int>(3 * bodyOf.size());
    cv::Mat data(static_cast<int>(names.size()), columns, CV_64F);
    for (size_t t = 0; t < names.size(); ++t) {
        const BodyOffsets offsets = body.morphTarget(names[t]);
        std::vector<cv::Point3d> moved(bodyOf.size());
        for (size_t v = 0; v < bodyOf.size(); ++v)
            moved[v] = cv::Point3d(offsets[size_t(bodyOf[v])]);
        removeSimilarity(model.mean, moved);
        // The components are the skin's, as the body's targets shape it; the teeth and the tongue follow it, and so,
        // afterwards, does the hidden skin (below).
        for (size_t v = 0; v < bodyOf.size(); ++v)
            if (face.head.parts[face.fitToFull[v]] != TemplatePart::skin)
                moved[v] = cv::Point3d(0, 0, 0);
        double* row = data.ptr<double>(static_cast<int>(t));
        for (size_t v = 0; v < bodyOf.size(); ++v) {
            row[3 * v] = moved[v].x;
            row[3 * v + 1] = moved[v].y;
            row[3 * v + 2] = moved[v].z;
        }
    }
    // Targets are one-sided (increase or decrease) at full weight; each counts as a sample of a face's variation.
    const cv::Mat gram = data * data.t();
    cv::Mat eigenvalues, eigenvectors;
    cv::eigen(gram, eigenvalues, eigenvectors);
    const double samples = static_cast<double>(names.size());
    for (int k = 0; k < components; ++k) {
        const double value = eigenvalues.at<double>(k);
        if (!(value > 0))
            throw RuleBreach(modelRule, "component " + std::to_string(k) + " has no variance");
        // Unit vector of the component, times its standard deviation over the targets.
        cv::Mat direction = eigenvectors.row(k) * data / std::sqrt(value);
        direction *= std::sqrt(value / samples);
        std::vector<cv::Point3f> component(bodyOf.size());
        for (size_t v = 0; v < bodyOf.size(); ++v)
            component[v] = cv::Point3f(static_cast<float>(direction.at<double>(int(3 * v))),
                                       static_cast<float>(direction.at<double>(int(3 * v + 1))),
                                       static_cast<float>(direction.at<double>(int(3 * v + 2))));
        model.components.push_back(std::move(component));
    }
    // The teeth, the tongue and the hidden skin (the inside of the mouth, of the nostrils and of the eye sockets)
    // move as the visible skin around them does, weighted by closeness, so that they stay inside the lips and the
    // jaw: the body's targets shape the outside of the face and leave the mouth cavity behind, and following only the
    // nearest skin left the back of the tongue in place too, so that both showed through under a chin that rose.
    constexpr double reach = 0.02;
    const auto follows = [&](size_t v) {
        const size_t full = face.fitToFull[v];
        return face.head.parts[full] != TemplatePart::skin || face.head.hidden[full];
    };
    std::vector<size_t> seen;
    for (size_t v = 0; v < face.fitToFull.size(); ++v)
        if (!follows(v))
            seen.push_back(v);
    for (size_t v = 0; v < face.fitToFull.size(); ++v) {
        if (!follows(v))
            continue;
        // Distances are counted from the nearest visible skin, so a vertex deep in the mouth follows the skin
        // around its nearest part of the outside.
        double nearest = std::numeric_limits<double>::max();
        for (size_t s : seen)
            nearest = std::min(nearest, cv::norm(model.mean[s] - model.mean[v]));
        std::vector<std::pair<size_t, double>> weights;
        double total = 0;
        for (size_t s : seen) {
            const double d = cv::norm(model.mean[s] - model.mean[v]) - nearest;
            if (d < 3 * reach) {
                weights.emplace_back(s, std::exp(-0.5 * d * d / (reach * reach)));
                total += weights.back().second;
            }
        }
        if (!(total > 0))
            throw RuleBreach(modelRule, "the fit template shows no skin");
        for (size_t k = 0; k < model.components.size(); ++k) {
            cv::Point3d moved(0, 0, 0);
            for (const auto& [s, w] : weights)
                moved += cv::Point3d(model.components[k][s]) * (w / total);
            model.components[k][v] = cv::Point3f(moved);
        }
    }
    return model;
}

std::vector<std::string> animatedFaceHaircutNames()
{
    std::vector<std::string> names;
    for (const HaircutStyle& style : haircutStyles())
        names.push_back("base/" + style.name);
    return names;
}

void writeAnimatedFaceResources(const OpenBody& body, const std::string& looksFolder, const std::string& modelsFolder,
                                const std::string& geometryLayersPath, const std::string& rootFolder,
                                const std::string& haircutSheetPath)
{
    const HeadTemplate mobile = buildHeadTemplate(body);
    const AnimatedFaceTemplate face = buildAnimatedFaceTemplate(mobile);
    checkAnimatedFaceTemplate(face);
    const AnimatedFaceImages images = paintAnimatedFaceImages(face, paintTemplateImages(mobile));
    checkAnimatedFaceImages(face, images);
    for (const char* folder : {animatedFaceStyledFolder, animatedFaceLegacyFolder})
        writeTemplateFolder(face, images, rootFolder, folder);

    const FaceModel model = buildFaceModel(body, face, faceModelComponents);
    for (const auto& component : model.components) {
        double length = 0;
        for (const cv::Point3f& p : component)
            length = std::max(length, cv::norm(p));
        if (!(length > 1e-4 && length < 0.05))
            throw RuleBreach(modelRule, "a component moves the face by " + std::to_string(length) + " m");
    }
    writeFaceModel(model, rootFolder + "/" + filenames::pcaFolder);

    const GraphModel mesh = loadGraphModel(modelsFolder + "/facemesh.json");
    GeometryLayers layers;
    if (geometryLayersPath.empty()) {
        layers.weights = cv::Mat::zeros(faceModelComponents, 468 * 3, CV_32F);
        layers.bias = cv::Mat::zeros(1, faceModelComponents, CV_32F);
        layers.fovWeights = cv::Mat::zeros(1, 468 * 3, CV_32F);
    } else {
        layers = readGeometryLayers(geometryLayersPath, faceModelComponents);
    }
    const Net geometry = buildGeometryNetwork(mesh, layers.weights, layers.bias, layers.fovWeights, layers.fovBias);
    if (!geometry.write((rootFolder + "/geometry_model.bin").c_str(), 0))
        throw std::runtime_error("cannot write the geometry network");
    makeFaceAnalysisResources(modelsFolder, rootFolder + "/face_analysis");
    makeAttributeResources(modelsFolder, rootFolder);

    // Expression sets for the full template.
    const MappedHead head{face.head.vertices, face.head.faces, face.head.bodyVertex};
    const Eyeballs eyeballs = findEyeballs(head);
    const ExpressionBody expressionBody = loadExpressionBody(body);
    const ShapeSet mobileSet = gatherOntoHead(composeMobileShapes(expressionBody), head, eyeballs);
    checkShapeSet(head, eyeballs, mobileSet, {mobileShapeNames.begin(), mobileShapeNames.end()});
    const ShapeSet legacySet = legacyShapes(mobileSet);
    checkLegacyShapes(legacySet);
    writeShapeSet(rootFolder + "/blendshapes/base/mobile_51", head, mobileSet);
    writeShapeSet(rootFolder + "/blendshapes/base/legacy_45", head, legacySet);

    // Haircuts.
    Json::Value haircutList(Json::arrayValue);
    const std::vector<OpenHair> openHair = loadOpenHair(looksFolder, body);
    std::vector<Haircut> cuts;
    for (const HaircutStyle& style : haircutStyles())
        cuts.push_back(makeHaircut(face, openHairNamed(openHair, style.openHair)));
    // The picture comes first, so that a haircut that breaks a rule can be seen.
    if (!haircutSheetPath.empty())
        drawHaircutSheet(face, images.texture, cuts, haircutSheetPath);
    for (size_t c = 0; c < cuts.size(); ++c) {
        const HaircutStyle& style = haircutStyles()[c];
        checkHaircut(face, style, cuts[c]);
        writeHaircut(face, cuts[c], rootFolder + "/" + filenames::haircutsFolder + "/base/" + style.name);
        haircutList.append(style.name);
    }

    // Shape modifications: one shape each, the full template moved by body targets.
    for (const Modification& modification : modifications()) {
        std::vector<cv::Point3f> moved = face.head.vertices;
        double largest = 0;
        for (const auto& [target, weight] : modification.targets) {
            if (!body.hasTarget(target))
                throw RuleBreach(modificationRule, modification.name + " needs the body target " + target);
            const BodyOffsets offsets = body.morphTarget(target);
            for (size_t v = 0; v < moved.size(); ++v)
                if (face.head.bodyVertex[v] >= 0)
                    moved[v] += offsets[size_t(face.head.bodyVertex[v])] * weight;
        }
        for (size_t v = 0; v < moved.size(); ++v)
            largest = std::max(largest, cv::norm(moved[v] - face.head.vertices[v]));
        if (!(largest > 0.001 && largest < 0.03))
            throw RuleBreach(modificationRule, modification.name + " moves the head by " + std::to_string(largest));
        const std::string folder = rootFolder + "/" + filenames::shapeModificationsFolder + "/" + modification.name;
        std::filesystem::create_directories(folder);
        quillet::saveModelToBinPLY(folder + "/right_side.bin.ply", &moved, nullptr, &face.head.faces, nullptr, "",
                                   nullptr, nullptr, nullptr, PhysicalUnits::meters, false);
    }

    Json::Value root(Json::objectValue);
    root["pipeline_type"] = "animated_face";
    root["haircuts"]["base"] = haircutList;
    root["blendshapes"]["base"].append("legacy_45");
    root["blendshapes"]["base"].append("mobile_51");
    root["additional_textures"]["base"].append("lips_mask");
    root["additional_textures"]["base"].append("smooth_eyelashes_texture");
    root["additional_textures"]["base"].append("cartoonish_texture");
    if (root["haircuts"]["base"].size() < 6)
        throw RuleBreach(listRule, "fewer than six haircuts");
    writeText(rootFolder + "/" + filenames::allResourceListFilename, styled(root));
}

} // namespace vendrill::resources
