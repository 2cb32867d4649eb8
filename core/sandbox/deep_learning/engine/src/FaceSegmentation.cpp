#include "engine/FaceSegmentation.h"

#include "base/Check.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace vendrill {
namespace {

constexpr int grabCutIterations = 10;
constexpr int maskMorphologySteps = 10;
constexpr int faceLevel = 128;

int roundEven(double v)
{
    return static_cast<int>(std::nearbyint(v));
}

/// The square the network sees: centred on the landmarks' mean, its side `roiScale` times the fourth root of the
/// determinant of their covariance (the geometric mean of their deviations along their principal axes).
cv::Rect learningSquare(const std::vector<cv::Point2f>& landmarks, float roiScale)
{
    cv::Mat points(static_cast<int>(landmarks.size()), 2, CV_32F, const_cast<cv::Point2f*>(landmarks.data()));
    points.convertTo(points, CV_64F);
    cv::Mat covariance, mean;
    cv::calcCovarMatrix(points, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE);
    CHECK_EQ(mean.type(), CV_64FC1);
    const int P = roundEven(roiScale * std::pow(cv::determinant(covariance), 0.25));
    CHECK(P > 0) << "the landmarks span no square";
    return cv::Rect(roundEven(mean.at<double>(0)) - P / 2, roundEven(mean.at<double>(1)) - P / 2, P, P);
}

/// The network's face probabilities on `input` as 8-bit levels, at the size of `input`.
cv::Mat predictMask(DnnManager& manager, const cv::Mat& input, const std::string& serverAddress)
{
    DnnConfig config;
    config.modelName = "segmentation";
    config.serverAddress = serverAddress;
    config.modelFiles[config.modelName] = segmentationModelFile;
    config.inputLayers[config.modelName] = {{config.inputNames.front(), "input_1"}};
    config.outputLayers[config.modelName] = {{"mask", ""}};
    cv::Mat output;
    manager.dnnPredict(input, config, output);
    cv::Mat segmentationMask;
    output.convertTo(segmentationMask, CV_8U, 255);
    LOG(INFO) << segmentationMask.rows << ' ' << segmentationMask.cols;
    if (segmentationMask.size() != input.size()) {
        LOG(WARNING) << "segmentation mask has different size: " << input.size() << " vs " << segmentationMask.size();
        if (!segmentationMask.empty())
            cv::resize(segmentationMask, segmentationMask, input.size(), 0, 0, cv::INTER_LINEAR);
    }
    CHECK(!segmentationMask.empty());
    return segmentationMask;
}

/// The mask put back over the square of the image padded by `border` on every side, as a view of the image's area.
cv::Mat faceMaskOf(const cv::Mat& segmentationMask, const cv::Rect& square, cv::Size imageSize, int border)
{
    const int b = border;
    cv::Mat canvas = cv::Mat::zeros(imageSize.height + 2 * b, imageSize.width + 2 * b, CV_8UC1);
    cv::Mat back;
    cv::resize(segmentationMask, back, square.size(), 0, 0, cv::INTER_LINEAR);
    back.copyTo(canvas(square));
    LOG(INFO) << canvas.cols << ' ' << canvas.rows;
    LOG(INFO) << imageSize.width << ' ' << imageSize.height;
    LOG(INFO) << b;
    return canvas(cv::Rect(b, b, imageSize.width, imageSize.height));
}

/// The image scaled to the output height with every pixel the mask leaves out of the face painted in the background
/// colour. `inputScale` is the network input's side over the square's.
void paintBackground(const cv::Mat& image, const cv::Mat& segmentationMask, const cv::Rect& square, int border,
                     double inputScale, const SegmentationParams& params, cv::Mat& segmentedImage)
{
    const int b = border;
    const double s = static_cast<double>(params.outputHeight) / image.rows;
    cv::resize(image, segmentedImage, cv::Size(), s, s, cv::INTER_LINEAR);
    cv::Mat extended = cv::Mat::zeros(static_cast<int>(std::lround((image.rows + 2 * b) * s)),
                                      static_cast<int>(std::lround((image.cols + 2 * b) * s)), CV_8UC1);
    LOG(INFO) << "extended roi...";
    cv::Mat pasted;
    cv::resize(segmentationMask, pasted, cv::Size(), s / inputScale, s / inputScale, cv::INTER_NEAREST);
    const cv::Point corner(static_cast<int>(std::floor(square.x * s)), static_cast<int>(std::floor(square.y * s)));
    const cv::Rect target = cv::Rect(corner, pasted.size()) & cv::Rect(0, 0, extended.cols, extended.rows);
    pasted(cv::Rect(0, 0, target.width, target.height)).copyTo(extended(target));
    LOG(INFO) << "roi: " << corner.x << ' ' << corner.y << ' ' << pasted.cols << ' ' << pasted.rows;
    LOG(INFO) << "done.";
    LOG(INFO) << "final mask...";
    const int offset = static_cast<int>(std::lround(s * b));
    const cv::Rect over = cv::Rect(offset, offset, segmentedImage.cols, segmentedImage.rows) &
                          cv::Rect(0, 0, extended.cols, extended.rows);
    const cv::Mat overlay = extended(over);
    const cv::Vec3b background(cv::saturate_cast<std::uint8_t>(params.backgroundColor[0]),
                               cv::saturate_cast<std::uint8_t>(params.backgroundColor[1]),
                               cv::saturate_cast<std::uint8_t>(params.backgroundColor[2]));
    for (int y = 0; y < overlay.rows; ++y)
        for (int x = 0; x < overlay.cols; ++x)
            if (overlay.at<std::uint8_t>(y, x) < faceLevel)
                segmentedImage.at<cv::Vec3b>(y, x) = background;
    LOG(INFO) << extended.rows << ' ' << extended.cols;
    LOG(INFO) << "done.";
}

} // namespace

void segmentFace(DnnManager& manager, const cv::Mat& image, const std::vector<cv::Point2f>& landmarks,
                 cv::Mat& segmentedImage, cv::Mat& faceMask, const SegmentationParams& params)
{
    CHECK_EQ(image.type(), CV_8UC3);
    CHECK(landmarks.size() >= 2) << "the face needs landmarks";
    cv::Rect square = learningSquare(landmarks, params.roiScale);
    LOG(INFO) << "learning roi: " << square;

    // The image is padded with black where the square reaches past its edges.
    const int P = square.width;
    const int b = std::max({0, -square.x, -square.y, square.x + P - image.cols, square.y + P - image.rows});
    cv::Mat padded = image;
    if (b > 0) {
        cv::copyMakeBorder(image, padded, b, b, b, b, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        square += cv::Point(b, b);
    }
    const double W = static_cast<double>(params.networkInputSize) / P;
    cv::Mat input;
    cv::resize(padded(square), input, cv::Size(), W, W, cv::INTER_LINEAR);
    input.convertTo(input, CV_32FC3, 1.0 / 255);

    const cv::Mat segmentationMask = predictMask(manager, input, params.serverAddress);
    faceMask = faceMaskOf(segmentationMask, square, image.size(), b);
    LOG(INFO) << "ok";
    paintBackground(image, segmentationMask, square, b, W, params, segmentedImage);
}

void postProcessSegmentation(const cv::Mat& image, cv::Mat& mask)
{
    CHECK_EQ(image.type(), CV_8UC3);
    CHECK_EQ(mask.size(), image.size());
    CHECK_EQ(mask.type(), CV_8UC1);
    cv::Mat sure, probable;
    cv::erode(mask, sure, cv::Mat(), cv::Point(-1, -1), maskMorphologySteps);
    cv::dilate(mask, probable, cv::Mat(), cv::Point(-1, -1), maskMorphologySteps);
    cv::Mat labels(image.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
    labels.setTo(cv::GC_PR_BGD, probable);
    labels.setTo(cv::GC_PR_FGD, mask);
    labels.setTo(cv::GC_FGD, sure);
    cv::Mat background, foreground;
    cv::grabCut(image, labels, cv::Rect(), background, foreground, grabCutIterations, cv::GC_INIT_WITH_MASK);
    mask = (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD);
}

} // namespace vendrill
