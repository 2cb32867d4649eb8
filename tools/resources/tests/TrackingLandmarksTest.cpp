#include "resources/TrackingLandmarks.h"

#include "resources/MotionCaptureFiles.h"

#include "core/ClosestPointFinder.h"
#include "face_analysis/TrackingLandmarks.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <gtest/gtest.h>
#include <resource_system/InstalledResources.h>

#include <algorithm>
#include <cmath>

namespace vendrill::resources {
namespace {

const HeadTemplate& headTemplate()
{
    static const HeadTemplate head = buildHeadTemplate(OpenBody(OPEN_BODY));
    return head;
}

float length(const cv::Point3f& p)
{
    return std::sqrt(p.dot(p));
}

cv::Point2f project(const HeadTemplate& head, const cv::Vec3d& angles, const cv::Point3f& point)
{
    const cv::Matx33d K = trackingViewCamera();
    const cv::Vec3d c = viewPose(head, angles) * cv::Vec4d(point.x, point.y, point.z, 1);
    return {float(K(0, 0) * c[0] / c[2] + K(0, 2)), float(K(1, 1) * c[1] / c[2] + K(1, 2))};
}

// Points that every view sees at one skin point come back at that point; where the views place a lid or lip point
// on the far side of its gap, it stays on its own side, so the landmark file's rule holds.
TEST(TrackingLandmarks, calibrationFindsTheSkinPointsTheViewsAgreeOn)
{
    const HeadTemplate& head = headTemplate();
    std::vector<std::vector<size_t>> skin;
    for (const auto& face : head.faces)
        if (head.parts[face[0]] == TemplatePart::skin)
            skin.push_back(face);
    const ClosestPointFinder finder(head.vertices, skin, ClosestPointFinderParams{0});
    // Each point 3 mm lower and 2 mm deeper than the template's, back on the skin.
    std::vector<cv::Point3f> seen(68);
    for (size_t k = 0; k < 68; ++k)
        seen[k] = std::isnan(head.landmarks[k].x)
                      ? head.landmarks[k]
                      : finder.getClosestPoint(head.landmarks[k] + cv::Point3f(0, -0.003f, -0.002f));
    // And one upper lip point seen on the lower lip.
    seen[62] = head.landmarks[66];
    std::vector<TrackingView> views;
    for (const double pitch : {-20.0, 0.0, 20.0})
        for (const double yaw : {-25.0, 0.0, 25.0}) {
            TrackingView view{{pitch, yaw, 0}, {}, {}};
            for (const cv::Point3f& p : seen)
                view.points.push_back(std::isnan(p.x) ? cv::Point2f(0, 0) : project(head, view.angles, p));
            views.push_back(view);
        }

    const std::vector<cv::Point3f> found = calibratedLandmarks(head, views);
    ASSERT_EQ(found.size(), 68u);
    for (size_t k = 0; k < 68; ++k) {
        if (std::isnan(head.landmarks[k].x)) {
            EXPECT_TRUE(std::isnan(found[k].x)) << k;
            continue;
        }
        if (k < 17) {
            EXPECT_EQ(found[k], head.landmarks[k]) << "the jaw keeps the template's points: " << k;
            continue;
        }
        // A gap point seen across the gap's middle (the inner lips lie close) comes back on its own side.
        const bool acrossGap = std::any_of(landmarksAcrossGaps.begin(), landmarksAcrossGaps.end(),
                                           [&](const auto& pair) { return pair.first == k || pair.second == k; });
        EXPECT_LT(length(found[k] - seen[k]), acrossGap ? 0.01f : 0.0015f) << k;
    }
    EXPECT_GT(found[62].y, 0.5f * (head.landmarks[62].y + head.landmarks[66].y)) << "the upper lip's point";
    const MappedHead mapped{head.vertices, head.faces, head.bodyVertex};
    EXPECT_NO_THROW(checkLandmarkCoeffs(mapped, landmarkCoeffs(mapped, found)));
}

// On the shaded template the network finds the face in every view, close to the template's own points.
TEST(TrackingLandmarks, networkFindsTheTemplatesFaceInEveryView)
{
    const HeadTemplate& head = headTemplate();
    TrackingViews settings;
    settings.span = 20;
    settings.steps = 1;
    const std::vector<TrackingView> views = [&] {
        const auto served = vendrill::InstalledResources::enciphered(FACE_RESOURCES);
        return trackingViews(head, settings, false);
    }();
    ASSERT_EQ(views.size(), 18u);
    for (const TrackingView& view : views) {
        double miss = 0;
        int counted = 0;
        for (size_t k = 17; k < 68; ++k) {
            const cv::Point2f p = project(head, view.angles, head.landmarks[k]);
            miss += cv::norm(view.points[k] - p);
            ++counted;
        }
        EXPECT_LT(miss / counted, 8) << "pitch " << view.angles[0] << ", yaw " << view.angles[1];
    }
}

} // namespace
} // namespace vendrill::resources
