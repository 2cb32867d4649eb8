#include "face_analysis/AvatarLandmarks.h"

#include "base/Check.h"
#include "base/Types.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "utils/utils2d.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>

namespace vendrill {
namespace {

constexpr std::array<DeviceOrientation, 4> orientations{DeviceOrientation::landscapeLeft, DeviceOrientation::portrait,
                                                        DeviceOrientation::portraitUpsideDown,
                                                        DeviceOrientation::landscapeRight};
constexpr int cropSide = 1024;
constexpr float expectedFaceScale = 1.1f;
constexpr float finalTrackOverlap = 0.4f;

constexpr float sizeRatio = 1.3f, sizeOffset = 1e-6f, centreTolerance = 0.12f;
constexpr float sizeVote = 1.f, centreVote = 0.5f, confidenceVote = 0.1f;

struct FaceFeatures {
    float confidence, dx, dy, size;
};

FaceFeatures features(float confidence, const cv::Mat& landmarks, const cv::Size& image)
{
    cv::Mat points = landmarks.reshape(1, 68);
    points.convertTo(points, CV_64F);
    cv::Mat covariance, mean;
    cv::calcCovarMatrix(points, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE);
    return {confidence, std::abs(static_cast<float>(mean.at<double>(0)) - image.width * 0.5f),
            std::abs(static_cast<float>(mean.at<double>(1)) - image.height * 0.5f),
            static_cast<float>(std::pow(cv::determinant(covariance), 0.25))};
}

/// The face that beats the most others: larger, nearer the centre, more confident, in that weight.
size_t chooseFace(const std::vector<float>& confidences, const std::vector<cv::Mat>& landmarks, const cv::Size& image)
{
    std::vector<FaceFeatures> faces;
    for (size_t i = 0; i < confidences.size(); ++i)
        faces.push_back(features(confidences[i], landmarks[i], image));
    size_t chosen = 0;
    int mostWins = 0;
    for (size_t j = 0; j < faces.size(); ++j) {
        int wins = 0;
        for (size_t k = 0; k < faces.size(); ++k) {
            if (k == j)
                continue;
            const FaceFeatures &a = faces[j], &b = faces[k];
            float vote = 0;
            if (std::max(a.size, b.size) / (std::min(a.size, b.size) + sizeOffset) > sizeRatio)
                vote += a.size > b.size ? sizeVote : -sizeVote;
            if (std::abs(a.dx - b.dx) > centreTolerance * image.width)
                vote += b.dx > a.dx ? centreVote : -centreVote;
            if (std::abs(a.dy - b.dy) > centreTolerance * image.height)
                vote += b.dy > a.dy ? centreVote : -centreVote;
            vote += a.confidence > b.confidence ? confidenceVote : -confidenceVote;
            wins += vote > 0 ? 1 : 0;
        }
        if (wins > mostWins) {
            mostWins = wins;
            chosen = j;
        }
    }
    return chosen;
}

/// The faces found in each of the four orientations of the photo, with their confidences and landmarks.
struct OrientedFaces {
    std::array<std::vector<cv::Rect>, 4> faces;
    std::array<std::vector<float>, 4> confidences;
    std::array<std::vector<cv::Mat>, 4> landmarks;
};

/// The orientation whose face is found with the best confidence, or -1 when none has a face: the photo as it is
/// first, the other three only when it shows no face.
int findBestOrientation(const cv::Mat& photo, FaceDetectorCNN& detector, DANV2Inference& network,
                        float consistencyThreshold, OrientedFaces& found)
{
    const FaceDetectorCNNParams search;
    int bestIndex = -1;
    for (int pass = 0; pass < 2 && bestIndex < 0; ++pass) {
        float bestConfidence = 0;
        for (int i = 0; i < 4; ++i) {
            if (pass == 0 && i > 0)
                break;
            if (pass == 0 || i > 0) {
                cv::Mat rotated;
                LOG(INFO) << "Orienting...";
                orientImage(photo, orientations[i], rotated);
                LOG(INFO) << "Detecting face...";
                detector.detect(rotated, found.faces[i], &found.confidences[i], search);
                CHECK_EQ(found.faces[i].size(), found.confidences[i].size());
                if (!found.faces[i].empty()) {
                    LOG(INFO) << "Grayscaling...";
                    LOG(INFO) << "Detecting landmarks...";
                    filterFacesByLandmarkConsistency(network, rotated, found.faces[i], found.confidences[i],
                                                     consistencyThreshold, &found.landmarks[i]);
                }
            }
            LOG(INFO) << "Checking confidences...";
            for (const float confidence : found.confidences[i])
                if (confidence > bestConfidence) {
                    bestConfidence = confidence;
                    bestIndex = i;
                }
            LOG(INFO) << "done.";
        }
    }
    return bestIndex;
}

/// The face's landmarks found again in the head crop cut about its first ones, in the oriented photo's pixels.
/// `headCrop` receives the crop and `cropPoints` the landmarks in it.
std::vector<cv::Point2f> refineInHeadCrop(const cv::Mat& rotated, const cv::Mat& firstLandmarks,
                                          FaceDetectorCNN& detector, DANV2Inference& network, cv::Mat& headCrop,
                                          std::vector<cv::Point2f>& cropPoints)
{
    const cv::Mat canonic = getCanonicLandmarks_head(cv::Size(cropSide, cropSide));
    cv::Mat transform;
    headCrop = image2roi(rotated, firstLandmarks, canonic, nullptr, nullptr, &transform, cv::Size(cropSide, cropSide));
    LOG(INFO) << "roi found!";
    const cv::Rect expected = rect2square(scaleRect(cv::boundingRect(canonic), expectedFaceScale));
    FaceDetectorCNNParams final;
    final.minTrackOverlap = finalTrackOverlap;
    cv::Rect finalFace;
    if (!detector.trackFace(headCrop, expected, finalFace, nullptr, final))
        finalFace = expected;
    LOG(INFO) << "final face found!";
    network.infer(headCrop, finalFace, cropPoints, false, true, true, true, nullptr);
    LOG(INFO) << "final landmarks found!";
    cv::Mat inverse;
    cv::invertAffineTransform(transform, inverse);
    std::vector<cv::Point2f> rotatedPoints;
    cv::transform(cropPoints, rotatedPoints, inverse);
    return rotatedPoints;
}

} // namespace

void rawImage2landmarksForAvatar(const cv::Mat& photo, FaceDetectorCNN& detector, DANV2Inference& network,
                                 const cv::_OutputArray& landmarks, cv::Mat* crop, cv::Mat* cropLandmarks,
                                 float consistencyThreshold)
{
    landmarks.clear();
    OrientedFaces found;
    const int bestIndex = findBestOrientation(photo, detector, network, consistencyThreshold, found);
    if (bestIndex < 0)
        return;
    LOG(INFO) << "Best orientation found!";
    const DeviceOrientation orientation = orientations[bestIndex];
    cv::Mat rotated;
    orientImage(photo, orientation, rotated);
    LOG(INFO) << "Best orientation applied!";
    CHECK(!found.faces[bestIndex].empty());
    const size_t face = found.faces[bestIndex].size() == 1
                            ? 0
                            : chooseFace(found.confidences[bestIndex], found.landmarks[bestIndex], rotated.size());
    LOG(INFO) << "Best face found!";
    cv::Mat headCrop;
    std::vector<cv::Point2f> cropPoints;
    const std::vector<cv::Point2f> rotatedPoints =
        refineInHeadCrop(rotated, found.landmarks[bestIndex][face], detector, network, headCrop, cropPoints);
    landmarks.create(68, 1, CV_32FC2);
    cv::Mat out = landmarks.getMat();
    for (int i = 0; i < 68; ++i)
        deorientPoint(rotatedPoints[i], photo.size(), orientation, out.at<cv::Point2f>(i));
    LOG(INFO) << "output landmarks found!";
    if (crop)
        *crop = headCrop;
    if (cropLandmarks)
        *cropLandmarks = cv::Mat(cropPoints, true).reshape(2, 68);
}

} // namespace vendrill
