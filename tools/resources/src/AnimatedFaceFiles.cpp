#include "resources/AnimatedFace.h"

#include "resources/FaceNetworks.h"
#include "resources/GraphModel.h"
#include "resources/TemplateImages.h"

#include "base/Filenames.h"
#include "base/WholeFile.h"
#include "core/MeshAdjacency.h"
#include "deformation_transfer/PreprocessedTransfer.h"
#include "io/PlyFiles.h"

#include <json/writer.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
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

bool isFaceTarget(const std::string& name)
{
    static const std::set<std::string> groups{"cheek",    "chin", "ears",  "eyebrows", "eyes",
                                              "forehead", "head", "mouth", "nose"};
    const auto slash = name.find('/');
    return slash != std::string::npos && groups.count(name.substr(0, slash)) != 0;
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

struct HaircutStyle {
    std::string name;
    float front;     ///< hairline over the forehead, above the brows (m)
    float side;      ///< at the temples, above the brows
    float back;      ///< at the nape, above the brows (negative: down the neck)
    float thickness; ///< at the crown (m)
    cv::Scalar colour;
};

const std::vector<HaircutStyle>& haircutStyles()
{
    static const std::vector<HaircutStyle> styles = {
        {"buzz", 0.060f, 0.030f, -0.010f, 0.003f, {40, 45, 50}},
        {"short", 0.055f, 0.025f, -0.030f, 0.008f, {30, 50, 80}},
        {"side_part", 0.045f, 0.020f, -0.040f, 0.012f, {25, 35, 45}},
        {"quiff", 0.058f, 0.028f, -0.030f, 0.020f, {20, 60, 120}},
        {"bob", 0.030f, 0.005f, -0.080f, 0.016f, {60, 110, 170}},
        {"long", 0.035f, 0.008f, -0.150f, 0.018f, {15, 20, 25}},
    };
    return styles;
}

float smoothstep(float edge0, float edge1, float x)
{
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.f, 1.f);
    return t * t * (3.f - 2.f * t);
}

struct Haircut {
    std::vector<cv::Point3f> vertices;
    TriangleFaces faces;
    UvMapping uvs; ///< fractions
    cv::Mat texture;
};

/// A shell over the scalp above the style's hairline, thickest at the crown and thinning to the scalp at its rim.
Haircut makeHaircut(const AnimatedFaceTemplate& face, const HaircutStyle& style)
{
    const HeadTemplate& head = face.head;
    float brows = 0;
    for (int i = 17; i <= 26; ++i)
        brows += head.landmarks[size_t(i)].y / 10.f;
    // Height of the hairline above the brows by the direction around the head (0 in front, 1 at the back), and
    // between the ears no lower than their tops.
    const auto hairline = [&](const cv::Point3f& p) {
        const float around = static_cast<float>(std::abs(std::atan2(p.x, p.z)) / CV_PI);
        const float sideWeight = std::exp(-std::pow((around - 0.5f) / 0.18f, 2.f));
        const float frontToBack = style.front + (style.back - style.front) * smoothstep(0.2f, 0.95f, around);
        return brows + frontToBack * (1 - sideWeight) + style.side * sideWeight;
    };
    std::vector<cv::Point3f> normals;
    computeVerticesNormals(head.vertices, head.faces, normals);
    std::vector<int> kept(head.vertices.size(), -1);
    Haircut cut;
    for (size_t f = 0; f < head.faces.size(); ++f) {
        const auto& corners = head.faces[f];
        if (!std::all_of(corners.begin(), corners.end(), [&](size_t v) {
                return head.parts[v] == TemplatePart::skin && head.vertices[v].y > hairline(head.vertices[v]);
            }))
            continue;
        std::vector<size_t> hairFace;
        std::vector<cv::Point2d> hairUvs;
        for (size_t v : corners) {
            if (kept[v] < 0) {
                kept[v] = static_cast<int>(cut.vertices.size());
                const cv::Point3f& p = head.vertices[v];
                const float above = p.y - hairline(p);
                const float crown = smoothstep(-0.15f, 0.12f, p.y);
                const float thickness = style.thickness * smoothstep(0.f, 0.015f, above) * (0.5f + 0.5f * crown);
                cut.vertices.push_back(p + normals[v] * (0.0005f + thickness));
            }
            hairFace.push_back(size_t(kept[v]));
            const cv::Point3f& p = head.vertices[v];
            hairUvs.emplace_back(0.5 + std::atan2(p.x, p.z) / (2 * CV_PI), std::clamp(0.5 - p.y * 2.0, 0.0, 1.0));
        }
        cut.faces.push_back(hairFace);
        cut.uvs.push_back(hairUvs);
    }
    // Strands: streaks of lighter and darker hair along the texture's height.
    std::mt19937 random(static_cast<unsigned>(std::hash<std::string>()(style.name) & 0xffff));
    std::uniform_real_distribution<float> shade(-25.f, 25.f);
    cut.texture = cv::Mat(256, 256, CV_8UC3, style.colour);
    for (int x = 0; x < cut.texture.cols; ++x) {
        const float s = shade(random);
        for (int y = 0; y < cut.texture.rows; ++y)
            cut.texture.at<cv::Vec3b>(y, x) =
                cv::Vec3b(cv::saturate_cast<uchar>(style.colour[0] + s), cv::saturate_cast<uchar>(style.colour[1] + s),
                          cv::saturate_cast<uchar>(style.colour[2] + s));
    }
    cv::GaussianBlur(cut.texture, cut.texture, cv::Size(3, 1), 0);
    return cut;
}

void checkHaircut(const AnimatedFaceTemplate& face, const HaircutStyle& style, const Haircut& cut)
{
    if (cut.faces.size() < 500)
        throw RuleBreach(haircutRule, style.name + " has only " + std::to_string(cut.faces.size()) + " faces");
    // The hair lies on or outside the scalp, never more than 3 cm away, and covers the crown.
    float top = -1;
    for (const cv::Point3f& p : cut.vertices) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            throw RuleBreach(haircutRule, style.name + " holds a number that is not finite");
        top = std::max(top, p.y);
    }
    float skinTop = -1;
    for (size_t v = 0; v < face.head.vertices.size(); ++v)
        if (face.head.parts[v] == TemplatePart::skin)
            skinTop = std::max(skinTop, face.head.vertices[v].y);
    if (!(top > skinTop && top < skinTop + 0.03f))
        throw RuleBreach(haircutRule, style.name + " does not sit on the crown");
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
        double* row = data.ptr<double>(static_cast<int>(t));
        for (size_t v = 0; v < bodyOf.size(); ++v) {
            const cv::Point3f& d = offsets[size_t(bodyOf[v])];
            row[3 * v] = d.x;
            row[3 * v + 1] = d.y;
            row[3 * v + 2] = d.z;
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
    return model;
}

std::vector<std::string> animatedFaceHaircutNames()
{
    std::vector<std::string> names;
    for (const HaircutStyle& style : haircutStyles())
        names.push_back("base/" + style.name);
    return names;
}

void writeAnimatedFaceResources(const OpenBody& body, const std::string& modelsFolder,
                                const std::string& geometryLayersPath, const std::string& rootFolder)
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
    for (const HaircutStyle& style : haircutStyles()) {
        const Haircut cut = makeHaircut(face, style);
        checkHaircut(face, style, cut);
        writeHaircut(face, cut, rootFolder + "/" + filenames::haircutsFolder + "/base/" + style.name);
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
