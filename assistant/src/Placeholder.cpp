#include "assistant/VirtualCameraDevice.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace CMIO::DPA::Camera::Server {
namespace {

// The picture: a line drawing of a head and shoulders, stroked in a blue gradient on dark grey, in the middle of
// the frame. Coordinates are pixels from the top-left corner, y downwards.

struct Point {
    double x;
    double y;
};

using Curve = std::vector<Point>;

constexpr double centreX = frameWidth / 2.0;
constexpr double strokeWidth = 5.0;
constexpr std::uint8_t background = 50;
constexpr double pi = std::numbers::pi;

/// Samples a curve given as a function of t in [from, to].
template <typename F>
Curve sample(F point, double from, double to, int steps = 240)
{
    Curve curve;
    for (int i = 0; i <= steps; ++i)
        curve.push_back(point(from + (to - from) * i / steps));
    return curve;
}

/// The face from temple to temple round the chin: an ellipse that narrows towards the chin.
Curve faceOutline()
{
    return sample(
        [](double t) {
            const double narrowing = 1.0 - 0.24 * std::pow((1.0 - std::cos(t)) / 2.0, 2.0);
            return Point{centreX + 92.0 * std::sin(t) * narrowing, 230.0 - 118.0 * std::cos(t)};
        },
        0.36 * pi, 1.64 * pi);
}

/// The hair: a crown over the head, and a fringe that sweeps from the parting down to the right temple.
std::vector<Curve> hair()
{
    Curve crown = sample(
        [](double t) {
            return Point{centreX + 106.0 * std::sin(t), 222.0 - 128.0 * std::cos(t)};
        },
        -0.56 * pi, 0.56 * pi);
    Curve fringe = sample(
        [](double t) {
            // A quadratic curve from the parting, near the top left, to the right temple.
            const Point a{centreX - 62.0, 119.0}, control{centreX + 4.0, 186.0}, b{centreX + 86.0, 181.0};
            const double u = 1.0 - t;
            return Point{u * u * a.x + 2 * u * t * control.x + t * t * b.x,
                         u * u * a.y + 2 * u * t * control.y + t * t * b.y};
        },
        0.0, 1.0, 120);
    return {crown, fringe};
}

/// An ear: a half ellipse on the side of the head; `side` is -1 for the left, 1 for the right.
Curve ear(double side)
{
    return sample(
        [side](double t) {
            return Point{centreX + side * (91.0 + 17.0 * std::sin(t)), 236.0 - 30.0 * std::cos(t)};
        },
        0.0, pi, 80);
}

std::vector<Curve> neckAndShoulders()
{
    std::vector<Curve> curves;
    for (const double side : {-1.0, 1.0}) {
        curves.push_back(sample(
            [side](double t) {
                return Point{centreX + side * (38.0 + 4.0 * t), 326.0 + 44.0 * t};
            },
            0.0, 1.0, 40));
        curves.push_back(sample(
            [side](double t) {
                // From the foot of the neck out over the shoulder and down to the frame's lower part.
                const Point a{centreX + side * 42.0, 370.0}, control{centreX + side * 150.0, 372.0},
                    b{centreX + side * 178.0, 446.0};
                const double u = 1.0 - t;
                return Point{u * u * a.x + 2 * u * t * control.x + t * t * b.x,
                             u * u * a.y + 2 * u * t * control.y + t * t * b.y};
            },
            0.0, 1.0, 120));
    }
    return curves;
}

/// Coverage of each pixel by strokes of the curves, antialiased over one pixel.
std::vector<float> strokeCoverage(const std::vector<Curve>& curves)
{
    std::vector<float> coverage(frameWidth * frameHeight, 0.0f);
    const double reach = strokeWidth / 2.0 + 1.0;
    for (const Curve& curve : curves)
        for (size_t i = 0; i + 1 < curve.size(); ++i) {
            const Point a = curve[i], b = curve[i + 1];
            const int left = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - reach)));
            const int right = std::min<int>(frameWidth - 1, static_cast<int>(std::ceil(std::max(a.x, b.x) + reach)));
            const int top = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - reach)));
            const int bottom = std::min<int>(frameHeight - 1, static_cast<int>(std::ceil(std::max(a.y, b.y) + reach)));
            const double dx = b.x - a.x, dy = b.y - a.y, length2 = dx * dx + dy * dy;
            for (int y = top; y <= bottom; ++y)
                for (int x = left; x <= right; ++x) {
                    const double px = x + 0.5 - a.x, py = y + 0.5 - a.y;
                    const double along = length2 > 0 ? std::clamp((px * dx + py * dy) / length2, 0.0, 1.0) : 0.0;
                    const double distance = std::hypot(px - along * dx, py - along * dy);
                    const double value = std::clamp(strokeWidth / 2.0 + 0.5 - distance, 0.0, 1.0);
                    float& pixel = coverage[static_cast<size_t>(y) * frameWidth + static_cast<size_t>(x)];
                    pixel = std::max(pixel, static_cast<float>(value));
                }
        }
    return coverage;
}

} // namespace

std::vector<std::uint8_t> PlaceholderPicture()
{
    std::vector<Curve> curves = hair();
    curves.push_back(faceOutline());
    curves.push_back(ear(-1.0));
    curves.push_back(ear(1.0));
    for (Curve& curve : neckAndShoulders())
        curves.push_back(std::move(curve));
    const std::vector<float> coverage = strokeCoverage(curves);

    // The gradient runs from a light sky blue at the top left of the drawing to a deep blue at its bottom right.
    constexpr double light[3] = {140, 214, 255};
    constexpr double deep[3] = {52, 102, 236};
    constexpr double gradientTop = 90, gradientBottom = 450, gradientLeft = centreX - 180,
                     gradientRight = centreX + 180;

    std::vector<std::uint8_t> picture(frameSize);
    for (std::uint32_t y = 0; y < frameHeight; ++y)
        for (std::uint32_t x = 0; x < frameWidth; ++x) {
            const float alpha = coverage[y * frameWidth + x];
            const double along = std::clamp(0.7 * (y - gradientTop) / (gradientBottom - gradientTop) +
                                                0.3 * (x - gradientLeft) / (gradientRight - gradientLeft),
                                            0.0, 1.0);
            std::uint8_t* pixel = &picture[(static_cast<size_t>(y) * frameWidth + x) * 4];
            pixel[0] = 255;
            for (int c = 0; c < 3; ++c) {
                const double stroke = light[c] + (deep[c] - light[c]) * along;
                pixel[1 + c] = static_cast<std::uint8_t>(std::lround(background + (stroke - background) * alpha));
            }
        }
    return picture;
}

} // namespace CMIO::DPA::Camera::Server
