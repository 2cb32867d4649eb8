#pragma once
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace vendrill {
class Mesh;
}

/// Bakes the source mesh's texture, and every additional texture both meshes carry under one name and type, into
/// the target's texture layout, in place. Both meshes lie over the same surface; texture coordinates are texture
/// pixels. `inputMask` (CV_8UC1, the target texture's size) decides per texel:
///   0     cleared, then filled at full resolution from the transferred texels;
///   85    kept as it is;
///   170   main texture transferred (additional textures keep theirs), gaps filled on a coarse grid;
///   171+  all textures transferred, gaps filled on a coarse grid;
///   other all textures transferred, gaps stay black.
/// `outputMask` becomes 255 where a colour was transferred. `rect`, when given, is a band of the source texture
/// whose left and right edges meet. Throws before writing anything when the mask, the target texture or its
/// layout, or a matched additional texture's size does not fit.
void transferTexture(const vendrill::Mesh& sourceMesh, const cv::Mat& inputMask, vendrill::Mesh& targetMesh,
                     cv::Mat& outputMask, const cv::Rect* rect);

/// The same between model files. A missing mask file means "transfer everywhere"; the mask is written only when
/// `outputMaskPath` is not empty. Throws when a file cannot be read or written.
void transferTexture(const std::string& sourceMeshPath, const std::string& inputMaskPath,
                     const std::string& targetMeshPath, const std::string& outputTexturePath,
                     const std::string& outputMaskPath);

/// Re-bakes a texture from one layout of a set of faces into another layout of the same faces, in place.
/// `transformedTexture` has its final size and the type of `initialTexture`. Texels reached by no face are
/// inpainted. Texels are sampled at the carried point itself, without a half-texel shift.
void transferTexture(const std::vector<std::vector<cv::Point2d>>& initialUvMapping, const cv::Mat& initialTexture,
                     std::vector<std::vector<cv::Point2d>> transformedUvMapping, cv::Mat& transformedTexture);
