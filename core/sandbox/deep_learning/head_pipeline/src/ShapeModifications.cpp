#include "head_pipeline/ShapeModifications.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/SafePath.h"
#include "base/Strings.h"
#include "deformation_transfer/PointSetAlignment.h"
#include "fitting/BlendshapeRetargeting.h"
#include "fitting/MeshStylization.h"
#include "io/PlyFiles.h"
#include "resource_system/ResourceManager.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vendrill {

namespace {

/// The weighted blend of the requested modifications.
struct ModificationBlend {
    std::vector<cv::Point3f> positions; ///< sum of weight x position
    std::vector<float> weights;         ///< sum of |weight| x the mesh's per-vertex weight
    float total = 0;                    ///< sum of |weight|

    void add(const std::vector<cv::Point3f>& vertices, const std::vector<float>& vertexWeights, float weight)
    {
        if (vertices.size() > positions.size()) {
            positions.resize(vertices.size(), cv::Point3f(0, 0, 0));
            weights.resize(vertices.size(), 0.f);
        }
        const float magnitude = std::abs(weight);
        for (size_t i = 0; i < vertices.size(); ++i) {
            positions[i] += weight * vertices[i];
            weights[i] += magnitude * vertexWeights[i];
        }
        total += magnitude;
    }
};

ModificationBlend blendModifications(const std::map<std::string, float>& modifications)
{
    ModificationBlend blend;
    for (const auto& [name, weight] : modifications) {
        if (weight == 0)
            continue;
        if (!isSafeRelativePath(name))
            throw std::runtime_error("shape modification name leaves the resource folder: " + name);
        const std::string path =
            pathJoin(filenames::shapeModificationsFolder, name, filenames::shapeModificationsFilename);
        const std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(path);
        if (!resource->good()) {
            LOG(ERROR) << "Wrong shape modification name: " << name << ". Full filename: " << path;
            continue;
        }
        std::vector<cv::Point3f> vertices;
        std::vector<float> vertexWeights;
        quillet::loadModelFromBinPLY(resource->getStream(), &vertices, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, &vertexWeights);
        if (vertices.size() != vertexWeights.size() || vertices.empty()) {
            LOG(ERROR) << "Wrong shape modification template: " << path;
            continue;
        }
        blend.add(vertices, vertexWeights, weight);
    }
    return blend;
}

/// Where the template has more vertices than the modifications (`modified`), the whole template joins the mesh, a
/// hair in front of it, and is deformed along with the avatar; its vertices are then cut to the modified ones. Gives
/// the template faces among the modified vertices.
std::vector<std::vector<size_t>> carryTemplate(Mesh& mesh, std::vector<cv::Point3f>& templateVertices,
                                               const std::vector<std::vector<size_t>>& templateFaces, size_t modified)
{
    if (templateVertices.size() == modified)
        return templateFaces;
    const size_t N = mesh.vertices.size();
    std::vector<std::vector<size_t>> faces;
    for (const cv::Point3f& vertex : templateVertices)
        mesh.vertices.push_back(vertex + cv::Point3f(0, 0, 1e-8f));
    for (const std::vector<size_t>& face : templateFaces) {
        std::vector<size_t> shifted = face;
        for (size_t& v : shifted)
            v += N;
        mesh.faces.push_back(std::move(shifted));
        if (std::all_of(face.begin(), face.end(), [modified](size_t v) { return v < modified; }))
            faces.push_back(face);
    }
    templateVertices.resize(modified);
    return faces;
}

/// The offsets that the blend's stylisation gives the template's vertices, at the blend's whole weight.
std::vector<cv::Point3f> templateOffsets(ModificationBlend& blend, const std::vector<cv::Point3f>& templateVertices,
                                         const std::vector<std::vector<size_t>>& faces)
{
    double scale = 1;
    PoseRT pose;
    computePoseAndScale(blend.positions, templateVertices, scale, pose);
    applyTransform(blend.positions, static_cast<float>(scale), pose);

    std::vector<cv::Point3f> stylized = templateVertices;
    transferStylization(stylized, blend.positions, blend.weights, faces, 0.001f, 1e-5f, 1e-4f);
    std::vector<cv::Point3f> offsets(templateVertices.size());
    for (size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = (stylized[i] - templateVertices[i]) * blend.total;
    return offsets;
}

} // namespace

void applyShapeModifications(Mesh& mesh, std::vector<cv::Point3f>& transformedTemplateVertices,
                             const std::vector<std::vector<size_t>>& templateFaces,
                             const std::map<std::string, float>& modifications)
{
    ModificationBlend blend = blendModifications(modifications);
    // Not greater than 0 also catches a NaN weight.
    if (!(blend.total > 0))
        return;
    for (float& weight : blend.weights)
        weight /= blend.total;

    const size_t M = blend.positions.size();
    const size_t T = transformedTemplateVertices.size();
    const size_t N = mesh.vertices.size();
    const size_t F = mesh.faces.size();
    CHECK(T >= M) << "the template has " << T << " vertices, the shape modifications " << M;

    // A template with parts the modifications do not describe is deformed along with the avatar.
    const bool carriesTemplate = T != M;
    const std::vector<std::vector<size_t>> faces = carryTemplate(mesh, transformedTemplateVertices, templateFaces, M);
    for (const std::vector<size_t>& face : faces)
        for (size_t v : face)
            CHECK_LT(v, M) << "a template face names a vertex that does not exist";

    VertexShapes templateDeltas{templateOffsets(blend, transformedTemplateVertices, faces)};
    VertexShapes deltaVertices;
    {
        VertexShapes shapes = templateDeltas;
        transferBlendshapes(mesh.vertices, mesh.faces, transformedTemplateVertices, faces, shapes, deltaVertices);
    }
    CHECK(deltaVertices.size() == 1);
    CHECK(deltaVertices[0].size() == mesh.vertices.size());
    for (size_t i = 0; i < mesh.vertices.size(); ++i)
        mesh.vertices[i] += deltaVertices[0][i];

    if (carriesTemplate) {
        transformedTemplateVertices.assign(mesh.vertices.begin() + static_cast<std::ptrdiff_t>(N), mesh.vertices.end());
        mesh.vertices.resize(N);
        mesh.faces.resize(F);
    } else {
        // The template follows the avatar, so that the blendshapes, landmarks and joints see the modified shape.
        for (size_t i = 0; i < M; ++i)
            transformedTemplateVertices[i] += templateDeltas[0][i];
    }
}

} // namespace vendrill
