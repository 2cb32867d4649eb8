/*
 * Tests the plane cut on closed meshes whose cross-section area is known independently, from a
 * polygon or from crossSectionArea. The closing tests build a mesh with prism or a testmeshes
 * generator, run it through cut and hand the result to expectClosedCap, which checks that the kept
 * part is closed and that the cap has the right facing and area. The tests on texture coordinates,
 * pedestal rings and thickness drive the modifier directly with their own parameters.
 */
#include "meshing/CutMeshPlaneModifier.h"

#include "../../mesh_utils/tests/TestMeshes.h"
#include "core/Mesh.h"
#include "meshing/CapTriangulation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Meshing::CutMeshPlaneModifier;

/// A closed prism over a counter-clockwise polygon from z = -1 to z = 1 in `layers` bands, its ends fanned from
/// the origin (the polygons here are star-shaped about it).
testmeshes::Lists prism(const std::vector<cv::Point2f>& polygon, size_t layers, cv::Point2f offset = {0, 0})
{
    // The vertices are layers + 1 rings of n, then the two end centres. A hexagon with 2 layers
    // has 18 + 2 = 20 vertices and 24 + 12 = 36 faces, all wound outwards.
    testmeshes::Lists mesh;
    const size_t n = polygon.size();
    for (size_t l = 0; l <= layers; ++l)
        for (const auto& p : polygon)
            mesh.vertices.emplace_back(p.x + offset.x, p.y + offset.y, -1.f + 2.f * float(l) / float(layers));
    const size_t bottom = mesh.vertices.size();
    mesh.vertices.emplace_back(offset.x, offset.y, -1.f);
    mesh.vertices.emplace_back(offset.x, offset.y, 1.f);
    auto at = [&](size_t l, size_t i) { return l * n + i % n; };
    for (size_t l = 0; l < layers; ++l)
        for (size_t i = 0; i < n; ++i) {
            mesh.faces.push_back({at(l, i), at(l, i + 1), at(l + 1, i + 1)});
            mesh.faces.push_back({at(l, i), at(l + 1, i + 1), at(l + 1, i)});
        }
    for (size_t i = 0; i < n; ++i) {
        mesh.faces.push_back({bottom, at(0, i + 1), at(0, i)});
        mesh.faces.push_back({bottom + 1, at(layers, i), at(layers, i + 1)});
    }
    return mesh;
}

// A positive innerRadius applies to the odd corners, so a star needs an even n: 10 corners make
// five points.
std::vector<cv::Point2f> regularPolygon(size_t n, float radius, float innerRadius = -1)
{
    std::vector<cv::Point2f> points;
    for (size_t i = 0; i < n; ++i) {
        // The turn of 0.1 radians keeps corners from pairing at one height: with n = 4 and no
        // turn, corners 0 and 2 would both lie on the x axis.
        const double angle = 2 * 3.14159265358979 * double(i) / double(n) + 0.1;
        const float r = (innerRadius > 0 && i % 2) ? innerRadius : radius;
        points.emplace_back(float(r * std::cos(angle)), float(r * std::sin(angle)));
    }
    return points;
}

double polygonArea(const std::vector<cv::Point2f>& polygon)
{
    double area = 0;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const auto &a = polygon[i], &b = polygon[(i + 1) % polygon.size()];
        area += double(a.x) * b.y - double(b.x) * a.y;
    }
    return area / 2;
}

/// The signed area enclosed by the cut of a closed mesh at z, from the crossing faces alone.
double crossSectionArea(const testmeshes::Lists& mesh, float z)
{
    double area = 0;
    for (const auto& face : mesh.faces) {
        cv::Point2d exit, entry;
        int found = 0;
        for (size_t k = 0; k < 3; ++k) {
            const cv::Point3f &a = mesh.vertices[face[k]], &b = mesh.vertices[face[(k + 1) % 3]];
            // The strict comparison counts a vertex on the plane as below it, so a triangle has
            // either no crossing or exactly two, one leaving the upper side and one entering it.
            if ((a.z > z) == (b.z > z))
                continue;
            const double t = (z - a.z) / double(b.z - a.z);
            const cv::Point2d p(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y));
            (a.z > z ? exit : entry) = p;
            ++found;
        }
        // A shoelace sum needs no order among its segments, so faces can be taken as they come.
        // Outward faces trace outer contours counter-clockwise and holes clockwise, so a hole
        // subtracts itself.
        if (found == 2)
            area += exit.x * entry.y - entry.x * exit.y;
    }
    return area / 2;
}

struct CutResult {
    vendrill::Mesh mesh;
    std::vector<bool> outside;
    bool ok;
};

// Works on a copy, so the caller can compare with its input afterwards. cutZ and
// minEdgeToCircumradius replace whatever `parameters` held.
CutResult cut(const testmeshes::Lists& lists, float z, CutMeshPlaneModifier::Parameters parameters = {})
{
    CutResult result;
    result.mesh.vertices = lists.vertices;
    result.mesh.faces = lists.faces;
    parameters.cutZ = z;
    parameters.minEdgeToCircumradius = 0.3;
    CutMeshPlaneModifier modifier(result.mesh, parameters, 5.0, 1.5);
    modifier.run();
    result.outside = modifier.facesOutsideCap;
    result.ok = modifier.isCuttingSuccessfully;
    return result;
}

/// Closed (every directed edge once, with its reverse), every cap triangle clockwise from +z (facing down, out of
/// the kept part) and the cap's area equal to `expectedArea`.
void expectClosedCap(const CutResult& result, double expectedArea, float z)
{
    // A failing ASSERT only leaves this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(result.ok);
    const auto& mesh = result.mesh;
    ASSERT_EQ(result.outside.size(), mesh.faces.size());
    const auto edges = testmeshes::directedEdges(mesh.faces);
    // A gap between cap and wall would leave edges without a reverse, and a flipped or doubled
    // triangle would use a directed edge twice.
    for (const auto& [edge, uses] : edges) {
        ASSERT_EQ(uses, 1) << edge.first << "-" << edge.second;
        ASSERT_TRUE(edges.count({edge.second, edge.first})) << edge.first << "-" << edge.second;
    }
    double capArea = 0;
    size_t capFaces = 0;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        const auto& face = mesh.faces[f];
        if (result.outside[f]) {
            for (size_t v : face)
                ASSERT_GE(mesh.vertices[v].z, z);
            continue;
        }
        ++capFaces;
        const cv::Point3f &a = mesh.vertices[face[0]], &b = mesh.vertices[face[1]], &c = mesh.vertices[face[2]];
        // The comparison is exact: cap corners must carry the plane's own z, not a rounded
        // interpolation.
        ASSERT_EQ(a.z, z);
        const double cross = double(b.x - a.x) * (c.y - a.y) - double(c.x - a.x) * (b.y - a.y);
        // Requiring a value below zero rejects flat triangles as well as inverted ones.
        ASSERT_LT(cross, 0) << "inverted cap triangle " << f;
        capArea -= cross / 2;
    }
    EXPECT_GT(capFaces, 0u);
    // The tolerance is absolute up to an area of 1 and relative above it: an area of 4 allows
    // 4e-5.
    EXPECT_NEAR(capArea, expectedArea, 1e-5 * std::max(1.0, expectedArea));
}

TEST(CutMeshPlane, ClosesAStar)
{
    const auto star = regularPolygon(10, 1.0f, 0.4f);
    // Four layers put rings at z = -1, -0.5, 0, 0.5 and 1, so a cut at 0.1 crosses side faces
    // without touching a vertex.
    const auto mesh = prism(star, 4);
    expectClosedCap(cut(mesh, 0.1f), polygonArea(star), 0.1f);
}

TEST(CutMeshPlane, ClosesAThirtyTwoPointCircle)
{
    const auto circle = regularPolygon(32, 0.5f);
    expectClosedCap(cut(prism(circle, 3), -0.2f), polygonArea(circle), -0.2f);
}

TEST(CutMeshPlane, ClosesTwoContours)
{
    // Two separate prisms: two outer contours.
    const auto star = regularPolygon(8, 1.0f, 0.5f);
    auto twin = prism(star, 2);
    const auto second = prism(regularPolygon(12, 0.7f), 2, {3.f, 0.5f});
    // Taken before the vertices are appended: the second mesh's indices start at 0 and must shift
    // by the vertex count of the first.
    const size_t base = twin.vertices.size();
    twin.vertices.insert(twin.vertices.end(), second.vertices.begin(), second.vertices.end());
    for (auto face : second.faces) {
        for (auto& v : face)
            v += base;
        twin.faces.push_back(face);
    }
    expectClosedCap(cut(twin, 0.3f), polygonArea(star) + polygonArea(regularPolygon(12, 0.7f)), 0.3f);

    // A flat torus: a contour inside another, so the cap is a ring.
    const auto ring = testmeshes::torus(48, 24, 1.f, 0.3f);
    const float z = 0.05f;
    // The two contours of this cut are not polygons the test already has, so the expected area
    // comes from the crossing faces, with the inner contour counting negatively.
    expectClosedCap(cut(ring, z), crossSectionArea(ring, z), z);
}

TEST(CutMeshPlane, ClosesAHead)
{
    const auto head = testmeshes::head();
    ASSERT_GT(head.faces.size(), 42000u);
    const float z = -0.055f;
    const CutResult result = cut(head, z);
    expectClosedCap(result, crossSectionArea(head, z), z);
}

TEST(CutMeshPlane, ReportsPlanesThatMissAndKeepsTheMesh)
{
    // The prism spans z = -1 to 1, so the planes at -5 and 5 both miss it. All of it lies on the
    // kept side of the first, which succeeds, and on the removed side of the second, which does
    // not.
    const auto mesh = prism(regularPolygon(6, 1.f), 2);
    // Below everything: no contour, the mesh as it was, every face outside the cap.
    const CutResult below = cut(mesh, -5.f);
    EXPECT_TRUE(below.ok);
    EXPECT_EQ(below.mesh.vertices, mesh.vertices);
    EXPECT_EQ(below.mesh.faces, mesh.faces);
    EXPECT_EQ(below.outside, std::vector<bool>(mesh.faces.size(), true));
    // Above everything: nothing kept is a failure, and the mesh stays.
    const CutResult above = cut(mesh, 5.f);
    EXPECT_FALSE(above.ok);
    EXPECT_EQ(above.mesh.faces, mesh.faces);
    EXPECT_EQ(above.outside, std::vector<bool>(mesh.faces.size(), true));
}

TEST(CutMeshPlane, ReversesTheCapAndCarriesTextureCoordinates)
{
    const auto circle = regularPolygon(16, 0.5f);
    const auto lists = prism(circle, 2);
    vendrill::Mesh mesh;
    mesh.vertices = lists.vertices;
    mesh.faces = lists.faces;
    // This mapping is linear in position, so interpolation along a cut edge must reproduce it: a
    // corner created at z = 0.25 has to get v = 0.25.
    for (const auto& face : mesh.faces) {
        mesh.parametrization.uvMapping.emplace_back();
        for (size_t v : face)
            mesh.parametrization.uvMapping.back().emplace_back(mesh.vertices[v].x, mesh.vertices[v].z);
    }
    CutMeshPlaneModifier::Parameters parameters;
    parameters.cutZ = 0.25f;
    parameters.reverseCapWinding = true;
    parameters.capUv = {7, 8};
    CutMeshPlaneModifier modifier(mesh, parameters, 5.0, 1.5);
    modifier.run();
    ASSERT_TRUE(modifier.isCuttingSuccessfully);
    ASSERT_EQ(mesh.parametrization.uvMapping.size(), mesh.faces.size());
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        const auto& face = mesh.faces[f];
        const auto& uv = mesh.parametrization.uvMapping[f];
        if (!modifier.facesOutsideCap[f]) {
            const cv::Point3f &a = mesh.vertices[face[0]], &b = mesh.vertices[face[1]], &c = mesh.vertices[face[2]];
            // Counter-clockwise from +z, the opposite of what expectClosedCap demands.
            EXPECT_GT(double(b.x - a.x) * (c.y - a.y) - double(c.x - a.x) * (b.y - a.y), 0);
            EXPECT_EQ(uv[0], cv::Point2d(7, 8));
            continue;
        }
        // Cut corners got coordinates interpolated along their edges: here u = x and v = z.
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(uv[k].x, mesh.vertices[face[k]].x, 1e-5);
            EXPECT_NEAR(uv[k].y, mesh.vertices[face[k]].z, 1e-5);
        }
    }
}

TEST(CutMeshPlane, AddsPedestalRingsAndAThickness)
{
    const auto circle = regularPolygon(12, 0.5f);
    const auto lists = prism(circle, 2);
    vendrill::Mesh mesh;
    mesh.vertices = lists.vertices;
    mesh.faces = lists.faces;
    CutMeshPlaneModifier::Parameters parameters;
    parameters.cutZ = 0.2f;
    parameters.addPedestal = true;
    parameters.cutThickness = 0.f;
    // A counter-clockwise ring around the contour; without `reversePedestalRings` the cut contour then runs
    // clockwise, so the cap is the annulus between them.
    parameters.pedestalsVertices.assign(1, {});
    const auto ring = regularPolygon(32, 1.2f);
    for (const auto& p : ring)
        parameters.pedestalsVertices[0].emplace_back(p.x, p.y, 3.f);
    CutMeshPlaneModifier withRing(mesh, parameters, 5.0, 1.5);
    withRing.run();
    ASSERT_TRUE(withRing.isCuttingSuccessfully);
    const auto& rings = withRing.getPedestalsContour();
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_GE(rings[0].size(), 32u);
    // The tolerance leaves room for points on the ring's straight sides: the middle of a side of
    // the 32-gon is 1.2 * cos(pi / 32), about 1.194, from the centre.
    for (size_t v : rings[0])
        EXPECT_NEAR(std::hypot(mesh.vertices[v].x, mesh.vertices[v].y), 1.2, 0.01);
    double capArea = 0;
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        if (!withRing.facesOutsideCap[f]) {
            const auto& face = mesh.faces[f];
            const cv::Point3f &a = mesh.vertices[face[0]], &b = mesh.vertices[face[1]], &c = mesh.vertices[face[2]];
            capArea += std::abs(double(b.x - a.x) * (c.y - a.y) - double(c.x - a.x) * (b.y - a.y)) / 2;
        }
    // The 32-gon has an area of about 4.495 and the 12-gon 0.75, so the annulus is about 3.745.
    // Areas are summed as absolute values, so winding is not tested here.
    EXPECT_NEAR(capArea, std::abs(polygonArea(ring)) - polygonArea(circle), 1e-4);

    CutMeshPlaneModifier::Parameters plain;
    // Given no ring and never run, this modifier has no contour to return.
    CutMeshPlaneModifier noRing(mesh, plain, 5.0, 1.5);
    EXPECT_THROW(noRing.getPedestalsContour(), std::logic_error);

    vendrill::Mesh thick;
    thick.vertices = lists.vertices;
    thick.faces = lists.faces;
    CutMeshPlaneModifier::Parameters raised;
    raised.cutZ = 0.2f;
    raised.cutThickness = 0.1f;
    CutMeshPlaneModifier withBand(thick, raised, 5.0, 1.5);
    withBand.run();
    ASSERT_TRUE(withBand.isCuttingSuccessfully);
    for (size_t f = 0; f < thick.faces.size(); ++f) {
        if (withBand.facesOutsideCap[f])
            continue;
        // The cap sits at cutZ + cutThickness = 0.2 + 0.1.
        for (size_t v : thick.faces[f])
            EXPECT_FLOAT_EQ(thick.vertices[v].z, 0.3f);
    }
    for (const auto& [edge, uses] : testmeshes::directedEdges(thick.faces))
        EXPECT_EQ(uses, 1);
}

TEST(CutMeshPlane, AContourThroughAVertexOnThePlaneFailsAndKeepsTheMesh)
{
    // The middle layer sits exactly on the plane: its two cut points per face coincide, which the triangulation
    // refuses, so the cut reports failure rather than a broken cap.
    const auto mesh = prism(regularPolygon(6, 1.f), 2);
    // Layer 1 of 2 lies at -1 + 2 * 1 / 2, which is exactly 0 in float, so the coincidence does
    // not depend on rounding.
    const CutResult result = cut(mesh, 0.f);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.mesh.vertices, mesh.vertices);
    EXPECT_EQ(result.mesh.faces, mesh.faces);
}

} // namespace
