#pragma once

// Colour temperatures are in kelvin; white-point weights are (blue, green, red) from 0 to 1; XYZ values are those
// of the computer-vision library's BGR-to-XYZ conversion of an image scaled to 0 to 1.

#include <opencv2/core.hpp>

#include <array>

/// The white-point weights of a temperature (clamped to 1000 K .. 40000 K) by a blackbody curve fit.
cv::Vec3f ColorTemperatureToRGB(float kelvin);
/// The correlated colour temperature by Robertson's isotemperature lines; 6500 for black and for colours beyond
/// the table's ends.
float XYZtoCorColorTemp(const cv::Vec3f& xyz);
/// Rewrites every pixel of an 8-bit BGR image: channel k of value b (0 to 1) becomes
/// ((c3 b + c2) w[k] + (c1 b + c0)) b, with w the weights of the pixel's own temperature times `factor`. A factor
/// that is not positive, is 1 or is NaN changes nothing.
void applyColorTemperatureCorrection(cv::Mat& image, const cv::Vec4f& coefficients, float factor);

/// One isotemperature line: its point (u, v) on the Planckian locus in CIE 1960 UCS and its slope t.
struct IsotemperatureLine {
    float u, v, t;
};
inline constexpr int isotemperatureLineCount = 31;
/// The reciprocal temperatures (1/K) of the lines, rising; the first stands for zero.
const std::array<float, isotemperatureLineCount>& reciprocalTemperatures();
/// The lines of Robertson's published table.
const std::array<IsotemperatureLine, isotemperatureLineCount>& isotemperatureLines();
