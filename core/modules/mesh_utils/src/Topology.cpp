/*
 * Removes small, duplicated or isolated faces, merges coinciding vertices and finds the connected
 * pieces of a mesh. Faces refer to vertices by index, so an operation that deletes or moves
 * vertices must also renumber the faces and any list kept per vertex. Piece selection builds on
 * the connected-component search, which labels faces by a breadth-first walk. Operations that
 * change a mesh do so in the caller's lists, and faces collapsed by merging are recognised by two
 * equal neighbouring corners.
 */
#include "mesh_utils/Topology.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "core/MeshAdjacency.h"
#include "rgbd_utils/taskmgr.h"
#include "utils/geometry.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <unordered_map>

namespace {

// There is no tolerance, and a vertex with a NaN coordinate equals nothing, itself included.
bool sameVertex(const cv::Point3f& a, const cv::Point3f& b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

/// Takes the kept entries of a per-vertex list in their new order; lists of another length are left alone.
template <typename T>
void compactPerVertex(std::vector<T>& list, const std::vector<size_t>& kept, size_t oldCount)
{
    // This also covers attributes the mesh does not have, whose lists are empty.
    if (list.size() != oldCount)
        return;
    std::vector<T> compacted;
    compacted.reserve(kept.size());
    for (size_t index : kept)
        compacted.push_back(list[index]);
    list.swap(compacted);
}

/// Compacts the mesh's vertices and every per-vertex list that matched them.
void compactMesh(vendrill::Mesh& mesh)
{
    // The old count must be taken first: the call below shrinks the vertices, while the other
    // lists still have the old length and are recognised by it.
    const size_t oldCount = mesh.vertices.size();
    std::vector<size_t> kept;
    removeUnreferencedVertices(mesh.vertices, mesh.faces, nullptr, &kept);
    compactPerVertex(mesh.verticesNormals, kept, oldCount);
    compactPerVertex(mesh.verticesColors, kept, oldCount);
    compactPerVertex(mesh.verticesWeights, kept, oldCount);
    for (auto& [name, shape] : mesh.blendshapes)
        compactPerVertex(shape, kept, oldCount);
}

} // namespace

// Compares each corner with the next one, wrapping around, so (4, 7, 4) is degenerate by its last
// and first corner. An empty face is not degenerate; a face with one corner is, as that corner
// follows itself.
bool isFaceDegenerated(const std::vector<size_t>& face)
{
    const size_t n = face.size();
    for (size_t k = 0; k < n; ++k)
        if (face[k] == face[(k + 1) % n])
            return true;
    return false;
}

// Collapses a face whose edges are all within maxEdgeLength into a new vertex at the mean of its
// corners. Its neighbours are pulled to the new vertex: a triangle that shared one corner
// survives, one that shared an edge now names the vertex twice and is dropped as degenerate.
void removeSmallFaces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces, float maxEdgeLength)
{
    // A face counts as small until one long edge clears the flag. The flags come from the original
    // positions and are not renewed as vertices move.
    std::vector<char> small(faces.size(), 1);
    std::vector<std::vector<size_t>> vertexFaces(vertices.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        const auto& face = faces[f];
        for (size_t k = 0; k < face.size(); ++k) {
            if (pointDistance(vertices[face[k]], vertices[face[(k + 1) % face.size()]]) > maxEdgeLength)
                small[f] = 0;
            vertexFaces[face[k]].push_back(f);
        }
    }
    for (size_t f = 0; f < faces.size(); ++f) {
        // An earlier collapse may have made this face degenerate, and it then needs no vertex of
        // its own. A small face with only one corner redirected is still collapsed, using the
        // earlier mean for that corner.
        if (!small[f] || isFaceDegenerated(faces[f]) || faces[f].empty())
            continue;
        const size_t m = vertices.size();
        std::vector<size_t> facesOfNew;
        cv::Point3f sum(0, 0, 0);
        const std::vector<size_t> corners = faces[f];
        for (size_t u : corners) {
            sum += vertices[u];
            for (size_t g : vertexFaces[u]) {
                if (g == f)
                    continue;
                auto corner = std::find(faces[g].begin(), faces[g].end(), u);
                if (corner != faces[g].end()) {
                    *corner = m;
                    facesOfNew.push_back(g);
                }
            }
            vertexFaces[u].clear();
        }
        // Both lists grow together, so vertexFaces has an entry for m when a later small face uses
        // it.
        vertexFaces.push_back(std::move(facesOfNew));
        vertices.push_back(sum * (1.0f / static_cast<float>(corners.size())));
    }
    std::vector<std::vector<size_t>> kept;
    kept.reserve(faces.size());
    for (size_t f = 0; f < faces.size(); ++f)
        if (!small[f] && !isFaceDegenerated(faces[f]))
            kept.push_back(std::move(faces[f]));
    faces.swap(kept);
    removeUnreferencedVertices(vertices, faces);
}

// Faces that share all their edges are removed together, so no copy is left: (0, 1, 2) and (2, 1,
// 0) both go. Winding does not matter because edges are looked up by their smaller and larger
// vertex.
void removeDublicatedFaces(std::vector<std::vector<size_t>>& faces, std::vector<std::vector<cv::Point2d>>* uvMapping)
{
    std::vector<char> removed(faces.size(), 0);
    vendrill::EdgeToFaces edgeToFaces;
    vendrill::computeEdgeToFacesMap(faces, edgeToFaces);
    bool any = false;
    for (size_t h = 0; h < faces.size(); ++h) {
        const auto& face = faces[h];
        const size_t n = face.size();
        if (n == 0)
            continue;
        // Counts, per other face, how many of this face's n edges it also has; a count of n marks
        // both for removal.
        std::map<size_t, size_t> shared;
        for (size_t k = 0; k < n; ++k) {
            const auto key = std::minmax(face[k], face[(k + 1) % n]);
            auto entry = edgeToFaces.find({key.first, key.second});
            if (entry == edgeToFaces.end())
                continue;
            for (size_t g : entry->second)
                if (g != h)
                    ++shared[g];
        }
        for (const auto& [g, count] : shared)
            if (count == n) {
                removed[g] = 1;
                removed[h] = 1;
                any = true;
            }
    }
    if (!any)
        return;
    std::vector<std::vector<size_t>> keptFaces;
    std::vector<std::vector<cv::Point2d>> keptUv;
    for (size_t f = 0; f < faces.size(); ++f) {
        if (removed[f])
            continue;
        keptFaces.push_back(std::move(faces[f]));
        if (uvMapping)
            keptUv.push_back(std::move((*uvMapping)[f]));
    }
    faces.swap(keptFaces);
    if (uvMapping)
        uvMapping->swap(keptUv);
}

// Only vertices with identical coordinates merge, into the one with the lowest index. If 1, 4 and
// 6 coincide, faces naming 4 or 6 now name 1. The vertices list is left alone, so 4 and 6 stay in
// it without a face, and a face may end up degenerate.
void mergeCloseVertices(const std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces)
{
    const size_t n = vertices.size();
    std::vector<size_t> target(n, noIndex);
    for (size_t i = 0; i < n; ++i) {
        if (target[i] != noIndex)
            continue;
        for (size_t j = i + 1; j < n; ++j)
            if (target[j] == noIndex && sameVertex(vertices[i], vertices[j]))
                target[j] = i;
    }
    for (auto& face : faces)
        for (size_t& index : face)
            if (target[index] != noIndex)
                index = target[index];
}

namespace {

struct CellHash {
    // The cast to uint32_t makes negative cell numbers wrap in a defined way before the
    // multiplication. Cells whose hashes collide are told apart by the map's own comparison.
    size_t operator()(const cv::Vec3i& cell) const
    {
        return (size_t(uint32_t(cell[0])) * 73856093u) ^ (size_t(uint32_t(cell[1])) * 19349663u) ^
               (size_t(uint32_t(cell[2])) * 83492791u);
    }
};

/// Per vertex, the vertex it merges into (itself for a survivor), found among the vertices of its grid cell;
/// `survivors` receives how many keep their own.
std::vector<size_t> sameVertexMap(const std::vector<cv::Point3f>& vertices, float cellSize, size_t& survivors)
{
    const size_t n = vertices.size();
    std::unordered_map<cv::Vec3i, std::vector<size_t>, CellHash> cells;
    for (size_t i = 0; i < n; ++i) {
        const cv::Point3f& p = vertices[i];
        // Equal coordinates fall into the same cell whatever its size, so the size only affects
        // how many vertices are compared. It must not be zero, and a coordinate divided by it must
        // fit an int.
        const cv::Vec3i cell(int(std::floor(p.x / cellSize)), int(std::floor(p.y / cellSize)),
                             int(std::floor(p.z / cellSize)));
        cells[cell].push_back(i);
    }
    std::vector<size_t> map(n);
    for (size_t i = 0; i < n; ++i)
        map[i] = i;
    survivors = n;
    for (auto& [cell, list] : cells) {
        size_t live = list.size();
        for (size_t j = 0; j + 1 < live; ++j) {
            size_t k = j + 1;
            // A merged vertex is swapped behind the live part, and k stays put because the entry
            // swapped in is still untested. This reorders the list, so the survivor need not have
            // the lowest index: with 0 equal to 1 and 2 equal to 3, list {0, 1, 2, 3} becomes {0,
            // 3, 2, 1} and 2 merges into 3.
            while (k < live) {
                if (sameVertex(vertices[list[k]], vertices[list[j]])) {
                    // list[j] has already been compared with the entries before it, so it is not
                    // merged later and the map leads to a survivor in one step.
                    map[list[k]] = list[j];
                    --survivors;
                    --live;
                    if (k == live)
                        break;
                    std::swap(list[k], list[live]);
                } else {
                    ++k;
                }
            }
        }
    }
    return map;
}

/// Moves the survivors beyond the first `survivors` places into the places of merged vertices, and makes the map
/// name each vertex's new index.
void compactSurvivors(std::vector<cv::Point3f>& vertices, std::vector<size_t>& map, size_t survivors)
{
    const size_t n = vertices.size();
    std::vector<size_t> newIndex(n);
    for (size_t i = 0; i < n; ++i)
        newIndex[i] = i;
    size_t hole = 0;
    // There are as many survivors beyond the limit as merged places below it, so hole stays in
    // range. Map {0, 0, 2, 3} with 3 survivors moves vertex 3 into place 1 and ends as {0, 0, 2,
    // 1}.
    for (size_t r = survivors; r < n; ++r) {
        if (map[r] != r)
            continue;
        while (map[hole] == hole)
            ++hole;
        std::swap(vertices[hole], vertices[r]);
        newIndex[r] = hole;
        ++hole;
    }
    // The map may change only now, since the loop above tells survivors from merged vertices by
    // it.
    for (size_t i = 0; i < n; ++i)
        map[i] = newIndex[map[i]];
}

/// Renumbers the faces by the map and moves those left degenerate (with their texture points) to the end; returns
/// how many stay.
size_t renumberFaces(std::vector<std::vector<size_t>>& faces, std::vector<std::vector<cv::Point2d>>* uvMapping,
                     const std::vector<size_t>& map)
{
    size_t liveFaces = faces.size();
    size_t position = 0;
    // position stays put after a swap, so the face brought in is renumbered in its turn. A face
    // must be renumbered exactly once: with map {0, 0, 2, 1}, index 3 becomes 1, and a second pass
    // would turn it into 0.
    while (position < liveFaces) {
        for (size_t& index : faces[position])
            index = map[index];
        if (isFaceDegenerated(faces[position])) {
            --liveFaces;
            std::swap(faces[position], faces[liveFaces]);
            if (uvMapping)
                std::swap((*uvMapping)[position], (*uvMapping)[liveFaces]);
        } else {
            ++position;
        }
    }
    return liveFaces;
}

} // namespace

void mergeSameVertices(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces, float cellSize,
                       std::vector<std::vector<cv::Point2d>>* uvMapping, std::vector<size_t>* oldToNewIndices,
                       std::vector<size_t>* newToOldIndices)
{
    if (uvMapping)
        CHECK(faces.size() == uvMapping->size());
    const size_t n = vertices.size();
    size_t survivors = n;
    std::vector<size_t> map = sameVertexMap(vertices, cellSize, survivors);
    // With nothing merged the faces stay as they are, including ones that were degenerate before,
    // and the requested index lists become the identity.
    if (survivors == n) {
        for (auto* indices : {oldToNewIndices, newToOldIndices})
            if (indices) {
                indices->resize(n);
                for (size_t i = 0; i < n; ++i)
                    (*indices)[i] = i;
            }
        return;
    }
    compactSurvivors(vertices, map, survivors);
    const size_t liveFaces = renumberFaces(faces, uvMapping, map);
    // Several old vertices can share a new index, and the last one written stays: map {0, 0, 2, 1}
    // gives {1, 3, 2}.
    if (newToOldIndices) {
        newToOldIndices->assign(survivors, 0);
        for (size_t i = 0; i < n; ++i)
            (*newToOldIndices)[map[i]] = i;
    }
    if (oldToNewIndices)
        *oldToNewIndices = map;
    // Merged vertices and degenerate faces now lie at the end, so cutting the lists removes
    // exactly them.
    vertices.resize(survivors);
    faces.resize(liveFaces);
    if (uvMapping)
        uvMapping->resize(liveFaces);
}

// Faces that share even a single vertex belong together. Components are numbered by their first
// face, and inside a component the faces keep their order.
void findMeshConnectedComponents(size_t verticesCount, const std::vector<std::vector<size_t>>& faces,
                                 std::vector<std::vector<std::vector<size_t>>>& connectedComponents,
                                 std::vector<size_t>* faceComponentIndices)
{
    connectedComponents.clear();
    std::vector<std::vector<size_t>> vertexFaces(verticesCount);
    for (size_t f = 0; f < faces.size(); ++f)
        for (size_t index : faces[f])
            vertexFaces[index].push_back(f);
    // Labels stay below the number of faces, so that number can stand for unassigned.
    const size_t unassigned = faces.size();
    std::vector<size_t> labels(faces.size(), unassigned);
    size_t count = 0;
    std::deque<size_t> queue;
    for (size_t i = 0; i < faces.size(); ++i) {
        if (labels[i] != unassigned)
            continue;
        labels[i] = count;
        queue.push_back(i);
        while (!queue.empty()) {
            const size_t g = queue.front();
            queue.pop_front();
            for (size_t vertex : faces[g])
                for (size_t h : vertexFaces[vertex])
                    if (labels[h] == unassigned) {
                        // Labelling on entry to the queue, not on leaving it, keeps a face from
                        // being queued twice.
                        labels[h] = count;
                        queue.push_back(h);
                    }
        }
        ++count;
    }
    LOG(INFO) << "Found " << count << " connected components in mesh.";
    connectedComponents.resize(count);
    for (size_t f = 0; f < faces.size(); ++f)
        connectedComponents[labels[f]].push_back(faces[f]);
    if (faceComponentIndices)
        *faceComponentIndices = std::move(labels);
}

// Joins faces across shared edges, so two triangles touching at one vertex are two components here
// but one in findMeshConnectedComponents. The components hold face indices, not copies of the
// faces.
void findMeshConnectedByFaceComponents(const std::vector<std::vector<size_t>>& faces,
                                       std::vector<std::vector<size_t>>& components,
                                       std::vector<int>* faceComponentIndices)
{
    components.clear();
    vendrill::EdgeToFaces edgeToFaces;
    vendrill::computeEdgeToFacesMap(faces, edgeToFaces);
    std::vector<std::vector<size_t>> neighbours(faces.size());
    for (const auto& [key, list] : edgeToFaces)
        for (size_t p = 0; p < list.size(); ++p)
            for (size_t q = p + 1; q < list.size(); ++q) {
                neighbours[list[p]].push_back(list[q]);
                neighbours[list[q]].push_back(list[p]);
            }
    std::vector<int> labels(faces.size(), -1);
    std::vector<size_t> sizes;
    std::deque<size_t> queue;
    for (size_t i = 0; i < faces.size(); ++i) {
        if (labels[i] != -1)
            continue;
        const int label = static_cast<int>(sizes.size());
        labels[i] = label;
        queue.push_back(i);
        size_t taken = 0;
        while (!queue.empty()) {
            const size_t g = queue.front();
            queue.pop_front();
            ++taken;
            for (size_t h : neighbours[g])
                if (labels[h] == -1) {
                    labels[h] = label;
                    queue.push_back(h);
                }
        }
        sizes.push_back(taken);
    }
    components.resize(sizes.size());
    for (size_t i = 0; i < faces.size(); ++i) {
        auto& component = components[size_t(labels[i])];
        if (component.empty())
            component.reserve(sizes[size_t(labels[i])]);
        component.push_back(i);
    }
    if (faceComponentIndices)
        *faceComponentIndices = std::move(labels);
}

void selectMaxConnectedComponent(vendrill::Mesh& mesh, vendrill::Mesh* restMesh, bool preferWatertight,
                                 size_t watertightFactor)
{
    std::vector<std::vector<std::vector<size_t>>> connectedComponents;
    std::vector<size_t> labels;
    findMeshConnectedComponents(mesh.vertices.size(), mesh.faces, connectedComponents, &labels);

    size_t largest = 0;
    for (size_t c = 1; c < connectedComponents.size(); ++c)
        if (connectedComponents[c].size() > connectedComponents[largest].size())
            largest = c;
    size_t bestConnectedComponentIndex = connectedComponents.empty() ? 0 : largest;
    if (preferWatertight) {
        size_t watertight = connectedComponents.size();
        for (size_t c = 0; c < connectedComponents.size(); ++c)
            if (vendrill::isMeshWatertight(connectedComponents[c]) &&
                (watertight == connectedComponents.size() ||
                 connectedComponents[c].size() > connectedComponents[watertight].size()))
                watertight = c;
        // The factor lets a smaller closed piece win: with factor 10, 150 watertight faces beat a
        // largest piece of 1000, while 100 do not because the comparison is strict.
        if (watertight < connectedComponents.size() &&
            connectedComponents[watertight].size() * watertightFactor > connectedComponents[largest].size())
            bestConnectedComponentIndex = watertight;
    }
    // A mesh without faces has no components and stops here.
    CHECK(bestConnectedComponentIndex < connectedComponents.size());

    auto& uvMapping = mesh.parametrization.uvMapping;
    const bool hasUv = uvMapping.size() == mesh.faces.size();
    std::vector<std::vector<cv::Point2d>> keptUv;
    std::vector<std::vector<size_t>> keptFaces;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        if (labels[f] == bestConnectedComponentIndex) {
            keptFaces.push_back(mesh.faces[f]);
            if (hasUv)
                keptUv.push_back(uvMapping[f]);
        } else if (restMesh) {
            restMesh->faces.push_back(mesh.faces[f]);
            if (hasUv)
                restMesh->parametrization.uvMapping.push_back(uvMapping[f]);
        }
    }
    if (restMesh) {
        // The rest faces still use the old indices, so the full vertex lists are copied before
        // mesh itself is compacted. Faces are appended above, not replaced, so restMesh must
        // arrive without any.
        restMesh->vertices = mesh.vertices;
        restMesh->verticesNormals = mesh.verticesNormals;
        restMesh->verticesColors = mesh.verticesColors;
        restMesh->verticesWeights = mesh.verticesWeights;
        restMesh->blendshapes = mesh.blendshapes;
        compactMesh(*restMesh);
    }
    if (hasUv)
        uvMapping.swap(keptUv);
    mesh.faces.swap(keptFaces);
    compactMesh(mesh);
}

namespace {

/// A piece's corners, the sum of its corners' weights and its radius about their centroid.
struct PieceMeasure {
    size_t corners = 0;
    float totalWeight = 0;
    float radius = 0;
};

// Corners are counted per face, so a vertex used by six faces weighs six times in the centroid and
// in the weight sum. Without weights the sum stays zero.
PieceMeasure measurePiece(const std::vector<std::vector<size_t>>& component, const std::vector<cv::Point3f>& vertices,
                          const std::vector<float>* weights)
{
    PieceMeasure measure;
    cv::Point3f centroid(0, 0, 0);
    for (const auto& face : component)
        for (size_t index : face) {
            ++measure.corners;
            centroid += vertices[index];
            if (weights)
                measure.totalWeight += (*weights)[index];
        }
    if (measure.corners > 0) {
        centroid *= 1.0f / static_cast<float>(measure.corners);
        for (const auto& face : component)
            for (size_t index : face)
                measure.radius = std::max(measure.radius, pointDistance(vertices[index], centroid));
    }
    return measure;
}

/// The pieces that stand out: the largest, the widest, the one of the best mean weight and the largest of those
/// whose corners weigh more than one on average.
struct BestPieces {
    static constexpr size_t none = std::numeric_limits<size_t>::max();
    size_t bestWeighted = none, heavy = none, largestPiece = none, widest = none;
    float bestMeanWeight = 0, largestRadius = 0;
    size_t heavyFaces = 0, largestFaces = 0;

    // The comparisons are strict, so the earlier piece wins a tie, and a piece must exceed zero in
    // a measure to be chosen for it.
    void consider(size_t c, size_t facesCount, const PieceMeasure& measure, bool weighted)
    {
        if (weighted && measure.corners > 0) {
            const float mean = measure.totalWeight / static_cast<float>(measure.corners);
            if (mean > bestMeanWeight) {
                bestMeanWeight = mean;
                bestWeighted = c;
            }
            if (measure.totalWeight > static_cast<float>(measure.corners) && facesCount > heavyFaces) {
                heavyFaces = facesCount;
                heavy = c;
            }
        }
        if (facesCount > largestFaces) {
            largestFaces = facesCount;
            largestPiece = c;
        }
        if (measure.radius > largestRadius) {
            largestRadius = measure.radius;
            widest = c;
        }
    }

    /// The standing-out pieces, each once, in their order.
    std::vector<size_t> selected() const
    {
        std::vector<size_t> chosen;
        if (largestPiece != none)
            chosen.push_back(largestPiece);
        if (widest != none && largestRadius > 0)
            chosen.push_back(widest);
        if (bestWeighted != none && bestMeanWeight > 1.0f)
            chosen.push_back(bestWeighted);
        if (heavy != none)
            chosen.push_back(heavy);
        // One piece can lead in several measures. unique drops only neighbouring repeats, so the
        // sort must come first; it also restores component order.
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
        return chosen;
    }
};

} // namespace

// With keepBestPieces the standing-out pieces are kept and both limits are ignored. Otherwise a
// piece needs at least minFacesCount faces and a radius of at least minPieceSize: with limits 50
// and 0.1, a piece of 60 faces and radius 0.05 is dropped.
void RemoveIsolatedPieces(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                          size_t minFacesCount, float minPieceSize, bool keepBestPieces,
                          const std::vector<float>* verticesWeightsPtr)
{
    throw_if_cancelled();
    std::vector<std::vector<std::vector<size_t>>> components;
    findMeshConnectedComponents(vertices.size(), faces, components);
    throw_if_cancelled();
    if (verticesWeightsPtr)
        CHECK(verticesWeightsPtr->size() == vertices.size());

    BestPieces best;
    std::vector<std::vector<size_t>> newFaces;
    for (size_t c = 0; c < components.size(); ++c) {
        const auto& component = components[c];
        if (!keepBestPieces && component.size() < minFacesCount)
            continue;
        const PieceMeasure measure = measurePiece(component, vertices, verticesWeightsPtr);
        best.consider(c, component.size(), measure, verticesWeightsPtr != nullptr);
        if (!keepBestPieces && measure.radius >= minPieceSize)
            newFaces.insert(newFaces.end(), component.begin(), component.end());
    }
    // Up to here neither vertices nor faces has changed, so a cancellation leaves the mesh as it
    // was.
    throw_if_cancelled();
    if (keepBestPieces)
        for (size_t c : best.selected())
            newFaces.insert(newFaces.end(), components[c].begin(), components[c].end());
    // If no piece qualifies, the input mesh is kept unchanged instead of being emptied.
    if (newFaces.empty()) {
        LOG(ERROR) << "Empty mesh after removing isolated pieces! Operation canceled!";
        return;
    }
    faces.swap(newFaces);
    // This renumbers the vertices, while the caller's weights are const and keep the old order.
    removeUnreferencedVertices(vertices, faces);
    throw_if_cancelled();
}
