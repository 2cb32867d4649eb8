#pragma once

// Where the face tracker's landmark network sees the 68 points on the head template: found once, on shaded
// renderings of the template at known turns, for the motion-capture landmark file.

#include "resources/HeadTemplate.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vendrill::resources {

/// How the template is shown to the network: head turns (pitch, yaw in degrees, as a grid from -span to span in
/// `steps` steps a side), each lit from the upper left and from the upper right, at the tracker's 640 x 480 camera.
struct TrackingViews {
    double span = 30;
    int steps = 2;
    /// Rounds of the tracker's crop on each still view, each cut about the points of the round before.
    int rounds = 6;
};

/// One view: the head's turn and the points the network found.
struct TrackingView {
    cv::Vec3d angles;
    std::vector<cv::Point2f> points;
    cv::Mat frame;
};

/// Renders the template and runs the tracker's landmark network on every view (the network is read through the
/// process's resource manager). Keeps the frames only when `keepFrames`.
std::vector<TrackingView> trackingViews(const HeadTemplate& head, const TrackingViews& views, bool keepFrames);

/// The model-to-camera pose of a view, seen by `trackingViewCamera()`.
cv::Matx34d viewPose(const HeadTemplate& head, const cv::Vec3d& angles);

/// Each face point but the jaw's placed where it best explains what the network found, in least squares over the
/// views, then moved to the nearest point of the template's skin (a lid or inner-lip point onto its own lid or
/// lip): the network places some points where the template's own face points are not, the inner lips and the eye
/// corners a few millimetres further back. The jaw's 17 points stay the template's (NaN on the silhouette).
std::vector<cv::Point3f> calibratedLandmarks(const HeadTemplate& head, const std::vector<TrackingView>& views);

} // namespace vendrill::resources
