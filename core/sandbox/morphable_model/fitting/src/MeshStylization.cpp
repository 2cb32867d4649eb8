/*
 * Turns a head mesh into a cartoon version of itself and blends the two by a coefficient. The full
 * head template is fitted to the mesh and given a cartoon shape, and the change between those two
 * states is transferred to the mesh. The cartoon template is then joined to the mesh so that two
 * further transfers, with a squeeze between them, can shape the neck while chosen template
 * vertices carry the weight. Vertices are matched between meshes by exact position, so lookups
 * must happen before the positions involved are changed. A separate sparse solver for weighted
 * shape transfer and a landmark filter are also provided.
 */
#include "fitting/MeshStylization.h"

#include "base/Check.h"
#include "base/Strings.h"
#include "deformation_transfer/BlendshapesTransfer.h"
#include "deformation_transfer/DeformationTransfer.h"
#include "deformation_transfer/PointSetAlignment.h"
#include "deformation_transfer/SparseSolve.h"
#include "deformation_transfer/VertexNeighborhoods.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace {

// Compares by value: 0 and -0 count as equal, and a point with a NaN is not equal even to itself.
bool sameBits(const cv::Point3f& a, const cv::Point3f& b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

/// A sparse row accumulated in a dense scratch; `touched` remembers the columns in first-use order.
struct RowScratch {
    explicit RowScratch(size_t n) : values(n, 0.f), used(n, 0) {}
    void add(size_t column, float value)
    {
        if (!used[column]) {
            used[column] = 1;
            touched.push_back(column);
        }
        values[column] += value;
    }
    // Clears only the touched columns, so the cost per row follows the number of entries and not
    // the number of vertices.
    void reset()
    {
        for (size_t column : touched) {
            values[column] = 0.f;
            used[column] = 0;
        }
        touched.clear();
    }
    std::vector<float> values;
    std::vector<char> used;
    std::vector<size_t> touched;
};

} // namespace

// Moves `vertices` towards the local shape of templateVertices, while positive weights hold
// vertices near where they are. It solves (M + W) d = M (template - vertices) for the displacement
// d, where M holds the smoothness and spring terms and W is the diagonal of weights. A vertex with
// no neighbours and weight w moves by (template - vertex) / (1 + w): all the way for w = 0,
// halfway for w = 1.
void transferStylization(std::vector<cv::Point3f>& vertices, const std::vector<cv::Point3f>& templateVertices,
                         const std::vector<float>& verticesWeights, const std::vector<std::vector<size_t>>& faces,
                         float radius, float springWeight, float minDistance)
{
    CHECK(vertices.size() == templateVertices.size());
    CHECK(vertices.size() == verticesWeights.size());
    const size_t n = vertices.size();
    if (n == 0)
        return;
    VertexNeighborhoods neighborhoods;
    computeVerticesNeighborhoods(templateVertices, faces, neighborhoods, radius);

    std::vector<bool> held(n);
    for (size_t i = 0; i < n; ++i)
        held[i] = verticesWeights[i] > 0;
    const std::vector<bool> unheld = findPiecesWithoutTerm(neighborhoods, held);
    // A vertex without neighbours has the row 1 at its own column; a larger piece without a positive weight has
    // rows that sum to zero.
    for (size_t i = 0; i < n; ++i)
        CHECK(!unheld[i] || neighborhoods[i].empty())
            << "vertex " << i << " lies in a piece without a positive weight, so its displacement is "
            << "not defined";

    VertexSystem system(n);
    RowScratch row(n);
    // Builds row k of L^T L, where L subtracts from each vertex the mean of its neighbours. This
    // relies on neighbourhood being mutual. For two vertices that are each other's only neighbour,
    // row 0 gets 1 + 1 = 2 on the diagonal and -(1 + 1) = -2 beside it, so it sums to zero and a
    // common shift costs nothing.
    for (size_t k = 0; k < n; ++k) {
        const std::vector<size_t>& own = neighborhoods[k];
        row.add(k, 1.f);
        for (size_t vertexIndex = k; size_t neighborIndex : own) {
            CHECK(vertexIndex != neighborIndex);
            const std::vector<size_t>& theirs = neighborhoods[neighborIndex];
            const float inverse = 1.f / static_cast<float>(theirs.size());
            for (size_t w : theirs)
                row.add(w, inverse * inverse);
            row.add(neighborIndex, -(inverse + 1.f / static_cast<float>(own.size())));
            // Pairs with an unweighted end also get a spring that resists relative displacement,
            // stronger for closer vertices. The distance is floored at minDistance so that
            // coinciding vertices don't divide by zero: with springWeight 1e-6 and minDistance
            // 0.001, a pair 0.0002 apart gets 1e-6 / 1e-6 = 1.
            if (verticesWeights[k] == 0 || verticesWeights[neighborIndex] == 0) {
                const float distance =
                    std::max(pointDistance(templateVertices[k], templateVertices[neighborIndex]), minDistance);
                const float spring = springWeight / (distance * distance);
                row.add(k, spring);
                row.add(neighborIndex, -spring);
            }
        }
        // The right-hand side must be summed before the weight joins the diagonal. With the weight
        // included, both sides would share one matrix, and the solution would simply be template -
        // vertices, with nothing held in place.
        for (size_t j : row.touched) {
            const float value = row.values[j];
            if (value == 0)
                continue;
            const cv::Point3f difference = templateVertices[j] - vertices[j];
            system.rightHandSides[0][k] += value * difference.x;
            system.rightHandSides[1][k] += value * difference.y;
            system.rightHandSides[2][k] += value * difference.z;
        }
        row.add(k, verticesWeights[k]);
        for (size_t j : row.touched)
            if (row.values[j] != 0)
                system.add(k, j, row.values[j]);
        row.reset();
    }
    const std::array<Eigen::VectorXf, 3> solution = solveVertexSystem(system);
    // Positions change only after the solve, because each row reads the old positions of other
    // vertices.
    for (size_t k = 0; k < n; ++k)
        vertices[k] += cv::Point3f(solution[0][k], solution[1][k], solution[2][k]);
}

// Drops a landmark from both lists if any of its five coordinates is NaN, so the lists stay paired
// by index. Later landmarks move down, so an index from before the call may no longer name the
// same landmark.
void cleanLandmarks(std::vector<cv::Point2f>& landmarks2d, std::vector<cv::Point3f>& landmarks3d)
{
    CHECK(landmarks2d.size() == landmarks3d.size());
    std::vector<cv::Point2f> kept2d;
    std::vector<cv::Point3f> kept3d;
    for (size_t i = 0; i < landmarks2d.size(); ++i) {
        const cv::Point2f& a = landmarks2d[i];
        const cv::Point3f& b = landmarks3d[i];
        if (std::isnan(a.x) || std::isnan(a.y) || std::isnan(b.x) || std::isnan(b.y) || std::isnan(b.z))
            continue;
        kept2d.push_back(a);
        kept3d.push_back(b);
    }
    landmarks2d.swap(kept2d);
    landmarks3d.swap(kept3d);
}

namespace {

// Must agree with PointBitsEqual: equal points need equal hashes, which holds for 0 and -0 because
// std::hash<float> gives both the same value. The different multipliers make the order of the
// coordinates count.
struct PointBitsHash {
    size_t operator()(const cv::Point3f& p) const
    {
        const auto bits = [](float v) { return std::hash<float>()(v); };
        return bits(p.x) * 73856093u ^ bits(p.y) * 19349663u ^ bits(p.z) * 83492791u;
    }
};
struct PointBitsEqual {
    bool operator()(const cv::Point3f& a, const cv::Point3f& b) const { return sameBits(a, b); }
};
/// Every index of each exact position, ascending.
using PositionIndex = std::unordered_map<cv::Point3f, std::vector<size_t>, PointBitsHash, PointBitsEqual>;

PositionIndex indexPositions(const std::vector<cv::Point3f>& points)
{
    PositionIndex index;
    for (size_t i = 0; i < points.size(); ++i)
        index[points[i]].push_back(i);
    return index;
}

float clamp01(float value)
{
    return std::max(std::min(value, 1.f), 0.f);
}

/// The vertices of the full template that the neck template has, found by exact position; each pairs with exactly
/// one.
std::vector<size_t> neckVertices(const std::vector<cv::Point3f>& full, const std::vector<cv::Point3f>& neck)
{
    const PositionIndex fullPositions = indexPositions(full);
    std::vector<bool> isSelectedVertices(full.size(), false);
    std::vector<size_t> selectedVertices;
    for (const cv::Point3f& point : neck) {
        // NaN never equals, so a NaN neck vertex finds no twin.
        const auto found = fullPositions.find(point);
        const bool isMatched =
            found != fullPositions.end() && !std::isnan(point.x) && !std::isnan(point.y) && !std::isnan(point.z);
        CHECK(isMatched);
        // Two full vertices at one position would leave the choice open. The check on
        // isSelectedVertices below covers the reverse case, two neck vertices that land on the
        // same full vertex.
        CHECK(found->second.size() == 1) << "Check failed: !isMatched ";
        const size_t j = found->second.front();
        CHECK(!isSelectedVertices[j]);
        isSelectedVertices[j] = true;
        selectedVertices.push_back(j);
    }
    return selectedVertices;
}

/// The mesh with the cartoon full template joined below its own vertices, so that the neck passes can hold it:
/// template vertices at the same position as a mesh vertex are that vertex. The neck vertices are held.
struct NeckSystem {
    std::vector<cv::Point3f> extended;
    std::vector<std::vector<size_t>> faces;
    std::vector<cv::Point3f> restTargets;
    std::vector<cv::Point3f> squeezeTargets;
    std::vector<float> weights;
};

NeckSystem joinTemplateBelow(const vendrill::Mesh& mesh, const std::vector<cv::Point3f>& cartoon,
                             const std::vector<std::vector<size_t>>& fullFaces,
                             const std::vector<size_t>& selectedVertices)
{
    const size_t n = mesh.vertices.size();
    NeckSystem neck;
    neck.faces = mesh.faces;
    neck.extended = mesh.vertices;
    neck.extended.insert(neck.extended.end(), cartoon.begin(), cartoon.end());
    neck.restTargets = neck.extended;
    neck.squeezeTargets = neck.extended;
    neck.weights.assign(neck.extended.size(), 0.f);

    // The value n means "not joined", as mesh indices are all below n. A joined cartoon vertex
    // keeps its slot at n + j, which keeps the numbering simple, but the faces added below refer
    // to the mesh vertex instead.
    std::vector<size_t> mapped(cartoon.size(), n);
    const PositionIndex cartoonPositions = indexPositions(cartoon);
    for (size_t i = 0; i < n; ++i) {
        const auto found = cartoonPositions.find(mesh.vertices[i]);
        if (found != cartoonPositions.end())
            mapped[found->second.front()] = i;
    }
    const auto extendedIndex = [&](size_t j) { return mapped[j] < n ? mapped[j] : n + j; };
    for (size_t j : selectedVertices) {
        const size_t e = extendedIndex(j);
        neck.weights[e] = 1.0f;
        neck.squeezeTargets[e].y = 0.f;
    }
    // Only faces with at least one unjoined corner are added; the others would lie wholly on mesh
    // vertices. With n = 100 and only vertex 2 joined, to mesh vertex 40, face (2, 5, 7) becomes
    // (40, 105, 107), which ties the template to the mesh.
    for (const std::vector<size_t>& face : fullFaces) {
        if (std::all_of(face.begin(), face.end(), [&](size_t v) { return mapped[v] < n; }))
            continue;
        std::vector<size_t> copy(face.size());
        std::transform(face.begin(), face.end(), copy.begin(), extendedIndex);
        neck.faces.push_back(std::move(copy));
    }
    return neck;
}

/// Pulls every point towards y = 0 by at most 3 cm, a third as much where z is below -0.1 m.
void squeezeNeck(std::vector<cv::Point3f>& points)
{
    for (cv::Point3f& p : points) {
        // The factor on y runs from 0.3 at z = -0.1 to 1 at z = 0.1. For y = 0.05 the shift is
        // 0.03 at z = 0.1, leaving 0.02, and 0.009 at z = -0.1, leaving 0.041. The shift is at
        // most 60% of y, so a point never crosses y = 0.
        const float s = p.y * (0.3f + 0.7f * clamp01((p.z + 0.1f) / 0.2f));
        if (p.y > 0)
            p.y -= 0.03f * clamp01(s / 0.05f);
        else
            p.y += 0.03f * clamp01(s / -0.05f);
    }
}

} // namespace

// Expects the leading vertices of the mesh to match those of template_final.ply one to one, since
// they are paired by index. A coeff of 0 gives back the input and 1 the full cartoon; values
// outside that range are not clamped and extrapolate.
void runMeshStylization(vendrill::Mesh& mesh, std::string folder, float coeff)
{
    LOG(INFO) << "Stylization with coeff: " << coeff;
    vendrill::Mesh usedTemplateMesh(folder + "/template_final.ply");
    vendrill::Mesh fullTemplateMesh(folder + "/template_head_full.ply");
    vendrill::Mesh neckTemplateMesh(folder + "/template_head_full_neck.ply");
    // Has to run before the transfer below moves the full template, because it matches exact
    // positions.
    const std::vector<size_t> selectedVertices = neckVertices(fullTemplateMesh.vertices, neckTemplateMesh.vertices);
    CHECK(mesh.vertices.size() > usedTemplateMesh.vertices.size());
    CHECK(fullTemplateMesh.vertices.size() > usedTemplateMesh.vertices.size());

    const std::vector<cv::Point3f> head(mesh.vertices.begin(),
                                        mesh.vertices.begin() + static_cast<long>(usedTemplateMesh.vertices.size()));
    const std::vector<cv::Point3f> fullAsLoaded = fullTemplateMesh.vertices;
    // `full` is a reference that each step below overwrites, so the loaded, fitted and cartoon
    // states are copied out as they arise.
    std::vector<cv::Point3f>& full = fullTemplateMesh.vertices;
    const auto& fullFaces = fullTemplateMesh.faces;
    transferTransform(usedTemplateMesh.vertices, head, full, fullFaces, true, 1e-5f, 0.001f, 1e-6f, 1.0f, 0.f);
    const std::vector<cv::Point3f> fitted = full;

    BlendshapesResourceCache cache;
    applyShapeModifications(full, fullFaces, fullAsLoaded, folder, {{"vendrill/cartoonish_v0.3", 1.0f}}, cache);
    double scale = 1;
    PoseRT pose;
    // Aligns the cartoon shape back onto the fitted one, so that a change of overall size or pose
    // isn't passed on to the mesh as part of the style.
    computePoseAndScale(full, fitted, scale, pose);
    applyTransform(full, static_cast<float>(scale), pose);
    const std::vector<cv::Point3f> cartoon = full;

    const std::vector<cv::Point3f> original = mesh.vertices;
    transferTransform2(fitted, fullFaces, cartoon, mesh.vertices, mesh.faces, false, 1e-5f, 0.01f, 0.f, 1e-6f, 0.6f,
                       0.f, false);

    const size_t n = mesh.vertices.size();
    NeckSystem neck = joinTemplateBelow(mesh, cartoon, fullFaces, selectedVertices);
    // The first pass uses the targets with the neck at y = 0, and the second, after the squeeze,
    // uses the rest positions. The order matters, as the second starts from the squeezed points.
    yaTransferTransform(neck.extended, neck.faces, neck.squeezeTargets, neck.weights, true, 1e-6f, 0.001f, 1e-6f, 1.0f,
                        nullptr);
    squeezeNeck(neck.extended);
    yaTransferTransform(neck.extended, neck.faces, neck.restTargets, neck.weights, true, 1e-6f, 0.001f, 1e-6f, 1.0f,
                        nullptr);

    // Cuts off the joined template vertices, leaving the mesh vertices in the order of `original`.
    // With coeff 0.5, a y of 0.10 before and 0.06 after gives 0.08.
    neck.extended.resize(n);
    for (size_t i = 0; i < n; ++i)
        mesh.vertices[i] = original[i] * (1 - coeff) + neck.extended[i] * coeff;
}
