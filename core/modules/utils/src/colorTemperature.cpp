#include "utils/colorTemperature.h"

#include "base/Check.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace {

constexpr float defaultTemperature = 6500;
constexpr float blackLevel = 1e-20f;
constexpr float byteScale = 1.0f / 255;
constexpr double secondRadiationConstant = 1.4388e-2;      // m K
constexpr int firstWavelength = 380, lastWavelength = 780; // nm, in steps of 1
constexpr double lowestFittedReciprocal = 1 / 15000.0;     // 1/K

/// A Gaussian with different widths left and right of its centre.
double lobe(double wavelength, double centre, double left, double right)
{
    const double width = wavelength < centre ? left : right;
    const double x = (wavelength - centre) / width;
    return std::exp(-0.5 * x * x);
}

/// The CIE 1931 standard observer, by the multi-lobe fit of Wyman, Sloan and Shirley (2013).
cv::Vec3d colourMatching(double nm)
{
    const double x =
        1.056 * lobe(nm, 599.8, 37.9, 31.0) + 0.362 * lobe(nm, 442.0, 16.0, 26.7) - 0.065 * lobe(nm, 501.1, 20.4, 26.2);
    const double y = 0.821 * lobe(nm, 568.8, 46.9, 40.5) + 0.286 * lobe(nm, 530.9, 16.3, 31.1);
    const double z = 1.217 * lobe(nm, 437.0, 11.8, 36.0) + 0.681 * lobe(nm, 459.0, 26.0, 13.8);
    return {x, y, z};
}

/// The CIE 1960 (u, v) of a blackbody of reciprocal temperature r (1/K); r = 0 is the limit of infinite heat.
cv::Vec2d planckianUv(double r)
{
    cv::Vec3d xyz(0, 0, 0);
    for (int nm = firstWavelength; nm <= lastWavelength; ++nm) {
        const double metres = nm * 1e-9;
        const double x = secondRadiationConstant * r / metres;
        // Planck's law scaled by T: lambda^-4 x / (e^x - 1), finite at r = 0.
        const double radiance = std::pow(metres, -4) * (x > 0 ? x / std::expm1(x) : 1.0);
        xyz += radiance * colourMatching(nm);
    }
    const double denominator = xyz[0] + 15 * xyz[1] + 3 * xyz[2];
    return {4 * xyz[0] / denominator, 6 * xyz[1] / denominator};
}

/// Krystek's rational fit of the locus, within 1e-4 of the integrals from 1000 K to 15000 K; T = 1 / r.
cv::Vec2d fittedPlanckianUv(double r)
{
    const double T = 1 / r;
    const double u =
        (0.860117757 + 1.54118254e-4 * T + 1.28641212e-7 * T * T) / (1 + 8.42420235e-4 * T + 7.08145163e-7 * T * T);
    const double v =
        (0.317398726 + 4.22806245e-5 * T + 4.20481691e-8 * T * T) / (1 - 2.89741816e-5 * T + 1.61456053e-7 * T * T);
    return {u, v};
}

/// The lobe fit of the observer loses precision in the red, where cool bodies radiate most; there the rational
/// fit of the locus takes over.
cv::Vec2d locusUv(double r)
{
    return r >= lowestFittedReciprocal ? fittedPlanckianUv(r) : planckianUv(r);
}

std::array<IsotemperatureLine, isotemperatureLineCount> computeLines()
{
    std::array<IsotemperatureLine, isotemperatureLineCount> lines{};
    const std::array<float, isotemperatureLineCount>& r = reciprocalTemperatures();
    constexpr double step = 1e-7;
    for (int i = 0; i < isotemperatureLineCount; ++i) {
        const double ri = i == 0 ? 0.0 : r[i];
        const cv::Vec2d uv = locusUv(ri);
        const double before =
            ri >= lowestFittedReciprocal ? std::max(lowestFittedReciprocal, ri - step) : std::max(0.0, ri - step);
        const cv::Vec2d tangent = locusUv(before + 2 * step) - locusUv(before);
        // The isotemperature line is normal to the locus.
        lines[i] = {static_cast<float>(uv[0]), static_cast<float>(uv[1]), static_cast<float>(-tangent[0] / tangent[1])};
    }
    return lines;
}

float clamp01(float value)
{
    return std::max(std::min(value, 1.0f), 0.0f);
}

} // namespace

const std::array<float, isotemperatureLineCount>& reciprocalTemperatures()
{
    static const std::array<float, isotemperatureLineCount> values = [] {
        std::array<float, isotemperatureLineCount> r{};
        r[0] = std::numeric_limits<float>::min();
        for (int i = 1; i <= 10; ++i)
            r[i] = i * 10e-6f;
        for (int i = 11; i < isotemperatureLineCount; ++i)
            r[i] = (125 + 25 * (i - 11)) * 1e-6f;
        return r;
    }();
    return values;
}

const std::array<IsotemperatureLine, isotemperatureLineCount>& isotemperatureLines()
{
    static const std::array<IsotemperatureLine, isotemperatureLineCount> lines = computeLines();
    return lines;
}

cv::Vec3f ColorTemperatureToRGB(float kelvin)
{
    const float t = std::max(std::min(kelvin, 40000.0f), 1000.0f) / 100;
    const float red = t <= 66 ? 1 : clamp01(1.2929362f * std::pow(t - 60, -0.13320476f));
    const float green =
        clamp01(t <= 66 ? 0.39008158f * std::log(t) - 0.6318414f : 1.1298909f * std::pow(t - 60, -0.075514846f));
    const float blue = t >= 66 ? 1 : t <= 19 ? 0 : clamp01(0.5432068f * std::log(t - 10) - 1.1962541f);
    return {blue, green, red};
}

float XYZtoCorColorTemp(const cv::Vec3f& xyz)
{
    if (xyz[0] < blackLevel && xyz[1] < blackLevel && xyz[2] < blackLevel)
        return defaultTemperature;
    const float denominator = (xyz[0] + 15 * xyz[1]) + 3 * xyz[2];
    const float us = 4 * xyz[0] / denominator, vs = 6 * xyz[1] / denominator;
    const auto& lines = isotemperatureLines();
    const auto& r = reciprocalTemperatures();
    float dm = 0, di = 0;
    int i = 0;
    for (; i < isotemperatureLineCount; ++i) {
        di = (vs - lines[i].v) - lines[i].t * (us - lines[i].u);
        if (i > 0 && ((dm >= 0 && di < 0) || (dm < 0 && di >= 0)))
            break;
        dm = di;
    }
    if (i == isotemperatureLineCount)
        return defaultTemperature;
    di = di / std::sqrt(1 + lines[i].t * lines[i].t);
    dm = dm / std::sqrt(1 + lines[i - 1].t * lines[i - 1].t);
    const float p = dm / (dm - di);
    return 1 / (r[i - 1] + p * (r[i] - r[i - 1]));
}

void applyColorTemperatureCorrection(cv::Mat& image, const cv::Vec4f& coefficients, float factor)
{
    if (!(factor > 0) || factor == 1)
        return;
    CHECK_EQ(image.type(), CV_8UC3);
    cv::Mat imageF, xyz;
    image.convertTo(imageF, CV_32F, byteScale);
    cv::cvtColor(imageF, xyz, cv::COLOR_BGR2XYZ);
    const float c0 = coefficients[0], c1 = coefficients[1], c2 = coefficients[2], c3 = coefficients[3];
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) {
            const cv::Vec3f w = ColorTemperatureToRGB(XYZtoCorColorTemp(xyz.at<cv::Vec3f>(y, x)) * factor);
            const cv::Vec3f& b = imageF.at<cv::Vec3f>(y, x);
            cv::Vec3b& pixel = image.at<cv::Vec3b>(y, x);
            for (int k = 0; k < 3; ++k) {
                const float value = ((c3 * b[k] + c2) * w[k] + (c1 * b[k] + c0)) * b[k];
                const float code = std::nearbyint(value);
                pixel[k] = static_cast<unsigned char>(code >= 256 ? 255 : code <= 0 ? 0 : code);
            }
        }
}
