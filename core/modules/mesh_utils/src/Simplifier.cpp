#include "mesh_utils/Simplifier.h"

#include "base/Check.h"
#include "rgbd_utils/SingleThread.h"
#include "rgbd_utils/taskmgr.h"
#include "utils/geometry.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

constexpr int none = -1;
constexpr int removedBit = 1;
constexpr int borderBit = 2;
constexpr float isolatedCost = 1e22f;
constexpr float removedCost = 1e30f;
constexpr float noCandidateCost = std::numeric_limits<float>::max();
/// Doublings of a forbidden top's cost before the level gives up: enough to pass any finite cost.
constexpr int maxRaises = 512;

struct msVertex {
    cv::Point3f position;
    int index = 0;
    int deleted = 0;
    int newIndex = 0;
    int heapPosition = 0;
    std::vector<int> neighbors;
    std::vector<int> adjacentFaces;
    float cost = -1;
    int collapseTarget = none;
    float weight = 1;
    bool onUvSeam = false;
};

struct msTriangle {
    std::array<int, 3> corners{none, none, none};
    cv::Point3f normal;
};

inline bool contains(const std::vector<int>& list, int value)
{
    for (int entry : list)
        if (entry == value)
            return true;
    return false;
}

/// Removes the first occurrence by moving the last entry into its place.
void removeFirst(std::vector<int>& list, int value)
{
    auto it = std::find(list.begin(), list.end(), value);
    if (it == list.end())
        return;
    *it = list.back();
    list.pop_back();
}

void removeLast(std::vector<int>& list, int value)
{
    auto it = std::find(list.rbegin(), list.rend(), value);
    if (it == list.rend())
        return;
    *it = list.back();
    list.pop_back();
}

int cornerOf(const msTriangle& face, int vertex)
{
    for (int c = 0; c < 3; ++c)
        if (face.corners[size_t(c)] == vertex)
            return c;
    return none;
}

bool faceHas(const msTriangle& face, int vertex)
{
    return cornerOf(face, vertex) != none;
}

} // namespace

struct Simplifier::Run {
    std::vector<msVertex> vertices;
    std::vector<msTriangle> faces;
    std::vector<int> heap;
    std::vector<char> pendingBits;
    std::vector<int> pending;

    void msComputeNormal(msTriangle& face) const
    {
        const cv::Point3f& c0 = vertices[size_t(face.corners[0])].position;
        face.normal =
            (vertices[size_t(face.corners[1])].position - c0).cross(vertices[size_t(face.corners[2])].position - c0);
    }

    float costAt(int position) const { return vertices[size_t(heap[size_t(position)])].cost; }

    void swapEntries(int a, int b)
    {
        std::swap(heap[size_t(a)], heap[size_t(b)]);
        vertices[size_t(heap[size_t(a)])].heapPosition = a;
        vertices[size_t(heap[size_t(b)])].heapPosition = b;
    }

    bool MaybeFloatUp(int position)
    {
        bool moved = false;
        while (position > 0) {
            const int parent = (position - 1) / 2;
            if (!(costAt(position) < costAt(parent)))
                break;
            swapEntries(position, parent);
            position = parent;
            moved = true;
        }
        return moved;
    }

    bool MaybeSinkDown(int position)
    {
        bool moved = false;
        const int count = int(heap.size());
        for (;;) {
            const int first = 2 * position + 1;
            if (first >= count)
                break;
            int child = first;
            if (first + 1 < count && !(costAt(first) < costAt(first + 1)))
                child = first + 1;
            if (!(costAt(position) > costAt(child)))
                break;
            swapEntries(position, child);
            position = child;
            moved = true;
        }
        return moved;
    }

    void markPending(int vertex)
    {
        if (pendingBits[size_t(vertex)])
            return;
        pendingBits[size_t(vertex)] = 1;
        pending.push_back(vertex);
    }

    void msRemoveIfNonNeighbor(int a, int b)
    {
        msVertex& va = vertices[size_t(a)];
        if (!contains(va.neighbors, b))
            return;
        for (int f : va.adjacentFaces)
            if (faceHas(faces[size_t(f)], b))
                return;
        removeLast(va.neighbors, b);
        removeLast(vertices[size_t(b)].neighbors, a);
    }

    void msDeleteFace(int f)
    {
        const auto corners = faces[size_t(f)].corners;
        for (int c : corners)
            if (c != none)
                removeFirst(vertices[size_t(c)].adjacentFaces, f);
        for (int k = 0; k < 3; ++k) {
            const int a = corners[size_t(k)], b = corners[size_t((k + 1) % 3)];
            if (a != none && b != none) {
                msRemoveIfNonNeighbor(a, b);
                msRemoveIfNonNeighbor(b, a);
            }
        }
    }

    void msReplaceFaceVertex(int f, int oldVertex, int newVertex)
    {
        msTriangle& face = faces[size_t(f)];
        for (int c = 0; c < 3; ++c)
            if (face.corners[size_t(c)] == oldVertex) {
                face.corners[size_t(c)] = newVertex;
                break;
            }
        msVertex& v = vertices[size_t(newVertex)];
        v.adjacentFaces.push_back(f);
        for (int c : face.corners) {
            if (c == newVertex)
                continue;
            if (!contains(v.neighbors, c))
                v.neighbors.push_back(c);
            auto& other = vertices[size_t(c)].neighbors;
            if (!contains(other, newVertex))
                other.push_back(newVertex);
        }
        msComputeNormal(face);
    }

    /// Whether u may not collapse onto its target; `common` receives their common neighbours.
    bool CollapseForbidden(int u, int& common) const
    {
        common = 0;
        const msVertex& vu = vertices[size_t(u)];
        if (vu.collapseTarget == none)
            return true;
        const msVertex& v2 = vertices[size_t(vu.collapseTarget)];
        for (int w : vu.neighbors)
            if (contains(v2.neighbors, w))
                ++common;
        if (!(vu.deleted & borderBit))
            return common != 2;
        CHECK(v2.deleted & 2);
        return common != 1;
    }
};

namespace {

/// Runs the cost of every listed vertex (or of every vertex index in the range when `list` is null).
class EdgeCostBody : public cv::ParallelLoopBody {
public:
    EdgeCostBody(const Simplifier& simplifier, Simplifier::Run& run, const std::vector<int>* list, float offset)
        : simplifier(simplifier), run(run), list(list), offset(offset)
    {}
    void operator()(const cv::Range& range) const override
    {
        for (int i = range.start; i < range.end; ++i)
            simplifier.msComputeEdgeCostAtVertex(run, list ? (*list)[size_t(i)] : i, offset);
    }

private:
    const Simplifier& simplifier;
    Simplifier::Run& run;
    const std::vector<int>* list;
    float offset;
};

/// Runs a cost loop on at most `maxThreads` threads; the result does not depend on how many.
void runCostLoop(const EdgeCostBody& body, int count, int maxThreads)
{
    if (count <= 0)
        return;
    // A few vertices cost less than waking the pool; the costs are the same wherever they are computed.
    constexpr int parallelVertices = 512;
    if (maxThreads <= 1 || count < parallelVertices) {
        body(cv::Range(0, count));
        return;
    }
    const int stripes = std::min(maxThreads, std::max(1, cv::getNumThreads()));
    cv::parallel_for_(cv::Range(0, count), body, stripes);
}

/// A face at u, u's corner given, as a collapse of u moves it: a and b are the corners after u's, and the face's
/// normal once u lies on the candidate v is (b - a) x (v - a).
struct FaceAtU {
    int face;
    int corner;
    cv::Point3f a;
    cv::Point3f edge;
    /// The unit normal and the normal's length for the candidate last weighed.
    cv::Point3f unit;
    double length;
    int candidate;
};

/// The first two faces at an edge u-w (entries of the vertex's face table) and how many there are.
struct FacePair {
    int entries[2];
    int count;
};

/// A candidate of u: the least its collapse can cost, e to its valence, its distance from u and its place in u's
/// neighbour list.
struct Candidate {
    float least;
    float expK;
    float d;
    int slot;
};

/// The cheapest candidate so far. A cost beats it when it is lower, or as low and the candidate comes earlier in
/// u's list; nothing ties with no candidate at all.
struct Best {
    float cost;
    int slot;
    bool beatenBy(float c, int candidateSlot) const
    {
        return c < cost || (c == cost && slot != none && candidateSlot < slot);
    }
};

/// What one thread's cost computations reuse from vertex to vertex.
struct CostScratch {
    std::vector<Candidate> candidates;
    std::vector<FacePair> pairs;
    std::vector<FaceAtU> faces;
    /// Bit j: u's neighbour j is a neighbour of the candidate.
    std::vector<uint64_t> adjacent;
    /// By vertex index: its place in u's neighbour list. An entry counts only when the list holds that vertex there,
    /// so the table is never cleared.
    std::vector<int> neighbourSlot;
    /// Whether u's faces are triangles of u and two of its neighbours and u is not its own neighbour.
    bool plain = false;
};

thread_local CostScratch t_costScratch;

constexpr int nextCorner[3] = {1, 2, 0}, lastCorner[3] = {2, 0, 1};

int slotOf(const msVertex& u, const CostScratch& scratch, int vertex)
{
    const int slot = scratch.neighbourSlot[size_t(vertex)];
    return size_t(slot) < u.neighbors.size() && u.neighbors[size_t(slot)] == vertex ? slot : none;
}

int addFace(const Simplifier::Run& run, CostScratch& scratch, int face, int corner)
{
    const auto& corners = run.faces[size_t(face)].corners;
    FaceAtU entry;
    entry.face = face;
    entry.corner = corner;
    entry.a = run.vertices[size_t(corners[size_t(nextCorner[corner])])].position;
    entry.edge = run.vertices[size_t(corners[size_t(lastCorner[corner])])].position - entry.a;
    entry.candidate = none;
    scratch.faces.push_back(entry);
    return int(scratch.faces.size() - 1);
}

/// The face pair of the edge u-w as the neighbour's face list gives it: its first two faces that hold u.
void facePairFromNeighbour(const Simplifier::Run& run, int vertex, int w, CostScratch& scratch, FacePair& pair)
{
    pair.count = 0;
    for (int f : run.vertices[size_t(w)].adjacentFaces) {
        const int corner = cornerOf(run.faces[size_t(f)], vertex);
        if (corner == none)
            continue;
        pair.entries[pair.count] = addFace(run, scratch, f, corner);
        if (++pair.count == 2)
            break;
    }
}

/// The face pairs of a plain vertex from its own faces. An edge of two faces then has the pair that its neighbour's
/// face list gives, perhaps in the other order, which neither the cosine nor the slacks tell apart; an edge of more
/// faces takes the neighbour's first two. False when the vertex is not plain.
bool facePairsFromOwnFaces(const Simplifier::Run& run, int vertex, CostScratch& scratch)
{
    const msVertex& u = run.vertices[size_t(vertex)];
    for (size_t s = 0; s < u.adjacentFaces.size(); ++s) {
        const int f = u.adjacentFaces[s];
        const auto& corners = run.faces[size_t(f)].corners;
        const int corner = cornerOf(run.faces[size_t(f)], vertex);
        if (corner == none)
            return false;
        const int a = corners[size_t(nextCorner[corner])], b = corners[size_t(lastCorner[corner])];
        if (a == vertex || b == vertex || a == b)
            return false;
        const int entry = addFace(run, scratch, f, corner);
        for (int w : {a, b}) {
            const int slot = slotOf(u, scratch, w);
            if (slot == none)
                return false;
            FacePair& pair = scratch.pairs[size_t(slot)];
            if (pair.count < 2)
                pair.entries[pair.count] = entry;
            ++pair.count;
        }
    }
    for (size_t i = 0; i < u.neighbors.size(); ++i)
        if (scratch.pairs[i].count > 2)
            facePairFromNeighbour(run, vertex, u.neighbors[i], scratch, scratch.pairs[i]);
    return true;
}

/// The face pairs at every edge of the vertex, in the order of its neighbours: the first two faces of each neighbour's
/// face list that hold u.
void scanVertex(const Simplifier::Run& run, int vertex, CostScratch& scratch)
{
    const msVertex& u = run.vertices[size_t(vertex)];
    const size_t degree = u.neighbors.size();
    if (scratch.neighbourSlot.size() < run.vertices.size())
        scratch.neighbourSlot.resize(run.vertices.size(), none);
    for (size_t i = 0; i < degree; ++i)
        scratch.neighbourSlot[size_t(u.neighbors[i])] = int(i);
    scratch.adjacent.resize((degree + 63) / 64);
    scratch.pairs.assign(degree, FacePair{{none, none}, 0});
    scratch.faces.clear();
    scratch.plain = !contains(u.neighbors, vertex) && facePairsFromOwnFaces(run, vertex, scratch);
    if (scratch.plain)
        return;
    scratch.faces.clear();
    for (size_t i = 0; i < degree; ++i)
        facePairFromNeighbour(run, vertex, u.neighbors[i], scratch, scratch.pairs[i]);
}

/// Marks which of u's neighbours have the candidate among their neighbours. The relation is symmetric, so for a
/// plain vertex the candidate's own list tells it.
void markCandidateNeighbours(const Simplifier::Run& run, const msVertex& u, CostScratch& scratch, int candidate)
{
    std::fill(scratch.adjacent.begin(), scratch.adjacent.end(), 0);
    auto mark = [&](int slot) { scratch.adjacent[size_t(slot) / 64] |= uint64_t(1) << (slot % 64); };
    if (scratch.plain) {
        for (int x : run.vertices[size_t(candidate)].neighbors)
            if (const int slot = slotOf(u, scratch, x); slot != none)
                mark(slot);
        return;
    }
    for (size_t i = 0; i < u.neighbors.size(); ++i)
        if (contains(run.vertices[size_t(u.neighbors[i])].neighbors, candidate))
            mark(int(i));
}

/// e to the valence: looked up for the common ones, the same values as computed.
float valenceExp(int k)
{
    static const std::array<float, 64> table = [] {
        std::array<float, 64> values{};
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = std::exp(float(i));
        return values;
    }();
    return k >= 0 && size_t(k) < table.size() ? table[size_t(k)] : std::exp(float(k));
}

/// The valence that a collapse onto v weighs: its neighbours, or along a border twice its inner neighbours and once
/// its border ones.
int collapseValence(const Simplifier::Run& run, const msVertex& v)
{
    if (!(v.deleted & borderBit))
        return int(v.neighbors.size());
    int k = 0;
    for (int w : v.neighbors)
        k += (run.vertices[size_t(w)].deleted & borderBit) ? 1 : 2;
    return k;
}

float collapseCost(float expK, float l, float curvatureOffset, float d)
{
    return expK * ((1 - l) * (1 - l) + curvatureOffset) * d * d;
}

/// The cost of collapsing u onto its neighbour `slot`, l being the smallest cosine between the normals of the two
/// faces at each edge u-w once u lies on the candidate, over the edges whose w is not a neighbour of the candidate.
/// None when a face would have no area, when no edge tells anything (a border vertex is told enough by an open
/// edge), or as soon as the cost cannot beat `best`: it only grows as l falls, in rounded arithmetic too.
std::optional<float> candidateCost(const Simplifier::Run& run, const msVertex& u, CostScratch& scratch,
                                   const Candidate& weighed, float epsilon, float curvatureOffset, const Best& best)
{
    const int candidate = u.neighbors[size_t(weighed.slot)];
    const float expK = weighed.expK, d = weighed.d;
    const cv::Point3f& v = run.vertices[size_t(candidate)].position;
    markCandidateNeighbours(run, u, scratch, candidate);
    const bool uBorder = u.deleted & borderBit;
    float l = 1;
    bool informed = false;
    for (size_t wi = 0; wi < u.neighbors.size(); ++wi) {
        if (u.neighbors[wi] == candidate || (scratch.adjacent[wi / 64] >> (wi % 64) & 1))
            continue;
        const FacePair& pair = scratch.pairs[wi];
        if (pair.count < 2) {
            if (uBorder)
                informed = true;
            continue;
        }
        FaceAtU* faces[2] = {&scratch.faces[size_t(pair.entries[0])], &scratch.faces[size_t(pair.entries[1])]};
        for (FaceAtU* face : faces)
            if (face->candidate != candidate) {
                const cv::Point3f normal = face->edge.cross(v - face->a);
                face->length = vectorLength(normal);
                if (double(epsilon) > face->length)
                    return std::nullopt;
                face->unit = normal * float(1 / face->length);
                face->candidate = candidate;
            }
        const float cosine = faces[0]->unit.dot(faces[1]->unit);
        if (cosine < l) {
            l = cosine;
            if (!best.beatenBy(collapseCost(expK, l, curvatureOffset, d), weighed.slot))
                return std::nullopt;
        }
        informed = true;
    }
    if (!informed)
        return std::nullopt;
    return collapseCost(expK, l, curvatureOffset, d);
}

/// How far the two faces at the collapsed edge are from slivers: per face, the detour through u over the length of
/// its opposite side, less one.
std::array<float, 2> sliverSlacks(const Simplifier::Run& run, const msVertex& u, const CostScratch& scratch,
                                  const FacePair& pair)
{
    std::array<float, 2> slacks;
    for (int k = 0; k < 2; ++k) {
        const FaceAtU& entry = scratch.faces[size_t(pair.entries[k])];
        const msTriangle& face = run.faces[size_t(entry.face)];
        const cv::Point3f& p = run.vertices[size_t(face.corners[size_t(nextCorner[entry.corner])])].position;
        const cv::Point3f& q = run.vertices[size_t(face.corners[size_t(lastCorner[entry.corner])])].position;
        const double slack = (double(pointDistance(u.position, p)) + double(pointDistance(u.position, q))) /
                                 double(pointDistance(p, q)) -
                             1;
        slacks[size_t(k)] = float(slack);
    }
    return slacks;
}

} // namespace

Simplifier::Simplifier(bool skipSliverFactor, float sliverThreshold, int maxThreads)
    : skipSliverFactor(skipSliverFactor), sliverThreshold(sliverThreshold), maxThreads(maxThreads)
{}

void Simplifier::msComputeEdgeCostAtVertex(Run& run, int vertex, float curvatureOffset) const
{
    msVertex& u = run.vertices[size_t(vertex)];
    if (u.neighbors.empty()) {
        u.cost = isolatedCost;
        u.collapseTarget = none;
        return;
    }
    if (std::isnan(u.weight)) {
        u.cost = 0;
        u.collapseTarget = none;
        return;
    }
    CostScratch& scratch = t_costScratch;
    scanVertex(run, vertex, scratch);
    const bool uBorder = u.deleted & borderBit;
    // The cost at l = 1 is the least a candidate can cost. Weighed from the least, most candidates cannot beat the
    // best found and need no look at their faces; ties go to the earlier neighbour, as in list order.
    auto& candidates = scratch.candidates;
    candidates.clear();
    for (size_t ci = 0; ci < u.neighbors.size(); ++ci) {
        const msVertex& v = run.vertices[size_t(u.neighbors[ci])];
        const bool vBorder = v.deleted & borderBit;
        if ((uBorder && !vBorder) || v.onUvSeam != u.onUvSeam)
            continue;
        const float expK = valenceExp(collapseValence(run, v));
        const float d = pointDistance(u.position, v.position);
        const float least = collapseCost(expK, 1, curvatureOffset, d);
        if (least < noCandidateCost)
            candidates.push_back({least, expK, d, int(ci)});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.least < b.least || (a.least == b.least && a.slot < b.slot);
    });
    Best best{noCandidateCost, none};
    for (const Candidate& candidate : candidates) {
        if (!best.beatenBy(candidate.least, candidate.slot))
            break;
        const std::optional<float> c = candidateCost(run, u, scratch, candidate, epsilon, curvatureOffset, best);
        if (c && best.beatenBy(*c, candidate.slot))
            best = {*c, candidate.slot};
    }
    const int target = best.slot == none ? none : u.neighbors[size_t(best.slot)];
    const size_t targetSlot = best.slot == none ? 0 : size_t(best.slot);
    float cost = u.weight * best.cost;
    const FacePair& pair = scratch.pairs[targetSlot];
    if (!skipSliverFactor && target != none && pair.count >= 2) {
        const std::array<float, 2> slacks = sliverSlacks(run, u, scratch, pair);
        const float smaller = std::min(slacks[0], slacks[1]);
        if (smaller < sliverThreshold)
            cost *= std::max(std::max(slacks[0], slacks[1]), epsilon);
    }
    u.cost = cost;
    u.collapseTarget = target;
}

void Simplifier::msCollapse(Run& run, int u, int v) const
{
    if (v == none)
        return;
    msVertex& vu = run.vertices[size_t(u)];
    msVertex& vv = run.vertices[size_t(v)];
    vv.weight = (vu.weight + vv.weight) / 2;
    for (int w : vu.neighbors)
        run.markPending(w);
    for (size_t i = 0; i < vu.adjacentFaces.size();) {
        const int f = vu.adjacentFaces[i];
        if (faceHas(run.faces[size_t(f)], v)) {
            run.msDeleteFace(f);
            run.faces[size_t(f)].corners[0] = none;
        } else {
            ++i;
        }
    }
    for (int f : vu.adjacentFaces)
        run.msReplaceFaceVertex(f, u, v);
    for (int w : vu.neighbors)
        removeFirst(run.vertices[size_t(w)].neighbors, u);
    vu.neighbors.clear();
    vu.deleted |= removedBit;
    vu.cost = removedCost;
    run.MaybeSinkDown(vu.heapPosition);
}

namespace {

void markSeams(Simplifier::Run& run, const std::vector<std::vector<size_t>>& faces,
               const std::vector<std::vector<cv::Point2d>>& uvMapping)
{
    CHECK(uvMapping.size() == faces.size());
    std::vector<std::vector<cv::Point2d>> distinct(run.vertices.size());
    for (size_t f = 0; f < faces.size(); ++f)
        for (size_t c = 0; c < faces[f].size() && c < uvMapping[f].size(); ++c) {
            auto& list = distinct[faces[f][c]];
            const cv::Point2d& uv = uvMapping[f][c];
            if (std::none_of(list.begin(), list.end(),
                             [&](const cv::Point2d& p) { return p.x == uv.x && p.y == uv.y; }))
                list.push_back(uv);
        }
    for (size_t i = 0; i < distinct.size(); ++i)
        run.vertices[i].onUvSeam = distinct[i].size() >= 2;
}

void buildConnectivity(Simplifier::Run& run, const std::vector<std::vector<size_t>>& faces)
{
    run.faces.resize(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        for (size_t c = 0; c < 3; ++c)
            run.faces[f].corners[c] = int(faces[f][c]);
        run.msComputeNormal(run.faces[f]);
    }
    // Each list in one block from the start, with room for a few more as collapses grow the valences.
    std::vector<size_t> uses(run.vertices.size(), 0);
    for (const auto& face : run.faces)
        for (int c : face.corners)
            ++uses[size_t(c)];
    for (size_t i = 0; i < run.vertices.size(); ++i) {
        run.vertices[i].adjacentFaces.reserve(uses[i] + 4);
        run.vertices[i].neighbors.reserve(uses[i] + 4);
    }
    for (size_t f = 0; f < faces.size(); ++f) {
        const auto& corners = run.faces[f].corners;
        for (size_t c = 0; c < 3; ++c)
            run.vertices[size_t(corners[c])].adjacentFaces.push_back(int(f));
        for (size_t c = 0; c < 3; ++c)
            run.vertices[size_t(corners[c])].neighbors.push_back(corners[(c + 1) % 3]);
    }
    for (auto& vertex : run.vertices) {
        auto& list = vertex.neighbors;
        for (size_t j = 0; j < list.size(); ++j)
            for (size_t k = j + 1; k < list.size();) {
                if (list[k] == list[j]) {
                    list[k] = list.back();
                    list.pop_back();
                } else {
                    ++k;
                }
            }
    }
    // An edge walked in one direction only lies on a border.
    for (size_t u = 0; u < run.vertices.size(); ++u) {
        for (size_t i = 0; i < run.vertices[u].neighbors.size(); ++i) {
            const int w = run.vertices[u].neighbors[i];
            auto& other = run.vertices[size_t(w)];
            if (!contains(other.neighbors, int(u))) {
                run.vertices[u].deleted |= borderBit;
                other.deleted |= borderBit;
                other.neighbors.push_back(int(u));
            }
        }
    }
}

void writeLevel(Simplifier::Run& run, size_t facesCount, std::vector<cv::Point3f>& outVertices,
                std::vector<std::vector<size_t>>& outFaces, std::vector<cv::Point3f>* outNormals,
                std::vector<size_t>* originalIndices)
{
    outVertices.reserve(facesCount / 2 + 128);
    if (outNormals)
        outNormals->reserve(facesCount / 2 + 128);
    int written = 0;
    for (auto& vertex : run.vertices) {
        if (vertex.deleted & removedBit)
            continue;
        outVertices.push_back(vertex.position);
        vertex.newIndex = written++;
        if (originalIndices)
            originalIndices->push_back(size_t(vertex.index));
        if (outNormals) {
            cv::Point3f sum(0, 0, 0);
            for (int f : vertex.adjacentFaces)
                sum += run.faces[size_t(f)].normal;
            outNormals->push_back(sum * float(1 / vectorLength(sum)));
        }
    }
    outFaces.reserve(facesCount);
    for (const auto& face : run.faces)
        if (face.corners[0] != none)
            outFaces.push_back({size_t(run.vertices[size_t(face.corners[0])].newIndex),
                                size_t(run.vertices[size_t(face.corners[1])].newIndex),
                                size_t(run.vertices[size_t(face.corners[2])].newIndex)});
}

/// The run's vertices in input order, each its own heap entry, with the seams marked and the connectivity built.
void startRun(Simplifier::Run& run, const std::vector<cv::Point3f>& vertices, const std::vector<float>& weights,
              const std::vector<std::vector<size_t>>& faces, const std::vector<std::vector<cv::Point2d>>* uvMapping)
{
    const size_t n = vertices.size();
    run.vertices.resize(n);
    run.heap.resize(n);
    for (size_t i = 0; i < n; ++i) {
        msVertex& vertex = run.vertices[i];
        vertex.position = vertices[i];
        vertex.index = int(i);
        vertex.heapPosition = int(i);
        vertex.weight = weights[i];
        run.heap[i] = int(i);
    }
    if (uvMapping)
        markSeams(run, faces, *uvMapping);
    buildConnectivity(run, faces);
}

/// The costs of the pending vertices again, each moved to its place in the heap.
void updatePendingCosts(const Simplifier& simplifier, Simplifier::Run& run, float costParameter)
{
    runCostLoop(EdgeCostBody(simplifier, run, &run.pending, costParameter), int(run.pending.size()),
                simplifier.maxThreads);
    for (int vertex : run.pending) {
        run.pendingBits[size_t(vertex)] = 0;
        const int position = run.vertices[size_t(vertex)].heapPosition;
        if (position != 0 && run.costAt((position - 1) / 2) > run.costAt(position))
            run.MaybeFloatUp(position);
        else
            run.MaybeSinkDown(position);
    }
    run.pending.clear();
}

/// Raises the cost of the heap's top, whose collapse is forbidden, until another vertex comes to the top. False when
/// the level must stop: every top was forbidden, or the cost cannot be raised past the others.
bool raiseForbiddenTop(const Simplifier& simplifier, Simplifier::Run& run, int top, size_t forbiddenTops,
                       size_t facesCount)
{
    msVertex& vertex = run.vertices[size_t(top)];
    // A cost that is not finite (or the no-candidate cost) cannot be raised past the others.
    if (forbiddenTops >= facesCount || !(vertex.cost < noCandidateCost))
        return false;
    for (int raise = 0; run.heap[0] == top; ++raise) {
        if (raise == maxRaises || !std::isfinite(vertex.cost))
            return false;
        vertex.cost = vertex.cost * simplifier.forbiddenCostFactor + simplifier.epsilon;
        run.MaybeSinkDown(0);
    }
    return true;
}

/// Collapses the cheapest vertices until the rule's face count (or cost) is reached; returns the faces left.
size_t simplifyLevel(const Simplifier& simplifier, Simplifier::Run& run, const vendrill::SimplificationRule& rule,
                     size_t facesCount)
{
    const size_t n = run.vertices.size();
    runCostLoop(EdgeCostBody(simplifier, run, nullptr, rule.costParameter), int(n), simplifier.maxThreads);
    for (int position = 1; position < int(n); ++position)
        run.MaybeFloatUp(position);

    throw_if_cancelled();
    const size_t pendingLimit = facesCount / 100;
    run.pending.clear();
    run.pending.reserve(size_t(float(pendingLimit) * 1.1f));
    std::fill(run.pendingBits.begin(), run.pendingBits.end(), 0);
    size_t forbiddenTops = 0;
    while (facesCount > rule.minCount && n > 0) {
        int top = run.heap[0];
        if (facesCount <= rule.maxCount && !(run.vertices[size_t(top)].cost < rule.costThreshold))
            break;
        if (run.pendingBits[size_t(top)] || run.pending.size() > pendingLimit) {
            updatePendingCosts(simplifier, run, rule.costParameter);
            top = run.heap[0];
        }
        int common = 0;
        if (run.CollapseForbidden(top, common)) {
            if (!raiseForbiddenTop(simplifier, run, top, forbiddenTops, facesCount)) {
                LOG(ERROR) << "Simplification stopped!";
                break;
            }
            ++forbiddenTops;
            continue;
        }
        simplifier.msCollapse(run, top, run.vertices[size_t(top)].collapseTarget);
        facesCount -= std::min(facesCount, size_t(common));
        forbiddenTops = 0;
    }
    return facesCount;
}

} // namespace

void Simplifier::vmSimplifyMesh(const std::vector<cv::Point3f>& vertices, std::vector<float> verticesWeights,
                                const std::vector<std::vector<size_t>>& faces,
                                const std::vector<vendrill::SimplificationRule>& rules,
                                std::vector<std::vector<cv::Point3f>>& outVertices,
                                std::vector<std::vector<std::vector<size_t>>>& outFaces,
                                std::vector<std::vector<cv::Point3f>>* outNormals,
                                std::vector<std::vector<size_t>>* originalVerticesIndices,
                                const std::vector<std::vector<cv::Point2d>>* uvMapping) const
{
    throw_if_cancelled();
    LOG(INFO) << "Simplification...";
    CHECK(verticesWeights.size() == vertices.size());
    Run run;
    startRun(run, vertices, verticesWeights, faces, uvMapping);

    throw_if_cancelled();
    auto resetLevels = [&](auto* list) {
        if (list) {
            list->clear();
            list->resize(rules.size());
        }
    };
    resetLevels(&outFaces);
    resetLevels(&outVertices);
    resetLevels(outNormals);
    resetLevels(originalVerticesIndices);
    throw_if_cancelled();

    run.pendingBits.assign(vertices.size(), 0);
    size_t facesCount = faces.size();
    for (size_t r = 0; r < rules.size(); ++r) {
        throw_if_cancelled();
        facesCount = simplifyLevel(*this, run, rules[r], facesCount);
        throw_if_cancelled();
        writeLevel(run, facesCount, outVertices[r], outFaces[r], outNormals ? &(*outNormals)[r] : nullptr,
                   originalVerticesIndices ? &(*originalVerticesIndices)[r] : nullptr);
    }
    LOG(INFO) << "done.";
    throw_if_cancelled();
}
