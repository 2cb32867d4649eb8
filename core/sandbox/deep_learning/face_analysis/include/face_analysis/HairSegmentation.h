#pragma once

// Hair in a face photo: a 256 x 256 crop aligned by the 68 landmarks to a template, its per-pixel hair mask from the
// converted segmentation network, the haircut named by the classification network, and hair and brow colours.
// Colours are (blue, green, red, 0).

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vendrill {

/// Keeps the network's resource name; the network is read on every call.
class HairSegmenterCNN {
public:
    /// The shipped network and template.
    HairSegmenterCNN();
    /// `canonicLandmarksPath`: a resource of 69 rows of two numbers, the square canvas's side and then the 68 points.
    HairSegmenterCNN(const std::string& networkPath, const std::string& canonicLandmarksPath);

    /// The aligned crop of a CV_8UC3 photo and its hair mask: CV_32FC1 probabilities with `probability`, else CV_8UC1
    /// 0..255. `transform`, when it holds a matrix, receives the 2 x 3 map from photo to crop pixels.
    void segment(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI, cv::Mat& maskROI,
                 cv::Ptr<cv::Mat> transform, bool probability);
    /// The hair mask of a 256 x 256 CV_8UC3 crop.
    void segmentROI(const cv::Mat& imageROI, cv::Mat& maskROI, bool probability);

    const cv::Mat& getCanonicLandmarks() const { return canonicLandmarks; }
    int getResolution() const { return resolution; }

private:
    static constexpr int resolution = 256;
    cv::Mat canonicLandmarks; // 68 x 2 CV_32F, pixels of the crop
    std::string networkPath;
};

/// Keeps the network's resource name; the network is read on every call.
class HairClassifierCNN {
public:
    HairClassifierCNN();
    /// `haircutDictionaryPath`: a resource of haircut names separated by white space, in score order.
    HairClassifierCNN(const std::string& networkPath, const std::string& haircutDictionaryPath);

    /// The best haircut of a 256 x 256 CV_8UC3 crop and its CV_8UC1 hair mask; `scores`, when it holds a matrix,
    /// receives the 1 x N softmax scores.
    std::string classify(const cv::Mat& image, const cv::Mat& hairMask, cv::Ptr<cv::Mat> scores);
    const std::vector<std::string>& getHaircutDictionary() const { return haircutDictionary; }

private:
    static constexpr int resolution = 256;
    std::vector<std::string> haircutDictionary;
    std::string networkPath;
};

/// minCoeff to maxCoeff, linearly as `value` runs from minValue to maxValue, held at the ends.
float calcLuminanceCoeff(float value, float minCoeff, float maxCoeff, float minValue, float maxValue);

/// The per-channel median of the pixels whose mask value is above 250 (whole numbers), or (-1, -1, -1, 0) for fewer
/// than 20 of them. With `adjustLuminance` dark hair is darkened by up to 5 % and light hair brightened by up to 9 %.
cv::Scalar estimateHairColor(const cv::Mat& image, const cv::Mat& hairMask, bool adjustLuminance);

/// The mean colour of the darkest third of the pixels inside the two brow polygons (landmarks 17-21 and 22-26 of the
/// 68), or all zero when the polygons cover no pixel.
cv::Scalar estimateBrowsColor(const cv::Mat& faceImg, const std::vector<cv::Point2f>& landmarks);

} // namespace vendrill
