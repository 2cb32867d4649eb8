/*
 * Turns sparse landmark contours into smooth closed curves and paints lip and eye regions from
 * them into masks. Both interpolateContour overloads resample one coordinate at a time through the
 * same periodic spline and write the denser curve back in place. The mask functions smooth fixed
 * index ranges of the 68 landmarks and hand the curves to fillContour. Painting order decides the
 * result, since later polygons overwrite earlier ones.
 */
#include "texture_tools/Contours.h"

#include "base/Check.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <numbers>

namespace {

constexpr size_t landmarkCount = 68;
constexpr int splineOrder = 5;
constexpr int splineFactor = 10;
constexpr float eyeRingScale = 2.f;

/// Resamples one coordinate of a closed contour: `values` has N entries and becomes n * N.
std::vector<float> interpolatePeriodic(const std::vector<float>& values, int r, int n)
{
    const int count = int(values.size());
    const int total = n * count;
    const double pi = std::numbers::pi;

    // The prefilter: the spline's response at each frequency, so that the curve passes through the points.
    std::vector<float> prefilter(values.size(), 1.f);
    // Frequency 0 keeps its 1, because both sines vanish there and the negative power would divide
    // by zero. Elsewhere the inner sum adds up the n frequencies that look alike when only one
    // sample in n is read.
    for (int i = 1; i < count; ++i) {
        float sum = 0.f;
        for (int j = 0; j < n; ++j)
            sum += float(std::pow(2.0 * n * std::sin(pi * (i + j * count) / (double(n) * count)), -2.0 * r));
        prefilter[size_t(i)] = float(std::pow(2.0 * std::sin(pi * i / count), 2.0 * r)) * sum;
    }
    // A plain Fourier transform: cosines takes the real part, sines the imaginary one, hence the
    // minus sign.
    std::vector<float> cosines(values.size()), sines(values.size());
    for (int j = 0; j < count; ++j) {
        float a = 0.f, b = 0.f;
        for (int k = 0; k < count; ++k) {
            const double angle = 2.0 * pi * j * k / count;
            a += float(values[size_t(k)] * std::cos(angle));
            b += float(values[size_t(k)] * std::sin(-angle));
        }
        cosines[size_t(j)] = a;
        sines[size_t(j)] = b;
    }
    std::vector<float> coefficients(values.size());
    // The inverse transform, divided by the prefilter on the way. The imaginary part cancels for
    // real input, so only the real part is summed.
    for (int m = 0; m < count; ++m) {
        float sum = 0.f;
        for (int l = 0; l < count; ++l) {
            const double angle = 2.0 * pi * l * m / count;
            sum += float((cosines[size_t(l)] * std::cos(angle) - sines[size_t(l)] * std::sin(angle)) /
                         prefilter[size_t(l)]);
        }
        coefficients[size_t(m)] = sum / float(count);
    }
    // The hat of half-width n around index 0, read circularly.
    std::vector<float> hat(size_t(total), 0.f);
    // For n = 10 the values are 1, 0.9 down to 0.1, and 0.1 up to 0.9 at the array's end. They add
    // up to n, hence the division in the smoothing passes.
    for (int t = 0; t < total; ++t) {
        if (t < n)
            hat[size_t(t)] = float(n - t) / float(n);
        else if (t > total - n)
            hat[size_t(t)] = float(t - (total - n)) / float(n);
    }
    // The remainder of a negative number is negative in C++, so total is added: with total 120,
    // -10 becomes 110.
    const auto wrap = [total](int index) { return ((index % total) + total) % total; };
    std::vector<float> samples(size_t(total), 0.f);
    for (int t = 0; t < total; ++t) {
        float sum = 0.f;
        for (int s = 0; s < count; ++s)
            sum += hat[size_t(wrap(t - s * n))] * coefficients[size_t(s)];
        samples[size_t(t)] = sum;
    }
    std::vector<float> next(samples.size());
    // The number of passes has to match the exponent in the prefilter; then sample s * n equals
    // values[s] up to rounding.
    for (int stage = 1; stage < r; ++stage) {
        for (int t = 0; t < total; ++t) {
            float sum = 0.f;
            for (int s = 0; s < total; ++s)
                sum += hat[size_t(s)] * samples[size_t(wrap(t - s))];
            next[size_t(t)] = sum / float(n);
        }
        samples.swap(next);
    }
    return samples;
}

// The hat reaches n samples to either side, so the ring needs at least two points to hold it.
void checkContourArguments(size_t count, int r, int n)
{
    CHECK(count > 1);
    CHECK(r > 0);
    CHECK(n > 1);
}

std::vector<cv::Point2f> landmarkRange(const std::vector<cv::Point2f>& landmarks, size_t first, size_t last)
{
    CHECK_GE(landmarks.size(), landmarkCount) << "the masks need the 68 face landmarks";
    return {landmarks.begin() + long(first), landmarks.begin() + long(last) + 1};
}

} // namespace

// Input point i ends up at index i * n: 12 points with n = 10 become 120, without a repeated
// closing point.
void interpolateContour(std::vector<cv::Point2f>& points, int r, int n)
{
    checkContourArguments(points.size(), r, n);
    std::vector<float> xs, ys;
    for (const cv::Point2f& p : points) {
        xs.push_back(p.x);
        ys.push_back(p.y);
    }
    xs = interpolatePeriodic(xs, r, n);
    ys = interpolatePeriodic(ys, r, n);
    points.resize(xs.size());
    for (size_t i = 0; i < xs.size(); ++i)
        points[i] = {xs[i], ys[i]};
}

void interpolateContour(std::vector<cv::Point3f>& points, int r, int n)
{
    checkContourArguments(points.size(), r, n);
    std::vector<float> xs, ys, zs;
    for (const cv::Point3f& p : points) {
        xs.push_back(p.x);
        ys.push_back(p.y);
        zs.push_back(p.z);
    }
    xs = interpolatePeriodic(xs, r, n);
    ys = interpolatePeriodic(ys, r, n);
    zs = interpolatePeriodic(zs, r, n);
    points.resize(xs.size());
    for (size_t i = 0; i < xs.size(); ++i)
        points[i] = {xs[i], ys[i], zs[i]};
}

void fillContour(const std::vector<cv::Point2f>& contour, const cv::Scalar& colour, cv::Mat& mask)
{
    std::vector<std::vector<cv::Point>> polygon(1);
    for (const cv::Point2f& p : contour)
        polygon[0].emplace_back(cvRound(p.x), cvRound(p.y));
    cv::fillPoly(mask, polygon, colour, cv::LINE_8, 0);
}

// Scales about the centre of the bounding box, to about a pixel. With a box at x = 100 of width 40
// and a scaled width of 80 the shift is 80, so the centre stays at 120. scaled must not be the
// same vector as contour, since assign wipes it first.
void scaleContour(const std::vector<cv::Point2f>& contour, std::vector<cv::Point2f>& scaled, float scale)
{
    const cv::Rect before = cv::boundingRect(contour);
    scaled.assign(contour.size(), {});
    for (size_t i = 0; i < contour.size(); ++i)
        scaled[i] = (contour[i] - cv::Point2f(float(before.x), float(before.y))) * scale;
    const cv::Rect after = cv::boundingRect(scaled);
    const cv::Point2f shift(float(before.x + (before.width - after.width) / 2),
                            float(before.y + (before.height - after.height) / 2));
    for (cv::Point2f& p : scaled)
        p += shift;
}

void contourOffset(const std::vector<cv::Point2f>& contour, std::vector<cv::Point2f>& moved, const cv::Point2f& offset)
{
    moved.assign(contour.size(), {});
    for (size_t i = 0; i < contour.size(); ++i)
        moved[i] = contour[i] + offset;
}

// The inner curve comes second, so that 255 stays on the lips alone and the mouth opening holds
// 127.
void fillLipsMask(cv::Mat& mask, const std::vector<cv::Point2f>& landmarks)
{
    std::vector<cv::Point2f> outer = landmarkRange(landmarks, 48, 59);
    std::vector<cv::Point2f> inner = landmarkRange(landmarks, 60, 67);
    interpolateContour(outer, splineOrder, splineFactor);
    interpolateContour(inner, splineOrder, splineFactor);
    fillContour(outer, cv::Scalar(255), mask);
    fillContour(inner, cv::Scalar(127), mask);
}

void fillEyesMask(cv::Mat& mask, const std::vector<cv::Point2f>& landmarks)
{
    std::vector<cv::Point2f> eyes[2] = {landmarkRange(landmarks, 36, 41), landmarkRange(landmarks, 42, 47)};
    std::vector<cv::Point2f> rings[2];
    for (int e = 0; e < 2; ++e) {
        interpolateContour(eyes[e], splineOrder, splineFactor);
        scaleContour(eyes[e], rings[e], eyeRingScale);
    }
    // Both rings go in before either eye is cleared: an enlarged ring may reach the other eye and
    // would otherwise paint over its hole.
    for (const auto& ring : rings)
        fillContour(ring, cv::Scalar(255), mask);
    for (const auto& eye : eyes)
        fillContour(eye, cv::Scalar(0), mask);
}
