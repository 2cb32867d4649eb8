// The head shape fit on a small made-up head whose modes and camera are known.
#include "head_pipeline/HeadShape.h"

#include "face_analysis/Landmarks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace vendrill {
namespace {

constexpr int rows = 48, columns = 64;
constexpr float pi = std::numbers::pi_v<float>;

/// An egg of half-widths 7.5, 11 and 9.5 cm (x, y, z) in the grid frame: y down, the face towards -z.
cv::Point3f eggPoint(float theta, float y)
{
    const float ry = std::clamp(y / 0.11f, -0.999f, 0.999f);
    const float w = std::sqrt(1.f - ry * ry);
    return {0.075f * w * std::sin(theta), y, -0.095f * w * std::cos(theta)};
}

float rowHeight(int row)
{
    return -0.1f + 0.2f * static_cast<float>(row) / (rows - 1);
}

/// Three modes: the head wider, the lower face longer, the nose further out. The face's points lie on the egg's
/// front; the jaw's outline is left to the silhouette.
struct Fixture {
    HeadShapeModes modes;
    std::vector<cv::Point3f> grid;

    Fixture()
    {
        modes.modes = 3;
        modes.cells = rows * columns;
        const auto change = [](int mode, const cv::Point3f& p) {
            switch (mode) {
            case 0: return cv::Point3f(0.1f * p.x, 0, 0);
            case 1: return cv::Point3f(0, p.y > 0 ? 0.15f * p.y : 0.f, 0);
            default: {
                const float near = std::exp(-(p.x * p.x + (p.y - 0.01f) * (p.y - 0.01f)) / (2 * 0.015f * 0.015f));
                return cv::Point3f(0, 0, -0.01f * near);
            }
            }
        };
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                grid.push_back(eggPoint(2 * pi * c / columns - pi, rowHeight(r)));
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (int i = 0; i < headShapeLandmarks; ++i) {
            const bool outline = i <= 5 || (i >= 11 && i <= 16);
            // Spread over the face: angles within 40 degrees, heights from the brows to the chin.
            const float theta = 0.7f * std::sin(1.7f * i), y = -0.04f + 0.12f * std::fmod(0.37f * i, 1.f);
            modes.meanLandmarks.push_back(outline ? cv::Point3f(nan, nan, nan) : eggPoint(theta, y));
        }
        // Three corners for the outer eyes, so that the eye distance is set.
        modes.meanLandmarks[36] = eggPoint(-0.45f, -0.02f);
        modes.meanLandmarks[45] = eggPoint(0.45f, -0.02f);
        for (int m = 0; m < modes.modes; ++m) {
            for (const cv::Point3f& p : modes.meanLandmarks)
                modes.landmarkChanges.push_back(std::isfinite(p.x) ? change(m, p) : cv::Point3f(0, 0, 0));
            for (const cv::Point3f& p : grid)
                modes.cellChanges.push_back(change(m, p));
        }
    }

    HeadShapeFitSettings settings() const
    {
        HeadShapeFitSettings s;
        s.gridColumns = columns;
        s.firstOutlineRow = 10;
        s.lastOutlineRow = 40;
        // The egg has no ears: its silhouette lies a quarter turn from the face's middle.
        s.outlineReach = pi / 2;
        return s;
    }

    /// What a photo of the head of `coefficients` shows through the camera: the located points, and for the
    /// outline the silhouette of the head at heights down the jaw.
    std::vector<cv::Point2f> photo(const std::vector<float>& coefficients, const HeadShapeCamera& camera) const
    {
        std::vector<cv::Point2f> points(headShapeLandmarks);
        for (int i = 0; i < headShapeLandmarks; ++i) {
            cv::Point3f p = modes.meanLandmarks[size_t(i)];
            if (!std::isfinite(p.x))
                continue;
            for (int m = 0; m < modes.modes; ++m)
                p += modes.landmarkChange(m, i) * coefficients[size_t(m)];
            points[size_t(i)] = camera.project(p);
        }
        std::vector<cv::Point3f> moved = grid;
        applyHeadShape(modes, coefficients, moved);
        for (int k = 0; k < 6; ++k) {
            const int row = 14 + 4 * k;
            cv::Point2f least(1e9f, 0), most(-1e9f, 0);
            for (int c = columns / 4; c <= 3 * columns / 4; ++c) {
                const cv::Point2f q = camera.project(moved[size_t(row * columns + c)]);
                if (q.x < least.x)
                    least = q;
                if (q.x > most.x)
                    most = q;
            }
            points[size_t(k)] = least;
            points[size_t(16 - k)] = most;
        }
        return points;
    }
};

/// The face mesh a photo of the head of `coefficients` gives: its located points among the 68 where the landmarks
/// are, the others (the jaw's outline among them) spread over the front of the head, each with its depth as the
/// camera sees it, doubled and shifted as a mesh network's own depth may be.
std::vector<cv::Point3f> meshPhoto(const Fixture& f, const std::vector<float>& coefficients,
                                   const HeadShapeCamera& camera)
{
    std::vector<cv::Point3f> moved = f.grid;
    applyHeadShape(f.modes, coefficients, moved);
    HeadShapeCamera seen = camera;
    seen.depthGain = 2;
    seen.depthOffset = 40;
    std::vector<cv::Point3f> mesh(faceMeshPoints);
    for (int i = 0; i < faceMeshPoints; ++i) {
        // Rows 14 to 38 (brows to chin), within 50 degrees of the face's middle.
        const int row = 14 + i % 25, column = columns / 2 - 9 + (i / 25) % 19;
        mesh[size_t(i)] = seen.projectWithDepth(moved[size_t(row * columns + column)]);
    }
    for (int i = 0; i < headShapeLandmarks; ++i) {
        cv::Point3f p = f.modes.meanLandmarks[size_t(i)];
        if (!std::isfinite(p.x))
            continue;
        for (int m = 0; m < f.modes.modes; ++m)
            p += f.modes.landmarkChange(m, i) * coefficients[size_t(m)];
        mesh[size_t(faceMeshPointOfLandmark[size_t(i)])] = seen.projectWithDepth(p);
    }
    return mesh;
}

HeadShapeCamera turnedCamera(float yawDegrees, float rollDegrees)
{
    const float yaw = yawDegrees * pi / 180, roll = rollDegrees * pi / 180;
    const cv::Matx33f ry(std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw));
    const cv::Matx33f rz(std::cos(roll), -std::sin(roll), 0, std::sin(roll), std::cos(roll), 0, 0, 0, 1);
    HeadShapeCamera camera;
    camera.rotation = rz * ry;
    camera.scale = 3000;
    camera.translation = {480, 520};
    return camera;
}

// With a light prior the fit gives back the head and the camera; a heavy prior keeps the head near the mean; a
// head that the camera sees turned is still read as the same head, not as a narrower one. Seen straight from the
// front the nose's depth does not show, and the prior keeps it at the mean's.
TEST(HeadShapeFit, readsTheHeadAndTheCameraBackFromThePhotosPoints)
{
    const Fixture f;
    const std::vector<float> truth{1.2f, -0.8f, 1.5f};
    for (const auto& [yaw, roll] : {std::pair{0.f, 0.f}, std::pair{12.f, -4.f}, std::pair{-20.f, 6.f}}) {
        SCOPED_TRACE(yaw);
        const HeadShapeCamera camera = turnedCamera(yaw, roll);
        const std::vector<cv::Point2f> points = f.photo(truth, camera);
        HeadShapeFitSettings light = f.settings();
        light.landmarkNoise = 0.001f;
        const HeadShapeFit fit = fitHeadShape(f.modes, f.grid, points, light);
        ASSERT_EQ(fit.coefficients.size(), 3u);
        for (int m = 0; m < 3; ++m)
            EXPECT_NEAR(fit.coefficients[size_t(m)], m == 2 && yaw == 0.f ? 0.f : truth[size_t(m)], 0.12)
                << "mode " << m;
        EXPECT_LT(fit.meanError, 0.01f);
        EXPECT_NEAR(fit.camera.scale, camera.scale, 0.03 * camera.scale);
        // The face's direction: the camera's view axis in the head's frame.
        const cv::Vec3f view(fit.camera.rotation(2, 0), fit.camera.rotation(2, 1), fit.camera.rotation(2, 2));
        const cv::Vec3f trueView(camera.rotation(2, 0), camera.rotation(2, 1), camera.rotation(2, 2));
        EXPECT_GT(view.dot(trueView), std::cos(2.f * pi / 180));

        HeadShapeFitSettings heavy = f.settings();
        heavy.landmarkNoise = 2.f;
        const HeadShapeFit held = fitHeadShape(f.modes, f.grid, points, heavy);
        for (int m = 0; m < 3; ++m)
            EXPECT_LT(std::abs(held.coefficients[size_t(m)]), 0.25f * std::abs(truth[size_t(m)])) << "mode " << m;
        EXPECT_GT(held.meanError, fit.meanError);
    }
}

// Seen from the front, the nose's depth shows in the face mesh alone; the mesh's own depth scale and zero do not
// matter.
TEST(HeadShapeFit, readsTheNosesDepthFromTheFaceMesh)
{
    const Fixture f;
    const std::vector<float> truth{1.2f, -0.8f, 1.5f};
    const HeadShapeCamera camera = turnedCamera(0, 0);
    HeadShapeFitSettings settings = f.settings();
    settings.landmarkNoise = 0.01f;
    settings.meshSurfaceWeight = 1;
    settings.surfaceSideFacing = 0;
    settings.firstSurfaceRow = 10;
    settings.lastSurfaceRow = 42;
    const std::vector<cv::Point2f> points = f.photo(truth, camera);
    const HeadShapeFit flat = fitHeadShape(f.modes, f.grid, points, settings);
    EXPECT_NEAR(flat.coefficients[2], 0.f, 0.12);
    const HeadShapeFit deep = fitHeadShape(f.modes, f.grid, points, meshPhoto(f, truth, camera), settings);
    for (int m = 0; m < 3; ++m)
        EXPECT_NEAR(deep.coefficients[size_t(m)], truth[size_t(m)], 0.15) << "mode " << m;
    EXPECT_NEAR(deep.camera.depthGain, 2.f, 0.1f);
    EXPECT_LT(deep.meshError, 0.01f);
    EXPECT_LT(deep.meanError, 0.01f);

    std::vector<cv::Point3f> shortMesh(faceMeshPoints - 1);
    EXPECT_THROW(fitHeadShape(f.modes, f.grid, points, shortMesh, settings), std::invalid_argument);
    std::vector<cv::Point3f> lost = meshPhoto(f, truth, camera);
    lost[200].z = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(fitHeadShape(f.modes, f.grid, points, lost, settings), std::invalid_argument);
}

// A photo taken from near shows what is nearer the camera larger: fitted from afar, the head comes out wrong and
// the points do not meet; fitted for the camera's distance, it comes back.
TEST(HeadShapeFit, readsTheHeadBackThroughANearCamera)
{
    const Fixture f;
    const std::vector<float> truth{1.2f, -0.8f, 1.5f};
    HeadShapeCamera camera = turnedCamera(15, 0);
    camera.distance = 0.35f;
    const std::vector<cv::Point2f> points = f.photo(truth, camera);
    HeadShapeFitSettings settings = f.settings();
    settings.landmarkNoise = 0.001f;
    const HeadShapeFit afar = fitHeadShape(f.modes, f.grid, points, settings);
    settings.cameraDistance = camera.distance;
    const HeadShapeFit near = fitHeadShape(f.modes, f.grid, points, settings);
    for (int m = 0; m < 3; ++m)
        EXPECT_NEAR(near.coefficients[size_t(m)], truth[size_t(m)], 0.12) << "mode " << m;
    EXPECT_LT(near.meanError, 0.01f);
    EXPECT_GT(afar.meanError, 2 * near.meanError);
}

// A photo of the mean head gives no shape, whatever the camera; the moved grid is the mean grid plus the modes.
TEST(HeadShapeFit, leavesTheMeanHeadAloneAndMovesTheGridByTheModes)
{
    const Fixture f;
    const HeadShapeFit fit = fitHeadShape(f.modes, f.grid, f.photo({0, 0, 0}, turnedCamera(8, 2)), f.settings());
    for (float w : fit.coefficients)
        EXPECT_NEAR(w, 0.f, 0.05f);

    std::vector<cv::Point3f> moved = f.grid;
    applyHeadShape(f.modes, {1.f, 0.f, 0.f}, moved);
    const int cell = 20 * columns + 40;
    EXPECT_NEAR(moved[size_t(cell)].x, 1.1f * f.grid[size_t(cell)].x, 1e-6f);
    EXPECT_EQ(moved[size_t(cell)].y, f.grid[size_t(cell)].y);
    EXPECT_THROW(applyHeadShape(f.modes, {1.f, 0.f}, moved), std::invalid_argument);
}

TEST(HeadShapeFit, refusesPointsItCannotFit)
{
    const Fixture f;
    std::vector<cv::Point2f> points = f.photo({0, 0, 0}, turnedCamera(0, 0));
    EXPECT_THROW(fitHeadShape(f.modes, f.grid, std::vector<cv::Point2f>(points.begin(), points.end() - 1)),
                 std::invalid_argument);
    std::vector<cv::Point2f> lost = points;
    lost[30].x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(fitHeadShape(f.modes, f.grid, lost, f.settings()), std::invalid_argument);
    std::vector<cv::Point2f> collapsed = points;
    collapsed[45] = collapsed[36];
    EXPECT_THROW(fitHeadShape(f.modes, f.grid, collapsed, f.settings()), std::invalid_argument);
    EXPECT_THROW(
        fitHeadShape(f.modes, std::vector<cv::Point3f>(f.grid.begin(), f.grid.end() - 1), points, f.settings()),
        std::invalid_argument);
}

// The stored form keeps the modes (cell changes to half precision) and refuses files that are not whole.
TEST(HeadShapeModesFile, keepsTheModesAndRefusesDamagedFiles)
{
    const Fixture f;
    const std::string bytes = serializeHeadShapeModes(f.modes);
    const HeadShapeModes read = parseHeadShapeModes(bytes);
    ASSERT_EQ(read.modes, 3);
    ASSERT_EQ(read.cells, rows * columns);
    EXPECT_TRUE(std::isnan(read.meanLandmarks[0].x));
    EXPECT_EQ(read.meanLandmarks[30], f.modes.meanLandmarks[30]);
    EXPECT_EQ(read.landmarkChange(2, 30), f.modes.landmarkChange(2, 30));
    for (int cell : {0, 777, rows * columns - 1})
        EXPECT_LT(cv::norm(read.cellChange(1, cell) - f.modes.cellChange(1, cell)), 1e-4) << cell;

    EXPECT_THROW(parseHeadShapeModes(bytes.substr(0, bytes.size() - 2)), std::runtime_error);
    EXPECT_THROW(parseHeadShapeModes(bytes + "x"), std::runtime_error);
    EXPECT_THROW(parseHeadShapeModes("PLHX" + bytes.substr(4)), std::runtime_error);
    EXPECT_THROW(parseHeadShapeModes(""), std::runtime_error);
    HeadShapeModes broken = f.modes;
    broken.landmarkChanges[40].y = std::numeric_limits<float>::infinity();
    EXPECT_THROW(parseHeadShapeModes(serializeHeadShapeModes(broken)), std::runtime_error);
    broken.cellChanges.pop_back();
    EXPECT_THROW(serializeHeadShapeModes(broken), std::invalid_argument);
}

} // namespace
} // namespace vendrill
