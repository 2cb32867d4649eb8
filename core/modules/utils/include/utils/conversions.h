#pragma once

#include "base/Types.h"

#include <vector>

class PoseRT;

// Pose names a2b map coordinates of frame a into frame b: depth and bgr are the two cameras of one capture,
// firstDepth and firstBgr those of the first capture, cube a fixed reference frame.

/// bgr2firstBgr[i] = depth2bgr * depth2firstDepth[i] * depth2bgr^-1.
void convert_depth2firstDepth_to_bgr2firstBgr(const std::vector<PoseRT>& depth2firstDepth, const PoseRT& depth2bgr,
                                              std::vector<PoseRT>& bgr2firstBgr);
/// depth2firstDepth[i] = depth2bgr^-1 * bgr2firstBgr[i] * depth2bgr.
void convert_bgr2firstBgr_to_depth2firstDepth(const std::vector<PoseRT>& bgr2firstBgr, const PoseRT& depth2bgr,
                                              std::vector<PoseRT>& depth2firstDepth);
/// Makes the poses relative to the first capture, then converts them as above.
void convert_depth2cube_to_bgr2firstBgr(const std::vector<PoseRT>& depth2cube, const PoseRT& depth2bgr,
                                        std::vector<PoseRT>& bgr2firstBgr);
/// depth2cube[i] = cube2firstDepth^-1 * depth2firstDepth[i].
void convert_bgr2firstBgr_to_depth2cube(const std::vector<PoseRT>& bgr2firstBgr, const PoseRT& depth2bgr,
                                        PoseRT cube2firstDepth, std::vector<PoseRT>& depth2cube);

float rad2deg(float x);
float deg2rad(float x);
/// The focal length in pixels for a field of view `fov` in degrees across `size` pixels: (size - 1) / (2 tan(fov/2)).
float fov2focal(float fov, int size);

/// Sets only the rotation of `pose`: the half turn that shows a mesh of a device held in `orientation` upright
/// (about (1, -1, 0) for portrait, (1, 1, 0) upside down, x otherwise; unknown values are logged).
void getMeshlabPose(const vendrill::DeviceOrientation& orientation, PoseRT& pose);
