/*
 * Measures skin and eye colours of a photo, in OpenCV's BGR order. Skin pixels are found by a
 * chroma lookup table, combined with a face mask when landmarks are given, and their mean is
 * refined towards a median. The eye colours come from sorting the pixels of small polygons between
 * the eye landmarks and averaging a slice of the sorted list. With no skin pixel the result is all
 * zeros, while too few eye pixels give NaN channels.
 */
#include "texture_tools/FaceColors.h"

#include "base/Check.h"
#include "faces/SkinMasks.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr size_t landmarkCount = 68;
constexpr int faceMaskGrowth = 8;
constexpr int minFaceSkinPixels = 100;
constexpr int medianIterations = 10;
constexpr double medianSkipDistance = 5.0;

/// (row Cr, column Cb) -> nonzero for skin.
cv::Mat skinLookupTable()
{
    // Points are (x, y), so the ellipse is centred on Cb 113 and Cr 155, in line with the (row,
    // column) order of the lookups.
    cv::Mat table = cv::Mat::zeros(256, 256, CV_8UC1);
    cv::ellipse(table, cv::Point(113, 155), cv::Size(23, 15), 43.0, 0.0, 360.0, cv::Scalar(255), cv::FILLED, cv::LINE_8,
                0);
    return table;
}

std::vector<cv::Point> roundPoints(const std::vector<cv::Point2f>& points)
{
    std::vector<cv::Point> rounded;
    rounded.reserve(points.size());
    for (const cv::Point2f& p : points)
        rounded.emplace_back(cvRound(p.x), cvRound(p.y));
    return rounded;
}

/// Weiszfeld's iteration from the mean towards the geometric median of the masked colours.
cv::Scalar refineToMedian(const cv::Mat& image, const cv::Mat& mask, cv::Scalar colour)
{
    // Each pixel counts with 1 / distance from the latest colour, so far outliers pull less than
    // they do in the mean. Skipping near pixels keeps the division away from zero and caps a
    // weight at 0.2.
    for (int iteration = 0; iteration < medianIterations; ++iteration) {
        double sumW = 0, sumB = 0, sumG = 0, sumR = 0;
        for (int y = 0; y < image.rows; ++y) {
            const cv::Vec3b* row = image.ptr<cv::Vec3b>(y);
            const uchar* maskRow = mask.ptr<uchar>(y);
            for (int x = 0; x < image.cols; ++x) {
                if (maskRow[x] == 0)
                    continue;
                const double db = row[x][0] - colour[0], dg = row[x][1] - colour[1], dr = row[x][2] - colour[2];
                const double d = std::sqrt(db * db + dg * dg + dr * dr);
                if (d < medianSkipDistance)
                    continue;
                const double w = 1.0 / d;
                sumW += w;
                sumB += w * row[x][0];
                sumG += w * row[x][1];
                sumR += w * row[x][2];
            }
        }
        // Keeps the current colour once the remaining pull is weak: pixels 100 away weigh 0.01, so
        // at least 100 of them are needed to go on.
        if (sumW < 1.0)
            break;
        colour = cv::Scalar(sumB / sumW, sumG / sumW, sumR / sumW, 0);
    }
    return colour;
}

struct KeyedPixel {
    int key;
    int index;
    cv::Vec3b colour;
};

/// The masked pixels sorted by key, then by pixel index.
std::vector<KeyedPixel> sortedPixels(const cv::Mat& image, const cv::Mat& mask, int blueFactor, int sign)
{
    std::vector<KeyedPixel> pixels;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            if (mask.at<uchar>(y, x) != 0) {
                const cv::Vec3b c = image.at<cv::Vec3b>(y, x);
                // With sign -1 the brightest pixel sorts first: blue factor 3 and the colour (200,
                // 190, 180) give -970.
                pixels.push_back({sign * (blueFactor * c[0] + c[1] + c[2]), y * image.cols + x, c});
            }
    // The index breaks ties, because std::sort may leave equal keys in any order and the averaged
    // slice could then vary.
    std::sort(pixels.begin(), pixels.end(), [](const KeyedPixel& a, const KeyedPixel& b) {
        return a.key != b.key ? a.key < b.key : a.index < b.index;
    });
    return pixels;
}

/// Mean colour of the entries [from, to), in single precision; NaN channels for an empty range.
cv::Scalar meanOf(const std::vector<KeyedPixel>& pixels, size_t from, size_t to)
{
    if (from >= to)
        return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                std::numeric_limits<double>::quiet_NaN(), 0};
    float b = 0, g = 0, r = 0;
    for (size_t i = from; i < to; ++i) {
        b += pixels[i].colour[0];
        g += pixels[i].colour[1];
        r += pixels[i].colour[2];
    }
    const float count = float(to - from);
    return {double(b / count), double(g / count), double(r / count), 0};
}

} // namespace

void computeSkinMask(const cv::Mat& image, cv::Mat& skinMask)
{
    // Built on the first call and shared by later ones. The converted channels are Y, Cr, Cb, so 1
    // and 2 index the table and brightness plays no part.
    static const cv::Mat table = skinLookupTable();
    CHECK_EQ(image.type(), CV_8UC3);
    cv::Mat ycrcb;
    cv::cvtColor(image, ycrcb, cv::COLOR_BGR2YCrCb);
    skinMask = cv::Mat::zeros(image.size(), CV_8UC1);
    for (int y = 0; y < image.rows; ++y) {
        const cv::Vec3b* row = ycrcb.ptr<cv::Vec3b>(y);
        uchar* out = skinMask.ptr<uchar>(y);
        for (int x = 0; x < image.cols; ++x)
            if (table.at<uchar>(row[x][1], row[x][2]) != 0)
                out[x] = 255;
    }
}

cv::Scalar computeSkinColor(const cv::Mat& image, const std::vector<cv::Point2f>* landmarks, cv::Mat& skinMask)
{
    computeSkinMask(image, skinMask);
    if (landmarks != nullptr) {
        // Too few landmarks for the inner face leave the face mask empty (with an error line): the colour is then
        // measured on the skin pixels of the whole photo.
        cv::Mat faceMask = cv::Mat::zeros(image.size(), CV_8UC1);
        vendrill::fillInternalFaceMask(faceMask, roundPoints(*landmarks), faceMaskGrowth);
        const cv::Mat inside = skinMask & faceMask;
        // With fewer than 100 skin pixels inside the face the mask widens to the union, so the
        // face is measured even where the lookup table rejects it.
        if (cv::countNonZero(inside) >= minFaceSkinPixels)
            skinMask = inside;
        else
            skinMask = skinMask | faceMask;
    }
    if (cv::countNonZero(skinMask) == 0)
        return {0, 0, 0, 0};
    cv::Scalar start = cv::mean(image, skinMask);
    start[3] = 0;
    return refineToMedian(image, skinMask, start);
}

void computeEyeColors(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Scalar* irisColor,
                      cv::Scalar* scleraColor)
{
    CHECK_EQ(image.type(), CV_8UC3);
    CHECK_GE(landmarks.size(), landmarkCount) << "the eye colours need the 68 face landmarks";
    const std::vector<cv::Point> points = roundPoints(landmarks);
    cv::Mat cornerMask = cv::Mat::zeros(image.size(), CV_8UC1);
    cv::Mat centreMask = cv::Mat::zeros(image.size(), CV_8UC1);
    // Landmarks b to b + 5 run around one eye. The triangles at its two corners go to one mask,
    // the quadrilateral between them to the other, and both eyes share the masks.
    for (const size_t b : {size_t(36), size_t(42)}) {
        const auto fill = [&](cv::Mat& mask, std::initializer_list<size_t> indices) {
            std::vector<cv::Point> polygon;
            for (size_t i : indices)
                polygon.push_back(points[b + i]);
            cv::fillConvexPoly(mask, polygon, cv::Scalar(255), cv::LINE_8, 0);
        };
        fill(cornerMask, {0, 1, 5});
        fill(centreMask, {1, 2, 4, 5});
        fill(cornerMask, {2, 3, 4});
    }
    if (scleraColor != nullptr) {
        // Averages the brightest twentieth, blue counting threefold: 400 pixels give the first 20.
        // Below 20 pixels the range is empty and the result NaN.
        const std::vector<KeyedPixel> pixels = sortedPixels(image, cornerMask, 3, -1);
        *scleraColor = meanOf(pixels, 0, pixels.size() >= 20 ? pixels.size() / 20 : 0);
    }
    if (irisColor != nullptr) {
        const std::vector<KeyedPixel> pixels = sortedPixels(image, centreMask, 1, 1);
        const float n = float(pixels.size());
        // The middle fifth by brightness leaves out the darkest and brightest pixels: 100 pixels
        // give entries 40 to 59. Two pixels round to 1 and 1, an empty range, hence NaN.
        const size_t lo = size_t(cvRound(0.4f * n)), hi = size_t(cvRound(0.6f * n));
        *irisColor = meanOf(pixels, lo, hi);
    }
}
