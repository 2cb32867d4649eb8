/*
 * Turns a rough set of face points into landmarks read from a crop that is turned and scaled so
 * that the face lies as the network's mean face does. The constructor measures the mean face once;
 * a call then builds the crop from a guide, runs the network on it and carries the points back to
 * the frame, and the result can guide the next round. A box can stand in for the guide at the
 * first look. The rest serves points seen in several views: cameras and poses for the views, and
 * least-squares sums that grow view by view until a point is solved.
 */
#include "face_analysis/TrackingLandmarks.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "face_analysis/DANInference.h"
#include "face_analysis/Landmarks.h"
#include "io/TextData.h"
#include "resource_system/ResourceManager.h"
#include "utils/conversions.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vendrill {

namespace {

/// The eyes' centres: points 36-41 and 42-47 of the 68.
template <typename Point>
std::pair<cv::Point2d, cv::Point2d> eyeCentres(const Point* points)
{
    // Each eye has six points, so each one adds a sixth of itself; k + 6 is the matching point of
    // the second eye.
    cv::Point2d first(0, 0), second(0, 0);
    for (size_t k = 36; k < 42; ++k) {
        first += cv::Point2d(points[k].x, points[k].y) / 6.0;
        second += cv::Point2d(points[k + 6].x, points[k + 6].y) / 6.0;
    }
    return {first, second};
}

double angleOf(const std::pair<cv::Point2d, cv::Point2d>& eyes)
{
    // The y axis points down in pictures, so a positive angle means that the second eye lies lower
    // than the first.
    return std::atan2(eyes.second.y - eyes.first.y, eyes.second.x - eyes.first.x);
}

/// The box of the points after turning them by `angle` about the origin.
cv::Rect2d turnedBox(const cv::Point2d* points, size_t count, double angle)
{
    const double c = std::cos(angle), s = std::sin(angle);
    // Starting from infinities lets the first point set all four sides. With no points the width
    // and height stay minus infinity, which callers reject by asking for a side above zero.
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (size_t k = 0; k < count; ++k) {
        const double x = c * points[k].x - s * points[k].y, y = s * points[k].x + c * points[k].y;
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

} // namespace

TrackingLandmarks::TrackingLandmarks(Reading reading_) : reading(reading_)
{
    // The network and the measurements below must use the same mean shape; otherwise the crop
    // would stand differently from what the network starts from.
    const std::string meanShapeName = pathJoin(filenames::faceAnalysisResourcesFolder, filenames::lmLandmarksInit);
    network = std::make_unique<DANInference>("face_analysis/dan1r.bin", "", meanShapeName.c_str(),
                                             cv::Size(inputSide, inputSide));
    const auto resource = ResourceManager::getInstance()->getResource(meanShapeName);
    CHECK(resource && resource->good()) << "missing resource " << meanShapeName;
    const cv::Mat meanShape = loadFloatMatFromStream(resource->getStream(), pointCount, 2);
    std::array<cv::Point2d, pointCount> mean;
    for (size_t k = 0; k < pointCount; ++k)
        mean[k] = {meanShape.at<float>(int(k), 0), meanShape.at<float>(int(k), 1)};
    // The angle has to be known first: the box is measured after turning the mean face back by it,
    // so that its eyes are level.
    meanEyeAngle = angleOf(eyeCentres(mean.data()));
    const cv::Rect2d box = turnedBox(mean.data(), pointCount, -meanEyeAngle);
    meanSide = std::max(box.width, box.height);
    // This centre belongs to the levelled mean face. cropTransform therefore has to turn it by
    // meanEyeAngle before it is a position in the crop.
    meanCentre = {box.x + box.width / 2, box.y + box.height / 2};
    CHECK(meanSide > 0) << "the mean face of " << meanShapeName << " has no extent";
}

// Defined here, where DANInference is a complete type, as the unique_ptr needs that to delete it.
TrackingLandmarks::~TrackingLandmarks() = default;

// Writes the map from frame to crop as x' = t0 x + t1 y + t4, y' = t2 x + t3 y + t5. When it
// returns false, toInput is left as it was.
bool TrackingLandmarks::cropTransform(const std::vector<cv::Point2f>& guide, float toInput[6]) const
{
    CHECK_EQ(guide.size(), pointCount);
    std::array<cv::Point2d, pointCount> points;
    for (size_t k = 0; k < pointCount; ++k)
        points[k] = {guide[k].x, guide[k].y};
    // Both boxes are taken with the eyes level; the crop then turns the face so that its eyes lie as the mean
    // face's do, and the network sees it standing as it wants it.
    const double eyeAngle = angleOf(eyeCentres(points.data()));
    const cv::Rect2d box = turnedBox(points.data(), pointCount, -eyeAngle);
    const double side = std::max(box.width, box.height);
    // Points that all coincide have side 0 and give no scale. The negated comparison also turns
    // away a NaN side, and a NaN among the eye points shows up in the angle.
    if (!(side > 0) || !std::isfinite(eyeAngle))
        return false;
    // A turn out of the picture narrows the box one way only, so its larger side keeps the face's size.
    const double scale = meanSide / side;
    // For example, with the mean eyes at 2 degrees and the guide's at 30, the face is turned by
    // -28 degrees; a side of 200 against a mean side of 80 gives a scale of 0.4.
    const double turn = meanEyeAngle - eyeAngle;
    const double c = scale * std::cos(turn), s = scale * std::sin(turn);
    // input = R(mean eye angle) (scale (R(-eye angle) p - box centre) + mean box centre)
    const cv::Point2d level = meanCentre - scale * cv::Point2d(box.x + box.width / 2, box.y + box.height / 2);
    // The offset was worked out with the eyes level, so it takes the mean face's turn as well
    // before it can serve as the shift of the whole map.
    const cv::Point2d shift(std::cos(meanEyeAngle) * level.x - std::sin(meanEyeAngle) * level.y,
                            std::sin(meanEyeAngle) * level.x + std::cos(meanEyeAngle) * level.y);
    const float transform[6] = {float(c), float(-s), float(s), float(c), float(shift.x), float(shift.y)};
    std::copy_n(transform, 6, toInput);
    return true;
}

// Landmarks are positions with pixel centres at half units, while warpAffine counts pixels by
// index. Using toInput directly would move the picture against the points by up to a fraction of a
// pixel that depends on scale and turn.
cv::Matx23d TrackingLandmarks::samplingMap(const float toInput[6])
{
    // Index i is position i + 0.5 on both sides: i -> A (i + 0.5) + b - 0.5.
    const double a = toInput[0], b = toInput[1], c = toInput[2], d = toInput[3];
    // With a pure scale of 0.5 the shift is 0.5 * (0.5 - 1) = -0.25: index 1 is position 1.5,
    // which goes to 0.75, and that is index 0.25. The identity gets no shift.
    return {a, b, toInput[4] + 0.5 * (a + b - 1), c, d, toInput[5] + 0.5 * (c + d - 1)};
}

// On false, points and crop keep their former contents. On true, points are in frame coordinates
// and crop holds the grey picture that the network saw.
bool TrackingLandmarks::find(const cv::Mat& bgr, const std::vector<cv::Point2f>& guide,
                             std::vector<cv::Point2f>& points, cv::Mat& crop)
{
    float toInput[6], toFrame[6];
    if (!cropTransform(guide, toInput))
        return false;
    trans_inv(toInput, toFrame);
    // The matrix runs from frame to crop; without WARP_INVERSE_MAP, warpAffine inverts it itself.
    // Parts of the crop outside the frame become black.
    cv::warpAffine(bgr, crop, samplingMap(toInput), cv::Size(inputSide, inputSide), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT);
    cv::cvtColor(crop, crop, cv::COLOR_BGR2GRAY);
    points.resize(pointCount);
    // A Point2f is two consecutive floats, so the vector doubles as the flat x, y array that the
    // network fills.
    float* values = reinterpret_cast<float*>(points.data());
    read(crop, values);
    // The points come out in crop coordinates; the inverse map takes them back to the frame, in
    // place.
    transform_landmarks(toFrame, values, values, pointCount);
    return true;
}

// Reads the points in crop coordinates, either from the crop alone or as the mean of the crop and
// its mirror image, which costs a second run of the network.
void TrackingLandmarks::read(const cv::Mat& crop, float* values)
{
    const cv::Rect whole(0, 0, inputSide, inputSide);
    network->infer(crop, whole, values, false, true);
    if (reading == Reading::asCut)
        return;
    cv::Mat mirrored, seen, back;
    cv::flip(crop, mirrored, 1);
    seen.create(static_cast<int>(pointCount), 2, CV_32F);
    network->infer(mirrored, whole, seen.ptr<float>(), false, true);
    // With pixel centres at j + 0.5, position x of the mirror is inputSide - x of the crop.
    mirrorLandmarks(seen, inputSide, back);
    // The mean below pairs points by index, so it relies on mirrorLandmarks giving them back in
    // the order of the unmirrored face.
    const float* other = back.ptr<float>();
    for (size_t k = 0; k < 2 * pointCount; ++k)
        values[k] = 0.5f * (values[k] + other[k]);
}

// Neither turns the face nor averages with a mirror image, whatever the reading; meant for a start
// where no points are known yet.
void TrackingLandmarks::findInBox(const cv::Mat& bgr, const cv::Rect& box, std::vector<cv::Point2f>& points)
{
    points.resize(pointCount);
    network->infer(bgr, box, reinterpret_cast<float*>(points.data()), false, true);
}

// Each round cuts its crop by the points of the round before. With rounds at 0 the points of the
// box stay as they are.
void TrackingLandmarks::settle(const cv::Mat& bgr, const cv::Rect& box, int rounds, std::vector<cv::Point2f>& points)
{
    findInBox(bgr, box, points);
    cv::Mat crop;
    std::vector<cv::Point2f> next;
    for (int round = 0; round < rounds; ++round) {
        // The result goes to a second vector, so if a round fails, points still holds the last
        // good ones when the exception leaves.
        if (!find(bgr, points, next, crop))
            throw std::runtime_error("the landmark network's points collapsed");
        points.swap(next);
    }
}

// Adds one view's two linear equations per point to the sums for that point. No view is stored,
// and the order of the views matters only for rounding.
void LandmarkTriangulation::add(const cv::Matx34d& pose, const std::vector<cv::Point2f>& points)
{
    CHECK_EQ(points.size(), TrackingLandmarks::pointCount);
    for (size_t k = 0; k < points.size(); ++k) {
        // Takes the camera matrix off: with focal length 1000 and centre 320, x = 420 becomes 0.1.
        // Such coordinates are what the pose's rows refer to.
        const double uv[2] = {(points[k].x - camera(0, 2)) / camera(0, 0), (points[k].y - camera(1, 2)) / camera(1, 1)};
        // A point missing from this view adds nothing, and its sums from other views remain
        // usable.
        if (!std::isfinite(uv[0]) || !std::isfinite(uv[1]))
            continue;
        for (int row = 0; row < 2; ++row) {
            // Multiplying u = (P0 X + t0) / (P2 X + t2) out gives (P0 - u P2) X = u t2 - t0. For
            // the identity pose and u = 0.1 that is x - 0.1 z = 0.
            const cv::Vec3d a(pose(row, 0) - uv[row] * pose(2, 0), pose(row, 1) - uv[row] * pose(2, 1),
                              pose(row, 2) - uv[row] * pose(2, 2));
            normal[k] += a * a.t();
            right[k] += a * (uv[row] * pose(2, 3) - pose(row, 3));
        }
    }
}

// Solves the sums for one point; may be called after any number of views. Callers have to expect
// NaN coordinates for a point that the views do not fix.
cv::Point3f LandmarkTriangulation::point(size_t k) const
{
    CHECK_LT(k, TrackingLandmarks::pointCount);
    // One view gives two equations for three unknowns, so its determinant is zero but for
    // rounding; the small threshold keeps such rounding from passing as depth.
    cv::Vec3d x;
    // Views from one side only leave the depth along the line of sight unknown.
    if (!(cv::determinant(normal[k]) > 1e-12) || !cv::solve(normal[k], right[k], x, cv::DECOMP_CHOLESKY)) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return {nan, nan, nan};
    }
    return {float(x[0]), float(x[1]), float(x[2])};
}

// The focal length is in pixels and the same both ways. The optical axis meets the middle of the
// frame, for 640 x 480 at (320, 240).
cv::Matx33d trackingCamera(double focal, cv::Size frame)
{
    return {focal, 0, frame.width / 2.0, 0, focal, frame.height / 2.0, 0, 0, 1};
}

cv::Matx33d trackingViewCamera()
{
    // The field of view is measured across the frame's width, so the height does not affect the
    // focal length.
    return trackingCamera(fov2focal(trackingViewFieldOfView, trackingViewFrame.width), trackingViewFrame);
}

PinholeCamera trackingViewPinholeCamera()
{
    return PinholeCamera(cv::Mat(trackingViewCamera()), cv::Mat(), PoseRT(), trackingViewFrame);
}

// The middle of the extremes, not the mean: for x values 0, 1 and 10 it is 5, however densely the
// points lie on one side.
cv::Point3f boundingBoxCentre(const std::vector<cv::Point3f>& points)
{
    CHECK(!points.empty()) << "no points to take the middle of";
    cv::Point3f low = points.front(), high = low;
    for (const cv::Point3f& p : points) {
        low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
        high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
    }
    return (low + high) * 0.5f;
}

// Angles are in degrees. Whatever they are, the given centre ends up on the optical axis at
// trackingViewDistance.
PoseRT trackingViewPose(const cv::Point3f& centre, const cv::Vec3d& angles)
{
    constexpr double degree = CV_PI / 180;
    PoseRT flip, turn, toCentre, place;
    flip.setQuaternion(1, 0, 0, 0);
    turn.setEuler(cv::Point3d(angles[0] * degree, angles[1] * degree, angles[2] * degree));
    toCentre.setTvec(-centre.x, -centre.y, -centre.z);
    place.setTvec(0, 0, trackingViewDistance);
    // Read from right to left: the centre goes to the origin first, so that the turn and the flip
    // happen about it, and only then is the face moved away from the camera.
    return place * flip * turn * toCentre;
}

// Rotation in the first three columns and translation in the fourth, as LandmarkTriangulation::add
// reads them.
cv::Matx34d poseMatrix(const PoseRT& pose)
{
    const cv::Matx33d R(pose.getRotationMatrix());
    const cv::Vec3d t(pose.getTvec());
    return {R(0, 0), R(0, 1), R(0, 2), t[0], R(1, 0), R(1, 1), R(1, 2), t[1], R(2, 0), R(2, 1), R(2, 2), t[2]};
}

// A square around the finite points, with a margin, or nothing if no finite points span an extent.
// It is not clipped to the picture.
std::optional<cv::Rect> firstLookBox(const std::vector<cv::Point2f>& points)
{
    cv::Point2f low(INFINITY, INFINITY), high(-INFINITY, -INFINITY);
    for (const cv::Point2f& p : points)
        if (std::isfinite(p.x) && std::isfinite(p.y)) {
            low = {std::min(low.x, p.x), std::min(low.y, p.y)};
            high = {std::max(high.x, p.x), std::max(high.y, p.y)};
        }
    // Points 100 wide and 80 high give a side of 160. Without a finite point the difference is
    // minus infinity, and the test below fails.
    const float side = 1.6f * std::max(high.x - low.x, high.y - low.y);
    if (!(side > 0))
        return std::nullopt;
    // Taken after the test, since without finite points infinity minus infinity would make the
    // centre NaN.
    const cv::Point2f centre = (low + high) * 0.5f;
    return cv::Rect(cvRound(centre.x - side / 2), cvRound(centre.y - side / 2), cvRound(side), cvRound(side));
}

} // namespace vendrill
