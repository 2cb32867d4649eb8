/*
 * Converts camera trajectories between a depth camera and a colour camera with a fixed transform
 * between them, and also angles, focal lengths and device orientations. Pose products read from
 * right to left: cube2firstDepth * depth2cube is depth2firstDepth. A relative motion changes
 * camera by being wrapped in depth2bgr and its inverse, and trajectories given against a cube pass
 * through the motion relative to the first depth frame.
 */
#include "utils/conversions.h"

#include "base/Check.h"
#include "utils/PoseRT.h"

#include <cmath>
#include <numbers>

void convert_depth2firstDepth_to_bgr2firstBgr(const std::vector<PoseRT>& depth2firstDepth, const PoseRT& depth2bgr,
                                              std::vector<PoseRT>& bgr2firstBgr)
{
    const PoseRT bgr2depth = depth2bgr.inv();
    // The result is built aside and moved at the end, so input and output may be the same vector.
    std::vector<PoseRT> converted(depth2firstDepth.size());
    // Read from the right: colour camera i to depth camera i, then to the first depth camera, then
    // to the first colour camera.
    for (size_t i = 0; i < depth2firstDepth.size(); ++i)
        converted[i] = (depth2bgr * depth2firstDepth[i]) * bgr2depth;
    bgr2firstBgr = std::move(converted);
}

void convert_bgr2firstBgr_to_depth2firstDepth(const std::vector<PoseRT>& bgr2firstBgr, const PoseRT& depth2bgr,
                                              std::vector<PoseRT>& depth2firstDepth)
{
    const PoseRT bgr2depth = depth2bgr.inv();
    std::vector<PoseRT> converted;
    converted.reserve(bgr2firstBgr.size());
    for (const PoseRT& pose : bgr2firstBgr)
        converted.push_back((bgr2depth * pose) * depth2bgr);
    depth2firstDepth = std::move(converted);
}

void convert_depth2cube_to_bgr2firstBgr(const std::vector<PoseRT>& depth2cube, const PoseRT& depth2bgr,
                                        std::vector<PoseRT>& bgr2firstBgr)
{
    // Without a first pose there is no reference frame, so the output is emptied too.
    if (depth2cube.empty()) {
        bgr2firstBgr.clear();
        return;
    }
    // Rebasing on the first pose removes the cube frame and makes the first relative pose the
    // identity, up to rounding.
    const PoseRT cube2firstDepth = depth2cube[0].inv();
    std::vector<PoseRT> depth2firstDepth;
    depth2firstDepth.reserve(depth2cube.size());
    for (const PoseRT& pose : depth2cube)
        depth2firstDepth.push_back(cube2firstDepth * pose);
    convert_depth2firstDepth_to_bgr2firstBgr(depth2firstDepth, depth2bgr, bgr2firstBgr);
}

void convert_bgr2firstBgr_to_depth2cube(const std::vector<PoseRT>& bgr2firstBgr, const PoseRT& depth2bgr,
                                        PoseRT cube2firstDepth, std::vector<PoseRT>& depth2cube)
{
    std::vector<PoseRT> depth2firstDepth;
    convert_bgr2firstBgr_to_depth2firstDepth(bgr2firstBgr, depth2bgr, depth2firstDepth);
    // The caller supplies the placement of the cube, which the relative motions do not contain.
    const PoseRT firstDepth2cube = cube2firstDepth.inv();
    depth2cube.resize(depth2firstDepth.size());
    for (size_t i = 0; i < depth2firstDepth.size(); ++i)
        depth2cube[i] = firstDepth2cube * depth2firstDepth[i];
}

float rad2deg(float x)
{
    return static_cast<float>(x * 180.0 / std::numbers::pi);
}

float deg2rad(float x)
{
    return static_cast<float>(x * std::numbers::pi / 180.0);
}

float fov2focal(float fov, int size)
{
    const float angle = static_cast<float>(fov * std::numbers::pi / 180.0);
    // fov is in degrees and spans size - 1 pixel steps: 90 degrees over 641 pixels gives 640 / (2
    // * tan(45°)) = 320.
    return static_cast<float>((size - 1) / (2.0 * std::tan(angle / 2.0)));
}

void getMeshlabPose(const vendrill::DeviceOrientation& orientation, PoseRT& pose)
{
    // Two components of pi / sqrt(2) form a rotation vector of length pi, a half turn about a
    // diagonal in the xy plane.
    constexpr double halfTurnComponent = std::numbers::pi / std::numbers::sqrt2;
    using vendrill::DeviceOrientation;
    switch (orientation) {
    case DeviceOrientation::portrait:
        pose.setRvec(cv::Mat(cv::Vec3d(halfTurnComponent, -halfTurnComponent, 0)));
        return;
    case DeviceOrientation::portraitUpsideDown:
        pose.setRvec(cv::Mat(cv::Vec3d(halfTurnComponent, halfTurnComponent, 0)));
        return;
    case DeviceOrientation::landscapeLeft:
    case DeviceOrientation::landscapeRight:
    case DeviceOrientation::faceUp:
    case DeviceOrientation::faceDown: break;
    default: LOG(ERROR) << "Unknown device orientation";
    }
    // The remaining orientations, and an unknown one after its log entry, get a half turn about x,
    // which flips y and z.
    pose.setRvec(cv::Mat(cv::Vec3d(std::numbers::pi, 0, 0)));
}
