/*
 * Carries out the steps of a head run that depend on the aligned template: blendshapes, shape
 * modifications, motion capture, the skeleton and the full-body finish. The functions share one
 * HeadRun, and the long computations go to its workers with their own copies of the meshes, so the
 * run can go on editing. The blendshape map is the exception: workers reach it through the run
 * itself, so the precomputation must be started first and joined before its results are touched.
 * Subtype 3 gets its skeleton by transfer from the template, other subtypes have one computed.
 */
#include "HeadRun.h"

#include "head_pipeline/MotionCaptureData.h"
#include "head_pipeline/ShapeModifications.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "core/ClosestPointFinder.h"
#include "core/SkeletonFiles.h"
#include "resource_system/ResourceManager.h"
#include "texture_tools/MeshFinishing.h"
#include "texture_tools/Recoloring.h"
#include "texture_tools/SkeletonTransfer.h"

#include <algorithm>
#include <stdexcept>

namespace vendrill {

namespace {

/// The skin colour the full-body template's textures are painted with (blue, green, red).
const cv::Scalar fullBodySkinColor(104.715, 141.935, 204.062, 0);

/// A worker's own copy of the geometry it reads: the run goes on changing its meshes meanwhile.
Mesh geometryOf(const Mesh& mesh)
{
    // UV mapping and textures are left empty here, so a job that samples colour has to use
    // paintedGeometryOf.
    Mesh copy;
    copy.vertices = mesh.vertices;
    copy.faces = mesh.faces;
    copy.verticesWeights = mesh.verticesWeights;
    return copy;
}

/// The geometry with its texture, which the face tracker's points are placed by.
Mesh paintedGeometryOf(const Mesh& mesh)
{
    Mesh copy = geometryOf(mesh);
    copy.parametrization.uvMapping = mesh.parametrization.uvMapping;
    // Assigning a cv::Mat shares its pixels; without the clone, later painting on the run's
    // texture would show up in the worker.
    copy.parametrization.texture = mesh.parametrization.texture.clone();
    return copy;
}

} // namespace

void startBlendshapePrecomputation(HeadRun& run)
{
    LOG(INFO) << "Waiting blendshapes resources...";
    // A failed load is rethrown here, before a worker is started on incomplete resources.
    run.cache.blendshapes.wait();
    LOG(INFO) << "done";
    const Mesh& templateMesh = run.cache.alignedTemplateMesh;
    // The vertex lists are captured by value, but the sets, resources and data map are used
    // through the run, which must outlive the worker. Nothing else may touch the data map until
    // this worker is joined.
    run.workers.start(
        HeadWorkers::blendshapesPrecomputation,
        [&run, loaded = run.templateVerticesAsLoaded, aligned = templateMesh.vertices, faces = templateMesh.faces] {
            precomputeBlendshapes(loaded, aligned, faces, run.blendshapeSets, run.cache.blendshapesResources,
                                  run.blendshapesDataMap);
        });
}

void applyHeadShapeModifications(HeadRun& run)
{
    const auto& modifications = run.parameters.shapeModifications;
    if (modifications.empty())
        return;
    LOG(INFO) << "Shape modifications...";
    Mesh& templateMesh = run.cache.alignedTemplateMesh;
    applyShapeModifications(run.mesh, templateMesh.vertices, templateMesh.faces, modifications);
}

void startMotionCapture(HeadRun& run)
{
    if (!run.parameters.computeMotionCaptureData)
        return;
    // Tested after the flag, so other subtypes pass as long as motion capture is not requested.
    CHECK(run.subtype() == 2) << "motion-capture data exist for \"base/mobile\" heads only";
    // The captures are evaluated on the calling thread, so the worker sees the head as it is now,
    // whatever is cut or recoloured later.
    run.workers.start(HeadWorkers::motionCapture,
                      [templateMesh = geometryOf(run.cache.alignedTemplateMesh), head = paintedGeometryOf(run.mesh),
                       folder = run.outputFolder, faces = run.parameters.motionCaptureFacesCount,
                       threads = run.parameters.simplificationThreads] {
                          computeDataForMotionCapture(templateMesh, head, folder, faces, threads);
                      });
}

void buildSkeleton(HeadRun& run)
{
    // The full-body template has no eyeballs to hang eyes on; it brings its own skeleton.
    if (run.subtype() == 3)
        return;
    computeSkeleton(run.mesh.vertices, run.mesh.faces, run.cache.alignedTemplateMesh.vertices, run.skeletonNodes,
                    run.boneIndices, run.boneWeights);
}

void finishFullBodyTemplate(HeadRun& run)
{
    if (run.subtype() != 3)
        return;
    const std::string folder = run.cache.subtypeFolder();
    Mesh& templateMesh = run.cache.alignedTemplateMesh;
    if (run.hasOutputFolder()) {
        // A per-channel difference: a skin colour of (100, 150, 200) gives a shift of about (-4.7,
        // 8.1, -4.1).
        cv::Scalar shift = run.skinColor - fullBodySkinColor;
        recolorAdditionalTextures({"body"}, folder, run.outputFolder, fullBodySkinColor, shift, nullptr, nullptr);
    }
    // One finder over the template serves the cut, the neck recolouring and the skeleton transfer,
    // so the template's geometry must stay unchanged through all three.
    const ClosestPointFinder finder(templateMesh.vertices, templateMesh.faces);
    cutMeshByTemplate(finder, run.mesh);
    recolorMeshNeck(finder, templateMesh.faces, templateMesh.verticesWeights, run.skinColor, run.mesh);
    cutUnusedTexture(run.mesh, 8);

    std::vector<cv::Point3f> joints;
    std::vector<std::vector<size_t>> jointPairs;
    std::vector<cv::Vec<float, 4>> templateWeights;
    std::vector<cv::Vec<int, 4>> templateIndices;
    {
        const std::string name = pathJoin(folder, filenames::skeletonDataFilename);
        const std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
        CHECK(resource->good()) << "Could not read resource " << name;
        loadSkeletonData(resource->getStream(), joints, jointPairs, templateWeights, templateIndices);
    }
    const size_t templateVerticesCount = templateMesh.vertices.size();
    // Weights and indices are parallel to the template's vertices; skeleton data made for a
    // different vertex count stops here, not in the transfer.
    CHECK(templateWeights.size() == templateVerticesCount);
    CHECK(templateIndices.size() == templateVerticesCount);
    std::vector<cv::Vec<float, 4>> weights;
    std::vector<cv::Vec<int, 4>> indices;
    // Runs after the cuts, so that the new weights and indices match the vertices the head ends up
    // with. Joints and their pairs are saved as loaded.
    transferSkeleton(finder, templateMesh.vertices, templateMesh.faces, templateWeights, templateIndices, run.mesh,
                     weights, indices, 1.0f);
    if (run.hasOutputFolder())
        saveSkeletonData(run.outputPath(filenames::skeletonDataFilename), joints, jointPairs, weights, indices);
}

void startBlendshapeComputation(HeadRun& run)
{
    LOG(INFO) << "Computing blendshapes...";
    // The precomputation fills the data map that is trimmed below, so it has to finish first.
    run.workers.join(HeadWorkers::blendshapesPrecomputation);
    LOG(INFO) << "Start...";
    // Only the tail is dropped: against 4800 template vertices, a shape of 5000 points loses its
    // last 200, and one of 4800 or fewer is left alone.
    const Mesh& templateMesh = run.cache.alignedTemplateMesh;
    // The legacy template may have been cut to its vertex limit since the shapes were carried onto it.
    for (auto& [set, data] : run.blendshapesDataMap)
        for (std::vector<cv::Point3f>& shape : data.second)
            if (shape.size() > templateMesh.vertices.size())
                shape.resize(templateMesh.vertices.size());
    run.workers.start(
        HeadWorkers::blendshapesComputation,
        [&run, head = geometryOf(run.mesh), aligned = templateMesh.vertices, faces = templateMesh.faces] {
            if (!computeBlendshapes(head, aligned, faces, run.outputFolder, run.blendshapeSets, run.blendshapesDataMap))
                throw std::runtime_error("the blendshape sets could not be listed");
        });
    // The precomputation worked on its own copy and has been joined, so this memory can go.
    // Starting another precomputation on this run would need the list filled again.
    run.templateVerticesAsLoaded = {};
}

} // namespace vendrill
