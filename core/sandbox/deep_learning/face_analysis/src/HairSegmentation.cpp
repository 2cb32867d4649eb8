/*
 * Segments hair, names a haircut and estimates the colour of hair and brows. HairSegmenterCNN
 * crops the face to a landmark template and runs a network on the crop; HairClassifierCNN takes an
 * image and a hair mask of its own fixed resolution and picks a name from a word list. The two
 * colour functions need no network: they select pixels by a mask or by landmarks and reduce them
 * to one BGR colour. Inputs of the wrong size or type are stopped by checks.
 */
#include "face_analysis/HairSegmentation.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "engine/ImageNetworks.h"
#include "face_analysis/Landmarks.h"
#include "io/TextData.h"
#include "resource_system/ResourceManager.h"
#include "rgbd_utils/SingleThread.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace vendrill {
namespace {

// One row for the size of the template's canvas, then 68 landmark rows.
constexpr int templateRows = 69;
// The comparison is strict, so only mask values from 251 to 255 count as hair.
constexpr int hairMaskLevel = 250;
constexpr int leastHairPixels = 20;

/// The two brows' landmarks, in order along each brow.
const std::vector<std::vector<std::size_t>> browsIndices{{17, 18, 19, 20, 21}, {22, 23, 24, 25, 26}};

/// The median of the channel's values under the mask: the least value whose cumulative share reaches one half.
double medianChannelValue(const cv::Mat& channel, const cv::Mat& mask)
{
    const int n = cv::countNonZero(mask);
    if (n == 0)
        return -1;
    constexpr int binNum = 256;
    int histogram[binNum] = {};
    for (int y = 0; y < channel.rows; ++y) {
        const auto* values = channel.ptr<uchar>(y);
        const auto* inside = mask.ptr<uchar>(y);
        for (int x = 0; x < channel.cols; ++x)
            if (inside[x] != 0)
                ++histogram[values[x]];
    }
    const float share = 1.0f / static_cast<float>(n);
    int running = 0;
    for (int value = 0; value < binNum; ++value) {
        running += histogram[value];
        if (static_cast<float>(running) * share >= 0.5f)
            return value;
    }
    return -1;
}

} // namespace

HairSegmenterCNN::HairSegmenterCNN()
    : HairSegmenterCNN(pathJoin(filenames::hairResourcesFolder, filenames::hairSegmentationFolder,
                                filenames::hairNetworkFolder, filenames::hairNetworkFilename),
                       pathJoin(filenames::hairResourcesFolder, filenames::hairSegmentationFolder,
                                filenames::hairSegCanonicLandmarksFilename))
{}

HairSegmenterCNN::HairSegmenterCNN(const std::string& networkPath, const std::string& canonicLandmarksPath)
    : networkPath(networkPath)
{
    const auto resource = ResourceManager::getInstance()->getResource(canonicLandmarksPath);
    const cv::Mat mat = loadFloatMatFromStream(resource->getStream(), templateRows, 2);
    CHECK(!mat.empty()) << "Could not load landmarks from " << canonicLandmarksPath;
    const int width = static_cast<int>(mat.at<float>(0, 0));
    const int height = static_cast<int>(mat.at<float>(0, 1));
    CHECK(width == height);
    CHECK(width > 0) << "the template's canvas is empty";
    // The clone gives the landmarks a buffer of their own. They are then scaled from the
    // template's canvas to the network's: a canvas twice as wide as resolution halves every
    // coordinate.
    canonicLandmarks = mat.rowRange(1, templateRows).clone();
    if (width != resolution)
        canonicLandmarks *= static_cast<double>(static_cast<float>(resolution) / static_cast<float>(width));
}

// The mask belongs to the crop, not to the full image; a caller who needs to relate the two passes
// transform, which receives the matrix used for the crop. It may be null.
void HairSegmenterCNN::segment(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                               cv::Mat& maskROI, cv::Ptr<cv::Mat> transform, bool probability)
{
    cv::Mat cropTransform;
    cropAlongTemplate(image, landmarks, canonicLandmarks, resolution, imageROI, cropTransform);
    segmentROI(imageROI, maskROI, probability);
    if (transform)
        cropTransform.copyTo(*transform);
}

void HairSegmenterCNN::segmentROI(const cv::Mat& imageROI, cv::Mat& maskROI, bool probability)
{
    CHECK(!imageROI.empty());
    CHECK(imageROI.size() == cv::Size(resolution, resolution));
    CHECK(imageROI.type() == CV_8UC3);
    {
        // The scope ends with the network call, so the checks that follow run outside it.
        const SerialLoopsScope serialLoops;
        mxnet_segment_haircut(networkPath, imageROI, maskROI, probability, nullptr);
    }
    CHECK(maskROI.size() == imageROI.size());
    if (probability)
        CHECK(maskROI.type() == CV_32FC1);
    else
        CHECK(maskROI.type() == CV_8UC1);
}

HairClassifierCNN::HairClassifierCNN()
    : HairClassifierCNN(
          pathJoin(filenames::hairResourcesFolder, filenames::hairClassificationFolder, filenames::hairNetworkFolder,
                   filenames::hairNetworkFilename),
          pathJoin(filenames::hairResourcesFolder, filenames::hairClassificationFolder, filenames::hairClassList))
{}

// Names are split at white space, so a name cannot contain a blank. Their order is the contract
// with the network: name i belongs to score column i.
HairClassifierCNN::HairClassifierCNN(const std::string& networkPath, const std::string& haircutDictionaryPath)
    : networkPath(networkPath)
{
    const auto resource = ResourceManager::getInstance()->getResource(haircutDictionaryPath);
    std::istream& stream = resource->getStream();
    for (std::string name; stream >> name;)
        haircutDictionary.push_back(name);
    CHECK(!haircutDictionary.empty());
}

std::string HairClassifierCNN::classify(const cv::Mat& image, const cv::Mat& hairMask, cv::Ptr<cv::Mat> scores)
{
    CHECK(!haircutDictionary.empty());
    CHECK(image.rows == resolution && image.cols == resolution) << image.rows << " " << image.cols << " " << resolution;
    CHECK(hairMask.rows == resolution && hairMask.cols == resolution)
        << hairMask.rows << " " << hairMask.cols << " " << resolution;
    CHECK(image.type() == CV_8UC3);
    CHECK(hairMask.type() == CV_8UC1);
    cv::Mat score;
    {
        const SingleThreadScope singleThread;
        mxnet_classify_haircut(networkPath, image, hairMask, score, nullptr);
    }
    const cv::Size haircutDictionarySize(static_cast<int>(haircutDictionary.size()), 1);
    // One score per name is required, since the column of the best score indexes the dictionary at
    // the end.
    CHECK(score.size() == haircutDictionarySize) << score.size() << " != " << haircutDictionarySize;
    CHECK(score.type() == CV_32FC1);

    // Softmax, shifted by the largest score so that no exponential overflows.
    double largest = 0;
    cv::minMaxLoc(score, nullptr, &largest);
    double sum = 0;
    // The Mat_ wrapper shares its data with score because the element type already matches, so the
    // loop changes score itself. Scores 1 and 3 become exp(-2) = 0.135 and 1, and after the
    // division about 0.12 and 0.88.
    for (float& value : cv::Mat_<float>(score)) {
        value = std::exp(static_cast<float>(value - largest));
        sum += value;
    }
    sum += 1.1920928955078125e-07;
    for (float& value : cv::Mat_<float>(score))
        value = static_cast<float>(value / sum);
    if (scores)
        *scores = score;
    cv::Point best;
    cv::minMaxLoc(score, nullptr, nullptr, nullptr, &best);
    return haircutDictionary[best.x];
}

// Linear between the two coefficients and constant outside the value range; minValue and maxValue
// must differ. With coefficients 0.95 to 1.09 over 35 to 150, a value of 92.5 lies halfway and
// gives 1.02.
float calcLuminanceCoeff(float value, float minCoeff, float maxCoeff, float minValue, float maxValue)
{
    float t = (value - minValue) / (maxValue - minValue);
    t = std::max(std::min(t, 1.0f), 0.0f);
    return minCoeff + t * (maxCoeff - minCoeff);
}

// Returns -1 in the three colour channels when fewer than 20 pixels are hair, so callers must test
// for that before using the colour. Each channel's median is taken by itself, so the result need
// not be the colour of an actual pixel.
cv::Scalar estimateHairColor(const cv::Mat& image, const cv::Mat& hairMask, bool adjustLuminance)
{
    CHECK(!image.empty());
    CHECK(image.size() == hairMask.size());
    CHECK(hairMask.type() == CV_8UC1);
    CHECK_EQ(image.type(), CV_8UC3) << "hair colour needs an 8-bit BGR image";
    const cv::Mat hair = hairMask > hairMaskLevel;
    cv::Scalar colour(-1, -1, -1, 0);
    if (cv::countNonZero(hair) < leastHairPixels)
        return colour;
    std::vector<cv::Mat> channels;
    cv::split(image, channels);
    for (int c = 0; c < 3; ++c)
        colour[c] = std::floor(medianChannelValue(channels[c], hair));
    if (!adjustLuminance || (colour[0] == -1 && colour[1] == -1 && colour[2] == -1))
        return colour;

    cv::Mat pixel(1, 1, CV_8UC3);
    for (int c = 0; c < 3; ++c)
        pixel.at<cv::Vec3b>(0, 0)[c] = static_cast<uchar>(static_cast<int>(colour[c]) & 0xFF);
    cv::Mat hsv;
    cv::cvtColor(pixel, hsv, cv::COLOR_BGR2HSV);
    // The largest channel is also the V of HSV, so the factor depends on the very value it scales:
    // dark colours get darker and bright ones brighter. A largest channel of 100 gives a factor of
    // about 1.029 and a new V of 103.
    const float largest = static_cast<float>(std::max({colour[0], colour[1], colour[2]}));
    const float factor = calcLuminanceCoeff(largest, 0.95f, 1.09f, 35, 150);
    uchar& value = hsv.at<cv::Vec3b>(0, 0)[2];
    // The cap comes before the cast, because 240 * 1.09 = 261.6 would not fit into a byte.
    value = static_cast<uchar>(std::nearbyint(std::min(static_cast<double>(factor) * value, 255.0)));
    cv::cvtColor(hsv, pixel, cv::COLOR_HSV2BGR);
    const cv::Vec3b adjusted = pixel.at<cv::Vec3b>(0, 0);
    return {static_cast<double>(adjusted[0]), static_cast<double>(adjusted[1]), static_cast<double>(adjusted[2]), 0};
}

// Averages the darker pixels inside the brow outlines, which keeps lighter skin between the hairs
// out of the result. If no outline pixel lies in the image it returns zeros, not the -1 of
// estimateHairColor.
cv::Scalar estimateBrowsColor(const cv::Mat& faceImg, const std::vector<cv::Point2f>& landmarks)
{
    CHECK_EQ(landmarks.size(), 68u) << "Expected to work with dlib landmarks.";
    CHECK_EQ(faceImg.type(), CV_8UC3);
    cv::Mat grayFaceImg;
    cv::cvtColor(faceImg, grayFaceImg, cv::COLOR_BGR2GRAY);
    CHECK_EQ(grayFaceImg.channels(), 1);
    CHECK_EQ(grayFaceImg.type(), 0);

    cv::Mat mask = cv::Mat::zeros(grayFaceImg.size(), CV_8UC1);
    for (const auto& brow : browsIndices) {
        std::vector<cv::Point> polygon;
        for (const std::size_t index : brow)
            polygon.emplace_back(cvRound(landmarks[index].x), cvRound(landmarks[index].y));
        cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(255), cv::LINE_8, 0);
    }
    std::vector<uchar> values;
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x)
            if (mask.at<uchar>(y, x) != 0)
                values.push_back(grayFaceImg.at<uchar>(y, x));
    if (values.empty())
        return {0, 0, 0, 0};
    std::sort(values.begin(), values.end());
    // The value one third up the sorted list is the limit, and pixels equal to it stay. Of nine
    // values 10, 20 ... 90 the limit is 40 and four pixels remain, so the mean never runs over an
    // empty mask.
    const uchar threshold = values[values.size() / 3];
    mask.setTo(0, grayFaceImg > threshold);
    cv::Scalar mean = cv::mean(faceImg, mask);
    mean[3] = 0;
    return mean;
}

} // namespace vendrill
