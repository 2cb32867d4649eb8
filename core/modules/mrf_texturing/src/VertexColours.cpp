/*
 * Estimates colours for mesh vertices that have none, from coloured vertices and texture samples
 * that lie near along the surface. The edge samples are appended behind the mesh vertices, so they
 * must be added before the estimation, which looks for them from index meshVertices on. The
 * estimation collects the affected vertices into connected groups, turns each group's edges into a
 * matrix of shortest path lengths and computes the group's colours in parallel from it. An
 * estimate is not a source for another one, since lacksTextureColor stays set on the vertex here.
 */
#include "MeshInpaintingWork.h"
#include "mrf_texturing/MeshInpainting.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <queue>

namespace mesh_inpainting {
namespace {

// Bounds the dense distance matrix of a group: 3000 members take 3000 * 3000 doubles, 72 MB.
constexpr size_t maxGroup = 3000;
// Keeps coincident vertices a positive distance apart, so that the negative powers in the weights
// stay finite: 1e-8 to the power -7 is 1e56, while 0 would give infinity.
constexpr double minEdge = 1e-8;
constexpr double colourRadius = 35;
constexpr double stopChange = 0.5;

// Runs Dijkstra's algorithm once per source in the range. A task writes only the rows of its own
// sources and reads the shared adjacency, so rows need no locking. Edge lengths must not be
// negative.
class ComputeGraphDistanceMatrixLoopBody : public cv::ParallelLoopBody {
public:
    ComputeGraphDistanceMatrixLoopBody(const std::vector<std::vector<std::pair<size_t, double>>>& adjacency,
                                       std::vector<std::vector<double>>& distances)
        : adjacency(adjacency), distances(distances)
    {}
    void operator()(const cv::Range& range) const override
    {
        using Item = std::pair<double, size_t>;
        for (int source = range.start; source < range.end; ++source) {
            auto& row = distances[size_t(source)];
            std::fill(row.begin(), row.end(), infinity);
            std::vector<char> settled(row.size(), 0);
            std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
            row[size_t(source)] = 0;
            heap.emplace(0.0, size_t(source));
            while (!heap.empty()) {
                const auto [d, u] = heap.top();
                heap.pop();
                // A vertex is pushed again whenever its distance shrinks; the shortest entry comes
                // out first and the later, longer ones are dropped here.
                if (settled[u])
                    continue;
                settled[u] = 1;
                for (const auto& [v, w] : adjacency[u])
                    if (!settled[v] && d + w < row[v]) {
                        row[v] = d + w;
                        heap.emplace(d + w, v);
                    }
            }
        }
    }

private:
    const std::vector<std::vector<std::pair<size_t, double>>>& adjacency;
    std::vector<std::vector<double>>& distances;
};

// Estimates the members that lack a colour. Each task writes only its own vertices' colours and
// reads colours only from vertices that already had one, so the result does not depend on how the
// range is split.
class CalculateVerticesColorLoopBody : public cv::ParallelLoopBody {
public:
    CalculateVerticesColorLoopBody(const std::vector<size_t>& members, const std::vector<int>& local,
                                   const std::vector<size_t>& samples,
                                   const std::vector<std::vector<double>>& distances, double p,
                                   std::vector<Vertex>& vertices)
        : members(members), local(local), samples(samples), distances(distances), p(p), vertices(vertices)
    {}

    void operator()(const cv::Range& range) const override
    {
        for (int i = range.start; i < range.end; ++i)
            if (vertices[members[size_t(i)]].lacksTextureColor)
                estimate(size_t(i));
    }

private:
    void estimate(size_t i) const
    {
        struct Source {
            double distance;
            cv::Vec3d colour;
        };
        std::vector<Source> sources;
        const auto& row = distances[i];
        for (size_t j = 0; j < members.size(); ++j) {
            const Vertex& v = vertices[members[j]];
            if (!v.lacksTextureColor && std::isfinite(row[j]))
                sources.push_back({row[j], cv::Vec3d(v.colorBgr)});
        }
        // A sample is not in the matrix: its distance is the straight way to one of its face's
        // corners plus the path from there, the shortest over the corners in this group.
        for (size_t s : samples) {
            double best = infinity;
            for (size_t n : vertices[s].neighbors)
                if (local[n] >= 0)
                    best =
                        std::min(best, cv::norm(vertices[s].position - vertices[n].position) + row[size_t(local[n])]);
            if (std::isfinite(best))
                sources.push_back({best, cv::Vec3d(vertices[s].colorBgr)});
        }
        // Stays black if the vertex has no source at all, because the first round then breaks off
        // at once.
        cv::Vec3d current(0, 0, 0);
        for (int it = 0; it < p; ++it) {
            // The first round takes every source; later ones drop colours far from the estimate,
            // with a radius that widens again. For p = 8 it is 40 in round 1 and 70 in round 7.
            const double radius = it == 0 ? infinity : colourRadius * (1 + it / (p - 1));
            // The exponent rises from -7 towards -3, so near sources dominate at first and farther
            // ones gain weight later. For p = 8 the rounds use -7, -6, -6, -5, -5, -4, -4, -3.
            const double q = std::trunc(4 * it / p - 7);
            cv::Vec3d sum(0, 0, 0);
            double weights = 0;
            for (const Source& source : sources)
                if (cv::norm(source.colour - current) <= radius) {
                    const double w = std::pow(source.distance, q);
                    sum += w * source.colour;
                    weights += w;
                }
            // No source within reach keeps the estimate as it stands.
            if (!(weights > 0))
                break;
            const cv::Vec3d next = sum / weights;
            const double change = std::max(
                {std::abs(next[0] - current[0]), std::abs(next[1] - current[1]), std::abs(next[2] - current[2])});
            current = next;
            // Round 0 starts from an arbitrary black, so its change says nothing about
            // convergence.
            if (it > 0 && change < stopChange)
                break;
        }
        Vertex& v = vertices[members[i]];
        for (int c = 0; c < 3; ++c)
            v.colorBgr[c] = cv::saturate_cast<uchar>(current[c]);
    }

    const std::vector<size_t>& members;
    const std::vector<int>& local;
    const std::vector<size_t>& samples;
    const std::vector<std::vector<double>>& distances;
    double p;
    std::vector<Vertex>& vertices;
};

} // namespace

bool edgeHasKeptNeighbour(const Work& work, size_t f, size_t a, size_t b, size_t* keptFace)
{
    const Vertex &va = work.vertices[a], &vb = work.vertices[b];
    if (va.lacksTextureColor || vb.lacksTextureColor)
        return false;
    // The first other face that also holds b decides. Its index is stored even when it is itself
    // broken, so callers may use keptFace only after a true result.
    for (size_t g : va.faceIndices)
        if (g != f && std::find(vb.faceIndices.begin(), vb.faceIndices.end(), g) != vb.faceIndices.end()) {
            if (keptFace)
                *keptFace = g;
            return isKept(work.faces[g]);
        }
    return false;
}

void addEdgeSamples(Work& work)
{
    for (size_t f = 0; f < work.faces.size(); ++f) {
        if (!isHole(work.faces[f]))
            continue;
        for (const auto& [j, k] : edgeCorners) {
            const size_t a = work.faces[f].vertexIndices[j], b = work.faces[f].vertexIndices[k];
            size_t g = 0;
            if (!edgeHasKeptNeighbour(work, f, a, b, &g))
                continue;
            const auto& kept = work.faces[g];
            int currentA = -1, currentB = -1;
            for (int c = 0; c < 3; ++c) {
                if (kept.vertexIndices[size_t(c)] == a)
                    currentA = c;
                if (kept.vertexIndices[size_t(c)] == b)
                    currentB = c;
            }
            CV_Assert((currentA >= 0) && (currentB >= 0));
            // Runs from near b (t = 1) to near a (t = 20). Position and texture coordinate use the
            // same weights, so each colour belongs to its point on the edge.
            for (int t = 1; t < edgeSteps; ++t) {
                Vertex sample;
                sample.position =
                    (t * work.vertices[a].position + (edgeSteps - t) * work.vertices[b].position) / edgeSteps;
                const cv::Point2d uv =
                    (t * kept.uvs[size_t(currentA)] + (edgeSteps - t) * kept.uvs[size_t(currentB)]) / double(edgeSteps);
                // A coordinate on the far border can round to one past the last pixel: 255.6 in a
                // texture 256 wide gives 256, which is clamped to 255.
                const int x = std::clamp(int(std::nearbyint(uv.x)), 0, work.texture.cols - 1);
                const int y = std::clamp(int(std::nearbyint(uv.y)), 0, work.texture.rows - 1);
                sample.colorBgr = work.texture.at<cv::Vec3b>(y, x);
                sample.lacksTextureColor = false;
                // Linking all three corners lets the sample reach the corner opposite its edge
                // directly, and that is the one that may lack a colour.
                sample.neighbors = {work.faces[f].vertexIndices[0], work.faces[f].vertexIndices[1],
                                    work.faces[f].vertexIndices[2]};
                // The sample's index goes behind the three corners, which must stay at positions 0
                // to 2 because the edge loop and the neighbour list read them there.
                work.faces[f].vertexIndices.push_back(work.vertices.size());
                work.vertices.push_back(std::move(sample));
            }
        }
    }
}

/// Estimates the colour of every mesh vertex that lacks one; returns whether any vertex had to be handled.
bool estimateVertexColours(Work& work, size_t meshVertices)
{
    auto& V = work.vertices;
    std::vector<char> listed(meshVertices, 0);
    std::vector<size_t> list;
    for (size_t i = 0; i < meshVertices; ++i) {
        if (V[i].belowPlane)
            continue;
        // Coloured vertices next to an uncoloured one are listed too: they are the group's colour
        // sources.
        bool handle = V[i].lacksTextureColor;
        for (size_t n : V[i].neighbors)
            handle = handle || (n < meshVertices && V[n].lacksTextureColor && !V[n].belowPlane);
        if (handle) {
            listed[i] = 1;
            list.push_back(i);
        }
    }
    std::vector<char> grouped(meshVertices, 0);
    std::vector<int> local(V.size(), -1);
    for (size_t start : list) {
        if (grouped[start])
            continue;
        std::vector<size_t> members;
        std::deque<size_t> queue{start};
        // A breadth-first walk gathers one connected group. When it is full, the vertices left in
        // the queue stay ungrouped and start later groups.
        while (!queue.empty() && members.size() < maxGroup) {
            const size_t u = queue.front();
            queue.pop_front();
            // Several neighbours can queue the same vertex before it is taken.
            if (grouped[u])
                continue;
            grouped[u] = 1;
            local[u] = int(members.size());
            members.push_back(u);
            for (size_t n : V[u].neighbors)
                if (n < meshVertices && listed[n] && !grouped[n])
                    queue.push_back(n);
        }
        std::vector<size_t> samples;
        for (size_t s = meshVertices; s < V.size(); ++s)
            if (std::any_of(V[s].neighbors.begin(), V[s].neighbors.end(), [&](size_t n) { return local[n] >= 0; }))
                samples.push_back(s);
        const size_t k = members.size();
        std::vector<std::vector<double>> distances(k);
        for (auto& row : distances)
            row.assign(k, infinity);
        for (size_t i = 0; i < k; ++i) {
            distances[i][i] = 0;
            // Only direct edges are entered, in both directions; pairs left at infinity are filled
            // in by the shortest paths.
            for (size_t n : V[members[i]].neighbors)
                if (local[n] >= 0 && size_t(local[n]) != i) {
                    const double d = std::max(cv::norm(V[members[i]].position - V[n].position), minEdge);
                    distances[i][size_t(local[n])] = distances[size_t(local[n])][i] = d;
                }
        }
        computeGraphDistanceMatrix(distances);
        // Sets the number of rounds: 8 up to 1000 members, falling to 6 at 3000.
        const double p = std::min(std::max(9 - 0.001 * double(k), 2.0), 8.0);
        cv::parallel_for_(cv::Range(0, int(k)),
                          CalculateVerticesColorLoopBody(members, local, samples, distances, p, V));
        // The table is shared by all groups, so a stale entry would pass for a member of the next
        // one.
        for (size_t u : members)
            local[u] = -1;
    }
    return !list.empty();
}

} // namespace mesh_inpainting

// Replaces direct edge lengths by shortest path lengths, in place. Only the part below the
// diagonal is read, so the input must be symmetric; infinity means no edge, and unreachable pairs
// keep it.
void computeGraphDistanceMatrix(std::vector<std::vector<double>>& distances)
{
    const size_t n = distances.size();
    // The edges are copied out first, because the parallel loop overwrites the matrix rows.
    std::vector<std::vector<std::pair<size_t, double>>> adjacency(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < i; ++j)
            if (std::isfinite(distances[i][j])) {
                adjacency[i].emplace_back(j, distances[i][j]);
                adjacency[j].emplace_back(i, distances[i][j]);
            }
    cv::parallel_for_(cv::Range(0, int(n)), mesh_inpainting::ComputeGraphDistanceMatrixLoopBody(adjacency, distances));
}
