/*
 * Gives mesh vertices bone weights taken from the nearest spot on a template. The closest template
 * faces are found and checked first; then the bone weights of the three face corners are
 * interpolated, merged per bone and cut to the four strongest. A final factor fades the weights
 * with the distance from the template. The quaternion product at the end is independent of this.
 */
#include "texture_tools/SkeletonTransfer.h"

#include "base/Check.h"
#include "core/ClosestPointFinder.h"
#include "core/Mesh.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

// The fade still stops at the caller's `minWeightScale`, so weights reach zero here only if that
// is zero or less.
constexpr float fadeEnd = 0.03f;    // no weight from this distance
constexpr float fadeWidth = 0.027f; // full weights up to fadeEnd - fadeWidth
constexpr int slots = 4;

struct Closest {
    cv::Point3f point;
    size_t face;
};

/// Corner weights of p in the triangle; equal shares for a degenerate one.
cv::Vec3f cornerWeights(const cv::Point3f& a, const cv::Point3f& b, const cv::Point3f& c, const cv::Point3f& p)
{
    // Expresses p as a + u * e1 + v * e2 through the 2x2 normal equations. A point off the plane
    // is treated as its projection, and the three weights sum to 1.
    const cv::Point3f e1 = b - a, e2 = c - a, d = p - a;
    const cv::Mat g = (cv::Mat_<float>(2, 2) << e1.dot(e1), e1.dot(e2), e1.dot(e2), e2.dot(e2));
    const cv::Mat r = (cv::Mat_<float>(2, 1) << e1.dot(d), e2.dot(d));
    cv::Mat x;
    // The solver reports failure for a singular matrix, which edges that are parallel or of zero
    // length produce.
    if (!cv::solve(g, r, x, cv::DECOMP_LU)) {
        LOG(ERROR) << "Wrong system: " << g << " " << r;
        return {1.f / 3, 1.f / 3, 1.f / 3};
    }
    return {1.f - x.at<float>(0) - x.at<float>(1), x.at<float>(0), x.at<float>(1)};
}

} // namespace

void transferSkeleton(const ClosestPointFinder& finder, const std::vector<cv::Point3f>& templateVertices,
                      const std::vector<std::vector<size_t>>& templateFaces,
                      const std::vector<cv::Vec<float, 4>>& templateVerticesBonesWeights,
                      const std::vector<cv::Vec<int, 4>>& templateVerticesBonesIndices, const vendrill::Mesh& mesh,
                      std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                      std::vector<cv::Vec<int, 4>>& verticesBonesIndices, float minWeightScale)
{
    CHECK_EQ(templateVerticesBonesWeights.size(), templateVertices.size()) << "one bone-weight record per vertex";
    CHECK_EQ(templateVerticesBonesIndices.size(), templateVertices.size()) << "one bone-index record per vertex";
    std::vector<Closest> closest(mesh.vertices.size());
    for (size_t v = 0; v < mesh.vertices.size(); ++v) {
        size_t faceIndex = templateFaces.size();
        closest[v].point = finder.getClosestPoint(mesh.vertices[v], &faceIndex);
        CHECK_LT(faceIndex, templateFaces.size()) << "vertex " << v << " finds no template face";
        CHECK(templateFaces[faceIndex].size() == 3);
        for (size_t corner : templateFaces[faceIndex])
            CHECK_LT(corner, templateVertices.size());
        closest[v].face = faceIndex;
    }

    verticesBonesWeights.assign(mesh.vertices.size(), cv::Vec<float, 4>::all(0));
    verticesBonesIndices.assign(mesh.vertices.size(), cv::Vec<int, 4>::all(0));
    for (size_t v = 0; v < mesh.vertices.size(); ++v) {
        const cv::Point3f& p = closest[v].point;
        const std::vector<size_t>& face = templateFaces[closest[v].face];
        const cv::Vec3f corners =
            cornerWeights(templateVertices[face[0]], templateVertices[face[1]], templateVertices[face[2]], p);
        std::map<uint64_t, float> accumulated;
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < slots; ++k) {
                const float w = templateVerticesBonesWeights[face[size_t(i)]][k];
                // Sums a bone over the corners: with corner weights 0.5, 0.3 and 0.2 and bone
                // weights 1, 0.5 and 0, it gets 0.65.
                if (w > 0.f)
                    accumulated[uint64_t(int64_t(templateVerticesBonesIndices[face[size_t(i)]][k]))] += w * corners[i];
            }
        std::vector<std::pair<float, uint64_t>> bones;
        for (const auto& [bone, weight] : accumulated)
            bones.emplace_back(weight, bone);
        // The map yields bones in key order and the sort is stable, so equal weights keep that
        // order and the result is repeatable.
        std::stable_sort(bones.begin(), bones.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

        const cv::Point3f offset = mesh.vertices[v] - p;
        const float distance =
            float(std::sqrt(double(offset.x) * offset.x + double(offset.y) * offset.y + double(offset.z) * offset.z));
        // Full weight up to a distance of 0.003, half at 0.0165, and from 0.03 on the lower limit
        // `minWeightScale`.
        const float scale = std::min(std::max((fadeEnd - distance) / fadeWidth, minWeightScale), 1.f);
        // Weights are not renormalised after the cut to four, so their sum may drop below the
        // scale. Unused slots keep bone 0 with weight 0.
        for (size_t slot = 0; slot < std::min(bones.size(), size_t(slots)); ++slot) {
            verticesBonesIndices[v][int(slot)] = int(bones[slot].second);
            verticesBonesWeights[v][int(slot)] = bones[slot].first * scale;
        }
    }
}

// Hamilton product with components stored as x, y, z, w. The order matters: (1,0,0,0) times
// (0,1,0,0) gives (0,0,1,0), and swapping them gives (0,0,-1,0). The result is not normalised.
cv::Vec<float, 4> multiplyQuaternions(const cv::Vec<float, 4>& q1, const cv::Vec<float, 4>& q2)
{
    const float x1 = q1[0], y1 = q1[1], z1 = q1[2], w1 = q1[3];
    const float x2 = q2[0], y2 = q2[1], z2 = q2[2], w2 = q2[3];
    return {w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2, w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
            w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2, w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2};
}
