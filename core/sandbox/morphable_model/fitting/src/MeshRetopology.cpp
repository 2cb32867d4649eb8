/*
 * Gives a template mesh the shape of an input mesh while keeping the template's own faces and
 * vertex order. The input is first aligned to the template by paired landmarks, the fit runs in
 * the template's space, and the result is then taken back to the input's pose and size. The fit
 * has two stages: a separate NICP template is deformed onto the input, and that deformation is
 * carried over to templateMesh by one of two helpers, chosen by a parameter. templateMesh is both
 * the starting shape and the output, so its vertices are overwritten.
 */
#include "fitting/MeshRetopology.h"

#include "base/Check.h"
#include "deformation_transfer/DeformationTransfer.h"
#include "deformation_transfer/PointSetAlignment.h"
#include "fitting/Nicp.h"
#include "utils/geometry.h"

#include <algorithm>
#include <cmath>

namespace {

// Carries the NICP deformation over by faces. A face takes part only if none of its corners has a
// weight of zero or less: with weights {1, 0.5, 0, 1}, face (0, 1, 3) is kept and (0, 1, 2) is
// dropped. The vertex arrays are passed whole, so the indices in the kept faces stay valid.
void transferThroughWeightedFaces(const std::vector<cv::Point3f>& templateNicpVertices,
                                  const std::vector<std::vector<size_t>>& templateNicpFaces,
                                  const std::vector<float>& weights, const std::vector<cv::Point3f>& fitted,
                                  vendrill::Mesh& templateMesh, const HeadPipelineInternalParameters& parameters)
{
    constexpr float edgeWeight = 0.001f;
    constexpr float maxMatchDistance = 0.01f;
    std::vector<std::vector<size_t>> kept;
    for (const std::vector<size_t>& face : templateNicpFaces)
        if (std::none_of(face.begin(), face.end(), [&](size_t v) { return weights[v] <= 0; }))
            kept.push_back(face);
    transferTransform2(templateNicpVertices, kept, fitted, templateMesh.vertices, templateMesh.faces, true, edgeWeight,
                       maxMatchDistance, parameters.transferRadius, parameters.transferMinDistance, 0.0f, 0.0f, false);
}

// Carries the deformation over by point pairs alone. Leaving vertices out renumbers the rest: with
// weights {1, 0, 1}, vertex 2 becomes entry 1, so templateNicpFaces would not fit these lists.
// Both lists must grow together, because entry i of one is the moved position of entry i of the
// other.
void transferFromWeightedVertices(const std::vector<cv::Point3f>& templateNicpVertices,
                                  const std::vector<float>& weights, const std::vector<cv::Point3f>& fitted,
                                  vendrill::Mesh& templateMesh, const HeadPipelineInternalParameters& parameters)
{
    constexpr float edgeWeight = 0.00001f;
    std::vector<cv::Point3f> initial;
    std::vector<cv::Point3f> transformed;
    for (size_t v = 0; v < templateNicpVertices.size(); ++v)
        if (weights[v] > 0) {
            initial.push_back(templateNicpVertices[v]);
            transformed.push_back(fitted[v]);
        }
    transferTransform(initial, transformed, templateMesh.vertices, templateMesh.faces, true, edgeWeight,
                      parameters.transferRadius, parameters.transferMinDistance, 1.0f, 0.0f);
}

} // namespace

// Expects the target vertices and landmarks to be in the template's space already, since landmark
// pairs mix coordinates from both sides. The weights are indexed by NICP vertex and serve the fit
// as well as the transfer after it.
void runNicp(const std::vector<cv::Point3f>& targetVertices, const std::vector<std::vector<size_t>>& targetFaces,
             const std::vector<cv::Point3f>& targetLandmarks, vendrill::Mesh& templateMesh,
             const std::vector<cv::Point3f>& templateNicpVertices,
             const std::vector<std::vector<size_t>>& templateNicpFaces,
             std::vector<cv::Point3f>& transformedNicpVertices, const std::vector<float>& templateNicpVerticesWeights,
             const std::vector<cv::Point3f>& templateLandmarks, const HeadPipelineInternalParameters& parameters)
{
    CHECK(targetLandmarks.size() == templateLandmarks.size());
    PresetMatches presetMatches;
    // A landmark that is NaN on either side gives no usable match, so the whole pair is left out.
    for (size_t i = 0; i < templateLandmarks.size(); ++i)
        if (!hasNaN(templateLandmarks[i]) && !hasNaN(targetLandmarks[i]))
            presetMatches.emplace_back(templateLandmarks[i], targetLandmarks[i]);
    transformTemplateToTargetFast(templateNicpVertices, templateNicpVerticesWeights, templateNicpFaces, presetMatches,
                                  targetVertices, targetFaces, transformedNicpVertices, parameters.nicpIterations,
                                  parameters.nicpMaxDistance, false);
    // Both transfers look up the fitted position of vertex v at the same index v, so the fit must
    // keep the vertex count.
    CHECK(templateNicpVertices.size() == transformedNicpVertices.size());
    if (parameters.transferWithTemplateFaces)
        transferThroughWeightedFaces(templateNicpVertices, templateNicpFaces, templateNicpVerticesWeights,
                                     transformedNicpVertices, templateMesh, parameters);
    else
        transferFromWeightedVertices(templateNicpVertices, templateNicpVerticesWeights, transformedNicpVertices,
                                     templateMesh, parameters);
}

void runMeshRetopology(const vendrill::Mesh& mesh, const std::vector<cv::Point3f>& meshLandmarks,
                       const std::vector<cv::Point3f>& templateNicpVertices,
                       const std::vector<cv::Point3f>& templateLandmarks,
                       const std::vector<std::vector<size_t>>& templateNicpFaces,
                       const std::vector<float>& templateNicpVerticesWeights, vendrill::Mesh& templateMesh,
                       const HeadPipelineInternalParameters& parameters)
{
    LOG(INFO) << "Initial alignment...";
    CHECK(meshLandmarks.size() == templateLandmarks.size());
    double scale = 1;
    PoseRT pose;
    // The transform goes from the input to the template, so the distances in the parameters apply
    // at the template's scale, whatever the size of the input.
    computePoseAndScale(meshLandmarks, templateLandmarks, scale, pose);
    std::vector<cv::Point3f> alignedLandmarks;
    std::vector<cv::Point3f> alignedVertices;
    applyTransform(meshLandmarks, alignedLandmarks, static_cast<float>(scale), pose);
    applyTransform(mesh.vertices, alignedVertices, static_cast<float>(scale), pose);
    LOG(INFO) << "done.";
    LOG(INFO) << "NICP...";
    std::vector<cv::Point3f> fitted;
    runNicp(alignedVertices, mesh.faces, alignedLandmarks, templateMesh, templateNicpVertices, templateNicpFaces,
            fitted, templateNicpVerticesWeights, templateLandmarks, parameters);
    LOG(INFO) << "done.";
    std::vector<cv::Point3f> back;
    // Undoes the alignment in reverse order: pose first, then scale. With scale 2 and a shift of 3
    // along z, (1, 0, 0) was aligned to (2, 0, 3); the inverse pose gives (2, 0, 0) and the factor
    // 0.5 restores (1, 0, 0). Scaling first would shrink the shift too.
    project3dPoints(templateMesh.vertices, pose.inv(), back);
    const auto inverseScale = static_cast<float>(1.0 / scale);
    for (cv::Point3f& p : back)
        p *= inverseScale;
    templateMesh.vertices.swap(back);
}
