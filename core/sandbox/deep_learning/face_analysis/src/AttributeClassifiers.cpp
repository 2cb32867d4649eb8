/*
 * Labels a face photo as child or not, female or male, and with one of three race names, each with
 * its scores. Every classifier takes its landmark template and network at construction; a
 * prediction crops the photo along that template, scores the crop together with its mirror image
 * and returns the index of the highest mean score. That index points into the class names, so
 * their order must match the network's outputs. The functions at the end build a classifier on
 * each call, loading its network anew, and write the winner into the JSON result.
 */
#include "face_analysis/AttributeClassifiers.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/Landmarks.h"
#include "io/TextData.h"
#include "resource_system/ResourceManager.h"
#include "rgbd_utils/SingleThread.h"

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>

namespace vendrill {
namespace {

constexpr int smallCrop = 128;
constexpr int raceCrop = 256;
// The canvas width and height in the first row, then one row for each of the 68 landmarks.
constexpr int templateRows = 69;

std::string networkName(const std::string& folder, const std::string& network, const std::string& file)
{
    return pathJoin(folder, network, file);
}

} // namespace

namespace detail {

void FaceClassifier::readNetwork(const std::string& networkPath, bool fromResources)
{
    if (fromResources) {
        LOG(INFO) << networkPath;
        const std::string nnBuf = ResourceManager::getInstance()->getResource(networkPath)->extractData();
        // The length goes along with the pointer because binary content may hold zero bytes, where
        // a plain C string would end.
        CHECK(net.read(nnBuf.c_str(), nnBuf.size())) << "Could not load the net from " << networkPath;
    } else {
        CHECK(net.read(networkPath.c_str())) << "Could not load the net from " << networkPath;
    }
}

// Brings the template from its own canvas to the crop's scale, so `resolution` must be set before
// the call. With a canvas of 256 and a crop of 128, the point (100, 60) becomes (50, 30).
void FaceClassifier::readTemplate(const std::string& canonicLandmarksPath, bool fromResources)
{
    cv::Mat mat;
    if (fromResources) {
        LOG(INFO) << canonicLandmarksPath;
        const auto resource = ResourceManager::getInstance()->getResource(canonicLandmarksPath);
        mat = loadFloatMatFromStream(resource->getStream(), templateRows, 2);
    } else {
        std::ifstream file(canonicLandmarksPath);
        CHECK(file.is_open()) << canonicLandmarksPath;
        mat = loadFloatMatFromStream(file, templateRows, 2);
    }
    CHECK(!mat.empty()) << "Could not load landmarks from " << canonicLandmarksPath;
    // The canvas size is read as floats like the points below it, so it is rounded before the two
    // sides are compared.
    const int width = static_cast<int>(std::lround(mat.at<float>(0, 0)));
    const int height = static_cast<int>(std::lround(mat.at<float>(0, 1)));
    CHECK(width == height) << "Relolution of canonic landmarks is supposed to be square";
    CHECK(width > 0) << "the template's canvas is empty";
    canonicLandmarks = mat.rowRange(1, templateRows).clone();
    if (width != resolution)
        canonicLandmarks *= static_cast<double>(resolution) / width;
}

// Aligns the photo first and leaves the scoring to `classifyROI`. `transform` may be null, and is
// written only once the scoring is done.
int FaceClassifier::classify(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                             cv::Mat& scores, cv::Mat* transform)
{
    cv::Mat cropTransform;
    cropAlongTemplate(image, landmarks, canonicLandmarks, resolution, imageROI, cropTransform);
    const int best = classifyROI(imageROI, scores);
    if (transform)
        *transform = cropTransform;
    return best;
}

// Returns the column of the best class; `scores` becomes a 1 x N row of floats in the order of
// `classNames`.
int FaceClassifier::classifyROI(const cv::Mat& imageROI, cv::Mat& scores)
{
    CHECK(!imageROI.empty());
    const cv::Size sz(resolution, resolution);
    CHECK(imageROI.size() == sz) << "imageROI must be resized to " << sz;
    CHECK(imageROI.type() == CV_8UC3);
    cv::Mat rgb;
    // The channels are put in RGB order here, which is why `blobFromImage` below is told not to
    // swap them.
    cv::cvtColor(imageROI, rgb, cv::COLOR_BGR2RGB);
    const SingleThreadScope singleThread;
    CHECK(!net.empty());
    // A face and its mirror image are the same person, but the networks answer differently for them (the astronaut
    // reads as a woman 0.96 and, mirrored, 0.64): each crop is scored as it is and mirrored, and the two averaged.
    cv::Mat mirrored;
    cv::flip(rgb, mirrored, 1);
    // An empty matrix marks the first view in the loop. Scores left over from the caller's last
    // prediction would otherwise be added to the new ones.
    scores.release();
    for (const cv::Mat* view : {&rgb, &mirrored}) {
        const cv::Mat normalized = DANV2Inference::normalizeImage(*view);
        CHECK(normalized.channels() == 3);
        // The values are already scaled to -1..1, so the blob only rearranges the pixels into
        // planes: no further scaling, mean or cropping.
        net.setInput(cv::dnn::blobFromImage(normalized, 1.0, normalized.size(), cv::Scalar(), false, false), "input_1");
        // The network's output is reused by its next pass: keep a copy.
        const cv::Mat viewScores = net.forward().reshape(1, 1).clone();
        // One score per class name; this catches a network whose output count differs from the
        // list, before an index is used on either.
        CHECK(viewScores.size() == cv::Size(static_cast<int>(classNames.size()), 1));
        CHECK(viewScores.type() == CV_32F);
        // Each view counts half, so scores of 0.96 and 0.64 for a class give 0.48 + 0.32 = 0.80.
        scores = scores.empty() ? viewScores * 0.5 : scores + viewScores * 0.5;
    }
    cv::Point best;
    cv::minMaxLoc(scores, nullptr, nullptr, nullptr, &best);
    return best.x;
}

// The base class sets the crop side that `readTemplate` scales to. The names arrive last, which is
// early enough because only scoring looks at them.
TwoClassFaceClassifier::TwoClassFaceClassifier(const std::string& networkPath, const std::string& canonicLandmarksPath,
                                               bool fromResources, std::vector<std::string> names)
    : FaceClassifier(smallCrop, {})
{
    readTemplate(canonicLandmarksPath, fromResources);
    readNetwork(networkPath, fromResources);
    classNames = std::move(names);
}

// An empty `scores` or `transform` pointer means that the caller does not want that output.
int TwoClassFaceClassifier::predict(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                                    cv::Ptr<cv::Vec2f> scores, cv::Ptr<cv::Mat> transform)
{
    cv::Mat local;
    const int best = classify(image, landmarks, imageROI, local, transform.get());
    if (scores)
        *scores = cv::Vec2f(local.at<float>(0), local.at<float>(1));
    return best;
}

// For a crop that is already aligned: it must be 128 x 128 BGR, as no landmarks are used here to
// correct it.
int TwoClassFaceClassifier::predictROI(const cv::Mat& imageROI, cv::Ptr<cv::Vec2f> scores)
{
    cv::Mat local;
    const int best = classifyROI(imageROI, local);
    if (scores)
        *scores = cv::Vec2f(local.at<float>(0), local.at<float>(1));
    return best;
}

} // namespace detail

AgeClassifierCNN::AgeClassifierCNN()
    : AgeClassifierCNN(
          networkName(filenames::ageResourcesFolder, filenames::ageNetworkFolder, filenames::ageNetworkFilename),
          pathJoin(filenames::ageResourcesFolder, filenames::ageCanonicLandmarksFilename), true)
{}

// Index 0 is "child" and index 1 "not_child"; swapping the names would invert the answer.
AgeClassifierCNN::AgeClassifierCNN(const std::string& networkPath, const std::string& canonicLandmarksPath,
                                   bool fromResources)
    : TwoClassFaceClassifier(networkPath, canonicLandmarksPath, fromResources, {"child", "not_child"})
{}

GenderClassifierCNN::GenderClassifierCNN()
    : GenderClassifierCNN(networkName(filenames::genderResourcesFolder, filenames::genderNetworkFolder,
                                      filenames::genderNetworkFilename),
                          pathJoin(filenames::genderResourcesFolder, filenames::genderCanonicLandmarksFilename), true)
{}

GenderClassifierCNN::GenderClassifierCNN(const std::string& networkPath, const std::string& canonicLandmarksPath,
                                         bool fromResources)
    : TwoClassFaceClassifier(networkPath, canonicLandmarksPath, fromResources, {"female", "male"})
{}

RaceClassifierCNN::RaceClassifierCNN()
    : RaceClassifierCNN(
          networkName(filenames::raceResourcesFolder, filenames::raceNetworkFolder, filenames::raceNetworkFilename),
          true)
{}

RaceClassifierCNN::RaceClassifierCNN(const std::string& networkPath, bool fromResources)
    : FaceClassifier(raceCrop, {"white", "black", "asian"})
{
    readNetwork(networkPath, fromResources);
    // The template is requested at the crop's own size, so it needs no rescaling as those read
    // from a file may.
    canonicLandmarks = getCanonicLandmarks_head(cv::Size(raceCrop, raceCrop));
}

int RaceClassifierCNN::predict(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                               cv::Ptr<cv::Mat> scores, cv::Ptr<cv::Mat> transform)
{
    cv::Mat local;
    const int best = classify(image, landmarks, imageROI, local, transform.get());
    if (scores)
        *scores = local;
    return best;
}

int RaceClassifierCNN::predictROI(const cv::Mat& imageROI, cv::Ptr<cv::Mat> scores)
{
    cv::Mat local;
    const int best = classifyROI(imageROI, local);
    if (scores)
        *scores = local;
    return best;
}

namespace {

/// Writes the best class under `key` and its score under `key` + "_confidence".
void classifyTwo(detail::TwoClassFaceClassifier& classifier, const cv::Mat& image,
                 const std::vector<cv::Point2f>& landmarks, Json::Value& result, const std::string& key)
{
    cv::Mat crop;
    // The pair is allocated up front because `predict` fills only a pointer that holds something.
    const auto scores = cv::makePtr<cv::Vec2f>(0.f, 0.f);
    const int best = classifier.predict(image, landmarks, crop, scores, nullptr);
    result[key] = classifier.getClassNames()[best];
    // The score is the mean over both views: with (0.25, 0.75) the best index is 1 and the
    // confidence 0.75.
    result[key + "_confidence"] = static_cast<double>((*scores)[best]);
}

} // namespace

void classifyAge(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, Json::Value& result)
{
    AgeClassifierCNN classifier;
    classifyTwo(classifier, image, landmarks, result, "age");
}

void classifyGender(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, Json::Value& result)
{
    GenderClassifierCNN classifier;
    classifyTwo(classifier, image, landmarks, result, "gender");
}

void classifyRace(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, Json::Value& result)
{
    RaceClassifierCNN classifier;
    cv::Mat crop;
    const auto scores = cv::makePtr<cv::Mat>();
    const int best = classifier.predict(image, landmarks, crop, scores, nullptr);
    const auto& names = classifier.getClassNames();
    result["race"] = names[best];
    result["race_confidence"] = static_cast<double>(scores->at<float>(best));
    // Every class gets its score under "races", the winner included, so its entry there equals
    // "race_confidence".
    for (size_t i = 0; i < names.size(); ++i)
        result["races"][names[i]] = static_cast<double>(scores->at<float>(static_cast<int>(i)));
}

} // namespace vendrill
