#pragma once

#include "dnn/Net.h"

#include <string>
#include <vector>

namespace vendrill {

struct FaceDetectorCNNParams {
    /// A detection counts from this confidence on.
    float confidenceThreshold = 0.5f;
    /// Least box height and width relative to the image's.
    float minRelativeSize = 0.05f;
    /// Least share of the box left of the right edge and above the bottom edge.
    float minInsideFraction = 0.75f;
    /// Least overlap for `trackFace`.
    float minTrackOverlap = 0.2f;
    bool squareRects = true;
};

/// Finds faces in photos and renderings with a single-shot detector network. One thread at a time.
class FaceDetectorCNN {
public:
    /// With true, loads "face_analysis/facenet.bin" at once.
    explicit FaceDetectorCNN(bool load);
    /// Reads the named resource; throws when it holds no network.
    explicit FaceDetectorCNN(const std::string& resourceName);
    /// A literal name would otherwise pick the flag form.
    explicit FaceDetectorCNN(const char* resourceName) : FaceDetectorCNN(std::string(resourceName)) {}

    void loadResources();
    bool empty() const { return net.empty(); }

    /// Boxes of an 8-bit BGR image, in pixels, in the network's order; `confidences` (may be null) in step.
    void detect(const cv::Mat& image, std::vector<cv::Rect>& faces, std::vector<float>* confidences,
                const FaceDetectorCNNParams& params = {});
    /// The most confident face (the earliest of equals); false, with an empty box, when there is none.
    bool detectConfidentFace(const cv::Mat& image, cv::Rect& face, float* confidence,
                             const FaceDetectorCNNParams& params = {});
    /// The face that continues `previousFace` by overlap.
    bool trackFace(const cv::Mat& image, const cv::Rect& previousFace, cv::Rect& face, float* confidence,
                   const FaceDetectorCNNParams& params = {});

private:
    Net net;
};

} // namespace vendrill
