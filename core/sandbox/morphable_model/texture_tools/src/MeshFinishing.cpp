/*
 * Finishes a textured mesh in place with three separate routines. One floods the vertex graph from
 * the lower part of the texture and drops the faces it touches, with vertices close to the
 * template acting as walls. One crops the texture to the area its coordinates use, and one
 * repaints the neck area and fills the rest of the texture with a skin colour. They share the
 * mesh's texture coordinates, which are in pixels and run parallel to the faces, so a change to
 * faces or image has to be matched there.
 */
#include "texture_tools/MeshFinishing.h"

#include "base/Check.h"
#include "core/ClosestPointFinder.h"
#include "core/Mesh.h"
#include "core/TextureSpace.h"
#include "deformation_transfer/VertexNeighborhoods.h"
#include "mesh_utils/Borders.h"
#include "mesh_utils/Topology.h"
#include "mrf_texturing/Inpainting.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <deque>

namespace {

constexpr double nearTemplate = double(0.01f);
constexpr double seedShare = 0.6; // corners below this share of the texture height seed the cut
constexpr float borderGap = 0.02f;

const cv::Rect neckRegion(96, 0, 512, 576);
constexpr int protectedRows = 256;
constexpr int neckMargin = 96;
constexpr int openingSteps = 5;
constexpr float neckFillWeight = 0.001f;

bool isNan(const cv::Point3f& p)
{
    return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z);
}

double distance(const cv::Point3f& a, const cv::Point3f& b)
{
    const cv::Point3f d = a - b;
    return std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
}

} // namespace

void cutMeshByTemplate(const ClosestPointFinder& finder, vendrill::Mesh& mesh)
{
    auto& uvMapping = mesh.parametrization.uvMapping;
    CHECK_GE(uvMapping.size(), mesh.faces.size()) << "each face needs its texture coordinates";
    const size_t count = mesh.vertices.size();
    std::vector<bool> blocked(count, false), remaining(count, true);
    for (size_t v = 0; v < count; ++v) {
        // A NaN closest point, like a distance of 0.01 or more, leaves the vertex unblocked, so
        // the flood below may pass through it and remove it.
        const cv::Point3f p = finder.getClosestPoint(mesh.vertices[v]);
        if (!isNan(p) && distance(mesh.vertices[v], p) < nearTemplate)
            blocked[v] = true;
    }
    const float limit = float(seedShare * mesh.parametrization.texture.rows);
    std::vector<bool> seeds(count, false);
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        for (size_t j = 0; j < mesh.faces[f].size(); ++j) {
            CHECK_LT(j, uvMapping[f].size()) << "face " << f << " lacks texture coordinates";
            CHECK_LT(mesh.faces[f][j], count);
            // Image rows grow downwards: with 1000 rows, corners at y above 600 are seeds. One
            // such corner is enough for a vertex that has several texture positions.
            if (uvMapping[f][j].y > double(limit))
                seeds[mesh.faces[f][j]] = true;
        }
    std::deque<size_t> queue;
    for (size_t v = 0; v < count; ++v)
        if (seeds[v]) {
            queue.push_back(v);
            remaining[v] = false;
            // Seeds are removed even when they lie close to the template; the wall only stops
            // vertices reached from a neighbour.
            blocked[v] = true;
        }
    VertexNeighborhoods neighbourhoods;
    computeVerticesNeighborhoods(mesh.vertices, mesh.faces, neighbourhoods, 0.f);
    while (!queue.empty()) {
        const size_t v = queue.front();
        queue.pop_front();
        for (size_t n : neighbourhoods[v])
            if (!blocked[n]) {
                queue.push_back(n);
                remaining[n] = false;
                // Marked when queued, not when popped, so a vertex enters the queue once however
                // many neighbours reach it.
                blocked[n] = true;
            }
    }
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uv;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        const auto& face = mesh.faces[f];
        // One flooded corner is enough to drop a face. The coordinate row is copied in the same
        // step, which keeps both lists aligned and leaves out surplus rows beyond the face count.
        if (std::all_of(face.begin(), face.end(), [&](size_t v) { return bool(remaining[v]); })) {
            faces.push_back(face);
            uv.push_back(uvMapping[f]);
        }
    }
    mesh.faces = std::move(faces);
    uvMapping = std::move(uv);
    // Has to follow the face filter: flooded vertices are still in the list and go because no
    // remaining face uses them.
    removeUnreferencedVertices(mesh.vertices, mesh.faces, nullptr, nullptr);
    refineBorders(mesh.vertices, mesh.faces, &uvMapping, borderGap);
}

void cutUnusedTexture(vendrill::Mesh& mesh, int margin)
{
    auto& uvMapping = mesh.parametrization.uvMapping;
    const auto first = std::find_if(uvMapping.begin(), uvMapping.end(), [](const auto& row) { return !row.empty(); });
    CHECK(first != uvMapping.end()) << "the mesh has no texture positions";
    double minX = (*first)[0].x, maxX = minX, minY = (*first)[0].y, maxY = minY;
    for (const auto& corners : uvMapping)
        for (const cv::Point2d& p : corners) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
    cv::Mat& texture = mesh.parametrization.texture;
    const double m = margin;
    // Rounds outwards and clamps to the image: minX 100.4 with margin 8 gives column 92, and that
    // corner later moves to x = 8.4.
    const int x0 = int(std::max(std::floor(minX - m), 0.0)),
              x1 = int(std::min(std::ceil(maxX + m), double(texture.cols)));
    const int y0 = int(std::max(std::floor(minY - m), 0.0)),
              y1 = int(std::min(std::ceil(maxY + m), double(texture.rows)));
    const cv::Rect crop(std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0));
    // The clone gives the crop its own pixels, so the mesh does not hold on to the larger image.
    texture = texture(crop).clone();
    for (auto& corners : uvMapping)
        for (cv::Point2d& p : corners)
            p -= cv::Point2d(x0, y0);
}

void recolorMeshNeck(const ClosestPointFinder& finder, const std::vector<std::vector<size_t>>& templateFaces,
                     const std::vector<float>& templateVerticesWeights, const cv::Scalar& skinColor,
                     vendrill::Mesh& mesh)
{
    cv::Mat& texture = mesh.parametrization.texture;
    // The strip written at the end spans 96 + 512 + 96 = 704 columns, so the texture needs at
    // least that width.
    CHECK(texture.cols >= neckRegion.x + neckRegion.width + neckMargin && texture.rows >= neckRegion.height)
        << "the neck region does not fit a texture of " << texture.size();
    CHECK_GE(mesh.parametrization.uvMapping.size(), mesh.faces.size()) << "each face needs its texture coordinates";
    std::vector<bool> templateMarked(templateFaces.size(), false);
    for (size_t f = 0; f < templateFaces.size(); ++f)
        for (size_t v : templateFaces[f]) {
            CHECK_LT(v, templateVerticesWeights.size()) << "one weight per template vertex";
            if (templateVerticesWeights[v] < 0.f)
                templateMarked[f] = true;
        }
    // In this mask 255 means keep the texel and 0 means inpaint it.
    cv::Mat paint = cv::Mat::zeros(texture.size(), CV_8UC1);
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        vendrill::fillFaceMask(mesh.parametrization.uvMapping[f], paint, cv::Scalar(255));
    std::vector<bool> vertexMarked(mesh.vertices.size(), false);
    for (size_t v = 0; v < mesh.vertices.size(); ++v) {
        // Starts one past the last face, so a vertex for which the finder reports no face stays
        // unmarked.
        size_t face = templateFaces.size();
        const cv::Point3f p = finder.getClosestPoint(mesh.vertices[v], &face);
        vertexMarked[v] = !isNan(p) && face < templateFaces.size() && templateMarked[face];
    }
    // Runs after the loop that painted the faces, so a texel shared by a marked and an unmarked
    // face ends at 0.
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        const auto& face = mesh.faces[f];
        const bool marked =
            std::all_of(face.begin(), face.end(), [&](size_t v) { return v < vertexMarked.size() && vertexMarked[v]; });
        if (!marked)
            vendrill::fillFaceMask(mesh.parametrization.uvMapping[f], paint, cv::Scalar(0));
    }
    paint.rowRange(0, protectedRows).setTo(255);
    // Erosion followed by as many dilations removes kept specks and strips narrower than about 11
    // texels, while larger areas keep roughly their shape.
    cv::erode(paint, paint, cv::Mat(), cv::Point(-1, -1), openingSteps);
    cv::dilate(paint, paint, cv::Mat(), cv::Point(-1, -1), openingSteps);

    const cv::Mat region = texture(neckRegion);
    const cv::Mat fill = 255 - paint(neckRegion);
    const cv::Scalar fillColor(double(float(skinColor[0])), double(float(skinColor[1])), double(float(skinColor[2])),
                               0);
    inpainting2D(region, fill, neckRegion.size(), nullptr, neckFillWeight, fillColor, true, false);

    cv::Mat strip;
    // Repeats the region's right edge on its left and its left edge on its right. This copy must
    // exist before the texture is filled with the skin colour, because `region` is a view of the
    // same pixels. Written at x = 0, the middle part returns to column 96.
    cv::hconcat(std::vector<cv::Mat>{region.colRange(neckRegion.width - neckMargin, neckRegion.width), region,
                                     region.colRange(0, neckMargin)},
                strip);
    texture.setTo(skinColor);
    strip.copyTo(texture(cv::Rect(0, 0, strip.cols, strip.rows)));
}
