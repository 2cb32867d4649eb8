#include "animated_face/AnimatedFaceTexturing.h"
#include "animated_face/HaircutsTransfer.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/SafePath.h"
#include "base/Strings.h"
#include "deformation_transfer/BlendshapesTransfer.h"
#include "deformation_transfer/DeformationTransfer.h"
#include "deformation_transfer/HeadTemplateTransform.h"
#include "deformation_transfer/PointSetAlignment.h"
#include "fitting/DecompositionFit.h"
#include "io/BlendshapeFiles.h"
#include "io/JsonFiles.h"
#include "io/ModelFormats.h"
#include "io/StlFiles.h"
#include "mesh_utils/Topology.h"
#include "resource_system/ResourceManager.h"
#include "texture_tools/FaceColors.h"

using vendrill::extractBasename;
using vendrill::getFilenameExtension;

namespace {

/// The texture points as fractions of the texture, as model files keep them.
std::vector<std::vector<cv::Point2d>> normalisedUvs(const vendrill::Mesh& mesh)
{
    std::vector<std::vector<cv::Point2d>> uvs = mesh.parametrization.uvMapping;
    vendrill::normalizeMapping(uvs, mesh.parametrization.texture);
    return uvs;
}

void shrinkComponents(vendrill::Mesh& mesh, const TexturingParams& params)
{
    std::vector<std::vector<std::vector<size_t>>> components;
    std::vector<size_t> faceComponent;
    findMeshConnectedComponents(mesh.vertices.size(), mesh.faces, components, &faceComponent);
    std::vector<long long> vertexComponent(mesh.vertices.size(), -1);
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        for (size_t v : mesh.faces[f])
            vertexComponent[v] = static_cast<long long>(faceComponent[f]);
    for (std::uint64_t component : params.shrinkComponents) {
        cv::Point3d sum(0, 0, 0);
        size_t count = 0;
        for (size_t v = 0; v < mesh.vertices.size(); ++v)
            if (vertexComponent[v] == static_cast<long long>(component)) {
                sum += cv::Point3d(mesh.vertices[v]);
                ++count;
            }
        CHECK(count > 0);
        const cv::Point3f centroid(sum * (1.0 / double(count)));
        for (size_t v = 0; v < mesh.vertices.size(); ++v)
            if (vertexComponent[v] == static_cast<long long>(component))
                mesh.vertices[v] = centroid + (mesh.vertices[v] - centroid) * params.shrinkFactor;
    }
}

void createBlendshapeSets(const vendrill::Mesh& base, const std::vector<cv::Point3f>& initial,
                          const std::string& outputDir, const std::vector<std::string>& sets)
{
    Json::Value written(Json::objectValue);
    for (const std::string& name : sets) {
        const std::string folder = pathJoin(filenames::blendshapesFolder, name);
        try {
            CHECK(vendrill::isSafeRelativePath(name)) << "unsafe blendshape set name \"" << name << "\"";
            BlendshapesResourceCache cache;
            std::vector<std::string> names;
            std::vector<std::vector<cv::Point3f>> shapes;
            createBlendshapes(base.vertices, base.faces, initial, folder, names, shapes, cache);
            saveBinBlendshapes(pathJoin(outputDir, folder), names, shapes, 0.0001f);
            written[name] = folder;
        } catch (const std::exception& error) {
            LOG(ERROR) << "Can't create blendshapes set from folder: " << folder << " (" << error.what() << ")";
        }
    }
    if (written.empty())
        return;
    vendrill::writeJsonDocument(pathJoin(outputDir, "blendshapes.json"), written, vendrill::JsonLayout::indented,
                                "cannot open the file ");
}

} // namespace

void runInitialTransformMesh(vendrill::Mesh& mesh, const std::vector<MatchInfo>& matches,
                             const std::vector<cv::Point3f>& templateNicpVertices,
                             const std::vector<std::vector<size_t>>& templateNicpFaces,
                             std::vector<cv::Point3f>& transformedNicpVertices, const TexturingParams& params)
{
    CHECK_EQ(templateNicpVertices.size(), transformedNicpVertices.size());
    refindAlongContoursForAvatar(templateNicpVertices, transformedNicpVertices);
    if (matches.empty()) {
        transferTransformHead(mesh.vertices, mesh.verticesWeights, mesh.faces, templateNicpVertices,
                              transformedNicpVertices, params.transferStiffness, params.neighbourhoodRadius,
                              params.minNeighbourDistance, params.applyTemplateCorrection, &params.additionalEdges);
        return;
    }
    std::vector<cv::Point3f> sources, targets;
    for (const MatchInfo& match : matches) {
        CHECK(match.meshVertexIndex >= 0 && size_t(match.meshVertexIndex) < mesh.vertices.size())
            << "a match names vertex " << match.meshVertexIndex;
        CHECK(match.templateFaceIndex >= 0 && size_t(match.templateFaceIndex) < templateNicpFaces.size())
            << "a match names face " << match.templateFaceIndex;
        const std::vector<size_t>& face = templateNicpFaces[size_t(match.templateFaceIndex)];
        CHECK_EQ(face.size(), 3u);
        for (size_t v : face)
            CHECK_LT(v, transformedNicpVertices.size());
        const cv::Point3f c0 = transformedNicpVertices[face[0]], c1 = transformedNicpVertices[face[1]],
                          c2 = transformedNicpVertices[face[2]];
        sources.push_back(mesh.vertices[size_t(match.meshVertexIndex)]);
        targets.push_back(c0 + match.edgeWeight1 * (c1 - c0) + match.edgeWeight2 * (c2 - c0));
    }
    transferTransformHead(mesh.vertices, mesh.verticesWeights, mesh.faces, sources, targets, params.transferStiffness,
                          params.neighbourhoodRadius, params.minNeighbourDistance, params.applyTemplateCorrection,
                          &params.additionalEdges);
}

namespace {

/// The subtype's shrunk components, the asked-for shape modifications and the subtype's scale, on the fitted mesh.
void reshapeFittedMesh(vendrill::Mesh& mesh, const std::vector<cv::Point3f>& initialTemplateVertices,
                       const AnimatedFacePipelineParameters& parameters, const TexturingParams& params)
{
    if (!params.shrinkComponents.empty())
        shrinkComponents(mesh, params);
    if (!parameters.shapeModifications.empty()) {
        LOG(INFO) << "Applying shape modifications...";
        for (const auto& [name, weight] : parameters.shapeModifications)
            CHECK(vendrill::isSafeRelativePath(name)) << "unsafe shape modification name \"" << name << "\"";
        BlendshapesResourceCache cache;
        applyShapeModifications(mesh.vertices, mesh.faces, initialTemplateVertices, filenames::shapeModificationsFolder,
                                parameters.shapeModifications, cache);
        LOG(INFO) << "done.";
    }
    if (params.meshScale != 1.f)
        for (cv::Point3f& v : mesh.vertices)
            v *= params.meshScale;
}

/// The level-of-detail mesh moved as the mesh moved from the template; returns its vertices as they were.
std::vector<cv::Point3f> followWithLod(vendrill::Mesh& lodMesh, const vendrill::Mesh& mesh,
                                       const std::vector<cv::Point3f>& initialTemplateVertices,
                                       const TexturingParams& params)
{
    std::vector<cv::Point3f> lodInitial = lodMesh.vertices;
    transferTransform(initialTemplateVertices, mesh.vertices, lodMesh.vertices, lodMesh.faces, true, 0.001f,
                      params.neighbourhoodRadius, params.minNeighbourDistance, 1.f, 0.f);
    yaTransferTransform(lodMesh.vertices, lodMesh.faces, lodInitial, lodMesh.verticesWeights, true, 0.000001f,
                        params.neighbourhoodRadius, params.minNeighbourDistance, 0.f, nullptr);
    return lodInitial;
}

/// Vertices that the template holds twice at one place take the first one's place again.
void weldDuplicateVertices(vendrill::Mesh& mesh, const std::vector<cv::Point3f>& initialTemplateVertices)
{
    CHECK_EQ(initialTemplateVertices.size(), mesh.vertices.size());
    for (size_t i = 0; i < initialTemplateVertices.size(); ++i)
        for (size_t j = i + 1; j < initialTemplateVertices.size(); ++j)
            if (initialTemplateVertices[i] == initialTemplateVertices[j])
                mesh.vertices[j] = mesh.vertices[i];
}

/// The asked-for haircuts moved onto the mesh, from the template aligned with the haircuts where the subtype has
/// one (aligned to the mesh first), else from the template.
void transformHaircuts(const vendrill::Mesh& mesh, const std::vector<cv::Point3f>& initialTemplateVertices,
                       std::vector<cv::Point3f>* haircutsTemplateVertices, const std::string& outputDir,
                       const AnimatedFacePipelineParameters& parameters)
{
    LOG(INFO) << "Transforming haircuts...";
    if (haircutsTemplateVertices) {
        double scale = 1;
        PoseRT pose;
        computePoseAndScale(*haircutsTemplateVertices, mesh.vertices, scale, pose);
        applyTransform(*haircutsTemplateVertices, static_cast<float>(scale), pose);
        transformHairsFast(*haircutsTemplateVertices, mesh.vertices, mesh.faces, parameters.haircuts, outputDir,
                           parameters.needEncryption, parameters.saveHaircutMeshes, parameters.outputMeshFormat, -1,
                           &scale, &pose);
    } else {
        transformHairsFast(initialTemplateVertices, mesh.vertices, mesh.faces, parameters.haircuts, outputDir,
                           parameters.needEncryption, parameters.saveHaircutMeshes, parameters.outputMeshFormat, -1,
                           nullptr, nullptr);
    }
    LOG(INFO) << "done.";
}

} // namespace

void runFinalTransformMesh(vendrill::Mesh& mesh, vendrill::Mesh& lodMesh,
                           const std::vector<cv::Point3f>& initialTemplateVertices,
                           std::vector<cv::Point3f>* haircutsTemplateVertices, const std::string& outputDir,
                           const AnimatedFacePipelineParameters& parameters, const TexturingParams& params)
{
    reshapeFittedMesh(mesh, initialTemplateVertices, parameters, params);
    if (parameters.allowModifyNeck)
        mesh.projectToMeshlabSystem(vendrill::DeviceOrientation::landscapeLeft, nullptr, nullptr);
    else
        yaTransferTransform(mesh.vertices, mesh.faces, initialTemplateVertices, mesh.verticesWeights,
                            params.alignBeforeFinalTransfer, 0.000001f, params.neighbourhoodRadius,
                            params.minNeighbourDistance, 0.f, nullptr);
    const bool withLod = !lodMesh.vertices.empty();
    const std::vector<cv::Point3f> lodInitial =
        withLod ? followWithLod(lodMesh, mesh, initialTemplateVertices, params) : std::vector<cv::Point3f>();
    if (params.weldDuplicateVertices)
        weldDuplicateVertices(mesh, initialTemplateVertices);
    mesh.needEncryption = parameters.needEncryption;
    // The level-of-detail mesh is the one written and handed back in its place, so it is enciphered alike.
    if (withLod)
        lodMesh.needEncryption = parameters.needEncryption;
    if (!parameters.saveFiles)
        return;

    const vendrill::Mesh& output = withLod ? lodMesh : mesh;
    if (!params.splitMeshFilenames.empty())
        runSaveSplittedMeshes(output, outputDir, params.splitMeshFilenames, parameters.saveFullMesh);
    else
        runSaveMesh(output, pathJoin(outputDir, params.meshFilename), pathJoin(outputDir, params.textureFilename),
                    parameters.saveFullMesh);
    if (!parameters.haircuts.empty())
        transformHaircuts(mesh, initialTemplateVertices, haircutsTemplateVertices, outputDir, parameters);
    if (!parameters.blendshapeSets.empty()) {
        LOG(INFO) << "Creating blendshapes...";
        createBlendshapeSets(output, withLod ? lodInitial : initialTemplateVertices, outputDir,
                             parameters.blendshapeSets);
        LOG(INFO) << "done.";
    }
}

void runSaveMesh(const vendrill::Mesh& mesh, const std::string& meshPath, const std::string& texturePath,
                 bool saveFullMesh)
{
    std::vector<std::vector<cv::Point2d>> uvs;
    if (saveFullMesh)
        uvs = normalisedUvs(mesh);
    const MeshFormat format = stringToMeshFormat(getFilenameExtension(meshPath));
    const auto* faces = saveFullMesh ? &mesh.faces : nullptr;
    const auto* uvMapping = saveFullMesh ? &uvs : nullptr;
    const std::string textureName = extractBasename(texturePath, "/");
    bool ok = false;
    if (format == MeshFormat::fbx) {
        ok = quillet::saveModelToFbx(meshPath, &mesh.vertices, faces, uvMapping, textureName, nullptr);
    } else {
        const bool withIndices = saveFullMesh && mesh.facesTextureIndices.size() == mesh.faces.size();
        ok = quillet::saveModel(meshPath, &mesh.vertices, nullptr, faces, uvMapping, textureName, nullptr, nullptr,
                                nullptr, quillet::PhysicalUnits::meters, mesh.needEncryption, nullptr, nullptr,
                                mesh.texturesFilenames.empty() ? nullptr : &mesh.texturesFilenames,
                                withIndices ? &mesh.facesTextureIndices : nullptr);
    }
    CHECK(ok) << "cannot write " << meshPath;
}

void runSaveSplittedMeshes(const vendrill::Mesh& mesh, const std::string& outputDir,
                           const std::vector<std::string>& meshFilenames, bool saveFullMesh)
{
    std::vector<std::vector<cv::Point2d>> uvs;
    if (saveFullMesh)
        uvs = normalisedUvs(mesh);
    CHECK_EQ(mesh.faces.size(), mesh.facesTextureIndices.size());
    CHECK_GE(mesh.texturesFilenames.size(), meshFilenames.size()) << "a split part has no texture name";
    std::vector<std::vector<std::vector<size_t>>> faces(meshFilenames.size());
    std::vector<std::vector<std::vector<cv::Point2d>>> partUvs(meshFilenames.size());
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        const int index = mesh.facesTextureIndices[f];
        CHECK(index >= 0 && size_t(index) < meshFilenames.size()) << "face " << f << " has texture index " << index;
        faces[size_t(index)].push_back(mesh.faces[f]);
        if (saveFullMesh)
            partUvs[size_t(index)].push_back(uvs[f]);
    }
    for (size_t i = 0; i < meshFilenames.size(); ++i) {
        std::vector<cv::Point3f> vertices = mesh.vertices;
        removeUnreferencedVertices(vertices, faces[i]);
        const std::string path = pathJoin(outputDir, meshFilenames[i]);
        CHECK(quillet::saveModel(path, &vertices, nullptr, saveFullMesh ? &faces[i] : nullptr,
                                 saveFullMesh ? &partUvs[i] : nullptr, mesh.texturesFilenames[i], nullptr, nullptr,
                                 nullptr, quillet::PhysicalUnits::meters, mesh.needEncryption))
            << "cannot write " << path;
    }
}

void runTransformAndDecomposition(vendrill::Mesh& mesh, const std::vector<cv::Point3f>& templateNicpVertices,
                                  const std::vector<std::vector<size_t>>& templateNicpFaces,
                                  const std::vector<cv::Point3f>& transformedNicpVertices, const cv::Mat& photo,
                                  const std::vector<cv::Point2f>& landmarks, const std::string& outputDir,
                                  bool saveFullMesh)
{
    LOG(INFO) << "Transforming and decomposition...";
    const std::vector<cv::Point3f> initialVertices = mesh.vertices;
    CHECK_EQ(templateNicpVertices.size(), transformedNicpVertices.size());
    transferTransform2(templateNicpVertices, templateNicpFaces, transformedNicpVertices, mesh.vertices, mesh.faces,
                       true, 0.00001f, 0.01f, 0.001f, 0.000001f, 0.f, 0.f, false);
    mesh.projectToMeshlabSystem(vendrill::DeviceOrientation::landscapeLeft, nullptr, nullptr);

    Json::Value coefficients(Json::objectValue);
    {
        const auto data =
            vendrill::ResourceManager::getInstance()->getResource(pathJoin("templates", "blendshapes.bin"));
        applyDecomposition(data->getStream(), initialVertices, mesh.vertices, mesh.faces, coefficients, 10, 0.00001);
    }
    cv::Scalar iris(0, 0, 0, 0), sclera(0, 0, 0, 0);
    computeEyeColors(photo, landmarks, &iris, &sclera);
    coefficients["eyesIrisColorBlue"] = iris[0];
    coefficients["eyesIrisColorGreen"] = iris[1];
    coefficients["eyesIrisColorRed"] = iris[2];
    coefficients["eyesScleraColorBlue"] = sclera[0];
    coefficients["eyesScleraColorGreen"] = sclera[1];
    coefficients["eyesScleraColorRed"] = sclera[2];

    vendrill::writeJsonDocument(pathJoin(outputDir, "coeffs.json"), coefficients, vendrill::JsonLayout::oneLine,
                                "Cannot open the file for writing: ");
    runSaveMesh(mesh, pathJoin(outputDir, "model.ply"), pathJoin(outputDir, "model.jpg"), saveFullMesh);
    LOG(INFO) << "done.";
}
