#include "resources/TrackingLandmarks.h"

#include "resources/MotionCaptureFiles.h"

#include "core/ClosestPointFinder.h"
#include "core/Mesh.h"
#include "face_analysis/TrackingLandmarks.h"
#include "mesh_utils/Rendering.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace vendrill::resources {

namespace {

constexpr double degree = CV_PI / 180;
constexpr size_t jawPoints = 17;

PoseRT poseOf(const HeadTemplate& head, const cv::Vec3d& angles)
{
    return trackingViewPose(boundingBoxCentre(head.vertices), angles);
}

/// Grey shading of the skin under one light, the eyeballs white with a dark iris and pupil in front.
cv::Mat render(const HeadTemplate& head, const PoseRT& pose, const cv::Vec3d& light)
{
    const cv::Matx33d R(pose.getRotationMatrix());
    Mesh mesh;
    mesh.vertices = head.vertices;
    mesh.faces = head.faces;
    cv::Mat palette(1, 256, CV_8UC3);
    for (int i = 0; i < 256; ++i)
        palette.at<cv::Vec3b>(0, i) = cv::Vec3b(cv::Vec3d(150, 170, 205) * (i / 255.0));
    const double irisCosine = std::cos(35 * degree);
    for (const auto& face : head.faces) {
        const cv::Point3f& a = head.vertices[face[0]];
        const cv::Point3f n3 = (head.vertices[face[1]] - a).cross(head.vertices[face[2]] - a);
        const cv::Vec3d n = R * cv::normalize(cv::Vec3d(n3.x, n3.y, n3.z));
        double shade = 0.3 + 0.7 * std::max(0.0, n.dot(light));
        const TemplatePart part = head.parts[face[0]];
        if (part == TemplatePart::leftEye || part == TemplatePart::rightEye) {
            const cv::Point3f& centre = head.eyeCentres[part == TemplatePart::leftEye ? 0 : 1];
            const cv::Point3f middle = (a + head.vertices[face[1]] + head.vertices[face[2]]) / 3.f - centre;
            const double forward = middle.z / std::sqrt(middle.dot(middle));
            shade = forward > irisCosine ? 0.2 : 1.0;
        }
        mesh.parametrization.uvMapping.push_back(std::vector<cv::Point2d>(3, cv::Point2d(255.0 * shade, 0.0)));
    }
    mesh.parametrization.texture = palette;
    const PinholeCamera camera = trackingViewPinholeCamera();
    cv::Rect rect(0, 0, trackingViewFrame.width, trackingViewFrame.height);
    cv::Mat mask, image;
    renderMesh(mesh, camera, pose, rect, &mask, nullptr, nullptr, &image);
    cv::Mat frame(trackingViewFrame, CV_8UC3, trackingViewBackground);
    image.copyTo(frame(rect), mask);
    return frame;
}

} // namespace

cv::Matx34d viewPose(const HeadTemplate& head, const cv::Vec3d& angles)
{
    return poseMatrix(poseOf(head, angles));
}

std::vector<TrackingView> trackingViews(const HeadTemplate& head, const TrackingViews& settings, bool keepFrames)
{
    if (head.landmarks.size() != 68)
        throw std::invalid_argument("the template has no 68 face points");
    TrackingLandmarks network;
    const PinholeCamera camera = trackingViewPinholeCamera();
    std::vector<TrackingView> views;
    const double step = settings.span / std::max(1, settings.steps);
    for (int i = -settings.steps; i <= settings.steps; ++i)
        for (int j = -settings.steps; j <= settings.steps; ++j)
            for (const double side : {-1.0, 1.0}) {
                TrackingView view;
                view.angles = {i * step, j * step, 0};
                const PoseRT pose = poseOf(head, view.angles);
                const cv::Mat frame = render(head, pose, cv::normalize(cv::Vec3d(0.3 * side, -0.4, -1.0)));
                // The first look in a box about the template's own points.
                std::vector<cv::Point2f> projected;
                camera.projectPoints(head.landmarks, pose, projected);
                const std::optional<cv::Rect> box = firstLookBox(projected);
                if (!box)
                    throw std::runtime_error("the template's face points leave the tracking view");
                network.settle(frame, *box, settings.rounds, view.points);
                if (keepFrames)
                    view.frame = frame;
                views.push_back(std::move(view));
            }
    return views;
}

std::vector<cv::Point3f> calibratedLandmarks(const HeadTemplate& head, const std::vector<TrackingView>& views)
{
    LandmarkTriangulation triangulation(trackingViewCamera());
    for (const TrackingView& view : views)
        triangulation.add(viewPose(head, view.angles), view.points);
    std::vector<std::vector<size_t>> skinFaces;
    for (const auto& face : head.faces)
        if (std::all_of(face.begin(), face.end(), [&](size_t v) { return head.parts[v] == TemplatePart::skin; }))
            skinFaces.push_back(face);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<cv::Point3f> solved(68, cv::Point3f(nan, nan, nan));
    // The jaw's points are the face's outline, against the neck below the chin: where the network puts them slides
    // with the view, and their least-squares point lies 5 to 15 mm inside the chin, so they keep the template's.
    for (size_t k = 0; k < jawPoints; ++k)
        solved[k] = head.landmarks[k];
    for (size_t k = jawPoints; k < 68; ++k)
        if (!std::isnan(head.landmarks[k].x)) {
            solved[k] = triangulation.point(k);
            if (std::isnan(solved[k].x))
                throw std::invalid_argument("the views do not place face point " + std::to_string(k));
        }
    const ClosestPointFinder finder(head.vertices, skinFaces, ClosestPointFinderParams{0});
    std::vector<cv::Point3f> landmarks(68, cv::Point3f(nan, nan, nan));
    std::vector<std::vector<size_t>> faceOf(68);
    for (size_t k = 0; k < 68; ++k)
        if (!std::isnan(solved[k].x)) {
            size_t face = 0;
            landmarks[k] = finder.getClosestPoint(solved[k], &face);
            faceOf[k] = skinFaces[face];
        }
    // A lid or inner-lip point must stay on its own lid or lip, on a face clear of the middle of the gap; where the
    // network's point lies across it, the nearest point of the faces on the right side is taken.
    const auto onSide = [&](const std::vector<size_t>& face, float middle, float sign, float margin) {
        return std::all_of(face.begin(), face.end(),
                           [&](size_t v) { return sign * (head.vertices[v].y - middle) >= margin; });
    };
    for (const auto& [upper, lower] : landmarksAcrossGaps) {
        const float middle = 0.5f * (head.landmarks[upper].y + head.landmarks[lower].y);
        for (const auto& [k, sign] : {std::pair{upper, 1.f}, std::pair{lower, -1.f}}) {
            if (!onSide(faceOf[k], middle, sign, 2 * gapMargin)) {
                std::vector<std::vector<size_t>> side;
                for (const auto& face : skinFaces)
                    if (onSide(face, middle, sign, 2 * gapMargin))
                        side.push_back(face);
                const ClosestPointFinder sideFinder(head.vertices, side, ClosestPointFinderParams{0});
                size_t face = 0;
                landmarks[k] = sideFinder.getClosestPoint(solved[k], &face);
                faceOf[k] = side[face];
            }
            // Inside its face, off the edges it shares with faces that may reach across.
            const std::vector<size_t>& face = faceOf[k];
            const cv::Point3f centre = (head.vertices[face[0]] + head.vertices[face[1]] + head.vertices[face[2]]) / 3.f;
            landmarks[k] = 0.9f * landmarks[k] + 0.1f * centre;
        }
        // The pair's own middle must still part the two faces; else the template's own pair stays.
        const float own = 0.5f * (landmarks[upper].y + landmarks[lower].y);
        if (!onSide(faceOf[upper], own, 1.f, gapMargin) || !onSide(faceOf[lower], own, -1.f, gapMargin)) {
            landmarks[upper] = head.landmarks[upper];
            landmarks[lower] = head.landmarks[lower];
        }
    }
    return landmarks;
}

} // namespace vendrill::resources
