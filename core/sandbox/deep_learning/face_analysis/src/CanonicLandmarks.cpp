/*
 * Cuts a head or a face out of a picture in two ways. One fits a transform from the found
 * landmarks to a reference layout of 68 points and warps the picture with it. The other takes an
 * upright square whose place and size come from the mean and spread of the landmarks alone, and
 * resizes it. The reference layouts are stored for one resolution and scaled on request, so a
 * caller of the warping cut asks for the layout at the size of the crop it wants and passes both.
 * No state is kept between calls.
 */
#include "face_analysis/CanonicLandmarks.h"

#include "base/Check.h"
#include "utils/geometry.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>

namespace vendrill {
namespace {

// Side of the square in which headTemplate is given. scaledTemplate divides by it, so the two must
// change together.
constexpr float headReference = 512.f;
constexpr float faceReference = 256.f;
constexpr int cropGrey = 127;

// x and y alternate, one pair for each of the 68 landmarks, in the order of the points they are
// paired with. The face spans about 154 of 512 pixels in width, 30 percent, against 91 of 256, 35
// percent, in faceTemplate, so a crop fitted to this layout shows more around the face.
constexpr std::array<float, 136> headTemplate{
    178.919f, 198.128f, 180.047f, 218.769f, 182.639f, 239.108f, 186.433f, 259.235f, 193.305f, 278.135f, 204.537f,
    294.858f, 219.273f, 308.591f, 236.384f, 319.018f, 256.238f, 322.037f, 276.053f, 318.903f, 293.165f, 308.459f,
    307.916f, 294.74f,  319.16f,  278.012f, 326.016f, 259.132f, 329.749f, 238.997f, 332.26f,  218.649f, 333.365f,
    197.907f, 191.34f,  182.116f, 200.248f, 171.18f,  214.432f, 166.978f, 229.451f, 168.242f, 243.458f, 173.583f,
    268.542f, 173.352f, 282.671f, 167.921f, 297.702f, 166.62f,  311.89f,  170.852f, 320.83f,  181.736f, 256.115f,
    190.04f,  256.105f, 203.343f, 256.096f, 216.409f, 256.094f, 230.113f, 239.602f, 241.381f, 247.645f, 243.891f,
    256.119f, 246.14f,  264.604f, 243.898f, 272.582f, 241.455f, 206.869f, 194.636f, 215.512f, 189.234f, 225.879f,
    189.144f, 235.37f,  195.843f, 225.59f,  197.674f, 215.149f, 197.894f, 276.9f,   195.772f, 286.572f, 189.061f,
    296.881f, 189.091f, 305.357f, 194.502f, 297.297f, 197.753f, 286.903f, 197.579f, 224.534f, 268.216f, 236.319f,
    263.276f, 247.778f, 260.536f, 256.097f, 262.605f, 264.529f, 260.572f, 276.01f,  263.399f, 287.748f, 268.227f,
    276.25f,  277.474f, 265.015f, 281.547f, 256.032f, 282.42f,  247.133f, 281.559f, 235.982f, 277.504f, 229.336f,
    268.55f,  247.666f, 267.474f, 256.094f, 268.425f, 264.643f, 267.486f, 282.929f, 268.573f, 264.644f, 271.488f,
    256.027f, 272.51f,  247.537f, 271.485f,
};
constexpr std::array<float, 136> faceTemplate{
    82.90023f,  110.67488f,  83.22322f,   123.085335f, 84.47072f,   135.4307f,   86.75285f,   147.68384f, 90.809326f,
    159.2537f,  97.34135f,   169.40443f,  105.877686f, 177.78998f,  116.192116f, 183.91545f,  128.16042f, 185.98103f,
    140.0685f,  184.00696f,  150.32971f,  177.89096f,  159.02441f,  169.56679f,  165.52925f,  159.41684f, 169.5393f,
    147.9404f,  172.03545f,  135.65337f,  173.43039f,  123.31554f,  173.74275f,  110.83739f,  89.42493f,  100.6789f,
    94.797554f, 94.50132f,   102.995026f, 92.06293f,   111.6119f,   92.87481f,   119.782875f, 95.91087f,  136.6855f,
    95.7244f,   144.94225f,  92.76647f,   153.73872f,  92.00017f,   161.92758f,  94.43385f,   167.26498f, 100.70296f,
    128.21661f, 106.17214f,  128.18298f,  114.37866f,  128.14717f,  122.17109f,  128.15654f,  130.36649f, 117.61493f,
    137.4601f,  122.58911f,  139.19933f,  128.14513f,  140.4523f,   133.81406f,  139.179f,    138.7472f,  137.54182f,
    98.17038f,  109.29621f,  103.44719f,  105.98245f,  109.91292f,  105.89628f,  115.67222f,  109.82959f, 109.58616f,
    111.20315f, 103.366005f, 111.26591f,  140.67989f,  109.895645f, 146.60141f,  105.92774f,  152.9716f,  106.02035f,
    158.35631f, 109.224014f, 152.99763f,  111.255295f, 146.8585f,   111.16664f,  109.3473f,   153.72766f, 116.19991f,
    150.69073f, 123.22206f,  149.10994f,  128.15526f,  150.30867f,  133.06465f,  149.05745f,  140.11885f, 150.77834f,
    147.0913f,  153.84396f,  140.4599f,   159.13786f,  133.84592f,  161.67036f,  128.2508f,   162.28343f, 122.54482f,
    161.69795f, 115.92008f,  158.95747f,  111.87914f,  153.98709f,  122.992035f, 153.51335f,  128.14847f, 154.03154f,
    133.4192f,  153.46712f,  144.57138f,  153.98459f,  133.49919f,  155.80072f,  128.20016f,  156.35832f, 122.87997f,
    155.82014f,
};

cv::Mat scaledTemplate(const std::array<float, 136>& points, float reference, cv::Size resolution)
{
    CHECK_EQ(resolution.width, resolution.height);
    const double factor = resolution.width / static_cast<double>(reference);
    cv::Mat scaled(68, 2, CV_32F);
    for (int i = 0; i < 136; ++i)
        scaled.ptr<float>()[i] = static_cast<float>(points[i] * factor);
    return scaled;
}

} // namespace

cv::Mat getCanonicLandmarks_head(cv::Size resolution)
{
    return scaledTemplate(headTemplate, headReference, resolution);
}

cv::Mat getCanonicLandmarks_face(cv::Size resolution)
{
    return scaledTemplate(faceTemplate, faceReference, resolution);
}

// The fitted T leads from the picture to the crop; warpAffine inverts it itself to sample. A
// caller that wants to carry points found in the crop back to the picture has to invert
// `transform` first. The canonic landmarks must be scaled for `size`, or the face lands elsewhere
// in the crop.
cv::Mat image2roi(const cv::Mat& image, cv::InputArray landmarks, cv::InputArray canonicLandmarks, const cv::Mat* extra,
                  cv::Mat* extraOut, cv::Mat* transform, cv::Size size)
{
    const cv::Mat T = estimateAffineTransform(landmarks, canonicLandmarks, false);
    cv::Mat crop;
    cv::warpAffine(image, crop, T, size, cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(cropGrey));
    // Nearest-neighbour sampling keeps the values of `extra` unmixed, and what lies outside it
    // becomes 255. Nothing is written unless both pointers are given.
    if (extra && extraOut)
        cv::warpAffine(*extra, *extraOut, T, size, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar::all(255));
    if (transform)
        *transform = T;
    return crop;
}

cv::Mat image2roi(const cv::Mat& image, cv::InputArray landmarks, float sideFactor, float shiftNumerator,
                  float shiftDenominator, cv::Size size)
{
    // One row for each point, so that each row counts as a sample below. The doubles go into a new
    // buffer when the landmarks are floats, which leaves the caller's values alone.
    cv::Mat points = landmarks.getMat().reshape(1, 68);
    points.convertTo(points, CV_64F);
    cv::Mat covariance, mean;
    cv::calcCovarMatrix(points, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE);
    // The determinant is the product of the variances along the cloud's two main axes, so its
    // fourth root is the geometric mean of the two deviations, in pixels and independent of the
    // face's roll. Deviations of 20 and 45 give 30.
    const double spread = std::pow(cv::determinant(covariance), 0.25);
    const int side = static_cast<int>(std::nearbyint(sideFactor * spread));
    const double cx = mean.at<double>(0);
    // The shift follows the longer side of the whole picture, not the face: 1000 pixels with 1
    // over 20 move the centre down by 50.
    const double cy = mean.at<double>(1) + static_cast<double>(static_cast<float>(std::max(image.rows, image.cols)) *
                                                               shiftNumerator / shiftDenominator);
    const int x0 = static_cast<int>(cx - side / 2.0);
    const int y0 = static_cast<int>(cy - side / 2.0);
    LOG(INFO) << "roi: " << cv::Rect(x0, y0, side, side);
    // The largest overhang on any side is added on all four, so one number corrects both
    // coordinates. With x0 = -30, side 200 and a picture 150 wide, the left overhang is 30 and the
    // right 20; a pad of 30 makes the square start at 0 and end at 200 of 210.
    const int pad = std::max({0, -x0, -y0, x0 + side - image.cols, y0 + side - image.rows});
    cv::Mat padded;
    cv::copyMakeBorder(image, padded, pad, pad, pad, pad, cv::BORDER_REFLECT_101);
    cv::Mat crop;
    cv::resize(padded(cv::Rect(x0 + pad, y0 + pad, side, side)), crop, size, 0, 0, cv::INTER_LINEAR);
    return crop;
}

} // namespace vendrill
