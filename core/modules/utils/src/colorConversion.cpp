/*
 * Converts 8-bit BGR images in place from two wider colour spaces to sRGB. Each row body decodes
 * the channels to linear light through a 256-entry table, mixes them with a fixed matrix and
 * encodes the sums back to bytes. The encoder needs no power function per pixel: a coarse table
 * gives a first code, and a scale and offset kept for that code correct it by at most one. The
 * tables are filled in constructors, so the const row bodies only read them while
 * cv::parallel_for_ runs over separate row ranges.
 */
#include "utils/colorConversion.h"

#include "base/Check.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float adobeExponent = 2.19921875f;
constexpr float srgbDecodeThreshold = 0.04045f;
constexpr float srgbSlope = 12.92f;
constexpr float srgbOffset = 0.055f;
constexpr float srgbScale = 1.055f;
constexpr float srgbExponent = 2.4f;
constexpr float srgbEncodeThreshold = 0.0031308f;
constexpr float srgbEncodeExponent = 0.41666666f;
// The narrowest code bin is 1 / (255 * 12.92), about 0.000304 wide, and rounding to this grid
// moves a value by at most 0.000244, so the coarse code is at most one off. A step above about
// 0.0006 would break that bound. The factor 2048 in encode must match.
constexpr float coarseStep = 1.0f / 2048;
constexpr std::array<signed char, 8> codeCorrection{-1, -1, -1, 0, 1, 1, 1, 1};

/// t[c] for c = 0..256: the linear value halfway (in sRGB encoding) between codes c - 1 and c; the code of a
/// linear value x is the c with t[c] <= x < t[c + 1].
std::array<float, 257> codeThresholds()
{
    std::array<float, 257> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = linearsRGB((c - 0.5f) / 255);
    // The finite outer edges make codes 0 and 255 wide bins, so out-of-gamut values between -1 and
    // 2 are not corrected past either end.
    t[0] = -1;
    t[256] = 2;
    return t;
}

template <typename Decode>
std::array<float, 256> linearTableOf(Decode decode)
{
    std::array<float, 256> table{};
    for (int v = 0; v < 256; ++v)
        table[v] = decode(v / 255.0f);
    return table;
}

} // namespace

float linearAdobeRGB(float x)
{
    return x > 0 ? std::pow(x, adobeExponent) : 0;
}

float linearsRGB(float x)
{
    return x <= srgbDecodeThreshold ? x / srgbSlope : std::pow((x + srgbOffset) / srgbScale, srgbExponent);
}

float gammasRGB(float x)
{
    // Negative inputs take the linear branch; std::pow would give NaN for them.
    return x <= srgbEncodeThreshold ? x * srgbSlope : std::pow(x, srgbEncodeExponent) * srgbScale + -srgbOffset;
}

template <int Entries, int Offset>
SrgbEncoder<Entries, Offset>::SrgbEncoder()
{
    const std::array<float, 257> t = codeThresholds();
    for (int i = 0; i < Entries; ++i) {
        const float d = (i - Offset) * coarseStep;
        // The largest c in 1..255 with t[c] <= d, or 0 below t[1].
        const auto above = std::upper_bound(t.begin() + 1, t.begin() + 256, d);
        coarseCodeTable[i] = static_cast<unsigned char>(above - t.begin() - 1);
    }
    for (int c = 0; c < 256; ++c) {
        // Maps bin c onto 2.5..3.5: a value inside the bin rounds to 3, which means no correction,
        // while one below it gives 2 or less and one above it 4 or more.
        binScale[c] = 1 / (t[c + 1] - t[c]);
        binOffset[c] = 2.5f - t[c] * binScale[c];
    }
}

template <int Entries, int Offset>
unsigned char SrgbEncoder<Entries, Offset>::encode(float x) const
{
    // With Offset 1024, x = 0.0004 falls on grid index 1025, whose code is 2. Measured against bin
    // 2 it maps to about 2.32, which rounds to 2 and lowers the code to 1.
    const int coarse = std::clamp(static_cast<int>(std::rint(x * 2048)) + Offset, 0, Entries - 1);
    const int c = coarseCodeTable[coarse];
    const int k = std::clamp(static_cast<int>(std::rint(x * binScale[c] + binOffset[c])), 0, 7);
    return static_cast<unsigned char>(c + codeCorrection[k]);
}

// The template bodies live in this source file, so other sources can link only the sizes
// instantiated here. This grid spans -0.5 to just under 1.5, the next one -0.25 to just under
// 1.25.
template class SrgbEncoder<4096, 1024>;
template class SrgbEncoder<3072, 512>;

CvtAdobeRGB2srgbBody::CvtAdobeRGB2srgbBody(cv::Mat& target) : image(target), linearTable(linearTableOf(linearAdobeRGB))
{}

void CvtAdobeRGB2srgbBody::operator()(const cv::Range& rows) const
{
    for (int y = rows.start; y < rows.end; ++y) {
        unsigned char* pixel = image.ptr<unsigned char>(y);
        for (int x = 0; x < image.cols; ++x, pixel += 3) {
            // All three channels are read before the first write, because the result replaces the
            // same bytes.
            const float B = linearTable[pixel[0]], G = linearTable[pixel[1]], R = linearTable[pixel[2]];
            const float blue = 1.04297f * B + (-0.0429381f * G + 3.3306e-05f * R);
            const float green = 1.81422e-06f * B + (0.999914f * G + 1.06317e-04f * R);
            // Each matrix row sums to about 1, which keeps greys grey. Red has the widest range,
            // about -0.398 to 1.398, and the encoder grid has to cover it.
            const float red = static_cast<float>((-6.39558e-05f * B) + ((-0.3983 * G) + (1.39822f * R)));
            pixel[0] = encoder.encode(blue);
            pixel[1] = encoder.encode(green);
            pixel[2] = encoder.encode(red);
        }
    }
}

CvtDisplayP32srgbBody::CvtDisplayP32srgbBody(cv::Mat& target) : image(target), linearTable(linearTableOf(linearsRGB)) {}

void CvtDisplayP32srgbBody::operator()(const cv::Range& rows) const
{
    for (int y = rows.start; y < rows.end; ++y) {
        unsigned char* pixel = image.ptr<unsigned char>(y);
        for (int x = 0; x < image.cols; ++x, pixel += 3) {
            const float B = linearTable[pixel[0]], G = linearTable[pixel[1]], R = linearTable[pixel[2]];
            const float blue = 1.0979f * B + (-0.0786f * G + -0.0197f * R);
            const float green = 1.0419f * G + (-0.042f * R);
            const float red = -0.2247f * G + 1.2249f * R;
            pixel[0] = encoder.encode(blue);
            pixel[1] = encoder.encode(green);
            pixel[2] = encoder.encode(red);
        }
    }
}

void convertColorSpace(cv::Mat& image, const cv::ICCProfileColorSpace& colorSpace)
{
    // Other pixel types are left unchanged without a message; the row bodies step three bytes per
    // pixel.
    if (image.type() != CV_8UC3)
        return;
    switch (colorSpace) {
    case cv::ICC_COLOR_SPACE_NONE: return;
    case cv::ICC_COLOR_SPACE_ADOBE_RGB:
        cv::parallel_for_(cv::Range(0, image.rows), CvtAdobeRGB2srgbBody(image));
        return;
    case cv::ICC_COLOR_SPACE_DISPLAY_P3:
        cv::parallel_for_(cv::Range(0, image.rows), CvtDisplayP32srgbBody(image));
        return;
    default: LOG(ERROR) << "Unknown icc profile color space!";
    }
}
