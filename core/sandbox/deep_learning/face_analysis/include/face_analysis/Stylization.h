#pragma once

// Cartoon filters for pictures and avatar textures, 8-bit blue, green, red.

#include <opencv2/core.hpp>

#include <vector>

namespace vendrill {

/// The colour-guided filter of `src` (8-bit, 1 to 4 channels, filtered channel by channel) steered by the 8-bit
/// three-channel `guide` of the same size: each output pixel is a local linear function of the guide over windows of
/// (2 radius + 1) pixels, with `eps` (in squared 8-bit levels) keeping flat regions flat. The coefficients are found
/// on copies shrunk by `subsample` (0 < subsample <= 1; 1 filters at full size) and enlarged back. `dst` has the
/// source's depth when `depth` is -1, else `depth`.
void fastGuidedFilter(const cv::Mat& guide, const cv::Mat& src, cv::Mat& dst, int radius, double eps, int depth,
                      double subsample);

/// Darkens the lightness of each rectangle of `image` in place wherever a narrow blur of its grey image is darker
/// than a wide one, with a strength adapted to the rectangle. The rectangles must lie inside the image.
void cartoonify(const std::vector<cv::Rect>& rects, cv::Mat& image);

/// A painted look for a texture: edge-preserving smoothing of `rect`, or of the texture's built-in face, eye and mouth
/// regions (scaled from a 2048 x 2048 layout) followed by `cartoonify` of them when `rect` is null.
void stylizeTexture(cv::Mat& texture, const cv::Rect* rect);

/// The built-in regions of a texture of this size.
std::vector<cv::Rect> textureRegions(cv::Size textureSize);

} // namespace vendrill
