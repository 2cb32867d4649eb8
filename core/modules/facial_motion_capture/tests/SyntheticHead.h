/*
 * Builds a head from formulas alone, so each construction gives the same mesh, shapes and
 * landmarks. The constructor lays a grid of longitude and latitude over the ellipsoid, joins it
 * into triangles, then derives the blendshape offsets from the same angles. The landmarks come
 * from the same surface function, which keeps them aligned with the mesh. The converter and the
 * folder writer both read these finished fields, so a change to the geometry reaches both.
 */
#pragma once

#include "core/Mesh.h"
#include "fitting/LandmarksConverter.h"
#include "test_support/Files.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

/// A small blendshape head: the front of an ellipsoid in metres, y up and z towards the viewer, with the 68
/// landmarks on its surface and 51 blendshapes, of which the brows (0, 1) and the jaw (24) move.
struct SyntheticHead {
    // The grid has 41 x 31 = 1271 vertices and 40 x 30 x 2 = 2400 triangles; columns lie 5 degrees
    // apart.
    static constexpr int columns = 41;
    static constexpr int rows = 31;
    static constexpr size_t browLeft = 0;
    static constexpr size_t browRight = 1;
    static constexpr size_t jawOpen = 24;

    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    // Indexed as [shape][vertex]; each value is an offset from the neutral vertex of the same
    // index, not a position.
    std::vector<std::vector<cv::Point3f>> blendshapes;
    std::vector<cv::Point3f> landmarks;

    // Longitude 0, latitude 0 is the frontmost point (0, 0, 0.09); positive longitude leads
    // towards +x and positive latitude up.
    static cv::Point3f surface(double longitudeDegrees, double latitudeDegrees)
    {
        const double phi = longitudeDegrees * std::numbers::pi / 180;
        const double theta = latitudeDegrees * std::numbers::pi / 180;
        return cv::Point3f(static_cast<float>(0.08 * std::cos(theta) * std::sin(phi)),
                           static_cast<float>(0.11 * std::sin(theta)),
                           static_cast<float>(0.09 * std::cos(theta) * std::cos(phi)));
    }

    SyntheticHead()
    {
        // Filled in step with the vertices, so angles[v] belongs to vertices[v] when the shapes
        // are computed below.
        std::vector<cv::Point2d> angles;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                angles.emplace_back(-100 + 200.0 * c / (columns - 1), -70 + 130.0 * r / (rows - 1));
                vertices.push_back(surface(angles.back().x, angles.back().y));
            }
        for (int r = 0; r + 1 < rows; ++r)
            for (int c = 0; c + 1 < columns; ++c) {
                // Vertices are stored row by row, so at(1, 0) is 41, directly above vertex 0.
                const auto at = [](int rr, int cc) { return static_cast<size_t>(rr * columns + cc); };
                // Counter-clockwise seen from outside, so the outward normal follows the corner order.
                faces.push_back({at(r, c), at(r, c + 1), at(r + 1, c + 1)});
                faces.push_back({at(r, c), at(r + 1, c + 1), at(r + 1, c)});
            }

        blendshapes.assign(51, std::vector<cv::Point3f>(vertices.size(), cv::Point3f(0, 0, 0)));
        for (size_t v = 0; v < vertices.size(); ++v) {
            const double lon = angles[v].x, lat = angles[v].y;
            // The lift peaks at latitude 25, the height of the brow landmarks, and falls to about
            // 0.37 of that 10 degrees away.
            const double browFalloff = std::exp(-std::pow((lat - 25) / 10, 2));
            if (lon < 0)
                blendshapes[browLeft][v].y =
                    static_cast<float>(0.012 * browFalloff * std::exp(-std::pow((lon + 25) / 15, 2)));
            else
                blendshapes[browRight][v].y =
                    static_cast<float>(0.012 * browFalloff * std::exp(-std::pow((lon - 25) / 15, 2)));
            // The limit runs through the mouth, whose outer landmarks span latitudes -36 to -24,
            // so the lower lip drops while the upper stays. The drop grows over 8 degrees: 0.0125
            // at latitude -32, the full 0.025 from -36 down.
            if (lat < -28 && std::abs(lon) < 70)
                blendshapes[jawOpen][v] =
                    cv::Point3f(0, static_cast<float>(-0.025 * std::min(1.0, (-28 - lat) / 8)), -0.005f);
        }
        // Small shapes elsewhere keep every column of the fit alive.
        for (size_t k = 2; k < 51; ++k)
            if (k != jawOpen)
                for (size_t v = 0; v < vertices.size(); ++v)
                    blendshapes[k][v].z = static_cast<float>(0.0005 * std::sin(0.37 * double(k) + 0.011 * double(v)));

        landmarks = layout();
    }

    /// The 68-point layout on the neutral surface.
    static std::vector<cv::Point3f> layout()
    {
        // The order of the groups fixes each landmark's index. Points lie on the smooth ellipsoid,
        // so one between vertices sits slightly outside the flat triangles.
        std::vector<cv::Point3f> points;
        for (int i = 0; i < 17; ++i) { // jaw, from the right of the image to the left
            // s runs from -1 to 1: the ends lie at longitude -80 and 80, latitude -5, and the chin
            // (i = 8) at latitude -55.
            const double s = -1 + 2.0 * i / 16;
            points.push_back(surface(80 * s, -5 - 50 * (1 - s * s)));
        }
        for (int i = 0; i < 5; ++i)
            points.push_back(surface(-40 + 7.5 * i, 25 + 4 * std::sin(i * std::numbers::pi / 4)));
        for (int i = 0; i < 5; ++i)
            points.push_back(surface(10 + 7.5 * i, 25 + 4 * std::sin(i * std::numbers::pi / 4)));
        for (int i = 0; i < 4; ++i)
            points.push_back(surface(0, 15 - 8 * i));
        for (int i = 0; i < 5; ++i)
            points.push_back(surface(-10 + 5 * i, -15 + (i == 2 ? 2 : 0)));
        for (const double centre : {-25.0, 25.0})
            for (int i = 0; i < 6; ++i) {
                // Starts at the corner with the smallest longitude and passes over the upper lid
                // first; the left eye begins at longitude -33.
                const double a = std::numbers::pi * i / 3;
                points.push_back(surface(centre - 8 * std::cos(a), 12 + 3 * std::sin(a)));
            }
        for (int i = 0; i < 12; ++i) {
            const double a = std::numbers::pi * i / 6;
            points.push_back(surface(-18 * std::cos(a), -30 + 6 * std::sin(a)));
        }
        for (int i = 0; i < 8; ++i) {
            const double a = std::numbers::pi * i / 4;
            points.push_back(surface(-12 * std::cos(a), -30 + 2 * std::sin(a)));
        }
        return points;
    }

    LandmarksConverter converter() const { return LandmarksConverter(vertices, faces, landmarks); }
};

/// Writes the head into `folder` as an avatar's motion-capture files: the submesh, the landmark coefficients and the
/// shapes as offset files. Gives the shapes' names, one a line, as "list.txt" holds them.
inline std::string writeMotionCaptureFolder(const SyntheticHead& head, const test_support::TemporaryDirectory& folder)
{
    vendrill::Mesh submesh;
    submesh.vertices = head.vertices;
    submesh.faces = head.faces;
    submesh.write(folder / "motion_capture_submesh.ply");
    // Computed from the same vertices and faces as the submesh written above; the two files must
    // change together.
    DecompositionCoeffs coeffs;
    computeDecompositionCoeffs(head.vertices, head.faces, head.landmarks, coeffs);
    saveDecompositionCoeffs(folder / "facial_landmarks.bin", coeffs);
    std::string names;
    for (size_t k = 0; k < head.blendshapes.size(); ++k) {
        const std::string name = "shape" + std::to_string(k);
        names += name + "\n";
        const auto& offsets = head.blendshapes[k];
        // The file is the bare array of floats without a header, 12 bytes per vertex in mesh
        // order.
        test_support::writeFile(
            folder / ("blendshapes/base/mobile_51/" + name + ".bin"),
            std::string_view(reinterpret_cast<const char*>(offsets.data()), offsets.size() * sizeof(cv::Point3f)));
    }
    // Lines follow the shape index, so the jaw, shape24, is on the 25th line. The list is only
    // returned, not written to the folder.
    return names;
}
