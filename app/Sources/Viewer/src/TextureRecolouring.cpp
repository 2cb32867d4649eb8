/*
 * Measures the average colour of a texture region and writes recoloured copies of eye, eyelash and
 * lip textures. The eye and lip methods load a texture and a mask, pass a per-pixel function to
 * recolour() and save with write(); the eyelash method clears its region directly. Pixels are
 * bytes in OpenCV's blue, green, red order, while colours come in as fractions in red, green, blue
 * terms, so bgr() reorders them and the callers scale. An input that cannot be read ends a
 * recolouring without an output file, and a failed write is only logged.
 */
#include "viewer/TextureRecolouring.h"

#include "base/Check.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

namespace plumora {
namespace {

// Floor for each averaged component, and also the result when no pixel counted.
constexpr float minimumComponent = 0.15f;
constexpr int countedAlpha = 226;

using Triple = std::array<float, 3>; // blue, green, red

Triple bgr(const RGBColor& colour)
{
    return {static_cast<float>(colour.blue), static_cast<float>(colour.green), static_cast<float>(colour.red)};
}

// An exception becomes an empty picture, the same result imread gives for a file it cannot read,
// so callers need to test only empty().
cv::Mat readUnchanged(const std::string& path)
{
    try {
        return cv::imread(path, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        return {};
    }
}

int clampByte(double value)
{
    return static_cast<int>(std::clamp(std::nearbyint(value), 0.0, 255.0));
}

// The cast drops any fraction, so callers round first where it matters. 40000 becomes 32767.
int saturate16(double value)
{
    return static_cast<int>(std::clamp(value, -32768.0, 32767.0));
}

/// The visited rows and columns of a frame, cut to the picture.
cv::Rect visited(const Rect& frame, cv::Size size)
{
    // The start is truncated but the end is not: x = 2.5 with width 3 visits columns 2 to 5,
    // because 5 is still below 5.5.
    const int top = static_cast<int>(frame.y), left = static_cast<int>(frame.x);
    int bottom = top, right = left;
    while (bottom < frame.y + frame.height && bottom < size.height)
        ++bottom;
    while (right < frame.x + frame.width && right < size.width)
        ++right;
    const cv::Rect wanted(left, top, std::max(right - left, 0), std::max(bottom - top, 0));
    // The loops only limit the far edges; this cuts off a negative start. Left = -2 and right = 3
    // leave columns 0 to 2.
    return wanted & cv::Rect(0, 0, size.width, size.height);
}

// A mask may be smaller than its texture, so the callers ask this before they read a mask pixel.
bool inside(const cv::Mat& picture, int row, int column)
{
    return row >= 0 && column >= 0 && row < picture.rows && column < picture.cols;
}

/// Visits the frame of a three- or four-channel texture: `change` gets the pixel's B, G, R and gives the new ones;
/// four-channel pixels become opaque.
void recolour(cv::Mat& texture, const Rect& frame, const std::function<Triple(int, int, const Triple&)>& change)
{
    // Other formats stay as they were, and the caller still writes the picture out.
    if (texture.depth() != CV_8U || (texture.channels() != 3 && texture.channels() != 4))
        return;
    const cv::Rect area = visited(frame, texture.size());
    for (int i = area.y; i < area.y + area.height; ++i)
        for (int j = area.x; j < area.x + area.width; ++j) {
            std::uint8_t* pixel = texture.ptr<std::uint8_t>(i) + static_cast<ptrdiff_t>(j) * texture.channels();
            const Triple current{static_cast<float>(pixel[0]), static_cast<float>(pixel[1]),
                                 static_cast<float>(pixel[2])};
            const Triple next = change(i, j, current);
            for (int c = 0; c < 3; ++c)
                pixel[c] = static_cast<std::uint8_t>(clampByte(next[static_cast<size_t>(c)]));
            // This also applies to pixels that `change` returned unaltered.
            if (texture.channels() == 4)
                pixel[3] = 255;
        }
}

void write(const std::string& path, const cv::Mat& picture)
{
    try {
        if (!cv::imwrite(path, picture))
            LOG(WARNING) << "Cannot write " << path;
    } catch (const cv::Exception& error) {
        LOG(WARNING) << "Cannot write " << path << ": " << error.what();
    }
}

} // namespace

// Divides the weighted sum of the pixels by the sum of the weights. Without a mask each counted
// pixel weighs 1; with one, the weight is the mask's first channel over 255, and mask pixels with
// zero alpha are skipped.
AverageColor Common::computeAverageColor(const std::string& textureURL, const std::optional<std::string>& maskURL,
                                         const Rect& maskFrame)
{
    cv::Mat texture = readUnchanged(textureURL);
    cv::Mat mask;
    if (maskURL) {
        mask = readUnchanged(*maskURL);
        if (!mask.empty() && mask.depth() == CV_8U && mask.channels() != 4) {
            // The loop below reads the mask as four-channel pixels. Converted masks get full
            // alpha, so only their brightness decides the weight.
            const int code = mask.channels() == 1 ? cv::COLOR_GRAY2BGRA : cv::COLOR_BGR2BGRA;
            cv::Mat converted;
            cv::cvtColor(mask, converted, code);
            mask = converted;
        }
    }
    // A frame without width means the whole picture. Texture and mask are cut at the same corner,
    // so that (i, j) still names the same place in both.
    if (maskFrame.width > 0 && !texture.empty()) {
        const cv::Rect cut = cv::Rect(static_cast<int>(maskFrame.x), static_cast<int>(maskFrame.y),
                                      static_cast<int>(maskFrame.width), static_cast<int>(maskFrame.height)) &
                             cv::Rect(0, 0, texture.cols, texture.rows);
        texture = texture(cut);
        if (!mask.empty())
            mask = mask(cut & cv::Rect(0, 0, mask.cols, mask.rows));
    }
    std::array<float, 4> sum{};
    float total = 0;
    const int channels = texture.depth() == CV_8U ? texture.channels() : 0;
    for (int i = 0; i < texture.rows; ++i)
        for (int j = 0; j < texture.cols; ++j) {
            float weight = 1;
            if (maskURL) {
                // A mask that was asked for but could not be read counts no pixel at all, rather
                // than every pixel.
                if (mask.empty() || mask.channels() != 4 || !inside(mask, i, j))
                    continue;
                const cv::Vec4b m = mask.at<cv::Vec4b>(i, j);
                if (m[3] == 0)
                    continue;
                weight = static_cast<float>(m[0]) / 255;
            }
            const std::uint8_t* pixel = texture.ptr<std::uint8_t>(i) + static_cast<ptrdiff_t>(j) * texture.channels();
            if (channels == 3) {
                for (size_t c = 0; c < 3; ++c)
                    sum[c] += static_cast<float>(pixel[c]) * weight;
            } else if (channels == 4) {
                // Pixels with alpha 225 or less are left out of both the sum and the total.
                if (pixel[3] < countedAlpha)
                    continue;
                for (size_t c = 0; c < 4; ++c)
                    sum[c] += static_cast<float>(clampByte(static_cast<float>(pixel[c]) * weight));
            } else {
                continue;
            }
            total += weight;
        }
    // With no counted pixel this is 0 times infinity, which is NaN, and the floor is returned. A
    // sum of 51 over a total of 2 gives 0.1, which is raised to 0.15.
    const auto component = [&](size_t c) {
        const float value = sum[c] * (1 / total) / 255;
        return static_cast<double>(std::isnan(value) ? minimumComponent : std::max(minimumComponent, value));
    };
    AverageColor average;
    average.color = {component(2), component(1), component(0), 0};
    average.withAlpha = channels == 4;
    return average;
}

void Common::generateRecoloredEyeTexture(const std::string& textureURL, const std::string& maskURL,
                                         const std::string& outputURL, const RGBColor& color,
                                         const RGBColor& scleraColor, const AverageColor& averageColor,
                                         const Rect& maskFrame)
{
    cv::Mat texture = readUnchanged(textureURL);
    const cv::Mat eye = readUnchanged(maskURL);
    if (texture.empty() || eye.empty() || eye.depth() != CV_8U)
        return;
    const Triple iris = bgr(color), reference = bgr(averageColor.color), sclera = bgr(scleraColor);
    std::array<int, 3> shift{};
    // Four fifths of the way from the measured colour to the chosen one, in byte units: 0.6
    // against 0.35 gives 0.25 * 0.8 * 255 = 51.
    for (size_t c = 0; c < 3; ++c)
        shift[c] = saturate16(std::nearbyint((iris[c] - reference[c]) * 0.8f * 255));
    recolour(texture, maskFrame, [&](int i, int j, const Triple& current) -> Triple {
        if (!inside(eye, i, j))
            return current;
        const std::uint8_t* t = eye.ptr<std::uint8_t>(i) + static_cast<ptrdiff_t>(j) * eye.channels();
        // A three-channel eye picture has no alpha to choose by, so it simply replaces the
        // texture.
        if (eye.channels() == 3)
            return {static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2])};
        if (eye.channels() != 4 || t[3] == 0)
            return current;
        if (t[3] == 255) {
            // Opaque eye pixels take the shift in proportion to their brightness, so black stays
            // black. With t = 100 as the brightest channel the factor is 150; a shift of 51 gives
            // p = 7650, q = 30 and a new value of 130.
            const int brightest = std::max({t[0], t[1], t[2]});
            const int factor = std::min(static_cast<int>(1.5 * brightest), 255); // saturates past 170
            Triple redrawn{};
            for (size_t c = 0; c < 3; ++c) {
                // The limit on p also bounds q: a shift of 204 at factor 255 stops at 32767, which
                // makes q = 128.
                const int p = saturate16(static_cast<double>(shift[c]) * factor);
                const int q = saturate16(std::nearbyint(p / 255.0));
                redrawn[c] = static_cast<float>(std::clamp(saturate16(t[c] + q), 0, 255));
            }
            return redrawn;
        }
        const float a = t[3];
        Triple blended{};
        // Partly transparent eye pixels mix the sclera colour with the texture. The last factor is
        // 1/255, so a = 51 gives four fifths sclera and one fifth texture.
        for (size_t c = 0; c < 3; ++c)
            blended[c] = (sclera[c] * 255 * (255 - a) + current[c] * a) * 0.003921569f;
        return blended;
    });
    write(outputURL, texture);
}

void Common::generateRecoloredEyelashesTexture(const std::string& textureURL, const std::string& outputURL,
                                               const Rect& maskFrame)
{
    cv::Mat texture = readUnchanged(textureURL);
    if (texture.empty())
        return;
    // The region shares its data with the texture, so setTo() clears the texture itself to
    // transparent black. Pictures without alpha are saved unchanged.
    if (texture.channels() == 4 && texture.depth() == CV_8U)
        texture(visited(maskFrame, texture.size())).setTo(cv::Scalar(0, 0, 0, 0));
    write(outputURL, texture);
}

void Common::generateRecoloredLipsTexture(const std::string& textureURL, const std::string& maskURL,
                                          const std::string& outputURL, const RGBColor& color,
                                          const RGBColor& predictedColor, const Rect& maskFrame)
{
    cv::Mat texture = readUnchanged(textureURL);
    const cv::Mat mask = readUnchanged(maskURL);
    if (texture.empty() || mask.empty())
        return;
    const Triple target = bgr(color), predicted = bgr(predictedColor);
    recolour(texture, maskFrame, [&](int i, int j, const Triple& current) -> Triple {
        // An unsuitable mask keeps the colours, but the output file is still written.
        if (mask.channels() != 1 || mask.depth() != CV_8U || !inside(mask, i, j))
            return current;
        const float s = mask.at<std::uint8_t>(i, j);
        if (s == 0)
            return current;
        Triple moved{};
        // The mask byte is both the strength and the scale to bytes: target 0.8 against predicted
        // 0.5 adds 76.5 at s = 255 and 15.3 at s = 51. recolour() rounds and clamps the result.
        for (size_t c = 0; c < 3; ++c)
            moved[c] = current[c] + (target[c] - predicted[c]) * s;
        return moved;
    });
    write(outputURL, texture);
}

} // namespace plumora
