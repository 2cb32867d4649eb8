/*
 * Matches meshes by position and selects groups of their faces. Matching goes through a hash of
 * exact coordinates, with `noIndex` for points without a partner, and serves to compare and join
 * meshes. The selections grow from given faces over the adjacency stored in the mesh and share one
 * exit that hands out face indices, a sub-mesh or both. Most of them check that the adjacency fits
 * the faces and expect the caller to have built it; the walk along a border fills empty lists
 * itself, and component numbering builds its own.
 */
#include "core/MeshSelections.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "core/MeshAdjacency.h"
#include "core/MeshMeasures.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <unordered_map>

namespace vendrill {
namespace {

/// Equal points hash alike, 0 and -0 included.
struct PointHash {
    // Different points may collide: (1, 0, 0) and (0, 10, 0) both hash the value 100, and
    // PointEqual then tells them apart.
    size_t operator()(const cv::Point3f& p) const { return std::hash<float>()((p.y * 10 + p.x * 100) + p.z); }
};

struct PointEqual {
    bool operator()(const cv::Point3f& a, const cv::Point3f& b) const { return a.x == b.x && a.y == b.y && a.z == b.z; }
};

// `faces` is taken by value and `facesOut` is written last, so callers may pass the same vector as
// selection and as output.
void deliver(const Mesh& mesh, std::vector<size_t> faces, std::vector<size_t>* facesOut, Mesh* meshOut)
{
    // The sub-mesh has to be made first, because the list is moved away below.
    if (meshOut)
        mesh.getMeshSubsetFromFaces(faces, *meshOut);
    if (facesOut)
        *facesOut = std::move(faces);
}

void sortUnique(std::vector<size_t>& list)
{
    std::sort(list.begin(), list.end());
    // std::unique drops only adjacent repeats, so it depends on the sort before it.
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

void checkFaces(const Mesh& mesh, const std::vector<size_t>& selection)
{
    for (size_t f : selection)
        CHECK_LT(f, mesh.faces.size());
}

// A triangle with neighbours across all its sides has three, so two or fewer put it on the border.
// `neighboringFaces` has to be filled for this face.
bool isBoundaryFace(const Mesh& mesh, size_t face)
{
    return mesh.neighboringFaces[face].size() < mesh.faces[face].size();
}

} // namespace

void mapPointClouds(const std::vector<cv::Point3f>& src, const std::vector<cv::Point3f>& dst,
                    std::vector<std::vector<size_t>>& mapping)
{
    std::unordered_multimap<cv::Point3f, size_t, PointHash, PointEqual> index;
    index.max_load_factor(1);
    // Reserving for all the points up front avoids rehashing while they are inserted.
    index.reserve(dst.size());
    for (size_t i = 0; i < dst.size(); ++i)
        index.emplace(dst[i], i);
    mapping.assign(src.size(), {});
    for (size_t i = 0; i < src.size(); ++i) {
        const auto [first, last] = index.equal_range(src[i]);
        for (auto it = first; it != last; ++it)
            mapping[i].push_back(it->second);
        // The order within equal_range is unspecified; sorting makes the result repeatable, so a
        // point found at 4 and 1 gives {1, 4}.
        std::sort(mapping[i].begin(), mapping[i].end());
        // The placeholder means that no list is empty, and the overload for single indices relies
        // on this when it reads the first entry.
        if (mapping[i].empty())
            mapping[i].push_back(noIndex);
    }
}

void mapPointClouds(const std::vector<cv::Point3f>& src, const std::vector<cv::Point3f>& dst,
                    std::vector<size_t>& mapping)
{
    std::vector<std::vector<size_t>> lists;
    mapPointClouds(src, dst, lists);
    mapping.resize(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        if (lists[i].size() > 1) {
            LOG(ERROR) << "duplicated points in a point cloud: " << lists[i].size();
            LOG(ERROR) << "src: " << i;
            for (size_t j : lists[i])
                LOG(ERROR) << "dst: " << j;
        }
        // The smallest matching index wins; duplicates are logged but do not stop the mapping.
        mapping[i] = lists[i][0];
    }
}

// Faces are identified by their centres alone, so neither winding nor corner indices are compared,
// and two different faces with equal centres match.
void mapMeshFaces(const Mesh& a, const Mesh& b, std::vector<size_t>& mapping)
{
    std::vector<cv::Point3f> centresA, centresB;
    computeFaceCenters(a, centresA);
    computeFaceCenters(b, centresB);
    mapPointClouds(centresA, centresB, mapping);
}

// The difference is one-sided: faces that only `b` has are not reported.
void findFacesDifference(const Mesh& a, const Mesh& b, Mesh& out)
{
    std::vector<size_t> mapping;
    mapMeshFaces(a, b, mapping);
    std::vector<size_t> missing;
    for (size_t i = 0; i < mapping.size(); ++i)
        if (mapping[i] == noIndex)
            missing.push_back(i);
    a.getMeshSubsetFromFaces(missing, out);
}

void joinMeshes(const Mesh& mesh_1, const Mesh& mesh_2, Mesh& joined)
{
    // Normals would have to be merged along with the vertices, and the steps below extend only
    // positions, faces and texture data.
    CHECK(mesh_1.verticesNormals.empty() && mesh_2.verticesNormals.empty());
    std::vector<size_t> mapping;
    mapPointClouds(mesh_2.vertices, mesh_1.vertices, mapping);
    // Built apart, so that the output may be one of the inputs.
    Mesh result = mesh_1;
    for (size_t i = 0; i < mapping.size(); ++i)
        if (mapping[i] == noIndex) {
            // With 4 vertices in mesh_1, a vertex equal to its number 2 maps to 2, and the first
            // one without a partner is appended as 4. Vertices repeated within mesh_2 are each
            // appended.
            mapping[i] = result.vertices.size();
            result.vertices.push_back(mesh_2.vertices[i]);
        }
    for (const std::vector<size_t>& face : mesh_2.faces) {
        std::vector<size_t> mapped(face.size());
        for (size_t k = 0; k < face.size(); ++k) {
            CHECK_LT(face[k], mapping.size());
            mapped[k] = mapping[face[k]];
        }
        // The added faces bring no adjacency with them, so it has to be rebuilt on the result
        // before the selections are used.
        result.faces.push_back(std::move(mapped));
    }
    const cv::Mat &t1 = mesh_1.parametrization.texture, &t2 = mesh_2.parametrization.texture;
    // Either both meshes have a texture or neither does.
    CHECK(!(t1.empty() ^ t2.empty()));
    if (t1.empty()) {
        joined = std::move(result);
        return;
    }
    CHECK(t1.type() == CV_8UC3 && t2.type() == CV_8UC3);
    // The second image goes below the first, and zeros fill the space beside the narrower one: 100
    // x 200 and 50 x 300 (rows x columns) give 150 x 300.
    cv::Mat combined = cv::Mat::zeros(t1.rows + t2.rows, std::max(t1.cols, t2.cols), CV_8UC3);
    t1.copyTo(combined(cv::Rect(0, 0, t1.cols, t1.rows)));
    t2.copyTo(combined(cv::Rect(0, t1.rows, t2.cols, t2.rows)));
    result.parametrization.texture = combined;
    for (std::vector<cv::Point2d> uv : mesh_2.parametrization.uvMapping) {
        // The mapping counts in pixels, so y moves by the rows above it: 10 becomes 110 below an
        // image of 100 rows.
        for (cv::Point2d& p : uv)
            p.y += t1.rows;
        result.parametrization.uvMapping.push_back(std::move(uv));
    }
    joined = std::move(result);
}

// A breadth-first fill from the seeds. The result covers every component that holds a seed, in
// ascending face order; without seeds it is empty.
void selectConnectedComponents(const Mesh& mesh, const std::vector<size_t>& seeds, std::vector<size_t>* facesOut,
                               Mesh* meshOut)
{
    enum FaceStatus { FACE_NOT_VISITED, FACE_QUEUED, FACE_VISITED };
    CHECK_EQ(mesh.neighboringFaces.size(), mesh.faces.size());
    checkFaces(mesh, seeds);
    std::vector<int> faceStatuses(mesh.faces.size(), FACE_NOT_VISITED);
    std::deque<size_t> queue;
    // A seed given twice is queued once.
    for (size_t seed : seeds)
        if (faceStatuses[seed] == FACE_NOT_VISITED) {
            faceStatuses[seed] = FACE_QUEUED;
            queue.push_back(seed);
        }
    while (!queue.empty()) {
        const size_t faceIndex = queue.front();
        queue.pop_front();
        CHECK(faceStatuses[faceIndex] == FACE_QUEUED);
        for (size_t neighborFaceIndex : mesh.neighboringFaces[faceIndex]) {
            CHECK_LT(neighborFaceIndex, faceStatuses.size());
            if (faceStatuses[neighborFaceIndex] == FACE_NOT_VISITED) {
                // Marking on entry to the queue rather than on exit keeps a face reached from two
                // neighbours from being queued twice, which the check above depends on.
                faceStatuses[neighborFaceIndex] = FACE_QUEUED;
                queue.push_back(neighborFaceIndex);
            }
        }
        faceStatuses[faceIndex] = FACE_VISITED;
    }
    std::vector<size_t> visited;
    for (size_t f = 0; f < faceStatuses.size(); ++f)
        if (faceStatuses[f] == FACE_VISITED)
            visited.push_back(f);
    deliver(mesh, std::move(visited), facesOut, meshOut);
}

// Adds the faces listed as neighbours of the selection and keeps the selection itself. `selection`
// is read completely before anything is delivered, so `facesOut` may point to it.
void dilateSelection(const Mesh& mesh, const std::vector<size_t>& selection, std::vector<size_t>* facesOut,
                     Mesh* meshOut)
{
    CHECK_EQ(mesh.neighboringFaces.size(), mesh.faces.size());
    checkFaces(mesh, selection);
    std::vector<size_t> grown = selection;
    for (size_t f : selection)
        grown.insert(grown.end(), mesh.neighboringFaces[f].begin(), mesh.neighboringFaces[f].end());
    sortUnique(grown);
    deliver(mesh, std::move(grown), facesOut, meshOut);
}

void dilateSelection(const Mesh& mesh, const std::vector<size_t>& selection, int rings, std::vector<size_t>* facesOut,
                     Mesh* meshOut)
{
    std::vector<size_t> working = selection;
    // Runs rings - 1 times, with the last ring left to the call below that delivers: 3 rings are
    // two passes here and one there. A count of 1 or less still gives one ring.
    for (int ring = 1; ring < rings; ++ring)
        dilateSelection(mesh, working, &working, nullptr);
    dilateSelection(mesh, working, facesOut, meshOut);
}

// Goes through the corners instead of the stored neighbours, so it also takes in faces that touch
// the selection at a single vertex.
void dilateSelectionByVertexNeighbourhood(const Mesh& mesh, const std::vector<size_t>& selection,
                                          std::vector<size_t>* facesOut, Mesh* meshOut)
{
    CHECK_EQ(mesh.vertex2faces.size(), mesh.vertices.size());
    checkFaces(mesh, selection);
    std::vector<size_t> grown = selection;
    for (size_t f : selection)
        for (size_t v : mesh.faces[f]) {
            CHECK_LT(v, mesh.vertex2faces.size());
            grown.insert(grown.end(), mesh.vertex2faces[v].begin(), mesh.vertex2faces[v].end());
        }
    // Each selected face finds itself again at every corner, so the list is full of repeats by
    // now.
    sortUnique(grown);
    deliver(mesh, std::move(grown), facesOut, meshOut);
}

void findConnectedComponents(const Mesh& mesh, std::vector<size_t>& numbering)
{
    // A flood fill over the face indices themselves: faces with equal centres are told apart.
    Mesh adjacency;
    // Working on a separate mesh leaves the constant input untouched and does not require its
    // adjacency to be filled.
    adjacency.vertices = mesh.vertices;
    adjacency.faces = mesh.faces;
    adjacency.findEdgesFast(false);
    numbering.assign(mesh.faces.size(), noIndex);
    size_t component = 0;
    // Seeds are tried in rising order, so components are numbered by their lowest face: if faces 0
    // and 2 are connected and 1 stands alone, the numbering is 0, 1, 0.
    for (size_t seed = 0; seed < mesh.faces.size(); ++seed) {
        if (numbering[seed] != noIndex)
            continue;
        std::deque<size_t> queue{seed};
        numbering[seed] = component;
        while (!queue.empty()) {
            const size_t f = queue.front();
            queue.pop_front();
            for (size_t n : adjacency.neighboringFaces[f])
                if (numbering[n] == noIndex) {
                    numbering[n] = component;
                    queue.push_back(n);
                }
        }
        ++component;
    }
}

void findBoundary(const Mesh& mesh, std::vector<size_t>* facesOut, Mesh* meshOut)
{
    // A mesh without faces fails here as well, since its adjacency is necessarily empty if the
    // sizes agree.
    CHECK(!mesh.neighboringFaces.empty());
    CHECK_EQ(mesh.neighboringFaces.size(), mesh.faces.size());
    std::vector<size_t> boundary;
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        if (isBoundaryFace(mesh, f))
            boundary.push_back(f);
    deliver(mesh, std::move(boundary), facesOut, meshOut);
}

void getFaceEdges(const std::vector<size_t>& face, std::vector<std::pair<size_t, size_t>>& edges)
{
    // Every pair of a triangle's corners is a side, so its corners are taken sorted, whatever the winding; larger
    // faces are walked in their own order, which never gives a diagonal.
    std::vector<size_t> corners = face;
    if (corners.size() == 3)
        std::sort(corners.begin(), corners.end());
    const size_t n = corners.size();
    edges.resize(n);
    for (size_t i = 0; i < n; ++i)
        edges[i] = std::minmax(corners[i], corners[(i + 1) % n]);
}

namespace {

/// The first boundary face around the vertex, or `noIndex`.
size_t firstBoundaryFace(const Mesh& mesh, const std::vector<size_t>& around)
{
    // Inner faces ahead of the first boundary face are normal and cost only a warning each; the
    // search goes on past them.
    for (size_t f : around) {
        if (isBoundaryFace(mesh, f))
            return f;
        LOG(WARNING) << "getBoundaryWithVertex face has too many neighbors, this vertex can't lie on boundary!";
    }
    LOG(WARNING) << "getBoundaryWithVertex could not find starting face!";
    return noIndex;
}

/// The face's sides that no other face shares, in the order of `getFaceEdges`.
std::vector<std::pair<size_t, size_t>> openSides(const std::vector<size_t>& face, const EdgeToFaces& edgeToFaces)
{
    std::vector<std::pair<size_t, size_t>> edges, open;
    getFaceEdges(face, edges);
    for (const auto& edge : edges) {
        const auto found = edgeToFaces.find(edge);
        if (found != edgeToFaces.end() && found->second.size() == 1)
            open.push_back(edge);
    }
    return open;
}

/// The boundary face after `current` along the border: a face at one of its corners, other than itself and the one
/// before it and not visited unless it is the start, with a corner on one of `currentBoundary`'s sides; `noIndex`
/// when there is none.
size_t nextBoundaryFace(const Mesh& mesh, size_t current, size_t previous, size_t start,
                        const std::set<size_t>& visited, const std::vector<std::pair<size_t, size_t>>& currentBoundary)
{
    auto touchesBoundary = [&currentBoundary](size_t v) {
        return std::any_of(currentBoundary.begin(), currentBoundary.end(),
                           [v](const auto& edge) { return edge.first == v || edge.second == v; });
    };
    for (size_t corner : mesh.faces[current])
        for (size_t candidate : mesh.vertex2faces[corner]) {
            // On the first step `previous` is `noIndex` and excludes nothing. On the second it is
            // the start, so the walk cannot turn straight back and take that for a closed loop.
            if (candidate == current || candidate == previous)
                continue;
            // The start is let through although it was visited, because meeting it again is how
            // the caller sees that the loop has closed.
            if (visited.count(candidate) && candidate != start) {
                LOG(INFO) << "getBoundaryWithVertex face " << candidate << " was visited before";
                continue;
            }
            const std::vector<size_t>& face = mesh.faces[candidate];
            const auto shared = std::find_if(face.begin(), face.end(), touchesBoundary);
            // Sharing one vertex is enough, since consecutive border faces may have inner faces
            // between them. The first match wins, so the order of the corners and of
            // `vertex2faces` decides the direction of the walk.
            if (shared != face.end() && isBoundaryFace(mesh, candidate))
                return candidate;
        }
    LOG(WARNING) << "getBoundaryWithVertex could not find next face";
    return noIndex;
}

} // namespace

// Collects the border sides face by face, starting at a border face around `vertex`. Each pair has
// its smaller index first, so the result is a set of sides and not a directed chain. A lone
// triangle yields its three sides and ends there, because no other face follows.
void getBoundaryWithVertex(Mesh& mesh, size_t vertex, std::vector<std::pair<size_t, size_t>>& boundary)
{
    boundary.clear();
    CHECK_LT(vertex, mesh.vertices.size());
    // Only empty lists are filled, which is why the mesh is not constant; lists of a wrong size
    // fail the checks below.
    if (mesh.vertex2faces.empty())
        mesh.fillVertex2faces();
    if (mesh.neighboringFaces.empty())
        mesh.findEdgesFast(false);
    CHECK_EQ(mesh.vertex2faces.size(), mesh.vertices.size());
    CHECK_EQ(mesh.neighboringFaces.size(), mesh.faces.size());
    EdgeToFaces edgeToFaces;
    computeEdgeToFacesMap(mesh.faces, edgeToFaces);

    // This reference points into the mesh, so it has to be taken after the lists have been filled.
    const std::vector<size_t>& around = mesh.vertex2faces[vertex];
    if (around.empty()) {
        LOG(WARNING) << "getBoundaryWithVertex vertex does not belong to any faces!";
        return;
    }
    const size_t start = firstBoundaryFace(mesh, around);
    if (start == noIndex)
        return;
    std::set<size_t> visited;
    size_t current = start, previous = noIndex;
    // The walk ends because each pass visits a new face: a visited candidate is refused unless it
    // is the start, and the start returns at once.
    while (true) {
        visited.insert(current);
        const std::vector<std::pair<size_t, size_t>> currentBoundary = openSides(mesh.faces[current], edgeToFaces);
        boundary.insert(boundary.end(), currentBoundary.begin(), currentBoundary.end());
        const size_t next = nextBoundaryFace(mesh, current, previous, start, visited, currentBoundary);
        if (next == noIndex || next == start)
            return;
        previous = current;
        current = next;
    }
}

} // namespace vendrill
