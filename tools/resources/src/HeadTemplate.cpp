#include "resources/HeadTemplate.h"

#include "resources/TemplateImages.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

namespace vendrill::resources {
namespace {

/// The cut below the neck: a skin vertex stays when y > cutHeight + cutRise x^2, so that the cut runs across the
/// upper chest and back and rises over the shoulders, leaving only their top.
constexpr float cutHeight = -0.20f;
constexpr float cutRise = 8.f;

/// Separate surfaces (lips, lids, eyeballs, teeth) are kept at least this far apart: the fit ties together any two
/// vertices nearer than a millimetre.
constexpr float surfaceGap = 0.0015f;
constexpr float tieRadius = 0.001f;

/// A grown eyeball's radius, and how far back an eyeball may move to grow towards it.
constexpr float eyeballRadius = 0.012f;
constexpr float maximumEyeShift = 0.004f, eyeShiftStep = 0.0005f;

/// Eyeball sphere: rings of vertices between the front and the back pole and segments around the gaze; the two fans
/// and the 20 bands give 2 x 20 x 21 = 840 faces.
constexpr int eyeSegments = 20;
constexpr int eyeRings = 21;
static_assert(2 * eyeSegments * eyeRings == eyeballFaces);

const char* const teethMaterials[] = {"helper-upper-teeth", "helper-lower-teeth", "helper-tongue"};
const TemplatePart teethParts[] = {TemplatePart::upperTeeth, TemplatePart::lowerTeeth, TemplatePart::tongue};

float squaredLength(const cv::Point3f& p)
{
    return p.dot(p);
}

cv::Point3f faceNormal(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face)
{
    return (vertices[face[1]] - vertices[face[0]]).cross(vertices[face[2]] - vertices[face[0]]);
}

/// The two triangles of a quad, split along its shorter diagonal; corners keep the quad's winding.
std::array<std::array<int, 3>, 2> splitQuad(const std::vector<cv::Point3f>& vertices, const std::array<int, 4>& q)
{
    if (squaredLength(vertices[q[0]] - vertices[q[2]]) <= squaredLength(vertices[q[1]] - vertices[q[3]]))
        return {{{0, 1, 2}, {0, 2, 3}}};
    return {{{0, 1, 3}, {1, 2, 3}}};
}

/// Groups of faces joined through shared vertices, as lists of face indices.
std::vector<std::vector<size_t>> faceComponents(size_t verticesCount, const TriangleFaces& faces)
{
    std::vector<size_t> parent(verticesCount);
    std::iota(parent.begin(), parent.end(), size_t{0});
    const auto root = [&](size_t v) {
        while (parent[v] != v)
            v = parent[v] = parent[parent[v]];
        return v;
    };
    for (const auto& face : faces)
        for (size_t k = 1; k < face.size(); ++k)
            parent[root(face[k])] = root(face[0]);
    std::map<size_t, std::vector<size_t>> groups;
    for (size_t f = 0; f < faces.size(); ++f)
        groups[root(faces[f][0])].push_back(f);
    std::vector<std::vector<size_t>> components;
    for (auto& [key, members] : groups)
        components.push_back(std::move(members));
    return components;
}

/// Counts how many faces use each undirected edge.
std::map<std::pair<size_t, size_t>, int> edgeUses(const TriangleFaces& faces)
{
    std::map<std::pair<size_t, size_t>, int> uses;
    for (const auto& face : faces)
        for (size_t k = 0; k < 3; ++k) {
            const size_t a = face[k], b = face[(k + 1) % 3];
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    return uses;
}

/// Vertex neighbourhoods through faces.
std::vector<std::set<size_t>> neighbours(size_t verticesCount, const TriangleFaces& faces)
{
    std::vector<std::set<size_t>> result(verticesCount);
    for (const auto& face : faces)
        for (const size_t a : face)
            for (const size_t b : face)
                if (a != b)
                    result[a].insert(b);
    return result;
}

/// Pairs of vertices nearer than `distance` that are not within two edges of each other.
std::vector<std::pair<size_t, size_t>> closePairs(const std::vector<cv::Point3f>& vertices,
                                                  const std::vector<std::set<size_t>>& rings, float distance)
{
    std::unordered_map<long long, std::vector<size_t>> cells;
    const auto cellOf = [&](const cv::Point3f& p, int dx, int dy, int dz) {
        const auto c = [&](float value, int offset) {
            return static_cast<long long>(std::floor(value / distance)) + offset + (1 << 20);
        };
        return (c(p.x, dx) << 42) | (c(p.y, dy) << 21) | c(p.z, dz);
    };
    for (size_t v = 0; v < vertices.size(); ++v)
        cells[cellOf(vertices[v], 0, 0, 0)].push_back(v);
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t v = 0; v < vertices.size(); ++v)
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const auto cell = cells.find(cellOf(vertices[v], dx, dy, dz));
                    if (cell == cells.end())
                        continue;
                    for (const size_t w : cell->second) {
                        if (w <= v || squaredLength(vertices[v] - vertices[w]) >= distance * distance ||
                            rings[v].count(w) != 0)
                            continue;
                        const bool nearInMesh = std::any_of(rings[v].begin(), rings[v].end(),
                                                            [&](size_t u) { return rings[u].count(w) != 0; });
                        if (!nearInMesh)
                            pairs.emplace_back(v, w);
                    }
                }
    return pairs;
}

/// Moves the vertices of each close pair apart along their difference until no pair is nearer than the gap.
void separateSurfaces(std::vector<cv::Point3f>& vertices, const TriangleFaces& faces, const std::vector<bool>& fixed)
{
    const std::vector<std::set<size_t>> rings = neighbours(vertices.size(), faces);
    for (int round = 0; round < 20; ++round) {
        const auto pairs = closePairs(vertices, rings, surfaceGap);
        if (pairs.empty())
            return;
        for (const auto& [a, b] : pairs) {
            cv::Point3f apart = vertices[a] - vertices[b];
            const float length = std::sqrt(squaredLength(apart));
            if (length <= 0.f)
                throw std::runtime_error("two template vertices coincide");
            apart *= (surfaceGap - length) / length * 0.55f;
            if (fixed[a] && fixed[b])
                continue;
            if (fixed[a])
                vertices[b] -= 2.f * apart;
            else if (fixed[b])
                vertices[a] += 2.f * apart;
            else {
                vertices[a] += apart;
                vertices[b] -= apart;
            }
        }
    }
}

/// A sphere with its poles on the gaze (+z), as triangles counter-clockwise from outside, with texture points on a
/// disk around `chartCentre`: the front pole in the middle, the back pole on the rim.
void addEyeball(HeadTemplate& head, const cv::Point3f& centre, float radius, TemplatePart part,
                const cv::Point2d& chartCentre, double chartRadius)
{
    const auto first = head.vertices.size();
    const auto polarOf = [](int ring) { return CV_PI * ring / (eyeRings + 1); };
    const auto azimuthOf = [](int segment) { return 2.0 * CV_PI * segment / eyeSegments; };
    const auto chartPoint = [&](double polar, double azimuth) {
        const double r = chartRadius * std::sin(polar / 2.0);
        return chartCentre + cv::Point2d(r * std::cos(azimuth), -r * std::sin(azimuth));
    };
    const auto add = [&](double polar, double azimuth) {
        head.vertices.emplace_back(centre +
                                   radius * cv::Point3f(static_cast<float>(std::sin(polar) * std::cos(azimuth)),
                                                        static_cast<float>(std::sin(polar) * std::sin(azimuth)),
                                                        static_cast<float>(std::cos(polar))));
        head.parts.push_back(part);
        head.bodyVertex.push_back(-1);
    };
    add(0.0, 0.0);
    for (int ring = 1; ring <= eyeRings; ++ring)
        for (int segment = 0; segment < eyeSegments; ++segment)
            add(polarOf(ring), azimuthOf(segment));
    add(CV_PI, 0.0);
    const size_t back = head.vertices.size() - 1;
    const auto ringVertex = [&](int ring, int segment) {
        return first + 1 + static_cast<size_t>((ring - 1) * eyeSegments + segment % eyeSegments);
    };
    const auto face = [&](std::vector<size_t> corners, std::vector<cv::Point2d> uvs) {
        head.faces.push_back(std::move(corners));
        head.uvs.push_back(std::move(uvs));
    };
    // Seen from outside, rising azimuth runs counter-clockwise about +z at the front pole.
    for (int s = 0; s < eyeSegments; ++s) {
        const double a0 = azimuthOf(s), a1 = azimuthOf(s + 1), middle = 0.5 * (a0 + a1);
        face({first, ringVertex(1, s), ringVertex(1, s + 1)},
             {chartPoint(0.0, middle), chartPoint(polarOf(1), a0), chartPoint(polarOf(1), a1)});
        for (int ring = 1; ring < eyeRings; ++ring) {
            const double p0 = polarOf(ring), p1 = polarOf(ring + 1);
            face({ringVertex(ring, s), ringVertex(ring + 1, s), ringVertex(ring + 1, s + 1)},
                 {chartPoint(p0, a0), chartPoint(p1, a0), chartPoint(p1, a1)});
            face({ringVertex(ring, s), ringVertex(ring + 1, s + 1), ringVertex(ring, s + 1)},
                 {chartPoint(p0, a0), chartPoint(p1, a1), chartPoint(p0, a1)});
        }
        const int last = eyeRings;
        face({ringVertex(last, s), back, ringVertex(last, s + 1)},
             {chartPoint(polarOf(last), a0), chartPoint(CV_PI, middle), chartPoint(polarOf(last), a1)});
    }
}

/// Mirror partner of each of the 68 face points; a point on the symmetry plane is its own.
constexpr std::array<int, 68> mirroredLandmark{16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
                                               26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 27, 28, 29, 30, 35, 34, 33,
                                               32, 31, 45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40, 54, 53, 52,
                                               51, 50, 49, 48, 59, 58, 57, 56, 55, 64, 63, 62, 61, 60, 67, 66, 65};

/// Rotation of the skeleton's levels: the head tilted forwards by 0.4 rad about x.
constexpr float levelTilt = 0.4f;
float tiltedHeight(const cv::Point3f& p)
{
    return p.y * std::cos(levelTilt) + p.z * std::sin(levelTilt);
}
/// Tilted height of the head joint: under the chin, above the throat.
constexpr float headJointTiltedHeight = -0.085f;

/// Whether the ray from `origin` along `direction` meets the triangle at a distance above `nearest`.
bool rayMeets(const cv::Point3f& origin, const cv::Point3f& direction, const cv::Point3f& a, const cv::Point3f& b,
              const cv::Point3f& c, float nearest)
{
    return rayTriangleDistance(origin, direction, a, b, c) > nearest;
}

/// Skin vertices that cannot be seen from outside along any of three rays from the head's vertical axis through
/// them (level, rising and falling): the insides of the mouth, the nostrils and the eye sockets, and what the ears
/// hide. The skin under the chin is seen along the falling ray.
std::vector<bool> hiddenSkin(const HeadTemplate& head, size_t skinCount)
{
    constexpr float axisDepth = -0.02f, rayStart = 0.002f;
    std::vector<bool> hidden(skinCount);
    for (size_t v = 0; v < skinCount; ++v) {
        const cv::Point3f& p = head.vertices[v];
        cv::Point3f outwards = p - cv::Point3f(0.f, p.y, axisDepth);
        const float length = std::sqrt(squaredLength(outwards));
        if (length < 1e-3f)
            continue;
        outwards *= 1.f / length;
        const auto blocked = [&](cv::Point3f direction) {
            direction *= 1.f / std::sqrt(squaredLength(direction));
            return std::any_of(head.faces.begin(), head.faces.end(), [&](const std::vector<size_t>& face) {
                return face[0] != v && face[1] != v && face[2] != v &&
                       rayMeets(p, direction, head.vertices[face[0]], head.vertices[face[1]], head.vertices[face[2]],
                                rayStart);
            });
        };
        hidden[v] = blocked(outwards) && blocked(outwards + cv::Point3f(0.f, 1.f, 0.f)) &&
                    blocked(outwards - cv::Point3f(0.f, 1.f, 0.f));
    }
    return hidden;
}

/// Free texels kept around every chart.
constexpr int chartMargin = 12;
/// Charts are placed on a grid of this many texels.
constexpr int packingStep = 8;

/// Groups of faces that share texture points along their edges: the charts of the layout.
std::vector<std::vector<size_t>> chartsOf(const HeadTemplate& head)
{
    std::vector<size_t> parent(head.faces.size());
    std::iota(parent.begin(), parent.end(), size_t{0});
    const auto root = [&](size_t f) {
        while (parent[f] != f)
            f = parent[f] = parent[parent[f]];
        return f;
    };
    std::map<std::tuple<size_t, double, double>, size_t> cornerOwner;
    for (size_t f = 0; f < head.faces.size(); ++f)
        for (size_t k = 0; k < 3; ++k) {
            const auto key = std::make_tuple(head.faces[f][k], head.uvs[f][k].x, head.uvs[f][k].y);
            const auto [entry, fresh] = cornerOwner.emplace(key, f);
            if (!fresh)
                parent[root(f)] = root(entry->second);
        }
    std::map<size_t, std::vector<size_t>> groups;
    for (size_t f = 0; f < head.faces.size(); ++f)
        groups[root(f)].push_back(f);
    std::vector<std::vector<size_t>> charts;
    for (auto& [key, faces] : groups)
        charts.push_back(std::move(faces));
    return charts;
}

/// Moves every chart, scaled about its corner, to the first free place of the layout's chart area (largest charts
/// first, row by row), clear of the area's edges and of each other by the margin.
void packCharts(HeadTemplate& head, TemplateLayout layout)
{
    const double scale = chartScale(layout);
    auto charts = chartsOf(head);
    std::vector<cv::Rect2d> bounds;
    for (const auto& chart : charts) {
        cv::Point2d low(1e9, 1e9), high(-1e9, -1e9);
        for (const size_t f : chart)
            for (const cv::Point2d& uv : head.uvs[f]) {
                low = {std::min(low.x, uv.x), std::min(low.y, uv.y)};
                high = {std::max(high.x, uv.x), std::max(high.y, uv.y)};
            }
        bounds.emplace_back(low, high);
    }
    std::vector<size_t> order(charts.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return bounds[a].area() > bounds[b].area(); });

    // A cell is free when the chart area holds it whole, margin included.
    cv::Mat area;
    cv::erode(chartArea(layout), area, cv::Mat::ones(2 * chartMargin + 1, 2 * chartMargin + 1, CV_8UC1),
              cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    const int cells = templateTextureSide / packingStep;
    cv::Mat taken(cells, cells, CV_8UC1);
    for (int y = 0; y < cells; ++y)
        for (int x = 0; x < cells; ++x) {
            const cv::Rect square(x * packingStep, y * packingStep, packingStep, packingStep);
            taken.at<uchar>(y, x) = cv::countNonZero(area(square)) == packingStep * packingStep ? 0 : 255;
        }
    for (const size_t c : order) {
        const int width = static_cast<int>(std::ceil(bounds[c].width * scale)) / packingStep + 2;
        const int height = static_cast<int>(std::ceil(bounds[c].height * scale)) / packingStep + 2;
        const int gap = (chartMargin + packingStep - 1) / packingStep;
        bool placed = false;
        for (int y = 0; y + height <= cells && !placed; ++y)
            for (int x = 0; x + width <= cells && !placed; ++x) {
                if (cv::countNonZero(taken(cv::Rect(x, y, width, height))) != 0)
                    continue;
                const cv::Rect blocked(cv::Point(std::max(0, x - gap), std::max(0, y - gap)),
                                       cv::Point(std::min(cells, x + width + gap), std::min(cells, y + height + gap)));
                taken(blocked).setTo(255);
                const cv::Point2d corner((x + 1) * packingStep, (y + 1) * packingStep);
                for (const size_t f : charts[c])
                    for (cv::Point2d& uv : head.uvs[f])
                        uv = corner + (uv - bounds[c].tl()) * scale;
                placed = true;
            }
        if (!placed)
            throw std::runtime_error("the template's charts do not fit on its texture");
    }
}

/// A face point pulls the fit vertices within this distance.
constexpr float landmarkReach = 0.01f;

/// Share of the largest offset of an ear-growing target above which a vertex counts as part of the ear.
constexpr float earShare = 0.5f;

/// Where hair grows: skin above this height (metres, head frame) at the given depth. The hairline runs from high
/// over the forehead down past the temples to the nape.
float hairlineHeight(float z)
{
    constexpr float frontZ = 0.05f, backZ = -0.06f, frontHeight = 0.055f, backHeight = -0.07f;
    const float t = std::clamp((frontZ - z) / (frontZ - backZ), 0.f, 1.f);
    return frontHeight + t * (backHeight - frontHeight);
}

/// Layer labels of the template's vertices. The head may carry hair that the template cannot follow, so the scalp
/// is a layer of its own (0) that the pipeline drops, keeping the predicted head's own surface there, when it lies
/// farther from the predicted head than the ears (1) do: the ears only follow the fit, so their distance tells how
/// close a loose fit comes. Every other vertex belongs to no layer and stays.
std::vector<float> hairLayers(const HeadTemplate& head, const std::vector<bool>& ear)
{
    std::vector<float> layers(head.vertices.size(), std::numeric_limits<float>::quiet_NaN());
    for (size_t v = 0; v < ear.size(); ++v) {
        const cv::Point3f& p = head.vertices[v];
        if (ear[v])
            layers[v] = earLayer;
        else if (!head.hidden[v] && p.y > hairlineHeight(p.z))
            layers[v] = scalpLayer;
    }
    return layers;
}

/// Swaps two vertices of the template everywhere.
void swapVertices(HeadTemplate& head, size_t a, size_t b)
{
    if (a == b)
        return;
    std::swap(head.vertices[a], head.vertices[b]);
    std::swap(head.parts[a], head.parts[b]);
    std::swap(head.bodyVertex[a], head.bodyVertex[b]);
    for (auto& face : head.faces)
        for (size_t& v : face)
            v = v == a ? b : v == b ? a : v;
}

/// The body's skin quads above the cut.
std::vector<const OpenBodyFace*> skinQuadsAboveCut(const OpenBody& body)
{
    const std::vector<cv::Point3f>& points = body.vertices();
    const int skinMaterial = body.material("body");
    const auto kept = [&](int v) { return points[v].y > cutHeight + cutRise * points[v].x * points[v].x; };
    std::vector<const OpenBodyFace*> quads;
    for (const OpenBodyFace& face : body.faces())
        if (face.material == skinMaterial &&
            std::all_of(face.vertices.begin(), face.vertices.end(), [&](int v) { return kept(v); }))
            quads.push_back(&face);
    return quads;
}

/// The quads of the largest piece that the quads make.
std::vector<const OpenBodyFace*> largestPiece(size_t verticesCount, const std::vector<const OpenBodyFace*>& quads)
{
    TriangleFaces asFaces;
    for (const OpenBodyFace* q : quads)
        asFaces.push_back(
            {size_t(q->vertices[0]), size_t(q->vertices[1]), size_t(q->vertices[2]), size_t(q->vertices[3])});
    auto components = faceComponents(verticesCount, asFaces);
    const auto largest = std::max_element(components.begin(), components.end(),
                                          [](const auto& a, const auto& b) { return a.size() < b.size(); });
    std::vector<const OpenBodyFace*> piece;
    for (const size_t f : *largest)
        piece.push_back(quads[f]);
    return piece;
}

/// The cut runs along quad edges; quads that stick out of it with two or more free edges go, until none is left, so
/// that the border has no spikes.
void trimSpikes(std::vector<const OpenBodyFace*>& quads)
{
    for (bool trimmed = true; trimmed;) {
        std::map<std::pair<int, int>, int> uses;
        const auto edge = [](int a, int b) { return std::make_pair(std::min(a, b), std::max(a, b)); };
        for (const OpenBodyFace* q : quads)
            for (int k = 0; k < 4; ++k)
                ++uses[edge(q->vertices[k], q->vertices[(k + 1) % 4])];
        const auto freeEdges = [&](const OpenBodyFace* q) {
            int count = 0;
            for (int k = 0; k < 4; ++k)
                count += uses[edge(q->vertices[k], q->vertices[(k + 1) % 4])] == 1;
            return count;
        };
        const auto before = quads.size();
        quads.erase(
            std::remove_if(quads.begin(), quads.end(), [&](const OpenBodyFace* q) { return freeEdges(q) >= 2; }),
            quads.end());
        trimmed = quads.size() != before;
    }
}

/// Adds the body's quads to the template as triangles with their texture points, each body vertex once.
class QuadAdder {
public:
    QuadAdder(const std::vector<cv::Point3f>& points, HeadTemplate& head)
        : points_(points), head_(head), templateOf_(points.size(), -1)
    {}

    void add(const std::vector<const OpenBodyFace*>& quads, TemplatePart part)
    {
        // Vertices in body order, so that the template keeps the body's neighbourhoods close in memory.
        std::vector<int> used;
        for (const OpenBodyFace* q : quads)
            used.insert(used.end(), q->vertices.begin(), q->vertices.end());
        std::sort(used.begin(), used.end());
        for (const int v : used)
            addBodyVertex(v, part);
        for (const OpenBodyFace* q : quads)
            for (const auto& triangle : splitQuad(points_, q->vertices)) {
                std::vector<size_t> face;
                std::vector<cv::Point2d> uvs;
                for (const int k : triangle) {
                    face.push_back(static_cast<size_t>(templateOf_[q->vertices[k]]));
                    uvs.emplace_back(q->uvs[k].x * templateTextureSide, (1.0 - q->uvs[k].y) * templateTextureSide);
                }
                head_.faces.push_back(std::move(face));
                head_.uvs.push_back(std::move(uvs));
            }
    }

private:
    void addBodyVertex(int v, TemplatePart part)
    {
        if (templateOf_[v] >= 0)
            return;
        templateOf_[v] = static_cast<int>(head_.vertices.size());
        head_.vertices.push_back(points_[v]);
        head_.parts.push_back(part);
        head_.bodyVertex.push_back(v);
    }

    const std::vector<cv::Point3f>& points_;
    HeadTemplate& head_;
    std::vector<int> templateOf_; ///< per body vertex, its template vertex or -1
};

/// The head's skin, one piece above the cut, then the teeth and gums.
void addSkinAndTeeth(const OpenBody& body, HeadTemplate& head)
{
    std::vector<const OpenBodyFace*> skin = largestPiece(body.vertices().size(), skinQuadsAboveCut(body));
    trimSpikes(skin);
    QuadAdder adder(body.vertices(), head);
    adder.add(skin, TemplatePart::skin);
    for (size_t m = 0; m < std::size(teethMaterials); ++m) {
        const int material = body.material(teethMaterials[m]);
        std::vector<const OpenBodyFace*> quads;
        for (const OpenBodyFace& face : body.faces())
            if (face.material == material)
                quads.push_back(&face);
        adder.add(quads, teethParts[m]);
    }
}

/// Eyeballs where the body's own eye guides sit, as large as the lids let them be, up to a real eyeball's size:
/// moved back a little, a larger ball keeps its front where the lids want it.
void addEyeballs(const OpenBody& body, HeadTemplate& head, size_t skinCount)
{
    const std::vector<cv::Point3f>& points = body.vertices();
    const std::vector<int> guide = verticesOfMaterial(body, body.material("helper-l-eye"));
    cv::Point3f centre;
    for (const int v : guide)
        centre += points[v] * (1.f / static_cast<float>(guide.size()));
    const auto radiusAt = [&](const cv::Point3f& c) {
        float clearance = std::numeric_limits<float>::max();
        for (std::size_t v = 0; v < skinCount; ++v)
            clearance = std::min(clearance, std::sqrt(squaredLength(head.vertices[v] - c)));
        return std::min(clearance - surfaceGap, eyeballRadius);
    };
    head.eyeCentres[0] = centre;
    head.eyeRadius = radiusAt(centre);
    for (float back = eyeShiftStep; back <= maximumEyeShift && head.eyeRadius < eyeballRadius; back += eyeShiftStep) {
        const cv::Point3f moved = centre - cv::Point3f(0.f, 0.f, back);
        if (radiusAt(moved) > head.eyeRadius) {
            head.eyeRadius = radiusAt(moved);
            head.eyeCentres[0] = moved;
        }
    }
    head.eyeCentres[1] = {-head.eyeCentres[0].x, head.eyeCentres[0].y, head.eyeCentres[0].z};
    const double eyeChartRadius = 120.0;
    for (int side = 0; side < 2; ++side)
        addEyeball(head, head.eyeCentres[side], head.eyeRadius,
                   side == 0 ? TemplatePart::leftEye : TemplatePart::rightEye, {side == 0 ? 1800.0 : 1550.0, 1900.0},
                   eyeChartRadius);
}

/// Moves close vertices of the surfaces apart until none is nearer than the gap; the eyeballs stay where they are.
void separateFromEyeballs(HeadTemplate& head)
{
    std::vector<bool> fixed(head.vertices.size());
    for (std::size_t v = 0; v < fixed.size(); ++v)
        fixed[v] = head.parts[v] == TemplatePart::leftEye || head.parts[v] == TemplatePart::rightEye;
    separateSurfaces(head.vertices, head.faces, fixed);
}

/// The skeleton's levels: the head joint's level at the back of the neck, the chest's at the lowest front point of
/// the midline, moved to their fixed vertex numbers. Both are skin vertices, so the skin stays first.
void placeJointLevels(HeadTemplate& head, size_t skinCount)
{
    size_t headJoint = 0, chest = 0;
    float headMiss = std::numeric_limits<float>::max(), chestHeight = std::numeric_limits<float>::max();
    for (size_t v = 0; v < skinCount; ++v) {
        const cv::Point3f& p = head.vertices[v];
        if (std::abs(p.x) > 1e-4f)
            continue;
        if (p.z < 0.f && std::abs(tiltedHeight(p) - headJointTiltedHeight) < headMiss) {
            headMiss = std::abs(tiltedHeight(p) - headJointTiltedHeight);
            headJoint = v;
        }
        if (p.z > 0.f && tiltedHeight(p) < chestHeight) {
            chestHeight = tiltedHeight(p);
            chest = v;
        }
    }
    if (skinCount <= static_cast<size_t>(chestLevelVertex) || headJoint == chest)
        throw std::runtime_error("the skin is too small to hold the joint levels");
    swapVertices(head, headJoint, headLevelVertex);
    if (chest == static_cast<size_t>(headLevelVertex))
        chest = headJoint;
    swapVertices(head, chest, chestLevelVertex);
}

/// The fit pulls the visible skin onto the predicted head; the hidden skin, its rim and the ears only follow. Sets
/// the hidden skin, the fit weights and the hair layers.
void weighTheFit(const OpenBody& body, HeadTemplate& head, size_t skinCount)
{
    head.hidden = hiddenSkin(head, skinCount);
    head.fitWeights.assign(skinCount, 1.f);
    const auto rings = neighbours(head.vertices.size(), head.faces);
    for (size_t v = 0; v < skinCount; ++v)
        if (head.hidden[v]) {
            head.fitWeights[v] = 0.f;
            for (const size_t w : rings[v])
                if (w < skinCount)
                    head.fitWeights[w] = 0.f;
        }
    std::vector<bool> ear(skinCount, false);
    for (const char* earTarget : {"ears/l-ear-wing-out", "ears/r-ear-wing-out"}) {
        // The ear itself moves most when the ear grows; the skin around it only a little.
        const BodyOffsets offsets = body.morphTarget(earTarget);
        float largest = 0.f;
        for (const cv::Point3f& offset : offsets)
            largest = std::max(largest, squaredLength(offset));
        for (size_t v = 0; v < skinCount; ++v)
            if (squaredLength(offsets[static_cast<size_t>(head.bodyVertex[v])]) > earShare * earShare * largest) {
                head.fitWeights[v] = 0.f;
                ear[v] = true;
            }
    }
    head.layers = hairLayers(head, ear);
}

/// The face points at their body vertices, made symmetric: each pair meets at the mean of one and the other's mirror
/// image, snapped to the nearest skin vertex.
void placeLandmarks(HeadTemplate& head, size_t skinCount, size_t bodyVerticesCount)
{
    std::vector<int> templateOf(bodyVerticesCount, -1);
    for (size_t v = 0; v < head.vertices.size(); ++v)
        if (head.bodyVertex[v] >= 0)
            templateOf[static_cast<size_t>(head.bodyVertex[v])] = static_cast<int>(v);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    head.landmarks.assign(landmarkBodyVertices.size(), cv::Point3f(nan, nan, nan));
    for (size_t i = 0; i < landmarkBodyVertices.size(); ++i)
        if (landmarkBodyVertices[i] >= 0) {
            const int v = templateOf[static_cast<size_t>(landmarkBodyVertices[i])];
            if (v < 0 || head.parts[static_cast<size_t>(v)] != TemplatePart::skin)
                throw std::runtime_error("face point " + std::to_string(i) + " is not on the template's skin");
            head.landmarks[i] = head.vertices[static_cast<size_t>(v)];
        }
    const auto nearestSkin = [&](const cv::Point3f& p) {
        size_t best = 0;
        for (size_t v = 1; v < skinCount; ++v)
            if (squaredLength(head.vertices[v] - p) < squaredLength(head.vertices[best] - p))
                best = v;
        return head.vertices[best];
    };
    const std::vector<cv::Point3f> found = head.landmarks;
    for (size_t i = 0; i < found.size(); ++i) {
        const cv::Point3f& other = found[static_cast<size_t>(mirroredLandmark[i])];
        if (std::isnan(found[i].x) || std::isnan(other.x))
            continue;
        const cv::Point3f mean = 0.5f * (found[i] + cv::Point3f(-other.x, other.y, other.z));
        head.landmarks[i] =
            nearestSkin(static_cast<size_t>(mirroredLandmark[i]) == i ? cv::Point3f(0.f, mean.y, mean.z) : mean);
    }
}

} // namespace

HeadTemplate buildHeadTemplate(const OpenBody& body)
{
    HeadTemplate head;
    addSkinAndTeeth(body, head);
    const std::size_t skinCount =
        static_cast<std::size_t>(std::count(head.parts.begin(), head.parts.end(), TemplatePart::skin));
    addEyeballs(body, head, skinCount);
    packCharts(head, TemplateLayout::mobile);
    separateFromEyeballs(head);
    placeJointLevels(head, skinCount);
    weighTheFit(body, head, skinCount);
    placeLandmarks(head, skinCount, body.vertices().size());
    return head;
}

HeadTemplate withLayout(const HeadTemplate& head, TemplateLayout layout)
{
    HeadTemplate laidOut = head;
    packCharts(laidOut, layout);
    return laidOut;
}

FitTemplate fitTemplateOf(const HeadTemplate& head)
{
    FitTemplate fit;
    const std::size_t skinCount = head.fitWeights.size();
    fit.vertices.assign(head.vertices.begin(), head.vertices.begin() + static_cast<std::ptrdiff_t>(skinCount));
    for (const auto& face : head.faces)
        if (std::all_of(face.begin(), face.end(), [&](size_t v) { return v < skinCount; }))
            fit.faces.push_back(face);
    fit.weights = head.fitWeights;
    return fit;
}

namespace {

[[noreturn]] void broken(const std::string& rule, const std::string& detail)
{
    throw std::runtime_error("the head template breaks the rule \"" + rule + "\": " + detail);
}

/// One entry per vertex, finite used vertices, triangles with their texture points on the texture, no zero-area face,
/// and no edge of more than two faces.
void checkFacesAndVertices(const HeadTemplate& head)
{
    const std::size_t n = head.vertices.size();
    if (head.parts.size() != n || head.bodyVertex.size() != n || head.layers.size() != n)
        broken("one entry per vertex", "the per-vertex lists differ in length");
    if (head.uvs.size() != head.faces.size())
        broken("texture points per corner", "the texture points do not match the faces");
    std::vector<bool> used(n);
    for (std::size_t f = 0; f < head.faces.size(); ++f) {
        const auto& face = head.faces[f];
        if (face.size() != 3 || head.uvs[f].size() != 3)
            broken("triangles", "face " + std::to_string(f) + " is not a triangle");
        for (const size_t v : face) {
            if (v >= n)
                broken("triangles", "face " + std::to_string(f) + " names a vertex that does not exist");
            used[v] = true;
        }
        if (std::sqrt(squaredLength(faceNormal(head.vertices, face))) < 1e-10f)
            broken("no zero-area face", "face " + std::to_string(f));
        for (const cv::Point2d& uv : head.uvs[f])
            if (!(uv.x >= 0.0 && uv.x <= templateTextureSide - 1 && uv.y >= 0.0 && uv.y <= templateTextureSide - 1))
                broken("texture points inside the texture", "face " + std::to_string(f));
    }
    for (std::size_t v = 0; v < n; ++v) {
        if (!used[v])
            broken("no unused vertex", "vertex " + std::to_string(v));
        const cv::Point3f& p = head.vertices[v];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            broken("finite vertices", "vertex " + std::to_string(v));
    }
    for (const auto& [edge, uses] : edgeUses(head.faces))
        if (uses > 2)
            broken("manifold", "edge " + std::to_string(edge.first) + "-" + std::to_string(edge.second) + " has " +
                                   std::to_string(uses) + " faces");
}

/// Every piece faces outwards; two of them are the eyeballs, of their own size, the left one at +x.
void checkPieces(const HeadTemplate& head)
{
    const std::size_t n = head.vertices.size();
    int eyeballs = 0;
    for (const auto& component : faceComponents(n, head.faces)) {
        const bool eyeball = head.parts[head.faces[component[0]][0]] == TemplatePart::leftEye ||
                             head.parts[head.faces[component[0]][0]] == TemplatePart::rightEye;
        if (eyeball)
            ++eyeballs;
        if (static_cast<int>(component.size()) == eyeballFaces && !eyeball)
            broken("no other piece of eyeball size", "a piece of " + std::to_string(eyeballFaces) + " faces");
        if (eyeball && static_cast<int>(component.size()) != eyeballFaces)
            broken("eyeballs of 840 faces", std::to_string(component.size()) + " faces");
        cv::Point3f centre;
        std::size_t corners = 0;
        for (const size_t f : component)
            for (const size_t v : head.faces[f]) {
                centre += head.vertices[v];
                ++corners;
            }
        centre *= 1.f / static_cast<float>(corners);
        double outwards = 0.0;
        for (const size_t f : component) {
            const auto& face = head.faces[f];
            const cv::Point3f middle = (head.vertices[face[0]] + head.vertices[face[1]] + head.vertices[face[2]]) / 3.f;
            outwards += (middle - centre).dot(faceNormal(head.vertices, face));
        }
        if (outwards <= 0.0)
            broken("counter-clockwise from outside", "a piece of " + std::to_string(component.size()) + " faces");
    }
    if (eyeballs != 2)
        broken("two eyeballs", std::to_string(eyeballs) + " eyeball pieces");
    for (size_t v = 0; v < n; ++v)
        if ((head.parts[v] == TemplatePart::leftEye && head.vertices[v].x <= 0.f) ||
            (head.parts[v] == TemplatePart::rightEye && head.vertices[v].x >= 0.f))
            broken("the left eye at +x", "vertex " + std::to_string(v));
}

/// Separate surfaces clear of each other, a layer label, and the joint levels on the skin, the head's above the
/// chest's.
void checkSurfacesLayersAndLevels(const HeadTemplate& head)
{
    const std::size_t n = head.vertices.size();
    const auto rings = neighbours(n, head.faces);
    const auto pairs = closePairs(head.vertices, rings, tieRadius);
    if (!pairs.empty())
        broken("separate surfaces at least 1 mm apart",
               "vertices " + std::to_string(pairs[0].first) + " and " + std::to_string(pairs[0].second));
    if (head.layers.empty() || std::none_of(head.layers.begin(), head.layers.end(), [](float w) { return w >= 0.f; }))
        broken("at least one layer", "no layer label is 0 or more");
    if (n <= static_cast<std::size_t>(chestLevelVertex) || head.parts[headLevelVertex] != TemplatePart::skin ||
        head.parts[chestLevelVertex] != TemplatePart::skin)
        broken("the joint levels on the skin", "vertices 2309 and 2477");
    if (!(tiltedHeight(head.vertices[headLevelVertex]) > tiltedHeight(head.vertices[chestLevelVertex]) + 0.02f))
        broken("the head joint above the chest", "vertex 2309 is not above vertex 2477 when the head tilts forwards");
}

/// The fit template: the skin alone, weighted, in one piece; the face points on it.
void checkFitTemplate(const HeadTemplate& head)
{
    const FitTemplate fit = fitTemplateOf(head);
    if (fit.weights.size() != fit.vertices.size() ||
        std::any_of(fit.weights.begin(), fit.weights.end(), [](float w) { return std::isnan(w); }) ||
        std::none_of(fit.weights.begin(), fit.weights.end(), [](float w) { return w > 0.f; }))
        broken("one weight per fit vertex", "the fit weights are missing, NaN or all zero");
    if (faceComponents(fit.vertices.size(), fit.faces).size() != 1)
        broken("the fit template in one piece", "");
    if (head.landmarks.size() != 68)
        broken("68 face points", std::to_string(head.landmarks.size()));
    for (size_t i = 0; i < head.landmarks.size(); ++i) {
        const cv::Point3f& p = head.landmarks[i];
        if (std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z))
            continue;
        const bool near = std::any_of(fit.vertices.begin(), fit.vertices.end(), [&](const cv::Point3f& v) {
            return squaredLength(v - p) < landmarkReach * landmarkReach;
        });
        if (!near)
            broken("face points on the fit template", "point " + std::to_string(i));
    }
}

} // namespace

void checkHeadTemplate(const HeadTemplate& head)
{
    checkFacesAndVertices(head);
    checkPieces(head);
    checkSurfacesLayersAndLevels(head);
    checkFitTemplate(head);
}

float rayTriangleDistance(const cv::Point3f& origin, const cv::Point3f& direction, const cv::Point3f& a,
                          const cv::Point3f& b, const cv::Point3f& c)
{
    constexpr float missed = std::numeric_limits<float>::quiet_NaN();
    const cv::Point3f e1 = b - a, e2 = c - a;
    const cv::Point3f h = direction.cross(e2);
    const float det = e1.dot(h);
    if (std::abs(det) < 1e-14f)
        return missed;
    const cv::Point3f s = origin - a;
    const float u = s.dot(h) / det;
    if (u < 0.f || u > 1.f)
        return missed;
    const cv::Point3f q = s.cross(e1);
    const float v = direction.dot(q) / det;
    if (v < 0.f || u + v > 1.f)
        return missed;
    return e2.dot(q) / det;
}

} // namespace vendrill::resources
