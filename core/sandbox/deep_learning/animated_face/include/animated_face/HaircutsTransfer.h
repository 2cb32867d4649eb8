#pragma once

// Haircuts made for the template head, carried along with the deformation that made the avatar from the template,
// written into the avatar folder and listed in its "haircuts.json". Each haircut is independent of the others, so a
// request runs as one parallel loop; a haircut that fails is logged and left out of the list.
//
// A haircut N is the resource folder "haircuts/N": "mesh.ply" (vertices, faces, texture points, per-vertex pull),
// optionally "data.bin" (its prepared transfer data) and "texture.png". Names are relative paths: an absolute name
// or one with a ".." component is refused.

#include "config/AnimatedFacePipelineParameters.h"
#include "config/ConfigHelpers.h"
#include "resource_system/Resource.h"
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

class TransformHairBody : public cv::ParallelLoopBody {
public:
    /// Creates outputDir/"haircuts" and the template's transform field; `scale` and `pose`, when both are given, are
    /// a similarity applied to each haircut first.
    TransformHairBody(const std::vector<cv::Point3f>& templateVertices, const std::vector<cv::Point3f>& avatarVertices,
                      const std::vector<std::vector<size_t>>& faces, const std::vector<std::string>& haircutNames,
                      const std::string& outputDir, bool needEncryption, bool saveHaircutMeshes, MeshFormat format,
                      const double* scale, const PoseRT* pose);

    void operator()(const cv::Range& range) const override;
    /// Writes "haircuts.json" with every haircut written, in request order, when there is one. Throws when the list
    /// cannot be written.
    void saveHaircutsList() const;

private:
    void transferOne(size_t index) const;

    const std::vector<cv::Point3f>& templateVertices_;
    const std::vector<cv::Point3f>& avatarVertices_;
    const std::vector<std::vector<size_t>>& faces_;
    cv::Mat hairTransform_;
    const std::vector<std::string>& haircutNames_;
    const std::string& outputDir_;
    bool needEncryption_;
    bool saveHaircutMeshes_;
    MeshFormat format_;
    const double* scale_;
    const PoseRT* pose_;
    /// Per haircut: whether it is transferred at all (a safe name whose file no earlier haircut writes).
    std::vector<bool> admitted_;
    /// The relative path written for each haircut, empty for one that failed.
    mutable std::vector<std::string> outputPaths_;
};

/// All haircuts of the list, with `stripes` stripes (-1: the default), then the list file.
void transformHairsFast(const std::vector<cv::Point3f>& templateVertices,
                        const std::vector<cv::Point3f>& avatarVertices, const std::vector<std::vector<size_t>>& faces,
                        const std::vector<std::string>& haircutNames, const std::string& outputDir, bool needEncryption,
                        bool saveHaircutMeshes, MeshFormat format, int stripes, const double* scale,
                        const PoseRT* pose);

/// The haircuts of the parameters for an avatar mesh file of the subtype's full template, into `outputFolder`
/// (created when missing). "haircuts.json" then lists only this call's haircuts. Throws on a vertex count that
/// differs from the template's and on a folder that cannot be made.
void addHaircutsToAvatar(const AnimatedFacePipelineParameters& parameters, const std::string& avatarMeshFile,
                         const std::string& outputFolder);
