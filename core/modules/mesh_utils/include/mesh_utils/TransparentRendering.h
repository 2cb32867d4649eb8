#pragma once

#include <opencv2/core.hpp>

namespace vendrill {
class Mesh;
}
class PinholeCamera;
class PoseRT;

struct ShadingParam {
    /// 0 none, 1 flat (the face's plane normal), 2 smooth (vertex normals interpolated over the face).
    int shadingMode;
};

/// Renders a mesh with a BGRA texture by compositing, front to back, every face a pixel ray crosses. The image
/// holds the colours premultiplied by their weights and the accumulated opacity; the mask is 255 where some face
/// was hit. Shading scales each layer by sqrt(|cos|) of the angle between its normal and the ray. A texture without
/// alpha falls back to `renderMesh` (mask and three-channel colour). A mesh off screen gives an empty rectangle
/// and leaves the outputs as they were.
void renderMeshWithTransparency(const vendrill::Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose,
                                cv::Rect& rect, cv::Mat& renderedMask, cv::Mat& renderedImage, ShadingParam shading);
