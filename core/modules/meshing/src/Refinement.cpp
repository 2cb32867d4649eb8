/*
 * Improves a cap triangulation by flipping edges towards the Delaunay condition and splitting
 * triangles that are too large or too thin. Cap triangles and the mesh faces touching the cap's
 * height are linked in one neighbour structure, so splitting a border edge also splits the mesh
 * face behind it and no gap opens. Two stacks drive the work: all pending flips are settled before
 * the next triangle is tested, and each split feeds both stacks again. Points are kept in double
 * precision and written back to the caller's vertices at the end, together with the rebuilt cap
 * and pedestal contours.
 */
#include "base/Check.h"
#include "meshing/CapTriangulation.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Meshing {

namespace {

// Bounds the flips tried on one triangle slot, so that edges which keep flipping back and forth
// cannot hold the loop forever.
constexpr int maxEdgeVisits = 10000;
constexpr size_t maxStackEntries = 500000001;

// Wraps a corner number, so slot(2 + 2) is 1. Throughout, side k of a triangle is the one opposite
// corner k, running from corner slot(k + 1) to slot(k + 2); neighbour links use the same number.
int slot(int value)
{
    return value % 3;
}

// Leaves z out, since the cap lies at one height. Results stay squared, so limits have to be
// squared before they are compared.
double squared(const cv::Point3d& a, const cv::Point3d& b)
{
    const double dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

/// The working set of cap triangles and the mesh faces that touch the cap plane.
class Refinement {
public:
    Refinement(std::vector<cv::Point3f>& vertices, Faces& faces, UvMapping* uvMapping, Rings* pedestalContour)
        : vertices(vertices), faces(faces), uvMapping(uvMapping), pedestalContour(pedestalContour)
    {}

    bool run(Faces& capFaces, double minEdge, double maxEdge, double refineEdge, double ratio)
    {
        // The order matters: sign() relies on collect() having put the cap triangles first, and
        // the stacks below are filled from the links.
        collect(capFaces);
        orientation = sign();
        if (!linkNeighbours())
            return false;
        if (pedestalContour) {
            // Stores each ring as a successor table, so a midpoint can be inserted without
            // searching the ring. Ring 5, 8, 9 gives next[5] = 8, next[8] = 9 and next[9] = 5;
            // vertices on no ring hold -1.
            pedestalNext.assign(vertices.size(), -1);
            for (const auto& ring : *pedestalContour)
                for (size_t i = 0; i < ring.size(); ++i)
                    pedestalNext[ring[i]] = int(ring[(i + 1) % ring.size()]);
        }
        P.reserve(vertices.size());
        for (const auto& v : vertices)
            P.emplace_back(v.x, v.y, v.z);
        for (int t = 0; t < int(triangles.size()); ++t)
            for (int k = 0; k < 3; ++k) {
                const int a = triangles[size_t(t)].adjacentTriangles[k];
                // An inner edge is seen from both of its triangles; a >= t queues it once, from
                // the lower index. Border edges are left out because flipping needs a cap triangle
                // on both sides.
                if (isCap(t) && a >= t && isCap(a))
                    flips.emplace_back(t, k);
            }
        for (int t = 0; t < int(triangles.size()); ++t)
            if (isCap(t))
                refinements.push_back(t);

        while (!flips.empty() || !refinements.empty()) {
            // Flips go first, so that a triangle is judged for splitting only after its
            // surroundings have settled.
            if (!flips.empty()) {
                const auto [t, k] = flips.back();
                flips.pop_back();
                if (!handleEdge(t, k))
                    return false;
            } else {
                // Edges that hit the visit limit get a fresh count for the next refinement step;
                // the other counters keep adding up.
                for (int code : cappedEdges)
                    visits[size_t(code)] = 0;
                cappedEdges.clear();
                // The entry is only an index. Flips may have given that triangle other corners
                // since it was queued, so its present shape is tested, and duplicate entries do no
                // harm.
                const int t = refinements.back();
                refinements.pop_back();
                if (BadTriangle(P, triangles[size_t(t)], triangles, minEdge, maxEdge, refineEdge, ratio))
                    split(t);
            }
            // A flip entry is two ints and a refinement entry one, hence the factor 2.
            if (refinements.size() + 2 * flips.size() >= maxStackEntries) {
                LOG(ERROR) << "Unsuspected error in ModifyTriangulation";
                return false;
            }
        }
        writeBack(capFaces);
        return true;
    }

private:
    // Also false for -1, so a missing neighbour and a mesh face both read as a border of the cap.
    bool isCap(int t) const { return t >= 0 && triangles[size_t(t)].meshFaceIndex < 0; }

    void collect(const Faces& capFaces)
    {
        // The caller guarantees at least one cap face. The height is compared exactly below, so
        // border vertices must carry the very same float z as the cap.
        const float z0 = vertices[capFaces[0][0]].z;
        for (const auto& face : capFaces) {
            DeTri triangle;
            for (int i = 0; i < 3; ++i)
                triangle.vertices[i] = int(face[size_t(i)]);
            triangles.push_back(triangle);
        }
        for (size_t f = 0; f < faces.size(); ++f) {
            const auto& face = faces[f];
            // A face with no corner at the cap's height cannot share an edge with the cap, so it
            // is left out to keep the working set small.
            if (std::none_of(face.begin(), face.end(), [&](size_t v) { return vertices[v].z == z0; }))
                continue;
            DeTri triangle;
            for (int i = 0; i < 3; ++i)
                triangle.vertices[i] = int(face[size_t(i)]);
            triangle.meshFaceIndex = int(f);
            triangles.push_back(triangle);
        }
    }

    /// +1 when the cap's dominant triangle turns clockwise (cross <= 0), else -1.
    int sign() const
    {
        double best = 0;
        bool found = false;
        for (const auto& t : triangles) {
            if (t.meshFaceIndex >= 0)
                break;
            const cv::Point3f &p0 = vertices[size_t(t.vertices[0])], &p1 = vertices[size_t(t.vertices[1])],
                              &p2 = vertices[size_t(t.vertices[2])];
            const double cross = double(p1.x - p0.x) * double(p2.y - p0.y) - double(p2.x - p0.x) * double(p1.y - p0.y);
            // Takes the largest area rather than the first triangle, because rounding can give a
            // sliver the wrong sign. Corners (0,0), (1,0), (0,1) have cross 1, which makes the
            // result -1.
            if (!found || std::abs(cross) > std::abs(best)) {
                best = cross;
                found = true;
            }
        }
        return best <= 0 ? 1 : -1;
    }

    // Finds neighbours by sorting instead of searching. Each side becomes a record of lower
    // vertex, higher vertex and triangle, so triangles 0 (4, 7, 9) and 1 (7, 4, 2) yield (4, 7, 0)
    // and (4, 7, 1), which end up side by side. A side that occurs once keeps its default link.
    bool linkNeighbours()
    {
        std::vector<int> triads;
        triads.reserve(triangles.size() * 9);
        for (int t = 0; t < int(triangles.size()); ++t)
            for (int k = 0; k < 3; ++k) {
                const int a = triangles[size_t(t)].vertices[slot(k + 1)],
                          b = triangles[size_t(t)].vertices[slot(k + 2)];
                triads.insert(triads.end(), {std::min(a, b), std::max(a, b), t});
            }
        const int count = int(triads.size() / 3);
        if (count > 0)
            QSortTriads(triads, 0, count - 1);
        auto same = [&](int i, int j) {
            return triads[size_t(3 * i)] == triads[size_t(3 * j)] &&
                   triads[size_t(3 * i + 1)] == triads[size_t(3 * j + 1)];
        };
        for (int i = 0; i + 1 < count;) {
            if (!same(i, i + 1)) {
                ++i;
                continue;
            }
            // Three triangles on one edge cannot be expressed with a single neighbour per side, so
            // the whole refinement is refused.
            if (i + 2 < count && same(i, i + 2)) {
                LOG(WARNING) << "Bad triangulation topology.";
                return false;
            }
            const int a = triads[size_t(3 * i)], b = triads[size_t(3 * i + 1)];
            const int t = triads[size_t(3 * i + 2)], u = triads[size_t(3 * i + 5)];
            const int st = edgeSlot(t, a, b), su = edgeSlot(u, a, b);
            setLink(t, st, u, su);
            setLink(u, su, t, st);
            i += 2;
        }
        return true;
    }

    /// The slot of the triangle's corner that is not on the edge a-b.
    int edgeSlot(int t, int a, int b) const
    {
        const auto& v = triangles[size_t(t)].vertices;
        for (int k = 0; k < 3; ++k)
            if (v[k] != a && v[k] != b)
                return k;
        return 0;
    }

    // Sets one direction only; callers must set the opposite one too. Storing the neighbour's slot
    // lets later steps reach its far corner without a search.
    void setLink(int t, int k, int other, int otherSlot)
    {
        triangles[size_t(t)].adjacentTriangles[k] = other;
        triangles[size_t(t)].adjacentSlots[k] = std::int8_t(otherSlot);
    }

    /// Points the neighbour across (t, k) back at it, and queues the edge when the neighbour is a cap triangle.
    void relinkAndQueue(int t, int k)
    {
        const int other = triangles[size_t(t)].adjacentTriangles[k];
        if (other < 0)
            return;
        const int otherSlot = triangles[size_t(t)].adjacentSlots[k];
        setLink(other, otherSlot, t, k);
        if (isCap(other))
            flips.emplace_back(t, k);
    }

    // Tests one edge and flips it if needed. False means that the links contradict each other and
    // the run must stop; an edge that is merely left alone returns true.
    bool handleEdge(int t, int k)
    {
        const size_t code = size_t(3 * t + k);
        if (visits.size() <= code)
            visits.resize(code + 1, 0);
        if (++visits[code] > maxEdgeVisits) {
            cappedEdges.push_back(int(code));
            return true;
        }
        DeTri& tt = triangles[size_t(t)];
        // Read afresh, since earlier flips may have changed what lies across this slot after the
        // entry was queued.
        const int n = tt.adjacentTriangles[k];
        if (n < 0 || !isCap(n))
            return true;
        DeTri& nn = triangles[size_t(n)];
        // The edge b-c is shared; a and d are the corners facing it from either side. A flip
        // replaces it by a-d.
        const int a = tt.vertices[k], b = tt.vertices[slot(k + 1)], c = tt.vertices[slot(k + 2)];
        const int e = tt.adjacentSlots[k];
        const int d = nn.vertices[e];
        if (!NeedFlip(P, a, b, c, d, orientation))
            return true;
        // If one triangle lies across both c-a and d-c, or across both a-b and b-d, it already has
        // the side a-d, and the flip would create that edge a second time. Two missing neighbours,
        // both -1, compare equal as well and leave the edge alone.
        if (tt.adjacentTriangles[slot(k + 1)] == nn.adjacentTriangles[slot(e + 2)] ||
            tt.adjacentTriangles[slot(k + 2)] == nn.adjacentTriangles[slot(e + 1)])
            return true;
        // Neighbours with the same winding run along their common edge in opposite directions, so
        // n must list c before b.
        const bool cornersRight = nn.vertices[slot(e + 1)] == c && nn.vertices[slot(e + 2)] == b;
        if (!cornersRight || nn.adjacentTriangles[e] != t) {
            if (nn.vertices[slot(e + 1)] == b && nn.vertices[slot(e + 2)] == c)
                LOG(WARNING) << ",";
            else if (cornersRight)
                LOG(WARNING) << "oops";
            else
                LOG(WARNING) << "yuck";
            return false;
        }
        // The four outer links are saved before any is overwritten, because the flip renumbers the
        // slots of both triangles.
        const std::pair<int, int> acrossDC{nn.adjacentTriangles[slot(e + 2)], nn.adjacentSlots[slot(e + 2)]};
        const std::pair<int, int> acrossCA{tt.adjacentTriangles[slot(k + 1)], tt.adjacentSlots[slot(k + 1)]};
        const std::pair<int, int> acrossAB{tt.adjacentTriangles[slot(k + 2)], tt.adjacentSlots[slot(k + 2)]};
        const std::pair<int, int> acrossBD{nn.adjacentTriangles[slot(e + 1)], nn.adjacentSlots[slot(e + 1)]};
        // Leaves t as (a, d, c) and n as (d, a, b). Both keep their winding and have the new edge
        // a-d opposite slot 2. No triangle is added here, so the references tt and nn stay valid.
        tt.vertices[0] = a;
        tt.vertices[1] = d;
        tt.vertices[2] = c;
        nn.vertices[0] = d;
        nn.vertices[1] = a;
        nn.vertices[2] = b;
        setLink(t, 2, n, 2);
        setLink(n, 2, t, 2);
        setLink(t, 0, acrossDC.first, acrossDC.second);
        setLink(t, 1, acrossCA.first, acrossCA.second);
        setLink(n, 0, acrossAB.first, acrossAB.second);
        setLink(n, 1, acrossBD.first, acrossBD.second);
        // The outer neighbours still point at the old slots, and their edges now face a different
        // corner, so each is linked back and tested again.
        relinkAndQueue(t, 0);
        relinkAndQueue(t, 1);
        relinkAndQueue(n, 0);
        relinkAndQueue(n, 1);
        return true;
    }

    void squaredSides(const DeTri& t, double L[3]) const
    {
        for (int k = 0; k < 3; ++k)
            L[k] = squared(P[size_t(t.vertices[slot(k + 1)])], P[size_t(t.vertices[slot(k + 2)])]);
    }

    // Equal sides are resolved towards a fixed slot: squared sides 9, 16, 25 give slot 2, and 4,
    // 4, 1 give slot 0. BadTriangle chooses its longest side by the same rule.
    int longestSlot(const DeTri& t) const
    {
        double L[3];
        squaredSides(t, L);
        return L[2] > std::max(L[0], L[1]) ? 2 : L[0] < L[1] ? 1 : 0;
    }

    /// Follows longest edges from a bad triangle to the edge that is split: (triangle, slot).
    std::pair<int, int> findEdgeToSplit(int t) const
    {
        int current = t, previous = -1;
        // The step limit ends the walk should sides of equal length lead it round in a circle.
        for (size_t steps = 0; steps <= triangles.size(); ++steps) {
            const DeTri& cur = triangles[size_t(current)];
            double L[3];
            squaredSides(cur, L);
            const int longest = longestSlot(cur);
            const int shortest = L[2] < std::min(L[0], L[1]) ? 2 : L[1] < L[0] ? 1 : 0;
            // If either of the two longer sides lies on the cap's border, that side is split at
            // once and the walk goes no further.
            for (int k : {slot(shortest + 1), slot(shortest + 2)})
                if (!isCap(cur.adjacentTriangles[k]))
                    return {current, k};
            const int m = cur.adjacentTriangles[longest];
            // Coming back to the previous triangle means that the edge is the longest of both its
            // triangles, which is where the walk ends. A non-cap neighbour can still turn up here
            // when all three sides are equal: shortest and longest are then both slot 0, which the
            // border test above does not look at.
            if (m < 0 || m == previous || !isCap(m)) {
                if (previous < 0)
                    return {current, longest};
                return {previous, longestSlot(triangles[size_t(previous)])};
            }
            previous = current;
            current = m;
        }
        return {current, longestSlot(triangles[size_t(current)])};
    }

    /// Splits the edge that the bad triangle's longest edges lead to at its midpoint, and the triangle on each side
    /// of it in two; the new triangles are queued for flips and further refinement.
    void split(int bad)
    {
        const auto [T, s] = findEdgeToSplit(bad);
        const int A = triangles[size_t(T)].vertices[slot(s + 1)], B = triangles[size_t(T)].vertices[slot(s + 2)];
        const int N = triangles[size_t(T)].adjacentTriangles[s];
        const int e = triangles[size_t(T)].adjacentSlots[s];
        // Read before the cut, which redirects this link to the new triangle.
        const int beyondCA = triangles[size_t(T)].adjacentTriangles[slot(s + 2)];
        const int M = addMidpoint(A, B);
        const int T2 = cutAtMidpoint(T, s, M);
        int N2 = -1;
        if (N >= 0) {
            const int meshFace = triangles[size_t(N)].meshFaceIndex;
            N2 = cutAtMidpoint(N, e, M);
            // Triangle N runs along the edge from B to A, so its cut leaves A with N and gives B
            // to N2, while T keeps B and T2 takes A. The halves are therefore linked crosswise: T
            // with N2 along B-M, and T2 with N along A-M.
            setLink(T, s, N2, 0);
            setLink(N2, 0, T, s);
            setLink(T2, 0, N, e);
            setLink(N, e, T2, 0);
            // The new triangle counts as part of the cap until this call gives it the index of its
            // mesh face.
            if (meshFace >= 0)
                splitMeshFace(size_t(meshFace), A, B, M, N2);
        } else {
            setLink(T, s, -1, -1);
            setLink(T2, 0, -1, -1);
        }
        // Queues the outer sides of the split triangles, which now face the new point M. The cuts
        // that end in M are not queued.
        if (isCap(beyondCA))
            flips.emplace_back(T2, 2);
        if (N >= 0 && isCap(triangles[size_t(N2)].adjacentTriangles[2]))
            flips.emplace_back(N2, 2);
        flips.emplace_back(T, slot(s + 1));
        // The bad triangle is queued again because the edge that was split may lie several
        // triangles away from it; it comes back until it passes the test.
        refinements.insert(refinements.end(), {T, T2, bad});
        if (isCap(N)) {
            flips.emplace_back(N, slot(e + 1));
            refinements.insert(refinements.end(), {N, N2});
        }
    }

    /// The midpoint of A and B as a new point, put between them on the pedestal's contour where they follow each
    /// other on it.
    int addMidpoint(int A, int B)
    {
        const int M = int(P.size());
        P.push_back((P[size_t(A)] + P[size_t(B)]) * 0.5);
        if (pedestalContour) {
            // Grows in step with P, so that each point has an entry.
            pedestalNext.push_back(-1);
            if (pedestalNext[size_t(A)] == B) {
                pedestalNext[size_t(A)] = M;
                pedestalNext[size_t(M)] = B;
            } else if (pedestalNext[size_t(B)] == A) {
                pedestalNext[size_t(B)] = M;
                pedestalNext[size_t(M)] = A;
            }
        }
        return M;
    }

    /// Cuts triangle t in two at M, the midpoint of its side opposite slot s. The side's far end (slot s + 2) stays
    /// with t; the new triangle, returned, holds the corner at s, the side's near end and M in its slots 0, 1 and 2.
    /// Links the two across the cut and the new one to t's old neighbour; the split side's links are the caller's.
    int cutAtMidpoint(int t, int s, int M)
    {
        const std::pair<int, int> across{triangles[size_t(t)].adjacentTriangles[slot(s + 2)],
                                         triangles[size_t(t)].adjacentSlots[slot(s + 2)]};
        const int corner = triangles[size_t(t)].vertices[s], nearEnd = triangles[size_t(t)].vertices[slot(s + 1)];
        const int added = int(triangles.size());
        // Growing the vector may move its elements, so the old corners and link are copied
        // beforehand and the reference is taken afterwards.
        triangles.emplace_back();
        DeTri& cut = triangles.back();
        cut.vertices[0] = corner;
        cut.vertices[1] = nearEnd;
        cut.vertices[2] = M;
        // With t = (5, 6, 7), s = 0 and M = 9, t becomes (5, 9, 7) and the new triangle is (5, 6,
        // 9).
        triangles[size_t(t)].vertices[slot(s + 1)] = M;
        setLink(t, slot(s + 2), added, 1);
        setLink(added, 1, t, slot(s + 2));
        setLink(added, 2, across.first, across.second);
        if (across.first >= 0)
            setLink(across.first, across.second, added, 2);
        return added;
    }

    /// Splits mesh face f along its side A-B at M: f keeps A, the new face keeps B.
    void splitMeshFace(size_t f, int A, int B, int M, int N2)
    {
        // Starts from a full copy, so that both halves keep the winding and the third corner. Face
        // (1, 2, 3) split between A = 1 and B = 2 at M = 9 becomes (1, 9, 3), and the new face is
        // (9, 2, 3).
        std::vector<size_t> added = faces[f];
        const auto cornerOf = [](const std::vector<size_t>& face, int v) {
            return size_t(std::find(face.begin(), face.end(), size_t(v)) - face.begin());
        };
        const size_t cornerA = cornerOf(added, A), cornerB = cornerOf(added, B);
        faces[f][cornerB] = size_t(M);
        added[cornerA] = size_t(M);
        // The index the new face is about to get, so it has to be read before the push.
        triangles[size_t(N2)].meshFaceIndex = int(faces.size());
        faces.push_back(std::move(added));
        if (uvMapping) {
            auto& uv = (*uvMapping)[f];
            const cv::Point2d mid((uv[cornerA] + uv[cornerB]) * 0.5);
            const cv::Point2d mean(float(mid.x), float(mid.y));
            // Copied before uv changes, so the new face keeps B's own coordinate and both halves
            // meet at the same value in M. The push comes last because it may invalidate the
            // reference uv.
            std::vector<cv::Point2d> addedUv = uv;
            addedUv[cornerA] = mean;
            uv[cornerB] = mean;
            uvMapping->push_back(std::move(addedUv));
        }
    }

    void writeBack(Faces& capFaces)
    {
        capFaces.clear();
        // Mesh faces were already edited in place during the splits, so only cap triangles are
        // collected, in their final state.
        for (const auto& t : triangles)
            if (t.meshFaceIndex < 0)
                capFaces.push_back({size_t(t.vertices[0]), size_t(t.vertices[1]), size_t(t.vertices[2])});
        // Existing vertices keep their index and value, as a float survives the trip through
        // double; midpoints follow after them.
        vertices.resize(P.size());
        for (size_t i = 0; i < P.size(); ++i)
            vertices[i] = cv::Point3f(float(P[i].x), float(P[i].y), float(P[i].z));
        if (!pedestalContour)
            return;
        for (auto& ring : *pedestalContour) {
            if (ring.empty()) {
                LOG(WARNING) << "Empty contour!";
                continue;
            }
            std::vector<size_t> walked{ring.front()};
            // Follows the successor table from the ring's first vertex until it returns there.
            // Ring 5, 8 with midpoint 20 between them comes out as 5, 20, 8.
            for (int v = pedestalNext[ring.front()]; v != int(ring.front()); v = pedestalNext[size_t(v)]) {
                // A broken chain or one longer than the number of points ends the walk; the part
                // walked so far still replaces the ring.
                if (v < 0 || walked.size() > pedestalNext.size()) {
                    LOG(WARNING) << "Wrong contour!";
                    break;
                }
                walked.push_back(size_t(v));
            }
            ring.swap(walked);
        }
    }

    std::vector<cv::Point3f>& vertices;
    // Changed during the run, while vertices grows only in writeBack(). After a failed run, faces
    // may refer to points that vertices lacks, so both must be discarded.
    Faces& faces;
    UvMapping* uvMapping;
    Rings* pedestalContour;
    // Cap triangles first, then the collected mesh faces; triangles made by splits of either kind
    // follow. Entries are never removed, so an index stays valid.
    std::vector<DeTri> triangles;
    std::vector<cv::Point3d> P;
    // Pairs of triangle and slot still to be tested.
    std::vector<std::pair<int, int>> flips;
    std::vector<int> refinements;
    // Visit counts, indexed by 3 * triangle + slot.
    std::vector<int> visits;
    std::vector<int> cappedEdges;
    std::vector<int> pedestalNext;
    int orientation = 1;
};

} // namespace

bool ModifyTriangulation(std::vector<cv::Point3f>& vertices, Faces& faces, UvMapping* uvMapping, Faces& capFaces,
                         Rings* pedestalContour, double minEdgeLength, double maxEdgeLength, double refineEdgeLength,
                         double minEdgeToCircumradius)
{
    if (uvMapping)
        CHECK(uvMapping->size() == faces.size());
    // Nothing to refine is a success, and collect() needs a first cap face to read the height
    // from.
    if (capFaces.empty())
        return true;
    Refinement refinement(vertices, faces, uvMapping, pedestalContour);
    return refinement.run(capFaces, minEdgeLength, maxEdgeLength, refineEdgeLength, minEdgeToCircumradius);
}

// Tells whether the edge i2-i3 should give way to i1-i4, where i1 and i4 face it from either side.
// The factor s turns the signs so that one set of tests serves both windings.
bool NeedFlip(const std::vector<cv::Point3d>& P, int i1, int i2, int i3, int i4, int s)
{
    const cv::Point3d &p1 = P[size_t(i1)], &p2 = P[size_t(i2)], &p3 = P[size_t(i3)], &p4 = P[size_t(i4)];
    // The four points must not bend inwards at p2, nor at p3 in the next test, or the new edge
    // would run outside them.
    if (((p4.y - p2.y) * (p2.x - p1.x) - (p4.x - p2.x) * (p2.y - p1.y)) * s > 0)
        return false;
    if (((p1.y - p3.y) * (p3.x - p4.x) - (p1.x - p3.x) * (p3.y - p4.y)) * s > 0)
        return false;
    const cv::Point2d a(p1.x - p4.x, p1.y - p4.y), b(p2.x - p4.x, p2.y - p4.y), c(p3.x - p4.x, p3.y - p4.y);
    // Squared distances from the origin, less that of p4, replace those measured from p4. They
    // differ only by a linear term in the other two columns, so the determinant is the same.
    const double A = p1.x * p1.x + p1.y * p1.y - p4.x * p4.x - p4.y * p4.y;
    const double B = p2.x * p2.x + p2.y * p2.y - p4.x * p4.x - p4.y * p4.y;
    const double C = p3.x * p3.x + p3.y * p3.y - p4.x * p4.x - p4.y * p4.y;
    const double det = a.y * B * c.x + a.x * b.y * C + b.x * A * c.y - b.y * A * c.x - B * a.x * c.y - a.y * b.x * C;
    // True when p4 lies inside the circle through the other three, and also when it lies exactly
    // on it: the corners of a unit square give det = 0 and ask for a flip. The visit limit in
    // handleEdge bounds repeated flips between such equal choices.
    return !(det * s > 0);
}

bool BadTriangle(const std::vector<cv::Point3d>& P, const DeTri& triangle, const std::vector<DeTri>& triangles,
                 double minEdgeLength, double maxEdgeLength, double refineEdgeLength, double minEdgeToCircumradius)
{
    const cv::Point3d &v0 = P[size_t(triangle.vertices[0])], &v1 = P[size_t(triangle.vertices[1])],
                      &v2 = P[size_t(triangle.vertices[2])];
    const double L12 = squared(v1, v2), L20 = squared(v2, v0), L01 = squared(v0, v1);
    const double shortest = std::min({L12, L20, L01}), longest = std::max({L12, L20, L01});
    // Comes first and overrides the rest: a triangle with a side below the minimum is never split
    // on its own account, however long its other sides are.
    if (minEdgeLength * minEdgeLength > shortest)
        return false;
    if (longest > maxEdgeLength * maxEdgeLength)
        return true;
    if (refineEdgeLength * refineEdgeLength > longest)
        return false;
    const int across = L01 > std::max(L12, L20) ? 2 : L20 > L12 ? 1 : 0;
    const int neighbour = triangle.adjacentTriangles[across];
    // Beyond this point only shape is judged, and shape alone is no reason to split when the
    // longest side is on the cap's border.
    if (neighbour < 0 || triangles[size_t(neighbour)].meshFaceIndex >= 0)
        return false;
    const cv::Point2d a(v1.x - v0.x, v1.y - v0.y), b(v2.x - v0.x, v2.y - v0.y);
    const double D = 2 * (a.x * b.y - a.y * b.x);
    const double aa = a.dot(a), bb = b.dot(b);
    const double ux = b.y * aa - a.y * bb, uy = a.x * bb - aa * b.x;
    // The squared circumradius times D squared, which avoids dividing by the area. Legs 3 and 4
    // give D = 24 and 3600, that is 2.5 squared times 576. Against shortest = 9 the right side
    // below is 5184, so a ratio of 1 passes, while 1.5 gives 8100 and marks the triangle bad.
    const double radius = (b.x * D - ux) * (b.x * D - ux) + (b.y * D - uy) * (b.y * D - uy);
    return radius * minEdgeToCircumradius * minEdgeToCircumradius > shortest * D * D;
}

// Sorts records of three ints in place by their first two values; last is inclusive. The third
// value is not compared, so records of one edge may come in either order.
void QSortTriads(std::vector<int>& triads, int first, int last)
{
    auto less = [&](int i, int a, int b) {
        return triads[size_t(3 * i)] < a || (triads[size_t(3 * i)] == a && triads[size_t(3 * i + 1)] < b);
    };
    auto greater = [&](int i, int a, int b) {
        return triads[size_t(3 * i)] > a || (triads[size_t(3 * i)] == a && triads[size_t(3 * i + 1)] > b);
    };
    while (first < last) {
        const int middle = (first + last) / 2;
        // The pivot's values are copied because the swaps below may move its record.
        const int a = triads[size_t(3 * middle)], b = triads[size_t(3 * middle + 1)];
        int i = first, j = last;
        while (i <= j) {
            while (less(i, a, b))
                ++i;
            while (greater(j, a, b))
                --j;
            if (i <= j) {
                for (int c = 0; c < 3; ++c)
                    std::swap(triads[size_t(3 * i + c)], triads[size_t(3 * j + c)]);
                // Both ends move even when the records equal the pivot, so runs of equal edges
                // still make progress.
                ++i;
                --j;
            }
        }
        if (first < j)
            QSortTriads(triads, first, j);
        // The right part is handled by the loop instead of a second recursive call.
        first = i;
    }
}

} // namespace Meshing
