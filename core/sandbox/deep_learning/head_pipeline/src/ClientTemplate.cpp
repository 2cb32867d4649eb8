#include "head_pipeline/ClientTemplate.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "core/MeshMeasures.h"
#include "meshing/CutMeshPlaneModifier.h"
#include "resource_system/ResourceImage.h"
#include "resource_system/ResourceManager.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vendrill {

namespace {

constexpr double cutMaxEdgeFactor = 5.0;
constexpr double cutRefineEdgeFactor = 1.5;
/// The figure's height above the back cut, in millimetres.
constexpr float figureHeight = 22;

/// Paints the logo, alpha-blended over the fill colour, into the middle of `rect`; returns where it went.
cv::Rect paintLogo(cv::Mat& texture, const cv::Mat& logo, const cv::Rect& rect, const cv::Scalar& color)
{
    CHECK_EQ(logo.type(), CV_8UC4) << "the logo must be 8-bit BGRA";
    CHECK(logo.cols <= rect.width && logo.rows <= rect.height) << "the logo does not fit its texture area";
    CHECK((rect & cv::Rect(0, 0, texture.cols, texture.rows)) == rect) << "the logo area leaves the texture";
    texture(rect).setTo(color);
    const cv::Rect placed(rect.x + (rect.width - logo.cols) / 2, rect.y + (rect.height - logo.rows) / 2, logo.cols,
                          logo.rows);
    for (int row = 0; row < logo.rows; ++row)
        for (int column = 0; column < logo.cols; ++column) {
            const cv::Vec4b& source = logo.at<cv::Vec4b>(row, column);
            if (source[3] == 0)
                continue;
            const float a = static_cast<float>(source[3]) / 255;
            cv::Vec3b& pixel = texture.at<cv::Vec3b>(placed.y + row, placed.x + column);
            for (int k = 0; k < 3; ++k)
                pixel[k] = cv::saturate_cast<uchar>(std::lround(color[k] * (1 - a) + source[k] * a));
        }
    return placed;
}

/// Draws the label turned a quarter clockwise into `rect` and narrows `rect` to the drawn text.
void paintLabel(cv::Mat& texture, cv::Rect& rect, const std::string& text, const cv::Scalar& color)
{
    CHECK(text.size() <= 3) << "the label has more than three characters";
    CHECK((rect & cv::Rect(0, 0, texture.cols, texture.rows)) == rect) << "the label area leaves the texture";
    cv::Mat label(rect.width, rect.height, texture.type(), color);
    cv::putText(label, text, cv::Point(0, label.rows - 66), cv::FONT_HERSHEY_DUPLEX, 9.0, cv::Scalar(0, 0, 0, 0), 15,
                cv::LINE_AA, false);
    cv::Mat area = texture(rect);
    cv::rotate(label, area, cv::ROTATE_90_CLOCKWISE);
    int minC = area.cols, minR = area.rows, maxC = 0, maxR = 0;
    for (int row = 0; row < area.rows; ++row)
        for (int column = 0; column < area.cols; ++column) {
            const cv::Vec3b& pixel = area.at<cv::Vec3b>(row, column);
            if (pixel[0] != 0 || pixel[1] != 0 || pixel[2] != 0)
                continue;
            minC = std::min(minC, column);
            maxC = std::max(maxC, column);
            minR = std::min(minR, row);
            maxR = std::max(maxR, row);
        }
    // Nothing drawn (an empty label, or a black fill) keeps the whole area.
    if (minC > maxC || minR > maxR)
        return;
    rect = cv::Rect(cv::Point(minC, minR) + rect.tl(), cv::Point(maxC - 1, maxR - 1) + rect.tl());
}

/// Turns about the x axis: y' = y cos a - z sin a, z' = y sin a + z cos a.
void turnAboutX(std::vector<cv::Point3f>& vertices, double angle)
{
    const double c = std::cos(angle), s = std::sin(angle);
    for (cv::Point3f& v : vertices) {
        const double y = v.y, z = v.z;
        v.y = static_cast<float>(y * c - z * s);
        v.z = static_cast<float>(y * s + z * c);
    }
}

Meshing::CutMeshPlaneModifier::Parameters cutSettings(float cutZ, const cv::Point2d& colorPoint)
{
    Meshing::CutMeshPlaneModifier::Parameters settings;
    settings.cutZ = cutZ;
    settings.minEdgeToCircumradius = 0.3;
    settings.capUv = colorPoint;
    return settings;
}

void addFace(Mesh& mesh, std::vector<size_t> face, std::vector<cv::Point2d> uv)
{
    mesh.faces.push_back(std::move(face));
    mesh.parametrization.uvMapping.push_back(std::move(uv));
}

/// A wall of `depth` down from the ring and a flat floor whose centre is `floorCentre`.
void sinkPocket(Mesh& mesh, const std::vector<size_t>& ring, float depth, const cv::Point3f& floorCentre,
                const cv::Point2d& colorPoint)
{
    const size_t n = ring.size();
    const size_t V = mesh.vertices.size();
    for (size_t j = 0; j < n; ++j)
        mesh.vertices.push_back(mesh.vertices[ring[j]] + cv::Point3f(0, 0, depth));
    mesh.vertices.push_back(floorCentre);
    const std::vector<cv::Point2d> plain(3, colorPoint);
    for (size_t j = 0; j < n; ++j) {
        const size_t next = (j + 1) % n;
        addFace(mesh, {ring[next], ring[j], V + j}, plain);
        addFace(mesh, {ring[next], V + j, V + next}, plain);
        addFace(mesh, {V + n, V + next, V + j}, plain);
    }
}

/// Closes the ring with a fan that shows `rect` of the texture; the label stands turned in the texture.
void addPlate(Mesh& mesh, const std::vector<size_t>& ring, const cv::Rect& rect, bool turned)
{
    cv::Point3f low(std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), 0);
    cv::Point3f high(-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 0);
    cv::Point3d sum(0, 0, 0);
    for (size_t v : ring) {
        const cv::Point3f& p = mesh.vertices[v];
        low.x = std::min(low.x, p.x);
        low.y = std::min(low.y, p.y);
        high.x = std::max(high.x, p.x);
        high.y = std::max(high.y, p.y);
        sum += cv::Point3d(p);
    }
    const auto fraction = [](float value, float from, float to) {
        return to > from ? std::clamp((value - from) / (to - from), 0.f, 1.f) : 0.f;
    };
    std::vector<cv::Point2d> uv;
    for (size_t v : ring) {
        const double tx = fraction(mesh.vertices[v].x, low.x, high.x);
        const double ty = fraction(mesh.vertices[v].y, low.y, high.y);
        if (turned)
            uv.emplace_back(ty * (rect.width - 1) + rect.x, (1 - tx) * (rect.height - 1) + rect.y);
        else
            uv.emplace_back((1 - tx) * (rect.width - 1) + rect.x, (1 - ty) * (rect.height - 1) + rect.y);
    }
    const cv::Point2d centreUv(rect.x + rect.width / 2.0, rect.y + rect.height / 2.0);
    const size_t centre = mesh.vertices.size();
    const size_t n = ring.size();
    for (size_t j = 0; j < n; ++j) {
        const size_t next = (j + 1) % n;
        addFace(mesh, {ring[next], ring[j], centre}, {uv[next], uv[j], centreUv});
    }
    mesh.vertices.push_back(cv::Point3f(sum * (1.0 / static_cast<double>(n))));
}

} // namespace

void fillSimplificationWeights(const Mesh& mesh, std::vector<float>& weights, const cv::Point3f& centre,
                               float nearWeight, float farWeight, float radius)
{
    weights.resize(mesh.vertices.size());
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const cv::Point3d d = cv::Point3d(mesh.vertices[i]) - cv::Point3d(centre);
        const auto distance = static_cast<float>(std::sqrt(d.dot(d)));
        const float t = std::min(distance * distance / (radius * radius), 1.f);
        weights[i] = (1 - t) * nearWeight + t * farWeight;
    }
}

namespace {

/// Where the mesh lies off its cap: its extent in x, and in y with the base line inside it.
struct OffCapExtent {
    float minX, maxX, minY, maxY;
};

OffCapExtent extentOffCap(const Mesh& mesh, const std::vector<bool>& faceFlags, float baseY)
{
    std::vector<bool> onCap(mesh.vertices.size(), false);
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        if (!faceFlags[f])
            for (size_t v : mesh.faces[f]) {
                CHECK_LT(v, onCap.size());
                onCap[v] = true;
            }
    float minX = 0, maxX = 0, minY = baseY, maxY = baseY;
    for (size_t v = 0; v < mesh.vertices.size(); ++v)
        if (!onCap[v]) {
            minX = std::min(minX, mesh.vertices[v].x);
            maxX = std::max(maxX, mesh.vertices[v].x);
            minY = std::min(minY, mesh.vertices[v].y);
            maxY = std::max(maxY, mesh.vertices[v].y);
        }
    return {minX, maxX, minY, maxY};
}

/// A raster of rows x columns cells at `scale` cells per unit, x from minX and y away from baseY along `direction`:
/// 0 where a face of the cap covers a cell, 255 elsewhere.
cv::Mat rasterizeCap(const Mesh& mesh, const std::vector<bool>& faceFlags, float minX, float baseY, double direction,
                     double scale, int rows, int columns)
{
    cv::Mat raster(std::max(rows, 1), std::max(columns, 1), CV_8UC1, cv::Scalar(255));
    std::vector<cv::Point> corners;
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        if (faceFlags[f])
            continue;
        corners.clear();
        for (size_t v : mesh.faces[f]) {
            const cv::Point3f& p = mesh.vertices[v];
            corners.emplace_back(
                std::clamp(static_cast<int>(std::lround((p.x - minX) * scale - 0.5)), 0, std::max(columns - 1, 0)),
                std::clamp(static_cast<int>(std::lround((p.y - baseY) * direction * scale - 0.5)), 0,
                           std::max(rows - 1, 0)));
        }
        cv::fillConvexPoly(raster, corners, cv::Scalar(0), cv::LINE_8, 0);
    }
    return raster;
}

/// A rectangle of raster cells: columns x0 to x1, rows 0 to h.
struct CellRectangle {
    int x0, x1, h;
};

/// The largest rectangle of the aspect of `size`, centred across the raster and standing on its first row, that
/// holds no cell off the cap.
CellRectangle largestRectangleOnCap(const cv::Mat& raster, const cv::Size& size, int rows, int columns)
{
    cv::Mat sums;
    cv::integral(raster, sums, CV_32S);
    const auto sumOf = [&sums](int h, int x0, int x1) {
        return sums.at<int>(h, x1) - sums.at<int>(0, x1) - sums.at<int>(h, x0) + sums.at<int>(0, x0);
    };
    const float inverse = 1.f / static_cast<float>(std::min(size.width, size.height));
    CellRectangle best{columns / 2, columns / 2, 0};
    for (int k = 0;; ++k) {
        const int h = static_cast<int>(std::lround(k * size.height * inverse));
        const int w = static_cast<int>(std::lround(k * size.width * inverse));
        const int x0 = (columns - w) / 2;
        const int x1 = x0 + w;
        if (h >= rows || columns - w < -1 || x1 >= columns || x0 < 0)
            break;
        if (sumOf(h, x0, x1) > 0)
            break;
        best = {x0, x1, h};
    }
    return best;
}

/// The rectangle from (X0, Ya) to (X1, Yb) as a closed outline of points about `step` apart at depth z, from its
/// corner of smallest x and y towards larger x.
std::vector<cv::Point3f> rectangleOutline(double X0, double X1, double Ya, double Yb, float step, float z)
{
    const auto steps = [step](double length) { return static_cast<int>(std::ceil(length / step)); };
    const int nx = steps(X1 - X0), ny = steps(Yb - Ya);
    const double sx = nx > 0 ? (X1 - X0) / nx : 0, sy = ny > 0 ? (Yb - Ya) / ny : 0;
    std::vector<cv::Point3f> contour;
    const auto add = [&contour, z](double x, double y) {
        contour.emplace_back(static_cast<float>(x), static_cast<float>(y), z);
    };
    for (int i = 0; i < nx; ++i)
        add(X0 + i * sx, Ya);
    for (int i = 0; i < ny; ++i)
        add(X1, Ya + i * sy);
    for (int i = 0; i < nx; ++i)
        add(X1 - i * sx, Yb);
    for (int i = 0; i < ny; ++i)
        add(X0, Yb - i * sy);
    return contour;
}

} // namespace

void findBoundingContour(const Mesh& mesh, const std::vector<bool>& faceFlags, const cv::Size& size,
                         std::vector<cv::Point3f>& contour, float contourStep, float contourZ, float baseY,
                         bool growDownward, float growFactor, int rasterSize)
{
    CHECK_EQ(faceFlags.size(), mesh.faces.size());
    CHECK(contourStep > 0) << "the outline needs a positive step";
    CHECK(size.width > 0 && size.height > 0);
    const OffCapExtent extent = extentOffCap(mesh, faceFlags, baseY);
    const float W = extent.maxX - extent.minX;
    const float H = growDownward ? baseY - extent.minY : extent.maxY - baseY;
    CHECK(std::max(W, H) > 0) << "the mesh has no extent to place a rectangle in";
    const double scale = rasterSize / static_cast<double>(std::max(W, H));
    const int rows = static_cast<int>(std::lround(H * scale));
    const int columns = static_cast<int>(std::lround(W * scale));
    const double direction = growDownward ? -1 : 1;
    const cv::Mat raster = rasterizeCap(mesh, faceFlags, extent.minX, baseY, direction, scale, rows, columns);
    const CellRectangle best = largestRectangleOnCap(raster, size, rows, columns);

    double X0 = (best.x0 + 0.5) / scale + extent.minX;
    double X1 = (best.x1 + 0.5) / scale + extent.minX;
    double Ya = growDownward ? baseY - (best.h + 0.5) / scale : baseY + 0.5 / scale;
    double Yb = growDownward ? baseY - 0.5 / scale : baseY + (best.h + 0.5) / scale;
    const double cx = (X0 + X1) / 2, cy = (Ya + Yb) / 2;
    X0 += (X0 - cx) * growFactor;
    X1 += (X1 - cx) * growFactor;
    Ya += (Ya - cy) * growFactor;
    Yb += (Yb - cy) * growFactor;
    contour = rectangleOutline(X0, X1, Ya, Yb, contourStep, contourZ);
}

namespace {

/// The logo of the template folder, or an empty picture where the folder has none.
cv::Mat loadLogo(const std::string& templateDir)
{
    const std::string name = pathJoin(templateDir, filenames::bottomLogoFilename);
    const std::unique_ptr<Resource> resource = ResourceManager::getInstance()->getResource(name);
    return resource->good() ? resourceToImage(*resource, cv::IMREAD_UNCHANGED) : cv::Mat();
}

/// Cuts the chin and the neck off along a plane slanted by 60 degrees, 9 cm below the reference point.
void cutChin(Mesh& mesh, const cv::Point3f& referencePoint, const cv::Point2d& colorPoint)
{
    constexpr double slant = std::numbers::pi / 3;
    mesh.vertices.push_back(referencePoint);
    turnAboutX(mesh.vertices, slant);
    const float chinZ = mesh.vertices.back().z - 0.09f;
    mesh.vertices.pop_back();
    {
        Meshing::CutMeshPlaneModifier modifier(mesh, cutSettings(chinZ, colorPoint), cutMaxEdgeFactor,
                                               cutRefineEdgeFactor);
        modifier.run();
        CHECK(modifier.isCuttingSuccessfully) << "the chin cut failed";
    }
    turnAboutX(mesh.vertices, -slant);
}

/// Where the back cut, parallel to the face, goes, with the pocket in it. Lengths are the mesh's, but for `scale`.
struct BackCut {
    float z;                  ///< the cut plane's depth
    float scale;              ///< from the mesh's units to the figure's millimetres
    float pocketRadius;       ///< the pocket's radius
    float pocketDepth;        ///< how deep the pocket sinks below the cut
    cv::Point2f pocketCentre; ///< in x and y
};

BackCut planBackCut(const Mesh& mesh, const cv::Point3f& referencePoint)
{
    float zMin = referencePoint.z;
    for (const cv::Point3f& v : mesh.vertices) {
        const float dx = v.x - referencePoint.x, dy = v.y - referencePoint.y;
        if (dx * dx + dy * dy <= 0.001f)
            zMin = std::min(zMin, v.z);
    }
    const float zCut = 0.68f * zMin + 0.32f * referencePoint.z;
    float lowY = referencePoint.y, highY = referencePoint.y;
    for (const cv::Point3f& v : mesh.vertices)
        if (v.z >= zCut) {
            lowY = std::min(lowY, v.y);
            highY = std::max(highY, v.y);
        }
    CHECK(highY > lowY) << "nothing of the head lies in front of the back cut";
    const float s = figureHeight / (highY - lowY);
    return {zCut, s, 2.75f / s, 2.9f / s, cv::Point2f(referencePoint.x, referencePoint.y + 0.07f)};
}

/// The cut's settings: a pedestal ring for the pocket's rim, then the outlines of the logo's and the label's plates,
/// which are found on a trial cut of a copy of the mesh.
Meshing::CutMeshPlaneModifier::Parameters backCutSettings(const Mesh& mesh, const BackCut& cut,
                                                          const cv::Point2d& colorPoint, const cv::Size& logoSize)
{
    const float zFloor = cut.z + cut.pocketDepth;
    std::vector<cv::Point3f> pocket;
    for (int k = 0; k < 32; ++k) {
        const double angle = k * std::numbers::pi / 16;
        pocket.emplace_back(static_cast<float>(cut.pocketCentre.x + cut.pocketRadius * std::cos(angle)),
                            static_cast<float>(cut.pocketCentre.y + cut.pocketRadius * std::sin(angle)), zFloor);
    }
    Meshing::CutMeshPlaneModifier::Parameters settings = cutSettings(cut.z, colorPoint);
    settings.addPedestal = true;
    settings.reversePedestalRings = true;
    settings.pedestalsVertices = {pocket};
    Mesh copy;
    copy.vertices = mesh.vertices;
    copy.faces = mesh.faces;
    copy.parametrization.uvMapping = mesh.parametrization.uvMapping;
    Meshing::CutMeshPlaneModifier modifier(copy, settings, cutMaxEdgeFactor, cutRefineEdgeFactor);
    const float step = static_cast<float>(modifier.cutParameters.refineEdgeLength / 2);
    modifier.run();
    CHECK(modifier.isCuttingSuccessfully) << "the trial back cut failed";
    std::vector<cv::Point3f> logoPlate, labelPlate;
    findBoundingContour(copy, modifier.facesOutsideCap, logoSize, logoPlate, step, cut.z,
                        cut.pocketCentre.y + 1.1f * cut.pocketRadius, false, -0.1f, 512);
    findBoundingContour(copy, modifier.facesOutsideCap, logoSize, labelPlate, step, cut.z,
                        cut.pocketCentre.y - 1.1f * cut.pocketRadius, true, -0.5f, 512);
    settings.pedestalsVertices.push_back(logoPlate);
    settings.pedestalsVertices.push_back(labelPlate);
    return settings;
}

/// Cuts the back and returns the cap's pedestal rings, one per pedestal of the settings.
std::vector<std::vector<size_t>> cutBack(Mesh& mesh, const Meshing::CutMeshPlaneModifier::Parameters& settings)
{
    std::vector<std::vector<size_t>> rings;
    {
        Meshing::CutMeshPlaneModifier modifier(mesh, settings, cutMaxEdgeFactor, cutRefineEdgeFactor);
        modifier.run();
        CHECK(modifier.isCuttingSuccessfully) << "the back cut failed";
        rings = modifier.getPedestalsContour();
    }
    CHECK_EQ(rings.size(), settings.pedestalsVertices.size());
    for (const std::vector<size_t>& ring : rings)
        CHECK(ring.size() >= 3) << "a pedestal ring of the back cut is degenerate";
    return rings;
}

/// Millimetres, standing on y = 0 with the back at z = 0.
void standInMillimetres(Mesh& mesh, cv::Point3f& referencePoint, float scale)
{
    cv::Point3f low, high;
    computeBBox(mesh.vertices, &low, &high);
    const cv::Point3f origin((low.x + high.x) / 2, low.y, low.z);
    for (cv::Point3f& v : mesh.vertices)
        v = (v - origin) * scale;
    referencePoint = (referencePoint - origin) * scale;
    mesh.physicalUnits = PhysicalUnits::millimeters;
}

} // namespace

void transformMeshForTressil(Mesh& mesh, const std::string& templateDir, const cv::Point2d& colorPoint,
                             const cv::Rect& bottomTextureRect, cv::Rect& labelTextureRect,
                             const std::string& bottomLabelText, const cv::Scalar& color, cv::Point3f& referencePoint)
{
    cv::Mat& texture = mesh.parametrization.texture;
    CHECK_EQ(texture.type(), CV_8UC3);
    CHECK_EQ(mesh.parametrization.uvMapping.size(), mesh.faces.size()) << "every face needs texture coordinates";

    const cv::Mat logo = loadLogo(templateDir);
    const cv::Rect logoRect = paintLogo(texture, logo, bottomTextureRect, color);
    paintLabel(texture, labelTextureRect, bottomLabelText, color);
    cutChin(mesh, referencePoint, colorPoint);
    const BackCut cut = planBackCut(mesh, referencePoint);
    const std::vector<std::vector<size_t>> rings = cutBack(mesh, backCutSettings(mesh, cut, colorPoint, logo.size()));
    sinkPocket(mesh, rings[0], cut.pocketDepth,
               cv::Point3f(referencePoint.x, cut.pocketCentre.y, cut.z + cut.pocketDepth), colorPoint);
    addPlate(mesh, rings[1], logoRect, false);
    addPlate(mesh, rings[2], labelTextureRect, true);
    standInMillimetres(mesh, referencePoint, cut.scale);
}

} // namespace vendrill
