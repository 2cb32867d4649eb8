#include "core/Mesh.h"
#include "texture_tools/PixelsToFaces.h"
#include "texture_tools/TextureTransfer.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>

namespace {

constexpr int side = 64;         // texels of both layouts
constexpr int gridCells = 8;     // the square surface is gridCells x gridCells quads
constexpr int checkerCells = 16; // checker squares across the surface

/// A unit square in the z = 0 plane, split into triangles, with texture coordinates from `layout` (surface
/// point (u, v) -> texture pixel).
vendrill::Mesh makeSquare(const std::function<cv::Point2d(double, double)>& layout, const cv::Mat& texture)
{
    vendrill::Mesh mesh;
    for (int j = 0; j <= gridCells; ++j)
        for (int i = 0; i <= gridCells; ++i)
            mesh.vertices.emplace_back(float(i) / gridCells, float(j) / gridCells, 0.f);
    const auto vertex = [](int i, int j) { return size_t(j * (gridCells + 1) + i); };
    for (int j = 0; j < gridCells; ++j)
        for (int i = 0; i < gridCells; ++i) {
            mesh.faces.push_back({vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1)});
            mesh.faces.push_back({vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1)});
        }
    for (const auto& face : mesh.faces) {
        std::vector<cv::Point2d> corners;
        for (size_t v : face)
            corners.push_back(layout(mesh.vertices[v].x, mesh.vertices[v].y));
        mesh.parametrization.uvMapping.push_back(corners);
    }
    mesh.parametrization.texture = texture;
    return mesh;
}

cv::Vec3b checkerColour(double u, double v)
{
    const bool dark = (int(std::floor(u * checkerCells)) + int(std::floor(v * checkerCells))) % 2 != 0;
    return dark ? cv::Vec3b(20, 40, 60) : cv::Vec3b(230, 200, 170);
}

cv::Point2d sourceLayout(double u, double v)
{
    return {u * side, v * side};
}
// The target turns the surface by a quarter and mirrors it, so its texel grid meets the source's one to one.
cv::Point2d targetLayout(double u, double v)
{
    return {v * side, (1.0 - u) * side};
}
// Surface point of a target texel centre.
cv::Point2d targetSurfacePoint(int x, int y)
{
    return {1.0 - (y + 0.5) / side, (x + 0.5) / side};
}

cv::Mat sourceChecker()
{
    cv::Mat texture(side, side, CV_8UC3);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            texture.at<cv::Vec3b>(y, x) = checkerColour((x + 0.5) / side, (y + 0.5) / side);
    return texture;
}

TEST(TextureTransfer, CarriesACheckerboardBySurfacePositionAndKeepsMaskedTexels)
{
    const vendrill::Mesh source = makeSquare(sourceLayout, sourceChecker());
    const cv::Vec3b kept(1, 2, 3);
    vendrill::Mesh target = makeSquare(targetLayout, cv::Mat(side, side, CV_8UC3, cv::Scalar(kept)));
    cv::Mat mask(side, side, CV_8UC1, cv::Scalar(255));
    mask(cv::Rect(40, 0, 24, 20)).setTo(85);
    cv::Mat outputMask;
    transferTexture(source, mask, target, outputMask, nullptr);

    int transferred = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const cv::Vec3b actual = target.parametrization.texture.at<cv::Vec3b>(y, x);
            if (mask.at<uchar>(y, x) == 85) {
                ASSERT_EQ(actual, kept) << x << ", " << y;
                ASSERT_EQ(outputMask.at<uchar>(y, x), 0);
                continue;
            }
            const cv::Point2d p = targetSurfacePoint(x, y);
            ASSERT_EQ(actual, checkerColour(p.x, p.y)) << "texel " << x << ", " << y;
            transferred += outputMask.at<uchar>(y, x) == 255;
        }
    EXPECT_EQ(transferred, side * side - 24 * 20);
}

TEST(TextureTransfer, LayoutFormSamplesAtTheCarriedPointWithoutAHalfTexelShift)
{
    // A horizontal ramp, 4 levels a texel; the target's layout is the source's, over the left half only.
    cv::Mat ramp(side, side, CV_8UC3);
    for (int x = 0; x < side; ++x)
        ramp.col(x).setTo(cv::Scalar::all(4 * x));
    const vendrill::Mesh source = makeSquare(sourceLayout, ramp);
    vendrill::Mesh half = makeSquare([](double u, double v) { return cv::Point2d(u * side / 2, v * side); }, ramp);
    cv::Mat baked(side, side, CV_8UC3, cv::Scalar(0, 0, 0));
    transferTexture(half.parametrization.uvMapping, ramp, source.parametrization.uvMapping, baked);
    // Texel x of the target is the point x + 0.5 of the half layout, read where integers are texel centres.
    for (int x = 4; x < side - 4; ++x)
        ASSERT_NEAR(baked.at<cv::Vec3b>(30, x)[1], 4 * (x + 0.5) / 2, 1.0) << x;
}

TEST(TextureTransfer, MainOnlyTexelsLeaveAdditionalTexturesAndUncoveredTexelsAreFilled)
{
    vendrill::Mesh source = makeSquare(sourceLayout, sourceChecker());
    source.additionalTextures["lips"] = cv::Mat(side, side, CV_8UC1, cv::Scalar(200));
    // The target covers only the left half of its texture.
    vendrill::Mesh target = makeSquare([](double u, double v) { return cv::Point2d(u * side / 2, v * side); },
                                       cv::Mat(side, side, CV_8UC3, cv::Scalar(9, 9, 9)));
    target.additionalTextures["lips"] = cv::Mat(side, side, CV_8UC1, cv::Scalar(7));
    cv::Mat mask(side, side, CV_8UC1, cv::Scalar(255));
    mask(cv::Rect(0, 0, 8, 8)).setTo(170);
    cv::Mat outputMask;
    transferTexture(source, mask, target, outputMask, nullptr);

    const cv::Mat& lips = target.additionalTextures["lips"];
    EXPECT_EQ(lips.at<uchar>(3, 3), 7);
    EXPECT_EQ(lips.at<uchar>(20, 20), 200);
    EXPECT_EQ(outputMask.at<uchar>(3, 3), 255);
    // Right of the covered half nothing is transferred, and the coarse fill continues the transferred colours.
    EXPECT_EQ(outputMask.at<uchar>(30, 50), 0);
    EXPECT_NEAR(lips.at<uchar>(30, 50), 200, 2);
    const cv::Vec3b filled = target.parametrization.texture.at<cv::Vec3b>(30, 50);
    EXPECT_GT(filled[0], 60);
}

/// The square laid out as a panorama cut at u = 0.5: the band `band` of the texture holds u from 0.5 to 1 and then
/// from 0 to 0.5, and the texels beside the band repeat its other end, as the head's texture wraps round the head.
vendrill::Mesh wrappedSquare(const cv::Rect& band, const cv::Mat& texture)
{
    vendrill::Mesh mesh = makeSquare(sourceLayout, texture);
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        double middle = 0;
        for (size_t v : mesh.faces[f])
            middle += mesh.vertices[v].x / 3.0;
        for (size_t c = 0; c < 3; ++c) {
            const cv::Point3f& p = mesh.vertices[mesh.faces[f][c]];
            const double along = middle < 0.5 ? p.x + 0.5 : p.x - 0.5;
            mesh.parametrization.uvMapping[f][c] = {band.x + along * band.width, p.y * side};
        }
    }
    return mesh;
}

TEST(TextureTransfer, AFaceAcrossTheBandsSeamReadsBothEndsOfTheBand)
{
    // Plain 100 all over the surface but a bright stripe at its left and right edges, which lie in the middle of the
    // band: a face that joins the band's two ends reads the stripe only if it runs through the band between them.
    const cv::Rect band(8, 0, 48, side);
    cv::Mat texture(side, side, CV_8UC3, cv::Scalar::all(100));
    texture.colRange(band.x + band.width / 2 - 3, band.x + band.width / 2 + 3).setTo(cv::Scalar::all(250));
    const vendrill::Mesh source = wrappedSquare(band, texture);
    // A coarser target whose middle column of faces lies across u = 0.5, the seam.
    vendrill::Mesh target;
    constexpr int cells = 7;
    for (int j = 0; j <= cells; ++j)
        for (int i = 0; i <= cells; ++i)
            target.vertices.emplace_back(float(i) / cells, float(j) / cells, 0.f);
    const auto vertex = [](int i, int j) { return size_t(j * (cells + 1) + i); };
    for (int j = 0; j < cells; ++j)
        for (int i = 0; i < cells; ++i)
            for (const std::vector<size_t>& face :
                 {std::vector<size_t>{vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1)},
                  std::vector<size_t>{vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1)}}) {
                target.faces.push_back(face);
                std::vector<cv::Point2d> corners;
                for (size_t v : face)
                    corners.push_back(sourceLayout(target.vertices[v].x, target.vertices[v].y));
                target.parametrization.uvMapping.push_back(corners);
            }
    const cv::Mat mask(side, side, CV_8UC1, cv::Scalar(255));
    const auto brightest = [&](const cv::Rect* wrap) {
        target.parametrization.texture = cv::Mat(side, side, CV_8UC3, cv::Scalar::all(0));
        cv::Mat outputMask;
        transferTexture(source, mask, target, outputMask, wrap);
        double most = 0;
        // The seam's faces, away from the surface's own bright edges.
        cv::minMaxLoc(target.parametrization.texture(cv::Rect(side * 3 / 7 + 1, 4, side / 7 - 2, side - 8)).reshape(1),
                      nullptr, &most);
        return most;
    };
    EXPECT_GT(brightest(nullptr), 200); // the fault the band mends
    EXPECT_LT(brightest(&band), 110);
}

TEST(TextureTransfer, RejectsUnfitInputsBeforeWritingAnything)
{
    const vendrill::Mesh source = makeSquare(sourceLayout, sourceChecker());
    const auto freshTarget = [] { return makeSquare(targetLayout, cv::Mat(side, side, CV_8UC3, cv::Scalar(5, 6, 7))); };
    const cv::Mat mask(side, side, CV_8UC1, cv::Scalar(255));
    cv::Mat outputMask;

    vendrill::Mesh wrongAdditional = freshTarget();
    vendrill::Mesh sourceWithExtra = source;
    sourceWithExtra.additionalTextures["eyes"] = cv::Mat(side, side, CV_8UC3, cv::Scalar(1, 1, 1));
    wrongAdditional.additionalTextures["eyes"] = cv::Mat(side / 2, side, CV_8UC3, cv::Scalar(1, 1, 1));
    EXPECT_ANY_THROW(transferTexture(sourceWithExtra, mask, wrongAdditional, outputMask, nullptr));
    EXPECT_EQ(cv::countNonZero(wrongAdditional.parametrization.texture.reshape(1) != 0), side * side * 3);

    vendrill::Mesh shortLayout = freshTarget();
    shortLayout.parametrization.uvMapping.pop_back();
    EXPECT_ANY_THROW(transferTexture(source, mask, shortLayout, outputMask, nullptr));
    EXPECT_EQ(shortLayout.parametrization.texture.at<cv::Vec3b>(0, 0), cv::Vec3b(5, 6, 7));

    vendrill::Mesh target = freshTarget();
    EXPECT_ANY_THROW(transferTexture(source, cv::Mat(side, side / 2, CV_8UC1), target, outputMask, nullptr));
    EXPECT_ANY_THROW(transferTexture(source, cv::Mat(side, side, CV_16UC1), target, outputMask, nullptr));
    EXPECT_EQ(target.parametrization.texture.at<cv::Vec3b>(0, 0), cv::Vec3b(5, 6, 7));

    cv::Mat grey(side, side, CV_8UC1);
    EXPECT_ANY_THROW(transferTexture(source.parametrization.uvMapping, source.parametrization.texture,
                                     source.parametrization.uvMapping, grey));
}

TEST(PixelsToFaces, ListsEveryCoveringFaceAndGrowsFromLeftRightUpperLowerNeighbours)
{
    vendrill::Mesh mesh;
    mesh.vertices.assign(3, cv::Point3f());
    mesh.faces = {{0, 1, 2}, {0, 1, 2}};
    // The corners round to (0, 0), (3, 0), (0, 3): texel (3, 0) is covered though the triangle ends at 2.6.
    mesh.parametrization.uvMapping = {{{0.4, 0.4}, {2.6, 0.4}, {0.4, 2.6}}, {{0.4, 0.4}, {2.6, 0.4}, {0.4, 2.6}}};
    std::vector<std::vector<size_t>> lists;
    computePixels2faces(mesh, cv::Size(6, 5), lists, 0);
    EXPECT_EQ(lists[3], (std::vector<size_t>{0, 1}));
    EXPECT_TRUE(lists[4].empty());

    mesh.faces = {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}};
    mesh.parametrization.uvMapping = {{{0, 1}, {0, 1}, {0, 1}}, {{0, 1}, {0, 1}, {0, 1}}, {{1, 2}, {1, 2}, {1, 2}}};
    // Texel (1, 1) has faces 0 and 1 to its left and face 2 below it.
    computePixels2faces(mesh, cv::Size(4, 4), lists, 1);
    EXPECT_EQ(lists[1 * 4 + 1], (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(lists[3 * 4 + 3].empty());
    computePixels2faces(mesh, cv::Size(4, 4), lists, -1);
    EXPECT_EQ(std::count_if(lists.begin(), lists.end(), [](const auto& e) { return e.empty(); }), 0);
}

TEST(PixelsToFaces, MapKeepsTheHighestFaceAndGrowsWithTheLowestNeighbour)
{
    const std::vector<std::vector<cv::Point2d>> layout = {
        {{1, 1}, {1, 1}, {1, 1}}, {{3, 1}, {3, 1}, {3, 1}}, {{3, 1}, {3, 1}, {3, 1}}};
    cv::Mat map;
    computePixels2faces(layout, cv::Size(6, 3), map, 0);
    EXPECT_EQ(map.at<uint16_t>(1, 3), 2);
    EXPECT_EQ(map.at<uint16_t>(1, 2), noFaceIndex);
    computePixels2faces(layout, cv::Size(6, 3), map, 1);
    EXPECT_EQ(map.at<uint16_t>(1, 2), 0);
    EXPECT_EQ(map.at<uint16_t>(0, 4), 2);
    EXPECT_EQ(map.at<uint16_t>(1, 3), 2);
    EXPECT_EQ(map.at<uint16_t>(1, 5), noFaceIndex);

    const std::vector<std::vector<cv::Point2d>> tooMany(65535, {{0, 0}, {0, 0}, {0, 0}});
    EXPECT_ANY_THROW(computePixels2faces(tooMany, cv::Size(2, 2), map, 0));
}

TEST(PixelsToFaces, LiftsTexelsOntoTheSurfaceAndClearsUnreachedSecondaryTexels)
{
    const vendrill::Mesh mesh = makeSquare(sourceLayout, cv::Mat());
    const cv::Size size(side, side);
    std::vector<std::vector<size_t>> lists;
    computePixels2faces(mesh, size, lists, 0);
    lists[5 * side + 7].clear();
    cv::Mat mask(size, CV_8UC1, cv::Scalar(255));
    mask.at<uchar>(5, 7) = 170;
    mask.at<uchar>(9, 9) = 85;
    cv::Mat projected = cv::Mat::zeros(size, CV_8UC1);
    std::vector<int> slots(size_t(side) * side);
    for (size_t i = 0; i < slots.size(); ++i)
        slots[i] = int(i);
    std::vector<cv::Point3f> points(slots.size(), cv::Point3f(-1, -1, -1));
    const std::vector<uint8_t> visibility(mesh.faces.size(), 255);
    cv::parallel_for_(cv::Range(0, side),
                      ComputePixels3dBody(mesh, visibility, lists, size, mask, projected, points, slots));
    EXPECT_EQ(mask.at<uchar>(5, 7), 0);
    EXPECT_EQ(points[5 * side + 7], cv::Point3f(-1, -1, -1));
    EXPECT_EQ(points[9 * side + 9], cv::Point3f(-1, -1, -1));
    EXPECT_EQ(projected.at<uchar>(9, 9), 0);
    const cv::Point3f lifted = points[20 * side + 30];
    EXPECT_NEAR(lifted.x, 30.5 / side, 1e-5);
    EXPECT_NEAR(lifted.y, 20.5 / side, 1e-5);
    EXPECT_EQ(projected.at<uchar>(20, 30), 255);
}

TEST(PixelsToFaces, ChartEdgesReachOutOverTheGivenWidthOnly)
{
    // Two charts, 10 texels apart, each one colour, in a texture of another colour: the texels between them take
    // the nearer chart's colour up to the width, and beyond it keep their own; the charts themselves do not change.
    const cv::Vec3b left(200, 10, 10), right(10, 10, 200), background(90, 90, 90);
    cv::Mat texture(side, side, CV_8UC3, cv::Scalar(background));
    // Corners round to texels: each chart covers 17 x 41 texels.
    texture(cv::Rect(4, 4, 17, 41)).setTo(cv::Scalar(left));
    texture(cv::Rect(30, 4, 17, 41)).setTo(cv::Scalar(right));
    texture.at<cv::Vec3b>(10, 10) = cv::Vec3b(0, 255, 0); // a detail inside a chart stays
    const std::vector<std::vector<cv::Point2d>> layout = {{{4, 4}, {20, 4}, {20, 44}},
                                                          {{4, 4}, {20, 44}, {4, 44}},
                                                          {{30, 4}, {46, 4}, {46, 44}},
                                                          {{30, 4}, {46, 44}, {30, 44}}};
    cv::Mat extended = texture.clone();
    extendChartEdges(extended, layout, 3);
    const auto at = [&](int x, int y) { return extended.at<cv::Vec3b>(y, x); };
    EXPECT_EQ(at(10, 10), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(cv::norm(extended(cv::Rect(4, 4, 17, 41)), texture(cv::Rect(4, 4, 17, 41)), cv::NORM_INF), 0);
    for (const int x : {21, 22, 23})
        EXPECT_EQ(at(x, 20), left) << x;
    for (const int x : {27, 28, 29})
        EXPECT_EQ(at(x, 20), right) << x;
    for (const int x : {24, 25, 26, 60})
        EXPECT_EQ(at(x, 20), background) << x;
    EXPECT_EQ(at(10, 47), left);
    EXPECT_EQ(at(10, 48), background);
    EXPECT_EQ(at(23, 47), left); // reached round the corner
    // Nothing is reached with no width.
    cv::Mat untouched = texture.clone();
    extendChartEdges(untouched, layout, 0);
    EXPECT_EQ(cv::norm(untouched, texture, cv::NORM_INF), 0);
    cv::Mat floats(4, 4, CV_32FC3);
    EXPECT_ANY_THROW(extendChartEdges(floats, layout, 2));
}

} // namespace
