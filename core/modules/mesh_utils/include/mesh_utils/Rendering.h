#pragma once

#include <opencv2/core.hpp>

namespace vendrill {
class Mesh;
}
class PinholeCamera;
class PoseRT;

/// Ray-casts the mesh's triangles through the camera (no distortion, no extrinsics), `pose` taking mesh coordinates
/// into the camera's, which looks along +z. `rect` receives the part of the image the projected vertices cover,
/// clipped to the image (empty when the mesh lies off screen: then a warning, and no output is touched). Each
/// requested map has the rectangle's size: coverage (255 / 0), nearest face index (-1 for none), camera-space depth
/// (NaN for none) and the texture colour at the hit (black for none; needs an 8-bit three-channel texture and a uv
/// mapping). Both sides of a face are drawn; on equal depth the lower face index wins.
void renderMesh(const vendrill::Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose, cv::Rect& rect,
                cv::Mat* renderedMask, cv::Mat* renderedFaceIds, cv::Mat* renderedDepth, cv::Mat* renderedImage);
