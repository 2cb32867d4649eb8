/*
 * Turns a finished head run into the avatar's output: the texture in its final layout, the mesh,
 * the model information and a glTF scene with blendshapes and skeleton. The functions share one
 * `HeadRun`, each reading what earlier ones left in it, so their order matters. Repacking comes
 * before the split by texture coordinates, which normalizes the mapping by the texture as it then
 * is. The blendshapes are collected before that split too, since they are checked against the
 * unsplit vertices, and the glTF writer needs the split's source indices to find each vertex's
 * bones.
 */
#include "HeadRun.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/WholeFile.h"
#include "config/ConfigHelpers.h"
#include "face_analysis/AttributeClassifiers.h"
#include "io/Gltf.h"
#include "mesh_utils/TextureCoordinates.h"
#include "texture_tools/AvatarValues.h"
#include "texture_tools/PixelsToFaces.h"
#include "texture_tools/Recoloring.h"

#include <opencv2/imgcodecs.hpp>

#include <stdexcept>

namespace vendrill {

namespace {

// Slots 0 to 50 of the exported shapes belong to the mobile set and 51 to 65 to the visemes, 66 in
// all.
constexpr size_t mobileSetSize = 51;
constexpr size_t visemesSetSize = 15;
constexpr size_t exportedShapesCount = mobileSetSize + visemesSetSize;
/// How far the charts' colours reach beyond their edges: a mipmap level of 8 texels still reads its own chart.
constexpr int chartEdgeTexels = 8;

// OpenCV reports a failed write either by returning false or by throwing; both end in the same
// runtime_error, which names the path.
void writeImage(const std::string& path, const cv::Mat& image)
{
    bool written = false;
    try {
        written = cv::imwrite(path, image);
    } catch (const cv::Exception& error) {
        LOG(ERROR) << error.what();
    }
    if (!written)
        throw std::runtime_error("Cannot write the image " + path);
}

// Source and target rectangles pair up by index, so an entry added to one list needs its partner
// at the same place in the other. The 32 x 32 patch is centred on the label point, moved 2048
// texels to the right.
void fillRepacker(HeadRun& run)
{
    TextureRepacker& repacker = run.repacker;
    const cv::Point2d& label = run.layout.labelPoint;
    const int lx0 = static_cast<int>(label.x + 2048 - 16);
    const int ly0 = static_cast<int>(label.y - 16);
    if (run.subtype() == 2) {
        repacker.sourceRects = {{0, 0, 2048, 2048}, {2128, 48, 624, 528}, {lx0, ly0, 32, 32}};
        repacker.targetRects = {{0, 0, 2048, 2048}, {1024, 0, 624, 528}, {0, 0, 32, 32}};
        repacker.newTextureSize = {2048, 2048};
        repacker.fallbackUv = {16, 48};
    } else {
        // Reached for subtype 1, as the caller admits only 1 and 2. Here some areas shrink to fit
        // 1024 x 1024: 180 x 300 becomes 135 x 225 and 332 x 220 becomes 249 x 165, both three
        // quarters of their size.
        repacker.sourceRects = {{448, 448, 768, 768}, {1608, 694, 240, 256}, {1708, 290, 240, 256}, {1536, 0, 180, 300},
                                {1716, 0, 332, 220},  {2128, 48, 624, 528},  {lx0, ly0, 32, 32}};
        repacker.targetRects = {{256, 256, 768, 768}, {0, 544, 256, 240}, {0, 784, 256, 240}, {640, 0, 135, 225},
                                {775, 0, 249, 165},   {0, 0, 624, 528},   {992, 165, 32, 32}};
        repacker.newTextureSize = {1024, 1024};
        repacker.fallbackUv = {1008, 213};
    }
    run.repackerActive = true;
}

} // namespace

void repackHeadTexture(HeadRun& run)
{
    const HeadPipelineParameters& p = run.parameters;
    Mesh& mesh = run.mesh;
    if (p.repackTexture) {
        LOG(INFO) << "Initializing repacker...";
        if (run.subtype() == 1 || run.subtype() == 2) {
            // The rectangles are fixed texel positions on a 4096 x 2048 sheet; on another size
            // they would cut out the wrong areas.
            CHECK(mesh.parametrization.texture.size() == cv::Size(4096, 2048));
            fillRepacker(run);
        }
    }

    const bool lipsColourGiven = isColorGiven(p.lipsColor);
    if (run.lips.isValid && !run.lips.lipsMask.empty() && (p.withLipsMask || lipsColourGiven)) {
        LOG(INFO) << "Computing Lips mask...";
        cv::Mat lipsMask = cv::Mat::zeros(mesh.parametrization.texture.size(), run.lips.lipsMask.type());
        // The intersection clips a mask larger than the texture; a smaller one leaves the rest of
        // the sheet zero.
        const cv::Rect area = cv::Rect(cv::Point(), run.lips.lipsMask.size()) & cv::Rect(cv::Point(), lipsMask.size());
        run.lips.lipsMask(area).copyTo(lipsMask(area));
        // Recolouring shifts by the wanted colour minus the measured one. It has to precede the
        // mask's repacking, while mask and texture still share the old layout.
        if (lipsColourGiven)
            recolorTexture(mesh.parametrization.texture, lipsMask, p.lipsColor - run.lips.lipsColor);
        if (run.repackerActive)
            run.repacker.repackTexture(lipsMask);
        if (p.withLipsMask && run.writesFiles())
            writeImage(run.outputPath(filenames::avatarLipsMaskFilename), lipsMask);
    }

    if (!run.sharedTextures.empty() && run.writesFiles()) {
        LOG(INFO) << "Saving additional textures...";
        for (auto& [name, image] : run.sharedTextures) {
            // Compared with the head texture before that is repacked below, so this loop must stay
            // ahead of it.
            CHECK(image.size() == mesh.parametrization.texture.size()) << name;
            if (run.repackerActive)
                run.repacker.repackTexture(image);
            writeImage(run.outputPath(name), image);
        }
    }

    if (run.repackerActive) {
        LOG(INFO) << "Repacking mesh...";
        run.repacker.repackUvMapping(mesh.parametrization.uvMapping);
        run.repacker.repackTexture(mesh.parametrization.texture);
    }
    // A mipmapped lookup near a chart's edge averages the texels beyond it: there they hold the chart's own colours,
    // so no line shows where the charts meet, as down the back of the head.
    extendChartEdges(mesh.parametrization.texture, mesh.parametrization.uvMapping, chartEdgeTexels);
}

void saveAvatarMesh(HeadRun& run)
{
    // Set even when nothing is written, so the mesh in memory carries the flag too.
    run.mesh.needEncryption = run.parameters.needEncryption;
    if (!run.writesFiles())
        return;
    LOG(INFO) << "Saving mesh...";
    run.mesh.save(run.outputPath(getAvatarMeshFilename(run.parameters.outputMeshFormat)),
                  run.outputPath(filenames::avatarTextureFilename), true, false);
}

// Each classifier is handed `modelInfo`, which `writeModelInfo` later writes out, so this has to
// run first.
void classifyFace(HeadRun& run)
{
    const HeadPipelineParameters& p = run.parameters;
    if (p.classifyGender) {
        LOG(INFO) << "classifyGender...";
        classifyGender(run.photo, run.detectedLandmarks2d, run.modelInfo);
    }
    if (p.classifyRace) {
        LOG(INFO) << "classifyRace...";
        classifyRace(run.photo, run.detectedLandmarks2d, run.modelInfo);
    }
    if (p.classifyAge) {
        LOG(INFO) << "classifyAge...";
        classifyAge(run.photo, run.detectedLandmarks2d, run.modelInfo);
    }
}

void writeModelInfo(HeadRun& run)
{
    const HeadPipelineParameters& p = run.parameters;
    Json::Value& info = run.modelInfo;
    if (p.saveIrisColor)
        saveColor8UC3(info["eye_iris_color"], run.irisColor);
    if (p.saveScleraColor)
        saveColor8UC3(info["eye_sclera_color"], run.scleraColor);
    if (p.saveSkinColor)
        saveColor8UC3(info["skin_color"], run.skinColor);
    if (p.saveLipsColor && run.lips.isValid && !run.lips.lipsMask.empty())
        saveColor8UC3(info["lips_color"], run.lips.lipsColor);
    if (p.saveLandmarks)
        saveFacialLandmarks(info, run.meshLandmarks);
    // With no entry collected, no file is written at all, rather than an empty one.
    if (info.empty() || !run.writesFiles())
        return;
    const std::string path = run.outputPath(filenames::avatarInfoFilename);
    try {
        writeFileAtomically(path, writeAvatarInfo(info));
    } catch (const std::exception&) {
        LOG(ERROR) << "Cannot open the file for writing: " << path;
        // Rethrown after logging the path, so the caller still sees the failure.
        throw;
    }
}

void collectExportedBlendshapes(HeadRun& run)
{
    LOG(INFO) << "Pipeline end!";
    // The worker must have finished before `blendshapesDataMap` is read.
    run.workers.join(HeadWorkers::blendshapesComputation);
    run.progress(0.95f);

    run.exportedShapes.assign(exportedShapesCount, {});
    run.exportedShapeNames.assign(exportedShapesCount, {});
    bool mobileBlendshapesExists = false;
    bool visemesBlendshapesExists = false;
    for (auto& [set, data] : run.blendshapesDataMap) {
        auto& [names, shapes] = data;
        CHECK_EQ(names.size(), shapes.size()) << set;
        size_t first = 0;
        // A set is recognised by its number of shapes alone, not by its key: 15 are visemes, 51
        // the mobile set, and other sizes are passed over. A second set of either size fails the
        // check. Viseme 3, for example, lands in slot 51 + 3 = 54.
        if (shapes.size() == visemesSetSize) {
            CHECK(!visemesBlendshapesExists);
            visemesBlendshapesExists = true;
            first = mobileSetSize;
        } else if (shapes.size() == mobileSetSize) {
            CHECK(!mobileBlendshapesExists);
            mobileBlendshapesExists = true;
        } else {
            continue;
        }
        for (size_t i = 0; i < shapes.size(); ++i) {
            CHECK_EQ(shapes[i].size(), run.mesh.vertices.size()) << set << " does not fit the head";
            // The offsets are moved out while the names are copied, so the map no longer holds
            // usable shapes afterwards.
            run.exportedShapes[first + i] = std::move(shapes[i]);
            run.exportedShapeNames[first + i] = names[i];
        }
    }
    CHECK(mobileBlendshapesExists);
    CHECK(visemesBlendshapesExists);
}

void splitHeadMeshByUv(HeadRun& run)
{
    Mesh& mesh = run.mesh;
    normalizeMapping(mesh.parametrization.uvMapping, mesh.parametrization.texture);
    // Passing the shapes along lets them be split with the vertices; without collected shapes a
    // null pointer is passed instead.
    std::vector<std::vector<cv::Point3f>>* shapes = run.exportedShapes.empty() ? nullptr : &run.exportedShapes;
    splitVerticesByUvMapping(mesh.vertices, mesh.faces, mesh.parametrization.uvMapping, shapes,
                             &run.splitSourceIndices);
}

void writeGltfAvatar(HeadRun& run)
{
    // An enciphered avatar keeps its texture enciphered and has no clear glTF.
    if (!run.hasOutputFolder() || run.parameters.needEncryption)
        return;
    Mesh& mesh = run.mesh;
    writeImage(run.outputPath(filenames::avatarTextureFilename), mesh.parametrization.texture);

    BonesData bones;
    // A bone index counts joints, not scene nodes. With root, mesh and skeleton as nodes 0 to 2,
    // bone 0 is the chest at node 3.
    for (size_t i = 0; i < run.skeletonNodes.size(); ++i)
        if (run.skeletonNodes[i].isJoint)
            bones.joints.push_back(static_cast<int>(i));
    bones.links.resize(mesh.vertices.size());
    for (size_t v = 0; v < mesh.vertices.size(); ++v) {
        // Bones were computed per unsplit vertex, so each split vertex takes those of the vertex
        // it came from. Without the split's indices, `at` throws.
        const size_t source = run.splitSourceIndices.at(v);
        CHECK_LT(source, run.boneIndices.size()) << "vertex without bones";
        for (int k = 0; k < 4; ++k)
            bones.links[v].push_back({run.boneIndices[source][k], run.boneWeights[source][k]});
    }

    GltfWriter writer;
    const std::int32_t model = writer.AddModel(&mesh.vertices, &mesh.faces, &mesh.parametrization.uvMapping);
    // The glTF gets the bare file name, without the output folder, whereas the image above was
    // written to the full path.
    writer.AddTexture(model, filenames::avatarTextureFilename);
    writer.AddBlendshapes(model, run.exportedShapes, &run.exportedShapeNames);
    writer.AddSkeleton(model, run.skeletonNodes, bones);
    writer.WriteToFile(run.outputPath(filenames::avatarMeshGltfFilename),
                       run.outputPath(filenames::avatarBufferGltfFilename), "");
}

} // namespace vendrill
