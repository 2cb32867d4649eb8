#pragma once

// 68 face landmarks from a two-stage network: stage 0 regresses them from the face crop, stage 1 refines them on a
// crop aligned to a mean shape. Landmark matrices are 68 x 2 CV_32F (x, y in pixels) or 68 CV_32FC2 points.

#include "dnn/Net.h"

#include <array>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace vendrill {

class FaceDetectorCNN;

/// Points of the face mesh that the landmark network computes.
inline constexpr int faceMeshPoints = 468;
/// The mesh point that each of the 68 landmarks is: jaw, brows, nose, eyes, mouth.
inline constexpr std::array<int, 68> faceMeshPointOfLandmark{
    127, 93,  132, 58,  172, 136, 149, 148, 152, 377, 378, 365, 397, 288, 361, 323, 356, 70,  63,  105, 66,  107, 336,
    296, 334, 293, 300, 168, 197, 5,   4,   98,  97,  2,   326, 327, 33,  160, 158, 133, 153, 144, 362, 385, 387, 263,
    373, 380, 61,  39,  37,  0,   267, 269, 291, 405, 314, 17,  84,  181, 78,  82,  13,  312, 308, 317, 14,  87};

class DANV2Inference {
public:
    /// With true, loads the six face analysis resources.
    explicit DANV2Inference(bool load);
    /// Network, mean shape and configuration of stage 0, then of stage 1: resource names when `fromResources`,
    /// else file paths. Stage 1 may be missing (warnings); stage 0 may not.
    DANV2Inference(const std::string& stage0, const std::string& meanShape0, const std::string& config0,
                   const std::string& stage1, const std::string& meanShape1, const std::string& config1,
                   bool fromResources);

    void loadResources();
    void load(const std::string& stageContent0, std::istream& meanShape0, std::istream& config0,
              const std::string& stageContent1, std::istream& meanShape1, std::istream& config1);
    void load(const std::string& stagePath0, const std::string& meanShapePath0, const std::string& configPath0,
              const std::string& stagePath1, const std::string& meanShapePath1, const std::string& configPath1);

    /// 1 x 68 CV_32FC2 (or 68 points) in image pixels for a square `faceRect`. With `useAveraging`, the mean over six
    /// boxes around the face; `medianStdDev` (averaging only) receives their spread relative to the face size.
    void infer(const cv::Mat& image, const cv::Rect& faceRect, cv::OutputArray landmarks, bool firstStageOnly,
               bool padImage, bool useAveraging, bool usePyramidalResize, float* medianStdDev = nullptr);
    void inferSingle(const cv::Mat& image, const cv::Rect& faceRect, cv::Mat& landmarks, bool firstStageOnly,
                     bool padImage, bool usePyramidalResize);
    void inferROI(const cv::Mat& inputImage, const cv::Rect& faceRect, cv::Mat& landmarks, bool firstStageOnly,
                  bool usePyramidalResize);

    /// The refining stage's reading of the whole face for its 68 `landmarks` (pixels of `image`, 8-bit BGR): the
    /// `faceMeshPoints` points of the face mesh the network computes, x and y in pixels of `image`, z the depth in
    /// the same pixels, growing away from the camera (its zero is arbitrary). The 68 landmarks are mesh points
    /// `faceMeshPointOfLandmark`. Throws std::runtime_error when the refining stage holds no face mesh.
    std::vector<cv::Point3f> inferMeshPoints(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks);

    int getResolution(int zeroBasedStageIndex) const;
    const cv::Mat& getMeanShape(size_t stage) const;

    /// value / 127.5 - 1 as 32-bit floats.
    static cv::Mat normalizeImage(const cv::Mat& image);
    /// 1 / (1 + distance to the nearest landmark) at every pixel.
    static cv::Mat calcHeatmap(const cv::Mat& landmarks, const cv::Size& size);
    static void prepareInputsForStage1(const cv::Mat& image, const cv::Mat& landmarks, const cv::Mat& meanShape,
                                       int resolution, cv::Mat& imageRoi, cv::Mat& heatmap, cv::Mat& transform,
                                       int borderValue);

private:
    void swap(DANV2Inference& other) noexcept;

    int interpolation = 1;
    Net net0;
    Net net1;
    cv::Mat meanShape0;
    cv::Mat meanShape1;
    int resolution0 = -1;
    int resolution1 = -1;
};

/// The mean of the 68 landmarks that `single` gives for six boxes around `face`: the face grown by a tenth of its size
/// on each side, that box grown once more by a tenth towards each of its corners, and on every side. `single` returns
/// 68 points in any shape of 136 floats (x0, y0, ...). `medianStdDev`, when given, receives the median over the 136
/// coordinates of their standard deviation across the six results, in units of the grown box's shorter side.
/// Returns 1 x 68 CV_32FC2.
cv::Mat averageLandmarksOverBoxes(const cv::Rect& face, const std::function<cv::Mat(const cv::Rect&)>& single,
                                  float* medianStdDev);

/// The 68 landmarks moved by a 2 x 3 affine map.
cv::Mat transformLandmarks(const cv::Mat& landmarks, const cv::Mat& transform);

/// Keeps the faces whose confidence, rescaled by how little their landmarks move between nearby boxes, exceeds
/// `threshold`; their new confidences replace the old, and `landmarks` (may be null) gets one 68 x 1 set per face.
void filterFacesByLandmarkConsistency(DANV2Inference& network, const cv::Mat& image, std::vector<cv::Rect>& faces,
                                      std::vector<float>& confidences, float threshold,
                                      std::vector<cv::Mat>* landmarks);

/// The square crop aligned to a template (grey 127 outside) and the 2 x 3 map from image to crop pixels.
void getLandmarksROI(const cv::Mat& image, const cv::Mat& landmarks, const cv::Mat& canonicalLandmarks, int resolution,
                     cv::Mat& crop, cv::Mat& transform, int interpolation);

/// `getLandmarksROI` of a CV_8UC3 photo along a template (bicubic), after the checks the face classifiers and the hair
/// segmenter share: a template, one landmark per template point, and a photo.
void cropAlongTemplate(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, const cv::Mat& canonicLandmarks,
                       int resolution, cv::Mat& crop, cv::Mat& transform);

/// Left-right mirror (x becomes width - x), renumbered into the 68-point order.
void mirrorLandmarks(const cv::Mat& landmarks, int width, cv::Mat& mirrored);

void drawLandmarks(cv::Mat& image, const cv::Mat& landmarks, const cv::Scalar& colour, bool drawNumbers,
                   double fontScale);

} // namespace vendrill
