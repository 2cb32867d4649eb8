/*
 * Turns one head crop into a textured head mesh, in steps that hand their results on through a
 * shared HeadRun. A network predicts a colour map and a cylindrical geometry map, the geometry can
 * be fitted to the photo's landmarks, and the grid then becomes triangles that are thinned out,
 * given texture coordinates, cut level at the neck and stretched. The order matters: the mesh
 * copies the map, the layout needs the simplifier's vertex indices, the cut needs the layout's
 * label point, and the stretch needs the cut's height.
 */
#include "HeadRun.h"

#include "head_pipeline/ClientTemplate.h"
#include "head_pipeline/CylinderTexture.h"
#include "head_pipeline/HeadShape.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/SafePath.h"
#include "base/Strings.h"
#include "engine/HeadNetworks.h"
#include "face_analysis/Stylization.h"
#include "mesh_utils/Measures.h"
#include "mesh_utils/Simplifier.h"
#include "mesh_utils/Smoothing.h"
#include "meshing/CutMeshPlaneModifier.h"
#include "rgbd_utils/SingleThread.h"
#include "texture_tools/AvatarValues.h"
#include "utils/geometry.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace vendrill {

namespace {

/// The grid wraps once around the head in rows of this many cells.
constexpr int gridColumns = 256;
/// Grid vertex 30848 (row 120, column 128) lies in front of the face; the simplification keeps detail near it.
constexpr size_t referenceVertex = 30848;
constexpr float padFraction = 0.1875f;
// Fixed in texels, whatever the map's size: the gap above the face, the gap below it and the
// bottom band are each this high.
constexpr int bandHeight = 64;

cv::Mat rotationVector(double x)
{
    return (cv::Mat_<double>(3, 1) << x, 0, 0);
}

} // namespace

// Uses the network up: it is released after the prediction, so another call needs it loaded again.
void predictHeadMaps(HeadRun& run)
{
    LOG(INFO) << "Waiting main network...";
    run.cache.mainNetwork.wait();
    LOG(INFO) << "done";

    const int64 start = cv::getTickCount();
    cv::Mat colour;
    cv::Mat geometry;
    int result = 0;
    {
        // The network's kernels split their own work; the loops around them must not.
        const SerialLoopsScope serialLoops;
        switch (run.parameters.netType) {
        case 0:
        case 1: result = mxnet_predict_head(run.cache.mainNet, run.faceCrop, colour, geometry, nullptr); break;
        case 2: result = mxnet_predict_head_fast(run.cache.mainNet, run.faceCrop, colour, geometry, nullptr); break;
        default: run.cache.mainNet.release(); LOG(FATAL) << "Unknown net type!";
        }
    }
    // Released before the result is looked at, so that a failed prediction does not keep the
    // network in memory either.
    run.cache.mainNet.release();
    if (result == -1)
        throw HeadRunStop{headRunNetworkFailed};
    LOG(INFO) << "dl time with overhead: " << static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency()
              << "s";

    // Converted without a scale, so the network's colours must already run from 0 to 255; values
    // outside are clipped.
    colour.convertTo(run.colourMap, CV_8UC3);
    run.geometryMap = cylinderGeometry(geometry);
    LOG(INFO) << "total: " << run.geometryMap.total();
}

// Moves the predicted grid by a weighted sum of shape modes and writes it back into the run's
// geometry map. It must come before buildCylinderMesh, which copies the map's positions.
void fitHeadShapeToPhoto(HeadRun& run)
{
    const HeadShapeModes& modes = run.cache.headShapeModes;
    cv::Mat& map = run.geometryMap;
    CHECK_EQ(map.total(), static_cast<size_t>(modes.cells)) << "the head shape modes are not the network's grid";
    CHECK_EQ(run.detectedLandmarks2d.size(), static_cast<size_t>(headShapeLandmarks));
    const int64 start = cv::getTickCount();
    std::vector<cv::Point3f> grid = geometryMapPoints(map);
    HeadShapeFitSettings settings;
    settings.gridColumns = map.cols;
    const HeadShapeFit fit = fitHeadShape(modes, grid, run.detectedLandmarks2d, run.faceMeshPoints, settings);
    applyHeadShape(modes, fit.coefficients, grid);
    run.headShape = fit;
    run.headShapeFitted = true;
    constexpr int chinIndex = 8;
    // The chin follows the same linear model as the grid: its mean place plus each coefficient
    // times that mode's change. evenHeadColours falls back on its height.
    run.fittedChin = modes.meanLandmarks[chinIndex];
    for (int m = 0; m < modes.modes && m < static_cast<int>(fit.coefficients.size()); ++m)
        run.fittedChin += fit.coefficients[static_cast<size_t>(m)] * modes.landmarkChange(m, chinIndex);
    setGeometryMapPoints(grid, map);

    double spread = 0;
    for (float w : fit.coefficients)
        spread += w * w;
    LOG(INFO) << "Head shape fitted: " << fit.coefficients.size() << " modes, coefficient norm " << std::sqrt(spread)
              << ", landmark error " << fit.meanError << " and face mesh error " << fit.meshError
              << " of the eye distance, depth gain " << fit.camera.depthGain << ", yaw "
              << std::asin(std::clamp(fit.camera.rotation(0, 2), -1.f, 1.f)) * 180 / std::numbers::pi << " degrees, in "
              << static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency() << "s, chin point "
              << run.fittedChin;
}

// Maps network values from 0..1 to an angle in radians, a height and a radius in metres. A cell of
// (0.5, 0.5, 0.5) becomes angle 0, height 0.025 and radius 0.125; a first channel of 0 or 1 gives
// -pi or pi, the seam at the back.
cv::Mat cylinderGeometry(const cv::Mat& networkMap)
{
    CHECK_EQ(networkMap.type(), CV_32FC3);
    CHECK_EQ(networkMap.cols, gridColumns);
    std::vector<cv::Mat> channels;
    // Scalar::all is needed: a plain 1 would be subtracted from the first channel only.
    cv::split(networkMap * 2 - cv::Scalar::all(1), channels);
    channels[0] *= std::numbers::pi;
    channels[1] = channels[1] / 4 + 0.025;
    channels[2] = (channels[2] + 1) / 8;
    cv::Mat geometry;
    cv::merge(channels, geometry);
    return geometry;
}

// Vertices keep the grid's order, row times columns plus column, with one more at the end for the
// crown. The bottom stays open for cutHeadBottom.
void buildCylinderMesh(HeadRun& run)
{
    const cv::Mat& map = run.geometryMap;
    const int columns = map.cols;
    const size_t cells = map.total();
    CHECK_GT(cells, referenceVertex);
    Mesh& mesh = run.mesh;
    mesh.vertices.resize(cells);
    const cv::Mat grid = map.reshape(3, 1);
    for (size_t i = 0; i < cells; ++i) {
        const cv::Vec3f& cell = grid.at<cv::Vec3f>(static_cast<int>(i));
        const float theta = cell[0];
        const float y = cell[1];
        const float r = cell[2];
        mesh.vertices[i] = {r * std::sin(theta), y, -r * std::cos(theta)};
        // True for the last row only. Heights grow downwards, so minBottom is the highest point of
        // the rim. Both limits start from what the run already holds.
        if (i + columns >= cells) {
            run.minBottom = std::min(run.minBottom, y);
            run.maxBottom = std::max(run.maxBottom, y);
        }
    }
    LOG(INFO) << "bottom discrepancy: " << run.maxBottom - run.minBottom;
    LOG(INFO) << "max bottom: " << run.maxBottom;
    LOG(INFO) << "min bottom: " << run.minBottom;
    // Kept as a position, because simplifyHeadMesh renumbers the vertices.
    run.referencePoint = mesh.vertices[referenceVertex];

    const size_t rows = map.rows;
    mesh.faces.clear();
    mesh.faces.reserve(2 * (rows - 1) * columns + columns);
    for (size_t r = 0; r + 1 < rows; ++r)
        for (size_t c = 0; c < static_cast<size_t>(columns); ++c) {
            // The last column joins the first, which closes the seam.
            const size_t c1 = (c + 1) % columns;
            // Both triangles and the crown's fan run through their shared edges in opposite
            // directions, so that all face the same way.
            mesh.faces.push_back({r * columns + c1, r * columns + c, (r + 1) * columns + c});
            mesh.faces.push_back({(r + 1) * columns + c1, r * columns + c1, (r + 1) * columns + c});
        }

    cv::Point3f centre(0, 0, 0);
    for (int c = 0; c < columns; ++c)
        centre += mesh.vertices[c];
    centre *= 1.0f / static_cast<float>(columns);
    const size_t top = cells;
    mesh.vertices.push_back(centre);
    for (size_t c = 0; c < static_cast<size_t>(columns); ++c)
        mesh.faces.push_back({c, (c + 1) % columns, top});

    // Only the top rows and the crown are smoothed. Copying back relies on the subset keeping the
    // vertices' order: grid rows first, the crown last.
    const auto& cylinder = run.parameters.cylinderParams;
    const size_t smoothed = std::min(cells, static_cast<size_t>(cylinder.topSmoothingRows) * columns);
    cv::Mat mask = cv::Mat::zeros(static_cast<int>(mesh.vertices.size()), 1, CV_8UC1);
    mask.rowRange(0, static_cast<int>(smoothed)).setTo(255);
    mask.at<uchar>(static_cast<int>(top)) = 255;
    Mesh cap;
    mesh.getMeshSubset(mask, cap);
    LaplacianSmooth(cap.vertices, cap.faces, cylinder.topSmoothingIterations, true);
    std::copy_n(cap.vertices.begin(), smoothed, mesh.vertices.begin());
    mesh.vertices[top] = cap.vertices.back();
}

void simplifyHeadMesh(HeadRun& run)
{
    Mesh& mesh = run.mesh;
    const size_t budget = run.parameters.facesCount;
    run.originalVerticesIndices.clear();
    // The index list stays empty here, as the vertices are still the grid's own.
    if (mesh.faces.size() <= budget)
        return;
    LOG(INFO) << "mesh simplification...";
    // The face keeps more detail: five times the weight at its front, falling to one at 10 cm.
    std::vector<float> weights;
    fillSimplificationWeights(mesh, weights, run.referencePoint, 5, 1, 0.1f);
    const std::vector<SimplificationRule> rules = {
        SimplificationRule(budget, budget, 0.0001f, std::numeric_limits<float>::max())};
    const Simplifier simplifier(true, 0.0f, run.parameters.simplificationThreads);
    std::vector<std::vector<cv::Point3f>> vertices;
    std::vector<std::vector<std::vector<size_t>>> faces;
    simplifier.vmSimplifyMesh(mesh.vertices, weights, mesh.faces, rules, vertices, faces, nullptr,
                              &run.originalVerticesIndices);
    CHECK_EQ(vertices.size(), 1u);
    mesh.vertices = std::move(vertices[0]);
    mesh.faces = std::move(faces[0]);
    LOG(INFO) << "done.";
}

// Releases the colour map at the end, so evenHeadColours has to run earlier; on an empty map it
// returns without doing anything.
void layOutTexture(HeadRun& run)
{
    const cv::Mat& colour = run.colourMap;
    // A map of 1024 by 1024 gives strips of 192, the face at (192, 64), a bottom band 1408 wide
    // from row 1152 and the label point (704, 1184).
    const int x0 = static_cast<int>(std::lround(colour.cols * padFraction));
    TextureLayout& layout = run.layout;
    layout.faceRect = cv::Rect(x0, bandHeight, colour.cols, colour.rows);
    layout.bottomRect = cv::Rect(0, layout.faceRect.br().y + bandHeight, 2 * x0 + colour.cols, bandHeight);
    layout.labelPoint = cv::Point2d(layout.bottomRect.width / 2.0, layout.bottomRect.y + bandHeight / 2.0);

    const auto& cylinder = run.parameters.cylinderParams;
    FillUvMappingParameters uv;
    uv.gridWidth = gridColumns;
    uv.uvScale = static_cast<double>(cylinder.textureSize.width) / cylinder.gridSize.width;
    uv.offsetX = x0;
    uv.offsetY = bandHeight;
    uv.textureWidth = colour.cols;
    uv.padFraction = padFraction;
    fillUvMapping(run.mesh, uv, run.originalVerticesIndices);
    fillTexture(run.mesh.parametrization.texture, colour, padFraction, bandHeight);
    run.originalVerticesIndices.clear();
    run.colourMap.release();
    LOG(INFO) << "bottom: " << 0.25f << " " << run.minBottom;
}

void cutHeadBottom(HeadRun& run)
{
    // Set before the early return, because stretchNeck reads it for every subtype.
    run.cutHeight = run.minBottom;
    if (run.subtype() == 4)
        return; // the client template closes this head
    Mesh& mesh = run.mesh;
    rotateVertices(mesh.vertices, rotationVector(std::numbers::pi / 2));
    // Half a millimetre above the rim's highest point, so that the plane meets every column. With
    // minBottom at 0.25, c is 0.2495 and the cut is sought between -0.2496 and -0.2494.
    const float c = run.minBottom - 0.0005f;
    run.cutHeight = c;
    Meshing::CutMeshPlaneModifier::Parameters cut;
    cut.cutZ = findBestCutZ(mesh.vertices, -c - 0.0001f, -c + 0.0001f);
    cut.capUv = run.layout.labelPoint;
    Meshing::CutMeshPlaneModifier modifier(mesh, cut, 5.0, 1.5);
    modifier.run();
    CHECK(modifier.isCuttingSuccessfully);
    rotateVertices(mesh.vertices, rotationVector(-std::numbers::pi / 2));
}

// Pulls the neck down by up to 5 cm, growing with the square of the depth below 0.15 so that no
// crease shows where it starts. With the cut at 0.25, a vertex at height 0.20 and x = 0 has t =
// 0.5 and moves 1.25 cm.
void stretchNeck(HeadRun& run)
{
    if (!run.parameters.allowModifyNeck || run.mesh.vertices.empty())
        return;
    const float b = run.cutHeight - 0.15f;
    // A bottom at or above the stretch line would shear the whole head.
    if (!(b > 0))
        return;
    for (cv::Point3f& v : run.mesh.vertices) {
        const float t = std::min((v.y - 0.15f) / b, 1.f);
        if (!(t > 0))
            continue;
        const float a = std::abs(v.x) / 0.09f;
        // The pull weakens sideways. Both pieces give 0.5 with the same slope at a = 1, which is 9
        // cm from the middle; at a = 2 the second gives 0.0625.
        float g = a < 1 ? 1 - a * a * a + a * a * a * a / 2 : 0.25f * std::pow(a, -5.f) * (6 * a - 4);
        g = std::clamp(g, 0.f, 1.f);
        v.y += g * 0.05f * t * t;
    }
}

// Stylizes before the watermarks go on, so that the marks themselves are not restyled.
void finishTexture(HeadRun& run)
{
    cv::Mat& texture = run.mesh.parametrization.texture;
    if (run.parameters.stylizeTexture) {
        // The face and the wrap strips beside it, with the band above.
        const cv::Size face = run.parameters.cylinderParams.textureSize;
        const cv::Rect region(0, 0, face.width + 192, face.height + 192);
        stylizeTexture(texture, &region);
    }
    if (!run.parameters.withWatermarks)
        return;
    if (run.parameters.watermarks.empty()) {
        addWatermark(texture, filenames::watermarkResourcesPath);
        return;
    }
    for (const std::string& name : run.parameters.watermarks) {
        // Each name is checked just before its use, so a bad one throws with the earlier marks
        // already in the texture.
        if (!isSafeRelativePath(name))
            throw std::runtime_error("watermark name leaves the resource folder: " + name);
        addWatermark(texture, pathJoin(filenames::watermarkResourcesPath, name));
    }
}

} // namespace vendrill
