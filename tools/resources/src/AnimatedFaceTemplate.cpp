#include "resources/AnimatedFace.h"

#include "config/AdditionalEdges.h"
#include "config/PipelineSubtypes.h"
#include "fitting/AvatarContours.h"
#include "fitting/MeshLandmarks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

namespace vendrill::resources {
namespace {

constexpr size_t none = std::numeric_limits<size_t>::max();
constexpr const char* templateRule = "animated-face template";
constexpr const char* tablesRule = "animated-face built-in tables";

/// The full template is brought to this many faces by splitting faces at the back of the head.
constexpr size_t fullTemplateFaces = 19200;
/// The fit template's face count is sought in this range.
constexpr size_t fitTemplateAimLow = 7300, fitTemplateAimHigh = 7700;
/// Lowest point of the fit template: below the chin.
constexpr float fitTemplateLowest = -0.21f;
/// The rim of the skin this far below the chin stays at the template while the neck may not change.
constexpr float heldBelowChin = 0.02f;
/// The photo's texture points of the mobile layout are scaled by this into the photo rectangle.
constexpr double photoRectScale = 1536.0 / 2048.0;

bool isEye(TemplatePart part)
{
    return part == TemplatePart::leftEye || part == TemplatePart::rightEye;
}

bool isMouthPart(TemplatePart part)
{
    return part == TemplatePart::upperTeeth || part == TemplatePart::lowerTeeth || part == TemplatePart::tongue;
}

cv::Point3f centroid(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face)
{
    return (vertices[face[0]] + vertices[face[1]] + vertices[face[2]]) * (1.f / 3.f);
}

double faceArea(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face)
{
    return 0.5 * cv::norm((vertices[face[1]] - vertices[face[0]]).cross(vertices[face[2]] - vertices[face[0]]));
}

/// new index -> old index, with the given places fixed and every other item in its old order.
std::vector<size_t> orderWith(size_t n, const std::map<size_t, size_t>& fixed)
{
    std::vector<size_t> order(n, none);
    std::vector<bool> used(n, false);
    for (const auto& [to, from] : fixed) {
        if (to >= n || from >= n || used[from] || order[to] != none)
            throw RuleBreach(tablesRule, "a fixed place " + std::to_string(to) + " cannot be given");
        order[to] = from;
        used[from] = true;
    }
    size_t next = 0;
    for (size_t i = 0; i < n; ++i)
        if (order[i] == none) {
            while (used[next])
                ++next;
            order[i] = next;
            used[next] = true;
        }
    return order;
}

std::vector<size_t> inverseOf(const std::vector<size_t>& order)
{
    std::vector<size_t> inverse(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        inverse[order[i]] = i;
    return inverse;
}

template <typename T>
std::vector<T> reordered(const std::vector<T>& items, const std::vector<size_t>& order)
{
    std::vector<T> out;
    out.reserve(order.size());
    for (size_t from : order)
        out.push_back(items[from]);
    return out;
}

/// The eyeball's texture point: the front pole at the eye picture's centre, the iris's edge (30 degrees from the
/// gaze) at the iris radius, the back pole at the picture's rim.
cv::Point2d eyeTexturePoint(const cv::Point3f& offset, double fallbackAzimuth)
{
    const double length = cv::norm(offset);
    const double polar = std::acos(std::clamp(offset.z / length, -1.0, 1.0));
    const double azimuth =
        std::hypot(offset.x, offset.y) < 1e-7 * length ? fallbackAzimuth : std::atan2(offset.y, offset.x);
    constexpr double irisPolar = CV_PI / 6.0;
    const double r = polar <= irisPolar ? animatedFaceIrisRadius * polar / irisPolar
                                        : animatedFaceIrisRadius + (250.0 - animatedFaceIrisRadius) *
                                                                       (polar - irisPolar) / (CV_PI - irisPolar);
    const cv::Point2d centre(animatedFaceEyeRect.x + animatedFaceEyeCentre.x + 0.5,
                             animatedFaceEyeRect.y + animatedFaceEyeCentre.y + 0.5);
    return centre + cv::Point2d(r * std::cos(azimuth), -r * std::sin(azimuth));
}

void relayout(HeadTemplate& head)
{
    for (size_t f = 0; f < head.faces.size(); ++f) {
        const auto& face = head.faces[f];
        const TemplatePart part = head.parts[face[0]];
        if (!isEye(part)) {
            for (cv::Point2d& uv : head.uvs[f])
                uv *= photoRectScale;
            continue;
        }
        const cv::Point3f centre = head.eyeCentres[part == TemplatePart::leftEye ? 0 : 1];
        // The azimuth of a pole corner is that of the face's other corners.
        cv::Point2d around(0, 0);
        for (size_t v : face) {
            const cv::Point3f d = head.vertices[v] - centre;
            const double side = std::hypot(d.x, d.y);
            if (side > 1e-9)
                around += cv::Point2d(d.x / side, d.y / side);
        }
        const double fallback = std::atan2(around.y, around.x);
        for (size_t k = 0; k < 3; ++k)
            head.uvs[f][k] = eyeTexturePoint(head.vertices[face[k]] - centre, fallback);
    }
}

/// Splits the largest faces at the back of the head at their centres, in rounds, until the template has `target`
/// faces.
void splitBackFaces(HeadTemplate& head, std::vector<bool>& hidden, size_t target)
{
    while (head.faces.size() < target) {
        std::vector<size_t> candidates;
        for (size_t f = 0; f < head.faces.size(); ++f) {
            const auto& face = head.faces[f];
            if (head.parts[face[0]] == TemplatePart::skin &&
                std::all_of(face.begin(), face.end(), [&](size_t v) { return head.vertices[v].z < -0.07f; }))
                candidates.push_back(f);
        }
        std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
            return faceArea(head.vertices, head.faces[a]) > faceArea(head.vertices, head.faces[b]);
        });
        const size_t splits = std::min((target - head.faces.size() + 1) / 2, candidates.size() / 2);
        if (splits == 0)
            throw RuleBreach(templateRule, "no faces at the back of the head to reach the full template's count");
        for (size_t i = 0; i < splits; ++i) {
            const size_t f = candidates[i];
            const std::vector<size_t> face = head.faces[f];
            const std::vector<cv::Point2d> uv = head.uvs[f];
            const size_t middle = head.vertices.size();
            head.vertices.push_back(centroid(head.vertices, face));
            head.parts.push_back(TemplatePart::skin);
            head.bodyVertex.push_back(-1);
            head.layers.push_back(1.f);
            hidden.push_back(false);
            const cv::Point2d uvMiddle = (uv[0] + uv[1] + uv[2]) * (1.0 / 3.0);
            head.faces[f] = {face[0], face[1], middle};
            head.uvs[f] = {uv[0], uv[1], uvMiddle};
            head.faces.push_back({face[1], face[2], middle});
            head.uvs.push_back({uv[1], uv[2], uvMiddle});
            head.faces.push_back({face[2], face[0], middle});
            head.uvs.push_back({uv[2], uv[0], uvMiddle});
        }
    }
}

std::vector<std::vector<size_t>> edgeComponents(size_t vertexCount, const TriangleFaces& faces,
                                                const std::vector<size_t>& subset)
{
    std::vector<size_t> parent(subset.size());
    std::iota(parent.begin(), parent.end(), size_t{0});
    const auto root = [&](size_t i) {
        while (parent[i] != i)
            i = parent[i] = parent[parent[i]];
        return i;
    };
    std::map<std::pair<size_t, size_t>, size_t> owner;
    for (size_t i = 0; i < subset.size(); ++i) {
        const auto& face = faces[subset[i]];
        for (size_t k = 0; k < 3; ++k) {
            const auto key = std::minmax(face[k], face[(k + 1) % 3]);
            const auto [at, fresh] = owner.emplace(key, i);
            if (!fresh)
                parent[root(i)] = root(at->second);
        }
    }
    (void)vertexCount;
    std::map<size_t, std::vector<size_t>> groups;
    for (size_t i = 0; i < subset.size(); ++i)
        groups[root(i)].push_back(subset[i]);
    std::vector<std::vector<size_t>> out;
    for (auto& [key, group] : groups)
        out.push_back(std::move(group));
    return out;
}

/// The fit template's faces: the skin in front of the plane z = front and above the chin, as one piece.
std::vector<size_t> fitFacesAt(const HeadTemplate& head, float front)
{
    std::vector<size_t> subset;
    for (size_t f = 0; f < head.faces.size(); ++f) {
        const auto& face = head.faces[f];
        if (std::all_of(face.begin(), face.end(), [&](size_t v) {
                return head.parts[v] == TemplatePart::skin && head.bodyVertex[v] >= 0 && head.vertices[v].z > front &&
                       head.vertices[v].y > fitTemplateLowest;
            }))
            subset.push_back(f);
    }
    auto pieces = edgeComponents(head.vertices.size(), head.faces, subset);
    if (pieces.empty())
        return {};
    auto largest = *std::max_element(pieces.begin(), pieces.end(),
                                     [](const auto& a, const auto& b) { return a.size() < b.size(); });
    // The teeth and the tongue are fitted with the face, so that they follow its mouth.
    for (size_t f = 0; f < head.faces.size(); ++f)
        if (isMouthPart(head.parts[head.faces[f][0]]))
            largest.push_back(f);
    std::sort(largest.begin(), largest.end());
    return largest;
}

size_t distinctVertices(const TriangleFaces& faces, const std::vector<size_t>& subset)
{
    std::set<size_t> used;
    for (size_t f : subset)
        used.insert(faces[f].begin(), faces[f].end());
    return used.size();
}

/// The face and corner rotation whose table point (weights over the rotated corners) lies nearest to `target`.
struct PlacedFace {
    size_t face = none;
    int rotation = 0;
    double distance = std::numeric_limits<double>::max();
};
PlacedFace nearestTableFace(const std::vector<cv::Point3f>& vertices, const TriangleFaces& faces,
                            const std::vector<size_t>& candidates, const std::set<size_t>& taken,
                            const std::array<float, 3>& weights, const cv::Point3f& target)
{
    PlacedFace best;
    for (size_t f : candidates) {
        if (taken.count(f) || cv::norm(centroid(vertices, faces[f]) - target) > 0.03)
            continue;
        for (int r = 0; r < 3; ++r) {
            cv::Point3f p(0, 0, 0);
            for (size_t k = 0; k < 3; ++k)
                p += vertices[faces[f][(k + r) % 3]] * weights[k];
            const double d = cv::norm(p - target);
            if (d < best.distance)
                best = {f, r, d};
        }
    }
    return best;
}

void rotateCorners(std::vector<size_t>& face, int rotation)
{
    std::rotate(face.begin(), face.begin() + rotation, face.end());
}

/// Vertex neighbours along the faces' edges.
std::vector<std::set<size_t>> neighboursOf(size_t count, const TriangleFaces& faces)
{
    std::vector<std::set<size_t>> out(count);
    for (const auto& face : faces)
        for (size_t k = 0; k < 3; ++k) {
            out[face[k]].insert(face[(k + 1) % 3]);
            out[face[(k + 1) % 3]].insert(face[k]);
        }
    return out;
}

/// The vertices on the rim of the faces: those of edges that only one face has.
std::set<size_t> rimOf(const TriangleFaces& faces)
{
    std::map<std::pair<size_t, size_t>, int> uses;
    for (const auto& face : faces)
        for (size_t k = 0; k < 3; ++k)
            ++uses[std::minmax(face[k], face[(k + 1) % 3])];
    std::set<size_t> rim;
    for (const auto& [edge, count] : uses)
        if (count == 1) {
            rim.insert(edge.first);
            rim.insert(edge.second);
        }
    return rim;
}

/// The unused rim vertex farthest out on the cheek's `side` within 6 mm of the height and at least 3 cm from the
/// middle: on the outer rim, not that of an eye or the mouth.
size_t cheekRimStart(const std::vector<cv::Point3f>& vertices, const std::set<size_t>& rim, float side, float height,
                     const std::set<size_t>& used)
{
    size_t start = none;
    float bestScore = std::numeric_limits<float>::max();
    for (size_t v : rim) {
        if (used.count(v) || vertices[v].x * side < 0.03f || std::abs(vertices[v].y - height) > 0.006f)
            continue;
        const float score = -vertices[v].x * side;
        if (score < bestScore) {
            bestScore = score;
            start = v;
        }
    }
    if (start == none)
        throw RuleBreach(tablesRule, "no rim vertex for a cheek contour");
    return start;
}

/// The unused vertex nearest the cheek's middle, 2 cm from the symmetry plane at the height, the front favoured.
size_t cheekMiddle(const std::vector<cv::Point3f>& vertices, float side, float height, const std::set<size_t>& used)
{
    size_t goal = none;
    float bestGoal = std::numeric_limits<float>::max();
    for (size_t v = 0; v < vertices.size(); ++v) {
        const float score =
            std::abs(vertices[v].x * side - 0.02f) + std::abs(vertices[v].y - height) - 0.1f * vertices[v].z;
        if (!used.count(v) && score < bestGoal) {
            bestGoal = score;
            goal = v;
        }
    }
    return goal;
}

/// The shortest path along edges from `start` to `goal` through unused vertices, both ends included; it does not
/// begin at `start` where none reaches `goal`.
std::vector<size_t> shortestPath(const std::vector<cv::Point3f>& vertices,
                                 const std::vector<std::set<size_t>>& neighbours, size_t start, size_t goal,
                                 const std::set<size_t>& used)
{
    std::vector<double> distance(vertices.size(), std::numeric_limits<double>::max());
    std::vector<size_t> previous(vertices.size(), none);
    std::set<std::pair<double, size_t>> queue{{0.0, start}};
    distance[start] = 0;
    while (!queue.empty()) {
        const auto [d, v] = *queue.begin();
        queue.erase(queue.begin());
        if (v == goal)
            break;
        for (size_t n : neighbours[v]) {
            const double through = d + cv::norm(vertices[n] - vertices[v]);
            if (!used.count(n) && through < distance[n]) {
                queue.erase({distance[n], n});
                distance[n] = through;
                previous[n] = v;
                queue.insert({through, n});
            }
        }
    }
    std::vector<size_t> path;
    for (size_t v = goal; v != none; v = previous[v])
        path.push_back(v);
    std::reverse(path.begin(), path.end());
    return path;
}

/// Chains of seven fit vertices across a cheek, from the fit template's rim towards the nose, at the given heights:
/// seven vertices spread along the shortest path from the rim to the cheek's middle.
std::vector<std::vector<size_t>> cheekChains(const std::vector<cv::Point3f>& vertices, const TriangleFaces& faces,
                                             float side, const std::vector<float>& heights, std::set<size_t>& used)
{
    const std::set<size_t> rim = rimOf(faces);
    const auto neighbours = neighboursOf(vertices.size(), faces);
    std::vector<std::vector<size_t>> chains;
    for (float height : heights) {
        const size_t start = cheekRimStart(vertices, rim, side, height, used);
        const size_t goal = cheekMiddle(vertices, side, height, used);
        const std::vector<size_t> path = shortestPath(vertices, neighbours, start, goal, used);
        if (path.size() < 7 || path.front() != start)
            throw RuleBreach(tablesRule, "a cheek contour at height " + std::to_string(height) + " has " +
                                             std::to_string(path.size()) + " vertices from x " +
                                             std::to_string(vertices[start].x) + " to " +
                                             std::to_string(vertices[goal].x));
        std::vector<size_t> chain;
        for (size_t j = 0; j < 7; ++j)
            chain.push_back(path[j * (path.size() - 1) / 6]);
        used.insert(chain.begin(), chain.end());
        chains.push_back(chain);
    }
    return chains;
}

/// The fit template's rows of the face-point table, A column, and the full template's, B column.
struct TableRow {
    size_t faceA;
    size_t faceB;
    std::array<float, 3> weights;
};

/// The table the library uses, read back through its own function: the face of row i is found by giving each
/// face a distinct position and reading which one comes back.
std::vector<TableRow> libraryTable()
{
    // Two probes: vertices of face f are at (f, 0, 0), (0, f, 0), (0, 0, f) once for A and once for B, so the
    // landmark's coordinates name the face and its weights.
    std::vector<TableRow> rows(68, {none, none, {0, 0, 0}});
    for (int column = 0; column < 2; ++column) {
        const size_t count = column == 0 ? fitTemplateMostFaces : fullTemplateMostFaces;
        std::vector<cv::Point3f> vertices;
        TriangleFaces faces;
        for (size_t f = 0; f < count; ++f) {
            const auto base = vertices.size();
            const float value = static_cast<float>(f + 1);
            vertices.emplace_back(value, 0.f, 0.f);
            vertices.emplace_back(0.f, value, 0.f);
            vertices.emplace_back(0.f, 0.f, value);
            faces.push_back({base, base + 1, base + 2});
        }
        std::vector<cv::Point3f> points;
        mesh2landmarks_new(vertices, faces, points, true, column == 1);
        for (size_t i = 0; i < 68; ++i) {
            const cv::Point3f p = points[i];
            if (std::isnan(p.x))
                continue;
            // value * (w0, w1, w2) with the weights summing to one.
            const float value = p.x + p.y + p.z;
            const size_t face = static_cast<size_t>(std::lround(value)) - 1;
            (column == 0 ? rows[i].faceA : rows[i].faceB) = face;
            rows[i].weights = {p.x / value, p.y / value, p.z / value};
        }
    }
    return rows;
}

/// The fit template's faces: the front of the face, with a face count in the library's range.
std::vector<size_t> fitFaceSubset(const HeadTemplate& head)
{
    std::vector<size_t> fitSubset;
    float low = -0.15f, high = 0.1f;
    for (int i = 0; i < 40; ++i) {
        const float middle = 0.5f * (low + high);
        fitSubset = fitFacesAt(head, middle);
        if (fitSubset.size() > fitTemplateAimHigh)
            low = middle;
        else if (fitSubset.size() < fitTemplateAimLow)
            high = middle;
        else
            break;
    }
    if (fitSubset.size() < fitTemplateLeastFaces || fitSubset.size() > fitTemplateMostFaces ||
        distinctVertices(head.faces, fitSubset) < fitTemplateLeastVertices)
        throw RuleBreach(templateRule, "no front of the face has the fit template's counts (" +
                                           std::to_string(fitSubset.size()) + " faces)");
    return fitSubset;
}

/// Where the library's face-point table wants faces: new place -> old index, of the full template's faces and of
/// the fit subset's.
struct TableFacePlaces {
    std::map<size_t, size_t> full, fit;
};

/// The face-point faces, the same faces serving both columns, each turned so that its corners take the table's
/// weights.
TableFacePlaces placeTableFaces(HeadTemplate& head, const std::vector<size_t>& fitSubset)
{
    std::vector<size_t> fitSkin;
    for (size_t f : fitSubset)
        if (head.parts[head.faces[f][0]] == TemplatePart::skin)
            fitSkin.push_back(f);
    const std::vector<TableRow> table = libraryTable();
    TableFacePlaces places;
    std::set<size_t> taken;
    for (size_t i = 0; i < 68; ++i) {
        if (table[i].faceA == none && table[i].faceB == none)
            continue;
        cv::Point3f target = head.landmarks[i];
        if (std::isnan(target.x))
            throw RuleBreach(tablesRule, "face point " + std::to_string(i) + " has no place on the template");
        const PlacedFace placed = nearestTableFace(head.vertices, head.faces, fitSkin, taken, table[i].weights, target);
        if (placed.face == none || placed.distance > 0.004)
            throw RuleBreach(tablesRule, "face point " + std::to_string(i) + " lands " +
                                             std::to_string(placed.distance) + " m from its place");
        taken.insert(placed.face);
        rotateCorners(head.faces[placed.face], placed.rotation);
        std::rotate(head.uvs[placed.face].begin(), head.uvs[placed.face].begin() + placed.rotation,
                    head.uvs[placed.face].end());
        places.full[table[i].faceB] = placed.face;
        const size_t inSubset =
            size_t(std::lower_bound(fitSubset.begin(), fitSubset.end(), placed.face) - fitSubset.begin());
        places.fit[table[i].faceA] = inSubset;
    }
    return places;
}

/// Lid-to-eyeball links: per eye, the top, outer and inner lid vertices and the eyeball vertex nearest each, at the
/// places of the library's extra edges (new place -> old vertex).
std::map<size_t, size_t> lidLinkPlaces(const HeadTemplate& head, const std::vector<bool>& hidden)
{
    std::vector<std::pair<size_t, size_t>> edges;
    fillAdditionalEdges(edges, AnimatedFacePipelineSubtype::vendrillLegacyStyled);
    if (edges.size() != 6)
        throw RuleBreach(tablesRule, "the library's extra edges are not the six lid links");
    std::map<size_t, size_t> places;
    for (int eye = 0; eye < 2; ++eye) {
        const TemplatePart part = eye == 0 ? TemplatePart::leftEye : TemplatePart::rightEye;
        const cv::Point3f centre = head.eyeCentres[eye];
        const float side = eye == 0 ? 1.f : -1.f;
        std::vector<size_t> lids;
        for (size_t v = 0; v < head.vertices.size(); ++v)
            if (head.parts[v] == TemplatePart::skin && !hidden[v] &&
                cv::norm(head.vertices[v] - centre) < head.eyeRadius + 0.004 && head.vertices[v].z > centre.z)
                lids.push_back(v);
        if (lids.size() < 3)
            throw RuleBreach(tablesRule, "too few lid vertices for the eyeball links");
        const auto pick = [&](auto score) {
            return *std::max_element(lids.begin(), lids.end(), [&](size_t a, size_t b) { return score(a) < score(b); });
        };
        const size_t top = pick([&](size_t v) { return head.vertices[v].y; });
        const size_t outer = pick([&](size_t v) { return head.vertices[v].x * side; });
        const size_t inner = pick([&](size_t v) { return -head.vertices[v].x * side; });
        std::set<size_t> usedEye;
        const auto nearestEye = [&](size_t lid) {
            size_t best = none;
            double bestDistance = 1e9;
            for (size_t v = 0; v < head.vertices.size(); ++v)
                if (head.parts[v] == part && !usedEye.count(v)) {
                    const double d = cv::norm(head.vertices[v] - head.vertices[lid]);
                    if (d < bestDistance) {
                        bestDistance = d;
                        best = v;
                    }
                }
            usedEye.insert(best);
            return best;
        };
        const size_t lidsOfEye[3] = {top, outer, inner};
        for (int k = 0; k < 3; ++k) {
            const auto& [lidPlace, eyePlace] = edges[size_t(eye * 3 + k)];
            places[lidPlace] = lidsOfEye[k];
            places[eyePlace] = nearestEye(lidsOfEye[k]);
        }
    }
    return places;
}

/// Weights of the full template: anchors (-1) where the fit template lies, held (1) on the skin's rim at the bottom
/// of the neck, free (0) elsewhere.
std::vector<float> fullTemplateWeights(const HeadTemplate& head, const std::vector<size_t>& fitSubset)
{
    std::vector<bool> inFit(head.vertices.size(), false);
    for (size_t f : fitSubset)
        for (size_t v : head.faces[f])
            inFit[v] = true;
    std::vector<bool> rim(head.vertices.size(), false);
    std::map<std::pair<size_t, size_t>, int> uses;
    for (const auto& face : head.faces)
        if (head.parts[face[0]] == TemplatePart::skin)
            for (size_t k = 0; k < 3; ++k)
                ++uses[std::minmax(face[k], face[(k + 1) % 3])];
    for (const auto& [edge, count] : uses)
        if (count == 1)
            rim[edge.first] = rim[edge.second] = true;
    const float heldLevel = head.landmarks[8].y - heldBelowChin;
    std::vector<float> weights(head.vertices.size(), 0.f);
    for (size_t v = 0; v < head.vertices.size(); ++v)
        weights[v] = inFit[v] ? -1.f : (rim[v] && head.vertices[v].y < heldLevel);
    return weights;
}

/// The full template with its vertices and faces at their places; returns each old face's new index.
std::vector<size_t> reorderFullTemplate(AnimatedFaceTemplate& out, const HeadTemplate& head,
                                        const std::vector<bool>& hidden, const std::vector<float>& weights,
                                        const std::map<size_t, size_t>& vertexPlaces,
                                        const std::map<size_t, size_t>& facePlaces)
{
    if (head.vertices.size() < fullTemplateLeastVertices)
        throw RuleBreach(templateRule,
                         "the full template has fewer than " + std::to_string(fullTemplateLeastVertices) + " vertices");
    const std::vector<size_t> vertexOrder = orderWith(head.vertices.size(), vertexPlaces);
    const std::vector<size_t> newVertex = inverseOf(vertexOrder);
    const std::vector<size_t> faceOrder = orderWith(head.faces.size(), facePlaces);
    out.head = head;
    out.head.vertices = reordered(head.vertices, vertexOrder);
    out.head.parts = reordered(head.parts, vertexOrder);
    out.head.bodyVertex = reordered(head.bodyVertex, vertexOrder);
    out.head.layers = reordered(head.layers, vertexOrder);
    out.head.fitWeights.clear();
    out.head.hidden = reordered(hidden, vertexOrder);
    out.weights = reordered(weights, vertexOrder);
    out.head.faces = reordered(head.faces, faceOrder);
    out.head.uvs = reordered(head.uvs, faceOrder);
    for (auto& face : out.head.faces)
        for (size_t& v : face)
            v = newVertex[v];
    return inverseOf(faceOrder);
}

/// The fit template cut out of the reordered full template, in the subset's face order.
struct FitCut {
    std::vector<cv::Point3f> vertices;
    TriangleFaces faces;
    std::vector<size_t> fullVertices; ///< per fit vertex, its full template vertex
};

FitCut cutFitTemplate(const HeadTemplate& full, const std::vector<size_t>& fitSubset,
                      const std::vector<size_t>& newFace)
{
    FitCut fit;
    std::map<size_t, size_t> fullToFit;
    for (size_t f : fitSubset) {
        std::vector<size_t> face;
        for (size_t v : full.faces[newFace[f]]) {
            const auto [at, fresh] = fullToFit.emplace(v, fit.fullVertices.size());
            if (fresh)
                fit.fullVertices.push_back(v);
            face.push_back(at->second);
        }
        fit.faces.push_back(face);
    }
    for (size_t v : fit.fullVertices)
        fit.vertices.push_back(full.vertices[v]);
    return fit;
}

/// The library's cheek contours on the fit template (new place -> old fit vertex). Its first six contours lie on one
/// cheek and the other five on the other; they run from the jaw line between the ear and the chin.
std::map<size_t, size_t> contourPlaces(const HeadTemplate& full, const FitCut& fit)
{
    std::vector<std::vector<size_t>> contours;
    initializeAvatarContours(contours);
    std::map<size_t, size_t> places;
    const cv::Point3f nose = full.landmarks[30], chin = full.landmarks[8];
    TriangleFaces fitSkinFaces;
    for (const auto& face : fit.faces)
        if (full.parts[fit.fullVertices[face[0]]] == TemplatePart::skin)
            fitSkinFaces.push_back(face);
    std::set<size_t> used;
    for (int side = 0; side < 2; ++side) {
        const size_t first = side == 0 ? 0 : 6, count = side == 0 ? 6 : 5;
        std::vector<float> heights;
        for (size_t k = 0; k < count; ++k)
            heights.push_back(nose.y + (chin.y - nose.y) * (0.1f + 0.8f * float(k) / float(count - 1)));
        const auto chains = cheekChains(fit.vertices, fitSkinFaces, side == 0 ? 1.f : -1.f, heights, used);
        for (size_t k = 0; k < count; ++k)
            for (size_t j = 0; j < 7; ++j)
                places[contours[first + k][j]] = chains[k][j];
    }
    return places;
}

/// The fit template in its own order: cheek contours at their places, face-point faces at theirs.
void orderFitTemplate(AnimatedFaceTemplate& out, const FitCut& fit, const std::map<size_t, size_t>& facePlaces)
{
    const std::vector<size_t> vertexOrder = orderWith(fit.vertices.size(), contourPlaces(out.head, fit));
    const std::vector<size_t> newVertex = inverseOf(vertexOrder);
    const std::vector<size_t> faceOrder = orderWith(fit.faces.size(), facePlaces);
    out.fitVertices = reordered(fit.vertices, vertexOrder);
    out.fitToFull = reordered(fit.fullVertices, vertexOrder);
    out.fitFaces = reordered(fit.faces, faceOrder);
    for (auto& face : out.fitFaces)
        for (size_t& v : face)
            v = newVertex[v];
}

} // namespace

AnimatedFaceTemplate buildAnimatedFaceTemplate(const HeadTemplate& mobile)
{
    HeadTemplate head = mobile;
    std::vector<bool> hidden(head.vertices.size(), false);
    for (size_t v = 0; v < mobile.hidden.size(); ++v)
        hidden[v] = mobile.hidden[v];
    relayout(head);
    splitBackFaces(head, hidden, fullTemplateFaces);

    const std::vector<size_t> fitSubset = fitFaceSubset(head);
    const TableFacePlaces facePlaces = placeTableFaces(head, fitSubset);
    const std::map<size_t, size_t> vertexPlaces = lidLinkPlaces(head, hidden);
    const std::vector<float> weights = fullTemplateWeights(head, fitSubset);
    AnimatedFaceTemplate out;
    const std::vector<size_t> newFace = reorderFullTemplate(out, head, hidden, weights, vertexPlaces, facePlaces.full);
    orderFitTemplate(out, cutFitTemplate(out.head, fitSubset, newFace), facePlaces.fit);
    return out;
}

namespace {

[[noreturn]] void broken(const std::string& rule, const std::string& detail)
{
    throw RuleBreach(rule, detail);
}

/// The counts of the fit and the full template in the library's ranges, with one weight and texture point each.
void checkCounts(const AnimatedFaceTemplate& face)
{
    const HeadTemplate& head = face.head;
    if (face.fitVertices.size() < fitTemplateLeastVertices)
        broken("fit template vertex count", std::to_string(face.fitVertices.size()) + " vertices");
    if (face.fitFaces.size() < fitTemplateLeastFaces || face.fitFaces.size() > fitTemplateMostFaces)
        broken("fit template face count", std::to_string(face.fitFaces.size()) + " faces");
    if (head.faces.size() < fullTemplateLeastFaces || head.faces.size() > fullTemplateMostFaces)
        broken("full template face count", std::to_string(head.faces.size()) + " faces");
    if (head.vertices.size() < fullTemplateLeastVertices)
        broken("full template vertex count", std::to_string(head.vertices.size()) + " vertices");
    if (face.weights.size() != head.vertices.size() || head.uvs.size() != head.faces.size())
        broken("full template attributes", "weights or texture points do not match the mesh");
}

/// Anchors equal a fit vertex bit for bit, every fit vertex is an anchor, and the neck is held.
void checkAnchors(const AnimatedFaceTemplate& face)
{
    const HeadTemplate& head = face.head;
    std::set<std::tuple<float, float, float>> fitPoints;
    for (const cv::Point3f& p : face.fitVertices)
        fitPoints.emplace(p.x, p.y, p.z);
    size_t anchors = 0;
    for (size_t v = 0; v < head.vertices.size(); ++v)
        if (face.weights[v] < 0) {
            ++anchors;
            if (!fitPoints.count({head.vertices[v].x, head.vertices[v].y, head.vertices[v].z}))
                broken("anchors on the fit template", "vertex " + std::to_string(v) + " is no fit vertex");
        }
    const size_t held = size_t(std::count(face.weights.begin(), face.weights.end(), 1.f));
    if (held < 20)
        broken("held neck", std::to_string(held) + " vertices are held at the bottom of the neck");
    if (anchors != face.fitVertices.size())
        broken("anchors on the fit template",
               std::to_string(anchors) + " anchors for " + std::to_string(face.fitVertices.size()) + " fit vertices");
}

/// Face points of both tables on the template's own face points, and on photo faces.
void checkTableFacePoints(const AnimatedFaceTemplate& face)
{
    const HeadTemplate& head = face.head;
    const auto photoFace = [&](const std::vector<size_t>& f) {
        return std::all_of(f.begin(), f.end(), [&](size_t v) { return face.weights[v] < 0; });
    };
    std::vector<cv::Point3f> fitPointsA, fullPointsB;
    mesh2landmarks_new(face.fitVertices, face.fitFaces, fitPointsA, true, false);
    mesh2landmarks_new(head.vertices, head.faces, fullPointsB, true, true);
    const std::vector<TableRow> table = libraryTable();
    for (size_t i = 0; i < 68; ++i) {
        if (table[i].faceA == none)
            continue;
        if (!photoFace(head.faces[table[i].faceB]))
            broken("face points on photo faces", "face point " + std::to_string(i));
        for (const cv::Point3f& p : {fitPointsA[i], fullPointsB[i]})
            if (!(cv::norm(p - head.landmarks[i]) < 0.005))
                broken("face points in place", "face point " + std::to_string(i) + " is " +
                                                   std::to_string(cv::norm(p - head.landmarks[i])) + " m off");
    }
}

/// Cheek contours: seven distinct fit vertices of positive length each, on the cheeks.
void checkCheekContours(const AnimatedFaceTemplate& face)
{
    std::vector<std::vector<size_t>> contours;
    initializeAvatarContours(contours);
    for (const auto& contour : contours) {
        double length = 0;
        for (size_t j = 0; j < contour.size(); ++j) {
            if (contour[j] >= face.fitVertices.size())
                broken("cheek contours", "vertex " + std::to_string(contour[j]) + " is outside the fit template");
            if (j > 0)
                length += cv::norm(face.fitVertices[contour[j]] - face.fitVertices[contour[j - 1]]);
        }
        if (!(length > 0) || std::abs(face.fitVertices[contour[0]].x) < 0.02f)
            broken("cheek contours", "a contour of zero length or off the cheek");
    }
}

/// Lid links: a skin vertex of a lid and a vertex of the eyeball behind it, within a few millimetres.
void checkLidLinks(const HeadTemplate& head)
{
    std::vector<std::pair<size_t, size_t>> edges;
    fillAdditionalEdges(edges, AnimatedFacePipelineSubtype::vendrillLegacyStyled);
    for (const auto& [lid, eye] : edges) {
        if (lid >= head.vertices.size() || eye >= head.vertices.size() || head.parts[lid] != TemplatePart::skin ||
            !isEye(head.parts[eye]) || cv::norm(head.vertices[lid] - head.vertices[eye]) > 0.01)
            broken("lid links", "(" + std::to_string(lid) + ", " + std::to_string(eye) + ")");
    }
}

/// Texture points: photo faces inside the photo rectangle, eyeballs inside the eye picture.
void checkTextureLayout(const HeadTemplate& head)
{
    for (size_t f = 0; f < head.faces.size(); ++f) {
        const cv::Rect2d area =
            isEye(head.parts[head.faces[f][0]]) ? cv::Rect2d(animatedFaceEyeRect) : cv::Rect2d(animatedFacePhotoRect);
        for (const cv::Point2d& uv : head.uvs[f])
            if (!area.contains(uv))
                broken("texture layout", "face " + std::to_string(f) + " leaves its rectangle");
    }
}

} // namespace

void checkAnimatedFaceTemplate(const AnimatedFaceTemplate& face)
{
    checkCounts(face);
    checkAnchors(face);
    checkTableFacePoints(face);
    checkCheekContours(face);
    checkLidLinks(face.head);
    checkTextureLayout(face.head);
}

} // namespace vendrill::resources
