#include "TexturingRun.h"
#include "animated_face/AnimatedFaceTexturing.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/SafePath.h"
#include "base/Strings.h"
#include "config/ConfigHelpers.h"
#include "config/PipelineSubtypes.h"
#include "fitting/MeshLandmarks.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Topology.h"
#include "resource_system/ResourceImage.h"
#include "resource_system/ResourceManager.h"
#include "texture_tools/AvatarValues.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace animated_face {

Run::Run(const cv::Mat& photo, cv::Mat& photoMask, const std::vector<cv::Point2f>& landmarks,
         const PinholeCamera& camera, const std::string& outputFolder, vendrill::Mesh& mesh, Json::Value& avatarInfo,
         const AnimatedFacePipelineParameters& parameters)
    : photo(photo), photoMask(photoMask), landmarks(landmarks), camera(camera), outputFolder(outputFolder), mesh(mesh),
      avatarInfo(avatarInfo), parameters(parameters), params(parameters.subtype, parameters.outputMeshFormat),
      subtypeFolder(pathJoin(filenames::templatesFolder, animatedFacePipelineSubtype2string(parameters.subtype)))
{}

std::unique_ptr<vendrill::Resource> resource(const std::string& name)
{
    return vendrill::ResourceManager::getInstance()->getResource(name);
}

cv::Mat resourceImage(const std::string& name)
{
    const std::unique_ptr<vendrill::Resource> r = resource(name);
    return vendrill::resourceToImage(*r, cv::IMREAD_UNCHANGED);
}

void writeImage(const std::string& path, const cv::Mat& image)
{
    bool ok = false;
    try {
        ok = cv::imwrite(path, image);
    } catch (const cv::Exception& error) {
        LOG(ERROR) << error.what();
    }
    CHECK(ok) << "cannot write " << path;
}

std::string templateFile(const Run& run, const std::string& name)
{
    return pathJoin(run.subtypeFolder, name);
}

namespace {

/// A started worker whose failure is kept for the driver, which raises it after the join.
class Worker {
public:
    template <typename Function>
    void start(Function function)
    {
        thread_ = std::thread([this, function = std::move(function)]() mutable {
            try {
                function();
            } catch (...) {
                failure_ = std::current_exception();
            }
        });
    }
    /// Joins the thread (when one runs) and raises its failure.
    void join()
    {
        if (thread_.joinable())
            thread_.join();
        if (failure_) {
            std::exception_ptr failure = failure_;
            failure_ = nullptr;
            std::rethrow_exception(failure);
        }
    }
    /// Joins without raising; for a failure that is already leaving the driver.
    void joinQuietly() noexcept
    {
        if (thread_.joinable())
            thread_.join();
        failure_ = nullptr;
    }
    ~Worker() { joinQuietly(); }

private:
    std::thread thread_;
    std::exception_ptr failure_;
};

bool askedSkinColor(const AnimatedFacePipelineParameters& p)
{
    return p.saveSkinColor || p.withCartoonishTexture;
}

void loadTemplates(Run& run)
{
    LOG(INFO) << "Loading meshes...";
    {
        const std::unique_ptr<vendrill::Resource> full = resource(templateFile(run, filenames::templateFullFilename));
        std::string textureName;
        quillet::loadModelFromBinPLY(
            full->getStream(), &run.mesh.vertices, nullptr, &run.mesh.faces, &run.mesh.parametrization.uvMapping,
            &textureName, nullptr, nullptr, &run.mesh.verticesWeights,
            run.params.multiTextureTemplate ? &run.mesh.texturesFilenames : nullptr, &run.mesh.facesTextureIndices);
        CHECK(run.mesh.faces.size() == run.mesh.parametrization.uvMapping.size());
        CHECK_EQ(run.mesh.verticesWeights.size(), run.mesh.vertices.size());
        for (const auto& face : run.mesh.faces)
            for (size_t v : face)
                CHECK_LT(v, run.mesh.vertices.size()) << "the template names a vertex that does not exist";
        CHECK(vendrill::isSafeRelativePath(textureName)) << "the template names the texture \"" << textureName << "\"";
        run.mesh.parametrization.texture = resourceImage(textureName);
        CHECK(!run.mesh.parametrization.texture.empty());
        CHECK_EQ(run.mesh.parametrization.texture.type(), CV_8UC3);
        vendrill::denormalizeMapping(run.mesh.parametrization.uvMapping, run.mesh.parametrization.texture);
        if (run.params.mainTextureFacesOnly)
            CHECK(run.mesh.facesTextureIndices.size() == run.mesh.faces.size());
        run.templateTextureSize = run.mesh.parametrization.texture.size();
    }
    if (run.params.withClientTextureTransfer) {
        // The level-of-detail mesh carries its own texture points, at the template texture's size.
        const std::unique_ptr<vendrill::Resource> lod =
            resource(templateFile(run, pathJoin(filenames::LODFolder, "LOD0.ply")));
        quillet::loadModelFromBinPLY(lod->getStream(), &run.lodMesh.vertices, nullptr, &run.lodMesh.faces,
                                     &run.lodMesh.parametrization.uvMapping, nullptr, nullptr, nullptr,
                                     &run.lodMesh.verticesWeights);
        run.lodMesh.parametrization.texture = cv::Mat(run.templateTextureSize, CV_8UC3, cv::Scalar::all(0));
        vendrill::denormalizeMapping(run.lodMesh.parametrization.uvMapping, run.templateTextureSize);
    }
    {
        const std::unique_ptr<vendrill::Resource> matches = resource(templateFile(run, filenames::matchesInfoFilename));
        if (matches->good())
            loadMatchesInfo(matches->getStream(), run.matches);
    }
}

void loadNicpTemplates(Run& run)
{
    const std::unique_ptr<vendrill::Resource> nicp = resource(templateFile(run, filenames::templateNicpFilename));
    quillet::loadModelFromBinPLY(nicp->getStream(), &run.templateNicpVertices, nullptr, &run.templateNicpFaces, nullptr,
                                 nullptr, nullptr);
    for (const auto& face : run.templateNicpFaces)
        for (size_t v : face)
            CHECK_LT(v, run.templateNicpVertices.size()) << "the fit template names a vertex that does not exist";
    if (run.params.useHaircutsTemplate) {
        const std::unique_ptr<vendrill::Resource> haircuts =
            resource(templateFile(run, filenames::templateAlignedWithHaircutsFilename));
        quillet::loadModelFromBinPLY(haircuts->getStream(), &run.templateVerticesAlignedWithHaircuts, nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
        CHECK(run.templateVerticesAlignedWithHaircuts.size() == run.mesh.vertices.size());
    }
}

void loadMasksAndPaintTeeth(Run& run)
{
    run.initialTextureMask = resourceImage(templateFile(run, filenames::templateMaskFilename));
    CHECK(run.initialTextureMask.type() == CV_8UC1);
    CHECK(run.initialTextureMask.size() == run.mesh.parametrization.texture.size());
    const auto subtype = run.parameters.subtype;
    const bool styled = subtype == AnimatedFacePipelineSubtype::baseLegacy ||
                        subtype == AnimatedFacePipelineSubtype::vendrillLegacyStyled ||
                        subtype == AnimatedFacePipelineSubtype::indieLegacyStyled;
    if (styled && isColorSet(run.parameters.teethColor, 3)) {
        const cv::Mat teethMask = resourceImage(templateFile(run, filenames::templateTeethMask));
        CHECK(teethMask.type() == CV_8UC1);
        CHECK(teethMask.size() == run.mesh.parametrization.texture.size());
        run.mesh.parametrization.texture.setTo(run.parameters.teethColor, teethMask);
    }
}

/// The template faces that take the photo: every corner weighted below zero (and of the main texture when asked).
void buildFaceMesh(Run& run)
{
    run.faceMesh = vendrill::Mesh();
    // The template's own vertices: worker 1 is rewriting those of the mesh meanwhile.
    run.faceMesh.vertices = run.initialTemplateVertices;
    for (size_t f = 0; f < run.mesh.faces.size(); ++f) {
        const auto& face = run.mesh.faces[f];
        if (!std::all_of(face.begin(), face.end(), [&](size_t v) { return run.mesh.verticesWeights[v] < 0; }))
            continue;
        if (run.params.mainTextureFacesOnly && run.mesh.facesTextureIndices[f] != 0)
            continue;
        run.faceMesh.faces.push_back(face);
        run.faceMesh.parametrization.uvMapping.push_back(run.mesh.parametrization.uvMapping[f]);
    }
    run.faceMesh.parametrization.texture = run.mesh.parametrization.texture;
}

/// Worker 1: the template fitted to the face, which rewrites the mesh's vertices.
void fitTemplateToFace(Run& run, std::vector<cv::Point3f>& transformedNicpVertices)
{
    runInitialTransformMesh(run.mesh, run.matches, run.templateNicpVertices, run.templateNicpFaces,
                            transformedNicpVertices, run.params);
}

/// Worker 2: the photo's pose, its colours and the texels' face lists, on the face mesh as it was given.
void alignPhoto(Run& run, const cv::Mat& textureSize)
{
    runInitialTransformTexture(
        run.faceMesh, textureSize, run.photoWorkerVertices, run.templateNicpFaces, run.photo, run.landmarks, run.camera,
        run.skinColor, run.skinMaskRequested ? &run.skinMask : nullptr, run.irisColor, run.scleraColor,
        run.cleanedLandmarks, run.modelLandmarks, run.photoPose, run.pixels2faces, run.parameters);
}

/// Worker 3: the final mesh with its haircut and expression files.
void transformFinalMesh(Run& run)
{
    std::vector<cv::Point3f>* haircutsTemplate =
        run.params.useHaircutsTemplate ? &run.templateVerticesAlignedWithHaircuts : nullptr;
    runFinalTransformMesh(run.mesh, run.lodMesh, run.initialTemplateVertices, haircutsTemplate, run.outputFolder,
                          run.parameters, run.params);
}

/// The texture stages, on the driver's thread once the photo worker is done.
void buildTexture(Run& run, const std::function<void(float)>& progressCallback)
{
    indexPixels(run);
    liftAndProject(run);
    progressCallback(0.80f);
    applyNonRigidTransform(run);
    progressCallback(0.85f);
    fillTexture(run);
    lipsStage(run);
    eyeSurroundingsStage(run);
    LOG(INFO) << "done.";
    progressCallback(0.87f);
    inpaint(run);
    progressCallback(0.88f);
    recolorSkin(run);
    blend(run);
    clientTransfer(run);
    cartoonishTexture(run);
    ambientOcclusionAndLayers(run);
    progressCallback(0.97f);
    watermarkAndSave(run);
    progressCallback(0.98f);
    writeColours(run);
}

/// The fitted mesh and its texture. The template fit and the photo worker start together; the final mesh worker
/// follows the fit and runs beside the texture stages.
void fitAndTexture(Run& run, std::vector<cv::Point3f>& transformedNicpVertices,
                   const std::function<void(float)>& progressCallback)
{
    // What the workers read lives longer than they do: a failure joins them (quietly) only as it leaves.
    const cv::Mat textureSize(run.templateTextureSize, CV_8UC1, cv::Scalar(0));
    Worker meshWorker, photoWorker, finalWorker;
    run.initialTemplateVertices = run.mesh.vertices;
    meshWorker.start([&] { fitTemplateToFace(run, transformedNicpVertices); });
    loadMasksAndPaintTeeth(run);
    run.skinMaskRequested = isColorSet(run.params.templateSkinColor) || askedSkinColor(run.parameters);
    buildFaceMesh(run);
    photoWorker.start([&] { alignPhoto(run, textureSize); });
    meshWorker.join();
    // The face mesh takes the transformed vertices, copied before worker 3 starts on them.
    std::vector<cv::Point3f> transformedVertices = run.mesh.vertices;
    progressCallback(0.25f);
    finalWorker.start([&] { transformFinalMesh(run); });
    photoWorker.join();
    // Renumbered only now: the photo worker reads the face lists while it runs.
    removeUnreferencedVertices(transformedVertices, run.faceMesh.faces);
    run.faceMesh.vertices = std::move(transformedVertices);
    buildTexture(run, progressCallback);
    finalWorker.join();
}

/// The mesh as the caller takes it: its texture points at the saved texture's size, its landmarks when asked, and
/// for the client transfer the level-of-detail mesh in its place.
void finishMesh(Run& run)
{
    vendrill::Mesh& mesh = run.mesh;
    if (run.finalTexture.size() != mesh.parametrization.texture.size()) {
        // The texture points go with the texture to its new size.
        const double sx = double(run.finalTexture.cols) / mesh.parametrization.texture.cols;
        const double sy = double(run.finalTexture.rows) / mesh.parametrization.texture.rows;
        for (auto& face : mesh.parametrization.uvMapping)
            for (cv::Point2d& uv : face)
                uv = cv::Point2d(uv.x * sx, uv.y * sy);
        mesh.parametrization.texture = run.finalTexture;
    }
    if (run.parameters.saveLandmarks) {
        std::vector<cv::Point3f> points;
        mesh2landmarks_new(mesh.vertices, mesh.faces, points, true, true);
        saveFacialLandmarks(run.avatarInfo, points);
    }
    if (run.params.withClientTextureTransfer) {
        run.lodMesh.parametrization.texture = mesh.parametrization.texture;
        mesh.swap(run.lodMesh);
    }
}

} // namespace
} // namespace animated_face

using namespace animated_face;

void image2avatar(const cv::Mat& photo, cv::Mat& photoMask, const std::vector<cv::Point2f>& landmarks,
                  const PinholeCamera& camera, std::vector<cv::Point3f>& transformedNicpVertices,
                  const std::string& outputFolder, vendrill::Mesh& mesh, Json::Value& avatarInfo,
                  const AnimatedFacePipelineParameters& parameters, std::function<void(float)> progressCallback)
{
    progressCallback(0.01f);
    Run run(photo, photoMask, landmarks, camera, outputFolder, mesh, avatarInfo, parameters);
    CHECK_EQ(landmarks.size(), 68u);
    loadTemplates(run);
    progressCallback(0.02f);
    loadNicpTemplates(run);
    LOG(INFO) << "done.";
    progressCallback(0.03f);
    // The photo worker places the landmarks on the fitted face as it was given, before worker 1 refines it.
    run.photoWorkerVertices = transformedNicpVertices;
    fitAndTexture(run, transformedNicpVertices, progressCallback);
    finishMesh(run);
    progressCallback(0.99f);
}
