/*
 * Maps texels to the mesh faces that cover them and uses such maps to find 3D positions and to pad
 * charts. One rasteriser decides coverage for the list map, the 16-bit index map and the chart
 * padding, so the three agree on which texels a face owns. The maps are then grown outwards pass
 * by pass, each pass reading the state left by the one before. The 3D step takes a finished list
 * map and averages the positions that a texel's faces suggest.
 */
#include "texture_tools/PixelsToFaces.h"

#include "base/Check.h"
#include "core/ClosestPointFinder.h"
#include "core/Mesh.h"
#include "core/TextureSpace.h"
#include "mesh_utils/TextureCoordinates.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

/// Largest texture extent of one face we rasterise; beyond it the corners are not meaningful texture pixels.
constexpr double maxFaceExtent = 1 << 20;

/// Calls `visit(x, y)` for every texel of the texture that the face covers.
template <typename Visit>
void rasterizeFace(const std::vector<cv::Point2d>& corners, const cv::Size& size, Visit&& visit)
{
    if (corners.empty())
        return;
    double minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
    for (const cv::Point2d& corner : corners) {
        // Has to precede the extent test, since comparisons with NaN are false and would let the
        // face through to the integer casts.
        if (!std::isfinite(corner.x) || !std::isfinite(corner.y))
            return;
        minX = std::min(minX, corner.x);
        maxX = std::max(maxX, corner.x);
        minY = std::min(minY, corner.y);
        maxY = std::max(maxY, corner.y);
    }
    // Bounds the smallest coordinate as well as the extent, so the casts below cannot overflow an
    // int.
    if (maxX - minX > maxFaceExtent || maxY - minY > maxFaceExtent || std::abs(minX) > maxFaceExtent ||
        std::abs(minY) > maxFaceExtent)
        return;
    // The upper bounds are exclusive: x from 2.3 to 5.6 gives x0 = 2 and x1 = 7, so columns 2 to
    // 6.
    const int x0 = int(std::floor(minX)), x1 = int(std::ceil(maxX) + 1);
    const int y0 = int(std::floor(minY)), y1 = int(std::ceil(maxY) + 1);
    if (x1 <= 0 || y1 <= 0 || x0 >= size.width || y0 >= size.height)
        return;
    // The face is drawn in a mask of its own bounding box, which spares clearing a texture-sized
    // mask per face.
    cv::Mat local(y1 - y0, x1 - x0, CV_8UC1, cv::Scalar(0));
    std::vector<cv::Point2d> shifted(corners.size());
    for (size_t i = 0; i < corners.size(); ++i)
        shifted[i] = corners[i] - cv::Point2d(x0, y0);
    vendrill::fillFaceMask(shifted, local, cv::Scalar(255));
    // Clips the box to the texture: with x0 = -3 the first three columns of the local mask are
    // skipped.
    const int fromY = std::max(0, -y0), toY = std::min(local.rows, size.height - y0);
    const int fromX = std::max(0, -x0), toX = std::min(local.cols, size.width - x0);
    for (int my = fromY; my < toY; ++my) {
        const uchar* row = local.ptr<uchar>(my);
        for (int mx = fromX; mx < toX; ++mx)
            if (row[mx] != 0)
                visit(x0 + mx, y0 + my);
    }
}

} // namespace

ComputePixels2facesBody::ComputePixels2facesBody(const cv::Size& size,
                                                 const std::vector<std::vector<size_t>>& pixels2faces,
                                                 std::vector<std::vector<size_t>>& newFaces)
    : size(size), pixels2faces(pixels2faces), newFaces(newFaces), neighbours{{-1, 0}, {1, 0}, {0, -1}, {0, 1}}
{}

// Collects for an empty texel the face lists of its four direct neighbours. It reads the old map
// and writes to `newFaces`, so a pass grows by one texel whatever order the rows run in.
// Neighbours often share faces, so the result may hold duplicates; computePixels2faces removes
// them when merging.
void ComputePixels2facesBody::operator()(const cv::Range& rows) const
{
    for (int y = rows.start; y < rows.end; ++y)
        for (int x = 0; x < size.width; ++x) {
            const size_t index = size_t(y) * size.width + x;
            if (!pixels2faces[index].empty())
                continue;
            for (const cv::Point& offset : neighbours) {
                const int nx = x + offset.x, ny = y + offset.y;
                if (nx < 0 || ny < 0 || nx >= size.width || ny >= size.height)
                    continue;
                const std::vector<size_t>& faces = pixels2faces[size_t(ny) * size.width + nx];
                newFaces[index].insert(newFaces[index].end(), faces.begin(), faces.end());
            }
        }
}

void computePixels2faces(const vendrill::Mesh& mesh, const cv::Size& size,
                         std::vector<std::vector<size_t>>& pixels2faces, int iterations)
{
    const auto& uvMapping = mesh.parametrization.uvMapping;
    CHECK_GE(uvMapping.size(), mesh.faces.size());
    const size_t texels = size_t(size.width) * size.height;
    pixels2faces.assign(texels, {});
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        CHECK_EQ(uvMapping[f].size(), mesh.faces[f].size());
        rasterizeFace(uvMapping[f], size, [&](int x, int y) {
            std::vector<size_t>& entry = pixels2faces[size_t(y) * size.width + x];
            // Faces are visited in ascending order, so looking at the last entry is enough to keep
            // the list free of duplicates.
            if (entry.empty() || entry.back() != f)
                entry.push_back(f);
        });
    }
    size_t empty = size_t(std::count_if(pixels2faces.begin(), pixels2faces.end(),
                                        [](const std::vector<size_t>& entry) { return entry.empty(); }));
    std::vector<std::vector<size_t>> newFaces;
    // The cast turns a negative `iterations` into a huge count, so growth then runs until no texel
    // is empty or a pass adds nothing.
    for (unsigned pass = 0; empty > 0 && pass < unsigned(iterations); ++pass) {
        newFaces.assign(texels, {});
        cv::parallel_for_(cv::Range(0, size.height), ComputePixels2facesBody(size, pixels2faces, newFaces));
        size_t filled = 0;
        for (size_t index = 0; index < texels; ++index) {
            if (newFaces[index].empty())
                continue;
            std::vector<size_t>& entry = pixels2faces[index];
            for (size_t face : newFaces[index])
                if (std::find(entry.begin(), entry.end(), face) == entry.end())
                    entry.push_back(face);
            ++filled;
        }
        // No empty texel has a filled neighbour, as with a mesh that covers nothing, so further
        // passes would change nothing.
        if (filled == 0)
            break;
        empty -= filled;
    }
}

void computePixels2faces(const std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Size& size,
                         cv::Mat& pixels2faces, int iterations)
{
    const size_t maxValue = noFaceIndex;
    // Keeps the face numbers below the marker for uncovered texels. The erosion below relies on
    // this order as well.
    CHECK(uvMapping.size() < maxValue);
    pixels2faces.create(size, CV_16UC1);
    pixels2faces.setTo(cv::Scalar(noFaceIndex));
    // Where faces overlap, the one with the highest number wins, because it is written last.
    for (size_t f = 0; f < uvMapping.size(); ++f)
        rasterizeFace(uvMapping[f], size, [&](int x, int y) { pixels2faces.at<uint16_t>(y, x) = uint16_t(f); });
    cv::Mat eroded;
    for (int pass = 0; pass < iterations; ++pass) {
        // Erosion takes the minimum of a 3x3 block, so an uncovered texel beside faces 7 and 12
        // gets 7. The masked copy leaves texels that already have a face unchanged. Diagonal
        // neighbours count here, unlike in the list version.
        cv::erode(pixels2faces, eroded, cv::Mat());
        eroded.copyTo(pixels2faces, pixels2faces == noFaceIndex);
    }
}

// Computes a position for texels that have a slot and a mask value other than 0 and 85. Faces are
// averaged with weights that fall with the distance between the texel's point and the face. The
// position is stored even if the visibility test then leaves the projected mask unset.
void ComputePixels3dBody::operator()(const cv::Range& rows) const
{
    const int width = textureSize.width;
    for (int y = rows.start; y < rows.end; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t index = size_t(y) * width + x;
            const int slot = pixelIndices[index];
            if (slot < 0)
                continue;
            uchar& m = mask.at<uchar>(y, x);
            if (m == 0 || m == 85)
                continue;
            const std::vector<size_t>& faces = pixels2faces[index];
            float sumW = 0.f, sumV = 0.f;
            cv::Point3f sumP(0.f, 0.f, 0.f);
            for (size_t f : faces) {
                cv::Point3f p = pixel2point(mesh, f, cv::Point2d(x + 0.5, y + 0.5));
                if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z))
                    continue;
                cv::Point3f q;
                const float d = computeNearestFacePoint(p, mesh.vertices, mesh.faces[f], &q);
                // Pulls a point that lies far off its face back to the allowed distance: with d =
                // 5 and a limit of 2 it moves 3/5 of the way to q. The weight below still uses the
                // original d.
                if (d > maxFaceDistance)
                    p += (q - p) * ((d - maxFaceDistance) / d);
                const float w = 1.f / (distanceEpsilon + d);
                sumW += w;
                sumV += float(facesVisibility[f]) * w;
                sumP += w * p;
            }
            // Reached when the texel has no faces or its points were all NaN. A mask value of 170
            // is then cleared, as no position backs it.
            if (sumW <= 0.f) {
                if (m == 170)
                    m = 0;
                continue;
            }
            pixels3d[size_t(slot)] = sumP * (1.f / sumW);
            // Compares the weighted mean visibility with the threshold without dividing: equal
            // weights with visibilities 1 and 0 give a mean of 0.5. A mask value of 170 passes
            // regardless.
            if (sumV > sumW * visibilityThreshold || m == 170)
                projectedMask.at<uchar>(y, x) = 255;
        }
}

// Spreads chart colours outwards by up to `width` texels, diagonals included. Covered texels keep
// their exact values, and a width of 0 changes nothing.
void extendChartEdges(cv::Mat& texture, const std::vector<std::vector<cv::Point2d>>& uvMapping, int width)
{
    CHECK_EQ(texture.depth(), CV_8U);
    CHECK(!texture.empty()) << "no texture to extend the charts of";
    CHECK_GE(width, 0);
    // The texels the layout's faces cover, by the same rule as the transfer's face map.
    cv::Mat covered = cv::Mat::zeros(texture.size(), CV_8UC1);
    for (const std::vector<cv::Point2d>& face : uvMapping)
        rasterizeFace(face, texture.size(), [&covered](int x, int y) { covered.at<uchar>(y, x) = 255; });
    // The colours of the coloured texels, zero elsewhere, and which texels are coloured (1) or not (0).
    cv::Mat colours, known;
    texture.convertTo(colours, CV_32F);
    colours.setTo(cv::Scalar::all(0), covered == 0);
    covered.convertTo(known, CV_32F, 1.0 / 255);
    const int channels = texture.channels();
    std::vector<cv::Point> reached;
    for (int pass = 0; pass < width; ++pass) {
        cv::Mat sum, count;
        // Unnormalised sums: uncoloured texels and the constant border contribute zero to both, so
        // sum / count is the mean of the coloured neighbours. Neighbours of 100 and 140 give 240 /
        // 2 = 120.
        cv::boxFilter(colours, sum, -1, cv::Size(3, 3), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
        cv::boxFilter(known, count, -1, cv::Size(3, 3), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
        reached.clear();
        for (int y = 0; y < texture.rows; ++y) {
            const float* knownRow = known.ptr<float>(y);
            const float* countRow = count.ptr<float>(y);
            for (int x = 0; x < texture.cols; ++x)
                if (knownRow[x] == 0 && countRow[x] > 0.5f)
                    reached.emplace_back(x, y);
        }
        if (reached.empty())
            break;
        // Applied after the scan and from sums taken before it, so texels coloured in this pass do
        // not feed each other.
        for (const cv::Point& p : reached) {
            const float n = count.at<float>(p);
            const float* total = sum.ptr<float>(p.y) + size_t(p.x) * size_t(channels);
            float* colour = colours.ptr<float>(p.y) + size_t(p.x) * size_t(channels);
            for (int c = 0; c < channels; ++c)
                colour[c] = total[c] / n;
            known.at<float>(p) = 1;
        }
    }
    cv::Mat extended;
    colours.convertTo(extended, texture.type());
    extended.copyTo(texture, (known > 0.5f) & (covered == 0));
}
