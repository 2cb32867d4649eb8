/*
 * Shifts the colour temperature of an image pixel by pixel: it estimates each pixel's correlated
 * temperature, multiplies it by a factor and weights the channels with the colour of the new
 * temperature. The estimate looks for two neighbouring isotemperature lines that enclose the
 * pixel's chromaticity and interpolates between their reciprocal temperatures. The line table and
 * the reciprocal table are read with the same index, so they must keep the same order and length.
 * Four coefficients from the caller decide how weight and channel value combine.
 */
#include "utils/colorTemperature.h"

#include "base/Check.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace {

constexpr float defaultTemperature = 6500;
constexpr float blackLevel = 1e-20f;
constexpr float byteScale = 1.0f / 255;
/// Robertson's isotemperature lines (A. R. Robertson, J. Opt. Soc. Am. 58, 1528, 1968), as published: (u, v) on the
/// Planckian locus in CIE 1960 UCS and the slope t, one line for each reciprocal temperature, from infinite heat to
/// 1667 K. Entry 19 has u = 0.24792: the locus is smooth there, where the table's reprints give 0.24702.
constexpr std::array<IsotemperatureLine, isotemperatureLineCount> robertsonLines{{
    {0.18006f, 0.26352f, -0.24341f}, {0.18066f, 0.26589f, -0.25479f}, {0.18133f, 0.26846f, -0.26876f},
    {0.18208f, 0.27119f, -0.28539f}, {0.18293f, 0.27407f, -0.30470f}, {0.18388f, 0.27709f, -0.32675f},
    {0.18494f, 0.28021f, -0.35156f}, {0.18611f, 0.28342f, -0.37915f}, {0.18740f, 0.28668f, -0.40955f},
    {0.18880f, 0.28997f, -0.44278f}, {0.19032f, 0.29326f, -0.47888f}, {0.19462f, 0.30141f, -0.58204f},
    {0.19962f, 0.30921f, -0.70471f}, {0.20525f, 0.31647f, -0.84901f}, {0.21142f, 0.32312f, -1.0182f},
    {0.21807f, 0.32909f, -1.2168f},  {0.22511f, 0.33439f, -1.4512f},  {0.23247f, 0.33904f, -1.7298f},
    {0.24010f, 0.34308f, -2.0637f},  {0.24792f, 0.34655f, -2.4681f},  {0.25591f, 0.34951f, -2.9641f},
    {0.26400f, 0.35200f, -3.5814f},  {0.27218f, 0.35407f, -4.3633f},  {0.28039f, 0.35577f, -5.3762f},
    {0.28863f, 0.35714f, -6.7262f},  {0.29685f, 0.35823f, -8.5955f},  {0.30505f, 0.35907f, -11.324f},
    {0.31320f, 0.35968f, -15.628f},  {0.32129f, 0.36011f, -23.325f},  {0.32931f, 0.36038f, -40.770f},
    {0.33724f, 0.36051f, -116.45f},
}};

float clamp01(float value)
{
    return std::max(std::min(value, 1.0f), 0.0f);
}

} // namespace

const std::array<float, isotemperatureLineCount>& reciprocalTemperatures()
{
    static const std::array<float, isotemperatureLineCount> values = [] {
        std::array<float, isotemperatureLineCount> r{};
        // The smallest normal float stands in for zero, so the reciprocal stays finite for a
        // chromaticity that lies exactly on the first line.
        r[0] = std::numeric_limits<float>::min();
        for (int i = 1; i <= 10; ++i)
            r[i] = i * 10e-6f;
        // The spacing widens from 10e-6 to 25e-6 here: entry 11 is 125e-6 and entry 30 is 600e-6,
        // about 1667 K.
        for (int i = 11; i < isotemperatureLineCount; ++i)
            r[i] = (125 + 25 * (i - 11)) * 1e-6f;
        return r;
    }();
    return values;
}

const std::array<IsotemperatureLine, isotemperatureLineCount>& isotemperatureLines()
{
    return robertsonLines;
}

cv::Vec3f ColorTemperatureToRGB(float kelvin)
{
    // The curves work in hundreds of kelvin, 10 to 400 after the clamp. For 6500 K, t is 65, which
    // gives red 1, green about 0.997 and blue about 0.981, returned in BGR order.
    const float t = std::max(std::min(kelvin, 40000.0f), 1000.0f) / 100;
    const float red = t <= 66 ? 1 : clamp01(1.2929362f * std::pow(t - 60, -0.13320476f));
    const float green =
        clamp01(t <= 66 ? 0.39008158f * std::log(t) - 0.6318414f : 1.1298909f * std::pow(t - 60, -0.075514846f));
    // The logarithm is reached only for t between 19 and 66, so its argument stays well above
    // zero.
    const float blue = t >= 66 ? 1 : t <= 19 ? 0 : clamp01(0.5432068f * std::log(t - 10) - 1.1962541f);
    return {blue, green, red};
}

float XYZtoCorColorTemp(const cv::Vec3f& xyz)
{
    // Black has no chromaticity, and its denominator below would be zero.
    if (xyz[0] < blackLevel && xyz[1] < blackLevel && xyz[2] < blackLevel)
        return defaultTemperature;
    const float denominator = (xyz[0] + 15 * xyz[1]) + 3 * xyz[2];
    const float us = 4 * xyz[0] / denominator, vs = 6 * xyz[1] / denominator;
    const auto& lines = isotemperatureLines();
    const auto& r = reciprocalTemperatures();
    float dm = 0, di = 0;
    int i = 0;
    for (; i < isotemperatureLineCount; ++i) {
        // Signed offset of the chromaticity from line i, measured along v. A sign change between
        // two neighbours means that they enclose the point; the first line only supplies a value
        // for dm.
        di = (vs - lines[i].v) - lines[i].t * (us - lines[i].u);
        if (i > 0 && ((dm >= 0 && di < 0) || (dm < 0 && di >= 0)))
            break;
        dm = di;
    }
    // No pair of lines encloses the chromaticity, so there is nothing to interpolate.
    if (i == isotemperatureLineCount)
        return defaultTemperature;
    // Dividing by the length of (1, t) turns the offsets along v into perpendicular distances.
    // With dm = 0.003 and di = -0.001, p is 0.75; between 150e-6 and 175e-6 that gives 168.75e-6,
    // about 5926 K.
    di = di / std::sqrt(1 + lines[i].t * lines[i].t);
    dm = dm / std::sqrt(1 + lines[i - 1].t * lines[i - 1].t);
    const float p = dm / (dm - di);
    return 1 / (r[i - 1] + p * (r[i] - r[i - 1]));
}

void applyColorTemperatureCorrection(cv::Mat& image, const cv::Vec4f& coefficients, float factor)
{
    // The negated comparison also catches NaN, so such a factor leaves the image unchanged.
    if (!(factor > 0) || factor == 1)
        return;
    CHECK_EQ(image.type(), CV_8UC3);
    cv::Mat imageF, xyz;
    // The float copy holds the original colours, so writing to image below does not affect the
    // values still to be read.
    image.convertTo(imageF, CV_32F, byteScale);
    cv::cvtColor(imageF, xyz, cv::COLOR_BGR2XYZ);
    const float c0 = coefficients[0], c1 = coefficients[1], c2 = coefficients[2], c3 = coefficients[3];
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec3f w = ColorTemperatureToRGB(XYZtoCorColorTemp(xyz.at<cv::Vec3f>(y, x)) * factor);
            const cv::Vec3f& b = imageF.at<cv::Vec3f>(y, x);
            cv::Vec3b& pixel = image.at<cv::Vec3b>(y, x);
            for (int k = 0; k < 3; ++k) {
                // b[k] lies in 0..1, so the coefficients carry the byte scale: (255, 0, 0, 0)
                // gives back the original value. The outer factor b[k] keeps black at zero.
                const float value = ((c3 * b[k] + c2) * w[k] + (c1 * b[k] + c0)) * b[k];
                const float code = std::nearbyint(value);
                pixel[k] = static_cast<unsigned char>(code >= 256 ? 255 : code <= 0 ? 0 : code);
            }
        }
}
