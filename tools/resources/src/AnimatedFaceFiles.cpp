/*
 * Builds one head template and the animated face made from it, then writes what depends on them:
 * two template folders, the face model, the networks, expression sets, haircuts, shape
 * modifications and a list in JSON. The face and its images are checked before the first file is
 * written, and then handed read-only to the later steps. A broken rule is thrown as a RuleBreach
 * and ends the run, so files written up to that point stay on disk. The haircuts come before the
 * resource list, because the list takes its names from them.
 */
#include "AnimatedFaceParts.h"

#include "resources/FaceNetworks.h"
#include "resources/GraphModel.h"
#include "resources/ResourceFolder.h"
#include "resources/TemplateImages.h"

#include "base/Filenames.h"
#include "core/Mesh.h"
#include "io/PlyFiles.h"

#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace vendrill::resources {
namespace {

constexpr const char* modificationRule = "shape modifications";
constexpr const char* listRule = "animated-face resource list";
/// Components of the face model and outputs of the geometry network.
constexpr int faceModelComponents = 40;

// The JSON writer ends without a line break, so one is added here.
std::string styled(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    return Json::writeString(writer, value) + "\n";
}

// Called once per style with the same face and images. Only the folder and the texture name built
// from it differ between the two calls.
void writeTemplateFolder(const AnimatedFaceTemplate& face, const AnimatedFaceImages& images,
                         const std::string& rootFolder, const std::string& templateFolder)
{
    const std::string folder = rootFolder + "/" + templateFolder;
    std::filesystem::create_directories(folder + "/parametric_cartoonish");
    const std::string textureName = templateFolder + "/" + templateTextureFile;
    // Model files keep the texture points as fractions of the texture.
    UvMapping uvs = face.head.uvs;
    // The scaling is done on a copy, because the face still needs its pixel coordinates for the
    // second template folder and for the haircut sheet. With a side of 2048, a coordinate of 1024
    // becomes 0.5.
    normalizeMapping(uvs, animatedFaceTextureSide, animatedFaceTextureSide);
    const std::string full = folder + "/" + filenames::templateFullFilename;
    quillet::saveModelToBinPLY(full, &face.head.vertices, nullptr, &face.head.faces, &uvs, textureName, nullptr,
                               nullptr, nullptr, PhysicalUnits::meters, false, nullptr, &face.weights);
    // This is given the path of the PLY just saved, so it has to come after the save.
    nameTextureByResource(full, templateTextureFile, textureName);
    // The fitting mesh gets the same weight of 1 on each vertex. The full mesh above carries
    // face.weights instead, where a negative value marks a vertex of the photo face.
    const std::vector<float> fitWeights(face.fitVertices.size(), 1.f);
    quillet::saveModelToBinPLY(folder + "/" + filenames::templateNicpFilename, &face.fitVertices, nullptr,
                               &face.fitFaces, nullptr, "", nullptr, nullptr, nullptr, PhysicalUnits::meters, false,
                               nullptr, &fitWeights);
    writePlainImage(folder + "/" + templateTextureFile, images.texture);
    writePlainImage(folder + "/" + filenames::templateMaskFilename, images.mask);
    writePlainImage(folder + "/" + filenames::templateTeethMask, images.teethMask);
    writePlainImage(folder + "/" + filenames::ambientOcclusionsMaskFilename, images.ambientOcclusion);
    // The cartoonish subfolder has its own brow mask but gets the same ambient occlusion image as
    // the folder above it.
    writePlainImage(folder + "/parametric_cartoonish/" + filenames::browsMaskFilename, images.browsMask);
    writePlainImage(folder + "/parametric_cartoonish/" + filenames::ambientOcclusionsMaskFilename,
                    images.ambientOcclusion);
}

/// The legacy names as mixes of the mobile shapes.
const std::vector<std::pair<std::string, std::vector<std::pair<std::string, float>>>>& legacyRecipes()
{
    // Each entry is a weighted sum: LipsLowerOpen is 0.6 of both lower-lip shapes plus 0.3 of
    // jawOpen. A gaze shape joins the outward look of one eye with the inward look of the other,
    // so that both turn to the same side. The empty recipe of base_head gives the neutral shape.
    // Adding or removing an entry also means changing the count in checkLegacyShapes and the name
    // legacy_45, which is used both as a folder and in the resource list.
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

// Builds the shapes in recipe order. The mobile set must hold at least one shape, since the first
// one gives the vertex count, and its shapes must all have that many offsets.
ShapeSet legacyShapes(const ShapeSet& mobile)
{
    // Maps a shape's name to its position in the set. If a name came twice, the later position
    // would win.
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < mobile.names.size(); ++i)
        index[mobile.names[i]] = i;
    ShapeSet legacy;
    const size_t n = mobile.offsets.front().size();
    for (const auto& [name, parts] : legacyRecipes()) {
        // Starting from zero lets a recipe without parts come out as a shape that moves nothing.
        std::vector<cv::Point3f> offsets(n, cv::Point3f(0, 0, 0));
        for (const auto& [part, weight] : parts) {
            const auto found = index.find(part);
            // A missing part stops the run rather than leaving a shape that is only partly mixed.
            if (found == index.end())
                throw RuleBreach(blendshapeSetRule, "the legacy shape " + name + " needs " + part);
            // For JawChew, a vertex that jawOpen moves by 10 mm and mouthClose by -3 mm along an
            // axis ends at 0.4 * 10 - 3 = 1 mm.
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
            // This has to be tested before the maximum is taken: std::max(largest, NaN) returns
            // largest, so a NaN would otherwise go unnoticed.
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                throw RuleBreach(blendshapeSetRule, legacy.names[i] + " holds a number that is not finite");
            largest = std::max(largest, cv::norm(p));
        }
        // Throws when exactly one side holds: a named expression that moves no vertex by 1 mm, or
        // a base_head that does. A Puff with a largest shift of 0.0004 gives true against false
        // and throws, while a base_head of zeros gives true on both sides and passes.
        if ((largest < 0.001) != (legacy.names[i] == "base_head"))
            throw RuleBreach(blendshapeSetRule, legacy.names[i] + " moves the head by " + std::to_string(largest));
        // Comparing only with earlier shapes covers each pair once, 990 pairs for 45 shapes.
        for (size_t j = 0; j < i; ++j) {
            double difference = 0;
            for (size_t v = 0; v < legacy.offsets[i].size(); ++v)
                difference = std::max(difference, cv::norm(legacy.offsets[i][v] - legacy.offsets[j][v]));
            // Two shapes count as alike when no vertex differs by half a millimetre or more.
            if (difference < 0.0005)
                throw RuleBreach(blendshapeSetRule, legacy.names[i] + " is alike " + legacy.names[j]);
        }
    }
}

// One named change of the head, made by adding up weighted body targets.
struct Modification {
    // Also the name of the folder that the shape is written to.
    std::string name;
    std::vector<std::pair<std::string, float>> targets;
};

const std::vector<Modification>& modifications()
{
    // The eyes need a target for each side, and both carry the same weight so that they rise
    // together.
    static const std::vector<Modification> list = {
        {"nose_longer", {{"nose/nose-scale-vert-incr", 1.f}}},
        {"chin_wider", {{"chin/chin-width-max", 1.f}}},
        {"eyes_higher", {{"eyes/l-eye-height1-max", 1.f}, {"eyes/r-eye-height1-max", 1.f}}},
    };
    return list;
}

/// The face model, each component moving the face by a plausible length.
void writeFaceModelFiles(const OpenBody& body, const AnimatedFaceTemplate& face, const std::string& rootFolder)
{
    const FaceModel model = buildFaceModel(body, face, faceModelComponents);
    for (const auto& component : model.components) {
        // The length of a component is the largest shift it gives to a single vertex.
        double length = 0;
        for (const cv::Point3f& p : component)
            length = std::max(length, cv::norm(p));
        // The bounds are 0.1 mm and 5 cm, both excluded. A component without points keeps the
        // length 0 and is refused.
        if (!(length > 1e-4 && length < 0.05))
            throw RuleBreach(animatedFaceModelRule, "a component moves the face by " + std::to_string(length) + " m");
    }
    // Reached only when every component has passed, so a refused model leaves no files of its own.
    writeFaceModel(model, rootFolder + "/" + filenames::pcaFolder);
}

/// The geometry network with its fitted last layers, or zero ones where no file is named.
void writeGeometryNetwork(const std::string& modelsFolder, const std::string& geometryLayersPath,
                          const std::string& rootFolder)
{
    const GraphModel mesh = loadGraphModel(modelsFolder + "/facemesh.json");
    GeometryLayers layers;
    if (geometryLayersPath.empty()) {
        // The sizes must fit the mesh network and the face model: 468 points with 3 coordinates
        // give 1404 columns, against one row for each of the 40 components. The bias has one
        // number per component, and fovBias keeps the value GeometryLayers gives it.
        layers.weights = cv::Mat::zeros(faceModelComponents, 468 * 3, CV_32F);
        layers.bias = cv::Mat::zeros(1, faceModelComponents, CV_32F);
        layers.fovWeights = cv::Mat::zeros(1, 468 * 3, CV_32F);
    } else {
        layers = readGeometryLayers(geometryLayersPath, faceModelComponents);
    }
    const Net geometry = buildGeometryNetwork(mesh, layers.weights, layers.bias, layers.fovWeights, layers.fovBias);
    // A false result is turned into an exception, since the run would otherwise go on without this
    // file.
    if (!geometry.write((rootFolder + "/geometry_model.bin").c_str(), 0))
        throw std::runtime_error("cannot write the geometry network");
}

/// The expression sets of the full template: the 51 mobile shapes and the 45 legacy ones made of them.
void writeExpressionSets(const OpenBody& body, const AnimatedFaceTemplate& face, const std::string& rootFolder)
{
    const MappedHead head{face.head.vertices, face.head.faces, face.head.bodyVertex};
    const Eyeballs eyeballs = findEyeballs(head);
    const ExpressionBody expressionBody = loadExpressionBody(body);
    const ShapeSet mobileSet = gatherOntoHead(composeMobileShapes(expressionBody), head, eyeballs);
    // The mobile set is checked first because the legacy shapes are sums of it, and an error there
    // would spread into them.
    checkShapeSet(head, eyeballs, mobileSet, {mobileShapeNames.begin(), mobileShapeNames.end()});
    const ShapeSet legacySet = legacyShapes(mobileSet);
    checkLegacyShapes(legacySet);
    // Both sets have passed their checks before either is written. The last parts of these paths
    // must match the names listed by writeResourceList.
    writeShapeSet(rootFolder + "/blendshapes/base/mobile_51", head, mobileSet);
    writeShapeSet(rootFolder + "/blendshapes/base/legacy_45", head, legacySet);
}

/// Shape modifications: one shape each, the full template moved by body targets.
void writeShapeModifications(const OpenBody& body, const AnimatedFaceTemplate& face, const std::string& rootFolder)
{
    for (const Modification& modification : modifications()) {
        // Each modification starts again from the unmoved template, so they do not build on one
        // another.
        std::vector<cv::Point3f> moved = face.head.vertices;
        double largest = 0;
        for (const auto& [target, weight] : modification.targets) {
            if (!body.hasTarget(target))
                throw RuleBreach(modificationRule, modification.name + " needs the body target " + target);
            const BodyOffsets offsets = body.morphTarget(target);
            // Head vertices with a negative bodyVertex have no counterpart in the body and stay
            // where they are. The others take the offset of their body vertex, scaled by the
            // weight.
            for (size_t v = 0; v < moved.size(); ++v)
                if (face.head.bodyVertex[v] >= 0)
                    moved[v] += offsets[size_t(face.head.bodyVertex[v])] * weight;
        }
        // Measured after all targets are added, so the limits apply to the combined shift and not
        // to single targets.
        for (size_t v = 0; v < moved.size(); ++v)
            largest = std::max(largest, cv::norm(moved[v] - face.head.vertices[v]));
        // The largest shift must lie between 1 mm and 3 cm.
        if (!(largest > 0.001 && largest < 0.03))
            throw RuleBreach(modificationRule, modification.name + " moves the head by " + std::to_string(largest));
        const std::string folder = rootFolder + "/" + filenames::shapeModificationsFolder + "/" + modification.name;
        std::filesystem::create_directories(folder);
        // Vertex order and faces are those of the full template, so vertex i here is vertex i
        // there. No texture points are stored.
        quillet::saveModelToBinPLY(folder + "/right_side.bin.ply", &moved, nullptr, &face.head.faces, nullptr, "",
                                   nullptr, nullptr, nullptr, PhysicalUnits::meters, false);
    }
}

/// The resource list: the haircuts, the expression sets and the extra textures the root offers.
void writeResourceList(const Json::Value& haircutList, const std::string& rootFolder)
{
    Json::Value root(Json::objectValue);
    root["pipeline_type"] = "animated_face";
    root["haircuts"]["base"] = haircutList;
    // Appending to a key that does not exist yet creates it as an array.
    root["blendshapes"]["base"].append("legacy_45");
    root["blendshapes"]["base"].append("mobile_51");
    root["additional_textures"]["base"].append("lips_mask");
    root["additional_textures"]["base"].append("smooth_eyelashes_texture");
    root["additional_textures"]["base"].append("cartoonish_texture");
    // Tested before the file is written. With the seven styles of haircutStyles one could be
    // dropped, and a second would stop the run here.
    if (root["haircuts"]["base"].size() < 6)
        throw RuleBreach(listRule, "fewer than six haircuts");
    writePlainText(rootFolder + "/" + filenames::allResourceListFilename, styled(root));
}

} // namespace

// Runs the steps in order and creates the folders as it goes. An empty geometryLayersPath gives a
// geometry network with zero last layers, and an empty haircutSheetPath skips the haircut picture.
void writeAnimatedFaceResources(const OpenBody& body, const std::string& looksFolder, const std::string& modelsFolder,
                                const std::string& geometryLayersPath, const std::string& rootFolder,
                                const std::string& haircutSheetPath)
{
    const HeadTemplate mobile = buildHeadTemplate(body);
    const AnimatedFaceTemplate face = buildAnimatedFaceTemplate(mobile);
    // Both checks stand before the first write, so a bad template or image stops the run without
    // touching the root folder.
    checkAnimatedFaceTemplate(face);
    const AnimatedFaceImages images = paintAnimatedFaceImages(face, paintTemplateImages(mobile));
    checkAnimatedFaceImages(face, images);
    for (const char* folder : {animatedFaceStyledFolder, animatedFaceLegacyFolder})
        writeTemplateFolder(face, images, rootFolder, folder);
    writeFaceModelFiles(body, face, rootFolder);
    writeGeometryNetwork(modelsFolder, geometryLayersPath, rootFolder);
    makeFaceAnalysisResources(modelsFolder, rootFolder + "/face_analysis");
    makeAttributeResources(modelsFolder, rootFolder);
    writeExpressionSets(body, face, rootFolder);
    // Made an array from the start, so that even without haircuts the list is an empty array of
    // size 0.
    Json::Value haircutList(Json::arrayValue);
    for (const std::string& name :
         writeAnimatedFaceHaircuts(face, loadOpenHair(looksFolder, body), images.texture,
                                   rootFolder + "/" + filenames::haircutsFolder + "/base", haircutSheetPath))
        haircutList.append(name);
    writeShapeModifications(body, face, rootFolder);
    // Written last, once every earlier step of the run has succeeded.
    writeResourceList(haircutList, rootFolder);
}

} // namespace vendrill::resources
