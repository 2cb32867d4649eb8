/*
 * Moves a texture atlas into a new layout in two steps that must use the same rectangles: one
 * copies the pixels of each source rectangle to the target rectangle of the same index, the other
 * moves texture coordinates by the same pairing. A face with a corner in no source rectangle
 * collapses onto fallbackUv.
 */
#include "texture_tools/TextureRepacker.h"

#include "base/Check.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <optional>

namespace {

/// The corner's offset in the rectangle, or nothing when the rectangle does not hold it.
std::optional<cv::Point2d> offsetInside(const cv::Point2d& corner, const cv::Rect& rect)
{
    const double dx = corner.x - rect.x, dy = corner.y - rect.y;
    const float fx = float(dx), fy = float(dy);
    // The negated test also rejects NaN. The bound is the last texel index: a rectangle at x = 10
    // of width 4 takes 10 to 13 and rejects 13.5.
    if (!(fx >= 0.f && fx <= float(rect.width) - 1.f && fy >= 0.f && fy <= float(rect.height) - 1.f))
        return std::nullopt;
    return cv::Point2d(dx, dy);
}

} // namespace

void TextureRepacker::repackTexture(cv::Mat& texture) const
{
    CHECK_GE(sourceRects.size(), targetRects.size()) << "each target rectangle needs its source";
    cv::Mat result = cv::Mat::zeros(newTextureSize, texture.type());
    for (size_t i = 0; i < targetRects.size(); ++i) {
        const cv::Mat source = texture(sourceRects[i]);
        // A view into result whose size and type already match, so the copy or resize writes in
        // place.
        cv::Mat target = result(targetRects[i]);
        if (sourceRects[i].size() == targetRects[i].size())
            source.copyTo(target);
        else
            cv::resize(source, target, targetRects[i].size(), 0, 0, cv::INTER_CUBIC);
    }
    texture = result;
}

void TextureRepacker::repackUvMapping(std::vector<std::vector<cv::Point2d>>& uvMapping) const
{
    CHECK_GE(sourceRects.size(), targetRects.size()) << "each target rectangle needs its source";
    for (std::vector<cv::Point2d>& corners : uvMapping)
        for (cv::Point2d& corner : corners) {
            bool moved = false;
            // The first match wins, and stopping there keeps a moved corner from being moved again
            // by a later rectangle.
            for (size_t k = 0; k < targetRects.size() && !moved; ++k)
                if (const auto offset = offsetInside(corner, sourceRects[k])) {
                    const cv::Rect& from = sourceRects[k];
                    const cv::Rect& to = targetRects[k];
                    // Multiplying first keeps the arithmetic in double: offset 3 from width 4 to
                    // width 2 gives 1.5.
                    corner = {offset->x * to.width / from.width + to.x, offset->y * to.height / from.height + to.y};
                    moved = true;
                }
            if (!moved) {
                // Overwrites corners already moved too, so the face never stretches between
                // rectangles.
                for (cv::Point2d& each : corners)
                    each = fallbackUv;
                break;
            }
        }
}
