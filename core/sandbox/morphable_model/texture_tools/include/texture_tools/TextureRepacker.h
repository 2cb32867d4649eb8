#pragma once
#include <opencv2/core.hpp>
#include <vector>

/// Moves rectangles of a texture atlas into a new atlas, and texture coordinates (texture pixels, per face corner)
/// with them. Pair i carries sourceRects[i] onto targetRects[i], stretched when the sizes differ (never rotated);
/// a later pair overwrites an earlier one where targets overlap. One filled repacker serves any number of images
/// and layouts that share the source layout, from any number of threads.
struct TextureRepacker {
    /// Replaces `texture` by the new atlas of `newTextureSize`, same type; uncovered pixels are zero. Throws,
    /// leaving `texture` as it was, when a rectangle lies outside its image or the pair lists differ in length.
    void repackTexture(cv::Mat& texture) const;
    /// Moves each corner by the first pair whose source holds it (x within [x, x + width - 1], y alike); every
    /// corner of a face with a corner in no source goes to `fallbackUv`.
    void repackUvMapping(std::vector<std::vector<cv::Point2d>>& uvMapping) const;

    std::vector<cv::Rect> sourceRects;
    std::vector<cv::Rect> targetRects;
    cv::Size newTextureSize;
    cv::Point2d fallbackUv; ///< in pixels of the new texture
};
