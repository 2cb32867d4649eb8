/*
 * Two-dimensional image helpers: turning images, rectangles and points with the device
 * orientation, adjusting rectangles, extracting contours, sampling between pixels and resizing.
 * Orientation calls share orientingTurn, so the image and coordinate versions agree on one
 * mapping; the deorient functions apply the opposite turn. Both samplers feed a lambda to
 * interpolate, which walks a 4x4 neighbourhood, and then divide by the weight they gathered.
 * applySimilarityToImage splits a transform into a scale-free warp and a call to
 * resizeImagePyramidal. Several functions return a header on the input's pixels when there is
 * nothing to do.
 */
#include "utils/utils2d.h"

#include "base/Check.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

using vendrill::DeviceOrientation;

namespace {

enum class Turn { none, clockwise, counterClockwise, half, unknown };

Turn orientingTurn(DeviceOrientation orientation)
{
    switch (orientation) {
    case DeviceOrientation::portrait: return Turn::clockwise;
    case DeviceOrientation::portraitUpsideDown: return Turn::counterClockwise;
    case DeviceOrientation::landscapeRight: return Turn::half;
    case DeviceOrientation::landscapeLeft:
    case DeviceOrientation::faceUp:
    case DeviceOrientation::faceDown: return Turn::none;
    default: return Turn::unknown;
    }
}

// A half turn and no turn undo themselves. An unknown turn stays unknown, so the reverse direction
// logs its warning as well.
Turn inverse(Turn turn)
{
    return turn == Turn::clockwise ? Turn::counterClockwise : turn == Turn::counterClockwise ? Turn::clockwise : turn;
}

void applyTurn(const cv::Mat& src, Turn turn, cv::Mat& dst)
{
    switch (turn) {
    case Turn::clockwise: {
        cv::Mat flipped;
        // A top-to-bottom flip followed by a transpose is a clockwise quarter turn: pixel (x, y)
        // goes to (H - 1 - y, x). The temporary keeps this correct when dst and src are the same
        // matrix.
        cv::flip(src, flipped, 0);
        dst = flipped.t();
        return;
    }
    case Turn::counterClockwise: {
        cv::Mat flipped;
        // Mirroring left to right before the transpose turns the other way: (x, y) goes to (y, W -
        // 1 - x).
        cv::flip(src, flipped, 1);
        dst = flipped.t();
        return;
    }
    case Turn::half: cv::flip(src, dst, -1); return;
    case Turn::unknown: LOG(WARNING) << "Unknown device orientation"; [[fallthrough]];
    case Turn::none:
        if (&dst != &src)
            dst = src;
        return;
    }
}

void warnUnknownOrientationOnce()
{
    static std::atomic<bool> warned{false};
    // exchange returns the previous value, so exactly one caller logs, even with several threads.
    // Points tend to be converted in large numbers, and a warning for each would flood the log.
    if (!warned.exchange(true))
        LOG(WARNING) << "Unknown device orientation";
}

constexpr float cubicA = -0.75f;
constexpr int tapCount = 4;

/// The four cubic-convolution weights of a fraction.
void cubicWeights(float f, float w[tapCount])
{
    const float f1 = f + 1;
    const float g = 1 - f;
    // The taps lie at distances 1 + f, f, 1 - f and 2 - f. A fraction of 0 gives 0, 1, 0, 0, which
    // reproduces the pixel; 0.5 gives -0.09375, 0.59375, 0.59375, -0.09375. The last weight is the
    // remainder, so the sum stays 1 up to rounding.
    w[0] = ((cubicA * f1 - 5 * cubicA) * f1 + 8 * cubicA) * f1 - 4 * cubicA;
    w[1] = ((cubicA + 2) * f - (cubicA + 3)) * f * f + 1;
    w[2] = ((cubicA + 2) * g - (cubicA + 3)) * g * g + 1;
    w[3] = 1 - w[0] - w[1] - w[2];
}

/// The integer part and fraction of a coordinate: floor, then clamped into a range that keeps every tap index
/// representable (the taps are clamped to the image afterwards).
void splitCoordinate(float value, int size, int& index, float& fraction)
{
    // Clamping as double before the cast keeps huge or infinite coordinates from overflowing int.
    // NaN would pass through the clamp, so both samplers return early for it.
    const double floored = std::floor(static_cast<double>(value));
    const double limited = std::clamp(floored, -2.0, static_cast<double>(size) + 2);
    // Beyond the limits every tap lands on the border pixel, whatever the fraction.
    fraction = limited == floored ? static_cast<float>(value - floored) : 0.0f;
    // The index is the floor plus one, which interpolate undoes with its offset of -2. A value of
    // 3.25 gives index 4 and fraction 0.25, so the taps are 2, 3, 4 and 5.
    index = static_cast<int>(limited) + 1;
}

template <typename Sample>
void interpolate(const cv::Mat& image, const cv::Point2f& point, const cv::Mat* mask, Sample sample)
{
    if (mask) {
        CHECK(mask->type() == CV_8UC1 && mask->size() == image.size())
            << "the sampling mask must be 8-bit and of the image's size";
    }
    int ix, iy;
    float fx, fy;
    splitCoordinate(point.x, image.cols, ix, fx);
    splitCoordinate(point.y, image.rows, iy, fy);
    float wx[tapCount], wy[tapCount];
    cubicWeights(fx, wx);
    cubicWeights(fy, wy);
    for (int r = 0; r < tapCount; ++r) {
        // Taps outside the image repeat the border pixel. The image must not be empty, or the
        // clamp's upper bound would fall below its lower one.
        const int row = std::clamp(iy - 2 + r, 0, image.rows - 1);
        for (int c = 0; c < tapCount; ++c) {
            const int column = std::clamp(ix - 2 + c, 0, image.cols - 1);
            // Masked taps never reach the callback, so the weights delivered may not add up to 1;
            // the callers divide by their sum for that reason.
            if (mask && mask->at<unsigned char>(row, column) == 0)
                continue;
            sample(row, column, wy[r] * wx[c]);
        }
    }
}

} // namespace

void orientImage(const cv::Mat& src, const DeviceOrientation& orientation, cv::Mat& dst)
{
    applyTurn(src, orientingTurn(orientation), dst);
}

void deorientImage(const cv::Mat& src, const DeviceOrientation& orientation, cv::Mat& dst)
{
    applyTurn(src, inverse(orientingTurn(orientation)), dst);
}

// imageSize is the size before turning. Rectangles are bounded by edges rather than pixel centres,
// hence no -1 as in deorientPoint. In a 100x50 image, (10, 5, 20, 8) turned clockwise becomes (37,
// 10, 8, 20).
void orientRectangle(const cv::Rect& rect, const cv::Size& imageSize, const DeviceOrientation& orientation,
                     cv::Rect& out)
{
    const int W = imageSize.width, H = imageSize.height;
    // The copy lets out refer to the same object as rect.
    const cv::Rect r = rect;
    switch (orientingTurn(orientation)) {
    case Turn::clockwise: out = cv::Rect(H - r.y - r.height, r.x, r.height, r.width); return;
    case Turn::counterClockwise: out = cv::Rect(r.y, W - r.x - r.width, r.height, r.width); return;
    case Turn::half: out = cv::Rect(W - r.x - r.width, H - r.y - r.height, r.width, r.height); return;
    case Turn::unknown: LOG(WARNING) << "Unknown device orientation"; [[fallthrough]];
    case Turn::none: out = r; return;
    }
}

// Exact inverse of orientRectangle. imageSize is again the size of the image before it was
// oriented, not of the turned one. With 100x50 and a clockwise turn, (37, 10, 8, 20) returns to
// (10, 5, 20, 8).
void deorientRectangle(const cv::Rect& rect, const cv::Size& imageSize, const DeviceOrientation& orientation,
                       cv::Rect& out)
{
    const int W = imageSize.width, H = imageSize.height;
    const cv::Rect r = rect;
    switch (orientingTurn(orientation)) {
    case Turn::clockwise: out = cv::Rect(r.y, H - r.x - r.width, r.height, r.width); return;
    case Turn::counterClockwise: out = cv::Rect(W - r.y - r.height, r.x, r.height, r.width); return;
    case Turn::half: out = cv::Rect(W - r.x - r.width, H - r.y - r.height, r.width, r.height); return;
    case Turn::unknown: LOG(WARNING) << "Unknown device orientation"; [[fallthrough]];
    case Turn::none: out = r; return;
    }
}

// Works on pixel centres, so the last column is W - 1 and the last row H - 1. With H = 50 and a
// clockwise turn, the oriented point (44, 10) maps back to (10, 5). imageSize is the size before
// orientation.
void deorientPoint(cv::Point2f point, const cv::Size& imageSize, const DeviceOrientation& orientation, cv::Point2f& out)
{
    const float W = static_cast<float>(imageSize.width), H = static_cast<float>(imageSize.height);
    switch (orientingTurn(orientation)) {
    case Turn::clockwise: out = cv::Point2f(point.y, H - 1 - point.x); return;
    case Turn::counterClockwise: out = cv::Point2f(W - 1 - point.y, point.x); return;
    case Turn::half: out = cv::Point2f(W - 1 - point.x, H - 1 - point.y); return;
    case Turn::unknown: warnUnknownOrientationOnce(); [[fallthrough]];
    case Turn::none: out = point; return;
    }
}

void deorientPoint(cv::Point point, const cv::Size& imageSize, const DeviceOrientation& orientation, cv::Point& out)
{
    cv::Point2f result;
    deorientPoint(cv::Point2f(static_cast<float>(point.x), static_cast<float>(point.y)), imageSize, orientation,
                  result);
    out = cvRound(result);
}

cv::Point cvRound(const cv::Point2f& point)
{
    // nearbyint follows the current rounding mode, by default ties to even: 2.5 becomes 2 and 3.5
    // becomes 4.
    return {static_cast<int>(std::nearbyint(point.x)), static_cast<int>(std::nearbyint(point.y))};
}

// Grows the shorter side around the centre: (10, 10, 4, 8) becomes (8, 10, 8, 8). The result is
// not clipped, so it can reach past the image or have a negative origin.
cv::Rect rect2square(cv::Rect rect)
{
    const int side = std::max(rect.width, rect.height);
    const int x = static_cast<int>(rect.x - (side - rect.width) * 0.5);
    const int y = static_cast<int>(rect.y - (side - rect.height) * 0.5);
    return {x, y, side, side};
}

cv::Rect scaleRect(cv::Rect rect, float scale)
{
    // Half of the size change goes to each side, keeping the centre apart from truncation. Scaling
    // (10, 10, 20, 10) by 1.5 gives d = 0.25 and (5, 7, 30, 15), where y was 7.5 before the cast
    // cut it towards zero.
    const double d = (scale - 1) * 0.5;
    const int x = static_cast<int>(rect.x - rect.width * d);
    const int y = static_cast<int>(rect.y - rect.height * d);
    return {x, y, static_cast<int>(rect.width * scale), static_cast<int>(rect.height * scale)};
}

bool areRectsIntersected(const cv::Rect& a, const cv::Rect& b)
{
    // The strict comparisons mean that rectangles which only touch do not intersect: one spanning
    // x from 0 to 10 and one starting at x = 10 give false.
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

void cvtColor2Grayscale(const cv::Mat& src, cv::Mat& dst, bool copy)
{
    switch (src.channels()) {
    case 4: cv::cvtColor(src, dst, cv::COLOR_BGRA2GRAY); return;
    case 3: cv::cvtColor(src, dst, cv::COLOR_BGR2GRAY); return;
    // Without copy, a single-channel source is shared, so changes to dst also reach src.
    case 1: dst = copy ? src.clone() : src; return;
    default: LOG(FATAL) << "Unknown image format, number of channels: " << src.channels();
    }
}

void mask2contour(const cv::Mat& mask, std::vector<cv::Point2f>& contour)
{
    std::vector<std::vector<cv::Point>> contours;
    // The clone keeps the caller's mask unchanged whatever findContours does to its input.
    // RETR_LIST includes the borders of holes, and the loop below joins the contours into one list
    // without marking where each begins.
    cv::findContours(mask.clone(), contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
    contour.clear();
    for (const std::vector<cv::Point>& c : contours)
        for (const cv::Point& p : c)
            contour.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
}

void findOuterContours(cv::Mat& mask, std::vector<std::vector<cv::Point>>& contours, int method, cv::Point offset)
{
    std::vector<std::vector<cv::Point>> found;
    std::vector<cv::Vec4i> hierarchy;
    // RETR_CCOMP puts outer borders on the top level and holes beneath them. A component lying
    // inside another's hole is also top level, so it is found too, which RETR_EXTERNAL would not
    // do.
    cv::findContours(mask, found, hierarchy, cv::RETR_CCOMP, method, offset);
    contours.clear();
    // hierarchy[i][0] is the next contour on the same level, or -1 at the end. Following it from
    // contour 0 visits the outer borders and skips holes, which hang on child links. An empty
    // result starts at -1 because there is no hierarchy to read.
    for (int i = found.empty() ? -1 : 0; i >= 0; i = hierarchy[i][0])
        contours.push_back(found[i]);
}

// Samples 8-bit images of up to four channels. Results are not clamped to 0..255, and since some
// cubic weights are negative they can overshoot near strong edges. Channels the image lacks stay
// 0.
cv::Scalar getInterpolatedValue(const cv::Mat& image, const cv::Point2f& point, const cv::Mat* mask)
{
    const int channelsCount = image.channels();
    CHECK_EQ(image.type(), CV_MAKETYPE(CV_8U, channelsCount));
    CHECK(channelsCount <= 4) << "at most four channels can be sampled";
    CHECK(!image.empty());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (std::isnan(point.x) || std::isnan(point.y))
        return {nan, nan, nan, 0};
    double sums[4] = {0, 0, 0, 0};
    float weightSum = 0;
    interpolate(image, point, mask, [&](int row, int column, float weight) {
        const unsigned char* pixel = image.ptr<unsigned char>(row) + column * channelsCount;
        for (int k = 0; k < channelsCount; ++k)
            sums[k] += pixel[k] * weight;
        weightSum += weight;
    });
    // Restores a total weight of 1 after masked taps were skipped. If the mask excludes the whole
    // neighbourhood, the sum is 0 and the image's channels come out as NaN.
    const float inverse = 1 / weightSum;
    cv::Scalar result(0, 0, 0, 0);
    for (int k = 0; k < channelsCount; ++k)
        result[k] = sums[k] * inverse;
    return result;
}

float getInterpolatedFloatValue(const cv::Mat& image, const cv::Point2f& point, const cv::Mat* mask)
{
    CHECK_EQ(image.type(), CV_32FC1);
    CHECK(!image.empty());
    if (std::isnan(point.x) || std::isnan(point.y))
        return std::numeric_limits<float>::quiet_NaN();
    float sum = 0, weightSum = 0;
    interpolate(image, point, mask, [&](int row, int column, float weight) {
        sum += image.at<float>(row, column) * weight;
        weightSum += weight;
    });
    // The same renormalisation as in getInterpolatedValue; a neighbourhood that is masked out
    // entirely gives NaN here too.
    return (1 / weightSum) * sum;
}

namespace vendrill {

// The target is given either as a size with fx and fy zero, or as positive factors with a zero
// size. Mixing the two, or giving a single zero dimension, fails a CHECK.
cv::Mat resizeImagePyramidal(const cv::Mat& srcImage, cv::Size size, double fx, double fy, int interpolation)
{
    CHECK(srcImage.rows >= 1 && srcImage.cols >= 1);
    cv::Size finalSize = size;
    if (size.width != 0 && size.height != 0) {
        CHECK(std::abs(fx) < std::numeric_limits<double>::epsilon() &&
              std::abs(fy) < std::numeric_limits<double>::epsilon())
            << "fx and fy must be zero when dst size is positive.";
        CHECK(finalSize.width >= 1 && finalSize.height >= 1);
    } else {
        CHECK(finalSize.width == 0 && finalSize.height == 0);
        CHECK(fx > std::numeric_limits<double>::epsilon() && fy > std::numeric_limits<double>::epsilon())
            << "fx and fy must be positive when dst size is zero.";
        finalSize = cv::Size(static_cast<int>(std::nearbyint(srcImage.cols * fx)),
                             static_cast<int>(std::nearbyint(srcImage.rows * fy)));
    }
    if (finalSize.width > srcImage.cols || finalSize.height > srcImage.rows)
        LOG(WARNING) << "resizeImagePyramidal is used to scale up. But pyramidal way was tested to scale down only. "
                        "So cv::resize with given interpolation will be applied once.";
    cv::Mat result = srcImage;
    // Halving continues while both halves stay strictly larger than the target, so the last resize
    // never has to skip many pixels along both axes. From 1000x800 to 200x100 the steps are
    // 500x400 and 250x200; another halving would give a width of 125, below 200, so the final
    // resize starts from 250x200.
    while (result.rows * 0.5 > finalSize.height && result.cols * 0.5 > finalSize.width) {
        cv::Mat half;
        cv::resize(result, half, cv::Size(), 0.5, 0.5, interpolation);
        result = half;
    }
    // If no halving took place, this returns a header on the pixels of srcImage, not a copy.
    if (result.size() == finalSize)
        return result;
    cv::Mat resized;
    cv::resize(result, resized, finalSize, 0, 0, interpolation);
    return resized;
}

void resizeImagePyramidalIfNecessary(const cv::Mat& src, cv::Mat& dst, cv::Size size)
{
    if (src.cols != size.width || src.rows != size.height)
        dst = resizeImagePyramidal(src, size, 0, 0, cv::INTER_CUBIC);
    else
        dst = src;
}

cv::Mat applySimilarityToImage(const cv::Mat& srcImage, const cv::Mat& sRT, cv::Size dstSize, cv::Scalar border,
                               int interpolation)
{
    CHECK(!srcImage.empty());
    CHECK(sRT.rows == 2 && sRT.cols == 3);
    CHECK(sRT.type() == CV_64FC1);
    // A rotation with uniform scale has the form [a b; -b a]. The comparison is absolute and very
    // tight, so the matrix should be built from the same a and b rather than from separately
    // rounded values.
    CHECK(std::abs(sRT.at<double>(0, 0) - sRT.at<double>(1, 1)) < std::numeric_limits<double>::epsilon() &&
          std::abs(sRT.at<double>(0, 1) + sRT.at<double>(1, 0)) < std::numeric_limits<double>::epsilon())
        << "This is not similarity matrix.";
    const bool positiveSize = dstSize.width > 0 && dstSize.height > 0;
    if (!positiveSize)
        CHECK(dstSize.width <= 0 && dstSize.height <= 0);
    // For a = s*cos and b = s*sin, the root of a*a + b*b recovers the scale s whatever the angle.
    const double s =
        std::sqrt(sRT.at<double>(0, 1) * sRT.at<double>(0, 1) + sRT.at<double>(0, 0) * sRT.at<double>(0, 0));
    CHECK(s > 0) << "a similarity of scale 0 maps the whole image onto one point";
    // The warp runs at source scale on a canvas enlarged by 1 / s, leaving the size change to the
    // pyramidal resize, which averages better than a single strongly shrinking warp. For s = 0.5
    // and a 100x60 target the canvas is 200x120.
    const cv::Size warpSize = positiveSize ? cv::Size(static_cast<int>(std::nearbyint(dstSize.width * (1 / s))),
                                                      static_cast<int>(std::nearbyint(dstSize.height * (1 / s))))
                                           : srcImage.size();
    cv::Mat warped;
    // Dividing the whole matrix by s also divides the translation; the resize by s afterwards
    // brings it back to its intended length.
    cv::warpAffine(srcImage, warped, sRT * (1 / s), warpSize, interpolation, cv::BORDER_CONSTANT, border);
    const cv::Mat result = resizeImagePyramidal(warped, cv::Size(0, 0), s, s, interpolation);
    if (!positiveSize)
        return result;
    // Rounding the canvas and then the result can miss the requested size. With s = 3 and width
    // 100, the canvas is 33 wide and the result 99, so the last column keeps the border value;
    // width 101 gives 34 and 102, and the excess column is cut off.
    cv::Mat framed(dstSize, srcImage.type(), border);
    const cv::Rect block(0, 0, std::min(dstSize.width, result.cols), std::min(dstSize.height, result.rows));
    result(block).copyTo(framed(block));
    return framed;
}

} // namespace vendrill
