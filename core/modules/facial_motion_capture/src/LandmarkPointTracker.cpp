/*
 * Follows face landmarks between frames by aligning small image patches, in the manner of
 * Lucas-Kanade optical flow. reset_tracking stores a template frame, its gradients and a position
 * for each landmark, and track_pt matches that template to a new frame, forward and back, through
 * track_point. The template is kept while tracking succeeds and replaced when it fails.
 * Separately, extract_roi cuts out image regions that may overhang the border.
 */
#include "facial_motion_capture/LandmarkPointTracker.h"

#include <algorithm>
#include <cmath>

namespace vendrill {
namespace {

constexpr size_t kLandmarkCount = 68;
constexpr size_t kPatchSize = 15;
constexpr float kVarianceRatio = 0.4f;
constexpr int kSteps = 6;
constexpr size_t kMaxPatchElements = 64 * 64;

// Samples an n by n patch centred on p, weighting four neighbouring pixels for each value. It
// reads one row and column past the patch without checking bounds, so callers must keep p clear of
// the border.
template <typename Pixel>
void interpolatePatch(float* out, const cv::Mat& image, cv::Point2f p, size_t n)
{
    const int ix = static_cast<int>(p.x);
    const int iy = static_cast<int>(p.y);
    const float fx = p.x - static_cast<float>(ix);
    const float fy = p.y - static_cast<float>(iy);
    const int c = static_cast<int>(n / 2);
    const float w00 = (1 - fx) * (1 - fy), w01 = fx * (1 - fy), w10 = (1 - fx) * fy, w11 = fx * fy;
    for (size_t i = 0; i < n; ++i) {
        const int y = iy - c + static_cast<int>(i);
        const Pixel* row0 = image.ptr<Pixel>(y);
        const Pixel* row1 = image.ptr<Pixel>(y + 1);
        for (size_t j = 0; j < n; ++j) {
            const int x = ix - c + static_cast<int>(j);
            out[i * n + j] = w00 * static_cast<float>(row0[x]) + w01 * static_cast<float>(row0[x + 1]) +
                             w10 * static_cast<float>(row1[x]) + w11 * static_cast<float>(row1[x + 1]);
        }
    }
}

// A NaN coordinate fails these comparisons and so counts as outside.
bool insideMargin(cv::Point2f p, int margin, cv::Size size)
{
    return p.x >= static_cast<float>(margin) && p.x < static_cast<float>(size.width - margin) &&
           p.y >= static_cast<float>(margin) && p.y < static_cast<float>(size.height - margin);
}

} // namespace

void interpolate_area(float* out, cv::Mat& image, cv::Point2f& p, size_t n, bool isFloat)
{
    if (isFloat)
        interpolatePatch<float>(out, image, p, n);
    else
        interpolatePatch<uchar>(out, image, p, n);
}

void inv2x2(float* dst, const float* src)
{
    const float a = src[0], b = src[1], c = src[2], d = src[3];
    const float det = a * d - b * c;
    dst[0] = d / det;
    dst[1] = -c / det;
    dst[2] = -b / det;
    dst[3] = a / det;
}

float norm2w(const float* values, const float* weights, size_t count)
{
    float sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += weights[i] * values[i] * values[i];
    return std::sqrt(sum);
}

// Takes half the difference of the two neighbours, so 10 and 30 give 10, and sets the gradient
// across a border to zero. create keeps a buffer that already fits, so passing Mats whose pixels a
// track still shares overwrites that track's gradients.
void compute_grad(cv::Mat& image, cv::Mat& gradX, cv::Mat& gradY)
{
    CV_Assert(image.type() == CV_8UC1);
    gradX.create(image.size(), CV_32FC1);
    gradY.create(image.size(), CV_32FC1);
    const int rows = image.rows, cols = image.cols;
    for (int y = 0; y < rows; ++y) {
        const uchar* row = image.ptr<uchar>(y);
        const uchar* above = image.ptr<uchar>(std::max(y - 1, 0));
        const uchar* below = image.ptr<uchar>(std::min(y + 1, rows - 1));
        float* gx = gradX.ptr<float>(y);
        float* gy = gradY.ptr<float>(y);
        const bool edgeRow = y == 0 || y == rows - 1;
        for (int x = 0; x < cols; ++x) {
            gx[x] = x == 0 || x == cols - 1 ? 0.f : (static_cast<float>(row[x + 1]) - row[x - 1]) / 2;
            gy[x] = edgeRow ? 0.f : (static_cast<float>(below[x]) - above[x]) / 2;
        }
    }
}

float dist(cv::Point2f& a, cv::Point2f& b)
{
    const cv::Point2f d = a - b;
    return std::sqrt(d.x * d.x + d.y * d.y);
}

// Moves point2 until the patch around it in image2 matches the one around point1 in image1. point2
// is both first guess and result, and may already have moved when false is returned. The bounds
// come from image1 alone, so image2 and the gradients must have its size.
bool track_point(cv::Mat& image1, cv::Mat& image2, cv::Mat& gradX1, cv::Mat& gradY1, cv::Point2f& point1,
                 cv::Point2f& point2, size_t n, float varianceRatio)
{
    CV_Assert(n > 0 && n * n <= kMaxPatchElements);
    // For n = 15 the margin is 9: 7 pixels of half patch, one more for interpolation and one to
    // spare.
    const int margin = static_cast<int>(n / 2) + 2;
    const cv::Size size = image1.size();
    if (!insideMargin(point1, margin, size) || !insideMargin(point2, margin, size))
        return false;

    const size_t count = n * n;
    float templ[kMaxPatchElements], gx[kMaxPatchElements], gy[kMaxPatchElements], weights[kMaxPatchElements];
    float dx[kMaxPatchElements], dy[kMaxPatchElements], patch[kMaxPatchElements];
    interpolate_area(templ, image1, point1, n, false);
    interpolate_area(gx, gradX1, point1, n, true);
    interpolate_area(gy, gradY1, point1, n, true);

    const float c = static_cast<float>(n / 2);
    float weightSum = 0;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            const float di = static_cast<float>(i) - c, dj = static_cast<float>(j) - c;
            // With n = 15 and a ratio of 0.4, a corner pixel gets exp(-98 / 39.2), about 0.08 of
            // the centre's weight.
            weights[i * n + j] = std::exp(-(di * di + dj * dj) / (2 * varianceRatio * c * c));
            weightSum += weights[i * n + j];
        }
    float sxx = 0, sxy = 0, syy = 0;
    for (size_t k = 0; k < count; ++k) {
        weights[k] /= weightSum;
        sxx += weights[k] * gx[k] * gx[k];
        sxy += weights[k] * gx[k] * gy[k];
        syy += weights[k] * gy[k] * gy[k];
    }
    const float det = sxx * syy - sxy * sxy;
    for (size_t k = 0; k < count; ++k) {
        // The inverse of the 2x2 gradient matrix is applied here once, because the template does
        // not change. Each step below then needs only two sums over the pixel errors.
        dx[k] = weights[k] * (syy * gx[k] - sxy * gy[k]) / det;
        dy[k] = weights[k] * (sxx * gy[k] - sxy * gx[k]) / det;
    }

    for (int step = 0; step < kSteps; ++step) {
        interpolate_area(patch, image2, point2, n, false);
        float stepX = 0, stepY = 0;
        for (size_t k = 0; k < count; ++k) {
            const float error = templ[k] - patch[k];
            stepX += dx[k] * error;
            stepY += dy[k] * error;
        }
        point2 += cv::Point2f(stepX, stepY);
        // A flat patch gives non-finite steps, which fail here as well.
        if (!insideMargin(point2, margin, size))
            return false;
    }
    return true;
}

// Returns true when the point was followed and false when it was restarted at fallback. While
// tracking succeeds, the template stays that of the last restart, so small errors do not add up
// from frame to frame.
bool track_pt(lm_track_data* data, cv::Mat& image2, cv::Mat& gradX2, cv::Mat& gradY2, cv::Point2f* fallback)
{
    cv::Point2f forward = data->currentPoint;
    if (track_point(data->image, image2, data->gradX, data->gradY, data->keyPoint, forward, kPatchSize,
                    kVarianceRatio)) {
        // The backward guess undoes the forward motion, measured from the previous position.
        cv::Point2f backward = data->keyPoint + (data->currentPoint - forward);
        if (track_point(image2, data->image, gradX2, gradY2, forward, backward, kPatchSize, kVarianceRatio)) {
            data->currentPoint = forward;
            // The way back must end within one pixel of its origin. A round trip that is 1.5
            // pixels off is dropped, and currentPoint is then overwritten below.
            if (dist(data->keyPoint, backward) <= 1.f)
                return true;
        }
    }
    // Mat assignment shares pixels instead of copying them, so the caller must not write the next
    // frame into these buffers while a track refers to them.
    data->image = image2;
    data->gradX = gradX2;
    data->gradY = gradY2;
    data->keyPoint = data->currentPoint = *fallback;
    data->wasReset = false;
    return false;
}

// points must hold 68 entries.
void reset_tracking(std::vector<lm_track_data>& tracks, cv::Mat& image, cv::Mat& gradX, cv::Mat& gradY,
                    cv::Point2f* points)
{
    tracks.resize(kLandmarkCount);
    for (size_t i = 0; i < kLandmarkCount; ++i) {
        lm_track_data& track = tracks[i];
        track.image = image;
        track.gradX = gradX;
        track.gradY = gradY;
        track.wasReset = true;
        track.keyPoint = track.currentPoint = points[i];
    }
}

// Areas of rect outside the image come out as zeros. For a 100 by 100 image and a 50 by 50 rect at
// x = -10, y = 0, left is -10, the canvas is 110 wide, the image lands at x = 10 and the rect
// moves to x = 0.
cv::Mat extract_roi(cv::Mat& image, cv::Rect& rect)
{
    if (rect.width <= 0 || rect.height <= 0 || image.empty())
        return image(rect).clone();
    const int left = std::min(rect.x, 0), top = std::min(rect.y, 0);
    const int width = std::max(rect.x + rect.width, image.cols) - left;
    const int height = std::max(rect.y + rect.height, image.rows) - top;
    cv::Rect shifted = rect - cv::Point(left, top);
    if (width == image.cols && height == image.rows)
        return image(shifted).clone();
    cv::Mat canvas = cv::Mat::zeros(height, width, image.type());
    image.copyTo(canvas(cv::Rect(-left, -top, image.cols, image.rows)));
    return canvas(shifted).clone();
}

} // namespace vendrill
