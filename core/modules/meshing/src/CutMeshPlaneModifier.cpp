/*
 * Cuts a mesh at a horizontal plane, closes the opening with a triangulated cap and puts the
 * result in place of the input mesh. The edge lengths that steer cap refinement are first derived
 * from the input's own edges. The cut then builds new vertices, faces and texture coordinates in
 * separate buffers, which are swapped in only on success, so a failed cut leaves the mesh as it
 * was. The cap steps pass one set of cut points along and depend on their order: sorting,
 * classifying, cutting into simple pieces, triangulating, refining, appending.
 */
#include "meshing/CutMeshPlaneModifier.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "meshing/CapTriangulation.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Meshing {

namespace {

constexpr double minThickness = 1e-5;
constexpr float badVertexY = 1e9f;

} // namespace

// Walks the sides of each face, so an edge shared by two faces counts twice in the mean. Sides of
// length 1, 2 and 3 give a mean of 2 and a minLength of 1; a factorA of 1.5 then makes lengthA 3.
void caclModifParams(const vendrill::Mesh& mesh, double factorA, double factorB, double& minLength, double& lengthA,
                     double& lengthB)
{
    double sum = 0;
    size_t count = 0;
    minLength = std::numeric_limits<double>::max();
    for (const auto& face : mesh.faces)
        for (size_t j = 0; j < face.size(); ++j) {
            const cv::Point3f d = mesh.vertices[face[j]] - mesh.vertices[face[(j + 1) % face.size()]];
            const double length = std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
            sum += length;
            ++count;
            minLength = std::min(minLength, length);
        }
    const double mean = sum / double(count);
    lengthA = factorA * mean;
    lengthB = factorB * mean;
}

CutMeshPlaneModifier::CutMeshPlaneModifier(vendrill::Mesh& mesh, const Parameters& parameters, double maxEdgeFactor,
                                           double refineEdgeFactor)
    : cutParameters(parameters), targetMesh(mesh)
{
    // Overwrites the three edge lengths in the copied parameters, so values the caller set for
    // them have no effect. It has to follow the copy in the initializer list.
    caclModifParams(mesh, maxEdgeFactor, refineEdgeFactor, cutParameters.minEdgeLength, cutParameters.maxEdgeLength,
                    cutParameters.refineEdgeLength);
}

void CutMeshPlaneModifier::run()
{
    const char* name = "void Meshing::CutMeshPlaneModifier::run()";
    LOG(INFO) << name << " started...";
    auto& uvMapping = targetMesh.parametrization.uvMapping;
    // Texture coordinates are carried along only when there is one entry per face; otherwise the
    // mapping is neither read nor changed.
    const bool withUv = uvMapping.size() == targetMesh.faces.size();
    std::vector<cv::Point3f> newVertices;
    std::vector<std::vector<size_t>> newFaces;
    std::vector<std::vector<cv::Point2d>> newUv;
    isCuttingSuccessfully = cutMeshZ2(targetMesh.vertices, targetMesh.faces, withUv ? &uvMapping : nullptr, newVertices,
                                      newFaces, withUv ? &newUv : nullptr, &facesOutsideCap);
    if (isCuttingSuccessfully && !newVertices.empty() && !newFaces.empty()) {
        targetMesh.vertices.swap(newVertices);
        targetMesh.faces.swap(newFaces);
        if (withUv)
            uvMapping.swap(newUv);
    } else {
        // Nothing kept above the plane is a failure too: the caller would get its mesh back uncut.
        LOG(WARNING) << "Cut mesh by plane failed!";
        isCuttingSuccessfully = false;
        // Flags and contours may stem from the abandoned cut, so both are reset to match the uncut
        // mesh: one true flag per face and no contour.
        facesOutsideCap.assign(targetMesh.faces.size(), true);
        pedestalsContour.clear();
    }
    LOG(INFO) << name << " completed!";
}

const std::vector<std::vector<size_t>>& CutMeshPlaneModifier::getPedestalsContour() const
{
    if (!cutParameters.addPedestal)
        throw std::logic_error("Pedestal contour does not exist!");
    // Empty before a cut has run, after a failed one, and when the plane produced no cut points.
    if (pedestalsContour.empty()) {
        LOG(ERROR) << "Pedestal contour is empty!";
        throw std::runtime_error("Pedestal contour is empty!");
    }
    return pedestalsContour;
}

bool CutMeshPlaneModifier::cutMeshZ2(const std::vector<cv::Point3f>& vertices,
                                     const std::vector<std::vector<size_t>>& faces,
                                     const std::vector<std::vector<cv::Point2d>>* uvMapping,
                                     std::vector<cv::Point3f>& outVertices, std::vector<std::vector<size_t>>& outFaces,
                                     std::vector<std::vector<cv::Point2d>>* outUv, std::vector<bool>* outsideCap)
{
    if (uvMapping)
        CHECK(uvMapping->size() == faces.size());
    outVertices.clear();
    outFaces.clear();
    if (outUv)
        outUv->clear();
    pedestalsContour.clear();
    if (outsideCap)
        outsideCap->clear();
    CutPoints points;
    const bool linkAlongFaces = cutParameters.reversePedestalRings || !cutParameters.addPedestal;
    initializeCutPoints(vertices, faces, uvMapping, outVertices, outFaces, uvMapping ? outUv : nullptr, points,
                        linkAlongFaces, cutParameters.cutZ);
    // Without cut points there is no hole to fill. This counts as success here, but run() still
    // rejects it if no vertices or faces were produced.
    if (points.empty()) {
        LOG(INFO) << "No contours found!";
        if (outsideCap)
            outsideCap->assign(outFaces.size(), true);
        return true;
    }
    if (cutParameters.addPedestal)
        addPedestalShape(cutParameters.pedestalsVertices, pedestalsContour, points, outVertices, cutParameters.cutZ,
                         cutParameters.reversePedestalRings);
    removeExactSamePoints(points);
    return fillHole(cutParameters, points, outVertices, outFaces,
                    cutParameters.addPedestal ? &pedestalsContour : nullptr, uvMapping ? outUv : nullptr, outsideCap);
}

// Closes the hole described by the points and appends the cap to faces. On false the output
// buffers may be partly changed, so the caller must drop them, as run() does.
bool fillHole(CutMeshPlaneModifier::Parameters parameters, CutPoints& points, std::vector<cv::Point3f>& vertices,
              Faces& faces, Rings* pedestalContour, UvMapping* uvMapping, std::vector<bool>* facesOutsideCap)
{
    std::vector<int> order(points.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    if (!order.empty())
        SortPoints(points, order, 0, int(order.size()) - 1);
    fixPoints(points, order);
    determinePointsTypes(points);
    const std::vector<cv::Point2d> capCorners(3, parameters.capUv);
    // The absolute value lets a negative thickness count too; anything within 1e-5 of zero adds no
    // faces.
    if (std::abs(double(parameters.cutThickness)) > minThickness) {
        addCutThickness(points, vertices, faces, parameters.cutThickness);
        // Faces just added get the cap's texture coordinate at all three corners. This must
        // precede ModifyTriangulation, which checks for one mapping entry per face.
        if (uvMapping)
            uvMapping->resize(faces.size(), capCorners);
    }
    if (!addSplitCuts(points, order) || !addMergeCuts(points, order))
        return false;
    Faces capFaces;
    if (!getBaseTriangulation(points, capFaces, parameters.reverseCapWinding))
        return false;
    if (!ModifyTriangulation(vertices, faces, uvMapping, capFaces, pedestalContour, parameters.minEdgeLength,
                             parameters.maxEdgeLength, parameters.refineEdgeLength, parameters.minEdgeToCircumradius))
        return false;
    // Taken after refinement, which can append split mesh faces, and before the cap is appended.
    // With 104 faces now and 30 in the cap, flags 0 to 103 are true and 104 to 133 false.
    if (facesOutsideCap)
        facesOutsideCap->resize(faces.size(), true);
    faces.insert(faces.end(), capFaces.begin(), capFaces.end());
    if (uvMapping)
        uvMapping->resize(faces.size(), capCorners);
    if (facesOutsideCap)
        facesOutsideCap->resize(faces.size(), false);
    // One y above the limit fails the whole cut, even though the cap is already in place.
    for (const auto& v : vertices)
        if (v.y > badVertexY) {
            LOG(ERROR) << "BAD vertex!!!";
            return false;
        }
    return true;
}

} // namespace Meshing
