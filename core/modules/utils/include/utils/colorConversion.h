#pragma once

#include "utils/ICCProfile.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>

// Colour images are 8-bit BGR; codes 0 to 255 stand for 0 to 1.

/// The Adobe RGB (1998) decode: x^(563/256) for x > 0, else 0.
float linearAdobeRGB(float x);
/// The sRGB decode.
float linearsRGB(float x);
/// The sRGB encode.
float gammasRGB(float x);

/// Converts an 8-bit BGR image of the given colour space to sRGB in place; other types and spaces stay as they are.
void convertColorSpace(cv::Mat& image, const cv::ICCProfileColorSpace& colorSpace);

/// Encodes linear light to the nearest 8-bit sRGB code by a coarse table and one correction step, with no power
/// function. `Entries` coarse steps of 1/2048 cover linear values from -offset / 2048.
template <int Entries, int Offset>
class SrgbEncoder {
public:
    SrgbEncoder();
    unsigned char encode(float x) const;

private:
    std::array<unsigned char, Entries> coarseCodeTable;
    std::array<float, 256> binScale;
    std::array<float, 256> binOffset;
};

/// Adobe RGB (1998) to sRGB over rows of the image, in place.
class CvtAdobeRGB2srgbBody : public cv::ParallelLoopBody {
public:
    explicit CvtAdobeRGB2srgbBody(cv::Mat& image);
    void operator()(const cv::Range& rows) const override;

private:
    cv::Mat& image;
    std::array<float, 256> linearTable;
    SrgbEncoder<4096, 1024> encoder;
};

/// Display P3 to sRGB over rows of the image, in place.
class CvtDisplayP32srgbBody : public cv::ParallelLoopBody {
public:
    explicit CvtDisplayP32srgbBody(cv::Mat& image);
    void operator()(const cv::Range& rows) const override;

private:
    cv::Mat& image;
    std::array<float, 256> linearTable;
    SrgbEncoder<3072, 512> encoder;
};
