#pragma once

// Age group, gender and race from a photo and its 68 landmarks: the face is aligned onto a template in a square
// crop, classified by a network, and the best class's index returned. Scores are the network's own, unnormalised.

#include "dnn/Net.h"

#include <json/value.h>

#include <string>
#include <vector>

namespace vendrill {

namespace detail {

/// What the three classifiers share: template, network, class names and crop side.
class FaceClassifier {
public:
    const cv::Mat& getCanonicLandmarks() const { return canonicLandmarks; }
    int getResolution() const { return resolution; }
    const std::vector<std::string>& getClassNames() const { return classNames; }

protected:
    FaceClassifier(int side, std::vector<std::string> names) : resolution(side), classNames(std::move(names)) {}
    void readNetwork(const std::string& networkPath, bool fromResources);
    /// A template file: canvas width and height, then 68 points, scaled to the crop side.
    void readTemplate(const std::string& canonicLandmarksPath, bool fromResources);
    int classify(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI, cv::Mat& scores,
                 cv::Mat* transform);
    int classifyROI(const cv::Mat& imageROI, cv::Mat& scores);

    cv::Mat canonicLandmarks;
    Net net;
    int resolution;
    std::vector<std::string> classNames;
};

/// Two classes on 128 x 128 crops along a template file.
class TwoClassFaceClassifier : public FaceClassifier {
public:
    int predict(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                cv::Ptr<cv::Vec2f> scores, cv::Ptr<cv::Mat> transform);
    int predictROI(const cv::Mat& imageROI, cv::Ptr<cv::Vec2f> scores);

protected:
    TwoClassFaceClassifier(const std::string& networkPath, const std::string& canonicLandmarksPath, bool fromResources,
                           std::vector<std::string> names);
};

} // namespace detail

/// "child", "not_child".
class AgeClassifierCNN : public detail::TwoClassFaceClassifier {
public:
    AgeClassifierCNN();
    AgeClassifierCNN(const std::string& networkPath, const std::string& canonicLandmarksPath, bool fromResources);
};

/// "female", "male".
class GenderClassifierCNN : public detail::TwoClassFaceClassifier {
public:
    GenderClassifierCNN();
    GenderClassifierCNN(const std::string& networkPath, const std::string& canonicLandmarksPath, bool fromResources);
};

/// "white", "black", "asian" on 256 x 256 crops along the head template.
class RaceClassifierCNN : public detail::FaceClassifier {
public:
    RaceClassifierCNN();
    RaceClassifierCNN(const std::string& networkPath, bool fromResources);
    /// `scores` receives its own 1 x 3 copy.
    int predict(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, cv::Mat& imageROI,
                cv::Ptr<cv::Mat> scores, cv::Ptr<cv::Mat> transform);
    int predictROI(const cv::Mat& imageROI, cv::Ptr<cv::Mat> scores);
};

/// Write "age" and "age_confidence", "gender" and "gender_confidence", or "race", "race_confidence" and "races".
void classifyAge(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, Json::Value& result);
void classifyGender(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, Json::Value& result);
void classifyRace(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, Json::Value& result);

} // namespace vendrill
