/*
 * Finds, for one orthographic view along z, the faces that no other face hides, where a smaller z
 * is nearer. Faces turned away are dropped first; then a line sweeps along x over the bounding
 * boxes of the remaining triangles, while a container holds the boxes it crosses by their y span.
 * Pairs with overlapping boxes are compared by outline, then by depth range, then by plane, and
 * the hidden one is marked. One hidden part is enough to mark a whole face, and each unmarked
 * facing face adds one to its accumulator entry.
 */
#include "mesh_utils/OrthogonalVisibility.h"

#include "base/Check.h"
#include "utils/triangles.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace {

struct UVBoundingBox {
    double minU = 0, minV = 0, maxU = 0, maxV = 0;
    // Position in the lists of facing faces, not the index of the face in the mesh.
    int polygonIndex = -1;
};

UVBoundingBox boxOf(const std::vector<cv::Point2d>& polygon, int index)
{
    UVBoundingBox box{polygon[0].x, polygon[0].y, polygon[0].x, polygon[0].y, index};
    for (size_t i = 1; i < 3; ++i) {
        box.minU = std::min(box.minU, polygon[i].x);
        box.maxU = std::max(box.maxU, polygon[i].x);
        box.minV = std::min(box.minV, polygon[i].y);
        box.maxV = std::max(box.maxV, polygon[i].y);
    }
    return box;
}

/// The boxes that the sweep line crosses, ordered by their lower v; equal keys keep their insertion order.
class IntervalContainerNaive {
public:
    void insertInterval(const UVBoundingBox* box)
    {
        activeSegments.emplace(box->minV, box);
        activeLengths.insert(box->maxV - box->minV);
    }
    bool deleteInterval(const UVBoundingBox* box)
    {
        // Boxes with the same lower v share a key, so the pointer picks the right one. The length
        // is computed by the same expression as on insertion and so matches exactly, provided that
        // a box does not change while it is active.
        auto [first, last] = activeSegments.equal_range(box->minV);
        for (auto it = first; it != last; ++it)
            if (it->second == box) {
                activeSegments.erase(it);
                auto length = activeLengths.find(box->maxV - box->minV);
                CHECK(length != activeLengths.end());
                activeLengths.erase(length);
                return true;
            }
        return false;
    }
    /// The active boxes that strictly overlap the query in v.
    void findIntersections(const UVBoundingBox& query, std::vector<const UVBoundingBox*>& result) const
    {
        if (activeSegments.empty())
            return;
        // No active box is longer than this, so one that starts below query.minV - longest ends
        // before the query begins. With longest 3 and a query from 10 to 12 the scan starts at 7
        // and passes over a box from 6 to 9.
        const double longest = *activeLengths.begin();
        for (auto it = activeSegments.lower_bound(query.minV - longest);
             it != activeSegments.end() && !(it->first > query.maxV); ++it)
            if (query.minV < it->second->maxV && it->second->minV < query.maxV)
                result.push_back(it->second);
    }

private:
    std::multimap<double, const UVBoundingBox*> activeSegments;
    std::multiset<double, std::greater<>> activeLengths;
};

} // namespace

// Returns 0 when the first triangle hides the second, 1 when the second hides the first, 2 or 4
// when the corners give no single order, and 3 when two triangles with a shared corner do not hide
// each other. Both planes are solved for z, so a plane without a z term gives 2.
int checkTrianglesOcclusionByPlanes(const std::vector<cv::Point2d>& triangle1, const cv::Vec4f& plane1,
                                    const std::vector<cv::Point2d>& triangle2, const cv::Vec4f& plane2,
                                    const std::pair<int, int>* sharedCorner)
{
    if (plane1[2] == 0 || plane2[2] == 0)
        return 2;
    // The function g is the depth of plane 1 minus that of plane 2. For z = 2, stored as (0, 0,
    // -1, 2), and z = 5, stored as (0, 0, -1, 5), it is -3: negative means that the first plane is
    // nearer.
    const float ga = plane2[0] / plane2[2] - plane1[0] / plane1[2];
    const float gb = plane2[1] / plane2[2] - plane1[1] / plane1[2];
    const float gd = plane2[3] / plane2[2] - plane1[3] / plane1[2];
    auto g = [&](const cv::Point2d& p) { return float(double(ga) * p.x + double(gb) * p.y + double(gd)); };
    int pos1 = 0, neg1 = 0, pos2 = 0, neg2 = 0;
    // A corner where both planes have equal depth counts for neither side, so two coplanar
    // triangles without a shared corner end with pos1 == 0 and the answer 0.
    for (const auto& p : triangle1)
        (g(p) > 0 ? pos1 : g(p) < 0 ? neg1 : pos1) += g(p) != 0;
    auto countSecond = [&] {
        for (const auto& p : triangle2)
            (g(p) > 0 ? pos2 : neg2) += g(p) != 0;
    };
    if (!sharedCorner) {
        if (pos1 == 0)
            return 0;
        if (neg1 == 0)
            return 1;
        // The first triangle has corners on both sides of the second plane, so the corners of the
        // second triangle must decide.
        countSecond();
        if (pos2 == 0)
            return 0;
        if (neg2 == 0)
            return 1;
        return 2;
    }
    countSecond();
    // At the shared corner both depths are the same and a sign there is only rounding noise, so it
    // is taken out of both counts.
    const float g1 = g(triangle1[size_t(sharedCorner->first)]), g2 = g(triangle2[size_t(sharedCorner->second)]);
    if (g1 > 0)
        --pos1;
    else if (g1 < 0)
        --neg1;
    if (g2 > 0)
        --pos2;
    else if (g2 < 0)
        --neg2;
    // The free corners of each triangle lie behind or on the other's plane, or those of each lie
    // in front of or on it. The two then merely fold at the shared corner.
    if ((pos2 == 0 && neg1 == 0) || (neg2 == 0 && pos1 == 0))
        return 3;
    if (pos1 == 0 || pos2 == 0)
        return 0;
    if (neg1 > 0 && neg2 > 0)
        return 4;
    return 1;
}

namespace {

/// The faces turned towards the view, with what the occlusion tests need of each, in face order.
struct FacingFaces {
    // The lists up to maxDepth run in parallel, one entry per facing face.
    std::vector<int> initialIndex;
    std::vector<cv::Vec4f> planes;
    std::vector<std::vector<cv::Point2d>> triangles;
    std::vector<float> minDepth, maxDepth;
    /// Per vertex: 0 when a culled face uses it, so it may lie on an outline.
    std::vector<char> interior;
};

FacingFaces collectFacingFaces(const std::vector<cv::Point3f>& vertices_camera,
                               const std::vector<std::vector<size_t>>& faces, const std::vector<bool>& culledVertices)
{
    FacingFaces facing;
    facing.interior.assign(vertices_camera.size(), 1);
    for (size_t f = 0; f < faces.size(); ++f) {
        const auto& face = faces[f];
        bool culled = std::all_of(face.begin(), face.end(), [&](size_t v) { return bool(culledVertices[v]); });
        cv::Point3f n;
        if (!culled) {
            CHECK(face.size() == 3);
            const cv::Point3f &q0 = vertices_camera[face[0]], &q1 = vertices_camera[face[1]],
                              &q2 = vertices_camera[face[2]];
            n = (q1 - q0).cross(q2 - q0);
            // Edge-on faces, with n.z equal to 0, go too, which keeps the third plane coefficient
            // non-zero for the divisions in checkTrianglesOcclusionByPlanes.
            culled = n.z >= 0;
        }
        if (culled) {
            // One culled face is enough to clear the flag of a vertex, whatever other faces use
            // it.
            for (size_t v : face)
                facing.interior[v] = 0;
            continue;
        }
        const cv::Point3f& q0 = vertices_camera[face[0]];
        facing.planes.emplace_back(n.x, n.y, n.z, -(n.x * q0.x + n.y * q0.y + n.z * q0.z));
        facing.initialIndex.push_back(int(f));
        facing.triangles.emplace_back();
        float low = q0.z, high = q0.z;
        for (size_t v : face) {
            facing.triangles.back().emplace_back(vertices_camera[v].x, vertices_camera[v].y);
            low = std::min(low, vertices_camera[v].z);
            high = std::max(high, vertices_camera[v].z);
        }
        facing.minDepth.push_back(low);
        facing.maxDepth.push_back(high);
    }
    return facing;
}

/// A box's opening or closing edge as the sweep line meets it along u.
struct SweepEvent {
    bool open;
    double x;
    const UVBoundingBox* box;
};

std::vector<SweepEvent> sweepEvents(const std::vector<UVBoundingBox>& boxes)
{
    std::vector<SweepEvent> events;
    // The events point into boxes, which must stay in place until the sweep ends. A facing
    // triangle has some extent in x, so its box opens before it closes.
    for (const auto& box : boxes) {
        events.push_back({true, box.minU, &box});
        events.push_back({false, box.maxU, &box});
    }
    // Closing first at equal x: boxes that only touch across u are not compared either.
    std::stable_sort(events.begin(), events.end(), [](const SweepEvent& a, const SweepEvent& b) {
        return a.x < b.x || (a.x == b.x && !a.open && b.open);
    });
    return events;
}

/// Marks which of two facing faces with overlapping boxes hides the other, if either does.
void testPair(const FacingFaces& facing, const std::vector<std::vector<size_t>>& faces, std::vector<char>& occluded,
              int O, int P)
{
    const std::vector<float>& minDepth = facing.minDepth;
    const std::vector<float>& maxDepth = facing.maxDepth;
    // The farther triangle is already marked and cannot hide the nearer one, so the tests below
    // would change nothing.
    if ((minDepth[size_t(P)] > maxDepth[size_t(O)] && occluded[size_t(P)]) ||
        (minDepth[size_t(O)] > maxDepth[size_t(P)] && occluded[size_t(O)]))
        return;
    const auto& fo = faces[size_t(facing.initialIndex[size_t(O)])];
    const auto& fp = faces[size_t(facing.initialIndex[size_t(P)])];
    int shared = 0;
    std::pair<int, int> corner{-1, -1};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (fo[size_t(i)] == fp[size_t(j)]) {
                ++shared;
                corner = {i, j};
                // Around such a vertex there are only facing faces, so the pair is taken as
                // neighbours on one surface and left unmarked.
                if (facing.interior[fo[size_t(i)]])
                    return;
            }
    if (shared == 2)
        return;
    const auto& to = facing.triangles[size_t(O)];
    const auto& tp = facing.triangles[size_t(P)];
    // The triangles touch at the shared corner in any case, so the question is whether their
    // angles there overlap. Testing o1 without o2 is enough: if neither p1 nor p2 lies in O's
    // angle, an overlap means that O's angle lies wholly within P's.
    if (shared == 1) {
        const cv::Point2d& s = to[size_t(corner.first)];
        const cv::Point2d &o1 = to[size_t((corner.first + 1) % 3)], &o2 = to[size_t((corner.first + 2) % 3)];
        const cv::Point2d &p1 = tp[size_t((corner.second + 1) % 3)], &p2 = tp[size_t((corner.second + 2) % 3)];
        if (!isPointInsideCone(s, o1, o2, p1) && !isPointInsideCone(s, o1, o2, p2) && !isPointInsideCone(s, p1, p2, o1))
            return;
    } else if (!triTriOverlapTest2D(to, tp)) {
        return;
    }
    // Separate depth ranges settle the order without the planes.
    if (minDepth[size_t(P)] > maxDepth[size_t(O)]) {
        occluded[size_t(P)] = 1;
        return;
    }
    if (minDepth[size_t(O)] > maxDepth[size_t(P)]) {
        occluded[size_t(O)] = 1;
        return;
    }
    switch (checkTrianglesOcclusionByPlanes(to, facing.planes[size_t(O)], tp, facing.planes[size_t(P)],
                                            shared == 1 ? &corner : nullptr)) {
    case 0: occluded[size_t(P)] = 1; break;
    case 1: occluded[size_t(O)] = 1; break;
    case 2:
    case 4: occluded[size_t(O)] = occluded[size_t(P)] = 1; break;
    case 3: break;
    default: CHECK(false);
    }
}

} // namespace

void computeOrthogonalVisibility(const std::vector<cv::Point3f>& vertices_camera,
                                 const std::vector<std::vector<size_t>>& faces,
                                 std::vector<uint64_t>& visibilityAccumulator,
                                 const std::vector<bool>* alreadyCulledVertices)
{
    CHECK(visibilityAccumulator.size() == faces.size());
    std::vector<bool> culledVertices(vertices_camera.size(), false);
    if (alreadyCulledVertices) {
        CHECK(alreadyCulledVertices->size() == vertices_camera.size());
        culledVertices = *alreadyCulledVertices;
    }
    const FacingFaces facing = collectFacingFaces(vertices_camera, faces, culledVertices);
    const size_t count = facing.initialIndex.size();
    std::vector<UVBoundingBox> boxes;
    boxes.reserve(count);
    for (size_t i = 0; i < count; ++i)
        boxes.push_back(boxOf(facing.triangles[i], int(i)));

    std::vector<char> occluded(count, 0);
    IntervalContainerNaive active;
    std::vector<const UVBoundingBox*> found;
    for (const SweepEvent& event : sweepEvents(boxes)) {
        if (!event.open) {
            active.deleteInterval(event.box);
            continue;
        }
        found.clear();
        // Searching before inserting keeps a box from meeting itself and brings up an overlapping
        // pair just once, when the later box opens.
        active.findIntersections(*event.box, found);
        for (const UVBoundingBox* other : found)
            testPair(facing, faces, occluded, event.box->polygonIndex, other->polygonIndex);
        active.insertInterval(event.box);
    }
    // The counts add to what the accumulator already held, so it can gather several views.
    for (size_t i = 0; i < count; ++i)
        if (!occluded[i])
            ++visibilityAccumulator[size_t(facing.initialIndex[i])];
}
