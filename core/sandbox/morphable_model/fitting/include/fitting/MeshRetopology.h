#pragma once
// Gives a predicted head the template's topology: the NICP template is fitted onto the head and its deformation is
// carried onto the full template mesh.
#include "core/Mesh.h"

#include <cstddef>
#include <vector>

/// The head pipeline's retopology settings. Distances are in metres.
struct HeadPipelineInternalParameters {
    size_t nicpIterations = 10;
    float nicpMaxDistance = 0.1f;
    /// true: carry the deformation through the weighted NICP template faces; false: from the weighted vertices that
    /// the template mesh holds exactly.
    bool transferWithTemplateFaces = true;
    /// Read by the head pipeline only.
    size_t templateVerticesLimit = 0;
    float transferRadius = 0.001f;
    float transferMinDistance = 0.0001f;
};

/// Aligns the head onto the template by the landmarks (NaN on either side takes no part), fits and transfers, and
/// returns `templateMesh.vertices` in the head mesh's frame.
void runMeshRetopology(const vendrill::Mesh& mesh, const std::vector<cv::Point3f>& meshLandmarks,
                       const std::vector<cv::Point3f>& templateNicpVertices,
                       const std::vector<cv::Point3f>& templateLandmarks,
                       const std::vector<std::vector<size_t>>& templateNicpFaces,
                       const std::vector<float>& templateNicpVerticesWeights, vendrill::Mesh& templateMesh,
                       const HeadPipelineInternalParameters& parameters);

/// The fit and the transfer on a target already in the template's frame.
void runNicp(const std::vector<cv::Point3f>& targetVertices, const std::vector<std::vector<size_t>>& targetFaces,
             const std::vector<cv::Point3f>& targetLandmarks, vendrill::Mesh& templateMesh,
             const std::vector<cv::Point3f>& templateNicpVertices,
             const std::vector<std::vector<size_t>>& templateNicpFaces,
             std::vector<cv::Point3f>& transformedNicpVertices, const std::vector<float>& templateNicpVerticesWeights,
             const std::vector<cv::Point3f>& templateLandmarks, const HeadPipelineInternalParameters& parameters);
