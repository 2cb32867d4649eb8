/*
 * Stitches a matched template mesh into a head scan and gives the result one texture. The head is
 * cut at a small distance from the template, the rim of its far part is chained into contours, and
 * triangles join the template's boundary edges to them. Colours are then baked onto the template
 * and seam, the far faces are appended with their own texture beside the baked one, and loose
 * pieces are dropped. Throughout the merge, template vertices come first and head vertex i has the
 * number N + i, so the steps in mergeAndTransferTexture depend on their order.
 */
#include "fitting/MatchedMeshMerge.h"

#include "base/Check.h"
#include "core/ClosestPointFinder.h"
#include "core/MeshAdjacency.h"
#include "core/TextureSpace.h"
#include "deformation_transfer/VertexNeighborhoods.h"
#include "mesh_utils/TextureCoordinates.h"
#include "mesh_utils/Topology.h"
#include "texture_tools/LipsInfo.h"
#include "texture_tools/TextureTransfer.h"
#include "utils/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace {

using Edge = std::pair<size_t, size_t>;
using UvMapping = std::vector<std::vector<cv::Point2d>>;

// Head surface nearer to the matched mesh than this is replaced by it; the rest is kept as the far
// side. It is in the same length unit as shortestContour.
constexpr float cutThreshold = 0.003f;
constexpr float shortestContour = 0.1f;

ClosestPointFinderParams finderParams()
{
    return {1, std::numeric_limits<float>::max(), 100000, true};
}

double distance(const cv::Point3f& a, const cv::Point3f& b)
{
    return cv::norm(cv::Point3d(a) - cv::Point3d(b));
}

/// Finds, for the far boundary vertices of the head, the texture pixel of the closest template point.
class MatchPoint2PixelBody : public cv::ParallelLoopBody {
public:
    // Keeps references, so the arguments must outlive the parallel loop.
    MatchPoint2PixelBody(const ClosestPointFinder& finder, const vendrill::Mesh& templateMesh,
                         const std::vector<bool>& boundary, const std::vector<cv::Point3f>& headVertices,
                         std::vector<cv::Point2d>& pixels)
        : finder_(finder), templateMesh_(templateMesh), boundary_(boundary), headVertices_(headVertices),
          pixels_(pixels)
    {}
    // Index j writes nothing but pixels_[j], so the ranges need no lock; the shared vector<bool>
    // is just read.
    void operator()(const cv::Range& range) const override
    {
        for (int j = range.start; j < range.end; ++j) {
            if (!boundary_[size_t(j)])
                continue;
            size_t face = templateMesh_.faces.size();
            const cv::Point3f c = finder_.getClosestPoint(headVertices_[size_t(j)], &face);
            // Without a closest point the pixel keeps the (0, 0) that boundaryPixels put there.
            if (!hasNaN(c) && face < templateMesh_.faces.size())
                pixels_[size_t(j)] = point2pixel(templateMesh_, face, c);
        }
    }

private:
    const ClosestPointFinder& finder_;
    const vendrill::Mesh& templateMesh_;
    const std::vector<bool>& boundary_;
    const std::vector<cv::Point3f>& headVertices_;
    std::vector<cv::Point2d>& pixels_;
};

/// Chains of far boundary vertices longer than 10 cm, following the boundary edges.
std::vector<std::vector<size_t>> findContours(const std::vector<cv::Point3f>& vertices, std::vector<bool> flags,
                                              const std::vector<Edge>& edges)
{
    // Walks the directed edges from vertex to vertex. `flags` marks the vertices still free to be
    // visited and is taken by value because the walk uses it up.
    const size_t n = vertices.size();
    std::vector<std::vector<size_t>> successors(n);
    std::vector<bool> hasPredecessor(n, false);
    for (const auto& [u, v] : edges) {
        successors[u].push_back(v);
        hasPredecessor[v] = true;
    }
    std::vector<std::vector<size_t>> contours;
    // Follows the first free successor until there is none. A vertex with several free successors
    // stays flagged and loses the one just taken, so a later chain can leave through another
    // branch. As a step either clears a flag or shortens a successor list, the walk ends. For the
    // loop 0 to 1 to 2 to 0 started at 0, the chain is {0, 1, 2}: vertex 0 is no longer free when
    // the walk returns to it, so it is not repeated.
    const auto grow = [&](size_t u) {
        std::vector<size_t> chain;
        for (;;) {
            std::vector<size_t> next;
            for (size_t s : successors[u])
                if (flags[s])
                    next.push_back(s);
            chain.push_back(u);
            if (next.size() < 2)
                flags[u] = false;
            if (next.empty())
                break;
            successors[u].assign(next.begin() + 1, next.end());
            u = next.front();
        }
        // The edge that closes a loop is not in the chain, so it does not count towards the
        // length.
        float length = 0;
        for (size_t i = 0; i + 1 < chain.size(); ++i)
            length += float(distance(vertices[chain[i]], vertices[chain[i + 1]]));
        if (chain.size() >= 2 && length > shortestContour)
            contours.push_back(std::move(chain));
    };
    // Open chains go first, from the vertex no edge leads to. Starting 0 to 1 to 2 at vertex 1
    // would give {1, 2} and leave 0 alone, too short to keep.
    for (size_t u = 0; u < n; ++u)
        if (flags[u] && !hasPredecessor[u])
            grow(u);
    // What is still flagged lies on loops or on branches left behind, where any vertex can be the
    // start.
    for (size_t u = 0; u < n; ++u)
        if (flags[u])
            grow(u);
    return contours;
}

/// Places two images side by side in a new image of rounded size: `left` at the origin, `right` after it.
cv::Mat atlas(const cv::Mat& left, const cv::Mat& right)
{
    // The rounded size must not be smaller than the sum, or the copies below would not fit.
    const int width = roundTextureSize(left.cols + right.cols);
    const int height = roundTextureSize(std::max(left.rows, right.rows));
    // The result takes the type of `left`; appendFarSide compares the types before it calls. Area
    // covered by neither image stays zero.
    cv::Mat result = cv::Mat::zeros(height, width, left.type());
    right.copyTo(result(cv::Rect(left.cols, 0, right.cols, right.rows)));
    left.copyTo(result(cv::Rect(0, 0, left.cols, left.rows)));
    return result;
}

} // namespace

// An edge is on the boundary when exactly one face owns it; edges shared by three or more faces do
// not count. Edges are returned against the direction of their owner, so a new triangle that
// starts with the edge as returned has the same winding as its neighbour.
void findBoundary(const std::vector<std::vector<size_t>>& faces, size_t verticesCount,
                  std::vector<bool>& boundaryVertices, std::vector<std::pair<size_t, size_t>>& boundaryEdges)
{
    vendrill::EdgeToFaces edgeToFaces;
    vendrill::computeEdgeToFacesMap(faces, edgeToFaces);
    boundaryEdges.clear();
    boundaryVertices.assign(verticesCount, false);
    for (const auto& [key, owners] : edgeToFaces) {
        if (owners.size() != 1)
            continue;
        const auto [a, b] = key;
        CHECK(a < verticesCount && b < verticesCount) << "a face names a vertex that does not exist";
        const std::vector<size_t>& face = faces[owners.front()];
        const size_t corner = size_t(std::find(face.begin(), face.end(), a) - face.begin());
        // For face {0, 1, 2} and key (0, 1), 1 follows 0, so the edge is stored as {1, 0}. For key
        // (0, 2), 1 follows 0 instead, the face runs from 2 to 0, and {0, 2} is stored.
        const bool forward = face[(corner + 1) % face.size()] == b;
        boundaryEdges.push_back(forward ? Edge{b, a} : Edge{a, b});
        boundaryVertices[a] = true;
        boundaryVertices[b] = true;
    }
}

namespace {

/// Each vertex's distance to the reference surface; the largest float where no closest point is found.
std::vector<float> distancesToReference(const vendrill::Mesh& mesh, const vendrill::Mesh& referenceMesh)
{
    const ClosestPointFinder finder(referenceMesh.vertices, referenceMesh.faces, finderParams());
    // A vertex without a closest point keeps the largest float and so falls on the far side of the
    // cut.
    std::vector<float> d(mesh.vertices.size(), std::numeric_limits<float>::max());
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        size_t face = referenceMesh.faces.size();
        const cv::Point3f c = finder.getClosestPoint(mesh.vertices[i], &face);
        if (!hasNaN(c) && face < referenceMesh.faces.size())
            d[i] = pointDistance(mesh.vertices[i], c);
    }
    return d;
}

/// Adds a vertex where each edge crosses the threshold distance; the map gives it for both directions.
std::map<Edge, size_t> cutCrossingEdges(const vendrill::Mesh& mesh, const std::vector<float>& d, float threshold,
                                        std::vector<cv::Point3f>& vertices)
{
    // `vertices` must already hold a copy of the mesh's vertices: new points are appended behind
    // them, and their index is the size before the append.
    vendrill::EdgeToFaces edgeToFaces;
    vendrill::computeEdgeToFacesMap(mesh.faces, edgeToFaces);
    std::map<Edge, size_t> crossing;
    for (const auto& [key, unused] : edgeToFaces) {
        const auto [a, b] = key;
        CHECK(a < vertices.size() && b < vertices.size()) << "a face names a vertex that does not exist";
        // Treats the distance as linear along the edge; t is the weight of a. With d[a] = 0.001,
        // d[b] = 0.005 and a threshold of 0.003, t = -0.002 / -0.004 = 0.5.
        const float t = (threshold - d[b]) / (d[a] - d[b]);
        // Equal distances divide by zero, and the infinity or NaN fails this test, so the edge
        // stays whole. An end exactly at the threshold gives 0 or 1 and adds no vertex either.
        if (t > 0 && t < 1) {
            // One index serves all faces at this edge, which keeps the two sides of the cut joined
            // without a crack.
            crossing[{a, b}] = crossing[{b, a}] = vertices.size();
            vertices.push_back(mesh.vertices[b] * (1 - t) + mesh.vertices[a] * t);
        }
    }
    return crossing;
}

/// Faces and their texture coordinates on one side of the cut.
struct CutSide {
    // References, so a CutSide passed by value still appends to the caller's vectors.
    std::vector<std::vector<size_t>>& faces;
    UvMapping& uv;

    // Both lists grow together, which keeps entry i of uv belonging to face i.
    void add(std::vector<size_t> face, std::vector<cv::Point2d> coords)
    {
        faces.push_back(std::move(face));
        uv.push_back(std::move(coords));
    }
};

/// Puts triangle `i` on its side of the cut, or splits it in three along its two cut edges.
void splitFace(const vendrill::Mesh& mesh, size_t i, const std::vector<cv::Point3f>& vertices,
               const std::map<Edge, size_t>& crossing, const std::vector<float>& d, float threshold, CutSide near,
               CutSide far)
{
    // A plane-like cut crosses two edges of a triangle: it separates one corner from the two ends
    // of the uncut edge. The lone corner becomes one triangle on its side, and the remaining
    // four-sided piece becomes two on the other.
    const std::vector<size_t>& f = mesh.faces[i];
    const std::vector<cv::Point2d>& uv = mesh.parametrization.uvMapping[i];
    const size_t faceSize = f.size();
    CHECK(faceSize == 3);
    CHECK_EQ(uv.size(), 3u);
    std::vector<std::pair<size_t, cv::Point2d>> cuts;
    // The corner where the uncut edge starts. Corners k and k + 1 then lie on the same side. With
    // no cut at all it ends as 2, and any corner would do.
    size_t k = 0;
    for (size_t w = 0; w < 3; ++w) {
        const size_t from = f[w];
        const size_t to = f[(w + 1) % 3];
        const auto found = crossing.find({from, to});
        if (found == crossing.end()) {
            k = w;
            continue;
        }
        const size_t c = found->second;
        // Weight of `from`. If c lies a quarter of the way from `from` to `to`, r = 0.75 and the
        // coordinate is 0.75 of the first plus 0.25 of the second. It is worked out per face,
        // since two faces may give the same edge different texture coordinates.
        float r = static_cast<float>(distance(vertices[c], vertices[to]) / distance(vertices[from], vertices[to]));
        // An edge of zero length gives 0 / 0, which becomes the middle; the clamp takes off
        // rounding beyond the ends.
        r = std::isnan(r) ? 0.5f : std::clamp(r, 0.0f, 1.0f);
        cuts.emplace_back(c, uv[w] * double(r) + uv[(w + 1) % 3] * double(1.0f - r));
    }
    // A distance equal to the threshold counts as far, and so does the largest float.
    const bool kNear = d[f[k]] < threshold;
    CutSide& side = kNear ? near : far;
    CutSide& other = kNear ? far : near;
    // One cut can occur when the threshold passes exactly through a corner. The triangle is then
    // kept whole on the side of corner k.
    if (cuts.size() != 2) {
        if (!cuts.empty())
            LOG(WARNING) << i << " " << faceSize << " " << cuts.size();
        side.add(f, uv);
        return;
    }
    const auto [c0, uv0] = cuts[0];
    const auto [c1, uv1] = cuts[1];
    // The cuts were collected in edge order. Here c0 lies between corners 1 and 2 and c1 between 2
    // and 0, so corner 2 is alone. All three cases list their corners in the winding of the
    // original face.
    if (k == 0) {
        other.add({c0, f[2], c1}, {uv0, uv[2], uv1});
        side.add({f[0], c0, c1}, {uv[0], uv0, uv1});
        side.add({f[0], f[1], c0}, {uv[0], uv[1], uv0});
    } else if (k == 1) {
        // c0 lies between corners 0 and 1 and c1 between 2 and 0, so corner 0 is alone.
        other.add({c1, f[0], c0}, {uv1, uv[0], uv0});
        side.add({c0, f[1], c1}, {uv0, uv[1], uv1});
        side.add({f[1], f[2], c1}, {uv[1], uv[2], uv1});
    } else {
        // c0 lies between corners 0 and 1 and c1 between 1 and 2, so corner 1 is alone.
        other.add({c0, f[1], c1}, {uv0, uv[1], uv1});
        side.add({f[0], c0, c1}, {uv[0], uv0, uv1});
        side.add({f[0], c1, f[2]}, {uv[0], uv1, uv[2]});
    }
}

} // namespace

void cutMatchedMesh(const vendrill::Mesh& mesh, const vendrill::Mesh& referenceMesh, std::vector<cv::Point3f>& vertices,
                    std::vector<std::vector<size_t>>& nearFaces, UvMapping& nearUvMapping,
                    std::vector<std::vector<size_t>>& farFaces, UvMapping& farUvMapping, float threshold)
{
    // Near and far faces index this one list, which keeps all original vertices plus the cut
    // points, whether used or not. The outputs must not be parts of `mesh`, because they are
    // cleared before its faces are read.
    vertices = mesh.vertices;
    nearFaces.clear();
    nearUvMapping.clear();
    farFaces.clear();
    farUvMapping.clear();
    CHECK_EQ(mesh.parametrization.uvMapping.size(), mesh.faces.size()) << "every face needs its texture coordinates";
    const std::vector<float> d = distancesToReference(mesh, referenceMesh);
    const std::map<Edge, size_t> crossing = cutCrossingEdges(mesh, d, threshold, vertices);
    for (size_t i = 0; i < mesh.faces.size(); ++i)
        splitFace(mesh, i, vertices, crossing, d, threshold, {nearFaces, nearUvMapping}, {farFaces, farUvMapping});
}

namespace {

/// The vertices of `mesh` that sit exactly on a boundary vertex of the template: its outer rim.
std::vector<bool> outerVertices(const vendrill::Mesh& mesh, const vendrill::Mesh& templateMesh,
                                const std::vector<bool>& templateBoundary)
{
    std::vector<bool> outer(mesh.vertices.size(), false);
    for (size_t t = 0; t < templateMesh.vertices.size(); ++t) {
        if (!templateBoundary[t])
            continue;
        // Compares coordinates exactly, so a rim vertex is found just where matching left it in
        // place. The first equal vertex is taken.
        const auto found = std::find(mesh.vertices.begin(), mesh.vertices.end(), templateMesh.vertices[t]);
        if (found != mesh.vertices.end())
            outer[size_t(found - mesh.vertices.begin())] = true;
    }
    return outer;
}

/// One texture coordinate per vertex: the one its last face corner gives it.
std::vector<cv::Point2d> vertexTextureCoordinates(const vendrill::Mesh& mesh)
{
    // A vertex on a texture seam has several coordinates; the later face overwrites the earlier
    // one, and a vertex in no face stays at (0, 0).
    std::vector<cv::Point2d> vertexUv(mesh.vertices.size(), cv::Point2d(0, 0));
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        for (size_t c = 0; c < mesh.faces[f].size(); ++c)
            vertexUv[mesh.faces[f][c]] = mesh.parametrization.uvMapping[f][c];
    return vertexUv;
}

/// The template texture pixel of every far boundary vertex of the head; (0, 0) elsewhere.
std::vector<cv::Point2d> boundaryPixels(const vendrill::Mesh& templateMesh, const std::vector<bool>& farBoundary,
                                        const std::vector<cv::Point3f>& headVertices)
{
    std::vector<cv::Point2d> pixels(headVertices.size(), cv::Point2d(0, 0));
    const ClosestPointFinder finder(templateMesh.vertices, templateMesh.faces, finderParams());
    cv::parallel_for_(cv::Range(0, int(headVertices.size())),
                      MatchPoint2PixelBody(finder, templateMesh, farBoundary, headVertices, pixels));
    return pixels;
}

/// The seam between the template part of a merged mesh (its first `templateCount` vertices) and the head
/// contours, whose vertices follow in the merged numbering.
struct Seam {
    // Holds references for the duration of the stitching. vertexUv is indexed by template vertex;
    // contours and pixels use head indices without the templateCount offset.
    size_t templateCount;
    const std::vector<cv::Point3f>& headVertices;
    const std::vector<std::vector<size_t>>& contours;
    const std::vector<cv::Point2d>& vertexUv;
    const std::vector<cv::Point2d>& pixels;
};

/// Joins every inner boundary edge of the template to its nearest contour point by a triangle. Returns, per head
/// vertex, the template vertices joined to it.
std::vector<std::vector<size_t>> attachEdgesToContours(vendrill::Mesh& mesh, const Seam& seam,
                                                       const std::vector<Edge>& meshEdges,
                                                       const std::vector<bool>& outer)
{
    const size_t N = seam.templateCount;
    std::vector<std::vector<size_t>> attached(seam.headVertices.size());
    for (const auto& [a, b] : meshEdges) {
        // The start of the edge decides; its end is not looked at.
        if (outer[a])
            continue;
        const cv::Point3f middle = (mesh.vertices[a] + mesh.vertices[b]) * 0.5f;
        // Needs at least one contour with a point, which the caller ensures by testing for an
        // empty list.
        size_t nearest = seam.contours.front().front();
        double best = std::numeric_limits<double>::infinity();
        for (const std::vector<size_t>& contour : seam.contours)
            for (size_t p : contour) {
                const double d = distance(middle, seam.headVertices[p]);
                if (d < best) {
                    best = d;
                    nearest = p;
                }
            }
        // Recording both ends is what lets fillContourGaps find a common vertex. If edge {5, 6}
        // goes to head point 10 and edge {6, 7} to point 12, the lists are {5, 6} and {6, 7}, and
        // the gap between the points is fanned onto 6.
        attached[nearest].push_back(a);
        attached[nearest].push_back(b);
        // The edge already runs against its owner, so this order continues the surface's winding.
        // N + nearest names a vertex that mergeAndTransferTexture appends after the stitching.
        mesh.faces.push_back({a, b, N + nearest});
        mesh.parametrization.uvMapping.push_back({seam.vertexUv[a], seam.vertexUv[b], seam.pixels[nearest]});
    }
    return attached;
}

/// Fans the contour stretches between two attached points onto the template vertex both share.
void fillContourGaps(vendrill::Mesh& mesh, const Seam& seam, const std::vector<std::vector<size_t>>& attached)
{
    const size_t N = seam.templateCount;
    for (const std::vector<size_t>& contour : seam.contours) {
        std::vector<size_t> marked;
        for (size_t i = 0; i < contour.size(); ++i)
            if (!attached[contour[i]].empty())
                marked.push_back(i);
        // A gap needs two different attached points as its ends.
        if (marked.size() < 2) {
            LOG(WARNING) << "Unmatched contour!";
            continue;
        }
        for (size_t j = 0; j < marked.size(); ++j) {
            const size_t from = marked[j];
            // Wraps, so the last attached point is also paired with the first.
            const size_t to = marked[(j + 1) % marked.size()];
            const std::vector<size_t>& p = attached[contour[from]];
            const std::vector<size_t>& q = attached[contour[to]];
            const auto shared = std::find_first_of(p.begin(), p.end(), q.begin(), q.end());
            // The stretch stays open when its two ends have no template vertex in common.
            if (shared == p.end()) {
                LOG(WARNING) << "Incomplete contour!";
                continue;
            }
            // In a contour of six points, from = 4 and to = 1 visits k = 4, 5 and 0 and adds three
            // triangles.
            for (size_t k = from; k != to; k = (k + 1) % contour.size()) {
                const size_t next = (k + 1) % contour.size();
                mesh.faces.push_back({N + contour[k], N + contour[next], *shared});
                mesh.parametrization.uvMapping.push_back(
                    {seam.pixels[contour[k]], seam.pixels[contour[next]], seam.vertexUv[*shared]});
            }
        }
    }
}

/// Bakes the head's colours into the merged mesh's texture, measures the lips, then darkens by the occlusion.
void bakeTexture(vendrill::Mesh& mesh, const vendrill::Mesh& headMesh, const cv::Mat& templateMask,
                 const cv::Mat& ambientOcclusionsMask, LipsInfoComputer* lipsInfoComputer, const cv::Rect* headBand)
{
    LOG(INFO) << "Transfer texture...";
    cv::Mat unusedMask;
    transferTexture(headMesh, templateMask, mesh, unusedMask, headBand);
    // The lips are measured on the baked colours, before the occlusion darkens them.
    if (lipsInfoComputer)
        lipsInfoComputer->compute(mesh, templateMask);
    // The per-element product below needs two images of equal size and type.
    CHECK(ambientOcclusionsMask.size() == mesh.parametrization.texture.size() &&
          ambientOcclusionsMask.type() == mesh.parametrization.texture.type())
        << "the ambient occlusion mask must match the texture";
    // A mask value of 255 keeps the colour; a colour of 200 under a mask of 51 becomes 200 * 51 /
    // 255 = 40.
    mesh.parametrization.texture = mesh.parametrization.texture.mul(ambientOcclusionsMask, 1.0 / 255);
    LOG(INFO) << "done.";
}

/// Adds the far faces of the head, which keep its own texture to the right of the merged one in one atlas.
void appendFarSide(vendrill::Mesh& mesh, size_t templateCount, const vendrill::Mesh& headMesh,
                   const std::vector<std::vector<size_t>>& farFaces, const UvMapping& farUv)
{
    // Read before the atlas replaces the texture, because this width is where the head's image
    // will start. With a merged texture 2048 wide, a far coordinate of x = 100 moves to 2148.
    const double shift = mesh.parametrization.texture.cols;
    for (size_t f = 0; f < farFaces.size(); ++f) {
        std::vector<size_t> face = farFaces[f];
        // Head vertices sit behind the template's in the merged list.
        for (size_t& v : face)
            v += templateCount;
        mesh.faces.push_back(std::move(face));
        std::vector<cv::Point2d> uv = farUv[f];
        for (cv::Point2d& p : uv)
            p.x += shift;
        mesh.parametrization.uvMapping.push_back(std::move(uv));
    }
    CHECK(mesh.parametrization.texture.type() == headMesh.parametrization.texture.type());
    mesh.parametrization.texture = atlas(mesh.parametrization.texture, headMesh.parametrization.texture);
    // Only maps present on both meshes are joined. The coordinates were shifted by the width of
    // the main texture, so a map must be as wide as that for its right half to line up.
    for (const auto& [name, image] : headMesh.additionalTextures) {
        const auto own = mesh.additionalTextures.find(name);
        if (own == mesh.additionalTextures.end())
            continue;
        if (own->second.type() != image.type()) {
            LOG(WARNING) << "Mismatched additional textures!";
            continue;
        }
        own->second = atlas(own->second, image);
    }
}

/// Drops the connected pieces that hold no template vertex, then the vertices no face uses.
void keepPiecesWithTemplate(vendrill::Mesh& mesh, size_t templateCount)
{
    std::vector<std::vector<std::vector<size_t>>> components;
    std::vector<size_t> componentOf;
    findMeshConnectedComponents(mesh.vertices.size(), mesh.faces, components, &componentOf);
    std::vector<bool> keep(components.size(), false);
    // One template vertex in one face is enough to keep the whole piece.
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        for (size_t v : mesh.faces[f])
            if (v < templateCount)
                keep[componentOf[f]] = true;
    std::vector<std::vector<size_t>> keptFaces;
    UvMapping keptUv;
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        if (keep[componentOf[f]]) {
            keptFaces.push_back(mesh.faces[f]);
            keptUv.push_back(mesh.parametrization.uvMapping[f]);
        }
    mesh.faces = std::move(keptFaces);
    mesh.parametrization.uvMapping = std::move(keptUv);
    // Comes last, since the rule that indices below templateCount are template vertices need not
    // hold once vertices are dropped.
    removeUnreferencedVertices(mesh.vertices, mesh.faces);
}

} // namespace

void mergeAndTransferTexture(vendrill::Mesh& mesh, const vendrill::Mesh& templateMesh, vendrill::Mesh& targetMesh,
                             const cv::Mat& templateMask, const cv::Mat& ambientOcclusionsMask,
                             LipsInfoComputer* lipsInfoComputer, const cv::Rect* headBand)
{
    // Taken before head vertices are appended; it remains the border between template and head
    // numbering.
    const size_t N = mesh.vertices.size();
    CHECK_EQ(mesh.parametrization.uvMapping.size(), mesh.faces.size()) << "every face needs its texture coordinates";
    std::vector<cv::Point3f> cutVertices;
    std::vector<std::vector<size_t>> nearFaces, farFaces;
    UvMapping nearUv, farUv;
    cutMatchedMesh(targetMesh, mesh, cutVertices, nearFaces, nearUv, farFaces, farUv, cutThreshold);
    // targetMesh is changed for the caller too: it ends with the cut vertices and the near faces.
    // The near part supplies the colours for baking, while the far faces stay aside until
    // appendFarSide.
    targetMesh.vertices = std::move(cutVertices);
    targetMesh.faces = std::move(nearFaces);
    targetMesh.parametrization.uvMapping = std::move(nearUv);
    const size_t headCount = targetMesh.vertices.size();

    std::vector<bool> templateBoundary, meshBoundary, farBoundary;
    std::vector<Edge> templateEdges, meshEdges, farEdges;
    findBoundary(templateMesh.faces, templateMesh.vertices.size(), templateBoundary, templateEdges);
    findBoundary(mesh.faces, N, meshBoundary, meshEdges);
    findBoundary(farFaces, headCount, farBoundary, farEdges);

    // Must run while mesh.vertices still holds the template part alone.
    const std::vector<bool> outer = outerVertices(mesh, templateMesh, templateBoundary);
    const std::vector<cv::Point2d> vertexUv = vertexTextureCoordinates(mesh);
    const std::vector<cv::Point2d> pixels = boundaryPixels(templateMesh, farBoundary, targetMesh.vertices);
    const std::vector<std::vector<size_t>> contours = findContours(targetMesh.vertices, farBoundary, farEdges);
    if (contours.empty()) {
        // With no joining triangles the far faces share no vertex with the template, so
        // keepPiecesWithTemplate removes them again.
        LOG(WARNING) << "No contour on the head to stitch the template to!";
    } else {
        const Seam seam{N, targetMesh.vertices, contours, vertexUv, pixels};
        // The inner call runs first, as its result is an argument; gaps can be filled only once
        // the attachments are known.
        fillContourGaps(mesh, seam, attachEdgesToContours(mesh, seam, meshEdges, outer));
    }
    // Makes the N + i indices in the seam triangles valid, so it has to precede the baking.
    mesh.vertices.insert(mesh.vertices.end(), targetMesh.vertices.begin(), targetMesh.vertices.end());

    // Baked before the far faces are added, so these keep the head's own pixels and are not
    // darkened.
    bakeTexture(mesh, targetMesh, templateMask, ambientOcclusionsMask, lipsInfoComputer, headBand);
    appendFarSide(mesh, N, targetMesh, farFaces, farUv);
    keepPiecesWithTemplate(mesh, N);
}
