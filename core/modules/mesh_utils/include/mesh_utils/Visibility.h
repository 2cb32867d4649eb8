#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace vendrill {
class Mesh;
}
class PinholeCamera;
class Pose;

/// Per face, 255 when the camera sees it well enough to take colour from it, else 0. The maps come from
/// `renderMesh` for the same mesh, camera and rectangle; `pose` brings mesh points into the camera's frame.
/// A face fails when less than `minVisibleRatio` of its drawn pixels show it (pixels of other faces count with
/// partial credit within `depthTolerance` of its own depth, pixels outside `regionMask` and `mask` with none), when
/// a corner projects within 4 pixels of the image border or lies nearer than 0.1, or when a corner's unit normal
/// has a camera-space z below `normalThreshold`. `visibleFaces2` uses `normalThreshold2` and never loses faces to
/// the depth-edge filter that `filterBorderFaces` adds.
void computeVisibility(const vendrill::Mesh& mesh, const PinholeCamera& camera, const Pose& pose,
                       const cv::Mat& renderedFaceIds, const cv::Mat& regionMask, const cv::Mat& renderedDepth,
                       cv::Rect rect, std::vector<uchar>& visibleFaces, std::vector<uchar>& visibleFaces2,
                       float normalThreshold, float normalThreshold2, float depthTolerance, float minVisibleRatio,
                       bool filterBorderFaces, float depthEdgeThreshold, int borderDilation, const cv::Mat& mask);
