#pragma once
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace vendrill {
class Mesh;
}

/// Re-bakes the avatar textures (`inputTextures`, in the layout of `sourceMesh`) into the layout of the client
/// template `templateFolder`/template_transfer_texture.ply, which shares the avatar's vertices. `outputTextures`
/// come with their final size (all that of output 0), type and prefill; where the tilted template lies low the
/// transferred colour fades into the prefill, and a 10-texel band around the filled area is inpainted.
void transferTextureForTolvik(const vendrill::Mesh& sourceMesh, const std::vector<cv::Mat>& inputTextures,
                              std::vector<cv::Mat>& outputTextures, const std::string& templateFolder);
