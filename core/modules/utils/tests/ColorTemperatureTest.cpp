/*
 * Checks the path from a colour to its temperature, from a temperature to channel weights, and the
 * in-place image correction built on such weights. A helper turns 8-bit BGR colours into the XYZ
 * values that the estimator takes. Expected numbers are fixed in the tests, except in the
 * correction test, which asks ColorTemperatureToRGB for the weights.
 */
#include "utils/colorTemperature.h"

#include "base/Check.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

// Scales to 0..1 first, the range OpenCV expects for float images. COLOR_BGR2XYZ is a plain matrix
// product without gamma decoding, so white gives about (0.950, 1, 1.089).
cv::Vec3f xyzOf(const cv::Vec3b& bgr)
{
    cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2])), floats, xyz;
    pixel.convertTo(floats, CV_32F, 1.0 / 255);
    cv::cvtColor(floats, xyz, cv::COLOR_BGR2XYZ);
    return xyz.at<cv::Vec3f>(0, 0);
}

TEST(ColorTemperature, PlacesColoursOnRobertsonsPublishedLines)
{
    const auto& lines = isotemperatureLines();
    EXPECT_EQ(lines[0].u, 0.18006f);
    EXPECT_EQ(lines[0].t, -0.24341f);
    EXPECT_EQ(lines[30].v, 0.36051f);
    EXPECT_EQ(lines[30].t, -116.45f);
    for (int i = 1; i < isotemperatureLineCount; ++i) {
        EXPECT_LT(reciprocalTemperatures()[i - 1], reciprocalTemperatures()[i]);
        EXPECT_LT(lines[i - 1].u, lines[i].u);
    }
    // The table holds reciprocal kelvins: 100e-6 stands for 10000 K and 125e-6 for 8000 K, so
    // temperature falls as the index grows.
    EXPECT_FLOAT_EQ(reciprocalTemperatures()[10], 100e-6f);
    EXPECT_FLOAT_EQ(reciprocalTemperatures()[11], 125e-6f);
    // The library's white (D65) and a skin colour, worked out by hand on the published lines.
    EXPECT_NEAR(XYZtoCorColorTemp(xyzOf({255, 255, 255})), 6501.8, 0.2);
    EXPECT_NEAR(XYZtoCorColorTemp(xyzOf({140, 170, 220})), 5001.4, 0.5);
}

TEST(ColorTemperature, WeightsAndTemperatures)
{
    // The weights come in blue, green, red order like the pixels: a very low temperature removes
    // blue, index 0, and a very high one dims red, index 2.
    const cv::Vec3f daylight = ColorTemperatureToRGB(6500);
    EXPECT_NEAR(daylight[0], 0.9806, 1e-3);
    EXPECT_NEAR(daylight[1], 0.9965, 1e-3);
    EXPECT_EQ(daylight[2], 1);
    const cv::Vec3f hot = ColorTemperatureToRGB(1e6f);
    EXPECT_NEAR(hot[1], 0.7276, 1e-3);
    EXPECT_NEAR(hot[2], 0.5948, 1e-3);
    const cv::Vec3f cold = ColorTemperatureToRGB(10);
    EXPECT_EQ(cold[0], 0);
    EXPECT_NEAR(cold[1], 0.2664, 1e-3);

    // 6500 is also the fallback. Black has X + Y + Z = 0 and therefore no chromaticity; pure red
    // and pure blue must give the fallback too.
    EXPECT_EQ(XYZtoCorColorTemp({0, 0, 0}), 6500);
    EXPECT_EQ(XYZtoCorColorTemp(xyzOf({0, 0, 255})), 6500);
    EXPECT_EQ(XYZtoCorColorTemp(xyzOf({255, 0, 0})), 6500);
    // Warmer light has a lower temperature.
    EXPECT_LT(XYZtoCorColorTemp(xyzOf({150, 200, 255})), XYZtoCorColorTemp(xyzOf({255, 230, 220})));
}

TEST(ColorTemperature, Correction)
{
    cv::Mat image(2, 3, CV_8UC3);
    cv::randu(image, 0, 255);
    const cv::Mat original = image.clone();
    applyColorTemperatureCorrection(image, {255, 0, 0, 0}, 0.7f);
    // A maximum norm of 0 means that no channel of any pixel changed, so the original still serves
    // as the baseline for the later calls on the same image.
    EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0);
    applyColorTemperatureCorrection(image, {0, 0, 255, 0}, 1);
    EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0);

    // Every product beyond 40000 K: all pixels get the weights of 40000 K.
    applyColorTemperatureCorrection(image, {0, 0, 255, 0}, 5000);
    const cv::Vec3f w = ColorTemperatureToRGB(40000);
    const cv::Vec3b before = original.at<cv::Vec3b>(1, 2);
    // Rounding to the nearest code moves a value by at most 0.5; the remaining 0.01 covers float
    // error.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(image.at<cv::Vec3b>(1, 2)[k], before[k] * w[k], 0.51);
    cv::Mat grey(2, 2, CV_8UC1);
    EXPECT_THROW(applyColorTemperatureCorrection(grey, {0, 0, 255, 0}, 2), vendrill::CheckFailure);
    // The one-channel image that is rejected with a factor of 2 must be accepted when the factor
    // is NaN.
    EXPECT_NO_THROW(applyColorTemperatureCorrection(grey, {0, 0, 255, 0}, NAN));
}

} // namespace
