#pragma once

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <vector>

namespace vendrill {
class Mesh;
}

namespace Meshing {

/// Cuts a mesh with the plane z = `cutZ`, keeps what lies strictly above and closes every closed cut contour with a
/// flat cap, optionally widened to pedestal rings and raised by a thickness. Seen from +z, a contour of the kept
/// part of an outward-facing mesh runs counter-clockwise; the cap faces downwards, away from the kept part.
class CutMeshPlaneModifier {
public:
    struct Parameters {
        /// With `addPedestal`: rings are linked against their stored order and cut contours along the faces'
        /// winding; without it rings keep their order and contours run against it.
        bool reversePedestalRings = false;
        /// Reverses the corner order of the cap triangles.
        bool reverseCapWinding = false;
        /// Adds the pedestal rings to the cap and records their vertices.
        bool addPedestal = false;
        float cutZ = 0;
        /// The cap is raised by this above the cut, joined to it by a band, when |cutThickness| > 1e-5.
        float cutThickness = 0;
        /// Filled by the constructor: the shortest edge, and the two factors times the mean edge length.
        double minEdgeLength = 0;
        double maxEdgeLength = 0;
        double refineEdgeLength = 0;
        /// A cap triangle is refined when its shortest edge is below this fraction of its circumradius.
        double minEdgeToCircumradius = 0.3;
        /// The texture coordinate of every corner of the new faces.
        cv::Point2d capUv{0, 0};
        /// Closed polygons; only x and y are read.
        std::vector<std::vector<cv::Point3f>> pedestalsVertices;
    };

    /// Borrows the mesh, which must outlive the modifier.
    CutMeshPlaneModifier(vendrill::Mesh& mesh, const Parameters& parameters, double maxEdgeFactor,
                         double refineEdgeFactor);

    /// Replaces the mesh's vertices, faces and (when it has one entry per face) uv mapping by the cut and capped
    /// mesh; on failure the mesh stays as it was and `isCuttingSuccessfully` is false.
    void run();

    /// The vertex indices of every pedestal ring, in ring order. Throws without a pedestal or when it is empty.
    const std::vector<std::vector<size_t>>& getPedestalsContour() const;

    /// The cut on plain lists; outputs start empty.
    bool cutMeshZ2(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                   const std::vector<std::vector<cv::Point2d>>* uvMapping, std::vector<cv::Point3f>& outVertices,
                   std::vector<std::vector<size_t>>& outFaces, std::vector<std::vector<cv::Point2d>>* outUv,
                   std::vector<bool>* facesOutsideCap);

    /// Per face of the result: false for the cap faces, true for every other face.
    std::vector<bool> facesOutsideCap;
    bool isCuttingSuccessfully = false;
    Parameters cutParameters;
    vendrill::Mesh& targetMesh;
    std::vector<std::vector<size_t>> pedestalsContour;
};

/// The shortest edge, and factorA and factorB times the mean edge length, over every face side.
void caclModifParams(const vendrill::Mesh& mesh, double factorA, double factorB, double& minLength, double& lengthA,
                     double& lengthB);

} // namespace Meshing
