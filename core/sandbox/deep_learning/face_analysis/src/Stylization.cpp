/*
 * Gives a face texture a drawn look by smoothing it and then darkening its fine dark lines.
 * stylizeTexture runs an edge-preserving guided filter over one region, with the region as its own
 * guide, and writes the result back. Without a caller's rectangle it then passes the built-in
 * regions to cartoonify, which therefore sees the smoothed pixels. Regions are laid out for a 2048
 * x 2048 texture and scaled to other sizes.
 */
#include "face_analysis/Stylization.h"

#include "base/Check.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>

namespace vendrill {
namespace {

// The wide blur has 4.5 times the sigma of the narrow one; comparing the two shows where a pixel
// is darker than its surroundings.
constexpr double wideSigma = 2.703479673724615;
constexpr double narrowSigma = 0.6007732608276922;
// Ratios from 0 up to 1 fall into bins 0.01 wide.
constexpr int ratioBins = 100;
constexpr double strengthShare = 0.1;
constexpr double ratioThreshold = 0.95;
constexpr int guidedRadius = 10;
constexpr double guidedEps = 400;
constexpr double guidedSubsample = 0.25;
constexpr float layoutScale = 1.0f / 2048; // 2^-11

// The order matters: stylizeTexture smooths the first region alone, while cartoonify takes them
// all.
const std::array<cv::Rect, 3> builtInRegions{cv::Rect(0, 0, 1536, 1536), cv::Rect(1635, 717, 210, 210),
                                             cv::Rect(1734, 312, 216, 204)};

// Normalised mean over a square window as float, at the input's size; radius 3 gives 7 x 7.
// Reflected borders keep windows at the edge full.
cv::Mat boxMean(const cv::Mat& image, int radius)
{
    cv::Mat mean;
    cv::boxFilter(image, mean, CV_32F, cv::Size(2 * radius + 1, 2 * radius + 1), cv::Point(-1, -1), true,
                  cv::BORDER_REFLECT);
    return mean;
}

/// Per pixel, the inverse of the guide's 3 x 3 covariance plus eps on its diagonal, as its six distinct entries.
std::array<cv::Mat, 6> inverseCovariances(const std::array<cv::Mat, 3>& guide, const std::array<cv::Mat, 3>& mean,
                                          int radius, double eps)
{
    // Entries in the order xx, xy, xz, yy, yz, zz.
    constexpr int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    std::array<cv::Mat, 6> covariance;
    for (int k = 0; k < 6; ++k) {
        const auto [i, j] = pairs[k];
        // Covariance as the mean of the product less the product of the means. On the diagonal eps
        // is added, so a flat patch, whose covariance is zero, still gives an invertible matrix.
        covariance[k] = boxMean(guide[i].mul(guide[j]), radius) - mean[i].mul(mean[j]);
        if (i == j)
            covariance[k] += eps;
    }
    std::array<cv::Mat, 6> inverse;
    for (cv::Mat& m : inverse)
        m.create(guide[0].size(), CV_32F);
    for (int y = 0; y < guide[0].rows; ++y)
        for (int x = 0; x < guide[0].cols; ++x) {
            const double a = covariance[0].at<float>(y, x), b = covariance[1].at<float>(y, x),
                         c = covariance[2].at<float>(y, x), d = covariance[3].at<float>(y, x),
                         e = covariance[4].at<float>(y, x), f = covariance[5].at<float>(y, x);
            // Cofactors of the symmetric matrix; its inverse is symmetric too, so six values
            // suffice. The determinant expands along the first row and reuses the first three.
            const double ia = d * f - e * e, ib = c * e - b * f, ic = b * e - c * d;
            const double id = a * f - c * c, ie = b * c - a * e, iff = a * d - b * b;
            const double determinant = a * ia + b * ib + c * ic;
            const double values[6] = {ia, ib, ic, id, ie, iff};
            for (int k = 0; k < 6; ++k)
                inverse[k].at<float>(y, x) = static_cast<float>(values[k] / determinant);
        }
    return inverse;
}

} // namespace

// Models each source channel, window by window, as a linear function of the guide's three colours
// plus an offset. The coefficients are solved on reduced images and applied to the full-size
// guide, which keeps its edges sharp. A larger eps smooths more: for a self-guided channel
// uncorrelated with the others, variance 400 and eps 400 give a slope of 0.5, while a flat patch
// gets slope 0 and becomes its mean.
void fastGuidedFilter(const cv::Mat& guide, const cv::Mat& src, cv::Mat& dst, int radius, double eps, int depth,
                      double subsample)
{
    CHECK_EQ(guide.type(), CV_8UC3) << "the guide is an 8-bit colour image";
    CHECK_EQ(src.depth(), CV_8U);
    CHECK(guide.size() == src.size()) << guide.size() << " against " << src.size();
    CHECK(subsample > 0 && subsample <= 1) << subsample;
    CHECK_GT(radius, 0);

    cv::Mat guideF, srcF, smallGuide, smallSrc;
    guide.convertTo(guideF, CV_32F);
    src.convertTo(srcF, CV_32F);
    // The window shrinks with the image: radius 10 at 0.25 is 2.5, which lround takes to 3. The
    // floor of 1 keeps a small radius from turning into no smoothing at all.
    const int smallRadius = subsample == 1 ? radius : std::max(1, static_cast<int>(std::lround(radius * subsample)));
    if (subsample == 1) {
        smallGuide = guideF;
        smallSrc = srcF;
    } else {
        cv::resize(guideF, smallGuide, cv::Size(), subsample, subsample, cv::INTER_NEAREST);
        cv::resize(srcF, smallSrc, cv::Size(), subsample, subsample, cv::INTER_NEAREST);
    }

    std::array<cv::Mat, 3> g, gMean;
    cv::split(smallGuide, g.data());
    for (int i = 0; i < 3; ++i)
        gMean[i] = boxMean(g[i], smallRadius);
    const std::array<cv::Mat, 6> inverse = inverseCovariances(g, gMean, smallRadius, eps);
    // Maps row and column of the symmetric inverse to its stored entry, so (1, 2) and (2, 1) both
    // read entry 4.
    constexpr int entry[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};

    std::vector<cv::Mat> sources, outputs;
    cv::split(smallSrc, sources);
    std::vector<cv::Mat> fullGuide;
    cv::split(guideF, fullGuide);
    for (const cv::Mat& p : sources) {
        const cv::Mat pMean = boxMean(p, smallRadius);
        std::array<cv::Mat, 3> covariance, a;
        for (int i = 0; i < 3; ++i)
            covariance[i] = boxMean(g[i].mul(p), smallRadius) - gMean[i].mul(pMean);
        // The offset starts as the source mean and loses each slope times its guide mean, so the
        // model meets the source at the window's average.
        cv::Mat b = pMean.clone();
        for (int i = 0; i < 3; ++i) {
            a[i] = cv::Mat::zeros(p.size(), CV_32F);
            for (int j = 0; j < 3; ++j)
                a[i] += inverse[entry[i][j]].mul(covariance[j]);
            b -= a[i].mul(gMean[i]);
        }
        // A pixel lies in many windows, each with its own model, so offsets and slopes are
        // averaged before use.
        cv::Mat q = boxMean(b, smallRadius);
        if (subsample != 1)
            cv::resize(q, q, src.size(), 0, 0, cv::INTER_LINEAR);
        for (int i = 0; i < 3; ++i) {
            cv::Mat aMean = boxMean(a[i], smallRadius);
            if (subsample != 1)
                cv::resize(aMean, aMean, src.size(), 0, 0, cv::INTER_LINEAR);
            q += aMean.mul(fullGuide[i]);
        }
        outputs.push_back(q);
    }
    cv::Mat merged;
    cv::merge(outputs, merged);
    // A negative depth keeps the source's; conversion to 8 bits rounds and clamps values that
    // overshoot.
    merged.convertTo(dst, depth < 0 ? src.depth() : depth);
}

// Darkens pixels whose narrow blur is clearly below their wide blur, changing lightness but not
// hue or saturation in HLS. Each rectangle must lie inside the image and sets its own strength;
// where rectangles overlap, the later one works on the earlier one's result.
void cartoonify(const std::vector<cv::Rect>& rects, cv::Mat& image)
{
    CHECK_EQ(image.type(), CV_8UC3);
    for (const cv::Rect& rect : rects) {
        const cv::Mat region = image(rect).clone();
        cv::Mat gray, hls, wide8, narrow8, wide, narrow;
        cv::cvtColor(region, gray, cv::COLOR_BGR2GRAY);
        cv::cvtColor(region, hls, cv::COLOR_BGR2HLS);
        cv::GaussianBlur(gray, wide8, cv::Size(0, 0), wideSigma, wideSigma);
        cv::GaussianBlur(gray, narrow8, cv::Size(0, 0), narrowSigma, narrowSigma);
        wide8.convertTo(wide, CV_32F);
        narrow8.convertTo(narrow, CV_32F);

        std::array<int64_t, ratioBins> histogram{};
        int64_t counted = 0;
        for (int y = 0; y < wide.rows; ++y)
            for (int x = 0; x < wide.cols; ++x) {
                const float w = wide.at<float>(y, x);
                // A black neighbourhood has no usable ratio, and dividing by it would fail.
                if (w <= 0)
                    continue;
                const float ratio = narrow.at<float>(y, x) / w;
                // Keeping ratios below 1 also keeps the bin index at 99 or less.
                if (ratio < 1) {
                    ++histogram[static_cast<int>(static_cast<double>(ratio) * ratioBins)];
                    ++counted;
                }
            }
        // The strength: one less the ratio below which a tenth of the darkened pixels lie.
        double strength = 1;
        if (counted > 0) {
            int64_t running = 0;
            for (int bin = 0; bin < ratioBins; ++bin) {
                running += histogram[bin];
                // With 1000 darkened pixels, the bin that takes the running count above 100
                // decides; if that is bin 80, the strength is 0.2. The last bin still leaves 0.01,
                // so the division by strength below is never by zero.
                if (static_cast<double>(running) > static_cast<double>(counted) * strengthShare) {
                    strength = 1 - bin / static_cast<double>(ratioBins);
                    break;
                }
            }
        }
        for (int y = 0; y < hls.rows; ++y)
            for (int x = 0; x < hls.cols; ++x) {
                const float w = wide.at<float>(y, x);
                if (w <= 0)
                    continue;
                const double ratio = static_cast<double>(narrow.at<float>(y, x) / w);
                if (ratio >= ratioThreshold)
                    continue;
                // Falls linearly from 1 at the threshold to 0 once the ratio is strength below it.
                // With strength 0.2, a ratio of 0.85 halves the lightness, and 0.75 or less turns
                // it black.
                const double factor = (strength - std::min(ratioThreshold - ratio, strength)) / strength;
                uchar& lightness = hls.at<cv::Vec3b>(y, x)[1];
                lightness = cv::saturate_cast<uchar>(std::nearbyint(lightness * factor));
            }
        cv::Mat back;
        cv::cvtColor(hls, back, cv::COLOR_HLS2BGR);
        back.copyTo(image(rect));
    }
}

std::vector<cv::Rect> textureRegions(cv::Size textureSize)
{
    std::vector<cv::Rect> regions(builtInRegions.begin(), builtInRegions.end());
    if (textureSize == cv::Size(2048, 2048))
        return regions;
    const float sx = static_cast<float>(textureSize.width) * layoutScale;
    const float sy = static_cast<float>(textureSize.height) * layoutScale;
    // Width and height scale separately, and halves round to even: at 1024 x 1024 the corner
    // (1635, 717) becomes 817.5 and 358.5, hence (818, 358).
    for (cv::Rect& r : regions)
        r = cv::Rect(static_cast<int>(std::nearbyint(static_cast<float>(r.x) * sx)),
                     static_cast<int>(std::nearbyint(static_cast<float>(r.y) * sy)),
                     static_cast<int>(std::nearbyint(static_cast<float>(r.width) * sx)),
                     static_cast<int>(std::nearbyint(static_cast<float>(r.height) * sy)));
    return regions;
}

void stylizeTexture(cv::Mat& texture, const cv::Rect* rect)
{
    CHECK_EQ(texture.type(), CV_8UC3);
    const std::vector<cv::Rect> roiList = rect ? std::vector<cv::Rect>{*rect} : textureRegions(texture.size());
    CHECK(!roiList.empty());
    // A view into the texture, not a copy, so copying the filtered pixels into it changes the
    // texture itself.
    cv::Mat roi = texture(roiList.front());
    int64 start = cv::getTickCount();
    cv::Mat filtered;
    fastGuidedFilter(roi, roi, filtered, guidedRadius, guidedEps, -1, guidedSubsample);
    LOG(INFO) << "filter time: " << static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency() << "s";
    filtered.copyTo(roi);
    start = cv::getTickCount();
    // A caller's rectangle gets the smoothing alone.
    if (!rect)
        cartoonify(roiList, texture);
    LOG(INFO) << "cartoonify time: " << static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency() << "s";
}

} // namespace vendrill
