/*
 * Groups a mesh's faces into clusters and fills its blendshapes from files. Clustering starts with
 * one cluster per face and a queue of neighbouring pairs ordered by centre distance; each merge
 * empties one cluster and queues new distances for the other, and outdated entries are dropped
 * when popped. Cluster indices stay fixed until the survivors are numbered at the end. Blendshapes
 * are read as offsets and stored as absolute positions, so the vertices have to be in place first.
 */
#include "core/Mesh.h"

#include "base/Check.h"
#include "core/MeshMeasures.h"
#include "io/BlendshapeFiles.h"
#include "rgbd_utils/taskmgr.h"

#include <cmath>
#include <functional>
#include <queue>

namespace vendrill {
namespace {

// An empty `faces` list marks a cluster that was merged away; its slot stays, so indices held in
// the queue and in neighbour lists keep their meaning.
struct FaceCluster {
    std::vector<size_t> neighbors;
    std::vector<size_t> faces;
    cv::Point3f center;
};

using MergeEntry = std::pair<float, std::pair<size_t, size_t>>;

// The same two points give the same result in either order, which lets facesClusterization compare
// a queued distance with a new one by ==.
float distance(const cv::Point3f& a, const cv::Point3f& b)
{
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return static_cast<float>(std::sqrt(dz * dz + (dy * dy + dx * dx)));
}

/// Removes one entry equal to `value` by moving the last entry into its place.
bool removeSwapping(std::vector<size_t>& list, size_t value)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == value) {
            list[i] = list.back();
            list.pop_back();
            return true;
        }
    return false;
}

bool contains(const std::vector<size_t>& list, size_t value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

using MergeQueue = std::priority_queue<MergeEntry, std::vector<MergeEntry>, std::greater<MergeEntry>>;

/// Merges cluster `d` into cluster `f`, neighbours of each other: the centre goes halfway, `f` takes `d`'s faces and
/// neighbours, and the merged cluster's distances to its neighbours join the queue.
void mergeInto(std::vector<FaceCluster>& clusters, size_t f, size_t d, MergeQueue& queue)
{
    FaceCluster &first = clusters[f], &second = clusters[d];
    // The halfway point ignores how many faces each side has: centres at 0 and 1 give 0.5, and a
    // later merge with one at 2 gives 1.25, not the mean 1.
    first.center = cv::Point3f((first.center.x + second.center.x) * 0.5f, (first.center.y + second.center.y) * 0.5f,
                               (first.center.z + second.center.z) * 0.5f);
    first.faces.insert(first.faces.end(), second.faces.begin(), second.faces.end());
    second.faces.clear();
    removeSwapping(first.neighbors, d);
    removeSwapping(second.neighbors, f);
    for (size_t M : second.neighbors) {
        // A neighbour of both clusters may keep `d` in its own list; distances queued to `d` later
        // are dropped because its faces are gone.
        if (contains(first.neighbors, M))
            continue;
        first.neighbors.push_back(M);
        std::vector<size_t>& theirs = clusters[M].neighbors;
        // An `f` already listed goes first, or renaming `d` would leave it there twice.
        removeSwapping(theirs, f);
        for (size_t& entry : theirs)
            if (entry == d)
                entry = f;
    }
    second.neighbors.clear();
    for (size_t N : first.neighbors)
        queue.push({distance(first.center, clusters[N].center), {f, N}});
}

/// The label of each face: its cluster's place among the clusters left.
std::vector<size_t> clusterLabels(const std::vector<FaceCluster>& clusters, size_t facesCount)
{
    std::vector<size_t> labels(facesCount, noIndex);
    size_t label = 0;
    for (const FaceCluster& cluster : clusters) {
        // Skipping emptied clusters closes the gaps: if clusters 0 and 2 of three are left, their
        // faces get labels 0 and 1.
        if (cluster.faces.empty())
            continue;
        for (size_t face : cluster.faces)
            labels[face] = label;
        ++label;
    }
    return labels;
}

} // namespace

void Mesh::facesClusterization(std::vector<size_t>& labels, size_t target)
{
    throw_if_cancelled();
    LOG(INFO) << "Clusterization mesh...";
    // Only the lengths are compared, so a caller that edits faces without changing their number
    // has to refresh the adjacency itself.
    if (neighboringFaces.size() != faces.size())
        findEdgesFast(true);
    std::vector<cv::Point3f> centres;
    computeFaceCenters(*this, centres);
    std::vector<FaceCluster> clusters(faces.size());
    for (size_t i = 0; i < faces.size(); ++i)
        clusters[i] = {neighboringFaces[i], {i}, centres[i]};

    // The nearest pair of neighbouring clusters merges first. An entry whose clusters have merged since, or whose
    // distance is no longer theirs, is stale.
    MergeQueue queue;
    for (size_t i = 0; i < faces.size(); ++i)
        for (size_t n : neighboringFaces[i]) {
            CHECK_LT(n, faces.size());
            // A pair listed from both sides is queued once, smaller index first.
            if (i < n)
                queue.push({distance(centres[i], centres[n]), {i, n}});
        }
    std::int32_t count = static_cast<std::int32_t>(faces.size());
    // The target can stay out of reach: only neighbours merge, so two separate pieces end as two
    // clusters even for a target of 1.
    while (target < static_cast<std::uint64_t>(static_cast<std::int64_t>(count))) {
        if (queue.empty())
            break;
        const auto [e, pair] = queue.top();
        queue.pop();
        const auto [f, d] = pair;
        if (f == d) {
            LOG(WARNING) << f;
            continue;
        }
        if (clusters[f].faces.empty() || clusters[d].faces.empty())
            continue;
        if (!(e == distance(clusters[f].center, clusters[d].center)))
            continue;
        mergeInto(clusters, f, d, queue);
        --count;
    }
    labels = clusterLabels(clusters, faces.size());
    LOG(INFO) << "done.";
    throw_if_cancelled();
}

void Mesh::loadBlendshapes(std::string folder, std::vector<std::string>* names)
{
    const size_t numVertices = vertices.size();
    std::vector<std::vector<cv::Point3f>> deltaVertices;
    std::vector<std::string> localNames;
    std::vector<std::string>* blendshapeNamesPtr = names ? names : &localNames;
    if (names && !names->empty()) {
        const bool binLoadedSuccesfully = loadBinBlendshapes(folder, numVertices, *names, deltaVertices);
        CHECK(binLoadedSuccesfully) << "could not load binary blendshapes!";
    } else {
        loadBin2BlendshapesInFolder(folder, numVertices, *blendshapeNamesPtr, deltaVertices);
    }
    CHECK_GT(numVertices, 0u);
    CHECK_EQ(deltaVertices.size(), blendshapeNamesPtr->size());
    // Built apart and swapped in, so that a repeated name or a short file leaves the old set.
    std::map<std::string, std::vector<cv::Point3f>> shapes;
    for (size_t blendshapeIndex = 0; blendshapeIndex < blendshapeNamesPtr->size(); ++blendshapeIndex) {
        CHECK_EQ(deltaVertices[blendshapeIndex].size(), numVertices);
        // A repeated name returns the same entry and leaves fewer shapes than names: a, b, a makes
        // 2 against 3, which the count check after the loop stops.
        std::vector<cv::Point3f>& shape = shapes[(*blendshapeNamesPtr)[blendshapeIndex]];
        for (size_t i = 0; i < numVertices; ++i)
            shape.push_back(vertices[i] + deltaVertices[blendshapeIndex][i]);
    }
    CHECK_EQ(shapes.size(), blendshapeNamesPtr->size()) << "blendshape names must be distinct";
    blendshapes = std::move(shapes);
}

} // namespace vendrill
