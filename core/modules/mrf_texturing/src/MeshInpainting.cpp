#include "mrf_texturing/MeshInpainting.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "mrf_texturing/Inpainting.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <queue>

namespace {

constexpr float planeThreshold = 1e-6f;
constexpr int labelBlockSide = 800, plainBlockSide = 100;
constexpr int inpaintingAreaSize = 16;
constexpr int tileNear = 3, tileFar = 13;
constexpr int smoothingSide = 256;
constexpr int edgeSteps = 21;
constexpr size_t maxGroup = 3000;
constexpr double minEdge = 1e-8;
constexpr double colourRadius = 35;
constexpr double stopChange = 0.5;
constexpr int slots = 63;
constexpr double frameAxisLimit = 1e-7;
constexpr double longMargin = 0.05, halfSpan = 0.45;
constexpr int labelBorder = 40;
constexpr double smallestLabel = 0.25;
constexpr double infinity = std::numeric_limits<double>::infinity();

struct Vertex {
    cv::Vec3d position;
    cv::Vec3b colorBgr{0, 0, 0};
    bool lacksTextureColor = true;
    std::vector<size_t> neighbors;
    std::vector<size_t> faceIndices;
    bool belowPlane = false;
};

struct Triangle {
    std::vector<size_t> vertexIndices;
    std::vector<cv::Point2d> uvs;
    bool needsInpainting = false;
    bool onBottom = false;
};

bool isKept(const Triangle& t)
{
    return !t.needsInpainting;
}
bool isHole(const Triangle& t)
{
    return t.needsInpainting && !t.onBottom;
}

struct Work {
    std::vector<Vertex> vertices;
    std::vector<Triangle> faces;
    cv::Mat texture, mask;
    cv::Point block;
    int side = plainBlockSide;
    double mx = 0, my = 0;
};

void classifyFaces(Work& work, const vendrill::Mesh& mesh, const std::vector<bool>& onPlane)
{
    const auto& uvMapping = mesh.parametrization.uvMapping;
    const int width = work.texture.cols, height = work.texture.rows;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        Triangle& t = work.faces[f];
        t.onBottom = onPlane[f];
        t.vertexIndices = mesh.faces[f];
        bool wrong = false;
        for (const auto& uv : uvMapping[f])
            if (uv.x < 0 || uv.x > width || uv.y < 0 || uv.y > height) {
                LOG(INFO) << "Wrong data in mesh: face " << f << " " << uv;
                wrong = true;
            }
        const auto& face = mesh.faces[f];
        for (size_t k = 0; k < face.size(); ++k) {
            work.vertices[face[k]].faceIndices.push_back(f);
            for (size_t m = 0; m < k; ++m) {
                work.vertices[face[k]].neighbors.push_back(face[m]);
                work.vertices[face[m]].neighbors.push_back(face[k]);
            }
            if (onPlane[f])
                work.vertices[face[k]].belowPlane = true;
        }
        const auto& uv = uvMapping[f];
        const bool repeated = uv.size() >= 3 && (uv[0] == uv[1] || uv[0] == uv[2] || uv[1] == uv[2]);
        if (wrong || onPlane[f] || repeated || uv.size() < 3) {
            t.needsInpainting = true;
            continue;
        }
        t.uvs = {uv[0], uv[1], uv[2]};
        cv::Point corners[3];
        for (int k = 0; k < 3; ++k) {
            Vertex& v = work.vertices[face[size_t(k)]];
            if (v.lacksTextureColor) {
                const int row = std::min(int(uv[size_t(k)].y), height - 1),
                          column = std::min(int(uv[size_t(k)].x), width - 1);
                v.colorBgr = work.texture.at<cv::Vec3b>(row, column);
                v.lacksTextureColor = false;
            }
            corners[k] = cv::Point(int(uv[size_t(k)].x), int(uv[size_t(k)].y));
        }
        cv::fillConvexPoly(work.mask, corners, 3, cv::Scalar(255));
    }
}

void growCanvas(Work& work, cv::Size size, cv::Point offset)
{
    cv::Mat texture(size, CV_8UC3, cv::Scalar::all(0)), mask(size, CV_8UC1, cv::Scalar(0));
    work.texture.copyTo(texture(cv::Rect(offset, work.texture.size())));
    work.mask.copyTo(mask(cv::Rect(offset, work.mask.size())));
    work.texture = texture;
    work.mask = mask;
}

void reserveBlock(Work& work)
{
    const int S = work.side, rows = work.texture.rows, columns = work.texture.cols;
    cv::Mat sums;
    cv::integral(work.mask, sums, CV_64F);
    for (int r = 0; r + S + 1 <= rows; ++r)
        for (int c = 0; c + S + 1 <= columns; ++c) {
            const double covered = sums.at<double>(r + S, c + S) - sums.at<double>(r, c + S) -
                                   sums.at<double>(r + S, c) + sums.at<double>(r, c);
            if (covered == 0) {
                work.block = {c, r};
                return;
            }
        }
    if (std::max(rows, S) <= std::max(columns, S)) {
        growCanvas(work, {std::max(columns, S), rows + S}, {0, 0});
        work.block = {0, rows};
    } else {
        growCanvas(work, {columns + S, std::max(rows, S)}, {0, 0});
        work.block = {columns, 0};
    }
}

struct PlaneFrame {
    cv::Vec3d e1, e2, p0;
    cv::Vec2d at(const cv::Vec3d& p) const { return {e1.dot(p - p0), e2.dot(p - p0)}; }
};

cv::Vec3d unit(const cv::Vec3d& v)
{
    const double length = cv::norm(v);
    return length > 0 ? v / length : cv::Vec3d(0, 0, 0);
}

PlaneFrame planeFrame(const cv::Vec4f& plane)
{
    const double a = plane[0], b = plane[1], c = plane[2], d = plane[3];
    PlaneFrame frame;
    if (std::abs(a) > frameAxisLimit) {
        frame.e1 = unit({b, -a, 0});
        frame.e2 = unit({a * c, b * c, -(a * a + b * b)});
        frame.p0 = {-d / a, 0, 0};
    } else {
        frame.e1 = {1, 0, 0};
        frame.e2 = unit({0, -c, b});
        frame.p0 = std::abs(b) > std::abs(c) ? cv::Vec3d(0, -d / b, 0) : cv::Vec3d(0, 0, c != 0 ? -d / c : 0);
    }
    return frame;
}

struct BottomBox {
    double umin = infinity, umax = -infinity, vmin = infinity, vmax = -infinity;
    bool valid() const { return umin < umax && vmin < vmax; }
};

BottomBox bottomBox(const Work& work, size_t meshVertices, const PlaneFrame& frame)
{
    BottomBox box;
    for (size_t i = 0; i < meshVertices; ++i)
        if (work.vertices[i].belowPlane) {
            const cv::Vec2d uv = frame.at(work.vertices[i].position);
            box.umin = std::min(box.umin, uv[0]);
            box.umax = std::max(box.umax, uv[0]);
            box.vmin = std::min(box.vmin, uv[1]);
            box.vmax = std::max(box.vmax, uv[1]);
        }
    return box;
}

void setMargins(Work& work, const BottomBox& box)
{
    const double r = (box.umax - box.umin) / (box.vmax - box.vmin);
    if (r > 1) {
        work.mx = longMargin;
        work.my = 0.5 - halfSpan / r;
    } else {
        work.mx = 0.5 - halfSpan * r;
        work.my = longMargin;
    }
}

/// The longest rim direction, so that the label runs along the bottom's longest extent; empty when there is none.
std::optional<cv::Vec2d> rimDirection(const Work& work)
{
    cv::Mat rim(work.side, work.side, CV_8UC1, cv::Scalar(0));
    for (const auto& t : work.faces) {
        if (!t.onBottom)
            continue;
        for (size_t k = 0; k < 3; ++k) {
            const int x = int(t.uvs[k].x - work.block.x), y = int(t.uvs[k].y - work.block.y);
            if (x < 0 || y < 0 || x >= work.side || y >= work.side || rim.at<uchar>(y, x))
                continue;
            const Vertex& v = work.vertices[t.vertexIndices[k]];
            if (std::any_of(v.neighbors.begin(), v.neighbors.end(),
                            [&](size_t n) { return !work.vertices[n].belowPlane; }))
                rim.at<uchar>(y, x) = 255;
        }
    }
    cv::dilate(rim, rim, cv::Mat::ones(7, 7, CV_8UC1));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(rim, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    const std::vector<cv::Point>* longest = nullptr;
    for (const auto& contour : contours)
        if (!longest || contour.size() > longest->size())
            longest = &contour;
    if (!longest || longest->size() <= 1)
        return std::nullopt;
    double best = 0;
    cv::Point2d delta;
    for (size_t i = 0; i < longest->size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            const cv::Point2d d = (*longest)[i] - (*longest)[j];
            if (d.dot(d) > best) {
                best = d.dot(d);
                delta = d;
            }
        }
    if (best == 0)
        return std::nullopt;
    cv::Vec2d u(delta.x, delta.y);
    u /= std::sqrt(best);
    if (!(u[0] < 0))
        u = -u;
    return u;
}

/// Lays the bottom faces out in the block; false when the bottom has no extent (no layout made).
bool layOutBottom(Work& work, size_t meshVertices, const cv::Vec4f& plane, bool placeBottomLabel)
{
    PlaneFrame frame = planeFrame(plane);
    BottomBox box = bottomBox(work, meshVertices, frame);
    if (!box.valid())
        return false;
    setMargins(work, box);
    const double S = work.side;
    for (auto& t : work.faces) {
        t.onBottom = false;
        if (t.vertexIndices.empty() || !t.needsInpainting)
            continue;
        if (std::none_of(t.vertexIndices.begin(), t.vertexIndices.end(),
                         [&](size_t v) { return work.vertices[v].belowPlane; }))
            continue;
        t.onBottom = true;
        t.uvs.clear();
        for (size_t k = 0; k < 3; ++k) {
            const cv::Vec2d uv = frame.at(work.vertices[t.vertexIndices[k]].position);
            const double x = std::clamp((uv[0] - box.umin) / (box.umax - box.umin), 0.0, 1.0);
            const double y = std::clamp((uv[1] - box.vmin) / (box.vmax - box.vmin), 0.0, 1.0);
            t.uvs.emplace_back((x * (1 - 2 * work.mx) + work.mx) * (S - 1) + work.block.x,
                               (y * (1 - 2 * work.my) + work.my) * (S - 1) + work.block.y);
        }
    }
    if (!placeBottomLabel)
        return true;
    const auto direction = rimDirection(work);
    if (!direction)
        return true;
    const double ux = (*direction)[0], uy = (*direction)[1];
    PlaneFrame turned = frame;
    turned.e1 = ux * frame.e1 + uy * frame.e2;
    turned.e2 = ux * frame.e2 - uy * frame.e1;
    box = bottomBox(work, meshVertices, turned);
    if (!box.valid())
        return true;
    setMargins(work, box);
    for (auto& t : work.faces) {
        if (!t.onBottom)
            continue;
        for (size_t k = 0; k < 3; ++k) {
            const cv::Vec2d uv = turned.at(work.vertices[t.vertexIndices[k]].position);
            t.uvs[k] = {((uv[0] - box.umin) * (1 - 2 * work.mx) / (box.umax - box.umin) + work.mx) * S + work.block.x,
                        ((uv[1] - box.vmin) * (1 - 2 * work.my) / (box.vmax - box.vmin) + work.my) * S + work.block.y};
        }
    }
    return true;
}

/// Gives every hole face a 16 x 16 cell of a frame around the texture, in a clockwise spiral from the top left.
void addTileFrame(Work& work)
{
    size_t holes = 0;
    for (const auto& t : work.faces)
        holes += isHole(t);
    const int R = (work.texture.rows + inpaintingAreaSize - 1) / inpaintingAreaSize;
    const int C = (work.texture.cols + inpaintingAreaSize - 1) / inpaintingAreaSize;
    int m = 0;
    while (size_t(m) * size_t(2 * R + 2 * C + m) < holes)
        ++m;
    const int offset = inpaintingAreaSize * m;
    growCanvas(work, {inpaintingAreaSize * (C + 2 * m), inpaintingAreaSize * (R + 2 * m)}, {offset, offset});
    work.block += cv::Point(offset, offset);
    for (auto& t : work.faces)
        if (!isHole(t))
            for (auto& uv : t.uvs)
                uv += cv::Point2d(offset, offset);
    // The cells of the outer rings, ring by ring, each clockwise from its top-left cell.
    std::vector<cv::Point> cells;
    const int rows = R + 2 * m, columns = C + 2 * m;
    for (int ring = 0; ring < m && cells.size() < holes; ++ring) {
        const int top = ring, left = ring, bottom = rows - 1 - ring, right = columns - 1 - ring;
        for (int c = left; c <= right; ++c)
            cells.emplace_back(c, top);
        for (int r = top + 1; r <= bottom; ++r)
            cells.emplace_back(right, r);
        for (int c = right - 1; c >= left && bottom > top; --c)
            cells.emplace_back(c, bottom);
        for (int r = bottom - 1; r > top && right > left; --r)
            cells.emplace_back(left, r);
    }
    size_t next = 0;
    for (auto& t : work.faces) {
        if (!isHole(t))
            continue;
        const cv::Point cell = cells[next++] * inpaintingAreaSize;
        t.uvs = {cv::Point2d(cell)};
        work.mask(cv::Rect(cell, cv::Size(inpaintingAreaSize, inpaintingAreaSize))).setTo(255);
    }
}

bool edgeHasKeptNeighbour(const Work& work, size_t f, size_t a, size_t b, size_t* keptFace)
{
    const Vertex &va = work.vertices[a], &vb = work.vertices[b];
    if (va.lacksTextureColor || vb.lacksTextureColor)
        return false;
    for (size_t g : va.faceIndices)
        if (g != f && std::find(vb.faceIndices.begin(), vb.faceIndices.end(), g) != vb.faceIndices.end()) {
            if (keptFace)
                *keptFace = g;
            return isKept(work.faces[g]);
        }
    return false;
}

constexpr std::pair<size_t, size_t> edgeCorners[3] = {{0, 1}, {0, 2}, {1, 2}};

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
            for (int t = 1; t < edgeSteps; ++t) {
                Vertex sample;
                sample.position =
                    (t * work.vertices[a].position + (edgeSteps - t) * work.vertices[b].position) / edgeSteps;
                const cv::Point2d uv =
                    (t * kept.uvs[size_t(currentA)] + (edgeSteps - t) * kept.uvs[size_t(currentB)]) / double(edgeSteps);
                const int x = std::clamp(int(std::nearbyint(uv.x)), 0, work.texture.cols - 1);
                const int y = std::clamp(int(std::nearbyint(uv.y)), 0, work.texture.rows - 1);
                sample.colorBgr = work.texture.at<cv::Vec3b>(y, x);
                sample.lacksTextureColor = false;
                sample.neighbors = {work.faces[f].vertexIndices[0], work.faces[f].vertexIndices[1],
                                    work.faces[f].vertexIndices[2]};
                work.faces[f].vertexIndices.push_back(work.vertices.size());
                work.vertices.push_back(std::move(sample));
            }
        }
    }
}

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

} // namespace

void computeGraphDistanceMatrix(std::vector<std::vector<double>>& distances)
{
    const size_t n = distances.size();
    std::vector<std::vector<std::pair<size_t, double>>> adjacency(n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < i; ++j)
            if (std::isfinite(distances[i][j])) {
                adjacency[i].emplace_back(j, distances[i][j]);
                adjacency[j].emplace_back(i, distances[i][j]);
            }
    cv::parallel_for_(cv::Range(0, int(n)), ComputeGraphDistanceMatrixLoopBody(adjacency, distances));
}

namespace {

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
        for (size_t s : samples) {
            double best = infinity;
            for (size_t n : vertices[s].neighbors)
                if (local[n] >= 0)
                    best =
                        std::min(best, cv::norm(vertices[s].position - vertices[n].position) + row[size_t(local[n])]);
            if (std::isfinite(best))
                sources.push_back({best, cv::Vec3d(vertices[s].colorBgr)});
        }
        cv::Vec3d current(0, 0, 0);
        for (int it = 0; it < p; ++it) {
            const double radius = it == 0 ? infinity : colourRadius * (1 + it / (p - 1));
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

/// Estimates the colour of every mesh vertex that lacks one; returns whether any vertex had to be handled.
bool estimateVertexColours(Work& work, size_t meshVertices)
{
    auto& V = work.vertices;
    std::vector<char> listed(meshVertices, 0);
    std::vector<size_t> list;
    for (size_t i = 0; i < meshVertices; ++i) {
        if (V[i].belowPlane)
            continue;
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
        while (!queue.empty() && members.size() < maxGroup) {
            const size_t u = queue.front();
            queue.pop_front();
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
            for (size_t n : V[members[i]].neighbors)
                if (local[n] >= 0 && size_t(local[n]) != i) {
                    const double d = std::max(cv::norm(V[members[i]].position - V[n].position), minEdge);
                    distances[i][size_t(local[n])] = distances[size_t(local[n])][i] = d;
                }
        }
        computeGraphDistanceMatrix(distances);
        const double p = std::min(std::max(9 - 0.001 * double(k), 2.0), 8.0);
        cv::parallel_for_(cv::Range(0, int(k)),
                          CalculateVerticesColorLoopBody(members, local, samples, distances, p, V));
        for (size_t u : members)
            local[u] = -1;
    }
    return !list.empty();
}

cv::Point2d slotPosition(int s)
{
    const int h = (s - 1) / 2;
    if (s == 0)
        return {2, 2};
    if (s == 1)
        return {2, 13};
    if (s == 2)
        return {13, 2};
    if (s <= 22)
        return {2.0, double(13 - h)};
    if (s <= 42)
        return {double(23 - h), 2.0};
    return {double(33 - h), double(h - 18)};
}

cv::Mat tileWeights()
{
    cv::Mat table(inpaintingAreaSize * inpaintingAreaSize, slots, CV_64F, cv::Scalar(0));
    for (int x = 0; x < inpaintingAreaSize; ++x)
        for (int y = 0; y < inpaintingAreaSize; ++y) {
            double* row = table.ptr<double>(16 * x + y);
            if (x <= 2 && y <= 2)
                row[0] = 1;
            else if (y - x >= 11)
                row[1] = 1;
            else if (x - y >= 11)
                row[2] = 1;
            else if (x <= 2)
                row[27 - 2 * y] = row[28 - 2 * y] = 0.5;
            else if (y <= 2)
                row[47 - 2 * x] = row[48 - 2 * x] = 0.5;
            else if (x + y >= 15) {
                const int e = (x - y - 1) / 2 * 2;
                row[51 - e] = row[52 - e] = 0.5;
            } else {
                double total = 0;
                for (int s = 0; s < slots; ++s) {
                    const cv::Point2d d = slotPosition(s) - cv::Point2d(x, y);
                    row[s] = 1 / d.dot(d);
                    total += row[s];
                }
                for (int s = 0; s < slots; ++s)
                    row[s] /= total;
            }
        }
    return table;
}

class CalculateOutputTextureLoopBody : public cv::ParallelLoopBody {
public:
    CalculateOutputTextureLoopBody(const Work& work, const cv::Mat& weights, cv::Mat& texture)
        : work(work), weights(weights), texture(texture)
    {}
    void operator()(const cv::Range& range) const override
    {
        for (int f = range.start; f < range.end; ++f)
            if (isHole(work.faces[size_t(f)]))
                paint(size_t(f));
    }

private:
    void paint(size_t f) const
    {
        const Triangle& t = work.faces[f];
        cv::Matx<double, slots, 3> colours;
        auto colourOf = [&](size_t v) { return cv::Vec3d(work.vertices[v].colorBgr); };
        auto setSlot = [&](int s, const cv::Vec3d& c) {
            for (int k = 0; k < 3; ++k)
                colours(s, k) = c[k];
        };
        if (t.vertexIndices.size() == size_t(slots)) {
            for (int s = 0; s < slots; ++s)
                setSlot(s, colourOf(t.vertexIndices[size_t(s)]));
        } else {
            for (int s = 0; s < 3; ++s)
                setSlot(s, colourOf(t.vertexIndices[size_t(s)]));
            size_t reading = 3;
            const int firstSlots[3] = {3, 23, 43};
            for (int e = 0; e < 3; ++e) {
                const auto [j, k] = edgeCorners[e];
                const size_t a = t.vertexIndices[j], b = t.vertexIndices[k];
                if (edgeHasKeptNeighbour(work, f, a, b, nullptr) && reading + edgeSteps - 1 <= t.vertexIndices.size()) {
                    for (int s = 0; s < edgeSteps - 1; ++s)
                        setSlot(firstSlots[e] + s, colourOf(t.vertexIndices[reading + size_t(s)]));
                    reading += edgeSteps - 1;
                } else {
                    for (int step = 1; step < edgeSteps; ++step)
                        setSlot(firstSlots[e] + step - 1,
                                (step * colourOf(a) + (edgeSteps - step) * colourOf(b)) / double(edgeSteps));
                }
            }
        }
        const cv::Point corner(int(t.uvs[0].x), int(t.uvs[0].y));
        for (int x = 0; x < inpaintingAreaSize; ++x)
            for (int y = 0; y < inpaintingAreaSize; ++y) {
                const double* row = weights.ptr<double>(16 * x + y);
                cv::Vec3d sum(0, 0, 0);
                for (int s = 0; s < slots; ++s)
                    for (int k = 0; k < 3; ++k)
                        sum[k] += row[s] * colours(s, k);
                cv::Vec3b& out = texture.at<cv::Vec3b>(corner.y + y, corner.x + x);
                for (int k = 0; k < 3; ++k)
                    out[k] = cv::saturate_cast<uchar>(sum[k]);
            }
    }

    const Work& work;
    const cv::Mat& weights;
    cv::Mat& texture;
};

std::filesystem::path executableDirectory()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

void placeLabel(Work& work, cv::Mat blockTexture, cv::Mat blockMask)
{
    const cv::Point centre = findMaskCentroid(blockMask);
    const std::string folder = executableDirectory().string() + "/resources/" + "/bottomLabel/";
    const cv::Mat label = cv::imread(folder + "label.png", cv::IMREAD_COLOR);
    const cv::Mat labelMask = cv::imread(folder + "labelMask.png", cv::IMREAD_GRAYSCALE);
    if (label.empty() || labelMask.empty()) {
        LOG(ERROR) << "label images doesn't exist";
        return;
    }
    const cv::Rect inside(0, 0, work.side, work.side);
    for (int w = label.cols; w >= smallestLabel * label.cols && w > 0; --w) {
        const int h = int(float(w) * (float(label.rows) / float(label.cols)));
        if (h <= 0)
            break;
        const cv::Rect rect(centre.x - w / 2, centre.y - h / 2, w, h);
        const cv::Rect test(rect.x - labelBorder, rect.y - labelBorder, w + 2 * labelBorder, h + 2 * labelBorder);
        // A test rectangle that leaves the block is not free.
        if ((test & inside) != test || cv::countNonZero(blockMask(test)) != 0)
            continue;
        cv::Mat resized, resizedMask;
        cv::resize(label, resized, rect.size(), 0, 0, cv::INTER_LINEAR);
        cv::resize(labelMask, resizedMask, rect.size(), 0, 0, cv::INTER_LINEAR);
        cv::Mat target = blockTexture(rect);
        resized.copyTo(target, resizedMask);
        resizedMask.copyTo(blockMask(rect));
        return;
    }
}

void paintBottom(Work& work, bool placeBottomLabel)
{
    for (const auto& t : work.faces) {
        if (!t.onBottom)
            continue;
        for (size_t k = 0; k < 3; ++k) {
            const int x = int(std::nearbyint(t.uvs[k].x)), y = int(std::nearbyint(t.uvs[k].y));
            if (x < 0 || y < 0 || x >= work.mask.cols || y >= work.mask.rows || work.mask.at<uchar>(y, x))
                continue;
            const Vertex& v = work.vertices[t.vertexIndices[k]];
            for (size_t n : v.neighbors)
                if (!work.vertices[n].belowPlane) {
                    work.mask.at<uchar>(y, x) = 255;
                    work.texture.at<cv::Vec3b>(y, x) = work.vertices[n].colorBgr;
                    break;
                }
        }
    }
    const cv::Rect block(work.block, cv::Size(work.side, work.side));
    cv::Mat blockTexture = work.texture(block), blockMask = work.mask(block);
    if (placeBottomLabel)
        placeLabel(work, blockTexture, blockMask);
    const cv::Mat unknown = 255 - blockMask;
    inpainting2D(blockTexture, unknown, blockTexture.size(), nullptr, 0, cv::Scalar(), false, false);
    const cv::Rect inner(int(work.block.x + work.mx * work.side), int(work.block.y + work.my * work.side),
                         int((1 - 2 * work.mx) * work.side), int((1 - 2 * work.my) * work.side));
    work.mask(inner & cv::Rect(0, 0, work.mask.cols, work.mask.rows)).setTo(255);
}

} // namespace

cv::Point findMaskCentroid(const cv::Mat& mask)
{
    std::vector<cv::Point> points;
    cv::findNonZero(mask, points);
    // An empty mask has no centroid: its centre stands in.
    if (points.empty())
        return {mask.cols / 2, mask.rows / 2};
    cv::Mat canvas(mask.size(), CV_8UC1, cv::Scalar(0));
    cv::fillConvexPoly(canvas, points, cv::Scalar(255));
    const cv::Moments moments = cv::moments(canvas, true);
    if (moments.m00 == 0)
        return points.front();
    return {int(moments.m10 / moments.m00), int(moments.m01 / moments.m00)};
}

void inpainting(vendrill::Mesh& mesh, const cv::Vec4f& plane, bool placeBottomLabel)
{
    LOG(INFO) << "inpainting...";
    CV_Assert(mesh.parametrization.uvMapping.size() == mesh.faces.size());
    CHECK(mesh.parametrization.texture.type() == CV_8UC3);
    Work work;
    work.texture = mesh.parametrization.texture.clone();
    work.mask = cv::Mat(work.texture.size(), CV_8UC1, cv::Scalar(0));
    const size_t meshVertices = mesh.vertices.size();
    work.vertices.resize(meshVertices);
    for (size_t i = 0; i < meshVertices; ++i)
        work.vertices[i].position = cv::Vec3d(mesh.vertices[i].x, mesh.vertices[i].y, mesh.vertices[i].z);
    work.faces.resize(mesh.faces.size());
    std::vector<bool> onPlane;
    mesh.getFacesOnPlaneOrBelow(plane, &onPlane, nullptr, planeThreshold, true);
    onPlane.resize(mesh.faces.size(), false);
    classifyFaces(work, mesh, onPlane);
    if (mesh.faces.empty() ||
        std::none_of(work.faces.begin(), work.faces.end(), [](const Triangle& t) { return t.needsInpainting; })) {
        LOG(INFO) << "inpainting no sense";
        return;
    }
    cv::dilate(work.mask, work.mask, cv::Mat::ones(3, 3, CV_8UC1));
    work.side = placeBottomLabel ? labelBlockSide : plainBlockSide;
    reserveBlock(work);
    const bool laidOut = layOutBottom(work, meshVertices, plane, placeBottomLabel);
    // Bottom faces that got no layout are repaired as hole faces.
    for (auto& t : work.faces)
        if (t.onBottom && t.uvs.size() < 3)
            t.onBottom = false;
    CV_Assert(work.texture.cols >= inpaintingAreaSize);
    addTileFrame(work);
    addEdgeSamples(work);
    const bool estimated = estimateVertexColours(work, meshVertices);
    if (laidOut)
        paintBottom(work, placeBottomLabel);
    const cv::Mat weights = tileWeights();
    cv::parallel_for_(cv::Range(0, int(work.faces.size())),
                      CalculateOutputTextureLoopBody(work, weights, work.texture));
    if (estimated) {
        const cv::Mat unknown = 255 - work.mask;
        inpainting2D(work.texture, unknown,
                     {std::min(work.texture.cols, smoothingSide), std::min(work.texture.rows, smoothingSide)}, nullptr,
                     0, cv::Scalar(), false, false);
    }
    mesh.parametrization.texture = work.texture;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        const Triangle& t = work.faces[f];
        auto& uv = mesh.parametrization.uvMapping[f];
        uv.resize(std::max<size_t>(uv.size(), 3));
        if (isHole(t)) {
            const cv::Point2d c = t.uvs[0];
            uv[0] = c + cv::Point2d(tileNear, tileNear);
            uv[1] = c + cv::Point2d(tileNear, tileFar);
            uv[2] = c + cv::Point2d(tileFar, tileNear);
        } else {
            for (size_t k = 0; k < 3; ++k)
                uv[k] = t.uvs[k];
        }
    }
    LOG(INFO) << "done.";
}
