#include "fitting/MatchedMeshMerge.h"

#include "TestShapes.h"
#include "mesh_utils/Rendering.h"
#include "mesh_utils/Topology.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

namespace {

constexpr int textureSide = 64;

/// A mesh of the shape with a spherical texture layout and a flat texture of the given colour.
vendrill::Mesh textured(const Shape& shape, const cv::Scalar& colour)
{
    vendrill::Mesh mesh;
    mesh.vertices = shape.vertices;
    mesh.faces = shape.faces;
    const double pi = 3.14159265358979323846;
    for (const std::vector<size_t>& f : shape.faces) {
        std::vector<cv::Point2d> uv;
        for (size_t v : f) {
            const cv::Point3f p = shape.vertices[v] * (1.0f / std::sqrt(shape.vertices[v].dot(shape.vertices[v])));
            uv.emplace_back((std::atan2(p.y, p.x) / (2 * pi) + 0.5) * 0.9 * textureSide,
                            std::acos(std::clamp(double(p.z), -1.0, 1.0)) / pi * 0.9 * textureSide);
        }
        mesh.parametrization.uvMapping.push_back(uv);
    }
    mesh.parametrization.texture = cv::Mat(textureSide, textureSide, CV_8UC3, colour);
    return mesh;
}

TEST(MatchedMeshMerge, BoundaryEdgesRunAgainstTheWinding)
{
    std::vector<bool> flags;
    std::vector<std::pair<size_t, size_t>> edges;
    findBoundary({{0, 1, 2}}, 4, flags, edges);
    EXPECT_EQ(edges, (std::vector<std::pair<size_t, size_t>>{{1, 0}, {0, 2}, {2, 1}}));
    EXPECT_EQ(flags, (std::vector<bool>{true, true, true, false}));
    const Shape closed = makeIcosphere(1, 1.0f);
    findBoundary(closed.faces, closed.vertices.size(), flags, edges);
    EXPECT_TRUE(edges.empty());
}

TEST(MatchedMeshMerge, CutSplitsAtTheThresholdWithoutGaps)
{
    const vendrill::Mesh head = textured(makeUvSphere(40, 48, 0.1f), cv::Scalar(0, 0, 255));
    Shape capShape = makeIcosphere(4, 0.1f);
    std::vector<std::vector<size_t>> capFaces;
    for (const std::vector<size_t>& f : capShape.faces)
        if (capShape.vertices[f[0]].z > 0.05f)
            capFaces.push_back(f);
    capShape.faces = capFaces;
    // Without faceless vertices, whose closest point the finder cannot tell.
    removeUnreferencedVertices(capShape.vertices, capShape.faces);
    const vendrill::Mesh cap = textured(capShape, cv::Scalar(0, 255, 0));
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> nearFaces, farFaces;
    std::vector<std::vector<cv::Point2d>> nearUv, farUv;
    cutMatchedMesh(head, cap, vertices, nearFaces, nearUv, farFaces, farUv, 0.003f);
    EXPECT_GT(vertices.size(), head.vertices.size());
    EXPECT_GT(nearFaces.size(), 0u);
    EXPECT_GT(farFaces.size(), nearFaces.size());
    EXPECT_EQ(nearUv.size(), nearFaces.size());
    // Together the two parts are closed again: the cut left no gap.
    std::vector<std::vector<size_t>> all = nearFaces;
    all.insert(all.end(), farFaces.begin(), farFaces.end());
    std::vector<bool> flags;
    std::vector<std::pair<size_t, size_t>> edges;
    findBoundary(all, vertices.size(), flags, edges);
    EXPECT_TRUE(edges.empty());

    cutMatchedMesh(head, cap, vertices, nearFaces, nearUv, farFaces, farUv, 10.0f);
    EXPECT_EQ(vertices.size(), head.vertices.size());
    EXPECT_TRUE(farFaces.empty());
}

TEST(MatchedMeshMerge, TemplateRegionIsStitchedIntoTheHead)
{
    const Shape templ = makeIcosphere(4, 0.1f);
    vendrill::Mesh templateMesh = textured(templ, cv::Scalar(0, 255, 0));
    Shape capShape = templ;
    capShape.faces.clear();
    for (const std::vector<size_t>& f : templ.faces)
        if (templ.vertices[f[0]].z > 0.04f && templ.vertices[f[1]].z > 0.04f && templ.vertices[f[2]].z > 0.04f)
            capShape.faces.push_back(f);
    vendrill::Mesh mesh = textured(capShape, cv::Scalar(0, 255, 0));
    std::vector<std::vector<cv::Point2d>> uv = mesh.parametrization.uvMapping;
    removeUnreferencedVertices(mesh.vertices, mesh.faces);
    mesh.parametrization.uvMapping = uv;
    const size_t capFaces = mesh.faces.size();
    vendrill::Mesh head = textured(makeUvSphere(60, 72, 0.1f), cv::Scalar(0, 0, 255));
    const cv::Mat templateMask(textureSide, textureSide, CV_8UC1, cv::Scalar(255));
    const cv::Mat occlusion(textureSide, textureSide, CV_8UC3, cv::Scalar(255, 255, 255));

    mergeAndTransferTexture(mesh, templateMesh, head, templateMask, occlusion);
    EXPECT_GT(mesh.faces.size(), capFaces * 2);
    EXPECT_EQ(mesh.parametrization.uvMapping.size(), mesh.faces.size());
    EXPECT_GE(mesh.parametrization.texture.cols, 2 * textureSide);
    // The stitched head is almost closed, and its faces face outwards.
    std::vector<bool> flags;
    std::vector<std::pair<size_t, size_t>> edges;
    findBoundary(mesh.faces, mesh.vertices.size(), flags, edges);
    double open = 0;
    for (const auto& [a, b] : edges)
        open += cv::norm(mesh.vertices[a] - mesh.vertices[b]);
    RecordProperty("openEdges", std::to_string(edges.size()));
    EXPECT_LT(open, 0.05) << edges.size() << " open edges";
    size_t inward = 0;
    for (const std::vector<size_t>& f : mesh.faces) {
        const cv::Point3f centre = (mesh.vertices[f[0]] + mesh.vertices[f[1]] + mesh.vertices[f[2]]) * (1.0f / 3);
        inward += triangleNormal(mesh.vertices, f).dot(centre) < 0;
    }
    RecordProperty("inwardFaces", std::to_string(inward) + " of " + std::to_string(mesh.faces.size()));
    EXPECT_LT(inward, mesh.faces.size() / 50);
}

/// Spherical texture coordinates over `side` pixels, as `textured` makes them, for a single face.
std::vector<cv::Point2d> sphericalUv(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face,
                                     int side)
{
    const double pi = 3.14159265358979323846;
    std::vector<cv::Point2d> uv;
    for (size_t v : face) {
        const cv::Point3f p = vertices[v] * (1.0f / std::sqrt(vertices[v].dot(vertices[v])));
        uv.emplace_back((std::atan2(p.y, p.x) / (2 * pi) + 0.5) * 0.9 * side,
                        std::acos(std::clamp(double(p.z), -1.0, 1.0)) / pi * 0.9 * side);
    }
    return uv;
}

/// Colours of the two renderings that agree, among the pixels where both show the surface.
double agreement(const cv::Mat& a, const cv::Mat& b)
{
    size_t both = 0, same = 0;
    for (int y = 0; y < a.rows; ++y)
        for (int x = 0; x < a.cols; ++x) {
            const cv::Vec3b p = a.at<cv::Vec3b>(y, x), q = b.at<cv::Vec3b>(y, x);
            if (p == cv::Vec3b() || q == cv::Vec3b())
                continue;
            ++both;
            same += cv::norm(cv::Vec3i(p) - cv::Vec3i(q), cv::NORM_L1) < 120;
        }
    return both ? double(same) / double(both) : 0.0;
}

/// The template: an outer skin and, 2 cm beneath the crown, an open inner layer wound the other way, as the inside
/// of a mouth is; and the region to merge, the crown of both layers. The template's layout looks at each layer from
/// above, without a wrap: the skin on the left, the inner layer on the right. The whole template and the region share
/// it; the region's texture is plain green.
struct TwoLayerTemplate {
    static constexpr int regionSide = 256;
    vendrill::Mesh whole, region;

    TwoLayerTemplate()
    {
        const Shape outer = makeIcosphere(4, 0.1f);
        const Shape inner = makeIcosphere(3, 0.08f);
        whole.vertices = outer.vertices;
        whole.faces = outer.faces;
        std::vector<std::vector<size_t>> regionFaces;
        for (const std::vector<size_t>& f : outer.faces)
            if (std::all_of(f.begin(), f.end(), [&](size_t v) { return outer.vertices[v].z > 0.04f; }))
                regionFaces.push_back(f);
        const size_t innerStart = whole.vertices.size();
        whole.vertices.insert(whole.vertices.end(), inner.vertices.begin(), inner.vertices.end());
        for (const std::vector<size_t>& f : inner.faces)
            if (std::all_of(f.begin(), f.end(), [&](size_t v) { return inner.vertices[v].z > 0.06f; })) {
                const std::vector<size_t> turned = {innerStart + f[0], innerStart + f[2], innerStart + f[1]};
                whole.faces.push_back(turned);
                regionFaces.push_back(turned);
            }
        for (const std::vector<size_t>& f : whole.faces)
            whole.parametrization.uvMapping.push_back(layout(whole.vertices, f));
        region.vertices = whole.vertices;
        region.faces = regionFaces;
        removeUnreferencedVertices(region.vertices, region.faces);
        for (const std::vector<size_t>& f : region.faces)
            region.parametrization.uvMapping.push_back(layout(region.vertices, f));
        region.parametrization.texture = cv::Mat(regionSide, 2 * regionSide, CV_8UC3, cv::Scalar(0, 255, 0));
    }

    static std::vector<cv::Point2d> layout(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& f)
    {
        std::vector<cv::Point2d> uv;
        for (size_t v : f) {
            const cv::Point3f& p = vertices[v];
            const bool skin = p.dot(p) > 0.09f * 0.09f;
            const double extent = skin ? 0.2 : 0.16;
            uv.emplace_back((p.x / extent + 0.5 + (skin ? 0 : 1)) * regionSide, (p.y / extent + 0.5) * regionSide);
        }
        return uv;
    }
};

/// The head: a sphere with a bump of hair beside the crown that rises more than the cut's 3 mm above the crown's
/// border, so the head's edge hangs over the template there; and a checker texture.
vendrill::Mesh hairyHead()
{
    const int headSide = 256;
    vendrill::Mesh head;
    const Shape sphere = makeUvSphere(90, 108, 0.1f);
    head.vertices = sphere.vertices;
    head.faces = sphere.faces;
    const cv::Point3f bumpCentre(std::cos(0.1f), 0.f, std::sin(0.1f));
    for (cv::Point3f& p : head.vertices) {
        const float angle = std::acos(std::clamp(p.dot(bumpCentre) / 0.1f, -1.f, 1.f));
        p *= 1.f + 0.12f * std::exp(-(angle / 0.3f) * (angle / 0.3f));
    }
    for (const std::vector<size_t>& f : head.faces)
        head.parametrization.uvMapping.push_back(sphericalUv(sphere.vertices, f, headSide));
    cv::Mat checker(headSide, headSide, CV_8UC3);
    for (int y = 0; y < headSide; ++y)
        for (int x = 0; x < headSide; ++x)
            checker.at<cv::Vec3b>(y, x) = ((x / 16 + y / 16) % 2) ? cv::Vec3b(40, 40, 230) : cv::Vec3b(240, 240, 240);
    head.parametrization.texture = checker;
    return head;
}

/// The open edges of the mesh that are no open edge of the template, by their ends' positions; `open` receives the
/// count of the mesh's open edges.
size_t seamEdges(const vendrill::Mesh& mesh, const vendrill::Mesh& templateMesh, size_t& open)
{
    std::vector<bool> flags, templateFlags;
    std::vector<std::pair<size_t, size_t>> edges, templateEdges;
    findBoundary(mesh.faces, mesh.vertices.size(), flags, edges);
    findBoundary(templateMesh.faces, templateMesh.vertices.size(), templateFlags, templateEdges);
    std::set<std::pair<cv::Vec3f, cv::Vec3f>,
             bool (*)(const std::pair<cv::Vec3f, cv::Vec3f>&, const std::pair<cv::Vec3f, cv::Vec3f>&)>
        rim([](const auto& a, const auto& b) {
            return std::lexicographical_compare(a.first.val, a.first.val + 3, b.first.val, b.first.val + 3) ||
                   (a.first == b.first &&
                    std::lexicographical_compare(a.second.val, a.second.val + 3, b.second.val, b.second.val + 3));
        });
    for (const auto& [a, b] : templateEdges)
        rim.insert({cv::Vec3f(templateMesh.vertices[a]), cv::Vec3f(templateMesh.vertices[b])});
    size_t seam = 0;
    for (const auto& [a, b] : edges)
        seam += !rim.count({cv::Vec3f(mesh.vertices[a]), cv::Vec3f(mesh.vertices[b])});
    open = edges.size();
    return seam;
}

/// How many directed edges two faces run the same way: none where the mesh is wound one way.
size_t edgesRunTwiceOneWay(const std::vector<std::vector<size_t>>& faces)
{
    std::map<std::pair<size_t, size_t>, int> directed;
    for (const std::vector<size_t>& face : faces)
        for (size_t c = 0; c < face.size(); ++c)
            ++directed[{face[c], face[(c + 1) % face.size()]}];
    size_t clashes = 0;
    for (const auto& [edge, count] : directed)
        clashes += count > 1;
    return clashes;
}

TEST(MatchedMeshMerge, TwoLayerTemplateMeetsAHairyHeadWithoutSeamAndKeepsItsChecker)
{
    TwoLayerTemplate made;
    const vendrill::Mesh& templateMesh = made.whole;
    vendrill::Mesh& mesh = made.region;
    const int regionSide = TwoLayerTemplate::regionSide;
    const std::vector<std::vector<size_t>> regionBefore = mesh.faces;
    const size_t regionVertices = mesh.vertices.size();
    vendrill::Mesh head = hairyHead();
    const vendrill::Mesh source = head;

    const cv::Mat templateMask(regionSide, 2 * regionSide, CV_8UC1, cv::Scalar(255));
    const cv::Mat occlusion(regionSide, 2 * regionSide, CV_8UC3, cv::Scalar(255, 255, 255));
    mergeAndTransferTexture(mesh, templateMesh, head, templateMask, occlusion);

    // No seam: every open edge left is an open edge of the template itself (the inner layer's rim).
    size_t open = 0;
    const size_t seam = seamEdges(mesh, templateMesh, open);
    RecordProperty("openSeamEdges", std::to_string(seam));
    EXPECT_EQ(seam, 0u) << open << " open edges";

    // The winding: the template's faces are kept as they were, and the whole mesh is wound one way: no edge is
    // run twice in the same direction. (Under the hair's overhang the strip faces the skin, so a test against the
    // centre would not do.)
    ASSERT_GE(mesh.faces.size(), regionBefore.size());
    EXPECT_TRUE(std::equal(regionBefore.begin(), regionBefore.end(), mesh.faces.begin()));
    const size_t clashes = edgesRunTwiceOneWay(mesh.faces);
    RecordProperty("edgesRunTwiceOneWay", std::to_string(clashes));
    EXPECT_EQ(clashes, 0u);
    EXPECT_GT(mesh.vertices.size(), regionVertices);

    // The checker: the merged head renders as the source does, from above and from the side of the bump.
    const cv::Size size(240, 240);
    PinholeCamera camera(cv::Mat(), cv::Mat(), PoseRT(), size);
    camera.setIntrinsicParameters(600, 600, 120, 120);
    const double pi = 3.14159265358979323846;
    for (const auto& [name, rvec] :
         {std::pair{"crown", cv::Vec3d(pi, 0, 0)}, std::pair{"bump", cv::Vec3d(0, pi / 2, 0)},
          std::pair{"back", cv::Vec3d(0, -pi / 2, 0)}}) {
        PoseRT pose;
        pose.setRvec(rvec[0], rvec[1], rvec[2]);
        PoseRT back;
        back.setTvec(0, 0, 0.5);
        pose = back * pose;
        cv::Rect rect;
        cv::Mat expected, merged, expectedMask, mergedMask;
        renderMesh(source, camera, pose, rect, &expectedMask, nullptr, nullptr, &expected);
        cv::Rect mergedRect;
        renderMesh(mesh, camera, pose, mergedRect, &mergedMask, nullptr, nullptr, &merged);
        ASSERT_EQ(rect, mergedRect) << name;
        // Holes: surface of the source, away from its outline (the two meshes approximate the sphere apart), that
        // the merged mesh does not cover.
        cv::Mat inside;
        cv::erode(expectedMask, inside, cv::Mat(), cv::Point(-1, -1), 2);
        EXPECT_EQ(cv::countNonZero(inside & (mergedMask == 0)), 0) << "holes seen from the " << name;
        if (const char* folder = std::getenv("PLUMORA_MERGE_RENDERS")) {
            cv::Mat both;
            cv::hconcat(expected, merged, both);
            cv::imwrite(std::string(folder) + "/merge-" + name + ".png", both);
        }
        const double share = agreement(expected, merged);
        RecordProperty(std::string("checkerAgreement_") + name, std::to_string(share));
        EXPECT_GT(share, 0.95) << name;
    }
}

} // namespace
