/*
 * Moves mesh vertices so that some reach given targets while the rest follow smoothly, and derives
 * per-vertex affine maps from a pair of meshes. The public functions share one pattern: build
 * neighbour lists, fill a symmetric sparse system whose unknowns are offsets or map coefficients,
 * solve it for x, y and z, then write the result back. Neighbour lists are built before any
 * alignment, so radii are in the units of the input. Vertices that are fixed or that nothing holds
 * are kept out of the system or given rows that cannot make it singular.
 */
#include "deformation_transfer/DeformationTransfer.h"

#include "base/Check.h"
#include "core/ClosestPointFinder.h"
#include "deformation_transfer/PointSetAlignment.h"
#include "deformation_transfer/SparseSolve.h"
#include "deformation_transfer/VertexNeighborhoods.h"
#include "utils/geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace {

// Equal to the SIZE_MAX that numberRows gives to vertices without a row, so its results can be
// compared with this constant.
constexpr size_t none = std::numeric_limits<size_t>::max();

/// Exact coordinates as a hash key; -0 and +0 compare equal, as they do as floats.
struct ExactPoint {
    float x, y, z;
    bool operator==(const ExactPoint& other) const { return x == other.x && y == other.y && z == other.z; }
};

struct ExactPointHasher {
    size_t operator()(const ExactPoint& p) const
    {
        const auto bits = [](float value) {
            uint32_t word = 0;
            // Equal keys must have equal hashes, but -0 and +0 have different bit patterns.
            // Replacing both by +0 makes them agree with operator==.
            value = value == 0.0f ? 0.0f : value;
            std::memcpy(&word, &value, sizeof word);
            return size_t(word);
        };
        return bits(p.x) * 73856093u ^ bits(p.y) * 19349663u ^ bits(p.z) * 83492791u;
    }
};

/// For each vertex the lowest template index with the same coordinates, or `none`.
std::vector<size_t> findAnchors(const std::vector<cv::Point3f>& templateVertices,
                                const std::vector<cv::Point3f>& vertices)
{
    std::unordered_map<ExactPoint, size_t, ExactPointHasher> lowest;
    lowest.reserve(templateVertices.size());
    for (size_t i = 0; i < templateVertices.size(); ++i) {
        const cv::Point3f& p = templateVertices[i];
        // NaN never equals itself, so such a key could never be found again. For the same reason a
        // vertex with a NaN coordinate ends up without an anchor.
        if (!hasNaN(p))
            lowest.try_emplace(ExactPoint{p.x, p.y, p.z}, i);
    }
    std::vector<size_t> anchors(vertices.size(), none);
    for (size_t i = 0; i < vertices.size(); ++i) {
        const auto found = lowest.find(ExactPoint{vertices[i].x, vertices[i].y, vertices[i].z});
        if (found != lowest.end())
            anchors[i] = found->second;
    }
    return anchors;
}

// The weight of an edge falls with the square of its length. The floor keeps coincident vertices
// from dividing by zero, provided it is positive: with edgeWeight 1 and a floor of 0.1, a length
// of 0.5 gives 4 and a length of 0 gives 100.
float membraneWeight(float edgeWeight, const cv::Point3f& a, const cv::Point3f& b, float minEdgeLength)
{
    const float length = std::max(pointDistance(a, b), minEdgeLength);
    return edgeWeight / (length * length);
}

cv::Point3f toPoint(const std::array<Eigen::VectorXf, 3>& solution, size_t row)
{
    const auto r = static_cast<Eigen::Index>(row);
    return {solution[0][r], solution[1][r], solution[2][r]};
}

// Adds instead of assigning, because several terms can contribute to the same row, for instance
// one for each fixed neighbour.
void addToRow(VertexSystem& system, size_t row, const cv::Point3f& value)
{
    const auto r = static_cast<Eigen::Index>(row);
    system.rightHandSides[0][r] += value.x;
    system.rightHandSides[1][r] += value.y;
    system.rightHandSides[2][r] += value.z;
}

/// A dense row over all vertices that remembers which entries it touched, so that it costs what it holds.
class ScratchRow {
public:
    explicit ScratchRow(size_t size) : values_(size, 0.0f), touched_(size, false) {}
    float& operator[](size_t index)
    {
        // A separate flag is needed because a value can cancel back to zero; testing the value
        // would then list its index twice.
        if (!touched_[index]) {
            touched_[index] = true;
            indices_.push_back(index);
        }
        return values_[index];
    }
    // Reads without marking the entry as touched, so looking at an index the row never used gives
    // 0 and leaves the index list alone.
    float value(size_t index) const { return values_[index]; }
    std::vector<size_t>& indices() { return indices_; }
    // Clears only the touched entries. One row object can thus serve all vertices in turn without
    // a pass over the full length for each of them.
    void reset()
    {
        for (size_t index : indices_) {
            values_[index] = 0.0f;
            touched_[index] = false;
        }
        indices_.clear();
    }

private:
    std::vector<float> values_;
    std::vector<bool> touched_;
    std::vector<size_t> indices_;
};

/// Shortens the vertex list back to its length on entry however the scope is left.
class LengthRestorer {
public:
    // Records the length now, so the object must be created before the list is extended. It holds
    // a reference, and the list must outlive it.
    explicit LengthRestorer(std::vector<cv::Point3f>& vertices) : vertices_(vertices), length_(vertices.size()) {}
    ~LengthRestorer() { vertices_.resize(length_); }
    LengthRestorer(const LengthRestorer&) = delete;
    LengthRestorer& operator=(const LengthRestorer&) = delete;

private:
    std::vector<cv::Point3f>& vertices_;
    size_t length_;
};

// Adds a two-vertex face from each query to every corner of its closest surface face, which the
// neighbour search later treats as edges. The offsets turn local indices into those of the joined
// vertex list: with 100 mesh vertices first, template query 5 near mesh vertex 7 gives {105, 7}.
// `links` must not be the same object as `surfaceFaces`, which is being read while links are
// appended.
void linkByClosestPoints(const std::vector<cv::Point3f>& queries, const std::vector<cv::Point3f>& surfaceVertices,
                         const std::vector<std::vector<size_t>>& surfaceFaces, float maxMatchDistance,
                         size_t queryOffset, size_t surfaceOffset, std::vector<std::vector<size_t>>& links)
{
    const ClosestPointFinder finder(surfaceVertices, surfaceFaces,
                                    ClosestPointFinderParams{1, std::numeric_limits<float>::max(), 100000, true});
    for (size_t i = 0; i < queries.size(); ++i) {
        // Starts one past the last face, so a search that sets no face is recognised below as no
        // match.
        size_t face = surfaceFaces.size();
        const cv::Point3f closest = finder.getClosestPoint(queries[i], &face);
        if (hasNaN(closest) || face >= surfaceFaces.size())
            continue;
        const double dx = double(queries[i].x) - closest.x;
        const double dy = double(queries[i].y) - closest.y;
        const double dz = double(queries[i].z) - closest.z;
        // Written as a negated "less than" so that a NaN distance is skipped as well. A distance
        // equal to the limit is already too far.
        if (!(std::sqrt(dx * dx + dy * dy + dz * dz) < maxMatchDistance))
            continue;
        for (size_t v : surfaceFaces[face]) {
            CHECK_LT(v, surfaceVertices.size()) << "a face names a vertex that does not exist";
            links.push_back({queryOffset + i, surfaceOffset + v});
        }
    }
}

/// The system's row of each free vertex that something holds, none for the others; `rows` receives their count. Free
/// vertices that nothing holds keep their positions: those without neighbours, and without damping every piece that
/// touches no anchor.
std::vector<size_t> freeVertexRows(const VertexNeighborhoods& neighborhoods, const std::vector<size_t>& anchors,
                                   float damping, size_t& rows)
{
    const size_t n = anchors.size();
    std::vector<bool> held(n);
    // With positive damping every vertex is held by its own term, so no piece is ruled out and
    // only vertices without neighbours are left out below.
    for (size_t i = 0; i < n; ++i)
        held[i] = anchors[i] != none || damping > 0;
    const std::vector<bool> unheld = findPiecesWithoutTerm(neighborhoods, held);
    // Vertices without neighbours must get no row, because addVertexRow divides by the length of
    // the list. For three connected vertices of which only the middle one is anchored, the rows
    // are {0, none, 1}.
    return numberRows(
        n, [&](size_t i) { return anchors[i] == none && !unheld[i] && !neighborhoods[i].empty(); }, rows);
}

/// What a transfer keeps fixed while it fills the system's rows.
struct TransferTerms {
    // These are references to the caller's data. `positions` is the very vertex list being
    // transferred, so it must not change until all rows are filled.
    const VertexNeighborhoods& neighborhoods;
    const std::vector<size_t>& anchors;
    const std::vector<size_t>& row;
    const std::vector<cv::Point3f>& positions;
    const std::vector<cv::Point3f>& transformedVertices;
    float edgeWeight, minEdgeLength, shapeSmoothing, damping;
};

/// The row of one free vertex: its Laplacian term, its membrane term over its edges and its damping, with the
/// anchors' known offsets moved to the right-hand side.
void addVertexRow(VertexSystem& system, const TransferTerms& terms, size_t vertexIndex, ScratchRow& laplacian,
                  ScratchRow& membrane)
{
    const VertexNeighborhoods& neighborhoods = terms.neighborhoods;
    const std::vector<size_t>& list = neighborhoods[vertexIndex];
    // Builds one row of L^T L, where row i of L is 1 at i and minus 1 / (list length) at each
    // neighbour. The product reaches the neighbours of neighbours. It relies on mirrored lists,
    // which make each neighbour's row of L contain this vertex. For two vertices joined by one
    // edge the row of the first is 1 + 1 = 2 at itself and -(1 + 1) = -2 at the other.
    laplacian[vertexIndex] = 1.0f;
    const float ownShare = 1.0f / static_cast<float>(list.size());
    for (size_t neighborIndex : list) {
        CHECK(vertexIndex != neighborIndex);
        const float share = 1.0f / static_cast<float>(neighborhoods[neighborIndex].size());
        for (size_t v : neighborhoods[neighborIndex])
            laplacian[v] += share * share;
        laplacian[neighborIndex] -= share + ownShare;
    }
    // The membrane adds each edge weight to the diagonal and subtracts it at the neighbour, so
    // equal offsets cost nothing. The damping is added to the diagonal only and draws the offset
    // towards zero.
    membrane[vertexIndex] = terms.damping;
    if (terms.edgeWeight > 0)
        for (size_t neighborIndex : list) {
            const float e = membraneWeight(terms.edgeWeight, terms.positions[vertexIndex],
                                           terms.positions[neighborIndex], terms.minEdgeLength);
            membrane[neighborIndex] -= e;
            membrane[vertexIndex] += e;
        }
    std::vector<size_t> touched = laplacian.indices();
    // Both rows are merged into one sorted list without repeats, so a column present in both is
    // handled once, with the sum of its values.
    touched.insert(touched.end(), membrane.indices().begin(), membrane.indices().end());
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    const size_t r = terms.row[vertexIndex];
    for (size_t v : touched) {
        const float b = laplacian.value(v);
        const float x = membrane.value(v) + b;
        if (x != 0.0f) {
            // The unknowns are offsets from the current positions. An anchor's offset is known, so
            // its product moves to the right side with its sign changed: with x = -2, position 1
            // and target 1.5, the code adds (1 - 1.5) * -2 = 1. An entry with neither anchor nor
            // row counts as a zero offset.
            if (terms.anchors[v] != none)
                addToRow(system, r, (terms.positions[v] - terms.transformedVertices[terms.anchors[v]]) * x);
            else if (terms.row[v] != none)
                system.add(r, terms.row[v], x);
        }
        // Moves the Laplacian of the current positions to the right side. With shapeSmoothing 1
        // the solve smooths position plus offset, with 0 only the offset. It tests b and not x,
        // since the membrane part may cancel x while b remains.
        if (b != 0.0f)
            addToRow(system, r, -(terms.positions[v] * (terms.shapeSmoothing * b)));
    }
    // The next vertex reuses both rows and expects them to read as zero.
    laplacian.reset();
    membrane.reset();
}

} // namespace

void transferTransform(const std::vector<cv::Point3f>& initialVertices,
                       const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>& vertices,
                       const std::vector<std::vector<size_t>>& faces, bool alignFirst, float edgeWeight, float radius,
                       float minEdgeLength, float shapeSmoothing, float damping)
{
    CHECK(transformedVertices.size() == initialVertices.size());
    VertexNeighborhoods neighborhoods;
    // Lists and anchors are taken before the optional alignment, because anchors are found by
    // exact equality with `initialVertices` and moving the vertices would destroy it.
    computeVerticesNeighborhoods(vertices, faces, neighborhoods, radius);
    const size_t n = vertices.size();
    const std::vector<size_t> anchors = findAnchors(initialVertices, vertices);
    // Also true for an empty mesh. Otherwise each vertex has a known target, so it is copied and
    // no system is needed.
    if (std::all_of(anchors.begin(), anchors.end(), [](size_t a) { return a != none; })) {
        LOG(WARNING) << "No new points!";
        for (size_t i = 0; i < n; ++i)
            vertices[i] = transformedVertices[anchors[i]];
        return;
    }
    if (alignFirst) {
        double scale = 1;
        PoseRT pose;
        computePoseAndScale(initialVertices, transformedVertices, scale, pose);
        // Moves all vertices close to the transformed mesh first, so that the offsets solved below
        // are relative to the aligned positions.
        applyTransform(vertices, static_cast<float>(scale), pose);
    }
    size_t rows = 0;
    const std::vector<size_t> row = freeVertexRows(neighborhoods, anchors, damping, rows);
    const TransferTerms terms{neighborhoods, anchors,        row,    vertices, transformedVertices, edgeWeight,
                              minEdgeLength, shapeSmoothing, damping};
    VertexSystem system(rows);
    ScratchRow laplacian(n);
    ScratchRow membrane(n);
    for (size_t vertexIndex = 0; vertexIndex < n; ++vertexIndex)
        if (row[vertexIndex] != none)
            addVertexRow(system, terms, vertexIndex, laplacian, membrane);
    // Without rows there is nothing to solve, and the empty vectors are never read because the
    // loop below consults them only for vertices that have a row.
    const std::array<Eigen::VectorXf, 3> solution =
        rows > 0 ? solveVertexSystem(system) : std::array<Eigen::VectorXf, 3>{};
    // Written back only after the solve, since the rows were computed from the old positions. A
    // vertex with neither anchor nor row keeps its current position, including any alignment.
    for (size_t i = 0; i < n; ++i) {
        if (anchors[i] != none)
            vertices[i] = transformedVertices[anchors[i]];
        else if (row[i] != none)
            vertices[i] += toPoint(solution, row[i]);
    }
}

void transferTransform2(const std::vector<cv::Point3f>& initialVertices,
                        const std::vector<std::vector<size_t>>& initialFaces,
                        const std::vector<cv::Point3f>& transformedVertices, std::vector<cv::Point3f>& vertices,
                        const std::vector<std::vector<size_t>>& faces, bool alignFirst, float edgeWeight,
                        float maxMatchDistance, float radius, float minEdgeLength, float shapeSmoothing, float damping,
                        bool linkFromTemplate)
{
    // Joins mesh and template into one vertex list, mesh first. The appended template vertices
    // coincide with `initialVertices` and so become anchors, and the links pass their motion on to
    // the mesh. The template's own faces are not added, so its vertices connect through the links
    // and the radius search.
    CHECK(initialVertices.size() == transformedVertices.size());
    if (vertices.empty())
        return;
    const size_t meshCount = vertices.size();
    std::vector<std::vector<size_t>> unionFaces = faces;
    if (linkFromTemplate)
        linkByClosestPoints(initialVertices, vertices, faces, maxMatchDistance, meshCount, 0, unionFaces);
    else
        linkByClosestPoints(vertices, initialVertices, initialFaces, maxMatchDistance, 0, meshCount, unionFaces);
    // Must stand before the insertion: it remembers the mesh's length and cuts the template
    // vertices off again, even when the transfer throws.
    const LengthRestorer restorer(vertices);
    vertices.insert(vertices.end(), initialVertices.begin(), initialVertices.end());
    transferTransform(initialVertices, transformedVertices, vertices, unionFaces, alignFirst, edgeWeight, radius,
                      minEdgeLength, shapeSmoothing, damping);
}

namespace {

/// Moves the vertices onto their anchors' targets by the best rigid motion, or similarity, of the anchors alone.
PoseRT alignOnAnchors(std::vector<cv::Point3f>& vertices, const std::vector<cv::Point3f>& targetVertices,
                      const std::vector<bool>& anchored, bool rigidAlignment)
{
    // Only anchored vertices have meaningful targets, so they alone determine the motion, which is
    // then applied to the whole mesh.
    std::vector<cv::Point3f> sources;
    std::vector<cv::Point3f> targets;
    for (size_t j = 0; j < vertices.size(); ++j)
        if (anchored[j]) {
            sources.push_back(vertices[j]);
            targets.push_back(targetVertices[j]);
        }
    PoseRT alignment;
    if (rigidAlignment) {
        estimatePose(sources, targets, alignment);
        std::vector<cv::Point3f> moved;
        project3dPoints(vertices, alignment, moved);
        vertices.swap(moved);
    } else {
        // The scale is applied to the vertices but is not part of the returned pose.
        double scale = 1;
        computePoseAndScale(sources, targets, scale, alignment);
        applyTransform(vertices, static_cast<float>(scale), alignment);
    }
    return alignment;
}

} // namespace

void yaTransferTransform(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                         const std::vector<cv::Point3f>& targetVertices, const std::vector<float>& verticesWeights,
                         bool rigidAlignment, float edgeWeight, float radius, float minEdgeLength, float damping,
                         PoseRT* pose)
{
    CHECK(vertices.size() == targetVertices.size());
    CHECK(vertices.size() == verticesWeights.size());
    const size_t n = vertices.size();
    VertexNeighborhoods neighborhoods;
    computeVerticesNeighborhoods(vertices, faces, neighborhoods, radius);

    std::vector<bool> anchored(n);
    // The weight serves only as a flag here: 0.1 and 10 act alike, while zero, negative and NaN
    // weights leave the vertex free.
    for (size_t j = 0; j < n; ++j)
        anchored[j] = verticesWeights[j] > 0;
    const PoseRT alignment = alignOnAnchors(vertices, targetVertices, anchored, rigidAlignment);
    if (pose)
        *pose = alignment;

    // The offsets of the vertices that are not anchored follow their neighbours' as a membrane, each pulled towards
    // staying put by `damping`; a piece that nothing holds keeps its place.
    std::vector<bool> held(n);
    for (size_t j = 0; j < n; ++j)
        held[j] = anchored[j] || damping > 0;
    const std::vector<bool> unheld = findPiecesWithoutTerm(neighborhoods, held);
    size_t rows = 0;
    // Unlike in transferTransform, anchored vertices get rows too. A vertex without neighbours
    // also gets one, whose equation does not involve any other vertex.
    const std::vector<size_t> row = numberRows(
        n, [&](size_t j) { return !unheld[j] || neighborhoods[j].empty(); }, rows);

    VertexSystem system(rows);
    for (size_t vertexIndex = 0; vertexIndex < n; ++vertexIndex) {
        const size_t r = row[vertexIndex];
        if (r == none)
            continue;
        // The diagonal starts at 1 for an anchor, whose equation asks for the offset to its
        // target, and at the damping for a free vertex. A free vertex without neighbours keeps 1
        // with a zero right side, so its offset is 0 and its row is never empty.
        float diagonal = 1.0f;
        if (anchored[vertexIndex])
            addToRow(system, r, targetVertices[vertexIndex] - vertices[vertexIndex]);
        else if (!neighborhoods[vertexIndex].empty())
            diagonal = damping;
        for (size_t neighborIndex : neighborhoods[vertexIndex]) {
            CHECK(vertexIndex != neighborIndex);
            // With damping 0 and two neighbours of weight 4, a free vertex has diagonal 8 and two
            // entries of -4, so its offset is the mean of theirs.
            const float e = membraneWeight(edgeWeight, vertices[vertexIndex], vertices[neighborIndex], minEdgeLength);
            diagonal += e;
            // No test for a missing row is needed: neighbours belong to the same connected piece,
            // so either both are held or neither is.
            system.add(r, row[neighborIndex], -e);
        }
        system.add(r, r, diagonal);
    }
    const std::array<Eigen::VectorXf, 3> solution =
        rows > 0 ? solveVertexSystem(system) : std::array<Eigen::VectorXf, 3>{};
    for (size_t j = 0; j < n; ++j) {
        // In the system an anchor is only drawn towards its target and the edges can hold it back,
        // so the exact target is written here.
        if (anchored[j])
            vertices[j] = targetVertices[j];
        else if (row[j] != none)
            vertices[j] += toPoint(solution, row[j]);
    }
}

void regularizeMesh(const std::vector<cv::Point3f>& templateVertices, std::vector<cv::Point3f>& vertices,
                    const std::vector<float>& verticesWeights, const std::vector<std::vector<size_t>>& faces,
                    AlignType alignType, float stiffness, float radius, float minDistance)
{
    CHECK(vertices.size() == templateVertices.size());
    CHECK(vertices.size() == verticesWeights.size());
    const size_t n = vertices.size();
    VertexNeighborhoods neighborhoods;
    // Edge relations come from the template, not from the mesh being corrected, whose own
    // distances may be distorted. The lengths further down use the unscaled template for the same
    // pairs.
    computeVerticesNeighborhoods(templateVertices, faces, neighborhoods, radius);

    std::vector<cv::Point3f> reference = templateVertices;
    double scale = 1;
    PoseRT pose;
    if (alignType == ALIGN_VERTICES_TO_TEMPLATE) {
        computePoseAndScale(vertices, templateVertices, scale, pose);
        applyTransform(vertices, static_cast<float>(scale), pose);
    } else if (alignType == ALIGN_TEMPLATE_TO_VERTICES) {
        computePoseAndScale(templateVertices, vertices, scale, pose);
        applyTransform(reference, static_cast<float>(scale), pose);
    }

    std::vector<size_t> row(n, none);
    size_t rows = 0;
    for (size_t i = 0; i < n; ++i) {
        // The weight selects one of three roles. NaN keeps a vertex where it is, a negative weight
        // puts it on the reference, and zero or more makes it an unknown. This loop must finish
        // before the rows are filled, because they read the neighbours' final positions and row
        // numbers.
        if (std::isnan(verticesWeights[i]))
            continue;
        if (verticesWeights[i] < 0)
            vertices[i] = reference[i];
        else
            row[i] = rows++;
    }
    // By now the vertices with negative weights are already on the reference, so there is nothing
    // left to do.
    if (rows == 0)
        return;

    VertexSystem system(rows);
    for (size_t vertexIndex = 0; vertexIndex < n; ++vertexIndex) {
        const size_t r = row[vertexIndex];
        if (r == none)
            continue;
        const float weight = verticesWeights[vertexIndex];
        float diagonal = weight;
        // The unknown is the offset from the reference, drawn to the observed offset by the
        // weight. With weight 1, edge weights adding up to 3 and neighbours at offset zero, the
        // diagonal is 4 and a quarter of the observed offset remains.
        addToRow(system, r, (vertices[vertexIndex] - reference[vertexIndex]) * weight);
        for (size_t neighborIndex : neighborhoods[vertexIndex]) {
            CHECK(vertexIndex != neighborIndex);
            const float length =
                std::max(pointDistance(templateVertices[vertexIndex], templateVertices[neighborIndex]), minDistance);
            const float s = stiffness / (length * length);
            diagonal += s;
            if (row[neighborIndex] != none)
                system.add(r, row[neighborIndex], -s);
            else
                addToRow(system, r, (vertices[neighborIndex] - reference[neighborIndex]) * s);
        }
        system.add(r, r, diagonal);
    }
    const std::array<Eigen::VectorXf, 3> solution = solveVertexSystem(system);
    for (size_t i = 0; i < n; ++i)
        if (row[i] != none)
            vertices[i] = reference[i] + toPoint(solution, row[i]);
}

void extractTransform(const std::vector<cv::Point3f>& initialVertices, const std::vector<std::vector<size_t>>& faces,
                      const std::vector<cv::Point3f>& transformedVertices, cv::Mat& transforms, float radius,
                      float smoothWeight, int distancePower)
{
    // The data term far outweighs the others, but one point fixes only one combination of the four
    // coefficients per axis; smoothing between neighbours settles the rest. The small regulariser
    // keeps each diagonal positive and draws undetermined maps towards no displacement.
    constexpr float dataWeight = 1000000.0f;
    constexpr float regulariser = 0.000001f;
    constexpr float shortestEdge = 0.0001f;
    CHECK(initialVertices.size() == transformedVertices.size());
    const size_t n = initialVertices.size();
    VertexNeighborhoods neighborhoods;
    computeVerticesNeighborhoods(initialVertices, faces, neighborhoods, radius);

    VertexSystem system(4 * n);
    // Room for the 4 x 4 block of each vertex and four entries for each of eight neighbours; with
    // more neighbours the list simply grows.
    system.triplets.reserve(n * 16 + n * 4 * 8);
    for (size_t vertexIndex = 0; vertexIndex < n; ++vertexIndex) {
        const cv::Point3f& p = initialVertices[vertexIndex];
        cv::Point3f q = transformedVertices[vertexIndex];
        float weight = dataWeight;
        if (hasNaN(q)) {
            // A target with NaN gives no data, and its map then comes from the neighbours. Zeroing
            // the weight alone would not do, because NaN times zero is still NaN.
            q = cv::Point3f(0, 0, 0);
            weight = 0.0f;
        }
        float diagonal = regulariser;
        for (size_t neighborIndex : neighborhoods[vertexIndex]) {
            CHECK(vertexIndex != neighborIndex);
            const float length = std::max(pointDistance(p, initialVertices[neighborIndex]), shortestEdge);
            float w = smoothWeight;
            // The three common powers avoid the call to pow. With power -2, smoothWeight 0.0001
            // and a length of 0.01 the weight is 0.0001 / 0.0001 = 1.
            if (distancePower == -2)
                w = smoothWeight / (length * length);
            else if (distancePower == -1)
                w = smoothWeight / length;
            else if (distancePower != 0)
                w = static_cast<float>(smoothWeight * std::pow(double(length), double(distancePower)));
            diagonal += w;
            // Each coefficient is tied to the same coefficient of the neighbour. The mirrored
            // lists add the matching entry when the neighbour's turn comes, which keeps the matrix
            // symmetric.
            for (size_t k = 0; k < 4; ++k)
                system.add(4 * vertexIndex + k, 4 * neighborIndex + k, -w);
        }
        const float h[4] = {p.x, p.y, p.z, 1.0f};
        // The maps describe displacements, so the data term asks that the map applied to (x, y, z,
        // 1) gives target minus source. Its block is the weighted outer product of h with itself,
        // plus the diagonal.
        const cv::Point3f d = q - p;
        for (size_t k = 0; k < 4; ++k) {
            const float r = h[k] * weight;
            for (size_t l = 0; l < 4; ++l)
                system.add(4 * vertexIndex + k, 4 * vertexIndex + l, r * h[l] + (k == l ? diagonal : 0.0f));
            addToRow(system, 4 * vertexIndex + k, d * r);
        }
    }
    const std::array<Eigen::VectorXf, 3> solution = solveVertexSystem(system);
    // Row 4i + k holds coefficient k of vertex i, with one channel per output axis. Read as plain
    // floats, that is 12 values per vertex with coefficient k of axis c at 3k + c.
    cv::Mat result(static_cast<int>(4 * n), 1, CV_32FC3);
    for (size_t i = 0; i < 4 * n; ++i)
        result.at<cv::Vec3f>(static_cast<int>(i)) = cv::Vec3f(toPoint(solution, i));
    // Assigned last, so the caller's matrix is unchanged if the solve throws.
    transforms = result;
}
