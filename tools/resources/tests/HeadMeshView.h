#pragma once

// The head mesh that the pipeline builds from the head network's two outputs, and views of it, for looking at what
// the networks give.

#include "core/Mesh.h"
#include "head_pipeline/CylinderTexture.h"
#include "mesh_utils/Rendering.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <numbers>

namespace vendrill::resources {

/// A grid point from the map's values in 0..1, as the pipeline decodes them (one subtracted from each channel).
inline cv::Point3f decodeHeadMap(const cv::Vec3f& o)
{
    const float theta = std::numbers::pi_v<float> * (2.f * o[0] - 1.f);
    const float y = o[1] / 2.f - 0.225f, r = o[2] / 4.f;
    return {r * std::sin(theta), y, -r * std::cos(theta)};
}

/// The grid mesh with its top cap, texture coordinates and the texture laid out from the colour map.
inline Mesh headMeshFromMaps(const cv::Mat& map, const cv::Mat& colour)
{
    constexpr int side = 256;
    Mesh mesh;
    for (int row = 0; row < side; ++row)
        for (int column = 0; column < side; ++column)
            mesh.vertices.push_back(decodeHeadMap(map.at<cv::Vec3f>(row, column)));
    for (int row = 0; row + 1 < side; ++row)
        for (int c = 0; c < side; ++c) {
            const size_t c1 = (c + 1) % side, r0 = row * side, r1 = (row + 1) * side;
            mesh.faces.push_back({r0 + c1, r0 + c, r1 + c});
            mesh.faces.push_back({r1 + c1, r0 + c1, r1 + c});
        }
    cv::Point3f top(0, 0, 0);
    for (int c = 0; c < side; ++c)
        top += mesh.vertices[c] * (1.f / side);
    mesh.vertices.push_back(top);
    for (size_t c = 0; c < side; ++c)
        mesh.faces.push_back({c, (c + 1) % side, cylinderTopCapVertex});
    fillUvMapping(mesh, FillUvMappingParameters{}, {});
    fillTexture(mesh.parametrization.texture, colour, 0.1875f, 64);
    return mesh;
}

/// The camera the pipeline finds mesh landmarks with: 300 x 400, 45 degrees over the height.
inline PinholeCamera landmarkCamera()
{
    PinholeCamera camera;
    const double focal = 200.0 / std::tan(22.5 * std::numbers::pi / 180.0);
    camera.setIntrinsicParameters(focal, focal, 150, 200);
    camera.imageSize = cv::Size(300, 400);
    return camera;
}

/// The mesh turned by `yaw` (radians) about the vertical line through `pivot`.
inline Mesh turnedAbout(const Mesh& mesh, double yaw, cv::Point3f pivot)
{
    Mesh turned = mesh;
    const cv::Matx33f r(std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw));
    for (auto& v : turned.vertices) {
        const cv::Vec3f p = r * cv::Vec3f(v.x - pivot.x, v.y - pivot.y, v.z - pivot.z);
        v = cv::Point3f(p[0] + pivot.x, p[1] + pivot.y, p[2] + pivot.z);
    }
    return turned;
}

/// The grid seen from 0.4 in front of its origin, unturned.
inline PoseRT viewingPose()
{
    return PoseRT(cv::Mat::zeros(3, 1, CV_64F), (cv::Mat_<double>(3, 1) << 0, 0, 0.4));
}

/// The mesh seen unlit on black from 0.4 in front of the grid's origin, turned by `yaw` (radians) about the
/// vertical line through `pivot` first.
inline cv::Mat viewHead(const Mesh& mesh, double yaw = 0, cv::Point3f pivot = {0, 0, 0})
{
    const Mesh turned = turnedAbout(mesh, yaw, pivot);
    const PinholeCamera camera = landmarkCamera();
    const PoseRT pose = viewingPose();
    cv::Rect rect;
    cv::Mat image;
    renderMesh(turned, camera, pose, rect, nullptr, nullptr, nullptr, &image);
    cv::Mat view(camera.imageSize, CV_8UC3, cv::Scalar::all(0));
    if (!rect.empty())
        image.copyTo(view(rect));
    return view;
}

/// The mesh's shape alone: grey, lit from the camera's upper left, seen as `viewHead` sees it.
inline cv::Mat shadeHead(const Mesh& mesh, double yaw = 0, cv::Point3f pivot = {0, 0, 0})
{
    const Mesh turned = turnedAbout(mesh, yaw, pivot);
    const PinholeCamera camera = landmarkCamera();
    const PoseRT pose = viewingPose();
    cv::Rect rect;
    cv::Mat faces;
    renderMesh(turned, camera, pose, rect, nullptr, &faces, nullptr, nullptr);
    cv::Mat view(camera.imageSize, CV_8UC3, cv::Scalar::all(0));
    const cv::Vec3f light = cv::normalize(cv::Vec3f(-0.4f, -0.5f, -1.f));
    for (int y = 0; y < faces.rows; ++y)
        for (int x = 0; x < faces.cols; ++x) {
            const int f = faces.at<int>(y, x);
            if (f < 0)
                continue;
            const auto& face = turned.faces[static_cast<size_t>(f)];
            const cv::Point3f a = turned.vertices[face[0]], b = turned.vertices[face[1]], c = turned.vertices[face[2]];
            const cv::Point3f n = (b - a).cross(c - a);
            const float length = std::sqrt(n.dot(n));
            const float shade = length > 0 ? std::abs(cv::Vec3f(n.x, n.y, n.z).dot(light)) / length : 0.f;
            view.at<cv::Vec3b>(rect.y + y, rect.x + x) = cv::Vec3b::all(cv::saturate_cast<uchar>(40 + 200 * shade));
        }
    return view;
}

} // namespace vendrill::resources
