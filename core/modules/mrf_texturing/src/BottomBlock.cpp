/*
 * Gives the bottom faces of the mesh a planar layout in one square block of the texture and fills
 * that block with colour. layOutBottom comes first: it projects face corners into a frame of the
 * given plane and leaves coordinates, onBottom marks and margins in Work. paintBottom relies on
 * these to seed rim pixels with colours from above the plane, place the optional label and smooth
 * the rest. With a label the layout may be made twice, the second time turned to the direction
 * that rimDirection measures in the first.
 */
#include "MeshInpaintingWork.h"
#include "mrf_texturing/Inpainting.h"
#include "mrf_texturing/MeshInpainting.h"

#include "base/Check.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

namespace mesh_inpainting {
namespace {

constexpr double frameAxisLimit = 1e-7;
// The two agree for a square box: 0.5 - 0.45 / 1 = 0.05.
constexpr double longMargin = 0.05, halfSpan = 0.45;
constexpr int labelBorder = 40;
constexpr double smallestLabel = 0.25;

struct PlaneFrame {
    cv::Vec3d e1, e2, p0;
    cv::Vec2d at(const cv::Vec3d& p) const { return {e1.dot(p - p0), e2.dot(p - p0)}; }
};

cv::Vec3d unit(const cv::Vec3d& v)
{
    const double length = cv::norm(v);
    // A zero vector stays zero. The frame of an all-zero normal then has no extent in v, and
    // layOutBottom returns false before any division by the box size.
    return length > 0 ? v / length : cv::Vec3d(0, 0, 0);
}

// Both axes are perpendicular to the normal, so the distance from the plane drops out of the
// coordinates. For the plane (0, 0, 1, -2), that is z = 2, the point (3, 4, 1) maps to (3, -4).
PlaneFrame planeFrame(const cv::Vec4f& plane)
{
    const double a = plane[0], b = plane[1], c = plane[2], d = plane[3];
    PlaneFrame frame;
    // p0 divides by a here, so a normal with almost no x part takes the other branch, where the x
    // axis serves as e1.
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
    // Starts inverted, so a box that received no vertex is invalid, as is one without width or
    // height. Divisions by its sides depend on valid().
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

// Fits the longer side to 0.9 of the block and scales the other by the same factor. A 2 x 1 box
// gives r = 2, mx = 0.05 and my = 0.5 - 0.225 = 0.275, hence spans of 0.9 and 0.45.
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
            // A corner belongs to the rim when at least one neighbour is not below the plane.
            if (std::any_of(v.neighbors.begin(), v.neighbors.end(),
                            [&](size_t n) { return !work.vertices[n].belowPlane; }))
                rim.at<uchar>(y, x) = 255;
        }
    }
    // Grows each corner pixel by 3 on every side, so corners up to 7 pixels apart join into one
    // contour.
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
    // The same axis can come out with either sign, so it is turned towards negative x: (0.6, 0.8)
    // becomes (-0.6, -0.8).
    if (!(u[0] < 0))
        u = -u;
    return u;
}

std::filesystem::path executableDirectory()
{
    // Works on Linux, where this link names the running executable; read_symlink throws when the
    // link cannot be read.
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
    // Widths run from the label's own size down to a quarter of it, so the first fit is the
    // largest. A 400 x 200 label at full size needs a free area of 480 x 280. If no width fits,
    // the block stays without a label.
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
        // Marks the label as known before paintBottom derives the unknown pixels from this mask.
        resizedMask.copyTo(blockMask(rect));
        return;
    }
}

} // namespace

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
            // A face needs only one corner below the plane, so others may project outside the box;
            // clamping puts them on its border. With side 800 and margin 0.05, x = 1 lands 0.95 *
            // 799 = 759.05 pixels into the block.
            const double x = std::clamp((uv[0] - box.umin) / (box.umax - box.umin), 0.0, 1.0);
            const double y = std::clamp((uv[1] - box.vmin) / (box.vmax - box.vmin), 0.0, 1.0);
            t.uvs.emplace_back((x * (1 - 2 * work.mx) + work.mx) * (S - 1) + work.block.x,
                               (y * (1 - 2 * work.my) + work.my) * (S - 1) + work.block.y);
        }
    }
    if (!placeBottomLabel)
        return true;
    // Measured in pixels of the layout just made. The result also holds as a direction in the
    // frame because setMargins gives both axes the same scale.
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
    // The margins must follow the turned box, as paintBottom uses them to find the filled area. An
    // invalid box returns above, and the first layout keeps its own margins.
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

void paintBottom(Work& work, bool placeBottomLabel)
{
    for (const auto& t : work.faces) {
        if (!t.onBottom)
            continue;
        for (size_t k = 0; k < 3; ++k) {
            const int x = int(std::nearbyint(t.uvs[k].x)), y = int(std::nearbyint(t.uvs[k].y));
            // A pixel that is already known is skipped, so the first corner to reach it decides
            // its colour.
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
    // With fill weight 0 the colours come from known pixels alone, so the rim seeds and the label
    // must be in the mask before this call.
    inpainting2D(blockTexture, unknown, blockTexture.size(), nullptr, 0, cv::Scalar(), false, false);
    // The block without its margins: for side 800 and mx 0.05 it starts 40 pixels in and is 720
    // wide. It is then marked as known in the mask of the whole texture.
    const cv::Rect inner(int(work.block.x + work.mx * work.side), int(work.block.y + work.my * work.side),
                         int((1 - 2 * work.mx) * work.side), int((1 - 2 * work.my) * work.side));
    work.mask(inner & cv::Rect(0, 0, work.mask.cols, work.mask.rows)).setTo(255);
}

} // namespace mesh_inpainting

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
    // m00 divides both coordinates below, so a zero area falls back on a pixel of the mask.
    if (moments.m00 == 0)
        return points.front();
    return {int(moments.m10 / moments.m00), int(moments.m01 / moments.m00)};
}
