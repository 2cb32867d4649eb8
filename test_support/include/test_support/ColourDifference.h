/*
 * Gives the distance between two colours stored as L*, a*, b*, either as plain Euclidean distance
 * or by CIEDE2000, which corrects chroma and hue first and then scales each difference. Both are
 * stateless and give 0 for equal colours.
 */
#pragma once
// Colour differences of CIE L*a*b* colours, for tests and benchmarks that judge what a renderer shows.

#include <array>
#include <cmath>

namespace test_support {

/// CIE 1976: the distance in L*a*b*.
inline double cie76(const std::array<double, 3>& first, const std::array<double, 3>& second)
{
    return std::sqrt(std::pow(first[0] - second[0], 2) + std::pow(first[1] - second[1], 2) +
                     std::pow(first[2] - second[2], 2));
}

/// CIEDE2000 colour difference of two L*a*b* colours (Sharma, Wu and Dalal's formulation), with unit weights.
inline double ciede2000(const std::array<double, 3>& first, const std::array<double, 3>& second)
{
    constexpr double pi = 3.14159265358979323846;
    const auto degrees = [](double radians) { return radians * 180 / pi; };
    const auto radians = [](double degrees) { return degrees * pi / 180; };
    const double l1 = first[0], a1 = first[1], b1 = first[2], l2 = second[0], a2 = second[1], b2 = second[2];
    const double meanC = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2;
    // Stretches a* for dull colours: g nears 0.5 at low mean chroma, is about 0.146 at 25 and
    // fades towards 0 for vivid ones.
    const double g = 0.5 * (1 - std::sqrt(std::pow(meanC, 7) / (std::pow(meanC, 7) + std::pow(25.0, 7))));
    const double a1p = a1 * (1 + g), a2p = a2 * (1 + g);
    const double c1p = std::hypot(a1p, b1), c2p = std::hypot(a2p, b2);
    const auto hue = [&](double b, double ap) {
        if (b == 0 && ap == 0)
            return 0.0;
        const double h = degrees(std::atan2(b, ap));
        return h < 0 ? h + 360 : h;
    };
    const double h1p = hue(b1, a1p), h2p = hue(b2, a2p);
    const double dL = l2 - l1, dC = c2p - c1p;
    double dh = 0;
    if (c1p * c2p != 0) {
        dh = h2p - h1p;
        // Takes the short way round the circle: from 350 to 10 degrees is -340, which becomes 20.
        if (dh > 180)
            dh -= 360;
        else if (dh < -180)
            dh += 360;
    }
    const double dH = 2 * std::sqrt(c1p * c2p) * std::sin(radians(dh / 2));
    const double meanL = (l1 + l2) / 2, meanCp = (c1p + c2p) / 2;
    double meanH = h1p + h2p;
    // A grey has hue 0, so the sum is already the other colour's hue. Otherwise the mean lies on
    // the shorter arc: 350 and 20 give (370 - 360) / 2 = 5.
    if (c1p * c2p != 0) {
        if (std::abs(h1p - h2p) <= 180)
            meanH = (h1p + h2p) / 2;
        else
            meanH = (h1p + h2p < 360 ? h1p + h2p + 360 : h1p + h2p - 360) / 2;
    }
    const double t = 1 - 0.17 * std::cos(radians(meanH - 30)) + 0.24 * std::cos(radians(2 * meanH)) +
                     0.32 * std::cos(radians(3 * meanH + 6)) - 0.20 * std::cos(radians(4 * meanH - 63));
    const double dTheta = 30 * std::exp(-std::pow((meanH - 275) / 25, 2));
    const double rc = 2 * std::sqrt(std::pow(meanCp, 7) / (std::pow(meanCp, 7) + std::pow(25.0, 7)));
    const double sl = 1 + 0.015 * std::pow(meanL - 50, 2) / std::sqrt(20 + std::pow(meanL - 50, 2));
    const double sc = 1 + 0.045 * meanCp, sh = 1 + 0.015 * meanCp * t;
    // Couples chroma and hue mainly near hue 275: dTheta is 30 there and falls off quickly. The
    // size of rt stays below 2, so the sum under the root below cannot go negative.
    const double rt = -std::sin(radians(2 * dTheta)) * rc;
    return std::sqrt(std::pow(dL / sl, 2) + std::pow(dC / sc, 2) + std::pow(dH / sh, 2) + rt * (dC / sc) * (dH / sh));
}

} // namespace test_support
