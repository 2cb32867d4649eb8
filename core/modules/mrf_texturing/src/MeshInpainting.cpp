/*
 * Repairs the texture of a mesh whose faces partly lack usable texture, working on a copy and
 * storing texture and coordinates back at the end. Faces are first sorted into kept and broken
 * ones while a mask records the texels in use; then room is made for the bottom block and for one
 * tile per hole face. Colours are painted only after all layout is finished, because growing the
 * canvas moves everything placed so far. The Work object carries texture, mask, faces and vertices
 * through all steps, and its texture and mask keep equal size.
 */
#include "mrf_texturing/MeshInpainting.h"
#include "MeshInpaintingWork.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "mrf_texturing/Inpainting.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace mesh_inpainting {
namespace {

constexpr float planeThreshold = 1e-6f;
constexpr int labelBlockSide = 800;
// Where the triangle's corners lie within a hole face's tile, measured from the tile's top-left.
constexpr int tileNear = 3, tileFar = 13;
constexpr int smoothingSide = 256;

// Fills the work faces and vertices from the mesh and marks the texels of kept faces in the mask.
// A face is set aside if it is on the plane, has a coordinate outside the texture, has fewer than
// three coordinates or repeats one of its first three; its uvs then stay empty.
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
        // Done before the face can be skipped, so broken faces link their vertices as well.
        // Neighbours may repeat: an edge shared by two faces is entered once for each.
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
            // The first kept face to reach a vertex decides its colour. A coordinate equal to the
            // width or height is accepted above, so it is pulled back to the last texel: y = 512
            // in 512 rows reads row 511.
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

// Finds a free square of side S, or enlarges the canvas to make one. The integral image gives the
// mask sum of any square from four lookups, and zero means no texel in it is used. The search goes
// row by row and takes the first hit, leaving at least one texel between the square and the right
// and lower borders.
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
    // Extends along the shorter direction: 600 rows by 1000 columns with S = 800 becomes 1400 by
    // 1000, with the block starting at row 600. The old content keeps its place, so no coordinates
    // need shifting.
    if (std::max(rows, S) <= std::max(columns, S)) {
        growCanvas(work, {std::max(columns, S), rows + S}, {0, 0});
        work.block = {0, rows};
    } else {
        growCanvas(work, {columns + S, std::max(rows, S)}, {0, 0});
        work.block = {columns, 0};
    }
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
    // Finds how many rings of cells are needed. The rings hold m * (2R + 2C + 4m) cells, at least
    // the number tested here, so cells cannot run out below. For R = C = 4 and 10 holes, m = 1
    // gives 17 in the test and 20 real cells.
    while (size_t(m) * size_t(2 * R + 2 * C + m) < holes)
        ++m;
    const int offset = inpaintingAreaSize * m;
    growCanvas(work, {inpaintingAreaSize * (C + 2 * m), inpaintingAreaSize * (R + 2 * m)}, {offset, offset});
    // The block and the coordinates already assigned move with the texture; hole faces get theirs
    // further down.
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
        // A hole face holds just this one point, its tile's top-left texel. Marking the tile in
        // the mask makes it count as known in the final smoothing.
        t.uvs = {cv::Point2d(cell)};
        work.mask(cv::Rect(cell, cv::Size(inpaintingAreaSize, inpaintingAreaSize))).setTo(255);
    }
}

} // namespace

// Copies texture and mask into a larger black, unused canvas at the given offset. Coordinates and
// block are not touched, so a caller with a non-zero offset has to shift them.
void growCanvas(Work& work, cv::Size size, cv::Point offset)
{
    cv::Mat texture(size, CV_8UC3, cv::Scalar::all(0)), mask(size, CV_8UC1, cv::Scalar(0));
    work.texture.copyTo(texture(cv::Rect(offset, work.texture.size())));
    work.mask.copyTo(mask(cv::Rect(offset, work.mask.size())));
    work.texture = texture;
    work.mask = mask;
}

} // namespace mesh_inpainting

using namespace mesh_inpainting;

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
    // Widens the used area by one texel on all sides, before the free block is searched, so that
    // the block does not take texels directly bordering a kept face.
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
    paintHoleTiles(work);
    if (estimated) {
        // Texels not in the mask are the unknowns. The fill weight is 0, so each unknown region
        // has to touch a known texel; the tiles must therefore be painted before this step.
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
            // The corner order matches the tile's slots, the second corner being far in y and the
            // third far in x. A tile at (32, 16) yields (35, 19), (35, 29) and (45, 19).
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
