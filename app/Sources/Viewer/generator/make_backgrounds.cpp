// Paints the viewer's pictures: the backgrounds "bg1.jpg" to "bg10.jpg" (1440 x 960, calm enough for a work call),
// the default lighting environment "environment.jpg" (a 960 x 480 panorama), the festive "holiday_ny.jpg" and the
// four growing stages of a cracked screen, "glassCrack1.png" to "glassCrack4.png" (transparent but for the cracks).
// The same bytes every time: all randomness comes from fixed seeds.
//
//   make_backgrounds <output folder>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int width = 1440;
constexpr int height = 960;

using Colour = cv::Vec3f; // blue, green, red, 0 to 1

Colour rgb(float red, float green, float blue)
{
    return {blue / 255, green / 255, red / 255};
}

Colour mix(const Colour& a, const Colour& b, float t)
{
    return a * (1 - t) + b * t;
}

float smooth(float t)
{
    t = std::min(std::max(t, 0.0f), 1.0f);
    return t * t * (3 - 2 * t);
}

/// A picture where every pixel is `paint(u, v)`, u and v from 0 to 1 (v downwards).
cv::Mat3f painted(int w, int h, const std::function<Colour(float, float)>& paint)
{
    cv::Mat3f picture(h, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture(y, x) = paint((x + 0.5f) / w, (y + 0.5f) / h);
    return picture;
}

/// Darkens the corners a little, as a lens does.
void vignette(cv::Mat3f& picture, float strength)
{
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x) {
            const float dx = (x + 0.5f) / picture.cols - 0.5f, dy = (y + 0.5f) / picture.rows - 0.5f;
            picture(y, x) *= 1 - strength * smooth((dx * dx + dy * dy) * 2.2f);
        }
}

/// Soft out-of-focus discs of light.
void bokeh(cv::Mat3f& picture, unsigned seed, int count, const std::vector<Colour>& colours, float opacity,
           float smallest, float largest, float top = 0, float bottom = 1)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0, 1);
    cv::Mat3f light = cv::Mat3f::zeros(picture.size());
    for (int i = 0; i < count; ++i) {
        const cv::Point centre(static_cast<int>(unit(random) * picture.cols),
                               static_cast<int>((top + unit(random) * (bottom - top)) * picture.rows));
        const int radius = static_cast<int>((smallest + unit(random) * (largest - smallest)) * picture.rows);
        const Colour& colour = colours[i % colours.size()];
        cv::circle(light, centre, radius,
                   cv::Scalar(colour[0], colour[1], colour[2]) * (opacity * (0.5f + unit(random))), cv::FILLED,
                   cv::LINE_AA);
    }
    cv::GaussianBlur(light, light, cv::Size(), picture.rows * 0.012);
    picture += light;
}

/// Blurred soft rectangles: shelves, frames, a plant's shadow, seen out of focus.
void softShapes(cv::Mat3f& picture, unsigned seed, int count, const std::vector<Colour>& colours, float blur)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0, 1);
    cv::Mat3f layer = picture.clone();
    for (int i = 0; i < count; ++i) {
        const int x = static_cast<int>(unit(random) * picture.cols), y = static_cast<int>(unit(random) * picture.rows);
        const int w = static_cast<int>((0.05f + unit(random) * 0.2f) * picture.cols);
        const int h = static_cast<int>((0.05f + unit(random) * 0.35f) * picture.rows);
        const Colour& c = colours[i % colours.size()];
        cv::rectangle(layer, cv::Rect(x, y, w, h), cv::Scalar(c[0], c[1], c[2]), cv::FILLED);
    }
    cv::GaussianBlur(layer, layer, cv::Size(), picture.rows * blur);
    picture = picture * 0.35f + layer * 0.65f;
}

/// 8-bit pixels with a little noise, so that smooth gradients show no bands.
cv::Mat finished(const cv::Mat3f& picture, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dither(-0.5f, 0.5f);
    cv::Mat out(picture.size(), CV_8UC3);
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x)
            for (int c = 0; c < 3; ++c)
                out.at<cv::Vec3b>(y, x)[c] =
                    cv::saturate_cast<std::uint8_t>(picture(y, x)[c] * 255 + dither(random) + 0.5f);
    return out;
}

std::vector<cv::Mat3f> backgrounds()
{
    std::vector<cv::Mat3f> pictures;
    // 1. A warm wall with window light from the left.
    pictures.push_back(painted(width, height, [](float u, float v) {
        return mix(rgb(226, 212, 192), rgb(168, 146, 122), smooth(u * 0.8f + v * 0.4f));
    }));
    vignette(pictures.back(), 0.25f);
    // 2. A cool studio backdrop, lighter behind the head.
    pictures.push_back(painted(width, height, [](float u, float v) {
        const float d = std::hypot(u - 0.5f, (v - 0.42f) * 0.8f);
        return mix(rgb(176, 190, 204), rgb(74, 88, 106), smooth(d * 1.6f));
    }));
    // 3. Sage green with soft lights.
    pictures.push_back(painted(width, height, [](float u, float v) {
        return mix(rgb(168, 184, 158), rgb(96, 118, 96), smooth(v * 0.9f + std::fabs(u - 0.5f) * 0.4f));
    }));
    bokeh(pictures.back(), 3, 26, {rgb(255, 246, 214), rgb(222, 236, 200)}, 0.12f, 0.02f, 0.07f);
    // 4. Teal into navy.
    pictures.push_back(painted(width, height, [](float u, float v) {
        return mix(rgb(72, 140, 148), rgb(30, 46, 78), smooth(0.2f + 0.8f * (u * 0.3f + v * 0.7f)));
    }));
    vignette(pictures.back(), 0.3f);
    // 5. A bookcase and a lamp, out of focus, in warm wood tones.
    pictures.push_back(painted(width, height, [](float u, float v) {
        return mix(rgb(148, 118, 92), rgb(84, 64, 50), smooth(v * 0.7f + u * 0.2f));
    }));
    softShapes(pictures.back(), 5, 34, {rgb(186, 150, 112), rgb(110, 84, 64), rgb(160, 120, 80), rgb(200, 176, 140)},
               0.025f);
    bokeh(pictures.back(), 55, 6, {rgb(255, 220, 170)}, 0.18f, 0.03f, 0.06f, 0.05f, 0.4f);
    vignette(pictures.back(), 0.3f);
    // 6. Dusk: soft lavender to rose.
    pictures.push_back(painted(width, height, [](float u, float v) {
        return mix(rgb(150, 146, 190), rgb(226, 178, 176), smooth(v * 1.1f - 0.05f + (u - 0.5f) * 0.1f));
    }));
    // 7. An airy light room with slanting sunlight.
    pictures.push_back(painted(width, height, [](float u, float v) {
        const float band = 0.5f + 0.5f * std::sin((u * 1.2f + v * 0.9f) * 7.0f);
        return mix(rgb(232, 232, 228), rgb(196, 198, 198), smooth(v * 0.8f)) + rgb(14, 12, 6) * smooth(band);
    }));
    cv::GaussianBlur(pictures.back(), pictures.back(), cv::Size(), height * 0.03);
    // 8. Charcoal with a soft spotlight.
    pictures.push_back(painted(width, height, [](float u, float v) {
        const float d = std::hypot(u - 0.5f, v - 0.38f);
        return mix(rgb(104, 106, 112), rgb(30, 31, 35), smooth(d * 1.5f));
    }));
    // 9. Sand and terracotta bands of a distant, blurred landscape.
    pictures.push_back(painted(width, height, [](float u, float v) {
        const float hill = 0.55f + 0.05f * std::sin(u * 5.0f + 1.0f);
        return v < hill ? mix(rgb(236, 214, 186), rgb(222, 180, 150), smooth(v / hill))
                        : mix(rgb(190, 126, 94), rgb(140, 92, 70), smooth((v - hill) / (1 - hill)));
    }));
    cv::GaussianBlur(pictures.back(), pictures.back(), cv::Size(), height * 0.02);
    // 10. A calm sky with soft clouds.
    pictures.push_back(
        painted(width, height, [](float, float v) { return mix(rgb(120, 164, 214), rgb(206, 224, 240), smooth(v)); }));
    bokeh(pictures.back(), 10, 40, {rgb(255, 255, 255)}, 0.10f, 0.05f, 0.14f, 0.1f, 0.8f);
    cv::GaussianBlur(pictures.back(), pictures.back(), cv::Size(), height * 0.03);
    return pictures;
}

/// A room as a panorama: warm light above, a neutral floor below, a window on one side.
cv::Mat3f environment()
{
    cv::Mat3f panorama = painted(960, 480, [](float u, float v) {
        Colour c = v < 0.5f ? mix(rgb(250, 244, 232), rgb(190, 186, 178), smooth(v * 2))
                            : mix(rgb(150, 140, 128), rgb(96, 88, 80), smooth((v - 0.5f) * 2));
        const float window = smooth(1 - std::hypot((u - 0.3f) * 3, (v - 0.35f) * 4));
        return c + rgb(40, 44, 50) * window;
    });
    cv::GaussianBlur(panorama, panorama, cv::Size(), 6);
    return panorama;
}

cv::Mat3f holiday()
{
    cv::Mat3f night =
        painted(width, height, [](float, float v) { return mix(rgb(18, 30, 66), rgb(46, 64, 110), smooth(v)); });
    bokeh(night, 31, 60, {rgb(255, 214, 140), rgb(255, 170, 120), rgb(200, 220, 255)}, 0.3f, 0.005f, 0.03f);
    return night;
}

/// Cracks radiating from an impact a little off centre: more and longer rays, then rings, at each stage.
std::vector<cv::Mat> glassCracks()
{
    constexpr int size = 1024;
    std::mt19937 random(2024);
    std::uniform_real_distribution<float> unit(0, 1);
    const cv::Point2f impact(size * 0.58f, size * 0.42f);
    struct Ray {
        std::vector<cv::Point2f> points;
    };
    std::vector<Ray> rays;
    for (int r = 0; r < 14; ++r) {
        Ray ray;
        float angle = 2 * float(M_PI) * (r + 0.3f * unit(random)) / 14;
        cv::Point2f p = impact;
        ray.points.push_back(p);
        for (int step = 0; step < 24; ++step) {
            angle += (unit(random) - 0.5f) * 0.35f;
            p += cv::Point2f(std::cos(angle), std::sin(angle)) * (size * (0.012f + 0.02f * unit(random)));
            ray.points.push_back(p);
        }
        rays.push_back(ray);
    }
    std::vector<cv::Mat> stages;
    for (int stage = 1; stage <= 4; ++stage) {
        cv::Mat lines(size, size, CV_8UC1, cv::Scalar(0));
        const size_t visibleRays = std::min<size_t>(rays.size(), static_cast<size_t>(4 + stage * 3));
        const size_t length = static_cast<size_t>(6 * stage + 1);
        for (size_t r = 0; r < visibleRays; ++r)
            for (size_t k = 1; k < std::min(length, rays[r].points.size()); ++k)
                cv::line(lines, rays[r].points[k - 1], rays[r].points[k], cv::Scalar(255), k < 4 ? 3 : 2, cv::LINE_AA);
        for (int ring = 1; ring < stage; ++ring)
            for (size_t r = 0; r + 1 < visibleRays; ++r) {
                const size_t k = std::min(rays[r].points.size() - 1, static_cast<size_t>(ring * 5));
                const size_t next = std::min(rays[r + 1].points.size() - 1, static_cast<size_t>(ring * 5));
                cv::line(lines, rays[r].points[k], rays[r + 1].points[next], cv::Scalar(200), 1, cv::LINE_AA);
            }
        cv::Mat glow;
        cv::GaussianBlur(lines, glow, cv::Size(), 3);
        cv::Mat picture(size, size, CV_8UC4);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const int alpha = std::min(255, lines.at<std::uint8_t>(y, x) + glow.at<std::uint8_t>(y, x) / 2);
                picture.at<cv::Vec4b>(y, x) = {245, 248, 250, static_cast<std::uint8_t>(alpha)};
            }
        stages.push_back(picture);
    }
    return stages;
}

bool save(const std::string& path, const cv::Mat3f& picture, unsigned seed)
{
    if (!cv::imwrite(path, finished(picture, seed), {cv::IMWRITE_JPEG_QUALITY, 90})) {
        std::fprintf(stderr, "Cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = true;
    const std::vector<cv::Mat3f> pictures = backgrounds();
    for (size_t i = 0; i < pictures.size(); ++i)
        ok = save(folder + "/bg" + std::to_string(i + 1) + ".jpg", pictures[i], static_cast<unsigned>(i + 1)) && ok;
    ok = save(folder + "/environment.jpg", environment(), 99) && ok;
    ok = save(folder + "/holiday_ny.jpg", holiday(), 77) && ok;
    const std::vector<cv::Mat> cracks = glassCracks();
    for (size_t i = 0; i < cracks.size(); ++i)
        ok = cv::imwrite(folder + "/glassCrack" + std::to_string(i + 1) + ".png", cracks[i]) && ok;
    return ok ? 0 : 1;
}
