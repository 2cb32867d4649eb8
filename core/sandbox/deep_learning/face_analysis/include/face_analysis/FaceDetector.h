#pragma once

// Face detection by the built-in HOG classifier in any device orientation.

#include "base/Types.h"
#include "face_analysis/HogDetector.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vendrill {

/// The built-in classifier: standard base64 text of the classifier stream.
std::string get_file_dlib_classifier_dat();

struct FaceDetectorParams {
    float overlapThreshold = 0.2f;      // least intersection over union with which a box continues a face
    float scoreThreshold = -0.5f;       // least window score less the bias
    float scoreThresholdOffset = -0.2f; // added to the threshold when asked
};

/// Owns its copy of the built-in classifier. One thread at a time; the detection inside runs on the task pool.
class FaceDetector {
public:
    explicit FaceDetector(const FaceDetectorParams& params = {});
    ~FaceDetector();
    FaceDetector(const FaceDetector&) = delete;
    FaceDetector& operator=(const FaceDetector&) = delete;

    /// Frees the classifier; detecting afterwards fails.
    void release();
    void setParams(const FaceDetectorParams& params) { params_ = params; }
    const FaceDetectorParams& getParams() const { return params_; }

    /// All faces, highest score first, boxes in pixels of `image`; levels and centres stay those of the upright image,
    /// the frame `faceData` must use.
    void detect(const cv::Mat& image, fvec<rect_detection>& detections, DeviceOrientation orientation,
                const dlib_face_data* faceData, bool useThresholdOffset) const;
    /// The box whose centre is nearest the image centre, -1 for none; the earlier of equal distances wins.
    int findCentralFaceIndex(cv::Size imageSize, const std::vector<cv::Rect>& faces) const;
    bool detectCentralFace(const cv::Mat& image, cv::Rect& face, float* score, DeviceOrientation orientation) const;
    bool detectConfidentFace(const cv::Mat& image, cv::Rect& face, float* score, DeviceOrientation orientation) const;
    bool trackFace(const cv::Mat& image, const cv::Rect& previousFace, cv::Rect& face, float* score,
                   DeviceOrientation orientation) const;
    bool trackFace(const cv::Rect& previousFace, const std::vector<cv::Rect>& faces, cv::Rect& face,
                   const std::vector<float>* scores, float* score) const;

private:
    /// The face nearest the centre, or the most confident one.
    bool detectFace(const cv::Mat& image, cv::Rect& face, float* score, DeviceOrientation orientation,
                    bool central) const;

    FaceDetectorParams params_;
    dlib_classifier* classifier_ = nullptr;
};

} // namespace vendrill
