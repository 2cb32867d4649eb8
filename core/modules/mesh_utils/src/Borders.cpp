/*
 * Finds the closed loops formed by edges with a single face and tidies the mesh along them. Loops
 * are walked on a graph of border edges; each one then loses fins, has narrow notches filled and
 * is smoothed, in that order. The loops of one mesh share its faces, edge map and border graph, so
 * changes made for one are seen by the next. Results replace the caller's mesh at the very end,
 * and the per-component variant runs the same steps on each piece before joining them. Separate
 * helpers at the end slide the points of a contour to the relative arc lengths of a reference.
 */
#include "mesh_utils/Borders.h"

#include "base/Check.h"
#include "core/MeshAdjacency.h"
#include "mesh_utils/Topology.h"
#include "rgbd_utils/taskmgr.h"

#include <algorithm>
#include <cmath>

namespace {

// The cosine of about 134.4 degrees; flatter corners are left alone.
constexpr float notchCosineLimit = -0.7f;
constexpr float smoothingStep = 0.2f;
constexpr float componentGap = 0.02f;
constexpr size_t shortestHole = 3;

/// The border graph with per-vertex counts of edges not yet walked.
class BorderGraph {
public:
    explicit BorderGraph(std::vector<std::vector<size_t>>& lists) : lists(lists), counts(lists.size())
    {
        for (size_t v = 0; v < lists.size(); ++v)
            counts[v] = lists[v].size();
    }
    size_t unconsumed(size_t v) const { return counts[v]; }
    /// Walks the last unconsumed edge of a and returns its other end.
    size_t consume(size_t a)
    {
        // The live edges of a vertex are the first counts[v] entries of its list, so lowering the
        // count removes the last one.
        const size_t b = lists[a][--counts[a]];
        auto& other = lists[b];
        // The edge is stored at both ends, so b's entry for a goes as well, overwritten by b's
        // last live entry. Otherwise the walk could return over the same edge. The lists are the
        // caller's and do not survive this intact.
        for (size_t i = 0; i < counts[b]; ++i)
            if (other[i] == a) {
                other[i] = other[counts[b] - 1];
                --counts[b];
                break;
            }
        return b;
    }

private:
    std::vector<std::vector<size_t>>& lists;
    std::vector<size_t> counts;
};

long lastPosition(const std::vector<size_t>& list, size_t value)
{
    for (size_t i = list.size(); i-- > 0;)
        if (list[i] == value)
            return long(i);
    return -1;
}

// Walks unwalked edges from s. The stack is the current path, and `branches` lists vertices on it
// that had at least two unwalked edges when the walk left them. Reaching a listed vertex again
// closes a loop, which is cut off the path as a contour; at a dead end the walk backs up to the
// latest branch with an edge left.
void walkFrom(size_t s, BorderGraph& graph, std::vector<std::vector<size_t>>& contours, size_t minContourLength,
              size_t budget)
{
    std::vector<size_t> stack{s}, branches;
    size_t t = s;
    bool checkLoop = true;
    for (size_t steps = 0; steps < budget; ++steps) {
        if (checkLoop) {
            t = stack.back();
            // The last position is needed because a vertex can be listed twice. In a figure of
            // eight walked from its crossing, the crossing has four edges and is listed; after the
            // first loop two are left and it is listed again for the second.
            const long i = lastPosition(branches, t);
            if (i >= 0) {
                std::vector<size_t> contour{t};
                stack.pop_back();
                // The contour comes out in reverse walking order, and the earlier t stays on the
                // stack: the path s, a, b, s gives the contour s, b, a and leaves s.
                while (stack.back() != t) {
                    contour.push_back(stack.back());
                    stack.pop_back();
                }
                if (contour.size() >= minContourLength)
                    contours.push_back(contour);
                const bool last = size_t(i) + 1 == branches.size();
                bool rePush = false;
                if (graph.unconsumed(t) > 0) {
                    rePush = !last;
                } else {
                    // The sole listed branch has no edge left, so there is nowhere to back up to.
                    if (i == 0 && branches.size() == 1)
                        return;
                    branches.erase(branches.begin() + i);
                    rePush = !last;
                }
                // The loop ran through a branch listed after t. The stretch from t to that branch
                // goes back on the path, read from the contour's end to restore walking order, and
                // the walk resumes at the branch.
                if (rePush) {
                    for (size_t k = contour.size(); k-- > 0;) {
                        stack.push_back(contour[k]);
                        if (contour[k] == branches.back())
                            break;
                    }
                    t = branches.back();
                }
            }
        }
        if (graph.unconsumed(t) == 0) {
            if (branches.empty())
                return;
            // Dead end: the path is cut back to the latest branch that still has an edge. The
            // resize drops that branch from the list too; it is listed again below if two or more
            // of its edges remain.
            long k = long(branches.size()) - 1;
            while (k >= 0 && graph.unconsumed(branches[size_t(k)]) == 0)
                --k;
            if (k < 0)
                return;
            t = branches[size_t(k)];
            while (stack.back() != t)
                stack.pop_back();
            branches.resize(size_t(k));
        }
        // Arriving at a vertex with two border edges consumes one and leaves one, so it is not
        // listed. The start, and vertices where loops touch, have more left and are.
        if (graph.unconsumed(t) >= 2)
            branches.push_back(t);
        stack.push_back(graph.consume(t));
        checkLoop = true;
    }
}

using EdgeMap = vendrill::EdgeToFaces;

// An edge with one face lies on the border. Entering it at both ends gives the symmetric lists
// that the walk relies on.
std::vector<std::vector<size_t>> borderNeighbours(const EdgeMap& edges, size_t verticesCount)
{
    std::vector<std::vector<size_t>> neighbours(verticesCount);
    for (const auto& [key, list] : edges)
        if (list.size() == 1) {
            neighbours[key.first].push_back(key.second);
            neighbours[key.second].push_back(key.first);
        }
    return neighbours;
}

void removeAll(std::vector<size_t>& list, size_t value)
{
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

// Returns face.size(), which is no valid corner, when v is absent.
size_t lastCorner(const std::vector<size_t>& face, size_t v)
{
    for (size_t i = face.size(); i-- > 0;)
        if (face[i] == v)
            return i;
    return face.size();
}

/// Whether closing the notch at `cur` would cross another border edge at it.
bool notchIsFree(const std::vector<cv::Point3f>& P, const std::vector<std::vector<size_t>>& border, size_t prev,
                 size_t cur, size_t next)
{
    const cv::Point3f a = P[prev] - P[cur], b = P[next] - P[cur];
    const float ab = a.dot(b);
    // Each vector loses its part along the other. The first product below is then positive when w
    // lies on the same side of the edge cur-next as prev, where the border edge w-next would get
    // in the way of the new face. The second test is the mirror image for the edge prev-cur.
    const cv::Point3f aPerp = a - b * (ab / b.dot(b)), bPerp = b - a * (ab / a.dot(a));
    for (size_t w : border[cur]) {
        if (w == prev || w == next)
            continue;
        const cv::Point3f d = P[w] - P[cur];
        for (size_t z : border[w]) {
            if (z == next && aPerp.dot(d) * aPerp.dot(a) > 0)
                return false;
            if (z == prev && bPerp.dot(d) * bPerp.dot(b) > 0)
                return false;
        }
    }
    return true;
}

struct BorderMesh {
    std::vector<cv::Point3f>& vertices;
    std::vector<std::vector<size_t>>& faces;
    std::vector<std::vector<cv::Point2d>>* uvMapping;
    EdgeMap& edges;
    std::vector<std::vector<size_t>>& border;
    const std::vector<cv::Point2d>& vertexUv;
};

/// Whether most faces along the contour run against it: their corners follow each other in the contour's reverse
/// order. A face that fills a notch takes the orientation that agrees with theirs.
bool facesRunAgainst(const BorderMesh& mesh, const std::vector<size_t>& contour)
{
    const size_t n = contour.size();
    int along = 0, against = 0;
    for (size_t k = 0; k < n; ++k) {
        const size_t a = contour[k], b = contour[(k + 1) % n];
        auto found = mesh.edges.find({std::min(a, b), std::max(a, b)});
        if (found == mesh.edges.end())
            continue;
        for (size_t f : found->second) {
            const auto& face = mesh.faces[f];
            // For the edge (a, b), the face {a, b, c} gives positions 0 and 1 and counts as along,
            // while {b, a, c} gives 1 and 0 and counts as against.
            const size_t pa = lastCorner(face, a), pb = lastCorner(face, b);
            (pb == (pa + 1) % face.size() ? along : against) += 1;
        }
    }
    // A tie counts as running along the contour.
    return along < against;
}

/// Drops a fin: where a face on the contour's edge (cur, next) also holds prev, its corner prev becomes cur, which
/// leaves it degenerate for the clean-up, and cur leaves the border.
bool dropFin(BorderMesh& mesh, size_t prev, size_t cur, size_t next)
{
    auto edge = mesh.edges.find({std::min(cur, next), std::max(cur, next)});
    if (edge == mesh.edges.end())
        return false;
    for (size_t f : edge->second) {
        // Any two corners of a triangle are adjacent, so having cur twice makes it degenerate. The
        // face is not erased here because that would shift the face indices held in the edge map
        // and break the pairing with the texture coordinates.
        auto& face = mesh.faces[f];
        const auto corner = std::find(face.begin(), face.end(), prev);
        if (corner != face.end()) {
            *corner = cur;
            removeAll(mesh.border[prev], cur);
            removeAll(mesh.border[next], cur);
            return true;
        }
    }
    return false;
}

/// Fills the notch at cur with the face (prev, cur, next) where prev and next lie closer than `maxGap`, the angle at
/// cur is under about 134 degrees and the new edge crosses no other border edge at cur.
bool fillNotch(BorderMesh& mesh, size_t prev, size_t cur, size_t next, float maxGap, bool againstContour)
{
    const auto& P = mesh.vertices;
    const cv::Point3f a = P[prev] - P[cur], b = P[next] - P[cur];
    const cv::Point3f gap = a - b;
    const double la = std::sqrt(double(a.dot(a))), lb = std::sqrt(double(b.dot(b)));
    const float cosine = float(double(a.dot(b)) / (la * lb));
    // Written as a negation so that a NaN cosine, which arises when cur coincides with prev or
    // next, also rejects the notch.
    if (!(std::sqrt(gap.dot(gap)) < maxGap && cosine > notchCosineLimit &&
          notchIsFree(P, mesh.border, prev, cur, next)))
        return false;
    mesh.border[prev].push_back(next);
    mesh.border[next].push_back(prev);
    // The current size is the index the new face is about to get, so this must come before the
    // face is pushed.
    mesh.edges[{std::min(prev, next), std::max(prev, next)}].push_back(mesh.faces.size());
    // Two faces with the same orientation pass their shared edge in opposite directions. Where the
    // existing faces run along the contour they go from prev to cur, so the new one has to go from
    // cur to prev.
    if (againstContour)
        mesh.faces.push_back({prev, cur, next});
    else
        mesh.faces.push_back({next, cur, prev});
    // The coordinate list must grow with the face list, as the two are matched by index.
    if (mesh.uvMapping) {
        const auto& face = mesh.faces.back();
        mesh.uvMapping->push_back({mesh.vertexUv[face[0]], mesh.vertexUv[face[1]], mesh.vertexUv[face[2]]});
    }
    return true;
}

/// Takes corners out of the contour, by dropping fins and filling notches, until none goes. False when fewer than
/// three corners are left.
bool closeCorners(BorderMesh& mesh, std::vector<size_t>& contour, float maxGap, bool againstContour)
{
    // Removing a corner gives its neighbours a new angle and gap, so passes repeat until one
    // removes nothing. Each removal shortens the contour, which guarantees an end.
    for (;;) {
        bool changed = false;
        size_t k = 0;
        while (k < contour.size()) {
            // One face fills a hole of three corners and leaves two in the contour: there is no
            // open loop left to smooth.
            if (contour.size() < 3)
                return false;
            const size_t n = contour.size();
            const size_t prev = contour[(k + n - 1) % n], cur = contour[k], next = contour[(k + 1) % n];
            if (dropFin(mesh, prev, cur, next) || fillNotch(mesh, prev, cur, next, maxGap, againstContour)) {
                // The following corner moves into position k, so k must not advance.
                contour.erase(contour.begin() + long(k));
                changed = true;
                continue;
            }
            ++k;
        }
        if (!changed)
            return true;
    }
}

/// Two sweeps of a Laplacian step along the closed contour, each point moved in place.
void smoothContour(std::vector<cv::Point3f>& P, const std::vector<size_t>& contour)
{
    const size_t n = contour.size();
    for (int sweep = 0; sweep < 2; ++sweep)
        for (size_t k = 0; k < n; ++k) {
            cv::Point3f& p = P[contour[k]];
            const cv::Point3f& following = P[contour[(k + 1) % n]];
            const cv::Point3f& preceding = P[contour[(k + n - 1) % n]];
            // This equals 0.6 p + 0.2 (following + preceding): a point at height 0 between
            // neighbours at height 1 rises to 0.4.
            p = ((following - (p + p)) + preceding) * smoothingStep + p;
        }
}

void refineContour(BorderMesh& mesh, std::vector<size_t> contour, float maxGap)
{
    // Decided once and up front, since dropping fins and adding faces changes what is being
    // counted.
    const bool againstContour = facesRunAgainst(mesh, contour);
    if (contour.size() < 3 || !closeCorners(mesh, contour, maxGap, againstContour))
        return;
    smoothContour(mesh.vertices, contour);
}

} // namespace

void findInitialHoleContours(std::vector<std::vector<size_t>>& borderNeighbors,
                             std::vector<std::vector<size_t>>& contours, size_t minContourLength)
{
    BorderGraph graph(borderNeighbors);
    size_t edges = 0;
    for (const auto& list : borderNeighbors)
        edges += list.size();
    // Each step walks an edge or closes a loop; the bound only guards lists that are not symmetric.
    const size_t budget = 4 * edges + borderNeighbors.size() + 16;
    // A loop needs two unwalked edges at its start. All vertices are tried because separate loops
    // cannot be reached from one another; a loop already walked has no edges left and is not
    // reported again.
    for (size_t s = 0; s < borderNeighbors.size(); ++s)
        if (graph.unconsumed(s) >= 2)
            walkFrom(s, graph, contours, minContourLength, budget);
}

void refineBorders(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                   std::vector<std::vector<cv::Point2d>>* uvMapping, float maxGap)
{
    throw_if_cancelled();
    LOG(INFO) << "Refining borders...";
    // Work on copies: a cancellation or an empty result gives the caller its mesh back untouched.
    std::vector<cv::Point3f> P = vertices;
    std::vector<std::vector<size_t>> F = faces;
    std::vector<std::vector<cv::Point2d>> uv;
    EdgeMap edges;
    vendrill::computeEdgeToFacesMap(F, edges);
    std::vector<std::vector<size_t>> contours;
    {
        auto neighbours = borderNeighbours(edges, P.size());
        findInitialHoleContours(neighbours, contours, shortestHole);
    }
    // The contour search overwrites its lists, so the notch tests need a freshly built graph.
    auto border = borderNeighbours(edges, P.size());
    // One coordinate per vertex, for the corners of faces that fill notches. Where a vertex
    // carries several, the last corner read wins.
    std::vector<cv::Point2d> vertexUv(P.size(), cv::Point2d(0, 0));
    if (uvMapping) {
        CHECK(uvMapping->size() == faces.size());
        for (size_t i = 0; i < faces.size(); ++i) {
            CHECK((*uvMapping)[i].size() == faces[i].size());
            for (size_t c = 0; c < faces[i].size(); ++c)
                vertexUv[faces[i][c]] = (*uvMapping)[i][c];
        }
        uv = *uvMapping;
    }
    throw_if_cancelled();
    BorderMesh mesh{P, F, uvMapping ? &uv : nullptr, edges, border, vertexUv};
    for (const auto& contour : contours)
        refineContour(mesh, contour, maxGap);
    if (!contours.empty())
        throw_if_cancelled();

    // Dropped fins leave the mesh here. Faces and coordinates pass the same test so that their
    // indices still match.
    std::vector<std::vector<size_t>> kept;
    std::vector<std::vector<cv::Point2d>> keptUv;
    for (size_t f = 0; f < F.size(); ++f)
        if (!isFaceDegenerated(F[f])) {
            kept.push_back(std::move(F[f]));
            if (uvMapping)
                keptUv.push_back(std::move(uv[f]));
        }
    if (kept.empty()) {
        LOG(INFO) << "Empty mesh after refining borders! Refining borders canceled!";
        return;
    }
    // Must follow the filter above, so that vertices used by dropped faces alone disappear too.
    removeUnreferencedVertices(P, kept);
    // The last point where a cancellation can still leave the caller's mesh as it was.
    throw_if_cancelled();
    vertices.swap(P);
    faces.swap(kept);
    if (uvMapping)
        uvMapping->swap(keptUv);
    LOG(INFO) << "done.";
}

void refineBordersOnConnectedComponents(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                                        std::vector<std::vector<cv::Point2d>>* uvMapping)
{
    LOG(INFO) << "Refining borders on connected components...";
    if (uvMapping)
        CHECK(faces.size() == uvMapping->size());
    std::vector<std::vector<size_t>> components;
    findMeshConnectedByFaceComponents(faces, components);
    std::vector<cv::Point3f> collected;
    std::vector<std::vector<size_t>> collectedFaces;
    std::vector<std::vector<cv::Point2d>> collectedUv;
    // Components are joined by shared edges, so two of them may still meet at a single vertex.
    // Each piece takes its own copy of that vertex, which keeps a border walk inside its piece and
    // lets smoothing move the copies apart.
    for (const auto& component : components) {
        std::vector<cv::Point3f> pieceVertices = vertices;
        std::vector<std::vector<size_t>> pieceFaces;
        std::vector<std::vector<cv::Point2d>> pieceUv;
        for (size_t f : component) {
            pieceFaces.push_back(faces[f]);
            if (uvMapping)
                pieceUv.push_back((*uvMapping)[f]);
        }
        removeUnreferencedVertices(pieceVertices, pieceFaces);
        refineBorders(pieceVertices, pieceFaces, uvMapping ? &pieceUv : nullptr, componentGap);
        // Shifts the piece's indices past the vertices already collected, hence before the
        // insertion: after 10 collected vertices, the face {0, 1, 2} becomes {10, 11, 12}.
        for (auto& face : pieceFaces)
            for (size_t& v : face)
                v += collected.size();
        collected.insert(collected.end(), pieceVertices.begin(), pieceVertices.end());
        collectedFaces.insert(collectedFaces.end(), pieceFaces.begin(), pieceFaces.end());
        collectedUv.insert(collectedUv.end(), pieceUv.begin(), pieceUv.end());
    }
    // Filtered again because a piece whose refinement came out empty is handed back unchanged,
    // with its degenerate faces.
    std::vector<std::vector<size_t>> kept;
    std::vector<std::vector<cv::Point2d>> keptUv;
    for (size_t f = 0; f < collectedFaces.size(); ++f)
        if (!isFaceDegenerated(collectedFaces[f])) {
            kept.push_back(collectedFaces[f]);
            if (uvMapping)
                keptUv.push_back(collectedUv[f]);
        }
    if (kept.empty()) {
        LOG(INFO) << "Empty mesh after refining borders! Refining borders canceled!";
        return;
    }
    removeUnreferencedVertices(collected, kept);
    vertices.swap(collected);
    faces.swap(kept);
    if (uvMapping)
        uvMapping->swap(keptUv);
    LOG(INFO) << "done.";
}

// Relative arc length of each point along the open line from first to last; the closing edge does
// not count. Points at 0, 1 and 3 on a line give 0, 1/3 and 1. Fewer than two points give zeros.
std::vector<float> getScales(const std::vector<size_t>& contour, const std::vector<cv::Point3f>& vertices)
{
    std::vector<float> scales(contour.size(), 0.f);
    if (contour.size() < 2)
        return scales;
    std::vector<double> running(contour.size(), 0.0);
    float total = 0;
    for (size_t j = 1; j < contour.size(); ++j) {
        const cv::Point3f d = vertices[contour[j]] - vertices[contour[j - 1]];
        total = float(double(total) + std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z));
        running[j] = total;
    }
    for (size_t j = 1; j < contour.size(); ++j)
        scales[j] = float(running[j] / total);
    return scales;
}

// Moves the inner points along the polyline they currently form until their relative arc lengths
// match those of the reference; both ends stay put.
void refindAlongContour(const std::vector<size_t>& contour, const std::vector<cv::Point3f>& referenceVertices,
                        std::vector<cv::Point3f>& vertices)
{
    const size_t n = contour.size();
    if (n < 3)
        return;
    const std::vector<float> r = getScales(contour, referenceVertices), q = getScales(contour, vertices);
    std::vector<cv::Point3f> moved(n);
    for (size_t i = 1; i + 1 < n; ++i) {
        bool flag = false;
        for (size_t j = 0; j + 1 < n; ++j)
            if (q[j] <= r[i] && r[i] < q[j + 1]) {
                const float a = (q[j + 1] - r[i]) / (q[j + 1] - q[j]);
                moved[i] = vertices[contour[j]] * a + vertices[contour[j + 1]] * (1 - a);
                flag = true;
                break;
            }
        // An inner point needs a reference scale below 1, so it may not coincide with the end of
        // the reference line.
        CHECK(flag);
    }
    // Written back only now because the interpolation above has to read the old positions.
    for (size_t i = 1; i + 1 < n; ++i)
        vertices[contour[i]] = moved[i];
}
