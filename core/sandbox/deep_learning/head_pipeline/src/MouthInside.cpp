/*
 * Finds the patch of unweighted skin nearest the inner lips and, once a fit has moved the weighted
 * skin, moves that patch and the deepest separate part of the mouth after it. A similarity from
 * the loaded to the fitted weighted skin places these vertices, and a local mean of what the fit
 * did beyond it is added. The result is blended in with distance from the rim. One vertex
 * numbering runs through the loaded mesh, the fit template and the fitted mesh, where the
 * template's vertices come first.
 */
#include "head_pipeline/MouthInside.h"
#include "head_pipeline/MouthShapes.h"

#include "base/Check.h"
#include "deformation_transfer/PointSetAlignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vendrill {

namespace {

constexpr size_t innerLipsFirst = 60, innerLipsLast = 67;
constexpr float pieceReach = 0.01f;

bool isFinite(const cv::Point3f& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

float distance(const cv::Point3f& a, const cv::Point3f& b)
{
    const cv::Point3f d = a - b;
    return std::sqrt(d.dot(d));
}

float nearestDistance(const cv::Point3f& p, const std::vector<cv::Point3f>& points)
{
    // An empty list gives the largest float, so without a rim no vertex counts as near it.
    float nearest = std::numeric_limits<float>::max();
    for (const cv::Point3f& q : points)
        nearest = std::min(nearest, distance(p, q));
    return nearest;
}

/// Union-find over vertex indices.
class Pieces {
public:
    explicit Pieces(size_t count) : parent(count) { std::iota(parent.begin(), parent.end(), size_t{0}); }
    size_t root(size_t v)
    {
        // Each step hangs v on its grandparent, which shortens later look-ups; this is why a
        // look-up changes the object.
        while (parent[v] != v)
            v = parent[v] = parent[parent[v]];
        return v;
    }
    // Joining two vertices of one piece changes nothing. Roots can change with a join, so compare
    // them only after the last one.
    void join(size_t a, size_t b) { parent[root(a)] = root(b); }

private:
    std::vector<size_t> parent;
};

/// The vertices of the part of the mouth that reaches farthest from the rim: the tongue, whose root lies deep in the
/// throat; the teeth stay near the lips.
std::vector<size_t> deepestMouthPart(const std::vector<cv::Point3f>& vertices,
                                     const std::vector<std::vector<size_t>>& faces, const std::vector<cv::Point3f>& rim)
{
    const std::vector<bool> mouth = mouthPartVertices(vertices.size(), faces);
    Pieces pieces(vertices.size());
    // A face lies wholly in one connected component, so its first vertex tells for all of them.
    for (const auto& face : faces)
        if (mouth[face[0]])
            for (size_t k = 1; k < face.size(); ++k)
                pieces.join(face[0], face[k]);
    size_t deepest = vertices.size();
    // Starts below zero so that even a vertex at distance 0 from the rim can be chosen.
    float farthest = -1;
    for (size_t v = 0; v < vertices.size(); ++v)
        if (mouth[v])
            if (const float d = nearestDistance(vertices[v], rim); d > farthest) {
                farthest = d;
                deepest = v;
            }
    std::vector<size_t> part;
    if (deepest == vertices.size())
        return part;
    const size_t root = pieces.root(deepest);
    for (size_t v = 0; v < vertices.size(); ++v)
        if (mouth[v] && pieces.root(v) == root)
            part.push_back(v);
    return part;
}

} // namespace

std::vector<size_t> mouthInsideVertices(const std::vector<cv::Point3f>& fitVertices,
                                        const std::vector<std::vector<size_t>>& fitFaces,
                                        const std::vector<float>& fitWeights,
                                        const std::vector<cv::Point3f>& templateLandmarks)
{
    const size_t n = fitWeights.size();
    CHECK_LE(n, fitVertices.size());
    // Written as "not above zero" so that a NaN weight counts as unweighted too.
    const auto free = [&](size_t v) { return v < n && !(fitWeights[v] > 0); };
    // The pieces of unweighted skin, joined along the faces' edges between two unweighted vertices.
    Pieces pieces(n);
    // Unweighted vertices with an edge to a weighted one. In a triangle with weights 0, 0, 1 the
    // first two vertices are joined and both marked as rim.
    std::vector<bool> rim(n, false);
    for (const auto& face : fitFaces)
        for (size_t k = 0; k < face.size(); ++k) {
            const size_t a = face[k], b = face[(k + 1) % face.size()];
            CHECK(a < n && b < n) << "a fit template face leaves its vertices";
            if (free(a) && free(b))
                pieces.join(a, b);
            else if (free(a) != free(b))
                rim[free(a) ? a : b] = true;
        }
    std::vector<size_t> lips;
    for (size_t i = innerLipsFirst; i <= innerLipsLast && i < templateLandmarks.size(); ++i)
        if (isFinite(templateLandmarks[i]))
            lips.push_back(i);
    if (lips.empty())
        return {};
    size_t piece = n;
    // Starting at the limit makes one comparison do both jobs: a vertex 0.012 from a landmark is
    // ignored, one at 0.008 is taken, and after that only a nearer one replaces it.
    float nearest = pieceReach;
    for (size_t v = 0; v < n; ++v)
        if (free(v))
            for (const size_t i : lips)
                if (const float d = distance(fitVertices[v], templateLandmarks[i]); d < nearest) {
                    nearest = d;
                    piece = pieces.root(v);
                }
    std::vector<size_t> inside;
    if (piece == n)
        return inside;
    // Rim vertices helped to join the piece but are left out here, so that they stay where the fit
    // put them.
    for (size_t v = 0; v < n; ++v)
        if (free(v) && !rim[v] && pieces.root(v) == piece)
            inside.push_back(v);
    return inside;
}

void carryMouthInside(const std::vector<cv::Point3f>& asLoaded, const std::vector<std::vector<size_t>>& faces,
                      const std::vector<std::vector<size_t>>& fitFaces, const std::vector<float>& fitWeights,
                      const std::vector<cv::Point3f>& templateLandmarks, std::vector<cv::Point3f>& fitted)
{
    CHECK_EQ(asLoaded.size(), fitted.size());
    CHECK_LE(fitWeights.size(), fitted.size());
    // The landmarks are compared with the loaded positions, so they must be in the loaded mesh's
    // coordinates, not the fitted ones.
    std::vector<size_t> inside = mouthInsideVertices(asLoaded, fitFaces, fitWeights, templateLandmarks);
    if (inside.empty())
        return;
    std::vector<size_t> skin;
    std::vector<cv::Point3f> from, to;
    // The weighted vertices pair loaded with fitted positions; skin, from, to and later change
    // share the index k.
    for (size_t v = 0; v < fitWeights.size(); ++v)
        if (fitWeights[v] > 0) {
            skin.push_back(v);
            from.push_back(asLoaded[v]);
            to.push_back(fitted[v]);
        }
    double scale = 1;
    PoseRT pose;
    computePoseAndScale(from, to, scale, pose);
    std::vector<cv::Point3f> aligned;
    applyTransform(asLoaded, aligned, static_cast<float>(scale), pose);
    // What the fit did to the skin beyond the similarity.
    std::vector<cv::Point3f> change(skin.size());
    for (size_t k = 0; k < skin.size(); ++k)
        change[k] = fitted[skin[k]] - aligned[skin[k]];
    // The rim the inside meets the lips at: the unweighted vertices beside weighted skin, near the inside.
    std::vector<bool> isInside(fitted.size(), false);
    for (const size_t v : inside)
        isInside[v] = true;
    std::vector<cv::Point3f> rim;
    // A vertex is added once for each face that qualifies it; repeats do not alter a nearest
    // distance. This must come before the deepest part is appended, which is itself chosen by its
    // distance from this rim.
    for (const auto& face : fitFaces)
        for (const size_t v : face)
            if (!(fitWeights[v] > 0) && !isInside[v] &&
                std::any_of(face.begin(), face.end(), [&](size_t u) { return isInside[u]; }))
                rim.push_back(asLoaded[v]);
    for (const size_t v : deepestMouthPart(asLoaded, faces, rim))
        inside.push_back(v);

    const float reach = mouthInsideReach;
    std::vector<cv::Point3f> carried(inside.size());
    std::vector<float> share(inside.size());
    for (size_t i = 0; i < inside.size(); ++i) {
        const cv::Point3f& p = asLoaded[inside[i]];
        // Distances count from the nearest visible skin, so that a vertex deep inside follows the skin around the
        // nearest part of the outside.
        const float nearest = nearestDistance(p, from);
        cv::Point3f moved(0, 0, 0);
        double total = 0;
        for (size_t k = 0; k < from.size(); ++k) {
            // The nearest skin point gets d = 0 and so weight 1 however deep p lies, which keeps
            // total at 1 or more whenever there is weighted skin.
            const float d = distance(p, from[k]) - nearest;
            // Beyond three reaches the weight would be under about 0.011, so those points are
            // skipped.
            if (d < 3 * reach) {
                const double w = std::exp(-0.5 * d * d / (reach * reach));
                moved += change[k] * static_cast<float>(w);
                total += w;
            }
        }
        carried[i] = aligned[inside[i]] + moved * static_cast<float>(1 / total);
        // Eases from 0 at the rim to 1 at mouthRimBlend with no slope at either end: a quarter of
        // the way gives 0.16, halfway 0.5.
        const float t = std::clamp(nearestDistance(p, rim) / mouthRimBlend, 0.f, 1.f);
        share[i] = t * t * (3 - 2 * t);
    }
    for (size_t i = 0; i < inside.size(); ++i) {
        cv::Point3f& p = fitted[inside[i]];
        // A share of 0 keeps the fitted position and 1 replaces it with the carried one, so the
        // patch stays joined to the lips.
        p += (carried[i] - p) * share[i];
    }
}

} // namespace vendrill
