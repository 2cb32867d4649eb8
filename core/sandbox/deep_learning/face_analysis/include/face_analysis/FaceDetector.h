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

struct ScannedFaceFinderParams {
    FaceDetectorParams detectorParams;
    int maxMissedFrames = 2;   // frames in a row the last face is held when no confident face is found
    int skipFrames = 8;        // after the frame that loses the face, skipFrames - 2 frames are not searched
    int fullSearchPeriod = 30; // while the face is followed, every this many searched frames cover the whole frame
};

/// The per-frame face finder of the face tracker: searches near the last face first, holds it for a few frames when
/// it is not found, and rests for some frames once it is lost. One thread at a time.
class ScannedFaceFinder {
public:
    explicit ScannedFaceFinder(const ScannedFaceFinderParams& params = {});

    /// True when `face` holds a face box (in pixels of `image`) for this frame.
    bool findScannedFace(const cv::Mat& image, cv::Rect& face, DeviceOrientation orientation);
    /// Frees the classifier; searching afterwards fails.
    void release() { detector.release(); }

private:
    /// The detections near the remembered face, or of the whole frame when that is due or finds nothing.
    void search(const cv::Mat& image, fvec<rect_detection>& detections, DeviceOrientation orientation);

    ScannedFaceFinderParams params;
    FaceDetector detector;
    bool hasFace = false;
    cv::Rect lastFace;
    dlib_face_data lastFaceData;
    int frameCounter = 0;
    int skipCounter = 0;
    int missCount = 0;
};

/// The side of a face box in a sensor image on which the chin lies: the left side for `portraitUpsideDown`, the
/// right side for `portrait`, else the bottom; its ends are (x1, y1) and (x2, y2).
void findChinSideOfFaceRect(const cv::Rect& face, int& x1, int& y1, int& x2, int& y2, DeviceOrientation orientation);

} // namespace vendrill
